// test-label: service
#include "service/drivers/driver_event_decoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/sentrion_config.h"
#include "service/recording/enforce_producer_wire.h"
#include "service/tracking/agent_root_index.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

// In FormatEventTimestamp's units this lies well above 116444736000000000, the first value it
// renders as a calendar time, so records stamped with it get a formatted timestamp.
constexpr uint64_t kTime = 133500000000000000ull;  // 2024-01-20T...

// Collects every broadcast record under its mutex; the tests read records right after a decode
// call returns, which relies on the broadcast having been made by then.
class CapturingSink : public EventStreamSink {
 public:
  void BroadcastEvent(const EventRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records.push_back(record);
  }
  std::mutex mutex_;
  std::vector<EventRecord> records;
};

class DecodeTest : public ::testing::Test {
 protected:
  // Builds the real store in a temporary directory and the producer wire over it, then points the
  // decode context at the wire, since a context with no producer decodes nothing.
  void SetUp() override {
    ASSERT_EQ(store.Init(dir / "events.db"), 0);
    EventCoalescer::Config config;
    config.enabled = false;
    wire = std::make_unique<EnforceProducerWire>(&store, 100000, EventStoreRetentionOverride{}, 7, config);
    wire->SetStreamSink(&sink);
    context.producer = wire.get();
  }
  // Shutdown runs with the sink already detached; EventsReachTheStore has already shut the wire
  // down once, so a second Shutdown here must be tolerated.
  void TearDown() override {
    wire->SetStreamSink(nullptr);
    wire->Shutdown();
  }

  // Copies a record's bytes into a vector of size bytes: a larger size pads with zeros and a
  // smaller one cuts the record, as Bytes(meta, KS_EXEC_EVENT_V1_BYTES) does to make a version 1
  // record.
  template <typename T>
  static std::vector<uint8_t> Bytes(const T& record, size_t size = sizeof(T)) {
    std::vector<uint8_t> bytes(size);
    std::memcpy(bytes.data(), &record, std::min(size, sizeof(T)));
    return bytes;
  }
  static void Put(uint16_t* field, const std::u16string& text) {
    std::memcpy(field, text.data(), text.size() * 2);
  }

  // Members are destroyed in reverse order, so the wire goes before the sink and store it writes
  // to, and the store goes before the directory holding its file.
  test::TempDir dir;
  SentrionConfig store;
  CapturingSink sink;
  std::unique_ptr<EnforceProducerWire> wire;
  DecodeContext context;
};

// parent_pid has a bit set above the low 32, and the decoded ppid of 0x10 shows that only the low
// 32 bits are kept; lengths are in bytes, so the 18-unit image path gives image_len 36.
ExecEventRecord ExecRecord(uint8_t kind, uint8_t verdict, int32_t rule) {
  ExecEventRecord r{};
  r.timestamp = kTime;
  r.parent_pid = 0x1'0000'0010ull;
  r.pid = 42;
  r.rule_id = static_cast<uint32_t>(rule);
  r.kind = kind;
  r.verdict = verdict;
  const std::u16string image = u"C:\\tools\\agent.exe";
  std::memcpy(r.image, image.data(), image.size() * 2);
  r.image_len = static_cast<uint16_t>(image.size() * 2);
  const std::u16string cmd = u"agent.exe --run";
  std::memcpy(r.cmdline, cmd.data(), cmd.size() * 2);
  r.cmdline_len = static_cast<uint16_t>(cmd.size() * 2);
  return r;
}

// The record is zeroed and has no length fields, so each path ends at its first NUL; a field with
// no NUL runs to its full 260 units, as FsKindsFieldsAndPaths shows.
FsEventRecord FsRecord(uint8_t kind, uint8_t verdict, int32_t rule) {
  FsEventRecord r{};
  r.timestamp = kTime;
  r.parent_pid = 7;
  r.pid = 8;
  r.kind = kind;
  r.verdict = verdict;
  r.rule_id = static_cast<uint32_t>(rule);
  const std::u16string image = u"C:\\agent.exe";
  const std::u16string target = u"C:\\secret\\key.pem";
  std::memcpy(r.path1, image.data(), image.size() * 2);
  std::memcpy(r.path2, target.data(), target.size() * 2);
  return r;
}

// protocol 6 decodes as "tcp"; remote_v4 prints its most significant byte first, as the expected
// text for 0xC0A80102 in NetKindsAddressesAndSources shows.
NetEventRecord NetRecord(uint8_t kind, uint8_t verdict, uint32_t rule, uint32_t v4 = 0x0A000001u) {
  NetEventRecord r{};
  r.timestamp = kTime;
  r.pid = 99;
  r.rule_id = rule;
  r.remote_v4 = v4;
  r.remote_port = 443;
  r.protocol = 6;
  r.family = 4;
  r.kind = kind;
  r.verdict = verdict;
  return r;
}

// Values below 116444736000000000 and the all-ones value print raw in brackets; others print as
// UTC with milliseconds, truncated: 12,345,678 units of 100 ns is 1.2345678 s, shown as .234.
TEST(EventTimestamp, FormsAndRejectedValues) {
  EXPECT_EQ(FormatEventTimestamp(0), "[ts=0]");
  EXPECT_EQ(FormatEventTimestamp(116444735999999999ull), "[ts=116444735999999999]");
  EXPECT_EQ(FormatEventTimestamp(116444736000000000ull), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatEventTimestamp(116444736000000000ull + 12'345'678ull), "1970-01-01T00:00:01.234Z");
  EXPECT_EQ(FormatEventTimestamp(~0ull), "[ts=18446744073709551615]");
}

// Codes with no table entry, here 0 and 255, fall back to reason:N.
TEST(FsFailureReason, Table) {
  EXPECT_EQ(FsFailureReasonText(6), "name_info:other");
  EXPECT_EQ(FsFailureReasonText(9), "vol_map:miss");
  EXPECT_EQ(FsFailureReasonText(12), "name_info:name_not_found");
  EXPECT_EQ(FsFailureReasonText(0), "reason:0");
  EXPECT_EQ(FsFailureReasonText(255), "reason:255");
}

// The second argument is a length in bytes and the third a bound in bytes: an odd length drops its
// last byte, a length of 60000 is cut to the bound of 2 (one unit), and any unpaired surrogate
// empties the whole result rather than just its unit.
TEST(Utf16Bounded, BadInput) {
  const char16_t good[] = u"ab";
  const auto* bytes = reinterpret_cast<const uint8_t*>(good);
  EXPECT_EQ(Utf16ToUtf8Bounded(bytes, 4, 4), "ab");
  EXPECT_EQ(Utf16ToUtf8Bounded(bytes, 3, 4), "a");     // odd final byte dropped
  EXPECT_EQ(Utf16ToUtf8Bounded(bytes, 1, 4), "");      // below 2
  EXPECT_EQ(Utf16ToUtf8Bounded(bytes, 60000, 2), "a"); // cut at the bound
  const char16_t lone_high[] = {0xD800, u'a'};
  EXPECT_EQ(Utf16ToUtf8Bounded(reinterpret_cast<const uint8_t*>(lone_high), 4, 4), "");
  const char16_t lone_low[] = {0xDC00};
  EXPECT_EQ(Utf16ToUtf8Bounded(reinterpret_cast<const uint8_t*>(lone_low), 2, 2), "");
  const char16_t pair[] = {0xD83D, 0xDE00};
  EXPECT_EQ(Utf16ToUtf8Bounded(reinterpret_cast<const uint8_t*>(pair), 4, 4), "\xF0\x9F\x98\x80");
}

// Each call breaks a different precondition: a null buffer, a context without a producer, driver
// id 7, zero length, and a length one byte short of a whole record, which leaves no full record to
// decode.
TEST_F(DecodeTest, MissingBufferOrProducerDecodesNothing) {
  std::vector<uint8_t> bytes = Bytes(ExecRecord(0, 1, 3));
  EXPECT_EQ(DecodeExecRecords(nullptr, bytes.size(), context), 0);
  DecodeContext none;
  EXPECT_EQ(DecodeExecRecords(bytes.data(), bytes.size(), none), 0);
  EXPECT_EQ(DecodeDriverRecords(static_cast<DriverId>(7), bytes.data(), bytes.size(), context), 0);
  EXPECT_EQ(DecodeExecRecords(bytes.data(), 0, context), 0);
  EXPECT_EQ(DecodeExecRecords(bytes.data(), bytes.size() - 1, context), 0);
}

TEST_F(DecodeTest, ExecDecisionsAndPartialTail) {
  std::vector<uint8_t> buffer = Bytes(ExecRecord(0, 1, -1));
  std::vector<uint8_t> second = Bytes(ExecRecord(0, 2, 5));
  buffer.insert(buffer.end(), second.begin(), second.end());
  buffer.resize(3400, 0xAB);  // 96 bytes of a partial third record
  // (3400 − 96) / 2 gives the 1,652-byte version 2 exec stride, which also equals 26432 / 16 in
  // the pump's buffer sizes; the trailing 96 bytes are not decoded.
  EXPECT_EQ(DecodeExecRecords(buffer.data(), buffer.size(), context), 2);
  ASSERT_EQ(sink.records.size(), 2u);
  const EventRecord& denied = sink.records[0];
  EXPECT_EQ(denied.event_type, "process_denied");
  // A rule of −1 reaches the exec decoder as 0xFFFFFFFF and comes out as rule_id 0, whereas the fs
  // decoder keeps −1.
  EXPECT_EQ(denied.rule_id, 0);
  EXPECT_EQ(denied.action, "denied");
  // Verdict 1 decodes as denied with working_mode 1 and source local_deny; verdict 2 below decodes
  // as logged with working_mode 0 and local_default.
  EXPECT_EQ(denied.working_mode, 1);
  EXPECT_EQ(denied.source, "local_deny");
  EXPECT_EQ(denied.pid, 42);
  EXPECT_EQ(denied.ppid, 0x10);
  EXPECT_EQ(denied.target_path, "C:\\tools\\agent.exe");
  EXPECT_EQ(denied.argv_chain, "agent.exe --run");
  EXPECT_EQ(denied.timestamp, FormatEventTimestamp(kTime));
  const EventRecord& logged = sink.records[1];
  EXPECT_EQ(logged.event_type, "process_logged");
  EXPECT_EQ(logged.rule_id, 5);
  EXPECT_EQ(logged.action, "logged");
  EXPECT_EQ(logged.working_mode, 0);
  EXPECT_EQ(logged.source, "local_default");
}

// A vetoed creation: its record is stamped a little after the process's own sighting and the
// process is gone when the record is decoded, so its own liveness cannot be confirmed; the
// creator, alive at that time, gives the owner and the ancestry.
TEST_F(DecodeTest, AVetoedCreationTakesTheAgentContextOfItsCreator) {
  AgentRootIndex index;
  index.SetEnabled(true);
  // Every process gets the same SID, so owner_sid alone cannot tell whose lookup was used; the
  // ancestry check below does.
  index.SetOwnerSidCallback([](uint64_t, uint64_t) { return std::string("S-1-5-21-9-1001"); });
  // pid 42 is answered definitively as never having run; any other pid, such as the root 0x10,
  // reports create_time 1000, which matches the root's own record, so it counts as alive.
  index.SetLiveSampleCallback([](uint64_t pid) {
    LiveSample sample;
    sample.now = kTime + 50'000;
    if (pid == 42) sample.definitive = true;  // never ran
    else sample.create_time = 1000;
    return sample;
  });
  AgentScopeRecord root;
  root.pid = root.root_pid = 0x10;
  root.create_time = root.root_create_time = 1000;
  root.parent_pid = 4;
  root.scope_type = 1;
  root.timestamp = kTime - 30'000;
  root.image_path = u"C:\\tools\\agent.exe";
  index.OnScopeRecord(root);
  // The child is copied from the root so it keeps root_pid and root_create_time, then gets its own
  // pid, create time, parent and image.
  AgentScopeRecord child = root;
  child.pid = 42;
  child.create_time = 2000;
  child.parent_pid = 0x10;
  child.scope_type = 2;
  child.timestamp = kTime - 20'000;  // 2 ms before the decision
  child.image_path = u"C:\\tools\\curl.exe";
  index.OnScopeRecord(child);
  context.root_index = &index;

  const std::vector<uint8_t> buffer = Bytes(ExecRecord(0, 1, 3));
  EXPECT_EQ(DecodeExecRecords(buffer.data(), buffer.size(), context), 1);
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0].pid, 42);
  EXPECT_EQ(sink.records[0].owner_sid, "S-1-5-21-9-1001");
  // The chain names the root by its image's base name without the extension: "agent" from
  // C:\tools\agent.exe.
  EXPECT_EQ(sink.records[0].ancestor_chain, "agent");
}

TEST_F(DecodeTest, ExecKindsAndLengthsBeyondTheirFields) {
  struct Case {
    uint8_t kind;
    uint8_t verdict;
    const char* type;
    const char* source;
  };
  // Only denied and logged verdicts carry a source; allowed, pending, truncation and the unknown
  // kind 9, which decodes as process_meta, leave it empty.
  const Case cases[] = {{0, 0, "process_allowed", ""},        {1, 1, "process_pending", ""},
                        {2, 2, "process_rule_truncation", ""}, {9, 0, "process_meta", ""}};
  for (const Case& c : cases) {
    sink.records.clear();
    ExecEventRecord r = ExecRecord(c.kind, c.verdict, 1);
    r.image_len = 0xFFFF;   // beyond the 520-byte field
    r.cmdline_len = 0xFFFF; // beyond the 1,024-byte field
    std::vector<uint8_t> bytes = Bytes(r);
    ASSERT_EQ(DecodeExecRecords(bytes.data(), bytes.size(), context), 1) << c.type;
    EXPECT_EQ(sink.records[0].event_type, c.type);
    EXPECT_EQ(sink.records[0].source, c.source);
    // The 520-byte image field holds 260 UTF-16 units, so an oversized image_len is cut to at most
    // 260 output bytes while the path still comes first.
    EXPECT_EQ(sink.records[0].target_path.rfind("C:\\tools\\agent.exe", 0), 0u);
    EXPECT_LE(sink.records[0].target_path.size(), 260u);
  }
}

TEST_F(DecodeTest, ExecExitAndVersionOneMetaAreNotCounted) {
  ScopeRecordTracker tracker;
  context.tracker = &tracker;
  std::vector<uint8_t> exit = Bytes(ExecRecord(3, 0, 0));
  // Kind 3 (exit) produces no event and, as the tracker size below shows, no tracked scope either.
  EXPECT_EQ(DecodeExecRecords(exit.data(), exit.size(), context), 0);
  context.events_v2 = false;
  ExecEventRecord meta = ExecRecord(4, 0, 0);
  std::vector<uint8_t> v1 = Bytes(meta, KS_EXEC_EVENT_V1_BYTES);
  // With events_v2 off, a kind 4 meta record in the version 1 layout is dropped without reaching
  // the tracker.
  EXPECT_EQ(DecodeExecRecords(v1.data(), v1.size(), context), 0);
  EXPECT_EQ(tracker.Size(), 0u);
  EXPECT_TRUE(sink.records.empty());
  // A version 1 decision reads zeros in the tail.
  std::vector<uint8_t> decision = Bytes(ExecRecord(0, 0, 0), KS_EXEC_EVENT_V1_BYTES);
  EXPECT_EQ(DecodeExecRecords(decision.data(), decision.size(), context), 1);
}

TEST_F(DecodeTest, MetaRecordsGoThroughTheTracker) {
  ScopeRecordTracker tracker;
  context.tracker = &tracker;
  int hooked = 0;
  // Both the exec and the fs meta record call the hook for root 42, so it runs twice.
  ScopeHook hook = [&](const AgentScopeRecord& scope, const ScopeDecision&) {
    ++hooked;
    EXPECT_EQ(scope.root_pid, 42u);
  };
  context.scope_hook = &hook;
  ExecEventRecord exec = ExecRecord(4, 0, 0);
  exec.create_time = 1000;
  exec.root_pid = 42;
  exec.scope_type = KS_SCOPE_ROOT;
  exec.facts = KS_FACTS_NONE;
  FsEventRecord fs = FsRecord(5, 0, 0);
  fs.pid = 42;
  fs.create_time = 1000;
  fs.root_pid = 42;
  fs.scope_type = KS_SCOPE_ROOT;
  std::vector<uint8_t> a = Bytes(exec);
  std::vector<uint8_t> b = Bytes(fs);
  // The exec meta record yields one agent_scoped event; the fs one for the same root yields none
  // while a tracker is set.
  EXPECT_EQ(DecodeExecRecords(a.data(), a.size(), context), 1);
  EXPECT_EQ(DecodeFsRecords(b.data(), b.size(), context), 0);
  EXPECT_EQ(hooked, 2);
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0].event_type, "agent_scoped");
  EXPECT_EQ(sink.records[0].parent_path, "C:\\tools\\agent.exe");
  EXPECT_EQ(sink.records[0].ppid, 0x10);
  // Two bits are set for root (42, 1000), one for each driver that reported it.
  EXPECT_EQ(tracker.DriversOf({42, 1000}), uint8_t{0b011});
  // Without a tracker a version 2 meta record is an event of its own.
  context.tracker = nullptr;
  EXPECT_EQ(DecodeFsRecords(b.data(), b.size(), context), 1);
  EXPECT_EQ(sink.records.back().event_type, "file_meta");
}

TEST_F(DecodeTest, FsKindsFieldsAndPaths) {
  struct Case {
    uint8_t kind;
    uint8_t verdict;
    const char* type;
    const char* action;
    const char* attribution;
  };
  const Case cases[] = {{0, 0, "file_allowed", "allowed", ""},
                        {0, 1, "file_denied", "denied", ""},
                        {0, 2, "file_logged", "logged", ""},
                        {1, 1, "file_pending", "denied", ""},
                        {2, 0, "file_vol_map_unresolved", "allowed", "vol_map:miss"},
                        {3, 0, "file_name_info_fail", "allowed", "vol_map:miss"},
                        {4, 0, "file_tunneling_detected", "allowed", ""},
                        {200, 0, "file_meta", "allowed", ""}};
  for (const Case& c : cases) {
    sink.records.clear();
    FsEventRecord r = FsRecord(c.kind, c.verdict, -1);
    // reason 9 is set in every case, but only kinds 2 and 3 report it as attribution_source, with
    // the same text FsFailureReasonText(9) gives.
    r.reason = 9;
    std::vector<uint8_t> bytes = Bytes(r);
    ASSERT_EQ(DecodeFsRecords(bytes.data(), bytes.size(), context), 1);
    const EventRecord& e = sink.records[0];
    EXPECT_EQ(e.event_type, c.type);
    EXPECT_EQ(e.action, c.action);
    EXPECT_EQ(e.attribution_source, c.attribution);
    // Unlike exec, the fs decoder keeps rule −1 as −1; kind 1 with verdict 1 gives action denied
    // even though the type is file_pending.
    EXPECT_EQ(e.rule_id, -1);
    EXPECT_EQ(e.parent_path, "C:\\agent.exe");
    EXPECT_EQ(e.target_path, "C:\\secret\\key.pem");
    EXPECT_EQ(e.access_mode, "");
    EXPECT_EQ(e.secondary_path, "");
  }
  sink.records.clear();
  FsEventRecord r = FsRecord(0, 1, 4);
  // op 1 prints as the hexadecimal access_mode 0x1, and the destination flag copies the target
  // path into secondary_path; without either, both stay empty, as the loop above checks.
  r.op = 0x1;
  r.flags = KS_FS_EVENT_FLAG_DESTINATION;
  for (uint16_t& unit : r.path2) unit = u'x';  // no NUL: runs to the whole field
  std::vector<uint8_t> bytes = Bytes(r);
  ASSERT_EQ(DecodeFsRecords(bytes.data(), bytes.size(), context), 1);
  EXPECT_EQ(sink.records[0].access_mode, "0x1");
  EXPECT_EQ(sink.records[0].target_path, std::string(260, 'x'));
  EXPECT_EQ(sink.records[0].secondary_path, sink.records[0].target_path);
  EXPECT_EQ(sink.records[0].source, "local_deny");
}

TEST_F(DecodeTest, FsBadUtf16GivesEmptyPath) {
  FsEventRecord r = FsRecord(0, 0, 0);
  // A lone low surrogate at the start of path2 empties only the target path; path1 still decodes.
  r.path2[0] = 0xDC00;
  std::vector<uint8_t> bytes = Bytes(r);
  ASSERT_EQ(DecodeFsRecords(bytes.data(), bytes.size(), context), 1);
  EXPECT_EQ(sink.records[0].target_path, "");
  EXPECT_EQ(sink.records[0].parent_path, "C:\\agent.exe");
}

TEST_F(DecodeTest, MatchedRuleNamesComeFromLocalRowsOfThePushHistory) {
  // The rows differ in their third value: row 4 has 2 and is named, row 5 has 1 and is not, which
  // matches the test name's local rows.
  std::vector<RuleIndexEntry> rows = {{4, "my-local-rule", 2, 1}, {5, "org-rule", 1, 1}};
  context.push_history = PushedGenerationList::WithEntry(nullptr, rows, 1000, 2000);
  // The lookup time lies 10 units past the entry's second time plus kSettleTime.
  const uint64_t later = 2000 + PushedGenerationList::kSettleTime + 10;
  EXPECT_EQ(MatchedRuleNameFor(context.push_history, 4, later), "my-local-rule");
  EXPECT_EQ(MatchedRuleNameFor(context.push_history, 5, later), "");
  EXPECT_EQ(MatchedRuleNameFor(context.push_history, 0, later), "");
  EXPECT_EQ(MatchedRuleNameFor(nullptr, 4, later), "");
  FsEventRecord r = FsRecord(0, 1, 4);
  r.timestamp = later;
  std::vector<uint8_t> bytes = Bytes(r);
  ASSERT_EQ(DecodeFsRecords(bytes.data(), bytes.size(), context), 1);
  EXPECT_EQ(sink.records[0].matched_rule_id, "my-local-rule");
  // A pending record gets no name lookup, even with rule 4 and the same time.
  r.kind = 1;  // pending: no lookup
  bytes = Bytes(r);
  ASSERT_EQ(DecodeFsRecords(bytes.data(), bytes.size(), context), 1);
  EXPECT_EQ(sink.records[1].matched_rule_id, "");
}

TEST_F(DecodeTest, NetKindsAddressesAndSources) {
  auto attribution = std::make_shared<NetRuleAttribution>();
  // Rows 3 and 4 are org rows whose fourth value, 1 or 0, picks org_network_deny or
  // org_network_allow; row 6 is local and is also in the push history, which supplies its name;
  // org_default gives rule-0 denials org_network_default.
  attribution->rows = {{3, "org-deny", 1, 1}, {4, "org-allow", 1, 0}, {6, "mine", 2, 1}};
  attribution->org_default = true;
  context.net_attribution = attribution;
  const uint64_t later = kTime;
  context.push_history = PushedGenerationList::WithEntry(nullptr, {{6, "mine", 2, 1}}, 1000, 2000);
  struct Case {
    uint8_t kind;
    uint8_t verdict;
    uint32_t rule;
    uint32_t v4;
    const char* type;
    const char* source;
    const char* matched;
  };
  // Only kinds 1 and 2 consult the attribution; kinds 0 and 9 take their source from the verdict
  // alone, empty when allowed, with no matched name; rule-0 records toward 0x7F000001 get the
  // local sources instead of org_network_default; kinds 3 to 7 have fixed types and no source.
  const Case cases[] = {
      {1, 1, 3, 0x0A000001u, "network_denied", "org_network_deny", "org-deny"},
      {2, 0, 4, 0x0A000001u, "network_logged", "org_network_allow", "org-allow"},
      {1, 1, 6, 0x0A000001u, "network_denied", "local_deny", "mine"},
      {1, 1, 0, 0x0A000001u, "network_denied", "org_network_default", ""},
      {1, 1, 0, 0x7F000001u, "network_denied", "local_deny", ""},
      {2, 2, 0, 0x7F000001u, "network_logged", "local_default", ""},
      {0, 0, 3, 0x0A000001u, "network_allowed", "", ""},
      {0, 1, 3, 0x0A000001u, "network_denied", "local_deny", ""},
      {9, 2, 3, 0x0A000001u, "network_logged", "local_default", ""},
      {3, 1, 3, 0x0A000001u, "network_no_pid_metadata", "", ""},
      {4, 1, 0, 0x0A000001u, "network_pending_resolve", "", ""},
      {5, 1, 0, 0x0A000001u, "network_rule_truncation", "", ""},
      {6, 1, 0, 0x0A000001u, "network_drop_summary", "", ""},
      {7, 1, 0, 0x0A000001u, "network_meta", "", ""},
  };
  for (const Case& c : cases) {
    sink.records.clear();
    NetEventRecord r = NetRecord(c.kind, c.verdict, c.rule, c.v4);
    r.timestamp = later;
    std::vector<uint8_t> bytes = Bytes(r);
    ASSERT_EQ(DecodeNetRecords(bytes.data(), bytes.size(), context), 1) << int(c.kind);
    const EventRecord& e = sink.records[0];
    EXPECT_EQ(e.event_type, c.type) << int(c.kind);
    EXPECT_EQ(e.source, c.source) << int(c.kind) << " rule " << c.rule;
    EXPECT_EQ(e.matched_rule_id, c.matched) << int(c.kind) << " rule " << c.rule;
    EXPECT_EQ(e.access_mode, "tcp");
    EXPECT_EQ(e.pid, 99);
    EXPECT_EQ(e.ppid, 0);
  }
  sink.records.clear();
  // Family 6 prints all eight groups zero-padded inside brackets; an unknown family prints as
  // <family=N>, and protocols other than 6 and 17 leave access_mode empty.
  NetEventRecord v6 = NetRecord(0, 0, 0);
  v6.family = 6;
  v6.protocol = 17;
  v6.remote_v6[15] = 1;
  NetEventRecord odd = NetRecord(0, 0, 0);
  odd.family = 9;
  odd.protocol = 1;
  std::vector<uint8_t> bytes = Bytes(v6);
  std::vector<uint8_t> more = Bytes(NetRecord(0, 0, 0, 0xC0A80102u));
  std::vector<uint8_t> third = Bytes(odd);
  bytes.insert(bytes.end(), more.begin(), more.end());
  bytes.insert(bytes.end(), third.begin(), third.end());
  ASSERT_EQ(DecodeNetRecords(bytes.data(), bytes.size(), context), 3);
  EXPECT_EQ(sink.records[0].target_path, "[0000:0000:0000:0000:0000:0000:0000:0001]:443");
  EXPECT_EQ(sink.records[0].access_mode, "udp");
  EXPECT_EQ(sink.records[1].target_path, "192.168.1.2:443");
  EXPECT_EQ(sink.records[2].target_path, "<family=9>:443");
  EXPECT_EQ(sink.records[2].access_mode, "");
}

TEST_F(DecodeTest, NetVersionOneRecords) {
  context.events_v2 = false;
  ScopeRecordTracker tracker;
  context.tracker = &tracker;
  // A version 1 decision, a version 1 meta record and one stray byte: only the decision is
  // counted, and the meta record is not tracked.
  std::vector<uint8_t> bytes = Bytes(NetRecord(1, 1, 0), KS_NET_EVENT_V1_BYTES);
  std::vector<uint8_t> meta = Bytes(NetRecord(7, 0, 0), KS_NET_EVENT_V1_BYTES);
  bytes.insert(bytes.end(), meta.begin(), meta.end());
  bytes.push_back(0);  // a partial record
  EXPECT_EQ(DecodeDriverRecords(DriverId::net, bytes.data(), bytes.size(), context), 1);
  EXPECT_EQ(tracker.Size(), 0u);
}

TEST_F(DecodeTest, EventsReachTheStore) {
  std::vector<uint8_t> bytes = Bytes(FsRecord(0, 1, 2));
  ASSERT_EQ(DecodeDriverRecords(DriverId::fs, bytes.data(), bytes.size(), context), 1);
  // The store is queried only after Shutdown, by which point the wire has written the event.
  wire->Shutdown();
  std::vector<EventRecord> rows;
  ASSERT_EQ(store.GetRecentEvents(10, rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_type, "file_denied");
  EXPECT_EQ(rows[0].target_path, "C:\\secret\\key.pem");
}

}  // namespace
}  // namespace keelstone::windows
