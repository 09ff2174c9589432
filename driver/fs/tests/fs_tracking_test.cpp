// test-label: driver
// ostrikfs process tracking on the kernel stand-in: the creation callback's cache entries, agent
// roots and meta records, the START backfill and its gate, the re-evaluation work item, and the
// process-meta record layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "compat/wdk/kernel_sim.h"
#include "driver/fs/fs_driver.h"
#include "driver/fs/fs_driver_entry.h"
#include "driver/fs/tests/fs_blob_builder.h"

namespace keelstone::wdk {
namespace {

using Bytes = std::vector<uint8_t>;

// Each test starts from a reset machine with ostrikfs loaded and a read/write device handle opened
// under the system token. TearDown turns automatic work items back on before closing and
// unloading, so items a test left queued can run instead of holding up the unload. It then expects
// the unload report to be clean.
class FsTrackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first so that no process, log line, injected failure or pool usage from an
    // earlier test is seen by this one.
    ResetMachine();
    ASSERT_EQ(LoadDriver("ostrikfs", DriverEntry), STATUS_SUCCESS);
    OpenResult open = OpenDevice("\\\\.\\ostrikfs", GENERIC_READ | GENERIC_WRITE, SystemToken());
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    handle_ = open.handle;
  }
  void TearDown() override {
    SetWorkItemsManual(false);
    if (handle_) handle_->Close();
    // UnloadWaitsForAQueuedReEvaluation unloads the driver itself, so the unload here is guarded.
    if (DriverLoaded("ostrikfs")) {
      UnloadReport report = ShutdownUnloadDriver("ostrikfs", false);
      EXPECT_TRUE(report.Clean()) << report.Text();
    }
    ResetMachine();
  }
  // Sends the IOCTL and blocks until it completes; output is the size of the output buffer
  // offered, and zero means none.
  IoResult Call(uint32_t code, const Bytes& input, uint32_t output) { return IoctlAndWait(*handle_, code, input, output); }
  // Only the status comes back, so a test sees whether the blob was accepted but none of its
  // output.
  NTSTATUS Push(const fstest::BlobSpec& spec) { return Call(KS_FS_IOCTL_SET_POLICY, fstest::BuildBlob(spec).bytes, 0).status; }
  NTSTATUS Start() { return Call(KS_FS_IOCTL_START, {}, 0).status; }
  NTSTATUS Stop() { return Call(KS_FS_IOCTL_STOP, {}, 0).status; }
  // The creator defaults to pid 4, which the tests treat as the system process. trusted_name sets
  // whether the file-open name is available, and pico marks a subsystem process. A failed creation
  // only records a non-fatal expectation, so the returned pid is then whatever CreateProcess
  // reported.
  uint64_t Spawn(const std::u16string& image, uint64_t creator = 4, bool trusted_name = true, bool pico = false) {
    ProcessSpec spec;
    spec.creator = creator;
    spec.nt_image = image;
    spec.file_open_name_available = trusted_name;
    spec.subsystem_process = pico;
    CreateProcessResult r = CreateProcess(spec);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    return r.pid;
  }
  // The cache entry of a pid, copied; false when there is none.
  bool Entry(uint64_t pid, FsProcessEntry* out) {
    bool found = false;
    // The lookup must run in driver context; the entry is copied out before its reference is
    // released, so the copy stays valid after the driver drops the entry.
    RunAsDriver("ostrikfs", [&] {
      FsProcessEntry* e = KsFsPidCacheLookup(pid);
      if (e) {
        *out = *e;
        found = true;
        KsFsPidCacheRelease(e);
      }
    });
    return found;
  }
  // Offers room for 64 records and counts whole records only. Later calls return only records not
  // yet read, as the single-record batches in MetaRecordsCarryTheFactsOnceThePathIsKnown show.
  std::vector<FsEventRecord> Events() {
    IoResult r = Call(KS_FS_IOCTL_GET_EVENTS, {}, 64 * KS_FS_EVENT_V2_BYTES);
    std::vector<FsEventRecord> out(r.information / KS_FS_EVENT_V2_BYTES);
    if (!out.empty()) std::memcpy(out.data(), r.output.data(), out.size() * KS_FS_EVENT_V2_BYTES);
    return out;
  }
  // Reads the 4-byte value at offset 56 of a 76-byte stats reply. The tests expect 1 while a
  // re-evaluation pass is queued or partly done, and 0 once it has finished.
  uint32_t InFlight() {
    IoResult r = Call(KS_FS_IOCTL_GET_STATS, {}, 76);
    uint32_t v = 0;
    std::memcpy(&v, r.output.data() + 56, 4);
    return v;
  }
  // What a failed expectation about the log needs: every line and the allocations of one tag.
  std::string Diagnosis(ULONG tag) {
    std::string text = "\nlog:\n";
    for (const auto& line : DebugLines()) text += "  " + line.text;
    for (const PoolTagUsage& usage : PoolUsageByTag()) {
      if (usage.tag != tag) continue;
      text += "pool tag: " + std::to_string(usage.total_allocations) + " allocations, " +
              std::to_string(usage.failed_allocations) + " failed, " + std::to_string(usage.live_allocations) +
              " live\n";
    }
    text += "work items pending: " + std::to_string(PendingWorkItems()) + "\n";
    return text;
  }
  size_t Count(const std::string& text) {
    size_t n = 0;
    // Matching is exact on whole lines, so the expected text must include the trailing newline.
    for (const auto& line : DebugLines()) n += line.text == text;
    return n;
  }
  std::shared_ptr<DeviceHandle> handle_;
};

// Reads the image as a NUL-terminated UTF-16 string, so it depends on the driver leaving a
// terminator inside the array.
std::u16string Image(const FsProcessEntry& e) { return std::u16string(reinterpret_cast<const char16_t*>(e.image)); }

// A pushed policy without START must neither cache process entries nor add nodes to the agent
// tree.
TEST_F(FsTrackingTest, CallbacksDoNothingWhileFilteringIsOff) {
  ASSERT_EQ(Push(fstest::SampleSpec()), STATUS_SUCCESS);
  uint64_t agent = Spawn(u"\\??\\C:\\Tools\\toolx.exe");
  FsProcessEntry e{};
  EXPECT_FALSE(Entry(agent, &e));
  RunAsDriver("ostrikfs", [&] { EXPECT_EQ(KsAgentTreeEntryCount(&g_KsFs.tree), 0u); });
}

// With filtering on, the toolx agent becomes a root and its cmd child is tracked under it. Notepad
// from the system gets a cache entry with no rules and no tree node. A process whose file-open
// name is unavailable becomes a candidate root of itself. A pico process gets neither an entry nor
// a node.
TEST_F(FsTrackingTest, CreationAdmitsRootsTracksChildrenAndCachesRules) {
  ASSERT_EQ(Push(fstest::SampleSpec()), STATUS_SUCCESS);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  uint64_t agent = Spawn(u"\\??\\C:\\Tools\\toolx.exe");
  uint64_t child = Spawn(u"\\??\\C:\\Windows\\System32\\cmd.exe", agent);
  uint64_t other = Spawn(u"\\??\\C:\\Windows\\notepad.exe");
  uint64_t untrusted = Spawn(u"\\??\\C:\\Windows\\notepad.exe", 4, false);
  uint64_t pico = Spawn(u"\\??\\C:\\Tools\\toolx.exe", 4, true, true);

  FsProcessEntry e{};
  ASSERT_TRUE(Entry(agent, &e));
  EXPECT_EQ(Image(e), u"\\??\\C:\\Tools\\toolx.exe");
  EXPECT_EQ(e.rule_count, 1u);  // "**\TOOLX*.EXE" of the creator-cached rule
  EXPECT_EQ(e.generation, 1u);
  EXPECT_EQ(e.backfilled, 1);  // its creator, the system process, was running at START
  ASSERT_TRUE(Entry(other, &e));
  EXPECT_EQ(e.rule_count, 0u);
  EXPECT_FALSE(Entry(pico, &e));

  RunAsDriver("ostrikfs", [&] {
    ULONG64 root = 0;
    EXPECT_TRUE(KsAgentTreeLookup(&g_KsFs.tree, child, &root));
    EXPECT_EQ(root, agent);
    EXPECT_FALSE(KsAgentTreeLookup(&g_KsFs.tree, other, nullptr));
    EXPECT_TRUE(KsAgentTreeLookup(&g_KsFs.tree, untrusted, &root));  // candidate root
    EXPECT_EQ(root, untrusted);
    EXPECT_FALSE(KsAgentTreeLookup(&g_KsFs.tree, pico, nullptr));
  });
  auto events = Events();
  // The three records are the agent, its child and the untrusted candidate, in creation order; the
  // plain notepad and the pico process emit none.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].pid, agent);
  EXPECT_EQ(events[0].parent_pid, 4u);
  EXPECT_EQ(events[0].scope_type, 1);
  EXPECT_EQ(events[0].facts, KS_FACTS_NONE);
  // No image facts have been pushed yet, so the agent's record carries no facts and is marked
  // provisional.
  EXPECT_EQ(events[0].provisional, 1);
  EXPECT_EQ(events[0].create_time, static_cast<uint64_t>(FindProcess(agent)->create_time));
  EXPECT_EQ(events[1].pid, child);
  EXPECT_EQ(events[1].parent_pid, agent);
  EXPECT_EQ(events[1].scope_type, 2);
  EXPECT_EQ(events[1].root_pid, agent);
  EXPECT_EQ(events[2].pid, untrusted);

  // Exit removes the entry and the tree node.
  ASSERT_EQ(ExitProcess(child), STATUS_SUCCESS);
  EXPECT_FALSE(Entry(child, &e));
  RunAsDriver("ostrikfs", [&] { EXPECT_FALSE(KsAgentTreeLookup(&g_KsFs.tree, child, nullptr)); });
}

// The first spawn carries no facts. Facts pushed under the path hash and the identity the driver
// reported make the next spawn of the same image carry that trust and clear provisional. A key
// with a changed file size no longer matches that spawn, and its record shows pending facts.
TEST_F(FsTrackingTest, MetaRecordsCarryTheFactsOnceThePathIsKnown) {
  ASSERT_EQ(Push(fstest::SampleSpec()), STATUS_SUCCESS);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  std::u16string image = u"\\??\\C:\\Tools\\toolx.exe";
  Spawn(image);
  auto first = Events();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].facts, KS_FACTS_NONE);
  PushImageFactsRequest push{};
  RunAsDriver("ostrikfs", [&] {
    // The hash is computed in driver context with the driver's own function, over the length in
    // UTF-16 units, so the key equals the one the driver builds at creation.
    push.key.path_hash = KsVcHashPath(reinterpret_cast<PCWSTR>(image.c_str()), static_cast<ULONG>(image.size()));
  });
  // The identity is taken from the event, not built by hand, so only the deliberate change below
  // can make the key differ.
  push.key.identity = first[0].image_identity;
  push.facts.layout_version = 1;
  push.facts.trust = KS_IMAGE_TRUST_INVALID;
  Bytes bytes(sizeof push);
  std::memcpy(bytes.data(), &push, sizeof push);
  ASSERT_EQ(Call(KS_FS_IOCTL_PUSH_IMAGE_FACTS, bytes, 0).status, STATUS_SUCCESS);
  Spawn(image);
  auto second = Events();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].facts, KS_IMAGE_TRUST_INVALID);
  EXPECT_EQ(second[0].provisional, 0);
  // The same path with another identity: facts pending.
  push.key.identity.file_size += 1;
  // bytes is a copy of push, so it has to be refreshed after push changes.
  std::memcpy(bytes.data(), &push, sizeof push);
  ASSERT_EQ(Call(KS_FS_IOCTL_PUSH_IMAGE_FACTS, bytes, 0).status, STATUS_SUCCESS);
  Spawn(image);
  auto third = Events();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].facts, KS_FACTS_PENDING);
  EXPECT_EQ(third[0].provisional, 1);
}

// A hand-made entry for pid 4000 with one reference is cached, then a real process takes that pid.
// The lookup must return the new image, and the count must end only one above where it started, so
// the stale entry was replaced rather than kept beside the new one.
TEST_F(FsTrackingTest, APidReusedReplacesItsEntry) {
  ASSERT_EQ(Push(fstest::SampleSpec()), STATUS_SUCCESS);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  LONG before = g_KsFs.pids.count;
  RunAsDriver("ostrikfs", [&] {
    FsProcessEntry* stale = (FsProcessEntry*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(FsProcessEntry), 0x4B736643 /* KsfC */);
    stale->link.refs = 1;
    stale->link.pid = 4000;
    // A one-character image makes a stale entry easy to tell from the real one.
    stale->image[0] = 'x';
    KsFsPidCacheInsert(stale);
  });
  ProcessSpec spec;
  spec.pid = 4000;
  spec.nt_image = u"\\??\\C:\\Windows\\notepad.exe";
  ASSERT_EQ(CreateProcess(spec).status, STATUS_SUCCESS);
  FsProcessEntry e{};
  ASSERT_TRUE(Entry(4000, &e));
  EXPECT_EQ(Image(e), u"\\??\\C:\\Windows\\notepad.exe");
  EXPECT_EQ(g_KsFs.pids.count, before + 1);
}

// START with no policy backfills nothing and leaves the gate open, so the next START with a policy
// backfills the running toolx. It gets no rules and no tree node even though toolx matches the
// rule, and its child inherits the backfilled mark. A second START does not backfill again. STOP
// empties the cache and reopens the gate, so the START after it finds both processes again.
TEST_F(FsTrackingTest, TheBackfillFindsRunningProcessesOncePerStart) {
  uint64_t early = Spawn(u"\\??\\C:\\Tools\\toolx.exe");
  EXPECT_EQ(Start(), STATUS_SUCCESS);  // no policy: nothing backfilled, gate left open
  FsProcessEntry e{};
  EXPECT_FALSE(Entry(early, &e));
  ASSERT_EQ(Stop(), STATUS_SUCCESS);
  ASSERT_EQ(Push(fstest::SampleSpec()), STATUS_SUCCESS);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  ASSERT_TRUE(Entry(early, &e));
  EXPECT_EQ(e.backfilled, 1);
  EXPECT_EQ(e.rule_count, 0u);
  EXPECT_EQ(Image(e), u"\\??\\C:\\Tools\\toolx.exe");  // the creation callback's form
  uint64_t child = Spawn(u"\\??\\C:\\Windows\\System32\\cmd.exe", early);
  ASSERT_TRUE(Entry(child, &e));
  EXPECT_EQ(e.backfilled, 1);
  RunAsDriver("ostrikfs", [&] { EXPECT_FALSE(KsAgentTreeLookup(&g_KsFs.tree, early, nullptr)); });

  // Second START: the gate is closed, an entry removed stays removed.
  RunAsDriver("ostrikfs", [&] { KsFsPidCacheRemove(early); });
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_FALSE(Entry(early, &e));
  ASSERT_EQ(Stop(), STATUS_SUCCESS);
  EXPECT_FALSE(Entry(child, &e));  // STOP empties the cache
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_TRUE(Entry(early, &e));
  EXPECT_TRUE(Entry(child, &e));
}

// Each row makes the process listing fail in a different way; START must still succeed, log the
// failure exactly once and leave filtering on. Four length mismatches in a row end in the
// 0xc0000004 line, while three are followed by a listing that succeeds.
TEST_F(FsTrackingTest, AFailedListingStillStartsEnforcement) {
  ASSERT_EQ(Push(fstest::SampleSpec()), STATUS_SUCCESS);
  // The push queued a re-evaluation whose buffers carry the same pool tag; let it finish, and
  // run nothing else in the background, so the injected pool failure is taken by the listing.
  DrainWorkItems();
  // Manual work items keep background work from taking the injected pool failure meant for the
  // listing.
  SetWorkItemsManual(true);
  struct Row {
    std::function<void()> arm;
    const char* line;
  } rows[] = {
      {[] { InjectFailure("ZwQuerySystemInformation", STATUS_ACCESS_DENIED); },
       "keelstone-fs: START - backfill failed 0xc0000022; continuing with B4 fallback\n"},
      {[] { InjectFailure("ZwQuerySystemInformation", STATUS_INFO_LENGTH_MISMATCH, 0, 4); },
       "keelstone-fs: START - backfill failed 0xc0000004; continuing with B4 fallback\n"},
      {[] { InjectPoolFailure(0x4B736657 /* KsfW */); },
       "keelstone-fs: START - backfill failed 0xc000009a; continuing with B4 fallback\n"},
  };
  for (const Row& row : rows) {
    row.arm();
    ClearDebugLines();
    EXPECT_EQ(Start(), STATUS_SUCCESS);
    // Injected failures are cleared before STOP and before the next row, so any left over cannot
    // hit an unrelated call.
    ClearInjectedFailures();
    EXPECT_EQ(Count(row.line), 1u) << row.line << Diagnosis(0x4B736657);
    EXPECT_EQ(g_KsFs.filtering, 1);
    // STOP reopens the backfill gate, so each row's START tries the listing again.
    ASSERT_EQ(Stop(), STATUS_SUCCESS);
  }
  // Three mismatches then room at 8 MiB: the listing succeeds.
  uint64_t early = Spawn(u"\\??\\C:\\Tools\\toolx.exe");
  InjectFailure("ZwQuerySystemInformation", STATUS_INFO_LENGTH_MISMATCH, 0, 3);
  ClearDebugLines();
  EXPECT_EQ(Start(), STATUS_SUCCESS);
  ClearInjectedFailures();
  FsProcessEntry e{};
  EXPECT_TRUE(Entry(early, &e));
}

// After 40 toolx processes are cached with the rule, a policy under which the rule matches nothing
// queues one re-evaluation pass. One run moves only entries in buckets 0 to 3 to generation 2 with
// no rules and leaves the rest alone. The test expects 64 runs in all, each queuing the next,
// before nothing is in flight.
TEST_F(FsTrackingTest, ReEvaluationMovesFourBucketsPerRun) {
  ASSERT_EQ(Push(fstest::SampleSpec()), STATUS_SUCCESS);
  // The first push's own pass is drained so it cannot mix with the pass under test.
  DrainWorkItems();
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  std::vector<uint64_t> pids;
  for (int i = 0; i < 40; ++i) pids.push_back(Spawn(u"\\??\\C:\\Tools\\toolx.exe"));
  SetWorkItemsManual(true);
  fstest::BlobSpec spec = fstest::SampleSpec();
  spec.rules[0].creator_count = 0;  // the cached rule no longer matches anything
  ASSERT_EQ(Push(spec), STATUS_SUCCESS);
  EXPECT_EQ(InFlight(), 1u);
  // An entry made during the pass carries the new snapshot and is left alone.
  uint64_t fresh = Spawn(u"\\??\\C:\\Tools\\toolx.exe");
  ASSERT_EQ(RunWorkItems(1), 1u);
  size_t moved = 0;
  for (uint64_t pid : pids) {
    FsProcessEntry e{};
    ASSERT_TRUE(Entry(pid, &e));
    if (e.generation == 2) {
      moved++;
      EXPECT_EQ(e.rule_count, 0u);
      uint32_t bucket = 0;
      RunAsDriver("ostrikfs", [&] { bucket = KsPidBucket(pid); });
      EXPECT_LT(bucket, 4u);
    } else {
      EXPECT_EQ(e.rule_count, 1u);
    }
  }
  // At least one of the 40 pids must fall outside buckets 0 to 3, which shows the first run left
  // part of the work undone.
  EXPECT_LT(moved, pids.size());
  EXPECT_EQ(InFlight(), 1u);
  size_t runs = 1;
  while (PendingWorkItems() > 0) runs += RunWorkItems(1);
  EXPECT_EQ(runs, 64u);
  EXPECT_EQ(InFlight(), 0u);
  for (uint64_t pid : pids) {
    FsProcessEntry e{};
    ASSERT_TRUE(Entry(pid, &e));
    EXPECT_EQ(e.generation, 2u);
    EXPECT_EQ(e.rule_count, 0u);
  }
  FsProcessEntry e{};
  ASSERT_TRUE(Entry(fresh, &e));
  // The fresh process was created at generation 2, so the pass had nothing to change.
  EXPECT_EQ(e.generation, 2u);
}

// A queued re-evaluation holds off unload: the unload thread must wait on the remove lock with the
// driver still loaded, and finish only after the item has run.
TEST_F(FsTrackingTest, UnloadWaitsForAQueuedReEvaluation) {
  SetWorkItemsManual(true);
  ASSERT_EQ(Push(fstest::SampleSpec()), STATUS_SUCCESS);
  ASSERT_EQ(PendingWorkItems(), 1u);
  handle_->Close();
  handle_.reset();
  std::thread unload([] { EXPECT_TRUE(ShutdownUnloadDriver("ostrikfs", false).Clean()); });
  // Polls for up to 3000 × 10 ms, which is 30 seconds, for the unload thread to start waiting.
  for (int i = 0; i < 3000 && RemoveLockWaiters() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(RemoveLockWaiters(), 1u);
  EXPECT_TRUE(DriverLoaded("ostrikfs"));
  while (PendingWorkItems() > 0) RunWorkItems(1);
  unload.join();
  EXPECT_FALSE(DriverLoaded("ostrikfs"));
}

// When the work item cannot be allocated, SET_POLICY still succeeds and installs generation 1. It
// logs the skipped re-evaluation once and leaves nothing in flight. A direct call with a null
// argument and zero is rejected.
TEST_F(FsTrackingTest, QueueingFailuresLeaveThePolicyInstalled) {
  InjectFailure("IoAllocateWorkItem", STATUS_INSUFFICIENT_RESOURCES);
  ClearDebugLines();
  EXPECT_EQ(Push(fstest::SampleSpec()), STATUS_SUCCESS);
  // The expected line is compared byte for byte, including the escaped bytes and the trailing
  // newline.
  EXPECT_EQ(Count("keelstone-fs: SET_POLICY \xe2\x80\x94 KsFsQueueReevalWork failed 0xc000009a; re-eval skipped\n"), 1u);
  EXPECT_EQ(InFlight(), 0u);
  RunAsDriver("ostrikfs", [] { EXPECT_EQ(KsFsPolicyGeneration(), 1u); });
  RunAsDriver("ostrikfs", [] { EXPECT_EQ(KsFsQueueReevalWork(nullptr, 0), STATUS_INVALID_PARAMETER); });
}

// ---- Process-meta record layout ----------------------------------------------------------------

TEST_F(FsTrackingTest, MetaRecordGoldenBytes) {
  // Three meta records are emitted straight from the driver and read back at fixed byte offsets.
  // Record a is a short path with identity, record b has 261 path units and record c exactly 260.
  // The third, fourth and fifth arguments appear at 1160, 1168 and 1176, and the identity's file
  // size at 1184.
  FileIdentity identity{};
  identity.file_size = 0x1122;
  ImageFacts facts{};
  facts.trust = 1;
  std::u16string path = u"\\??\\C:\\a.exe";
  std::u16string long_path(261, u'L');
  RunAsDriver("ostrikfs", [&] {
    KsFsEmitProcessMeta(4, 100, 0xAA, 100, 0xAA, KS_SCOPE_ROOT, KS_VC_HIT, &facts, &identity,
                        reinterpret_cast<PCWSTR>(path.c_str()), static_cast<ULONG>(path.size()));
    KsFsEmitProcessMeta(0, 101, 0xBB, 100, 0xAA, KS_SCOPE_REFUSED_ENTRY_LIMIT, KS_VC_ABSENT, &facts, nullptr,
                        reinterpret_cast<PCWSTR>(long_path.c_str()), static_cast<ULONG>(long_path.size()));
    KsFsEmitProcessMeta(0, 102, 0xCC, 100, 0xAA, KS_SCOPE_MEMBER, KS_VC_STALE, &facts, nullptr,
                        reinterpret_cast<PCWSTR>(long_path.c_str()), 260);
  });
  // Room for four records with three returned shows no extra record was emitted.
  IoResult r = Call(KS_FS_IOCTL_GET_EVENTS, {}, 4 * KS_FS_EVENT_V2_BYTES);
  ASSERT_EQ(r.information, 3u * KS_FS_EVENT_V2_BYTES);
  const uint8_t* a = r.output.data();
  auto u64 = [](const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  EXPECT_NE(u64(a + 0), 0u);  // timestamp
  EXPECT_EQ(u64(a + 16), 4u);
  EXPECT_EQ(u64(a + 24), 100u);
  EXPECT_EQ(a[32], 5);
  EXPECT_EQ(a[33], 2);
  EXPECT_EQ(a[34], 0);
  EXPECT_EQ(a[35], 0);
  EXPECT_EQ(a[632], '\\');
  // The path has 12 UTF-16 units and starts at 632, so its terminator begins at byte 632 + 24 =
  // 656.
  EXPECT_EQ(a[632 + 2 * path.size()], 0);
  EXPECT_EQ(a[112], 0);  // path1 empty
  EXPECT_EQ(u64(a + 1160), 0xAAu);
  EXPECT_EQ(u64(a + 1168), 100u);
  EXPECT_EQ(u64(a + 1176), 0xAAu);
  EXPECT_EQ(u64(a + 1184), 0x1122u);
  EXPECT_EQ(a[1224], 1);
  EXPECT_EQ(a[1225], 1);  // trust byte on a hit
  EXPECT_EQ(a[1226], 0);
  EXPECT_EQ(a[1227], 0);
  const uint8_t* b = a + KS_FS_EVENT_V2_BYTES;
  // The 8-byte field at offset 8 goes up by one from each record to the next.
  EXPECT_EQ(u64(b + 8), u64(a + 8) + 1);
  EXPECT_EQ(b[35], KS_FS_EVENT_FLAG_CUT);
  // The path field runs from 632 to 632 + 2 × 260 = 1152, so unit 259 is its last and a 261-unit
  // path keeps 260 units with no terminator.
  EXPECT_EQ(b[632 + 2 * 259], 'L');  // all 260 units, no NUL
  EXPECT_EQ(b[1224], 4);
  EXPECT_EQ(b[1225], 0xFF);
  EXPECT_EQ(b[1226], 2);
  EXPECT_EQ(b[1227], 1);
  const uint8_t* c = b + KS_FS_EVENT_V2_BYTES;
  EXPECT_EQ(c[35], 0);  // exactly 260 units is not cut
  EXPECT_EQ(c[1225], 0xFE);
  EXPECT_EQ(c[1227], 1);
  // These byte ranges must be zero in every record.
  for (const uint8_t* rec : {a, b, c}) {
    for (size_t i = 1152; i < 1160; ++i) EXPECT_EQ(rec[i], 0) << i;
    for (size_t i = 1228; i < 1232; ++i) EXPECT_EQ(rec[i], 0) << i;
    for (size_t i = 37; i < 112; ++i) EXPECT_EQ(rec[i], 0) << i;
  }
}

// Eight records of five kinds are emitted straight from the driver: a file event, a pending
// record, two volume records, three name-info failures and a tunneling record. Each row gives the
// expected kind, verdict, op, flags and reason. Every record carries pid 77 as both pid and
// parent, with no create time and no scope.
TEST_F(FsTrackingTest, FileRecordKindsGoldenBytes) {
  std::u16string image = u"\\??\\C:\\Tools\\toolx.exe";
  std::u16string target(300, u'T');
  std::u16string tunneled = u"C:\\PROGRA~1\\x";
  FsEvalResult result{};
  result.verdict = 1;
  result.in_scope = 1;
  result.rule_id = 42;
  result.match_count = 20;
  // Sixteen indexes are filled while match_count says 20; the record keeps 16, the last of which
  // is 115.
  for (uint32_t i = 0; i < 16; ++i) result.match_indexes[i] = i + 100;
  result.overflow = 1;
  FsCompletionContext context{};
  context.pid = 77;
  context.sequence = 0;
  context.op_class = 2;
  context.verdict = 1;
  context.backfilled = 1;
  // No terminator is copied; the zeroed context supplies it after the 22 units.
  std::memcpy(context.image, image.c_str(), image.size() * 2);
  RunAsDriver("ostrikfs", [&] {
    // The 300-unit target is longer than the path field, so the record gets the cut flag alongside
    // the two flags set by the TRUE arguments, and takes sequence 500 from the call.
    KsFsEmitFileEvent(77, reinterpret_cast<PCWSTR>(image.c_str()), static_cast<ULONG>(image.size()),
                      reinterpret_cast<PCWSTR>(target.c_str()), static_cast<ULONG>(target.size()), 2, &result, 500,
                      TRUE, TRUE);
    KsFsEmitPending(77, 1, KS_FS_REASON_PENDING, 1);
    KsFsEmitVolumeUnresolved(77, 2, TRUE, 1);
    KsFsEmitVolumeUnresolved(77, 2, FALSE, 0);
    KsFsEmitNameInfoFailure(77, 3, STATUS_OBJECT_PATH_NOT_FOUND, 1);
    KsFsEmitNameInfoFailure(77, 3, STATUS_NOT_SAME_DEVICE, 0);
    KsFsEmitNameInfoFailure(77, 3, STATUS_UNSUCCESSFUL, 0);
    KsFsEmitTunneling(&context, reinterpret_cast<PCWSTR>(tunneled.c_str()), static_cast<ULONG>(tunneled.size()));
  });
  IoResult r = Call(KS_FS_IOCTL_GET_EVENTS, {}, 16 * KS_FS_EVENT_V2_BYTES);
  ASSERT_EQ(r.information, 8u * KS_FS_EVENT_V2_BYTES);
  std::vector<FsEventRecord> rec(8);
  std::memcpy(rec.data(), r.output.data(), 8 * KS_FS_EVENT_V2_BYTES);
  struct Row {
    uint8_t kind, verdict, op, flags, reason;
  } rows[] = {
      {0, 1, 2, KS_FS_EVENT_FLAG_BACKFILLED | KS_FS_EVENT_FLAG_CUT | KS_FS_EVENT_FLAG_DESTINATION, 0},
      {1, 1, 1, 0, 2},
      {2, 1, 2, 0, 10},
      {2, 0, 2, 0, 9},
      {3, 1, 3, 0, 11},
      {3, 0, 3, 0, 8},
      {3, 0, 3, 0, 6},
      {4, 1, 2, KS_FS_EVENT_FLAG_BACKFILLED, 0},
  };
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(rec[i].kind, rows[i].kind) << i;
    EXPECT_EQ(rec[i].verdict, rows[i].verdict) << i;
    EXPECT_EQ(rec[i].op, rows[i].op) << i;
    EXPECT_EQ(rec[i].flags, rows[i].flags) << i;
    EXPECT_EQ(rec[i].reason, rows[i].reason) << i;
    EXPECT_EQ(rec[i].pid, 77u) << i;
    EXPECT_EQ(rec[i].parent_pid, 77u) << i;
    EXPECT_EQ(rec[i].create_time, 0u) << i;
    EXPECT_EQ(rec[i].scope_type, 0) << i;
    // Pending, volume and name-info records carry no paths and no rule id.
    if (i >= 1 && i <= 6) {
      EXPECT_EQ(rec[i].path1[0], 0) << i;
      EXPECT_EQ(rec[i].path2[0], 0) << i;
      EXPECT_EQ(rec[i].rule_id, 0u) << i;
    }
  }
  EXPECT_EQ(rec[0].sequence, 500u);
  // Records that are not given a sequence draw consecutive ones, so the pending record and the
  // first volume record follow each other.
  EXPECT_EQ(rec[1].sequence + 1, rec[2].sequence);
  EXPECT_EQ(rec[0].rule_id, 42u);
  EXPECT_EQ(rec[0].match_count, 16u);
  EXPECT_EQ(rec[0].match_indexes[15], 115u);
  // Unlike the meta record, the file record keeps 259 units of the cut target and ends it with a
  // terminator at unit 259.
  EXPECT_EQ(rec[0].path2[258], u'T');
  EXPECT_EQ(rec[0].path2[259], 0);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(rec[0].path1)), image);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(rec[7].path1)), image);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(rec[7].path2)), tunneled);
  EXPECT_EQ(rec[7].sequence, rec[6].sequence + 1);  // context sequence 0: a fresh one
}

}  // namespace
}  // namespace keelstone::wdk
