// test-label: driver
// ostriknet at the connect layers: the engine objects between load, START, STOP and unload, and
// one table of connect attempts against a policy and tracked processes.
#include "driver/net/tests/net_fixture.h"

namespace keelstone::wdk {
namespace {

using namespace nettest_support;
using nettest::Rule;
using nettest::Spec;
using nettest::V4;
using nettest::V6;

// Counts the lines that begin with the prefix: rfind with a start of 0 can only match at position
// 0, so "callout v4 x" counts for "callout v4 " but "x callout v4 " does not.
size_t Count(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Walks the engine through load, START and STOP. Load registers the sublayer and both callouts but
// adds no filters, so a connect attempt never reaches the callout and reads "unclassified". START
// adds one filter per family, and STOP removes them again.
TEST_F(NetDriverTest, FiltersExistOnlyBetweenStartAndStop) {
  std::vector<std::string> loaded = WfpObjects();
  EXPECT_EQ(Count(loaded, "sublayer weight=32768 \"Ostrik Netfilter Sublayer\""), 1u);
  EXPECT_EQ(Count(loaded, "callout v4 "), 1u);
  EXPECT_EQ(Count(loaded, "callout v6 "), 1u);
  EXPECT_EQ(Count(loaded, "registered "), 2u);
  EXPECT_EQ(WfpFilterCount(), 0u);
  EXPECT_EQ(Connect(Attempt4(1, 10, 1, 2, 3, 443)).answer, "unclassified");

  ASSERT_EQ(Start(), STATUS_SUCCESS);
  std::vector<std::string> started = WfpObjects();
  EXPECT_EQ(Count(started, "filter v4 "), 1u);
  EXPECT_EQ(Count(started, "filter v6 "), 1u);
  // The V6 filter's name and description are searched anywhere in a line, not as a prefix, because
  // they follow other fields on the line.
  bool named = false;
  for (const auto& line : started) {
    named |= line.find("\"Ostrik Netfilter V6 Filter\" \"Outbound ALE_AUTH_CONNECT_V6 enforcement filter\"") !=
             std::string::npos;
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(Stats().started, 1u);
  // START is idempotent: a repeat leaves the filter count at two instead of adding a second pair.
  ASSERT_EQ(Start(), STATUS_SUCCESS);  // a second START adds nothing
  EXPECT_EQ(WfpFilterCount(), 2u);
  // With filters present, the callout classifies the attempt, and with no policy loaded the answer
  // is permit.
  EXPECT_EQ(Connect(Attempt4(1, 10, 1, 2, 3, 443)).answer, "permit");  // no policy yet

  // STOP removes both filters and clears started, so attempts fall back to "unclassified".
  ASSERT_EQ(Stop(), STATUS_SUCCESS);
  EXPECT_EQ(WfpFilterCount(), 0u);
  EXPECT_EQ(Stats().started, 0u);
  EXPECT_EQ(Connect(Attempt4(1, 10, 1, 2, 3, 443)).answer, "unclassified");
}

// The injected failure hits the V6 filter add, as the logged line shows. START returns that
// status, takes back the V4 filter it had already added, and leaves started at 0. A later START
// must then succeed with both filters in place.
TEST_F(NetDriverTest, AFailedV6FilterRemovesV4AndClearsStarted) {
  InjectFailure("FwpmFilterAdd0", STATUS_INSUFFICIENT_RESOURCES, 1, 1);
  EXPECT_EQ(Start(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(WfpFilterCount(), 0u);
  EXPECT_EQ(Stats().started, 0u);
  EXPECT_EQ(CountLines("ksnet: KsWfpStart: FwpmFilterAdd V6 failed 0xc000009a\n"), 1u);
  EXPECT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_EQ(WfpFilterCount(), 2u);
}

// The device handle is closed and dropped first so nothing holds the driver open. Unloading while
// started must still remove every engine object and close every engine handle.
TEST_F(NetDriverTest, UnloadWithoutStopEmptiesTheEngine) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  handle_->Close();
  handle_.reset();
  UnloadReport report = UnloadDriver("ostriknet");
  EXPECT_TRUE(report.Clean()) << report.Text();
  EXPECT_TRUE(WfpObjects().empty());
  EXPECT_EQ(WfpOpenEngines(), 0u);
}

// Unload runs on its own thread because it blocks while the callout is held. Interrupt time counts
// in 100 ns units, so 3000000 is 300 ms and 1000000 is one 100 ms wait.
TEST_F(NetDriverTest, UnloadWaitsForAHeldCalloutInStepsOfAHundredMilliseconds) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  handle_->Close();
  handle_.reset();
  ASSERT_TRUE(HoldCallout(4, true));
  uint64_t before = InterruptTime();
  std::thread unload([] {
    UnloadReport report = UnloadDriver("ostriknet");
    EXPECT_TRUE(report.Clean()) << report.Text();
  });
  ASSERT_TRUE(WaitUntil([&] { return InterruptTime() - before >= 3000000; }));
  // The first unregister refusal is logged once, as attempt 0, before the driver waits and
  // retries.
  EXPECT_EQ(CountLines("ksnet: KsWfpUnregister: V4 callout unregister 0x80000011, waiting (attempt 0)\n"), 1u);
  EXPECT_TRUE(DriverLoaded("ostriknet"));
  // The elapsed interrupt time is a whole number of 100 ms steps, so time has moved only through
  // the unload's waits.
  EXPECT_EQ((InterruptTime() - before) % 1000000, 0u);
  // Releasing the callout lets the next retry unregister, so the thread ends and nothing is left
  // in the engine.
  EXPECT_TRUE(HoldCallout(4, false));
  unload.join();
  EXPECT_FALSE(DriverLoaded("ostriknet"));
  EXPECT_TRUE(WfpObjects().empty());
}

// One policy, three tracked processes and the table of the classify cases.
class NetClassifyTest : public NetDriverTest {
 protected:
  // Rules are stored at indexes 0 to 5 and carry ids 1 to 6; records report the id. A sixth
  // argument to V4 is the IP protocol (6 TCP, 17 UDP), and a seventh and eighth give an inclusive
  // remote port range. The doc prefix is 2001:db8::/65 with the top bit of byte 8 set.
  static Spec Policy() {
    Spec spec;
    spec.default_action = KS_VERDICT_ALLOW;
    spec.loopback_action = KS_VERDICT_DENY;
    Rule deny_all;  // 0: denies 0.0.0.0/0 without loopback
    deny_all.id = 1;
    deny_all.apps = {u"**\\plain.exe"};
    deny_all.cidrs = {V4(0, 0, 0, 0, 0)};
    Rule loop;  // 1: denies everything with loopback
    loop.id = 2;
    loop.flags = KS_NET_RULE_MATCH_LOOPBACK;
    loop.apps = {u"**\\loop.exe"};
    loop.cidrs = {V4(0, 0, 0, 0, 0), V6({}, 0)};
    Rule other_loop;  // 2: a loopback rule that matches nothing
    other_loop.id = 3;
    other_loop.flags = KS_NET_RULE_MATCH_LOOPBACK;
    other_loop.apps = {u"**\\agent.exe"};
    other_loop.cidrs = {V4(203, 0, 113, 9, 32)};
    Rule ssh;  // 3: TCP 10/8 any port
    ssh.id = 4;
    ssh.apps = {u"**\\agent.exe"};
    ssh.cidrs = {V4(10, 0, 0, 0, 8, 6)};
    Rule prefixes;  // 4: logged, prefix and port edges
    prefixes.id = 5;
    prefixes.action = KS_VERDICT_LOG;
    prefixes.apps = {u"**\\agent.exe"};
    std::array<uint8_t, 16> doc = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0x80};
    prefixes.cidrs = {V4(192, 168, 1, 0, 31), V4(172, 16, 5, 5, 32, 17, 0, 443), V4(100, 64, 0, 0, 10, 0, 80, 90),
                      V6(doc, 65), V6({0x20, 0x01, 0x0d, 0xb8, 0, 1}, 64, 6)};
    Rule v6all;  // 5: denies all of V6 for agent (after the logged rule)
    v6all.id = 6;
    v6all.apps = {u"**\\agent.exe"};
    std::array<uint8_t, 16> one{};
    one[15] = 2;
    v6all.cidrs = {V6(one, 128), V6({0xfe, 0x80}, 0)};
    spec.rules = {deny_all, loop, other_loop, ssh, prefixes, v6all};
    return spec;
  }
  // Three processes match rules by path; notepad matches none and gets no entry.
  void SetUp() override {
    NetDriverTest::SetUp();
    ASSERT_EQ(SetPolicy(Policy()), STATUS_SUCCESS);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    plain_ = Spawn(u"\\??\\C:\\Apps\\plain.exe");
    loop_ = Spawn(u"\\??\\C:\\Apps\\loop.exe");
    agent_ = Spawn(u"\\??\\C:\\Apps\\agent.exe");
    untracked_ = Spawn(u"\\??\\C:\\Apps\\notepad.exe");
    for (uint64_t pid : {plain_, loop_, agent_}) ASSERT_TRUE(WaitResolved(pid, 1));
    // The policy's backfill runs on a work item that may come after the spawns and query their
    // images too; the allocation test must count classify alone, so wait until it has ended.
    ASSERT_TRUE(WaitUntil([] {
      // Any live allocation under the work-item tag means the backfill item is still running.
      for (const auto& usage : PoolUsageByTag()) {
        if (usage.tag == KS_NET_TAG_WORK && usage.live_allocations != 0) return false;
      }
      return true;
    }));
    Drain();
  }
  uint64_t plain_ = 0, loop_ = 0, agent_ = 0, untracked_ = 0;
};

TEST_F(NetClassifyTest, TheTableOfConnectAttempts) {
  std::array<uint8_t, 16> v6_loop{};
  v6_loop[15] = 1;
  std::array<uint8_t, 16> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  // A /65 compares the first eight bytes plus the top bit of byte 8: 0xff & 0x80 = 0x80 matches
  // the prefix's 0x80, while 0x7f & 0x80 = 0 falls outside.
  std::array<uint8_t, 16> doc_in65 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0xff};  // bit 65 differs
  std::array<uint8_t, 16> doc_out65 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0x7f};
  // This address lies in 2001:db8:0:1::/64, the logged rule's TCP-only V6 range.
  std::array<uint8_t, 16> doc64 = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0x12, 0x34};
  std::array<uint8_t, 16> two{};
  two[15] = 2;
  // Each row gives the expected answer, the record kind and the rule id. The kind doubles as the
  // expected verdict: 1 for a block, 2 for a logged permit. Loopback to plain.exe is permitted
  // with no record, but agent.exe has an unmatched loopback rule and is blocked with rule id 0.
  struct Row {
    const char* what;
    ConnectAttempt attempt;
    const char* answer;
    int kind;  // -1: no record
    uint32_t rule;
  } rows[] = {
      {"loopback without match_loopback", Attempt4(plain_, 127, 0, 0, 1, 80), "permit", -1, 0},
      {"deny 0/0", Attempt4(plain_, 8, 8, 8, 8, 53, 17), "block", 1, 1},
      {"loopback with match_loopback", Attempt4(loop_, 127, 0, 0, 1, 80), "block", 1, 2},
      {"::1 is loopback", Attempt6(loop_, v6_loop, 80), "block", 1, 2},
      {"loopback unmatched, another loopback rule", Attempt4(agent_, 127, 0, 0, 1, 80), "block", 1, 0},
      {"::ffff:127.0.0.1 is not loopback", Attempt6(agent_, mapped, 80), "block", 1, 6},
      {"10/8 TCP 22", Attempt4(agent_, 10, 1, 2, 3, 22, 6), "block", 1, 4},
      {"10/8 not UDP", Attempt4(agent_, 10, 1, 2, 3, 53, 17), "permit", -1, 0},
      {"/31 lower", Attempt4(agent_, 192, 168, 1, 0, 1), "permit", 2, 5},
      {"/31 upper", Attempt4(agent_, 192, 168, 1, 1, 1), "permit", 2, 5},
      {"/31 outside", Attempt4(agent_, 192, 168, 1, 2, 1), "permit", -1, 0},
      {"/32 ports 0..443 at 443", Attempt4(agent_, 172, 16, 5, 5, 443, 17), "permit", 2, 5},
      {"/32 ports 0..443 at 0", Attempt4(agent_, 172, 16, 5, 5, 0, 17), "permit", 2, 5},
      {"/32 ports 0..443 at 444", Attempt4(agent_, 172, 16, 5, 5, 444, 17), "permit", -1, 0},
      {"/32 other address", Attempt4(agent_, 172, 16, 5, 6, 443, 17), "permit", -1, 0},
      {"/10 ports 80..90 at 90", Attempt4(agent_, 100, 127, 0, 1, 90), "permit", 2, 5},
      {"/10 ports 80..90 at 79", Attempt4(agent_, 100, 127, 0, 1, 79), "permit", -1, 0},
      {"/10 outside", Attempt4(agent_, 100, 128, 0, 1, 85), "permit", -1, 0},
      {"v6 /65 inside", Attempt6(agent_, doc_in65, 1), "permit", 2, 5},
      {"v6 /65 outside, then v6 /0", Attempt6(agent_, doc_out65, 1), "block", 1, 6},
      {"v6 /64 TCP", Attempt6(agent_, doc64, 1, 6), "permit", 2, 5},
      {"v6 /128", Attempt6(agent_, two, 1, 17), "block", 1, 6},
      {"untracked", Attempt4(untracked_, 8, 8, 8, 8, 53), "permit", -1, 0},
  };
  // Draining after every attempt keeps each row's records apart, so the rows do not depend on
  // their order.
  for (const Row& row : rows) {
    ConnectOutcome outcome = Connect(row.attempt);
    EXPECT_EQ(outcome.answer, row.answer) << row.what;
    std::vector<NetEventRecord> records = Drain();
    if (row.kind < 0) {
      EXPECT_TRUE(records.empty()) << row.what;
      continue;
    }
    // The single record must echo the attempt's pid, family, port and remote address.
    ASSERT_EQ(records.size(), 1u) << row.what;
    EXPECT_EQ(records[0].kind, row.kind) << row.what;
    EXPECT_EQ(records[0].verdict, row.kind) << row.what;
    EXPECT_EQ(records[0].rule_id, row.rule) << row.what;
    EXPECT_EQ(records[0].pid, *row.attempt.pid) << row.what;
    EXPECT_EQ(records[0].family, row.attempt.family) << row.what;
    EXPECT_EQ(records[0].remote_port, row.attempt.port) << row.what;
    if (row.attempt.family == 4) {
      EXPECT_EQ(records[0].remote_v4, row.attempt.v4) << row.what;
    } else {
      EXPECT_EQ(0, std::memcmp(records[0].remote_v6, row.attempt.v6.data(), 16)) << row.what;
    }
  }
}

// Without the write right the callout leaves the action at CONTINUE and rights at 0. A block
// clears FWPS_RIGHT_ACTION_WRITE so lower-weight filters cannot override it.
TEST_F(NetClassifyTest, MissingInputsPermitAndABlockTakesTheWriteRight) {
  ConnectAttempt no_right = Attempt4(plain_, 8, 8, 8, 8, 53);
  no_right.write_right = false;
  ConnectOutcome untouched = Connect(no_right);
  EXPECT_EQ(untouched.out.actionType, FWP_ACTION_CONTINUE);
  EXPECT_EQ(untouched.out.rights, 0u);

  ConnectOutcome blocked = Connect(Attempt4(plain_, 8, 8, 8, 8, 53));
  EXPECT_EQ(blocked.out.actionType, FWP_ACTION_BLOCK);
  EXPECT_EQ(blocked.out.rights & FWPS_RIGHT_ACTION_WRITE, 0u);
  Drain();

  // An attempt without a pid is permitted. Only the first of the three produces a kind 3 record,
  // and the next one reports again only after the clock advances.
  ConnectAttempt no_pid = Attempt4(0, 8, 8, 8, 8, 53);
  no_pid.pid.reset();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Connect(no_pid).answer, "permit");
  std::vector<NetEventRecord> records = Drain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, 3);
  AdvanceClock(10000000);
  Connect(no_pid);
  EXPECT_EQ(Drain().size(), 1u);

  // A V6 attempt without its address array reads as ::, which the agent's V6 /0 rule denies.
  ConnectAttempt no_array = Attempt6(agent_, {}, 7);
  // A missing V6 array is read as ::, so only a /0 rule can match it.
  no_array.v6_array_missing = true;
  EXPECT_EQ(Connect(no_array).answer, "block");
  records = Drain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rule_id, 6u);
}

// With the workers held, the new generation's rematch cannot run, so existing entries stay at
// generation 1 and stale_action decides. The record carries rule id 0 because no rule matched.
TEST_F(NetClassifyTest, StaleGenerationAndUnresolvedEntries) {
  // Workers held: the new generation's rematch waits, so the old entries are stale.
  HoldDriverThreads("ostriknet", true);
  Spec stale = Policy();
  stale.stale_action = KS_VERDICT_DENY;
  ASSERT_EQ(SetPolicy(stale), STATUS_SUCCESS);
  DrainWorkItems();
  EXPECT_EQ(Entry(agent_).generation, 1u);
  EXPECT_EQ(Connect(Attempt4(agent_, 9, 9, 9, 9, 1)).answer, "block");
  std::vector<NetEventRecord> records = Drain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, 1);
  EXPECT_EQ(records[0].rule_id, 0u);

  // A new process stays unresolved while Phase2Worker is held: a deny reports kind 4.
  uint64_t fresh = Spawn(u"\\??\\C:\\Apps\\plain.exe");
  EntryView view = Entry(fresh);
  ASSERT_TRUE(view.present);
  EXPECT_FALSE(view.resolved);
  EXPECT_EQ(view.generation, 2u);
  EXPECT_EQ(Connect(Attempt4(fresh, 8, 8, 8, 8, 53)).answer, "block");
  records = Drain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, 4);
  EXPECT_EQ(records[0].verdict, 1);
  HoldDriverThreads("ostriknet", false);
  EXPECT_TRUE(WaitResolved(agent_, 2));
  EXPECT_TRUE(WaitResolved(fresh, 2));
  EXPECT_EQ(Connect(Attempt4(agent_, 9, 9, 9, 9, 1)).answer, "permit");
}

// Sixteen stored rules with a tree-scoped one among them: the classifier scans the whole table,
// so a tree-scoped rule beyond the sixteen still decides.
TEST_F(NetDriverTest, AFullListWithATreeScopedRuleScansTheTable) {
  // The list holds sixteen entries: tree rule 50 and the first fifteen path rules (ids 100 to
  // 114). Path rule 115 and tree rule 51, at table index 17, do not fit. Rule 51 still decides
  // because tree-scoped rules are found by scanning the whole table.
  Spec spec;
  spec.version = 2;
  spec.prefilter = {"AGENT"};
  Rule tree;
  tree.id = 50;
  tree.flags = KS_NET_RULE_TREE_SCOPED;
  tree.cidrs = {V4(1, 1, 1, 1, 32)};
  spec.rules.push_back(tree);
  for (uint32_t i = 0; i < 16; ++i) {
    Rule r;
    r.id = 100 + i;
    r.apps = {u"**\\agent.exe"};
    r.cidrs = {V4(10, 0, 0, static_cast<uint8_t>(i), 32)};
    spec.rules.push_back(r);
  }
  Rule late_tree = tree;
  late_tree.id = 51;
  late_tree.cidrs = {V4(2, 2, 2, 2, 32)};
  spec.rules.push_back(late_tree);
  ASSERT_EQ(SetPolicy(spec), STATUS_SUCCESS);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  uint64_t agent = Spawn(u"\\??\\C:\\Apps\\agent.exe");
  ASSERT_TRUE(WaitResolved(agent, 1));
  EXPECT_EQ(Entry(agent).rules.size(), 16u);
  std::vector<NetEventRecord> records = Drain();
  size_t truncations = 0;
  for (const auto& r : records) truncations += r.kind == KS_NET_EVENT_RULE_TRUNCATION ? 1 : 0;
  EXPECT_EQ(truncations, 2u);  // at creation and again when resolved
  EXPECT_EQ(Connect(Attempt4(agent, 2, 2, 2, 2, 1)).answer, "block");
  records = Drain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rule_id, 51u);
  EXPECT_EQ(Connect(Attempt4(agent, 10, 0, 0, 14, 1)).answer, "block");
  // The sixteenth path rule did not fit in the list; the scan passes over it.
  EXPECT_EQ(Connect(Attempt4(agent, 10, 0, 0, 15, 1)).answer, "permit");
}

// Allocations are summed over every pool tag. The 150 classifies, covering a tracked V4 attempt,
// an untracked one and a tracked V6 one, must leave the total unchanged.
TEST_F(NetClassifyTest, ClassifyAllocatesNothing) {
  auto allocations = [] {
    size_t total = 0;
    for (const auto& usage : PoolUsageByTag()) total += usage.total_allocations;
    return total;
  };
  size_t before = allocations();
  for (int i = 0; i < 50; ++i) {
    Connect(Attempt4(agent_, 10, 1, 2, 3, 22));
    Connect(Attempt4(untracked_, 10, 1, 2, 3, 22));
    Connect(Attempt6(agent_, {0x20, 0x01}, 443));
  }
  EXPECT_EQ(allocations(), before);
}

}  // namespace
}  // namespace keelstone::wdk
