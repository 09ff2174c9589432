// test-label: daemon
// The policy verbs of a running ostrikd through its control socket and keelstone-ctl: local
// policy read and write with version checking and every refusal, the write authorisation of
// both editions, the reload exit after an agent change, the organisation policy and the
// network-state document.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sentrion_config.h"
#include "linux/daemon/tests/verb_client.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

using namespace std::chrono_literals;

// The empty local policy at version 0 with every rule list present. It is sent where only the
// version check or authorisation should decide the reply, and a fresh daemon's get_local_policy
// reply embeds it verbatim.
constexpr char kEmptyPolicy[] =
    R"({"version":0,"default_action":"log","process_rules":[],"file_rules":[],"network_rules":[],"agents":[]})";

// `extra` is spliced after the policy value and before the closing brace, so it must begin with a
// comma. For example, SetPolicy("{}", R"(,"expected_version":1)") gives
// {"cmd":"set_local_policy","policy":{},"expected_version":1}.
std::string SetPolicy(const std::string& policy, const std::string& extra = "") {
  return R"({"cmd":"set_local_policy","policy":)" + policy + extra + "}";
}

// Builds a version-0 policy holding `count` allow rules with ids r0, r1 and so on. ProcessRules(2)
// yields two rules, r0 and r1. The refusal test passes 101, one past the cap of 100 named in its
// expected reply.
std::string ProcessRules(int count) {
  std::string rules;
  for (int i = 0; i < count; ++i) {
    // The ternary puts a comma before every rule except the first, so the array never starts with
    // a comma.
    rules += (i ? "," : "") + std::string(R"({"id":"r)") + std::to_string(i) + R"(","app":"x","action":"allow"})";
  }
  return R"({"version":0,"process_rules":[)" + rules + "]}";
}

// Each test gets a fresh temporary directory and a daemon bound to it. dir_ is declared first, so
// it is built before daemon_ uses it and destroyed after it.
class PolicyVerbs : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::VerbDaemon daemon_{dir_};
};

// Every refusal path of set_local_policy must leave both the stored file and the get_local_policy
// reply as they were after one good write.
TEST_F(PolicyVerbs, RefusalsLeaveTheStoredPolicyAlone) {
  ASSERT_TRUE(daemon_.Start());
  // Establish version 1 on disk so that "nothing changed" is visible.
  const std::string first = R"({"version":0,"file_rules":[{"id":"f1","path":"/etc/shadow","operation":"any","action":"deny"}]})";
  // With no expected_version, this first write is compared against version 0, which matches the
  // fresh daemon, so it succeeds and version 1 is stored.
  ASSERT_EQ(daemon_.Ask(SetPolicy(first)),
            R"({"ok":true,"new_version":1,"version":1,"rejected_patterns":[],)"
            R"("rejected_rule_ids":{"process_rules":[],"file_rules":[]}})");
  // Both snapshots are taken once, and each case below is compared against them.
  const std::string on_disk = test::ReadFile(daemon_.PolicyPath());
  const std::string before = daemon_.Ask(R"({"cmd":"get_local_policy"})");

  // The brackets form a well-formed array nested 100000 deep. The expected reply for it is the
  // ordinary schema refusal.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "[";
  for (int i = 0; i < 100000; ++i) deep += "]";

  const struct {
    const char* name;
    std::string request;
    std::string reply;
  } cases[] = {
      {"no policy", R"({"cmd":"set_local_policy"})",
       R"({"ok":false,"code":"E_BAD_REQUEST","error":"policy field required"})"},
      {"policy not an object", SetPolicy("[]"),
       R"({"ok":false,"code":"E_BAD_REQUEST","error":"policy field required"})"},
      {"policy a string", SetPolicy(R"("{}")"),
       R"({"ok":false,"code":"E_BAD_REQUEST","error":"policy field required"})"},
      {"schema", SetPolicy("{}"),
       R"({"ok":false,"code":"E_RULE_INVALID","error":"policy body failed AppList schema parse"})"},
      {"deeply nested", SetPolicy(R"({"version":0,"x":)" + deep + "}", R"(,"expected_version":1)"),
       R"({"ok":false,"code":"E_RULE_INVALID","error":"policy body failed AppList schema parse"})"},
      {"version conflict", SetPolicy(kEmptyPolicy, R"(,"expected_version":3)"),
       R"({"ok":false,"code":"E_VERSION_CONFLICT","error":"expected 3, current 1","current_version":1})"},
      {"no expected version", SetPolicy(kEmptyPolicy),
       R"({"ok":false,"code":"E_VERSION_CONFLICT","error":"expected 0, current 1","current_version":1})"},
      {"string expected version", SetPolicy(kEmptyPolicy, R"(,"expected_version":"1")"),
       R"({"ok":false,"code":"E_VERSION_CONFLICT","error":"expected 0, current 1","current_version":1})"},
      {"over cap", SetPolicy(ProcessRules(101), R"(,"expected_version":1)"),
       "{\"ok\":false,\"code\":\"E_RULE_LIST_OVER_CAP\",\"error\":\"process_rules has 101 entries; cap is "
       "100\"}"},
      {"save validation",
       SetPolicy(R"({"version":0,"file_rules":[{"id":"q","path":"/a/?","operation":"any","action":"deny"}]})",
                 R"(,"expected_version":1)"),
       R"({"ok":false,"code":"E_RULE_INVALID","error":"file_rule path has invalid glob metacharacter: ?"})"},
      {"agent collision",
       SetPolicy(R"({"version":0,"agents":[{"name":"claude","enabled":true}]})", R"(,"expected_version":1)"),
       R"({"ok":false,"code":"E_AGENT_VENDOR_COLLISION","error":"local agent 'claude' collides with a bundled )"
       R"x(agent; a local row for a bundled name may only disable it ({name, enabled:false})"})x"},
  };
  // The missing and string expected_version cases both report "expected 0", so neither counts as a
  // match for version 1. The nested, over-cap, glob and agent cases carry the correct
  // expected_version of 1, so their refusals come from the policy body, not the version check.
  for (const auto& c : cases) {
    EXPECT_EQ(daemon_.Ask(c.request), c.reply) << c.name;
    // Comparing file bytes catches a refusal that still wrote to disk. The read after the loop
    // catches a change that never reached the file.
    EXPECT_EQ(test::ReadFile(daemon_.PolicyPath()), on_disk) << c.name;
  }
  EXPECT_EQ(daemon_.Ask(R"({"cmd":"get_local_policy"})"), before);
  // A megabyte of nesting reaches the handler without harming the daemon.
  std::string huge = R"({"cmd":"set_local_policy","policy":{"version":0,"x":)";
  huge.append(500000, '[');
  huge.append(500000, ']');
  huge += "}}";
  EXPECT_EQ(daemon_.Ask(huge),
            R"({"ok":false,"code":"E_RULE_INVALID","error":"policy body failed AppList schema parse"})");
  // The daemon process must still be alive after the oversized parse, and the read that follows
  // must still show the snapshot.
  EXPECT_TRUE(daemon_.Process().Running());
  EXPECT_EQ(daemon_.Ask(R"({"cmd":"get_local_policy"})"), before);
}

// Writes and reads go through the keelstone-ctl tool here, checking its exit status, which stream
// it prints to, and the trailing newline it adds.
TEST_F(PolicyVerbs, ReadWriteRoundTripWithRejectionsThroughTheTool) {
  ASSERT_TRUE(daemon_.Start());
  // With no stored policy, the reply reports version 0, standalone false, and embeds kEmptyPolicy
  // exactly.
  EXPECT_EQ(daemon_.Ask(R"({"cmd":"get_local_policy"})"),
            std::string(R"({"ok":true,"version":0,"standalone":false,"policy":)") + kEmptyPolicy +
                R"(,"rejected_patterns":[],"rejected_rule_ids":{"process_rules":[],"file_rules":[]}})");

  // Patterns the kernel tables cannot hold are stored and reported.
  const std::string policy =
      R"({"version":0,"process_rules":[{"id":"p1","app":"*.sh","action":"deny"},)"
      R"({"id":"p2","app":"node","action":"allow"},{"id":"p3","app":"bin/tool","action":"deny","enabled":false}],)"
      R"("file_rules":[{"id":"f1","path":"/opt/tools/*","operation":"read","action":"allow"},{"id":"f2","path":"/opt/tools/*",)"
      R"("operation":"any","action":"deny"},{"id":"f3","path":"/usr/*/bin","operation":"modify","action":"deny"}]})";
  // The tool reads the policy from a file, so the file is written into the test directory first.
  test::WriteFile(dir_ / "policy.json", policy);
  const test::ProcessResult set = daemon_.Ctl({"set-local-policy", "--file", dir_ / "policy.json",
                                               "--expected-version", "0"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out,
            R"({"ok":true,"new_version":1,"version":1,"rejected_patterns":["*.sh","/opt/tools/*","/usr/*/bin"],)"
            R"("rejected_rule_ids":{"process_rules":["p1"],"file_rules":["f1","f3"]}})"
            "\n");

  const test::ProcessResult get = daemon_.Ctl({"get-local-policy"});
  EXPECT_EQ(get.status, 0);
  // The output is searched rather than compared whole. After the write, the stored policy carries
  // version 1 inside the policy object as well as at the top level.
  EXPECT_NE(get.out.find(R"({"ok":true,"version":1,"standalone":false,"policy":{"version":1,)"), std::string::npos)
      << get.out;
  EXPECT_NE(get.out.find(R"("rejected_patterns":["*.sh","/opt/tools/*","/usr/*/bin"])"), std::string::npos);
  // With no organisation policy present, get-merged-policy prints exactly what get-local-policy
  // printed.
  EXPECT_EQ(daemon_.Ctl({"get-merged-policy"}).out, get.out);

  // A conflict through the tool goes to standard error with exit status 1.
  const test::ProcessResult stale = daemon_.Ctl({"set-local-policy", "--file", dir_ / "policy.json",
                                                 "--expected-version", "0"});
  // Expected version 0 is now stale because the write above moved the policy to version 1.
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.err, R"({"ok":false,"code":"E_VERSION_CONFLICT","error":"expected 0, current 1","current_version":1})"
                       "\n");
  // Changing rules only keeps the daemon running.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(daemon_.Process().Running());
}

// A stored policy whose agents enable a bundled name still loads at start-up. The read reports
// version 4, omits that row, and keeps the local agent "myagent".
TEST_F(PolicyVerbs, StoredAgentThatCollidesIsHiddenQuietly) {
  test::TempDir scratch;
  // The file is placed under state/ in the daemon's directory before Start, so the daemon finds it
  // while starting.
  std::filesystem::create_directories(dir_.Path() / "state");
  test::WriteFile(dir_ / "state/applist_local_policy.json",
                  R"({"version":4,"agents":[{"name":"claude","enabled":true},{"name":"myagent"}]})");
  ASSERT_TRUE(daemon_.Start());
  const std::string reply = daemon_.Ask(R"({"cmd":"get_local_policy"})");
  EXPECT_NE(reply.find(R"("version":4,)"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("\"claude\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"myagent\""), std::string::npos) << reply;
}

// Changing the agents list gets the normal success reply first, then the process exits with status
// 42. The new policy is on disk by then.
TEST_F(PolicyVerbs, AgentChangeRepliesThenExits42) {
  ASSERT_TRUE(daemon_.Start());
  const std::string reply =
      daemon_.Ask(SetPolicy(R"({"version":0,"agents":[{"name":"myagent","enabled":true}]})"));
  EXPECT_EQ(reply, R"({"ok":true,"new_version":1,"version":1,"rejected_patterns":[],)"
                   R"("rejected_rule_ids":{"process_rules":[],"file_rules":[]}})");
  // An empty result means the process did not exit within 15 seconds, which is kept apart from a
  // wrong exit status. Either failure prints the daemon's standard error.
  const std::optional<int> status = daemon_.Process().Wait(15s);
  ASSERT_TRUE(status.has_value()) << daemon_.Process().Stderr();
  EXPECT_EQ(*status, 42) << daemon_.Process().Stderr();
  EXPECT_NE(test::ReadFile(daemon_.PolicyPath()).find("myagent"), std::string::npos);
}

// In the solo edition, a missing, empty or non-string auth_ref is E_AUTH_REQUIRED and a non-base64
// string is E_BAD_REQUEST. A well-formed auth_ref still fails with E_AUTH_FAILED. Break-glass
// writes need auth too, while reload succeeds as a no-op.
TEST_F(PolicyVerbs, SoloEditionWriteAuthorisation) {
  test::VerbDaemon::Options options;
  options.extra_conf = "edition=solo\n";
  ASSERT_TRUE(daemon_.Start(options));
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {SetPolicy(kEmptyPolicy),
       R"({"ok":false,"code":"E_AUTH_REQUIRED","error":"auth_ref required for write operations"})"},
      {SetPolicy(kEmptyPolicy, R"(,"auth_ref":"")"),
       R"({"ok":false,"code":"E_AUTH_REQUIRED","error":"auth_ref required for write operations"})"},
      {SetPolicy(kEmptyPolicy, R"(,"auth_ref":7)"),
       R"({"ok":false,"code":"E_AUTH_REQUIRED","error":"auth_ref required for write operations"})"},
      {SetPolicy(kEmptyPolicy, R"(,"auth_ref":"!!")"),
       R"({"ok":false,"code":"E_BAD_REQUEST","error":"auth_ref is not valid base64"})"},
      {SetPolicy(kEmptyPolicy, R"(,"auth_ref":"aGVsbG8=")"),
       R"({"ok":false,"code":"E_AUTH_FAILED","error":"auth_ref validation not supported on this platform"})"},
      {R"({"cmd":"set_break_glass","enable":true,"justification":"x","ttl_seconds":60})",
       R"({"ok":false,"code":"E_AUTH_REQUIRED","error":"auth_ref required for write operations"})"},
      {R"({"cmd":"reload"})", "{\"ok\":true,\"message\":\"offline mode \xE2\x80\x94 no-op, policy unchanged\"}"},
  };
  // Each failure prints the request that caused it.
  for (const auto& c : cases) EXPECT_EQ(daemon_.Ask(c.request), c.reply) << c.request;
  // The solo edition reports standalone true, where the default edition above reports false.
  EXPECT_NE(daemon_.Ask(R"({"cmd":"get_local_policy"})").find(R"("standalone":true)"), std::string::npos);
  // No refused write may create the policy file.
  EXPECT_FALSE(std::filesystem::exists(daemon_.PolicyPath()));
}

// In the default edition, reload is an offline no-op. It succeeds through the tool (exit 0,
// newline added) and over the socket even with an auth_ref that is not base64, which the solo
// edition refuses for writes.
TEST_F(PolicyVerbs, FleetReloadOfflineAndOnline) {
  ASSERT_TRUE(daemon_.Start());
  const test::ProcessResult reload = daemon_.Ctl({"reload"});
  EXPECT_EQ(reload.status, 0);
  EXPECT_EQ(reload.out, "{\"ok\":true,\"message\":\"offline mode \xE2\x80\x94 no-op, policy unchanged\"}\n");
  EXPECT_EQ(daemon_.Ask(R"({"cmd":"reload","auth_ref":"!!"})"),
            "{\"ok\":true,\"message\":\"offline mode \xE2\x80\x94 no-op, policy unchanged\"}");
}

// The store is seeded before start-up with a valid process ACL, an unparseable file ACL and policy
// version 3. get-org-policy then shows only the process ACL, and the file ACL's parse error goes
// to standard error.
TEST_F(PolicyVerbs, OrgPolicyAndNetworkState) {
  {
    std::filesystem::create_directories(dir_.Path() / "state");
    SentrionConfig store;
    ASSERT_EQ(store.Init(daemon_.DbPath()), 0);
    ASSERT_EQ(store.SaveCachedPolicy(R"({"rules":[{"id":"a","parent":{"path":"/a"},"allowed_children":[]}]})",
                                     "not json", nullptr, nullptr, 3),
              0);
    // The store is closed before the daemon starts and opens the same database.
    store.Close();
  }
  ASSERT_TRUE(daemon_.Start());
  const test::ProcessResult org = daemon_.Ctl({"get-org-policy"});
  EXPECT_EQ(org.status, 0);
  // The file document was refused, so only the process rules are in force and reported.
  EXPECT_EQ(org.out, R"({"process_acl":{"rules":[{"id":"a","parent":{"path":"/a"},"allowed_children":[]}]}})"
                     "\n");
  EXPECT_TRUE(daemon_.Process().WaitForStderr("Error: file_acl: JSON parse error\n", 5s));

  // Two consecutive reads must differ, and each must end in a newline.
  const std::string first = daemon_.Ask(R"({"cmd":"get_network_state"})");
  const std::string second = daemon_.Ask(R"({"cmd":"get_network_state"})");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), '\n');
  EXPECT_EQ(second.back(), '\n');
  EXPECT_NE(first, second);  // each build carries a newer version
  // The tool's read of the same document must exit with status 0.
  EXPECT_EQ(daemon_.Ctl({"get-network-state"}).status, 0);
}

// With nothing synced or cached, get_org_policy replies with an empty object.
TEST(PolicyVerbsEmpty, OrgPolicyBeforeAnySync) {
  test::TempDir dir;
  test::VerbDaemon daemon(dir);
  ASSERT_TRUE(daemon.Start());
  EXPECT_EQ(daemon.Ask(R"({"cmd":"get_org_policy"})"), "{}");
}

}  // namespace
}  // namespace keelstone

namespace keelstone {
namespace {

// Reads from `fd` until `lines` newline-terminated lines have arrived (or five seconds pass).
std::vector<std::string> ReadLines(int fd, size_t lines, std::string& pending) {
  // Each returned line keeps its '\n'. Bytes after the last complete line stay in `pending`, so
  // the caller passes the same string to every call to avoid losing the start of the next frame.
  std::vector<std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Returns fewer lines than asked on timeout, end of stream or read error, so callers check the
  // count.
  while (out.size() < lines && std::chrono::steady_clock::now() < deadline) {
    size_t newline;
    // Lines already buffered are handed out before any poll, so a call can finish without reading
    // at all.
    while (out.size() < lines && (newline = pending.find('\n')) != std::string::npos) {
      out.push_back(pending.substr(0, newline + 1));
      pending.erase(0, newline + 1);
    }
    if (out.size() == lines) break;
    pollfd p{fd, POLLIN, 0};
    // Polling in 200 ms slices lets the deadline be rechecked. A poll error is treated like a
    // timeout and retried until the deadline.
    if (poll(&p, 1, 200) <= 0) continue;
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A read of 0 means the daemon closed the connection.
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// A raw socket subscriber gets an acknowledgement and a versioned state frame on attach. A later
// local policy write over a separate connection pushes a new frame containing the new network
// rule.
TEST(PolicyVerbsStream, SubscriberGetsAFrameOnAttachAndAfterALocalPolicyWrite) {
  test::TempDir dir;
  test::VerbDaemon daemon(dir);
  ASSERT_TRUE(daemon.Start());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Value-initialisation zeroed sun_path and the copy stops one byte short, so the path stays
  // terminated. A path that does not fit is cut.
  daemon.SocketPath().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The subscription is written as raw newline-terminated JSON on this connection, so the streamed
  // replies can be read from the same descriptor.
  const std::string subscribe = "{\"cmd\":\"subscribe_network_state\"}\n";
  ASSERT_EQ(write(fd, subscribe.data(), subscribe.size()), static_cast<ssize_t>(subscribe.size()));
  std::string pending;
  // Exactly two lines are expected first: the streaming acknowledgement, then the initial state
  // frame.
  const std::vector<std::string> first = ReadLines(fd, 2, pending);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "{\"ok\":true,\"streaming\":true}\n");
  EXPECT_NE(first[1].find("\"version\":"), std::string::npos) << first[1];

  ASSERT_NE(daemon.Ask(SetPolicy(R"({"version":0,"network_rules":[{"id":"n1","action":"deny",)"
                                 R"("destinations":[{"ip":"10.0.0.1"}]}]})"))
                .find("\"ok\":true"),
            std::string::npos);
  // Any bytes that arrived after the first two lines are still in `pending` and count toward this
  // read.
  const std::vector<std::string> second = ReadLines(fd, 1, pending);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].find("10.0.0.1"), std::string::npos) << second[0];
  // The pushed frame must differ from the one sent on attach.
  EXPECT_NE(second[0], first[1]);
  // get_network_state shows the same rule.
  EXPECT_NE(daemon.Ask(R"({"cmd":"get_network_state"})").find("10.0.0.1"), std::string::npos);
  close(fd);
}

}  // namespace
}  // namespace keelstone

namespace keelstone {
namespace {

// The cached organisation network policy holds exactly 100 rules. A local policy adding one
// network rule makes 101 merged rules and is refused, while a local policy with none is accepted.
TEST(PolicyVerbsOrgNetwork, MergeOverTheCapIsRefusedAndNothingChanges) {
  test::TempDir dir;
  test::VerbDaemon daemon(dir);
  std::string rules;
  for (int i = 0; i < 100; ++i) {
    rules += (i ? "," : "") + std::string(R"({"id":"o)") + std::to_string(i) +
             R"(","action":"allow","destinations":[{"ip":"10.0.0.)" + std::to_string(i) + R"("}]})";
  }
  {
    std::filesystem::create_directories(dir.Path() / "state");
    SentrionConfig store;
    ASSERT_EQ(store.Init(daemon.DbPath()), 0);
    // Only the fourth document is given, the organisation network policy, cached at version 2.
    ASSERT_EQ(store.SaveCachedPolicy(nullptr, nullptr, nullptr,
                                     (R"({"default_action":"allow","rules":[)" + rules + "]}").c_str(), 2),
              0);
    store.Close();
  }
  ASSERT_TRUE(daemon.Start());
  const std::string before = daemon.Ask(R"({"cmd":"get_local_policy"})");
  EXPECT_EQ(daemon.Ask(SetPolicy(R"({"version":0,"network_rules":[{"id":"n1","action":"deny",)"
                                 R"("destinations":[{"ip":"192.168.0.1"}]}]})")),
            R"({"ok":false,"code":"E_RULE_LIST_OVER_CAP","error":"merged with org network policy: merged network )"
            R"(rules has 101 rules; cap 100"})");
  // The refused write leaves no policy file and an unchanged read.
  EXPECT_FALSE(std::filesystem::exists(daemon.PolicyPath()));
  EXPECT_EQ(daemon.Ask(R"({"cmd":"get_local_policy"})"), before);
  // A policy without network rules still fits beside the organisation's hundred.
  EXPECT_EQ(daemon.Ask(SetPolicy(kEmptyPolicy)),
            R"({"ok":true,"new_version":1,"version":1,"rejected_patterns":[],)"
            R"("rejected_rule_ids":{"process_rules":[],"file_rules":[]}})");
}

}  // namespace
}  // namespace keelstone
