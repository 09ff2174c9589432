// test-label: driver
// ostrikex over its life: load and its undo, START and STOP with the backfill, exit records,
// GET_EVENTS served queue-first, the agent requests and their refusals, the tree dump, denied
// spawns against the tree's caps, and unload with requests still queued.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "driver/exec/tests/exec_fixture.h"

namespace keelstone::wdk {
namespace {

using extest::BlobSpec;
using extest::RuleSpec;

// The load test fails pool allocations under these tags to make the ring and verdict cache steps
// fail.
constexpr ULONG kRingTag = 0x4B784572;   // KxEr
constexpr ULONG kCacheTag = 0x4B785663;  // KxVc

const std::u16string kAgent = u"\\??\\C:\\Tools\\agent.exe";
const std::u16string kBash = u"\\??\\C:\\Program Files\\Git\\bin\\bash.exe";

// Deny bash under any agent tree; a log rule that the backfill gives the agent itself.
BlobSpec TreePolicy() {
  // Rule 1 (action 1) is tree-scoped and matches bash.exe. Rule 2 (action 2) has agent.exe as both
  // its parent and child pattern.
  BlobSpec spec;
  RuleSpec deny;
  deny.id = 1;
  deny.action = 1;
  deny.flags = extest::kTreeScoped;
  deny.children = {u"**\\bash.exe"};
  RuleSpec self;
  self.id = 2;
  self.action = 2;
  self.parents = {u"**\\agent.exe"};
  self.children = {u"**\\agent.exe"};
  spec.rules = {deny, self};
  spec.prefilters = {u"AGENT"};
  return spec;
}

// The selector fills the first 4 bytes and the rest is zero up to size. size lets a test send
// other lengths, for example Selector(2, 56) is 56 bytes.
Bytes Selector(uint32_t selector, size_t size = 8) {
  Bytes in(size, 0);
  std::memcpy(in.data(), &selector, 4);
  return in;
}

// The layout is a 32-bit count, a 32-bit flags word, then the marks back to back. The count comes
// from the vector, so tests overwrite it afterwards to make it disagree with the marks.
Bytes Marks(const std::vector<ScopeMark>& marks, uint32_t flags) {
  Bytes in(8 + marks.size() * sizeof(ScopeMark));
  uint32_t count = static_cast<uint32_t>(marks.size());
  std::memcpy(in.data(), &count, 4);
  std::memcpy(in.data() + 4, &flags, 4);
  if (!marks.empty()) std::memcpy(in.data() + 8, marks.data(), marks.size() * sizeof(ScopeMark));
  return in;
}

// Each row fails one step of DriverEntry. The load must fail, report no violation, and leave the
// driver unloaded. A retry with nothing injected must then load and unload cleanly.
TEST(ExecDriverLoad, AFailedStepUndoesTheOnesBefore) {
  struct Row {
    const char* name;
    std::function<void()> arm;
  };
  const std::vector<Row> rows = {
      {"ring", [] { InjectPoolFailure(kRingTag, 0, 1); }},
      {"verdict cache", [] { InjectPoolFailure(kCacheTag, 0, 1); }},
      {"device", [] { InjectFailure("IoCreateDevice", STATUS_INSUFFICIENT_RESOURCES); }},
      {"link", [] { InjectFailure("IoCreateSymbolicLink", STATUS_OBJECT_NAME_COLLISION); }},
  };
  for (const Row& row : rows) {
    ResetMachine();
    std::vector<std::string> violations;
    // Violations are collected instead of stopping the test, so the row name can go with the first
    // one.
    SetViolationHandler([&](const std::string& what) { violations.push_back(what); });
    row.arm();
    EXPECT_NE(LoadDriver("ostrikex", DriverEntry), STATUS_SUCCESS) << row.name;
    // Injected failures are cleared before the retry, so only the first load sees them.
    ClearInjectedFailures();
    EXPECT_TRUE(violations.empty()) << row.name << ": " << (violations.empty() ? "" : violations[0]);
    SetViolationHandler(nullptr);
    EXPECT_FALSE(DriverLoaded("ostrikex")) << row.name;
    ASSERT_EQ(LoadDriver("ostrikex", DriverEntry), STATUS_SUCCESS) << row.name;
    EXPECT_TRUE(UnloadDriver("ostrikex").Clean()) << row.name;
  }
  ResetMachine();
}

class ExecLifecycleTest : public ExecDriverFixture {};

TEST_F(ExecLifecycleTest, VersionAndStatistics) {
  // An output of 15 is refused and 16 accepted, so the version reply needs 16 bytes. Stats
  // likewise needs more than 23. The fs driver's code sent to ostrikex is an invalid device
  // request.
  EXPECT_EQ(Call(KS_EXEC_IOCTL_GET_VERSION, {}, 15).status, STATUS_BUFFER_TOO_SMALL);
  IoResult version = Call(KS_EXEC_IOCTL_GET_VERSION, {}, 16);
  ASSERT_EQ(version.status, STATUS_SUCCESS);
  DriverVersionReply reply{};
  std::memcpy(&reply, version.output.data(), sizeof reply);
  EXPECT_EQ(reply.magic, KS_EXEC_POLICY_MAGIC);
  EXPECT_EQ(reply.major, 0);
  EXPECT_EQ(reply.minor, 4);
  EXPECT_EQ(reply.revision, 1u);
  EXPECT_EQ(Call(KS_EXEC_IOCTL_GET_STATS, {}, 23).status, STATUS_BUFFER_TOO_SMALL);
  ExecStatsReply stats = Stats();
  EXPECT_EQ(stats.started, 0u);
  EXPECT_EQ(stats.policy_generation, 0u);
  EXPECT_EQ(Call(KS_FS_IOCTL_NOOP, {}, 0).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(ExecLifecycleTest, NothingIsDecidedBeforeStartOrWithoutAPolicy) {
  // START without a policy: the callback runs but decides nothing.
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_EQ(Stats().started, 1u);
  uint64_t agent = Spawn(kAgent);
  EXPECT_EQ(Create(kBash, agent).status, STATUS_SUCCESS);
  ASSERT_EQ(Stop(), STATUS_SUCCESS);
  // A policy without START: nothing either.
  ASSERT_EQ(Push(TreePolicy()), STATUS_SUCCESS);
  uint64_t agent2 = Spawn(kAgent);
  EXPECT_EQ(Create(kBash, agent2).status, STATUS_SUCCESS);
  for (const ExecEventRecord& r : Events()) EXPECT_EQ(r.kind, KS_EXEC_KIND_EXIT) << "only exits while started";
  // Neither half left a tree entry or a pid cache entry.
  EXPECT_EQ(Counts().entries, 0u);
  EXPECT_EQ(Stats().pid_cache_entries, 0u);
}

TEST_F(ExecLifecycleTest, StopForgetsEverythingAndStartBackfillsAgain) {
  ASSERT_EQ(Push(TreePolicy()), STATUS_SUCCESS);
  uint64_t agent = Spawn(kAgent);  // running before START
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  KsExecPidEntry entry{};
  std::u16string image;
  ASSERT_TRUE(Entry(agent, &entry, &image));
  // backfilled marks an entry made from START's process listing. Its creator is 4, the pid Spawn
  // defaulted to.
  EXPECT_EQ(entry.backfilled, 1);
  EXPECT_EQ(entry.creator_pid, 4u);
  EXPECT_EQ(image, kAgent);  // the backfill's path in the form creation reports
  EXPECT_EQ(Stats().pid_cache_entries, 1u);
  ASSERT_EQ(Start(), STATUS_SUCCESS);  // a second START neither registers nor backfills again

  ASSERT_EQ(Stop(), STATUS_SUCCESS);
  EXPECT_FALSE(Entry(agent, &entry));
  ExecStatsReply stats = Stats();
  EXPECT_EQ(stats.started, 0u);
  EXPECT_EQ(stats.pid_cache_entries, 0u);
  EXPECT_EQ(stats.policy_generation, 1u);  // the policy stays
  // A second STOP also succeeds.
  EXPECT_EQ(Stop(), STATUS_SUCCESS);
  EXPECT_EQ(Create(kBash, agent).status, STATUS_SUCCESS);  // unregistered: not decided

  ASSERT_EQ(Start(), STATUS_SUCCESS);
  // The next START backfills the agent again, because it is still running.
  EXPECT_TRUE(Entry(agent, &entry));
}

// A failed registration leaves the driver stopped. A failed listing after registration is what
// START returns, yet the driver counts as started and still denies bash under an agent spawned
// afterwards.
TEST_F(ExecLifecycleTest, AFailedRegistrationOrListingIsStartsStatus) {
  ASSERT_EQ(Push(TreePolicy()), STATUS_SUCCESS);
  InjectFailure("PsSetCreateProcessNotifyRoutine", STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Start(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Stats().started, 0u);
  InjectFailure("ZwQuerySystemInformation", STATUS_ACCESS_DENIED);
  EXPECT_EQ(Start(), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Stats().started, 1u);
  uint64_t agent = Spawn(kAgent);
  EXPECT_EQ(Create(kBash, agent).status, STATUS_ACCESS_DENIED);
}

TEST_F(ExecLifecycleTest, EveryExitIsRecorded) {
  ASSERT_EQ(Push(TreePolicy()), STATUS_SUCCESS);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  uint64_t agent = Spawn(kAgent);
  uint64_t other = Spawn(u"\\??\\C:\\Windows\\notepad.exe");
  // Drains the records from the two creations so that only the exits remain.
  Events();
  ASSERT_EQ(ExitProcess(other), STATUS_SUCCESS);
  ASSERT_EQ(ExitProcess(agent), STATUS_SUCCESS);
  auto records = Events();
  // Exit records come in exit order, and each carries no parent, verdict or image.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(uint64_t{records[0].pid}, other);
  EXPECT_EQ(uint64_t{records[1].pid}, agent);
  for (const auto& r : records) {
    EXPECT_EQ(r.kind, KS_EXEC_KIND_EXIT);
    EXPECT_EQ(uint64_t{r.parent_pid}, 0u);
    EXPECT_EQ(r.verdict, 0);
    EXPECT_EQ(uint16_t{r.image_len}, uint16_t{0});
  }
  EXPECT_EQ(Counts().entries, 0u);
}

TEST_F(ExecLifecycleTest, GetEventsRefusesBadBuffersAndServesTheQueueHeadAtMost32) {
  // Output must be a whole, nonzero number of records. Zero or one byte short of a record is too
  // small, while one record plus a byte or two records less 4 is invalid.
  EXPECT_EQ(Call(KS_EXEC_IOCTL_GET_EVENTS, {}, 0).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Call(KS_EXEC_IOCTL_GET_EVENTS, {}, KS_EXEC_EVENT_V2_BYTES - 1).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Call(KS_EXEC_IOCTL_GET_EVENTS, {}, KS_EXEC_EVENT_V2_BYTES + 1).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Call(KS_EXEC_IOCTL_GET_EVENTS, {}, 2 * KS_EXEC_EVENT_V2_BYTES - 4).status, STATUS_INVALID_PARAMETER);
  RunAsDriver("ostrikex", [] {
    // Without an output MDL (the I/O manager always makes one for out-direct output).
    IRP irp{};
    IO_STACK_LOCATION stack{};
    stack.Parameters.DeviceIoControl.OutputBufferLength = KS_EXEC_EVENT_V2_BYTES;
    irp.Tail.Overlay.CurrentStackLocation = &stack;
    EXPECT_EQ(KsExecIoctlGetEvents(&irp), STATUS_INVALID_PARAMETER);
  });

  // Two requests wait; a push serves whichever is at the head of the queue, one request a run.
  std::vector<std::promise<IoResult>> done(2);
  std::vector<std::future<IoResult>> results;
  for (int i = 0; i < 2; ++i) {
    results.push_back(done[i].get_future());
    // Tags 10 and 11 each have room for 100 records. Both must pend, because the ring is empty.
    EXPECT_EQ(handle_->Ioctl(KS_EXEC_IOCTL_GET_EVENTS, {}, 100 * KS_EXEC_EVENT_V2_BYTES, 10 + i,
                             [&done, i](const IoResult& r) { done[i].set_value(r); }),
              STATUS_PENDING);
  }
  auto ready = [&] {
    int n = 0;
    for (auto& f : results) n += f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return n;
  };
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  for (int i = 0; i < 40; ++i) Spawn(u"\\??\\C:\\x.exe");  // System's children without a policy: no record
  EXPECT_EQ(ready(), 0);
  // This pid's exit is the first record, and it serves exactly one of the two waiting requests.
  uint64_t first = Spawn(u"\\??\\C:\\x.exe");
  ASSERT_EQ(ExitProcess(first), STATUS_SUCCESS);
  EXPECT_EQ(ready(), 1);
  // Forty exit records are pushed straight into the ring in driver context. The second waiting
  // request takes the first of them.
  for (int i = 0; i < 40; ++i) {
    ExecEventRecord exit{};
    exit.kind = KS_EXEC_KIND_EXIT;
    exit.pid = 9000 + i;
    RunAsDriver("ostrikex", [&] { KsExecEventPush(&exit); });
  }
  for (auto& f : results) {
    IoResult r = f.get();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, KS_EXEC_EVENT_V2_BYTES);  // each served by the push that found it at the head
  }
  // Of the 40 pushed records, 1 went to the second waiting request and 32 go to this one, which
  // leaves 40 - 1 - 32 = 7 for Events.
  IoResult c = IoctlWithin(KS_EXEC_IOCTL_GET_EVENTS, 100 * KS_EXEC_EVENT_V2_BYTES);
  EXPECT_EQ(c.information, 32u * KS_EXEC_EVENT_V2_BYTES);  // a request takes at most 32
  EXPECT_EQ(Events().size(), 7u);
}

// Two GET_EVENTS requests pend with tags 20 and 21. A forced unload must report clean and complete
// both as cancelled. handle_ is reset so TearDown does not touch a device that is gone.
TEST_F(ExecLifecycleTest, UnloadCancelsQueuedRequests) {
  std::vector<std::promise<IoResult>> done(2);
  for (int i = 0; i < 2; ++i) {
    handle_->Ioctl(KS_EXEC_IOCTL_GET_EVENTS, {}, KS_EXEC_EVENT_V2_BYTES, 20 + i,
                   [&done, i](const IoResult& r) { done[i].set_value(r); });
  }
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  UnloadReport report = ForceUnloadDriver("ostrikex");
  EXPECT_TRUE(report.Clean()) << report.Text();
  for (auto& d : done) EXPECT_EQ(d.get_future().get().status, STATUS_CANCELLED);
  handle_.reset();
}

TEST_F(ExecLifecycleTest, AgentRequestsRefuseBadInputWithoutALogLine) {
  // The lines are cleared first, so only lines written by the refusals below are checked at the
  // end.
  ClearDebugLines();
  // 7 bytes are shorter than the count and flags header. The counters need 24 bytes of output, so
  // 23 is too small.
  EXPECT_EQ(Call(KS_EXEC_IOCTL_APPLY_SCOPE_MARKS, Bytes(7, 0), 24).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Call(KS_EXEC_IOCTL_APPLY_SCOPE_MARKS, Marks({}, 0), 23).status, STATUS_BUFFER_TOO_SMALL);
  Bytes tooMany = Marks({}, 0);
  // A count of 65 with no marks behind it is refused.
  tooMany[0] = 65;
  EXPECT_EQ(Call(KS_EXEC_IOCTL_APPLY_SCOPE_MARKS, tooMany, 24).status, STATUS_INVALID_PARAMETER);
  // With no room for the counters as well, the room is judged first (ostriknet judges the marks).
  EXPECT_EQ(Call(KS_EXEC_IOCTL_APPLY_SCOPE_MARKS, tooMany, 23).status, STATUS_BUFFER_TOO_SMALL);
  // Two marks with their last byte cut off are shorter than the count promises.
  Bytes shortMarks = Marks({ScopeMark{}, ScopeMark{}}, 0);
  shortMarks.resize(shortMarks.size() - 1);
  EXPECT_EQ(Call(KS_EXEC_IOCTL_APPLY_SCOPE_MARKS, shortMarks, 24).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Call(KS_EXEC_IOCTL_PUSH_IMAGE_FACTS, Bytes(423, 0), 0).status, STATUS_INVALID_PARAMETER);

  // For QUERY_APPLIST, 7 bytes are shorter than the selector block. Selector 2 needs a 56-byte
  // input and 376 bytes out, and a zeroed query of that size answers not found. Selectors 1, 3 and
  // 4 refuse the small outputs, and selector 5 is refused.
  EXPECT_EQ(Call(KS_EXEC_IOCTL_QUERY_APPLIST, Bytes(7, 0), 64).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Call(KS_EXEC_IOCTL_QUERY_APPLIST, Selector(1), 3).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Call(KS_EXEC_IOCTL_QUERY_APPLIST, Selector(2, 55), 376).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Call(KS_EXEC_IOCTL_QUERY_APPLIST, Selector(2, 56), 375).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Call(KS_EXEC_IOCTL_QUERY_APPLIST, Selector(2, 56), 376).status, STATUS_NOT_FOUND);
  EXPECT_EQ(Call(KS_EXEC_IOCTL_QUERY_APPLIST, Selector(3), 7).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Call(KS_EXEC_IOCTL_QUERY_APPLIST, Selector(4), 7).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Call(KS_EXEC_IOCTL_QUERY_APPLIST, Selector(5), 64).status, STATUS_INVALID_PARAMETER);
  for (const auto& line : DebugLines()) ADD_FAILURE() << line.text;
}

TEST_F(ExecLifecycleTest, AnAppliedMarkWithMetaGivesAKind4Record) {
  ASSERT_EQ(Push(TreePolicy()), STATUS_SUCCESS);
  uint64_t tool = Spawn(u"\\??\\C:\\Tools\\tool.exe");
  int64_t created = FindProcess(tool)->create_time;
  // The mark names the tool by its pid and creation time in both pairs and carries generation 1,
  // the generation after the single push.
  ScopeMark mark{tool, static_cast<uint64_t>(created), tool, static_cast<uint64_t>(created), 1};
  ScopeMark stale = mark;
  stale.policy_generation = 7;
  ScopeMark missing{999999, 1, 999999, 1, 1};
  // Flags 1 go with the same mark twice, a stale-generation copy and an unknown pid, so each
  // counter below counts one outcome.
  IoResult r = Call(KS_EXEC_IOCTL_APPLY_SCOPE_MARKS, Marks({mark, mark, stale, missing}, 1), 24);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  ScopeMarkCounters counters{};
  std::memcpy(&counters, r.output.data(), sizeof counters);
  EXPECT_EQ(counters.applied, 1u);
  EXPECT_EQ(counters.already, 1u);
  EXPECT_EQ(counters.rejected_generation, 1u);  // checked before the pid's presence
  EXPECT_EQ(counters.rejected_token, 1u);
  // START was never sent, so the only record is the meta record written by the first applied mark,
  // with the tool as a root.
  auto records = Events();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, KS_EXEC_KIND_META);
  EXPECT_EQ(uint64_t{records[0].parent_pid}, 0u);
  EXPECT_EQ(uint64_t{records[0].pid}, tool);
  EXPECT_EQ(records[0].scope_type, KS_SCOPE_ROOT);
  EXPECT_EQ(records[0].facts, KS_FACTS_NONE);
  EXPECT_EQ(ImageOf(records[0]), u"\\??\\C:\\Tools\\tool.exe");
}

TEST_F(ExecLifecycleTest, TheTreeDumpFillsWhatFits) {
  ASSERT_EQ(Push(TreePolicy()), STATUS_SUCCESS);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  // The agent, its child and its grandchild form a tree of three processes.
  uint64_t agent = Spawn(kAgent);
  uint64_t child = Spawn(u"\\??\\C:\\Tools\\tool.exe", agent);
  Spawn(u"\\??\\C:\\Tools\\tool.exe", child);
  // A 4-byte input is shorter than the 8-byte selector block.
  EXPECT_EQ(Call(KS_EXEC_IOCTL_QUERY_APPLIST, Bytes(4, 4), 64).status, STATUS_INVALID_PARAMETER);
  struct Row {
    uint32_t output;
    uint32_t rows;
  };
  // The dump is an 8-byte header and 32-byte rows, filled only with whole rows. 39 bytes hold
  // none, 40 hold one, and 8 + 96 hold three, while total always reports 3.
  for (const Row& row : {Row{8, 0}, Row{39, 0}, Row{40, 1}, Row{8 + 32 * 3, 3}, Row{4096, 3}}) {
    IoResult r = Call(KS_EXEC_IOCTL_QUERY_APPLIST, Selector(4), row.output);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << row.output;
    EXPECT_EQ(r.information, 8u + 32u * row.rows) << row.output;
    AgentTreeDumpHeader head{};
    std::memcpy(&head, r.output.data(), sizeof head);
    EXPECT_EQ(head.total, 3u) << row.output;
    EXPECT_EQ(head.rows, row.rows) << row.output;
    for (uint32_t i = 0; i < head.rows; ++i) {
      AgentTreeRow tree_row{};
      std::memcpy(&tree_row, r.output.data() + 8 + 32 * i, sizeof tree_row);
      // Every row names the agent as its root with the agent's creation time, and gives its own
      // pid's creation time.
      EXPECT_EQ(tree_row.root_pid, agent);
      EXPECT_EQ(tree_row.root_create_time, static_cast<uint64_t>(FindProcess(agent)->create_time));
      EXPECT_EQ(tree_row.create_time, static_cast<uint64_t>(FindProcess(tree_row.pid)->create_time));
    }
  }
}

TEST_F(ExecLifecycleTest, DeniedSpawnsLeaveTheTreeCountsAsTheyWere) {
  ASSERT_EQ(Push(TreePolicy()), STATUS_SUCCESS);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  uint64_t agent = Spawn(kAgent);
  AppListCountsReply before = Counts();
  EXPECT_EQ(before.entries, 1u);
  // The 5000 denied bash creations under the agent must leave the tree's entry and root counts
  // unchanged.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(Create(kBash, agent).status, STATUS_ACCESS_DENIED) << i;
  AppListCountsReply after = Counts();
  EXPECT_EQ(after.entries, before.entries);
  EXPECT_EQ(after.roots, before.roots);
  // A later agent child still joins the tree.
  uint64_t tool = Spawn(u"\\??\\C:\\Tools\\tool.exe", agent);
  EXPECT_TRUE(InTree(tool));
}

}  // namespace
}  // namespace keelstone::wdk
