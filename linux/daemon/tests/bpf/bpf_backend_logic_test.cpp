// test-label: bpf
// The eBPF backend's pure decisions: the LSM token test and reason texts, the map tier, the
// rename variant and file-hook report, and the decoding of ring records.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linux/bpf/keelstone_abi.h"
#include "linux/daemon/bpf_hook_report.h"
#include "linux/daemon/bpf_map_tier.h"
#include "linux/daemon/bpf_preflight.h"
#include "linux/daemon/bpf_ring_event.h"

namespace keelstone {
namespace {

// Each list is split on commas and each token is trimmed of spaces, tabs, CR and LF before an
// exact, case-sensitive match against "bpf". So "bpfx", "BPF" and "bp,f" fail, while " bpf " and
// "\tbpf\r\n" pass. Empty tokens, as in ",," or a trailing comma, match nothing and do no harm.
TEST(LsmPreflight, TokenTest) {
  const struct {
    const char* list;
    bool has_bpf;
  } cases[] = {
      {"lockdown,capability,yama,apparmor", false},
      {"lockdown, bpf ,yama", true},
      {"bpfx,lsm", false},
      {"bpf", true},
      {"lockdown,capability,landlock,bpf\n", true},
      {"\tbpf\r\n,yama", true},
      {"BPF,yama", false},
      {"bp,f", false},
      {"", false},
      {",,", false},
      {"yama,bpf,", true},
  };
  // The list is printed in quotes so that stray whitespace is visible when a case fails.
  for (const auto& c : cases) EXPECT_EQ(lsm_list_has_bpf(c.list), c.has_bpf) << "'" << c.list << "'";
}

TEST(LsmPreflight, InactiveReasonIsTrimmedCutAndSanitised) {
  EXPECT_EQ(LsmInactiveReason("lockdown,capability,yama,apparmor"),
            "bpf_lsm_inactive: lockdown,capability,yama,apparmor");
  EXPECT_EQ(LsmInactiveReason("lockdown,yama\n"), "bpf_lsm_inactive: lockdown,yama");
  EXPECT_EQ(LsmInactiveReason("lockdown,yama\r\n\n"), "bpf_lsm_inactive: lockdown,yama");

  // A 300-byte list keeps only its first 200 bytes after the fixed prefix.
  const std::string long_list(300, 'a');
  const std::string reason = LsmInactiveReason(long_list);
  EXPECT_EQ(reason, "bpf_lsm_inactive: " + std::string(200, 'a'));
  // Quotes, backslashes, control bytes and bytes beyond ASCII would break the status JSON.
  EXPECT_EQ(LsmInactiveReason("a\"b\\c\td\x7f" "e\xc3\xa9"), "bpf_lsm_inactive: a?b?c?d?e??");
  // Only trailing newlines are trimmed. The inner newline of "x,\ny\n" stays and is then replaced,
  // which gives "x,?y".
  EXPECT_EQ(LsmInactiveReason("x,\ny\n"), "bpf_lsm_inactive: x,?y");
}

// The stale-link text puts the count straight into a fixed sentence.
TEST(LsmPreflight, StaleLinksReasonAndProgramNames) {
  EXPECT_EQ(StaleLinksReason(3),
            "stale_bpf_links: 3 link(s) held by a dead instance; restart the agent, or restart WSL (wsl --shutdown) "
            "if it recurs");
  // Names are matched by prefix, including its underscore. "keelstone_" and "ks_applist_" count as
  // ours, but "keelstone" and "ks_applis" do not. Every AppList name is also one of ours.
  const struct {
    const char* name;
    bool ours;
    bool applist;
  } names[] = {
      {"keelstone_exec_", true, false}, {"ks_applist_exec", true, true}, {"ks_applist_", true, true},
      {"keelstone", false, false},      {"ks_applis", false, false},     {"sd_fw_ingress", false, false},
  };
  for (const auto& n : names) {
    EXPECT_EQ(IsKeelstoneProgramName(n.name), n.ours) << n.name;
    EXPECT_EQ(IsAppListProgramName(n.name), n.applist) << n.name;
  }
}

// A recognized variable wins over memory: "A" gives A even at 65536 MiB. Only its first letter
// picks the tier, in either case, so "b-large" and "C-anything" are accepted. "D" and "AB" are
// rejected and fall back to memory: under 1024 MiB gives A, 1024 to 16383 gives B, 16384 and up
// gives C, and 0 (unknown) gives B.
TEST(MapTier, VariableSelectsOrFallsBackToMemory) {
  const struct {
    const char* variable;
    uint64_t memory_mib;
    const char* tier;
  } cases[] = {
      {"A", 65536, "A-conservative"},
      {"b", 512, "B-balanced"},
      {"B-balanced", 512, "B-balanced"},
      {"b-large", 512, "B-balanced"},
      {"c", 512, "C-aggressive"},
      {"C-anything", 512, "C-aggressive"},
      {"D", 512, "A-conservative"},
      {"AB", 20000, "C-aggressive"},
      {"", 2048, "B-balanced"},
      {nullptr, 1023, "A-conservative"},
      {nullptr, 1024, "B-balanced"},
      {nullptr, 16383, "B-balanced"},
      {nullptr, 16384, "C-aggressive"},
      {nullptr, 0, "B-balanced"},
  };
  for (const auto& c : cases) {
    // Stderr is captured for each case so the warnings logged by that one choice can be checked.
    testing::internal::CaptureStderr();
    const MapSizingTier tier = ChooseMapTier(c.variable, c.memory_mib);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string label = std::string(c.variable ? c.variable : "(unset)") + "/" + std::to_string(c.memory_mib);
    EXPECT_STREQ(tier.name, c.tier) << label;
    // Whether a variable counts as rejected comes from the same lookup ChooseMapTier uses, so this
    // expectation follows the lookup instead of a list kept by hand.
    const bool rejected = c.variable != nullptr && MapTierFromVariable(c.variable) == nullptr;
    EXPECT_EQ(log.find("not recognized (expected A/B/C)") != std::string::npos, rejected) << label << log;
    // The unknown-memory note appears only when the choice actually fell back to memory and memory
    // is 0. For example, (nullptr, 0) logs it, but ("b", 512) never looks at memory.
    EXPECT_EQ(log.find("host memory unknown") != std::string::npos, c.memory_mib == 0 && (rejected || !c.variable))
        << label;
  }
}

// Each tier has four times the capacity of the one before it, and the allow and deny path maps are
// always sized alike.
TEST(MapTier, CapacitiesOfEachTier) {
  const MapSizingTier* tiers[] = {&MapTierA(), &MapTierB(), &MapTierC()};
  const uint32_t monitored[] = {16384, 65536, 262144};
  const uint32_t paths[] = {65536, 262144, 1048576};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tiers[i]->pid_monitored, monitored[i]);
    EXPECT_EQ(tiers[i]->pid_path_allow, paths[i]);
    EXPECT_EQ(tiers[i]->pid_path_deny, paths[i]);
  }
  // The whole stderr text must match this single summary line. So lowercase "a" must be accepted
  // without any warning.
  testing::internal::CaptureStderr();
  ChooseMapTier("a", 100);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "BPF: system_memory_mib=100 tier=A-conservative pid_monitored_cap=16384 pid_path_allow_cap=65536 "
            "pid_path_deny_cap=65536 est_kernel_alloc_mib=9\n");
}

// Only a count of exactly 5 selects the flags variant; every other count, including negative ones,
// selects the other variant.
TEST(FileHooks, RenameVariantFromParameterCount) {
  EXPECT_TRUE(RenameHookTakesFlags(5));
  for (int count : {-1, 0, 4, 6}) EXPECT_FALSE(RenameHookTakesFlags(count)) << count;
}

// Exactly one rename variant has to load. If one does, the other is not reported at all. If
// neither does, both go to mandatory_failed. An optional hook that fails to load, such as
// file_truncate, is listed as kernel_unsupported, and a missing file_open is a mandatory failure.
// An empty program list still produces an applicable report with every list empty.
TEST(FileHooks, ReportFromProgramList) {
  using List = std::vector<std::string>;
  const struct {
    const char* label;
    std::vector<LsmProgramInfo> programs;
    List active, unsupported, mandatory;
  } cases[] = {
      {"flags kernel without file_truncate",
       {{"keelstone_file_open", true},
        {"keelstone_path_rename", true},
        {"keelstone_path_rename_noflags", false},
        {"keelstone_file_truncate", false}},
       {"keelstone_file_open", "keelstone_path_rename"},
       {"keelstone_file_truncate"},
       {}},
      {"4-parameter rename hook",
       {{"keelstone_path_rename", false}, {"keelstone_path_rename_noflags", true}, {"keelstone_file_truncate", true}},
       {"keelstone_path_rename_noflags", "keelstone_file_truncate"},
       {},
       {}},
      {"no rename variant at all",
       {{"keelstone_path_rename", false}, {"keelstone_path_rename_noflags", false}},
       {},
       {},
       {"keelstone_path_rename", "keelstone_path_rename_noflags"}},
      {"a mandatory hook missing",
       {{"keelstone_file_open", false}, {"keelstone_path_unlink", true}},
       {"keelstone_path_unlink"},
       {},
       {"keelstone_file_open"}},
      {"no lsm programs", {}, {}, {}, {}},
  };
  // None of these inputs produce a failed_optional entry.
  for (const auto& c : cases) {
    const FileHookReport report = BuildFileHookReport(c.programs);
    EXPECT_TRUE(report.applicable) << c.label;
    EXPECT_EQ(report.active, c.active) << c.label;
    EXPECT_EQ(report.kernel_unsupported, c.unsupported) << c.label;
    EXPECT_EQ(report.mandatory_failed, c.mandatory) << c.label;
    EXPECT_TRUE(report.failed_optional.empty()) << c.label;
  }
}

// The record is zeroed first so padding and unset fields are predictable. path1 is decoded as the
// parent path and path2 as the target or program path.
ring_event Record(uint32_t kind, uint32_t verdict, uint8_t access, uint8_t org) {
  ring_event record;
  memset(&record, 0, sizeof record);
  record.pid = 4242;
  record.ppid = 1;
  record.uid = 1000;
  record.kind = kind;
  record.verdict = verdict;
  record.rule_id = 17;
  strcpy(record.path1, "/usr/bin/agent");
  strcpy(record.path2, "/home/dev/.ssh/id_ed25519");
  record.access = access;
  record.org = org;
  record.cookie = 0x1122334455667788ull;
  return record;
}

// The minimum record size is 560 bytes: 559 and 0 are ignored, and so is a null pointer even when
// the size is large enough.
TEST(RingRecords, ShortRecordsAreIgnored) {
  const ring_event record = Record(KS_KIND_FILE, KS_VERDICT_DENIED, 1, 1);
  EXPECT_EQ(DecodeRingEvent(&record, 559).kind, DecodedRingEvent::Kind::kIgnored);
  EXPECT_EQ(DecodeRingEvent(&record, 0).kind, DecodedRingEvent::Kind::kIgnored);
  EXPECT_EQ(DecodeRingEvent(nullptr, 560).kind, DecodedRingEvent::Kind::kIgnored);
  EXPECT_EQ(DecodeRingEvent(&record, 560).kind, DecodedRingEvent::Kind::kEvent);
  // The kernel may append fields.
  std::vector<char> longer(600, 0);
  memcpy(longer.data(), &record, sizeof record);
  EXPECT_EQ(DecodeRingEvent(longer.data(), longer.size()).kind, DecodedRingEvent::Kind::kEvent);
}

// An allowed process record is a program start: it carries the pid, the cookie and path2 and
// produces no event. An allowed file record produces nothing at all.
TEST(RingRecords, ProgramStartsAndAllowedRecords) {
  const ring_event start = Record(KS_KIND_PROCESS, KS_VERDICT_ALLOWED, 0, 0);
  const DecodedRingEvent decoded = DecodeRingEvent(&start, sizeof start);
  ASSERT_EQ(decoded.kind, DecodedRingEvent::Kind::kProgramStart);
  EXPECT_EQ(decoded.pid, 4242u);
  EXPECT_EQ(decoded.cookie, 0x1122334455667788ull);
  EXPECT_EQ(decoded.program_path, "/home/dev/.ssh/id_ed25519");

  const ring_event allowed_file = Record(KS_KIND_FILE, KS_VERDICT_ALLOWED, 1, 0);
  EXPECT_EQ(DecodeRingEvent(&allowed_file, sizeof allowed_file).kind, DecodedRingEvent::Kind::kIgnored);

  // A path that fills its whole field without a terminator is taken whole, never read past.
  ring_event full = start;
  // path2 is filled with 256 'x' bytes and no terminator, and the decoded text must be exactly
  // those 256 bytes.
  memset(full.path2, 'x', sizeof full.path2);
  EXPECT_EQ(DecodeRingEvent(&full, sizeof full).program_path, std::string(256, 'x'));
}

// The kind sets the "process_" or "file_" prefix, the verdict sets denied or logged and
// working_mode 1 or 0, and org 1 or 0 sets the "org_" or "local_" source. access is a bitmask, and
// only one single known bit names a mode: 1 r, 2 w, 3 rw, 4 delete, 8 rename, 16 truncate, 32
// link. Mixed bits (5), no bits (0) and any process record give "".
TEST(RingRecords, EventFieldsByKindVerdictAccessAndOrigin) {
  const struct {
    uint32_t kind, verdict;
    uint8_t access, org;
    const char *type, *action, *mode, *source;
    int working_mode;
  } cases[] = {
      {KS_KIND_FILE, KS_VERDICT_LOGGED, 4, 1, "file_logged", "logged", "delete", "org_default", 0},
      {KS_KIND_FILE, KS_VERDICT_DENIED, 1, 1, "file_denied", "denied", "r", "org_deny", 1},
      {KS_KIND_FILE, KS_VERDICT_DENIED, 2, 0, "file_denied", "denied", "w", "local_deny", 1},
      {KS_KIND_FILE, KS_VERDICT_LOGGED, 3, 0, "file_logged", "logged", "rw", "local_default", 0},
      {KS_KIND_FILE, KS_VERDICT_DENIED, 8, 1, "file_denied", "denied", "rename", "org_deny", 1},
      {KS_KIND_FILE, KS_VERDICT_DENIED, 16, 1, "file_denied", "denied", "truncate", "org_deny", 1},
      {KS_KIND_FILE, KS_VERDICT_DENIED, 32, 0, "file_denied", "denied", "link", "local_deny", 1},
      {KS_KIND_FILE, KS_VERDICT_DENIED, 5, 1, "file_denied", "denied", "", "org_deny", 1},
      {KS_KIND_FILE, KS_VERDICT_DENIED, 0, 1, "file_denied", "denied", "", "org_deny", 1},
      {KS_KIND_PROCESS, KS_VERDICT_DENIED, 4, 1, "process_denied", "denied", "", "org_deny", 1},
      {KS_KIND_PROCESS, KS_VERDICT_LOGGED, 0, 0, "process_logged", "logged", "", "local_default", 0},
      {KS_KIND_PROCESS, KS_VERDICT_DENIED, 0, 0, "process_denied", "denied", "", "local_deny", 1},
      // Any kind other than a program start is a file record; any verdict other than 0 and 1
      // counts as logged.
      {7, KS_VERDICT_DENIED, 1, 0, "file_denied", "denied", "r", "local_deny", 1},
      {KS_KIND_FILE, 9, 1, 0, "file_denied", "logged", "r", "local_default", 1},
  };
  for (const auto& c : cases) {
    const ring_event record = Record(c.kind, c.verdict, c.access, c.org);
    const DecodedRingEvent decoded = DecodeRingEvent(&record, sizeof record);
    const std::string label = std::to_string(c.kind) + "/" + std::to_string(c.verdict) + "/" +
                              std::to_string(c.access) + "/" + std::to_string(c.org);
    // ASSERT stops this iteration so that the field checks never run on a result that is not an
    // event.
    ASSERT_EQ(decoded.kind, DecodedRingEvent::Kind::kEvent) << label;
    const EnforcementEvent& e = decoded.event;
    EXPECT_EQ(e.event_type, c.type) << label;
    EXPECT_EQ(e.action, c.action) << label;
    EXPECT_EQ(e.access_mode, c.mode) << label;
    EXPECT_EQ(e.source, c.source) << label;
    EXPECT_EQ(e.working_mode, c.working_mode) << label;
    EXPECT_EQ(e.pid, 4242u);
    EXPECT_EQ(e.ppid, 1u);
    EXPECT_EQ(e.uid, 1000u);
    EXPECT_EQ(e.rule_id, 17u);
    EXPECT_EQ(e.parent_path, "/usr/bin/agent");
    EXPECT_EQ(e.target_path, "/home/dev/.ssh/id_ed25519");
    // The decoder fills only the fields the ring record carries. The hash, the secondary path,
    // argv, the matched rule id and the ancestor chain are left empty.
    EXPECT_TRUE(e.target_sha256.empty() && e.secondary_path.empty() && e.argv_chain.empty() &&
                e.matched_rule_id.empty() && e.ancestor_chain.empty());
  }
}

}  // namespace
}  // namespace keelstone
