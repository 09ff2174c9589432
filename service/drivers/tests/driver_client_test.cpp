// test-label: service
#include "service/drivers/driver_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "service/drivers/tests/scripted_device_io.h"

namespace keelstone::windows {
namespace {

using test::BytesOf;
using test::Reply;
using test::ScriptedDeviceIo;

// The client owns the scripted device layer; io_ keeps a raw pointer so tests can script answers
// and read calls after ownership moves.
class DriverClientTest : public ::testing::Test {
 protected:
  DriverClientTest() {
    auto io = std::make_unique<ScriptedDeviceIo>();
    io_ = io.get();
    client_ = std::make_unique<DriverClient>(std::move(io));
  }
  ScriptedDeviceIo* io_;
  std::unique_ptr<DriverClient> client_;
};

// An unknown driver or operation yields code 0 and an unknown driver a null path rather than any
// code.
TEST(DriverIds, CodesAndPaths) {
  EXPECT_EQ(IoctlCodeFor(DriverId::exec, DriverOp::get_events), 0x226416u);
  EXPECT_EQ(IoctlCodeFor(DriverId::fs, DriverOp::query_applist), 0x22E024u);
  EXPECT_EQ(IoctlCodeFor(DriverId::net, DriverOp::set_policy), 0x8B71A004u);
  EXPECT_EQ(IoctlCodeFor(static_cast<DriverId>(3), DriverOp::start), 0u);
  EXPECT_EQ(IoctlCodeFor(DriverId::net, static_cast<DriverOp>(9)), 0u);
  EXPECT_EQ(std::wstring(DriverDevicePath(DriverId::fs)), L"\\\\.\\ostrikfs");
  EXPECT_EQ(DriverDevicePath(static_cast<DriverId>(7)), nullptr);
}

// Open returns how many devices are open, counting already open ones without opening them again.
TEST_F(DriverClientTest, OpenCountsTheDevicesThere) {
  EXPECT_EQ(client_->Open(), 3);
  EXPECT_EQ(client_->Open(), 3);  // open devices are counted, not opened again
  EXPECT_EQ(io_->Of(DriverId::fs).opens, 1);
  // Closing everything lets the next Open run afresh with net absent.
  client_->CloseAll();

  io_->Of(DriverId::net).present = false;
  EXPECT_EQ(client_->Open(), 2);
  EXPECT_FALSE(client_->IsOpen(DriverId::net));
  // The absent driver: one reconnect, and the closed handle's answer rather than the open error.
  const int opens = io_->Of(DriverId::net).opens;
  const uint64_t epoch = client_->OpenEpoch(DriverId::net);
  EXPECT_EQ(client_->SetPolicy(DriverId::net, {1, 2, 3}), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(io_->Of(DriverId::net).opens, opens + 1);
  EXPECT_EQ(client_->OpenEpoch(DriverId::net), epoch);
  // Once it is there, the next call opens it.
  io_->Of(DriverId::net).present = true;
  // The reopen succeeds, raises the epoch by one, and the payload reaches the device unchanged.
  EXPECT_EQ(client_->SetPolicy(DriverId::net, {1, 2, 3}), 0u);
  EXPECT_EQ(client_->OpenEpoch(DriverId::net), epoch + 1);
  EXPECT_EQ(io_->Calls().back().input, (std::vector<uint8_t>{1, 2, 3}));
}

// A reload makes the held handle stale: the next call reconnects once and succeeds (epoch 1 to 2),
// and the following call needs no reconnect.
TEST_F(DriverClientTest, AReloadedDriverIsReconnectedOnce) {
  ASSERT_EQ(client_->Open(), 3);
  EXPECT_EQ(client_->OpenEpoch(DriverId::exec), 1u);
  io_->Reload(DriverId::exec);
  EXPECT_EQ(client_->Start(DriverId::exec), 0u);
  EXPECT_EQ(client_->OpenEpoch(DriverId::exec), 2u);
  EXPECT_EQ(client_->Start(DriverId::exec), 0u);
  EXPECT_EQ(client_->OpenEpoch(DriverId::exec), 2u);

  // Unloaded and not back: one reconnect, then the stale handle's error.
  io_->Of(DriverId::exec).present = false;
  // Here the reconnect fails, so the device ends up marked closed.
  EXPECT_EQ(client_->Stop(DriverId::exec), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(client_->IsOpen(DriverId::exec));
  // Other errors are returned as they are, without a reconnect.
  io_->Of(DriverId::fs).answer = [](DWORD, const std::vector<uint8_t>&, uint8_t*, DWORD, DWORD*) -> DWORD {
    return ERROR_GEN_FAILURE;
  };
  EXPECT_EQ(client_->SetPolicy(DriverId::fs, {}), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(client_->OpenEpoch(DriverId::fs), 1u);
  EXPECT_TRUE(io_->Calls().back().input.empty());
}

// The capability answer needs the driver's own magic and a long enough reply. Too short a reply
// gives no answer, which SupportsAppListTree reads as false.
TEST_F(DriverClientTest, VersionsAndCapabilities) {
  ASSERT_EQ(client_->Open(), 3);
  struct Case {
    const char* name;
    DriverId driver;
    std::vector<uint8_t> reply;
    std::optional<bool> capable;
  };
  const DriverVersionReply exec_03{KS_EXEC_POLICY_MAGIC, 1, 0, 3, 0};
  const DriverVersionReply exec_02{KS_EXEC_POLICY_MAGIC, 1, 0, 2, 7};
  const DriverVersionReply fs_02{KS_FS_POLICY_MAGIC, 1, 0, 2, 2};
  const DriverVersionReply foreign{0x12345678u, 1, 0, 9, 0};
  const NetVersionReply net_12{KS_NET_POLICY_MAGIC, 1, 1, 2, 0, 0};
  const NetVersionReply net_10{KS_NET_POLICY_MAGIC, 1, 1, 0, 0, 0};
  const NetVersionReply net_20{KS_NET_POLICY_MAGIC, 1, 2, 5, 0, 0};
  // Going by the case names, exec 0.3, fs 0.2 and net 1.2 are capable; exec 0.2, net 1.0 and net
  // 2.5 are not; a foreign or other driver's magic is refused.
  const Case cases[] = {
      {"exec 0.3", DriverId::exec, BytesOf(exec_03), true},
      {"exec 0.2", DriverId::exec, BytesOf(exec_02), false},
      {"exec short", DriverId::exec, BytesOf(exec_03, 15), std::nullopt},
      {"exec foreign magic", DriverId::exec, BytesOf(foreign), false},
      {"fs 0.2", DriverId::fs, BytesOf(fs_02), true},
      {"fs with the exec magic", DriverId::fs, BytesOf(exec_03), false},
      {"net 1.2", DriverId::net, BytesOf(net_12), true},
      {"net 1.0", DriverId::net, BytesOf(net_10), false},
      {"net 2.5", DriverId::net, BytesOf(net_20), false},
      {"net 16 bytes", DriverId::net, BytesOf(net_12, 16), std::nullopt},
  };
  for (const auto& c : cases) {
    io_->Of(c.driver).answer = Reply(c.reply);
    EXPECT_EQ(client_->ProbeAppListTreeCapability(c.driver), c.capable) << c.name;
    EXPECT_EQ(client_->SupportsAppListTree(c.driver), c.capable.value_or(false)) << c.name;
  }
  // An out-of-range driver id answers false, not an empty value.
  EXPECT_EQ(client_->ProbeAppListTreeCapability(static_cast<DriverId>(4)), false);

  io_->Of(DriverId::exec).answer = Reply(BytesOf(DriverVersionReply{KS_EXEC_POLICY_MAGIC, 1, 0, 4, 0xABCD0001u}));
  const auto exec = client_->QueryExecVersion();
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->revision, 1u);  // the two bytes after the patch number are dropped

  struct NetCase {
    NetVersionReply reply;
    size_t size;
    std::optional<bool> lifts;
    bool loopback;
  } const net_cases[] = {
      {NetVersionReply{KS_NET_POLICY_MAGIC, 1, 1, 3, 1, 0}, 24, true, true},
      {NetVersionReply{KS_NET_POLICY_MAGIC, 1, 1, 2, 0, 0}, 24, false, true},
      {NetVersionReply{KS_NET_POLICY_MAGIC, 1, 1, 0, 0, 0}, 24, false, false},
      {NetVersionReply{0x11111111u, 1, 1, 3, 0, 0}, 24, false, false},
      {NetVersionReply{KS_NET_POLICY_MAGIC, 1, 1, 3, 0, 0}, 23, std::nullopt, false},
  };
  // A 23-byte reply leaves the rule-cap question unanswered, while loopback support then reads as
  // false. A foreign magic answers false to both, and 1.2 gives loopback without lifting the cap.
  for (const auto& c : net_cases) {
    io_->Of(DriverId::net).answer = Reply(BytesOf(c.reply, c.size));
    EXPECT_EQ(client_->NetLiftsRuleCap(), c.lifts) << c.reply.minor << "/" << c.size;
    EXPECT_EQ(NetDriverSupportsLoopbackAction(*client_), c.loopback) << c.reply.minor << "/" << c.size;
  }
}

// GET_STATS replies are accepted at several lengths, and each field is read only when the reply
// reaches it.
TEST_F(DriverClientTest, StatsWithShortReplies) {
  ASSERT_EQ(client_->Open(), 3);
  FsStatsReply fs{};
  for (uint32_t i = 0; i < 8; ++i) fs.name_info_failures[i] = i + 1;
  fs.filtering = 1;
  fs.layout_version = 2;
  fs.policy_generation = 9;
  FsStatsReply fs_v1 = fs;
  fs_v1.layout_version = 1;
  const ExecStatsReply exec{1, 5, 7, 0, 0};
  const ExecStatsReply exec_unknown{0xFFFFFFFFu, 0, 0, 0, 0};
  const NetStatsReply net{0, 0, 11, 13, 0};

  // The cases show the length thresholds per driver. Exec needs 8 bytes for a status and 16 for a
  // generation, and an all-ones started word reads as unknown. Fs needs 16 bytes for a status, 48
  // for the buckets, 64 for started, and 76 bytes plus layout version 2 for a generation, and it
  // never reports drops. Net needs 16 bytes for a status and 24 for a generation, and its zero
  // flag gives not_started even without a status.
  struct Case {
    const char* name;
    DriverId driver;
    std::vector<uint8_t> reply;
    bool has_status;
    std::optional<uint64_t> drops;
    std::optional<uint64_t> generation;
    StartedState started;
    bool buckets;
  } const cases[] = {
      {"exec 24", DriverId::exec, BytesOf(exec), true, 5, 7, StartedState::started, false},
      {"exec 16", DriverId::exec, BytesOf(exec, 16), true, 5, 7, StartedState::started, false},
      {"exec 8", DriverId::exec, BytesOf(exec, 8), true, 5, std::nullopt, StartedState::started, false},
      {"exec 4", DriverId::exec, BytesOf(exec, 4), false, std::nullopt, std::nullopt, StartedState::unknown, false},
      {"exec all ones", DriverId::exec, BytesOf(exec_unknown), true, 0, 0, StartedState::unknown, false},
      {"fs 76", DriverId::fs, BytesOf(fs), true, std::nullopt, 9, StartedState::started, true},
      {"fs 76 version 1", DriverId::fs, BytesOf(fs_v1), true, std::nullopt, std::nullopt, StartedState::started,
       true},
      {"fs 64", DriverId::fs, BytesOf(fs, 64), true, std::nullopt, std::nullopt, StartedState::started, true},
      {"fs 48", DriverId::fs, BytesOf(fs, 48), true, std::nullopt, std::nullopt, StartedState::unknown, true},
      {"fs 16", DriverId::fs, BytesOf(fs, 16), true, std::nullopt, std::nullopt, StartedState::unknown, false},
      {"fs 4", DriverId::fs, BytesOf(fs, 4), false, std::nullopt, std::nullopt, StartedState::unknown, false},
      {"net 32", DriverId::net, BytesOf(net), true, 11, 13, StartedState::not_started, false},
      {"net 24", DriverId::net, BytesOf(net, 24), true, 11, 13, StartedState::not_started, false},
      {"net 16", DriverId::net, BytesOf(net, 16), true, 11, std::nullopt, StartedState::not_started, false},
      {"net 8", DriverId::net, BytesOf(net, 8), false, std::nullopt, std::nullopt, StartedState::not_started, false},
  };
  for (const auto& c : cases) {
    io_->Of(c.driver).answer = Reply(c.reply);
    const auto status = client_->QueryStatus(c.driver);
    ASSERT_EQ(status.has_value(), c.has_status) << c.name;
    EXPECT_EQ(client_->QueryPolicyGeneration(c.driver), c.generation) << c.name;
    if (!status) continue;
    EXPECT_EQ(status->ring_drop_count, c.drops) << c.name;
    EXPECT_EQ(status->policy_generation, c.generation) << c.name;
    EXPECT_EQ(status->started, c.started) << c.name;
    EXPECT_EQ(status->has_name_info_fail_buckets, c.buckets) << c.name;
    if (c.buckets) {
      // Bucket 7 was filled with i + 1, which is 8.
      EXPECT_EQ(status->name_info_fail_buckets[7], 8u) << c.name;
    }
    EXPECT_EQ(client_->QueryStarted(c.driver), c.started) << c.name;
  }
  // A failed GET_STATS: started unknown (a value), status and generation none.
  io_->Of(DriverId::net).answer = [](DWORD, const std::vector<uint8_t>&, uint8_t*, DWORD, DWORD*) -> DWORD {
    return ERROR_GEN_FAILURE;
  };
  EXPECT_EQ(client_->QueryStarted(DriverId::net), StartedState::unknown);
  EXPECT_FALSE(client_->QueryStatus(DriverId::net));
  // A closed device: no value at once for started and status.
  io_->Of(DriverId::net).present = false;
  io_->Reload(DriverId::net);
  EXPECT_EQ(client_->QueryStarted(DriverId::net), StartedState::unknown);  // the call that finds it gone
  EXPECT_FALSE(client_->IsOpen(DriverId::net));
  EXPECT_EQ(client_->QueryStarted(DriverId::net), std::nullopt);
  EXPECT_EQ(client_->QueryStatus(DriverId::net), std::nullopt);
}

// The 130 marks go out in chunks of 64, 64 and 2, each input being an 8-byte header plus 40 bytes
// per mark. A failing chunk stops the rest and its error is returned.
TEST_F(DriverClientTest, ScopeMarksInChunks) {
  ASSERT_EQ(client_->Open(), 3);
  std::vector<ScopeMark> marks(130);
  for (size_t i = 0; i < marks.size(); ++i) marks[i].pid = i + 1;
  int chunk = 0;
  // The script echoes the chunk's mark count from the first four input bytes into applied, and
  // fails the second chunk.
  io_->Of(DriverId::fs).answer = [&](DWORD, const std::vector<uint8_t>& in, uint8_t* out, DWORD out_len,
                                     DWORD* returned) -> DWORD {
    ++chunk;
    if (chunk == 2) return ERROR_NOT_ENOUGH_MEMORY;
    ScopeMarkCounters counters{};
    std::memcpy(&counters.applied, in.data(), 4);  // applied = the chunk's count
    counters.already = 1;
    std::memcpy(out, &counters, std::min<size_t>(out_len, sizeof counters));
    *returned = sizeof counters;
    return 0;
  };
  ScopeMarkCounters counters{};
  EXPECT_EQ(client_->ApplyScopeMarks(DriverId::fs, marks, &counters), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  // Only the successful first chunk is counted: 64 applied.
  EXPECT_EQ(counters.applied, 64u);
  EXPECT_EQ(counters.already, 1u);
  const auto calls = io_->Calls();
  ASSERT_EQ(calls.size(), 2u);  // the third chunk is never sent
  EXPECT_EQ(calls[0].input.size(), 8u + 64 * 40);
  uint32_t flags = 0;
  std::memcpy(&flags, calls[0].input.data() + 4, 4);
  // The header's flags word at offset 4 is 1 in the first chunk.
  EXPECT_EQ(flags, 1u);
  uint64_t pid = 0;
  std::memcpy(&pid, calls[1].input.data() + 8, 8);
  // The second chunk's first mark, at offset 8, is the 65th mark.
  EXPECT_EQ(pid, 65u);

  chunk = 10;
  std::vector<uint32_t> sizes;
  io_->Of(DriverId::fs).answer = [&](DWORD, const std::vector<uint8_t>& in, uint8_t*, DWORD, DWORD* returned) -> DWORD {
    sizes.push_back(static_cast<uint32_t>(in.size()));
    *returned = 8;  // too short: adds nothing
    return 0;
  };
  // All three chunks succeed, but their 8-byte replies add nothing. applied ends at 0 rather than
  // the earlier 64, so the counters are reset at the start. An empty mark list sends no call.
  EXPECT_EQ(client_->ApplyScopeMarks(DriverId::fs, marks, &counters), 0u);
  EXPECT_EQ(sizes, (std::vector<uint32_t>{8 + 64 * 40, 8 + 64 * 40, 8 + 2 * 40}));
  EXPECT_EQ(counters.applied, 0u);
  EXPECT_EQ(client_->ApplyScopeMarks(DriverId::fs, {}, &counters), 0u);
  EXPECT_EQ(sizes.size(), 3u);
}

// The facts are filled with 0x41, yet the 424-byte input after the 48-byte key carries zeros in
// facts bytes 2 to 7 and from 369 on.
TEST_F(DriverClientTest, ImageFactsAndTheRefusalLatch) {
  ASSERT_EQ(client_->Open(), 3);
  ImageFacts facts;
  std::memset(&facts, 0x41, sizeof facts);
  ImageFactsKey key{};
  key.path_hash = 77;
  EXPECT_EQ(client_->PushImageFacts(DriverId::net, key, facts), 0u);
  const auto pushed = io_->Calls().back().input;
  ASSERT_EQ(pushed.size(), 424u);
  for (size_t i = 48 + 2; i < 48 + 8; ++i) EXPECT_EQ(pushed[i], 0) << i;
  for (size_t i = 48 + 369; i < 424; ++i) EXPECT_EQ(pushed[i], 0) << i;
  EXPECT_EQ(pushed[48 + 368], 0x41);

  io_->Of(DriverId::exec).answer = Reply(BytesOf(facts, 375));
  ImageFacts got{};
  // A 375-byte reply is too short and gives ERROR_INVALID_DATA; the full reply fills the facts.
  // The query sends a 56-byte input starting with selector 2.
  EXPECT_EQ(client_->QueryImageFacts(DriverId::exec, key, &got), static_cast<DWORD>(ERROR_INVALID_DATA));
  io_->Of(DriverId::exec).answer = Reply(BytesOf(facts));
  EXPECT_EQ(client_->QueryImageFacts(DriverId::exec, key, &got), 0u);
  EXPECT_EQ(got.trust, 0x41);
  uint32_t selector = 0;
  std::memcpy(&selector, io_->Calls().back().input.data(), 4);
  EXPECT_EQ(selector, 2u);
  EXPECT_EQ(io_->Calls().back().input.size(), 56u);

  // The latch: the row count is the smallest of the stated count, the rows present and 256.
  struct Case {
    uint32_t stated;
    size_t rows_sent;
    size_t bytes;
    DWORD result;
    size_t rows;
  } const cases[] = {
      {2, 2, 4 + 80, 0, 2},  {9, 2, 4 + 80, 0, 2},     {1, 2, 4 + 80, 0, 1},       {300, 256, 10244, 0, 256},
      {3, 3, 4 + 119, 0, 2}, {5, 0, 3, ERROR_INVALID_DATA, 0}, {0, 0, 4, 0, 0},
  };
  // For example, stated 9 with two 40-byte rows gives 2, and 119 row bytes hold only two whole
  // rows. 10244 is 4 + 256 * 40, and a 3-byte reply lacks the count, so it fails and empties the
  // rows.
  for (const auto& c : cases) {
    std::vector<uint8_t> reply(c.bytes, 0);
    if (c.bytes >= 4) std::memcpy(reply.data(), &c.stated, 4);
    // Each whole row sent starts with pid i + 1, so the first row returned must carry pid 1.
    for (size_t i = 0; i < c.rows_sent && 4 + 40 * (i + 1) <= c.bytes; ++i) reply[4 + 40 * i] = static_cast<uint8_t>(i + 1);
    io_->Of(DriverId::fs).answer = Reply(reply);
    std::vector<RefusalLatchRow> rows(7);
    EXPECT_EQ(client_->ReadRefusalLatch(DriverId::fs, &rows), c.result) << c.stated << "/" << c.bytes;
    EXPECT_EQ(rows.size(), c.rows) << c.stated << "/" << c.bytes;
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].pid, 1u);
    }
  }
  io_->Of(DriverId::fs).present = false;
  io_->Reload(DriverId::fs);
  client_->CloseAll();
  // Even with a null output, a closed device answers ERROR_INVALID_HANDLE.
  EXPECT_EQ(client_->ReadRefusalLatch(DriverId::fs, nullptr), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(DriverClientTest, AgentTreeCountsAndDump) {
  ASSERT_EQ(client_->Open(), 3);
  io_->Of(DriverId::net).answer = Reply(BytesOf(AppListCountsReply{4, 2}));
  const auto counts = client_->QueryAgentTreeCounts(DriverId::net);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->nodes, 4u);
  EXPECT_EQ(counts->roots, 2u);
  io_->Of(DriverId::net).answer = Reply(BytesOf(AppListCountsReply{4, 2}, 7));
  // The counts reply needs its full 8 bytes, so 7 bytes give no value.
  EXPECT_FALSE(client_->QueryAgentTreeCounts(DriverId::net));

  // The dump's answers: a scripted GET_STATS (started flag) and selector 4 reply per case.
  const auto dump_reply = [](uint32_t total, uint32_t rows, size_t row_bytes_sent) {
    std::vector<uint8_t> reply(8 + row_bytes_sent, 0);
    std::memcpy(reply.data(), &total, 4);
    std::memcpy(reply.data() + 4, &rows, 4);
    return reply;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> stats;
    DWORD stats_error;
    std::vector<uint8_t> dump;
    DWORD dump_error;
    bool reload_between;
    AgentTreeDumpStatus status;
    DWORD error;
    size_t rows;
  };
  const std::vector<uint8_t> started = BytesOf(ExecStatsReply{1, 0, 3, 0, 0});
  // DumpAgentTree checks GET_STATS first. Not started gives not_started, while unknown, short or
  // failed stats give error. ERROR_INVALID_PARAMETER or ERROR_INVALID_FUNCTION from the dump gives
  // unsupported. A total differing from the row count, or 4097 rows, gives inconsistent, and a
  // reconnect between the two calls gives error.
  const Case cases[] = {
      {"ok", started, 0, dump_reply(2, 2, 64), 0, false, AgentTreeDumpStatus::ok, 0, 2},
      {"empty", started, 0, dump_reply(0, 0, 0), 0, false, AgentTreeDumpStatus::ok, 0, 0},
      {"not started", BytesOf(ExecStatsReply{0, 0, 0, 0, 0}), 0, {}, 0, false, AgentTreeDumpStatus::not_started, 0, 0},
      {"started unknown", BytesOf(ExecStatsReply{0xFFFFFFFFu, 0, 0, 0, 0}), 0, {}, 0, false,
       AgentTreeDumpStatus::error, 0, 0},
      {"stats 3 bytes", BytesOf(ExecStatsReply{1, 0, 0, 0, 0}, 3), 0, {}, 0, false, AgentTreeDumpStatus::error, 0, 0},
      {"stats fail", {}, ERROR_GEN_FAILURE, {}, 0, false, AgentTreeDumpStatus::error, ERROR_GEN_FAILURE, 0},
      {"unsupported 87", started, 0, {}, ERROR_INVALID_PARAMETER, false, AgentTreeDumpStatus::unsupported,
       ERROR_INVALID_PARAMETER, 0},
      {"unsupported 1", started, 0, {}, ERROR_INVALID_FUNCTION, false, AgentTreeDumpStatus::unsupported,
       ERROR_INVALID_FUNCTION, 0},
      {"dump fail", started, 0, {}, ERROR_GEN_FAILURE, false, AgentTreeDumpStatus::error, ERROR_GEN_FAILURE, 0},
      {"counts disagree", started, 0, dump_reply(3, 2, 64), 0, false, AgentTreeDumpStatus::inconsistent, 0, 0},
      {"too many", started, 0, dump_reply(4097, 4097, 0), 0, false, AgentTreeDumpStatus::inconsistent, 0, 0},
      {"short rows", started, 0, dump_reply(2, 2, 40), 0, false, AgentTreeDumpStatus::error, 0, 0},
      {"header cut", started, 0, std::vector<uint8_t>(7, 0), 0, false, AgentTreeDumpStatus::error, 0, 0},
      {"reopened between", started, 0, dump_reply(2, 2, 64), 0, true, AgentTreeDumpStatus::error, 0, 0},
  };
  for (const auto& c : cases) {
    // Requests are routed by code: GET_STATS gets the case's stats, and any other code must be an
    // 8-byte QUERY_APPLIST.
    io_->Of(DriverId::exec).answer = [&](DWORD code, const std::vector<uint8_t>& in, uint8_t* out, DWORD out_len,
                                         DWORD* returned) -> DWORD {
      if (code == KS_EXEC_IOCTL_GET_STATS) {
        if (c.stats_error != 0) return c.stats_error;
        if (c.reload_between) io_->Reload(DriverId::exec);
        return Reply(c.stats)(code, in, out, out_len, returned);
      }
      EXPECT_EQ(code, KS_EXEC_IOCTL_QUERY_APPLIST);
      EXPECT_EQ(in.size(), 8u);
      if (c.dump_error != 0) return c.dump_error;
      return Reply(c.dump)(code, in, out, out_len, returned);
    };
    std::vector<AgentTreeRow> rows(3);
    // The 12345 start shows every outcome overwrites the error, with 0 where no call failed.
    DWORD error = 12345;
    EXPECT_EQ(client_->DumpAgentTree(&rows, &error), c.status) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // The three placeholder rows are replaced, so every outcome except ok leaves the vector empty.
    EXPECT_EQ(rows.size(), c.rows) << c.name;
  }
  // A closed exec device: not_open without any call.
  io_->Of(DriverId::exec).present = false;
  io_->Reload(DriverId::exec);
  // The first call meets the stale handle; the next one answers not_open without reaching the
  // device.
  EXPECT_EQ(client_->DumpAgentTree(nullptr, nullptr), AgentTreeDumpStatus::not_open);  // finds it gone
  const size_t calls = io_->Calls().size();
  EXPECT_EQ(client_->DumpAgentTree(nullptr, nullptr), AgentTreeDumpStatus::not_open);
  EXPECT_EQ(io_->Calls().size(), calls);
}

}  // namespace
}  // namespace keelstone::windows
