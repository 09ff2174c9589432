// test-label: driver
// ostriknet's requests: the dispatcher rows, version and statistics, SET_POLICY with its
// generations and one push at a time, GET_EVENTS lengths and serving, the agent requests, and
// the golden 128-byte records.
#include "driver/net/tests/net_fixture.h"

namespace keelstone::wdk {
namespace {

using namespace nettest_support;
using nettest::Rule;
using nettest::Spec;
using nettest::V4;

// Each row is one request: code, input bytes and output length, with the status and information
// expected back. GET_VERSION needs 24 output bytes and GET_STATS 32; GET_EVENTS with no room is
// too small, while 48 and 4095, neither a whole number of 128-byte records, are invalid.
TEST_F(NetDriverTest, RowsVersionStatsAndBadLengths) {
  // In the APPLY_SCOPE_MARKS rows, 7 bytes cannot hold the 8-byte head, a count of 65 is refused,
  // a count of 1 with no mark after the head is refused, and a count of 0 needs 24 output bytes
  // for the counters.
  struct Row {
    uint32_t code;
    Bytes input;
    uint32_t output;
    NTSTATUS status;
    uint64_t information;
  } rows[] = {
      {KS_NET_IOCTL_GET_VERSION, {}, 23, STATUS_BUFFER_TOO_SMALL, 0},
      {KS_NET_IOCTL_GET_VERSION, {}, 24, STATUS_SUCCESS, 24},
      {KS_NET_IOCTL_GET_STATS, {}, 31, STATUS_BUFFER_TOO_SMALL, 0},
      {KS_NET_IOCTL_GET_STATS, {}, 32, STATUS_SUCCESS, 32},
      {KS_NET_IOCTL_GET_EVENTS, {}, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {KS_NET_IOCTL_GET_EVENTS, {}, 48, STATUS_INVALID_PARAMETER, 0},
      {KS_NET_IOCTL_GET_EVENTS, {}, 4095, STATUS_INVALID_PARAMETER, 0},
      {KS_NET_IOCTL_SET_POLICY, {}, 0, STATUS_INVALID_PARAMETER, 0},
      {KS_NET_IOCTL_PUSH_IMAGE_FACTS, Bytes(423), 0, STATUS_INVALID_PARAMETER, 0},
      {KS_NET_IOCTL_QUERY_APPLIST, {4, 0, 0, 0, 0, 0, 0, 0}, 64, STATUS_INVALID_PARAMETER, 0},
      {KS_NET_IOCTL_QUERY_APPLIST, {3, 0, 0, 0, 0, 0, 0, 0}, 8, STATUS_SUCCESS, 8},
      {KS_NET_IOCTL_APPLY_SCOPE_MARKS, Bytes(7), 24, STATUS_INVALID_PARAMETER, 0},
      {KS_NET_IOCTL_APPLY_SCOPE_MARKS, {65, 0, 0, 0, 0, 0, 0, 0}, 24, STATUS_INVALID_PARAMETER, 0},
      {KS_NET_IOCTL_APPLY_SCOPE_MARKS, {1, 0, 0, 0, 0, 0, 0, 0}, 24, STATUS_INVALID_PARAMETER, 0},
      {KS_NET_IOCTL_APPLY_SCOPE_MARKS, {0, 0, 0, 0, 0, 0, 0, 0}, 23, STATUS_BUFFER_TOO_SMALL, 0},
      // Marks wrong and no room for the counters: this driver judges the marks first.
      {KS_NET_IOCTL_APPLY_SCOPE_MARKS, {65, 0, 0, 0, 0, 0, 0, 0}, 23, STATUS_INVALID_PARAMETER, 0},
      {KS_NET_IOCTL_START, {}, 0, STATUS_SUCCESS, 0},
      {KS_NET_IOCTL_STOP, {}, 0, STATUS_SUCCESS, 0},
      {KS_FS_IOCTL_GET_STATS, {}, 76, STATUS_INVALID_DEVICE_REQUEST, 0},
  };
  for (const Row& row : rows) {
    // Completions left by the previous row are cleared before each call.
    ClearCompletedRequests();
    IoResult result = Call(row.code, row.input, row.output);
    EXPECT_EQ(result.status, row.status) << std::hex << row.code << " out " << std::dec << row.output;
    EXPECT_EQ(result.information, row.information) << std::hex << row.code;
  }
  // Version fields are read from a fresh 24-byte call after the table.
  IoResult version = Call(KS_NET_IOCTL_GET_VERSION, {}, 24);
  NetVersionReply reply{};
  std::memcpy(&reply, version.output.data(), sizeof reply);
  EXPECT_EQ(reply.magic, KS_NET_POLICY_MAGIC);
  EXPECT_EQ(reply.interface_version, 1u);
  EXPECT_EQ(reply.major, 1u);
  EXPECT_EQ(reply.minor, 3u);
  EXPECT_EQ(reply.patch, 1u);
  NetStatsReply stats = Stats();
  // The table's START row was followed by STOP and no policy was pushed, so both fields still read
  // zero.
  EXPECT_EQ(stats.policy_generation, 0u);
  EXPECT_EQ(stats.started, 0u);
}

TEST_F(NetDriverTest, GenerationsCountOnlySuccessfulPushesAndCodesGoToTheLog) {
  Spec spec;
  ASSERT_EQ(SetPolicy(spec), STATUS_SUCCESS);
  EXPECT_EQ(Stats().policy_generation, 1u);
  Bytes bad = nettest::Build(spec);
  // Default action 7 is out of range, so the validator refuses the blob with code 5 and the push
  // returns no bytes.
  bad[48] = 7;
  IoResult refused = Call(KS_NET_IOCTL_SET_POLICY, bad);
  EXPECT_EQ(refused.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(refused.information, 0u);
  EXPECT_EQ(CountLines("ksnet: SET_POLICY: validator rejected blob, code=5\n"), 1u);
  // One byte over KS_POLICY_BLOB_MAX_BYTES is refused with the size line rather than a validator
  // code.
  Bytes huge(KS_POLICY_BLOB_MAX_BYTES + 1, 0);
  EXPECT_EQ(Call(KS_NET_IOCTL_SET_POLICY, huge).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(CountLines("ksnet: SET_POLICY: blob size 1048577 exceeds cap 1048576\n"), 1u);
  // Neither refusal moved the generation; the next good push makes it 2.
  EXPECT_EQ(Stats().policy_generation, 1u);
  ASSERT_EQ(SetPolicy(spec), STATUS_SUCCESS);
  EXPECT_EQ(Stats().policy_generation, 2u);
}

TEST_F(NetDriverTest, ConcurrentPushesEachSucceedOrFindTheDeviceBusy) {
  Spec spec;
  spec.rules.push_back(Rule{});
  spec.rules[0].apps = {u"**\\agent.exe"};
  spec.rules[0].cidrs = {V4(10, 0, 0, 0, 8)};
  const Bytes blob = nettest::Build(spec);
  std::atomic<int> successes{0};
  std::atomic<int> busy{0};
  std::atomic<int> other{0};
  std::vector<std::thread> threads;
  // Eight threads push the same blob 25 times each, 200 pushes in all; a push that overlaps
  // another may get STATUS_DEVICE_BUSY, and any other status fails the test.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        NTSTATUS status = IoctlAndWait(*handle_, KS_NET_IOCTL_SET_POLICY, blob, 0).status;
        if (status == STATUS_SUCCESS) {
          successes++;
        } else if (status == STATUS_DEVICE_BUSY) {
          busy++;
        } else {
          other++;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(successes + busy, 200);
  // No push came before, so the generation equals the number of successes.
  EXPECT_EQ(Stats().policy_generation, static_cast<uint64_t>(successes.load()));
  DrainWorkItems();
}

TEST_F(NetDriverTest, AQueuedRequestReceivesWholeRecordsAndAnEmptyOneStaysPending) {
  auto promise = std::make_shared<std::promise<IoResult>>();
  auto future = promise->get_future();
  // With the ring empty, a GET_EVENTS with room for 32 records pends, and is still pending after
  // 50 ms.
  EXPECT_EQ(handle_->Ioctl(KS_NET_IOCTL_GET_EVENTS, {}, 4096, 1, [promise](const IoResult& r) { promise->set_value(r); }),
            STATUS_PENDING);
  EXPECT_NE(future.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  RunAsDriver("ostriknet", [] {
    UCHAR v6[16] = {};
    KsNetEmitEvent(KS_NET_EVENT_DENIED, 1234, 0x0A010203u, v6, 443, 6, 4, KS_VERDICT_DENY, 7);
  });
  // The one emitted event completes it with exactly one 128-byte record rather than waiting to
  // fill the buffer.
  IoResult r = future.get();
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(r.information, 128u);
  NetEventRecord record;
  std::memcpy(&record, r.output.data(), sizeof record);
  EXPECT_EQ(record.remote_v4, 0x0A010203u);
  EXPECT_EQ(r.output[23], 10);  // most significant byte of the little-endian u32
  EXPECT_EQ(record.remote_port, 443);
  EXPECT_EQ(record.protocol, 6);
  EXPECT_EQ(record.family, 4);
  // Kind 1 and verdict 1 are what KS_NET_EVENT_DENIED and KS_VERDICT_DENY become in the record.
  EXPECT_EQ(record.kind, 1);
  EXPECT_EQ(record.verdict, 1);
  EXPECT_EQ(record.rule_id, 7u);
  EXPECT_EQ(record.pid, 1234u);
  EXPECT_GE(static_cast<int64_t>(record.timestamp), kStartTime);
}

// The golden bytes of each kind: the first 48 bytes as the service reads them, the tail zero
// except in kind 7.
TEST_F(NetDriverTest, GoldenRecordsPerKind) {
  // Set again so the timestamps come from the fixed start.
  SetVirtualClock(kStartTime);
  RunAsDriver("ostriknet", [] {
    KsNetEmitEvent(KS_NET_EVENT_LOGGED, 5, 0, nullptr, 80, 17, 4, KS_VERDICT_LOG, 3);
    KsNetEmitRateLimited(KS_NET_EVENT_NO_PID_METADATA, 0);
    KsNetEmitEvent(KS_NET_EVENT_RULE_TRUNCATION, 6, 0, nullptr, 0, 0, 0, KS_VERDICT_LOG, 0);
    ImageFacts facts{};
    facts.trust = 0x42;
    FileIdentity identity{};
    std::memset(&identity, 0x11, sizeof identity);
    KsNetEmitMeta(8, 900, 7, 8, 900, KS_SCOPE_ROOT, KS_VC_HIT, &facts, &identity);
    KsNetEmitMeta(9, 901, 8, 8, 900, KS_SCOPE_REFUSED_ENTRY_LIMIT, KS_VC_STALE, &facts, nullptr);
  });
  // Five emits give five records in emit order; the rate-limited one is the first of its kind, so
  // it is not held back.
  std::vector<NetEventRecord> records = Drain();
  ASSERT_EQ(records.size(), 5u);
  auto bytes = [](const NetEventRecord& r) {
    std::array<uint8_t, 128> out{};
    std::memcpy(out.data(), &r, 128);
    return out;
  };
  std::array<uint8_t, 128> logged = bytes(records[0]);
  // Expected kind-2 record: timestamp in bytes 0 to 7, pid at 8, rule id at 16, port at 40,
  // protocol at 42, family at 43, kind at 44 and verdict at 45. Every other byte is zero,
  // including the v4 address passed as 0.
  std::array<uint8_t, 128> expected{};
  std::memcpy(expected.data(), &records[0].timestamp, 8);
  expected[8] = 5;
  expected[16] = 3;
  expected[40] = 80;
  expected[42] = 17;
  expected[43] = 4;
  expected[44] = 2;
  expected[45] = 2;
  EXPECT_EQ(logged, expected);
  EXPECT_EQ(records[1].kind, 3);
  EXPECT_EQ(records[1].verdict, 2);
  EXPECT_EQ(records[1].pid, 0u);
  EXPECT_EQ(records[2].kind, 5);
  EXPECT_EQ(records[2].family, 0);
  std::array<uint8_t, 128> meta = bytes(records[3]);
  // Meta records put kind 7 at the same byte 44; the identity filled with 0x11 starts at byte 80
  // and the trust value 0x42 lands at byte 121.
  EXPECT_EQ(meta[44], 7);
  EXPECT_EQ(records[3].parent_pid, 7u);
  EXPECT_EQ(records[3].create_time, 900u);
  EXPECT_EQ(records[3].root_pid, 8u);
  EXPECT_EQ(meta[80], 0x11);
  EXPECT_EQ(meta[120], 1);
  EXPECT_EQ(meta[121], 0x42);
  EXPECT_EQ(meta[122], 0);
  EXPECT_EQ(meta[123], 0);
  // With no identity and KS_VC_STALE, the record reports KS_FACTS_PENDING, the entry-limit refusal
  // and provisional 1.
  EXPECT_EQ(records[4].facts, KS_FACTS_PENDING);
  EXPECT_EQ(records[4].refusal_reason, KS_REFUSAL_ENTRY_LIMIT);
  EXPECT_EQ(records[4].provisional, 1);
  // The first three records, none of them meta, keep bytes 46 to 127 zero.
  for (int i = 0; i < 3; ++i) {
    std::array<uint8_t, 128> b = bytes(records[i]);
    for (int k = 46; k < 128; ++k) ASSERT_EQ(b[k], 0) << "kind " << int(records[i].kind) << " byte " << k;
  }
}

// Rate limiting reads interrupt time: a clock set back does not silence the pair.
TEST_F(NetDriverTest, KindThreeOncePerSecondOfInterruptTime) {
  // Five emits at one instant give one record.
  RunAsDriver("ostriknet", [] {
    for (int i = 0; i < 5; ++i) KsNetEmitRateLimited(KS_NET_EVENT_NO_PID_METADATA, 0);
  });
  EXPECT_EQ(Drain().size(), 1u);
  // 9999999 units is one short of a second, given the hour of 36000000000 units below, so the next
  // emit is still held back.
  AdvanceClock(9999999);
  RunAsDriver("ostriknet", [] { KsNetEmitRateLimited(KS_NET_EVENT_NO_PID_METADATA, 0); });
  EXPECT_EQ(Drain().size(), 0u);
  // System time is set back an hour and the clock then advances one unit, which completes a second
  // of interrupt time since the first record, so a record comes out; a limiter on system time
  // would see the clock an hour behind and stay silent.
  SetVirtualClock(kStartTime - 36000000000LL);  // system time an hour back
  AdvanceClock(1);
  RunAsDriver("ostriknet", [] { KsNetEmitRateLimited(KS_NET_EVENT_NO_PID_METADATA, 0); });
  EXPECT_EQ(Drain().size(), 1u);
}

TEST_F(NetDriverTest, ScopeMarksImageFactsAndCounts) {
  Spec spec;
  ASSERT_EQ(SetPolicy(spec), STATUS_SUCCESS);
  uint64_t pid = Spawn(u"\\??\\C:\\Tools\\agent.exe");
  auto info = FindProcess(pid);
  ASSERT_TRUE(info);
  // Builds an 8-byte head with count 1 and the emit-meta flag, followed by one mark naming the
  // process as its own root with its create time from the process table. It returns the 24-byte
  // counters, which stay zero if the reply is short.
  auto mark_request = [&](uint64_t generation) {
    Bytes in(8 + sizeof(ScopeMark), 0);
    ScopeMarkRequest head{};
    head.count = 1;
    head.flags = KS_SCOPE_MARKS_FLAG_EMIT_META;
    std::memcpy(in.data(), &head, sizeof head);
    ScopeMark mark{};
    mark.pid = pid;
    mark.create_time = static_cast<uint64_t>(info->create_time);
    mark.root_pid = pid;
    mark.root_create_time = mark.create_time;
    mark.policy_generation = generation;
    std::memcpy(in.data() + 8, &mark, sizeof mark);
    IoResult r = Call(KS_NET_IOCTL_APPLY_SCOPE_MARKS, in, 24);
    ScopeMarkCounters counters{};
    if (r.output.size() >= sizeof counters) std::memcpy(&counters, r.output.data(), sizeof counters);
    return counters;
  };
  // After one push the generation is 1, so a mark for generation 9 is rejected and counted.
  EXPECT_EQ(mark_request(9).rejected_generation, 1u);
  // With the matching generation the mark applies, and the emit-meta flag makes one kind-7 record
  // follow.
  ScopeMarkCounters applied = mark_request(1);
  EXPECT_EQ(applied.applied, 1u);
  std::vector<NetEventRecord> records = Drain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, 7);
  EXPECT_EQ(records[0].scope_type, 1);
  EXPECT_EQ(records[0].parent_pid, 0u);
  EXPECT_EQ(records[0].facts, 0xFF);
  EXPECT_EQ(records[0].provisional, 1);
  // Marking the same process again is counted as already marked.
  EXPECT_EQ(mark_request(1).already, 1u);

  // Query 3 returns the counts: the one marked process is both an entry and a root.
  IoResult counts = Call(KS_NET_IOCTL_QUERY_APPLIST, {3, 0, 0, 0, 0, 0, 0, 0}, 8);
  AppListCountsReply reply{};
  std::memcpy(&reply, counts.output.data(), sizeof reply);
  EXPECT_EQ(reply.entries, 1u);
  EXPECT_EQ(reply.roots, 1u);
}

}  // namespace
}  // namespace keelstone::wdk

namespace keelstone::wdk {
namespace {

// Each failing step of DriverEntry returns its status and leaves nothing behind (the stand-in
// reports any leftover as a violation), and the step's failure is named in the log.
TEST(NetDriverEntry, EachFailedStepUndoesTheStepsBefore) {
  // point names the call made to fail, and skip lets that many calls through first; this is why
  // the two callout rows with skip 1 name the V6 step.
  struct Case {
    const char* point;
    int skip;
    const char* line;
  } cases[] = {
      {"IoCreateDevice", 0, "ksnet: DriverEntry: KsDeviceCreate failed 0xc000009a\n"},
      {"PsCreateSystemThread", 0, "ksnet: DriverEntry: KsProcessNotifyInit failed 0xc000009a\n"},
      {"ObReferenceObjectByHandle", 1, "ksnet: DriverEntry: KsRematchInit failed 0xc000009a\n"},
      {"FwpmEngineOpen0", 0, "ksnet: DriverEntry: KsWfpRegister failed 0xc000009a\n"},
      {"FwpsCalloutRegister2", 1, "ksnet: FwpsCalloutRegister V6 failed: 0xC000009A\n"},
      {"FwpmCalloutAdd0", 1, "ksnet: FwpmCalloutAdd V6 failed: 0xC000009A\n"},
      {"PsSetCreateProcessNotifyRoutine", 0, "ksnet: DriverEntry: KsProcessNotifyRegister failed 0xc000009a\n"},
  };
  for (const Case& c : cases) {
    // Each case starts from a reset machine, with a handler collecting any leftovers reported at
    // unload.
    ResetMachine();
    std::vector<std::string> violations;
    SetViolationHandler([&](const std::string& what) { violations.push_back(what); });
    InjectFailure(c.point, STATUS_INSUFFICIENT_RESOURCES, c.skip, 1);
    // The injected status must come back unchanged from DriverEntry.
    EXPECT_EQ(LoadDriver("ostriknet", DriverEntry), STATUS_INSUFFICIENT_RESOURCES) << c.point;
    EXPECT_TRUE(violations.empty()) << c.point << ": " << (violations.empty() ? "" : violations[0]);
    EXPECT_EQ(nettest_support::CountLines(c.line), 1u) << c.point;
    // No filtering-platform objects and no loaded driver remain after the failed load.
    EXPECT_TRUE(WfpObjects().empty()) << c.point;
    EXPECT_FALSE(DriverLoaded("ostriknet"));
    SetViolationHandler(nullptr);
  }
  // Reset once more so the last case's state does not reach later tests.
  ResetMachine();
}

}  // namespace
}  // namespace keelstone::wdk
