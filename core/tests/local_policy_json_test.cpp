/*
 * Checks reading and writing the local policy JSON document under the two rule sets that
 * PolicyBuild selects. The first group goes through LocalPolicyStore's Deserialize and Serialize
 * and checks exact error messages, byte-for-byte round trips, defaults for missing or wrongly
 * typed fields, and escaping. ParseAction and ParseNetworkRule are also tested on their own. The
 * second group calls DeserializeLocalPolicy and SerializeLocalPolicy with PolicyBuild::Service and
 * shows its own messages, its stricter destination checks, and the parts it drops. Shared helpers
 * wrap one element into a document and pair each bad document with its expected message.
 */
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/local_policy_json.h"
#include "core/local_policy_store.h"

namespace keelstone::applist {
namespace {

// Forwards to the store's reader, returning its success flag and leaving any message in error.
bool Read(const std::string& text, LocalPolicy& policy, std::string& error) {
  return LocalPolicyStore::Deserialize(text, policy, error);
}

// Expects the read to fail and returns its message for exact comparison; if the text parses
// anyway, the text is printed with the failure.
std::string ReadError(const std::string& text) {
  LocalPolicy policy;
  std::string error;
  EXPECT_FALSE(Read(text, policy, error)) << text;
  return error;
}

// Expects the read to succeed and returns the policy; on failure the message is printed beside the
// text.
LocalPolicy ReadOk(const std::string& text) {
  LocalPolicy policy;
  std::string error;
  EXPECT_TRUE(Read(text, policy, error)) << text << " -> " << error;
  return policy;
}

// Wraps one element into a document holding it as the only entry of `list`.
std::string One(const std::string& list, const std::string& element) {
  // For example One("agents", "3") gives {"version":1,"agents":[3]}, so any message about that
  // element names index 0.
  return R"({"version":1,")" + list + R"(":[)" + element + "]}";
}

// A case name printed on failure, the input text, and the exact message expected.
struct BadDocument {
  const char* name;
  std::string text;
  std::string message;
};

TEST(LocalPolicyJson, BadDocumentsGetTheirExactMessages) {
  // A valid process rule, so the failing element in the first process case sits at index 1.
  const std::string kProcess = R"({"id":"p","app":"x","action":"allow"})";
  // Every syntax problem, including a leading byte-order mark, comments, NaN, two roots, a
  // trailing comma and a raw control byte in a string, shares one parse message. version must be
  // an integer that fits in signed 32 bits, so 2147483648 fails although 2147483647 reads in the
  // round trip below. Element messages give the list name and index, and slot markers count toward
  // that index. Within a rule, id is checked before operation and operation before action, so the
  // first bad field is the one named.
  const std::vector<BadDocument> cases = {
      {"empty text", "", "JSON parse error or root is not an object"},
      {"only blanks", " \t\r\n ", "JSON parse error or root is not an object"},
      {"root array", "[]", "JSON parse error or root is not an object"},
      {"root string", R"("x")", "JSON parse error or root is not an object"},
      {"trailing comma", R"({"version":1,})", "JSON parse error or root is not an object"},
      {"comment", R"({"version":1}/*c*/)", "JSON parse error or root is not an object"},
      {"two roots", R"({"version":1}{})", "JSON parse error or root is not an object"},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":1}", "JSON parse error or root is not an object"},
      {"NaN", R"({"version":NaN})", "JSON parse error or root is not an object"},
      {"raw control byte in string", "{\"version\":1,\"default_action\":\"a\x01\"}",
       "JSON parse error or root is not an object"},
      {"no version", "{}", "top-level 'version' field missing or not an integer"},
      {"version fraction", R"({"version":2.0})", "top-level 'version' field missing or not an integer"},
      {"version exponent", R"({"version":1e2})", "top-level 'version' field missing or not an integer"},
      {"version string", R"({"version":"3"})", "top-level 'version' field missing or not an integer"},
      {"version above 32 bits", R"({"version":4294967296})", "top-level 'version' field missing or not an integer"},
      {"version 2^31", R"({"version":2147483648})", "top-level 'version' field missing or not an integer"},
      {"process_rules object", R"({"version":1,"process_rules":{}})", "top-level 'process_rules' must be an array"},
      {"file_rules null", R"({"version":1,"file_rules":null})", "top-level 'file_rules' must be an array"},
      {"network_rules string", R"({"version":1,"network_rules":"x"})", "top-level 'network_rules' must be an array"},
      {"agents number", R"({"version":1,"agents":3})", "top-level 'agents' must be an array"},
      {"process element not object", R"({"version":1,"process_rules":[)" + kProcess + R"(,3]})",
       "process_rules[1] is not an object"},
      {"process id missing", One("process_rules", R"({"app":"x","action":"allow"})"),
       "process_rules[0] missing or invalid 'id'"},
      {"process id number", One("process_rules", R"({"id":1,"action":"allow"})"),
       "process_rules[0] missing or invalid 'id'"},
      {"process action missing", One("process_rules", R"({"id":"p"})"),
       "process_rules[0] missing or invalid 'action'"},
      {"process action capitalised", One("process_rules", R"({"id":"p","action":"Allow"})"),
       "process_rules[0] has unknown action 'Allow' (must be 'allow' or 'deny')"},
      {"process action with NUL", One("process_rules", R"({"id":"p","action":"deny\u0000x"})"),
       "process_rules[0] has unknown action 'deny' (must be 'allow' or 'deny')"},
      {"slot marker counts toward positions",
       R"({"version":1,"process_rules":[{"_solo_slot":true},{"id":"p","action":"block"}]})",
       "process_rules[1] has unknown action 'block' (must be 'allow' or 'deny')"},
      {"file element not object", One("file_rules", "[]"), "file_rules[0] is not an object"},
      {"file id missing", One("file_rules", R"({"path":"/a","operation":"read","action":"allow"})"),
       "file_rules[0] missing or invalid 'id'"},
      {"file operation missing before action", One("file_rules", R"({"id":"f","path":"/a"})"),
       "file_rules[0] missing or invalid 'operation'"},
      {"file operation unknown", One("file_rules", R"({"id":"f","operation":"write","action":"allow"})"),
       "file_rules[0] has unknown operation 'write'"},
      {"file action unknown", One("file_rules", R"({"id":"f","operation":"any","action":"log"})"),
       "file_rules[0] has unknown action 'log' (must be 'allow' or 'deny')"},
      {"network element not object", One("network_rules", "true"), "network_rules[0] is not an object"},
      {"network id missing", One("network_rules", R"({"action":"allow","destinations":[]})"),
       "network_rules[0]: network_rule missing or invalid 'id'"},
      {"network action missing", One("network_rules", R"({"id":"n","destinations":[]})"),
       "network_rules[0]: network_rule missing or invalid 'action'"},
      {"network action unknown", One("network_rules", R"({"id":"n","action":"DENY","destinations":[]})"),
       "network_rules[0]: network_rule has unknown action 'DENY' (must be 'allow' or 'deny'; embedded NULs "
       "rejected)"},
      {"network destinations missing", One("network_rules", R"({"id":"n","action":"deny"})"),
       "network_rules[0]: network_rule missing required 'destinations' field"},
      {"network destinations object", One("network_rules", R"({"id":"n","action":"deny","destinations":{}})"),
       "network_rules[0]: network_rule 'destinations' must be an array"},
      {"destination not object", One("network_rules", R"({"id":"n","action":"deny","destinations":["h"]})"),
       "network_rules[0]: network_rule destination: destinations[] entry is not an object"},
      {"destination host number", One("network_rules", R"({"id":"n","action":"deny","destinations":[{"host":1}]})"),
       "network_rules[0]: network_rule destination: destination 'host' must be a string"},
      {"destination cidr bool",
       One("network_rules", R"({"id":"n","action":"deny","destinations":[{"cidr":true}]})"),
       "network_rules[0]: network_rule destination: destination 'cidr' must be a string"},
      {"destination ip null", One("network_rules", R"({"id":"n","action":"deny","destinations":[{"ip":null}]})"),
       "network_rules[0]: network_rule destination: destination 'ip' must be a string"},
      {"port double",
       One("network_rules", R"({"id":"n","action":"deny","destinations":[{"host":"a","port":80.5}]})"),
       "network_rules[0]: network_rule destination: destination 'port' must be int or 'lo-hi' string"},
      {"port above 32 bits",
       One("network_rules", R"({"id":"n","action":"deny","destinations":[{"host":"a","port":4294967296}]})"),
       "network_rules[0]: network_rule destination: destination 'port' must be int or 'lo-hi' string"},
      {"port empty string",
       One("network_rules", R"({"id":"n","action":"deny","destinations":[{"host":"a","port":""}]})"),
       "network_rules[0]: network_rule destination: destination 'port' string is not a valid port number "
       "(expected decimal digits in [0, 65535])"},
      {"port string over 65535",
       One("network_rules", R"({"id":"n","action":"deny","destinations":[{"host":"a","port":"65536"}]})"),
       "network_rules[0]: network_rule destination: destination 'port' string is not a valid port number "
       "(expected decimal digits in [0, 65535])"},
      {"port string with letter",
       One("network_rules", R"({"id":"n","action":"deny","destinations":[{"host":"a","port":"8o"}]})"),
       "network_rules[0]: network_rule destination: destination 'port' string is not a valid port number "
       "(expected decimal digits in [0, 65535])"},
      {"port range two dashes",
       One("network_rules", R"({"id":"n","action":"deny","destinations":[{"host":"a","port":"1-2-3"}]})"),
       "network_rules[0]: network_rule destination: destination 'port' range must be 'lo-hi' with both endpoints "
       "as decimal port numbers in [0, 65535]"},
      {"port range leading dash",
       One("network_rules", R"({"id":"n","action":"deny","destinations":[{"host":"a","port":"-80"}]})"),
       "network_rules[0]: network_rule destination: destination 'port' range must be 'lo-hi' with both endpoints "
       "as decimal port numbers in [0, 65535]"},
      {"port range empty end",
       One("network_rules", R"({"id":"n","action":"deny","destinations":[{"host":"a","port":"80-"}]})"),
       "network_rules[0]: network_rule destination: destination 'port' range must be 'lo-hi' with both endpoints "
       "as decimal port numbers in [0, 65535]"},
      {"port range end over 65535",
       One("network_rules", R"({"id":"n","action":"deny","destinations":[{"host":"a","port":"1-99999"}]})"),
       "network_rules[0]: network_rule destination: destination 'port' range must be 'lo-hi' with both endpoints "
       "as decimal port numbers in [0, 65535]"},
      {"proto number",
       One("network_rules", R"({"id":"n","action":"deny","destinations":[{"host":"a","proto":6}]})"),
       "network_rules[0]: network_rule destination: destination 'proto' must be a string ('tcp', 'udp', or "
       "'any')"},
      {"proto unknown in third rule",
       R"({"version":1,"network_rules":[{"_solo_slot":true},{"id":"a","action":"allow","destinations":[]},)"
       R"({"id":"n","action":"deny","destinations":[{"host":"a","proto":"TCP"}]}]})",
       "network_rules[2]: network_rule destination: destination has unknown proto 'TCP' (must be tcp|udp|any)"},
      {"agent not object", One("agents", "\"claude\""), "agents[0] is not an object"},
      {"agent name missing", One("agents", R"({"enabled":false})"), "agents[0] missing or invalid 'name'"},
      {"agent name number", R"({"version":1,"agents":[{"name":"a"},{"name":7}]})",
       "agents[1] missing or invalid 'name'"},
  };
  // Network messages nest prefixes: list and index, then network_rule, then destination. An action
  // message quotes the text only up to an embedded NUL, as the deny case with a NUL shows.
  for (const BadDocument& c : cases) {
    EXPECT_EQ(ReadError(c.text), c.message) << c.name;
  }
}

// Documents as the writer emits them: reading then writing gives the same bytes back.
TEST(LocalPolicyJson, RoundTripReproducesWrittenDocuments) {
  const std::vector<std::string> corpus = {
      R"({"version":0,"default_action":"log","process_rules":[],"file_rules":[],"network_rules":[],"agents":[]})",
      R"({"version":-1,"default_action":"deny","process_rules":[],"file_rules":[],"network_rules":[],"agents":[]})",
      R"({"version":2147483647,"default_action":"","process_rules":[],"file_rules":[],"network_rules":[],)"
      R"("agents":[]})",
      R"({"version":7,"default_action":"allow","process_rules":[{"_solo_slot":true},)"
      R"({"id":"p1","agent":"*","app":"/usr/bin/node*","action":"deny","no_event":false,"enabled":true,)"
      R"("source":"local"},{"id":"p2","agent":"claude","app":"curl","action":"allow","no_event":true,)"
      R"("enabled":false,"vendor_group":"g","vendor_group_label":"Group \"quoted\" \\ back","argv_pattern":)"
      R"("--upload *","source":"local"}],"file_rules":[{"id":"f1","path":"/home/*/.ssh/**","operation":"read",)"
      R"("action":"deny","no_event":false,"enabled":true,"vendor_group":"sensitive-home-dirs","source":"local"},)"
      R"({"_solo_slot":true},{"id":"f2","path":"/tmp/\u0000x\u001F\b\t\n\f\r","operation":"modify",)"
      R"("action":"allow","no_event":true,"enabled":true,"vendor_group_label":"only label","source":"local"},)"
      R"({"id":"f3","path":"/café","operation":"any","action":"allow","no_event":false,"enabled":true,)"
      R"("source":"local"}],"network_rules":[{"id":"n1","action":"deny","no_event":false,"enabled":true,)"
      R"("match_loopback":true,"destinations":[{"host":"example.com","port":443,"proto":"tcp"},)"
      R"({"cidr":"10.0.0.0/8","port":"8000-8080","proto":"udp"},{"ip":"::1","port":0,"proto":"any"},)"
      R"({"port":"90-80","proto":"any"},{"ip":"1.2.3.4","port":-5,"proto":"any"}],"vendor_group":"v",)"
      R"("source":"local"},{"_solo_slot":true},{"id":"n2","action":"allow","no_event":true,"enabled":false,)"
      R"("match_loopback":false,"destinations":[],"source":"local"}],"agents":[{"name":"mytool",)"
      R"("display_name":"My Tool","enabled":true,"macos":{"team_id":"ABCDE12345","signing_id":"com.x"},)"
      R"("source":"local"},{"name":"CLAUDE","enabled":false,"source":"local"},{"name":"empty","enabled":true,)"
      R"("macos":{"team_id":"","signing_id":""},"source":"local"}]})",
  };
  for (const std::string& text : corpus) {
    LocalPolicy policy = ReadOk(text);
    // Any change in field order, escaping or number form breaks this byte comparison.
    EXPECT_EQ(LocalPolicyStore::Serialize(policy), text);
  }
}

TEST(LocalPolicyJson, DefaultPolicyWritesTheEmptyDocument) {
  // A default policy has version 0, default_action log and four empty lists.
  EXPECT_EQ(LocalPolicyStore::Serialize(LocalPolicy{}),
            R"({"version":0,"default_action":"log","process_rules":[],"file_rules":[],"network_rules":[],)"
            R"("agents":[]})");
}

TEST(LocalPolicyJson, MinimalDocumentTakesDefaults) {
  // Blanks around the object are allowed, and absent fields take the same defaults a default
  // policy has.
  LocalPolicy policy = ReadOk(R"( {"version":3} )");
  EXPECT_EQ(policy.version, 3);
  EXPECT_EQ(policy.default_action, "log");
  EXPECT_TRUE(policy.process_rules.empty());
  EXPECT_TRUE(policy.file_rules.empty());
  EXPECT_TRUE(policy.network_rules.empty());
  EXPECT_TRUE(policy.agents.empty());

  // Numeric default_action is ignored; unknown keys are ignored; the first of two keys counts.
  policy = ReadOk(R"({"version":-1,"default_action":5,"extra":[[[]]],"version":9})");
  // The first version key, -1, wins over the later 9.
  EXPECT_EQ(policy.version, -1);
  EXPECT_EQ(policy.default_action, "log");
}

TEST(LocalPolicyJson, TextEndsAtTheFirstNul) {
  // Reading stops at the first NUL byte: after a complete object the rest is ignored, but a NUL
  // inside the object cuts it short and fails.
  const std::string text = std::string(R"({"version":4})") + '\0' + "garbage";
  EXPECT_EQ(ReadOk(text).version, 4);
  EXPECT_EQ(ReadError(std::string(R"({"version":)") + '\0' + "4}"), "JSON parse error or root is not an object");
}

TEST(LocalPolicyJson, ProcessRuleDefaultsAndIgnoredFields) {
  LocalPolicy policy =
      ReadOk(One("process_rules", R"({"id":"p","action":"deny","agent":3,"enabled":"no","source":"org"})"));
  ASSERT_EQ(policy.process_rules.size(), 1u);
  // std::get throws if the entry read as a slot, which gtest reports as a failure.
  const auto& rule = std::get<ProcessRule>(policy.process_rules[0]);
  EXPECT_EQ(rule.agent, "*");
  EXPECT_EQ(rule.app, "");
  EXPECT_EQ(rule.action, RuleAction::deny);
  EXPECT_TRUE(rule.enabled);
  EXPECT_FALSE(rule.no_event);
  EXPECT_EQ(rule.source, AppListSource::local);
}

TEST(LocalPolicyJson, SlotMarkersAreReadByTheirFlagOnly) {
  // Only a literal true in _solo_slot makes a slot marker, whose other keys are dropped; false or
  // 1 leaves an ordinary rule.
  LocalPolicy policy = ReadOk(R"({"version":1,"process_rules":[{"_solo_slot":true,"id":"ignored"},)"
                              R"({"_solo_slot":false,"id":"r","action":"allow"},{"_solo_slot":1,"id":"s",)"
                              R"("action":"deny"}]})");
  ASSERT_EQ(policy.process_rules.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<LocalPolicy::ProcessSlot>(policy.process_rules[0]));
  EXPECT_EQ(std::get<ProcessRule>(policy.process_rules[1]).id, "r");
  EXPECT_EQ(std::get<ProcessRule>(policy.process_rules[2]).id, "s");
}

TEST(LocalPolicyJson, DestinationKindsAndPorts) {
  // A destination with a host keeps the host value with kind unset, even when cidr or ip is also
  // given; an ip alone gives kind ip.
  LocalPolicy policy = ReadOk(One(
      "network_rules",
      R"({"id":"n","action":"allow","destinations":[{"host":"h","ip":"1.1.1.1"},{"cidr":"c","host":"h2"},)"
      R"({"ip":"i","port":"8080"},{"host":"a","cidr":"b","ip":"c"},{"port":8080},{"ip":"x","port":"0-0"},)"
      R"({"ip":"y","port":"443-80"},{"ip":"z","port":70000}]})"));
  const auto& rule = std::get<NetworkRule>(policy.network_rules[0]);
  ASSERT_EQ(rule.destinations.size(), 8u);
  EXPECT_EQ(rule.destinations[0].kind, Destination::Kind::unset);
  EXPECT_EQ(rule.destinations[0].value, "h");
  EXPECT_EQ(rule.destinations[1].kind, Destination::Kind::unset);
  EXPECT_EQ(rule.destinations[1].value, "h2");
  EXPECT_EQ(rule.destinations[2].kind, Destination::Kind::ip);
  EXPECT_EQ(rule.destinations[2].port_lo, 8080);
  EXPECT_EQ(rule.destinations[2].port_hi, 8080);
  EXPECT_EQ(rule.destinations[3].kind, Destination::Kind::unset);
  EXPECT_EQ(rule.destinations[3].value, "a");
  EXPECT_EQ(rule.destinations[4].port_lo, 8080);
  // The reader checks neither order nor bounds here: 443-80 and 70000 are kept as given.
  EXPECT_EQ(rule.destinations[6].port_lo, 443);
  EXPECT_EQ(rule.destinations[6].port_hi, 80);
  EXPECT_EQ(rule.destinations[7].port_lo, 70000);
  // Destinations of unset kind are written with only port and proto, and a missing port is written
  // as 0.
  const std::string written = LocalPolicyStore::Serialize(policy);
  EXPECT_NE(written.find(R"({"ip":"i","port":8080,"proto":"any"},{"port":0,"proto":"any"},{"port":8080,"proto":"any"})"), std::string::npos)
      << written;
  // 0-0 is written as the single port 0, while the inverted 443-80 stays a range string.
  EXPECT_NE(written.find(R"({"ip":"x","port":0,"proto":"any"},{"ip":"y","port":"443-80","proto":"any"})"),
            std::string::npos)
      << written;
}

TEST(LocalPolicyJson, AgentRowsGetTheirMacosBlockRule) {
  // enabled defaults to true; an enabled row without a macos block gets an empty one and a
  // disabled row gets none, while block and the org source are not read.
  LocalPolicy policy = ReadOk(R"({"version":1,"agents":[{"name":"a"},{"name":"b","enabled":false},)"
                              R"({"name":"c","macos":{"team_id":5},"block":true,"source":"org"}]})");
  ASSERT_EQ(policy.agents.size(), 3u);
  EXPECT_TRUE(policy.agents[0].macos.has_value());
  EXPECT_FALSE(policy.agents[1].macos.has_value());
  EXPECT_FALSE(policy.agents[2].block);
  EXPECT_EQ(policy.agents[2].source, AppListSource::local);
  const std::string written = LocalPolicyStore::Serialize(policy);
  // The written rows show the empty block as two empty strings and carry no block key.
  EXPECT_NE(written.find(R"("agents":[{"name":"a","enabled":true,"macos":{"team_id":"","signing_id":""},)"
                         R"("source":"local"},{"name":"b","enabled":false,"source":"local"},)"),
            std::string::npos)
      << written;
}

TEST(LocalPolicyJson, WriterEscapesOnlyWhatJsonNeeds) {
  LocalPolicy policy;
  FileRule rule;
  // The id holds an embedded NUL, so it is built with an explicit length.
  rule.id = std::string("a\0b", 3);
  rule.path = "\"\\/\x7f\xff\x1b";
  policy.file_rules.emplace_back(rule);
  const std::string written = LocalPolicyStore::Serialize(policy);
  EXPECT_NE(written.find("\"id\":\"a\\u0000b\",\"path\":\"\\\"\\\\/\x7f\xff\\u001B\""), std::string::npos)
      << written;
}

TEST(LocalPolicyJson, DeeplyNestedInputIsRefusedWithoutCrashing) {
  // An unclosed run of 100000 brackets fails with the parse message instead of crashing.
  EXPECT_EQ(ReadError(std::string(100000, '[')), "JSON parse error or root is not an object");
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(ReadError(deep), "JSON parse error or root is not an object");
  const std::string nested_member = R"({"version":1,"x":)" + deep + "}";
  // The same nesting under an unknown key is accepted and the key ignored.
  EXPECT_EQ(ReadOk(nested_member).version, 1);
}

TEST(ParseActionTest, ExactBytesOnly) {
  RuleAction action = RuleAction::deny;
  // ParseAction compares exactly the given number of bytes, so the length decides what counts.
  EXPECT_TRUE(ParseAction("allow", 5, action));
  EXPECT_EQ(action, RuleAction::allow);
  EXPECT_TRUE(ParseAction("deny", 4, action));
  EXPECT_EQ(action, RuleAction::deny);
  for (const std::string& bad : {std::string("Deny"), std::string("allow "), std::string("deny\0", 5),
                                std::string("")}) {
    // Changed case, a trailing space, a trailing NUL and empty text all fail.
    EXPECT_FALSE(ParseAction(bad.data(), bad.size(), action)) << bad;
    // A failed parse leaves the output value as it was.
    EXPECT_EQ(action, RuleAction::deny);
  }
}

TEST(ParseNetworkRuleTest, MessagesCarryNoListPrefix) {
  rapidjson::Document document;
  // Element 0 is not an object and element 1 has an unknown proto; each is parsed on its own,
  // outside any list.
  document.Parse(R"([1,{"id":"n","action":"allow","destinations":[{"host":"h","proto":"icmp"}]}])");
  NetworkRule rule;
  std::string error = "stale";
  EXPECT_FALSE(ParseNetworkRule(document[0], rule, error));
  // The stale text is replaced, and the message has no list name or index; the document reader
  // adds those in front, as the messages above show.
  EXPECT_EQ(error, "network_rule is not an object");
  NetworkRule second;
  EXPECT_FALSE(ParseNetworkRule(document[1], second, error));
  // The destination prefix is kept even without the list prefix.
  EXPECT_EQ(error, "network_rule destination: destination has unknown proto 'icmp' (must be tcp|udp|any)");
}


// ---- the Windows service's rules for the same document ----

bool ReadService(const std::string& text, LocalPolicy& policy, std::string& error) {
  // Uses the service rules whatever kPolicyBuild this build has.
  return DeserializeLocalPolicy(text, policy, error, PolicyBuild::Service);
}

TEST(ServiceBuildJson, BadDocumentsGetTheServiceMessages) {
  // Puts the destination text into the first network rule, so messages name
  // network_rules[0].destinations[i].
  const auto net = [](const std::string& destinations) {
    return One("network_rules", R"({"id":"n","action":"deny","destinations":[)" + destinations + "]}");
  };
  // Service messages give the destination's index, and this one message covers every port problem:
  // out of range, negative, a double, inverted, badly formed or empty.
  const std::string port_message =
      "network_rules[0].destinations[0]: destination 'port' must be a non-negative int or 'lo-hi' string with "
      "lo<=hi";
  // Unlike the daemon reader, a leading byte-order mark is skipped, so the first case fails on
  // version; network messages have no network_rule prefix, and a destination needs exactly one of
  // host, cidr or ip.
  const std::vector<BadDocument> cases = {
      {"no version", "\xEF\xBB\xBF{}", "top-level 'version' field missing or not an integer"},
      {"network not object", One("network_rules", "[]"), "network_rules[0] is not an object"},
      {"network id", One("network_rules", R"({"action":"deny","destinations":[]})"),
       "network_rules[0] missing or invalid 'id'"},
      {"network action", One("network_rules", R"({"id":"n","action":7,"destinations":[]})"),
       "network_rules[0] missing or invalid 'action'"},
      {"network action unknown", One("network_rules", R"({"id":"n","action":"Deny","destinations":[]})"),
       "network_rules[0] has unknown action 'Deny'"},
      {"network destinations", One("network_rules", R"({"id":"n","action":"deny","destinations":{}})"),
       "network_rules[0] missing or invalid 'destinations' (must be an array)"},
      {"network destinations missing", One("network_rules", R"({"id":"n","action":"deny"})"),
       "network_rules[0] missing or invalid 'destinations' (must be an array)"},
      {"destination not object", net(R"({"host":"h"},3)"),
       "network_rules[0].destinations[1]: destination is not an object"},
      {"two kinds", net(R"({"host":"h","ip":"1.1.1.1"})"),
       "network_rules[0].destinations[0]: destination must have exactly one of {host, cidr, ip}"},
      {"no kind", net(R"({"port":80})"),
       "network_rules[0].destinations[0]: destination must have exactly one of {host, cidr, ip}"},
      {"kind not string", net(R"({"cidr":[]})"),
       "network_rules[0].destinations[0]: destination 'cidr' value must be a string"},
      {"proto number", net(R"({"host":"h","proto":6})"),
       "network_rules[0].destinations[0]: destination 'proto' must be a string"},
      {"proto unknown", net(R"({"host":"h","proto":"icmp"})"),
       "network_rules[0].destinations[0]: destination has unknown proto 'icmp'"},
      {"port 70000", net(R"({"host":"h","port":70000})"), port_message},
      {"port -1", net(R"({"host":"h","port":-1})"), port_message},
      {"port double", net(R"({"host":"h","port":80.0})"), port_message},
      {"port inverted", net(R"({"host":"h","port":"90-80"})"), port_message},
      {"port two dashes", net(R"({"host":"h","port":"1-2-3"})"), port_message},
      {"port empty", net(R"({"host":"h","port":""})"), port_message},
      {"file operation", One("file_rules", R"({"id":"f","operation":"write","action":"allow"})"),
       "file_rules[0] has unknown operation 'write' (must be 'read', 'modify', or 'any')"},
      {"process action", One("process_rules", R"({"id":"p","action":"log"})"),
       "process_rules[0] has unknown action 'log' (must be 'allow' or 'deny')"},
  };
  for (const BadDocument& c : cases) {
    LocalPolicy policy;
    std::string error;
    EXPECT_FALSE(ReadService(c.text, policy, error)) << c.name;
    EXPECT_EQ(error, c.message) << c.name;
  }
}

TEST(ServiceBuildJson, ByteOrderMarkResetAndDroppedParts) {
  LocalPolicy policy;
  // Stale contents set before reading, to show the reader replaces them.
  policy.version = 9;
  policy.process_rules.emplace_back(LocalPolicy::ProcessSlot{});
  policy.network_rules.emplace_back(LocalPolicy::NetworkSlot{});
  std::string error;
  ASSERT_TRUE(ReadService("\xEF\xBB\xBF" R"({"version":2,"default_action":"deny","agents":5,)"
                          R"("process_rules":[{"_solo_slot":true}],"network_rules":[{"_solo_slot":true},)"
                          R"({"id":"n","action":"allow","destinations":[{"ip":"1.2.3.4","port":"8080"},)"
                          R"({"host":"h","port":"80-90","proto":"udp"}]}]})",
                          policy, error))
      << error;
  EXPECT_EQ(policy.version, 2);
  // The service reader ignores default_action, leaving log, and ignores agents even when it is not
  // an array.
  EXPECT_EQ(policy.default_action, "log");
  EXPECT_TRUE(policy.agents.empty());
  // Each list holds only what was read: the preloaded entries are gone, and the document's network
  // slot marker is dropped too.
  ASSERT_EQ(policy.process_rules.size(), 1u);
  ASSERT_EQ(policy.network_rules.size(), 1u);
  const auto& rule = std::get<NetworkRule>(policy.network_rules[0]);
  // A one-number port string sets both ends, and 80-90 gives 80 and 90.
  EXPECT_EQ(rule.destinations[0].port_lo, 8080);
  EXPECT_EQ(rule.destinations[0].port_hi, 8080);
  EXPECT_EQ(rule.destinations[1].port_hi, 90);

  // The daemon's reader refuses the byte-order mark.
  LocalPolicy daemon;
  EXPECT_FALSE(DeserializeLocalPolicy("\xEF\xBB\xBF{\"version\":2}", daemon, error, PolicyBuild::Daemon));

  // Written back without default action and agents, and without network slot markers.
  policy.network_rules.emplace(policy.network_rules.begin(), LocalPolicy::NetworkSlot{});
  const std::string written = SerializeLocalPolicy(policy, PolicyBuild::Service);
  // Process slot markers are still written, and an empty file_rules is kept.
  EXPECT_EQ(written,
            R"({"version":2,"process_rules":[{"_solo_slot":true}],"file_rules":[],"network_rules":[{"id":"n",)"
            R"("action":"allow","no_event":false,"enabled":true,"match_loopback":false,"destinations":[)"
            R"({"ip":"1.2.3.4","port":8080,"proto":"any"},{"host":"h","port":"80-90","proto":"udp"}],)"
            R"("source":"local"}]})");
  LocalPolicy reread;
  ASSERT_TRUE(ReadService(written, reread, error)) << error;
  // Reading the written text back and writing it again gives the same bytes.
  EXPECT_EQ(SerializeLocalPolicy(reread, PolicyBuild::Service), written);
}

TEST(ServiceBuildJson, ThisBuildUsesTheDaemonRules) {
  // This build compiles with the daemon rules; the service cases select theirs explicitly.
  EXPECT_EQ(kPolicyBuild, PolicyBuild::Daemon);
}

}  // namespace
}  // namespace keelstone::applist
