/*
 * Decodes batches of fixed-size driver records for the exec, file-system and network drivers into
 * EventRecords and submits each one to the producer. DecodeDriverRecords picks the decoder for the
 * driver, and each decoder runs ForEachRecord, which copies every whole record into a zeroed,
 * aligned area and calls a lambda that reads fields at fixed offsets. A meta record goes to
 * HandleMeta as an AgentScopeRecord when events are version 2 and a tracker is set. Every other
 * record gets a type, a timestamp, paths, an action and source derived from its verdict, a rule
 * name from the push history, and owner and ancestry from the root index.
 */
#include "service/drivers/driver_event_decoding.h"

#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "service/recording/enforce_producer_wire.h"
#include "service/tracking/dns_observer.h"
#include "service/tracking/ip_key.h"

namespace keelstone::windows {

namespace {

// FILETIME counts 100 ns ticks since 1601, and this is the tick count at the Unix epoch. It is the
// lower bound for formatting and the base for the millisecond part.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;
// These are the byte sizes of the UTF-16 fields, at two bytes per unit, and they bound every
// length read from a record.
constexpr size_t kPathBytes = KS_EVENT_PATH_UNITS * 2;      // 520
constexpr size_t kCmdlineBytes = KS_EXEC_CMDLINE_UNITS * 2;  // 1,024

// Reads a T at any byte offset; memcpy avoids assuming that the record bytes are aligned for T,
// and the value is taken in host byte order.
template <typename T>
T Read(const uint8_t* record, size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof(T));
  return value;
}

// Keeps the low 32 bits of a 64-bit process id as a signed value, so 0x100000010 becomes 16.
int32_t Low32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// Verdict 0 is allowed, 1 is denied and every other value is logged. WorkingModeFor gives 0 only
// for verdict 2, so a verdict above 2 is logged but stays in mode 1.
const char* ActionFor(uint8_t verdict) {
  return verdict == 0 ? "allowed" : verdict == 1 ? "denied" : "logged";
}
int32_t WorkingModeFor(uint8_t verdict) { return verdict == 2 ? 0 : 1; }

const char* ByVerdict(uint8_t verdict, const char* allowed, const char* denied, const char* logged) {
  return verdict == 0 ? allowed : verdict == 1 ? denied : logged;
}

// Source of exec and fs decisions (kind 0 only).
const char* DecisionSource(uint8_t kind, uint8_t verdict) {
  // Allowed decisions and all non-decision kinds carry no source. Verdict 1 gives local_deny and
  // any other non-zero verdict gives local_default.
  if (kind != 0 || verdict == 0) return "";
  return verdict == 1 ? "local_deny" : "local_default";
}

// A path field runs to its first NUL or to the whole field.
std::u16string PathUnits(const uint8_t* field, size_t max_units) {
  std::u16string units;
  for (size_t i = 0; i < max_units; ++i) {
    const char16_t unit = Read<char16_t>(field, i * 2);
    if (unit == 0) break;
    units.push_back(unit);
  }
  return units;
}

// Copies a byte-counted UTF-16 field. The length is clamped to the bound and rounded down to an
// even count: length 7 with bound 520 gives 6 bytes (3 units), and length 600 gives 520 bytes (260
// units).
std::u16string LengthUnits(const uint8_t* field, size_t length_bytes, size_t bound_bytes) {
  const size_t bytes = std::min(length_bytes, bound_bytes) & ~size_t{1};
  std::u16string units(bytes / 2, u'\0');
  if (bytes != 0) std::memcpy(units.data(), field, bytes);
  return units;
}

void Submit(const DecodeContext& context, EventRecord record) { context.producer->Submit(std::move(record)); }

// Version 2 meta record: root index, tracker, the scope event and the pump's hook.
int HandleMeta(const DecodeContext& context, const AgentScopeRecord& scope) {
  // The root index learns of the scope before the tracker runs, and before any context is looked
  // up from the index below.
  if (context.root_index) context.root_index->OnScopeRecord(scope);
  ScopeDecision decision = context.tracker->Track(scope);
  int submitted = 0;
  if (decision.event) {
    EventRecord event = *decision.event;
    // Agent context is added only for admitted scope types. The event's timestamp and ppid are
    // always replaced with the record's own values.
    if (IsAdmittedScopeType(scope.scope_type)) AttachAgentContext(event, context.root_index, scope.timestamp);
    event.timestamp = FormatEventTimestamp(scope.timestamp);
    event.ppid = Low32(scope.parent_pid);
    Submit(context, std::move(event));
    submitted = 1;
  }
  // The hook runs for every meta record that reaches here, whether or not an event was produced,
  // as long as a callable is set. The function returns 1 only when an event was submitted.
  if (context.scope_hook && *context.scope_hook) (*context.scope_hook)(scope, decision);
  return submitted;
}

// Reads the scope fields that follow the v1 layout: three 64-bit values, a FileIdentity at +24,
// then single bytes at +64 to +67 of the tail.
void ReadScopeTail(const uint8_t* record, size_t tail, AgentScopeRecord& scope) {
  scope.create_time = Read<uint64_t>(record, tail);
  scope.root_pid = Read<uint64_t>(record, tail + 8);
  scope.root_create_time = Read<uint64_t>(record, tail + 16);
  std::memcpy(&scope.identity, record + tail + 24, sizeof(FileIdentity));
  scope.scope_type = record[tail + 64];
  scope.facts = record[tail + 65];
  scope.refusal_reason = record[tail + 66];
  scope.provisional = record[tail + 67];
}

// Walks n bytes as whole records of the chosen stride and ignores a trailing partial record, so n
// = 3 * size + 5 gives three calls. Returns the sum of the callback results, or 0 when records or
// producer is null.
template <size_t kV2Bytes, size_t kV1Bytes, typename Fn>
int ForEachRecord(const uint8_t* records, size_t n, const DecodeContext& context, Fn&& fn) {
  if (records == nullptr || context.producer == nullptr) return 0;
  const size_t size = context.events_v2 ? kV2Bytes : kV1Bytes;
  const size_t count = n / size;
  int submitted = 0;
  // Each record is copied into an area the size of a v2 record, which is zeroed first. When v1
  // records are read with v2 offsets, fields past the v1 length read as zero, and no read goes
  // past the caller's buffer.
  alignas(8) uint8_t area[kV2Bytes];
  for (size_t i = 0; i < count; ++i) {
    std::memset(area, 0, sizeof(area));
    std::memcpy(area, records + i * size, size);
    submitted += fn(static_cast<const uint8_t*>(area));
  }
  return submitted;
}

std::string RemoteAddressText(uint8_t family, uint32_t v4, const uint8_t* v6, uint16_t port) {
  char text[96];
  if (family == 4) {
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u:%u", (v4 >> 24) & 0xFFu, (v4 >> 16) & 0xFFu, (v4 >> 8) & 0xFFu,
                  v4 & 0xFFu, port);
  } else if (family == 6) {
    std::snprintf(text, sizeof(text),
                  "[%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x]:%u", v6[0], v6[1],
                  v6[2], v6[3], v6[4], v6[5], v6[6], v6[7], v6[8], v6[9], v6[10], v6[11], v6[12], v6[13], v6[14],
                  v6[15], port);
  } else {
    std::snprintf(text, sizeof(text), "<family=%u>:%u", family, port);
  }
  return text;
}

// Loopback means any 127.x.x.x IPv4 address, or the IPv6 address whose first 15 bytes are zero and
// whose last byte is 1.
bool IsLoopback(uint8_t family, uint32_t v4, const uint8_t* v6) {
  if (family == 4) return (v4 >> 24) == 127;
  if (family != 6) return false;
  for (int i = 0; i < 15; ++i) {
    if (v6[i] != 0) return false;
  }
  return v6[15] == 1;
}

// Kinds 1 and 2 name their source directly and kinds 3 to 7 have none. Any other kind falls back
// to the verdict, as in DecisionSource.
const char* LocalNetSource(uint8_t kind, uint8_t verdict) {
  if (kind == 1) return "local_deny";
  if (kind == 2) return "local_default";
  if (kind >= 3 && kind <= 7) return "";
  return verdict == 0 ? "" : verdict == 1 ? "local_deny" : "local_default";
}

}  // namespace

// Joins surrogate pairs and writes each code point as 1 to 4 UTF-8 bytes. A high surrogate at the
// end or without a low one after it, or a lone low surrogate, drops the whole string. For example,
// units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four bytes.
std::string Utf16ToUtf8Units(const char16_t* units, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= count) return {};
      const uint32_t low = units[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return {};
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return {};
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string Utf16ToUtf8Bounded(const uint8_t* bytes, size_t length_bytes, size_t bound_bytes) {
  const std::u16string units = LengthUnits(bytes, length_bytes, bound_bytes);
  if (units.empty()) return {};
  return Utf16ToUtf8Units(units.data(), units.size());
}

std::string FormatEventTimestamp(uint64_t filetime) {
  char text[48];
  SYSTEMTIME st{};
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(filetime);
  ft.dwHighDateTime = static_cast<DWORD>(filetime >> 32);
  // A value before the Unix epoch, or one the system conversion rejects, is printed as the raw
  // tick count.
  if (filetime < kUnixEpochFileTime || !FileTimeToSystemTime(&ft, &st)) {
    std::snprintf(text, sizeof(text), "[ts=%llu]", static_cast<unsigned long long>(filetime));
    return text;
  }
  // The milliseconds of SYSTEMTIME are not used. They are recomputed from the ticks since the
  // epoch at 10,000 ticks per millisecond, keeping the last three digits.
  const unsigned ms = static_cast<unsigned>(((filetime - kUnixEpochFileTime) / 10000) % 1000);
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond, ms);
  return text;
}

// Reason codes 6 to 12 have names; any other value prints its number, so 3 gives reason:3.
std::string FsFailureReasonText(uint8_t reason) {
  switch (reason) {
    case 6: return "name_info:other";
    case 7: return "name_info:name_cache_miss";
    case 8: return "name_info:not_same_device";
    case 9: return "vol_map:miss";
    case 10: return "vol_map:register_fail";
    case 11: return "name_info:path_not_found";
    case 12: return "name_info:name_not_found";
    default: return "reason:" + std::to_string(reason);
  }
}

std::string MatchedRuleNameFor(const PushedGenerationListPtr& history, uint32_t rule_number, uint64_t event_time) {
  // No history or rule number 0 gives an empty name. A row whose source is not 2 also gives empty,
  // so only rows with source 2 name a match.
  if (!history || rule_number == 0) return {};
  std::optional<RuleIndexEntry> row = PushedGenerationList::RuleNameAt(history, rule_number, event_time);
  if (!row || row->source != 2) return {};
  return row->rule_id;
}

void AttachAgentContext(EventRecord& record, AgentRootIndex* root_index, uint64_t event_time) {
  if (root_index == nullptr) return;
  // Lookups use the low 32 bits of the pid, and fields that are already set are left alone.
  const uint32_t pid = static_cast<uint32_t>(record.pid);
  if (record.owner_sid.empty()) record.owner_sid = root_index->OwnerSidFor(pid, event_time);
  if (record.ancestor_chain.empty()) record.ancestor_chain = root_index->AncestorChainFor(pid, event_time);
}

void AttachCreatorContext(EventRecord& record, AgentRootIndex* root_index, uint64_t creator_pid, uint64_t event_time) {
  // Creator pid 0 is skipped. Only fields still empty are filled, so when this runs after
  // AttachAgentContext the process's own context wins.
  if (root_index == nullptr || creator_pid == 0) return;
  const auto creator = static_cast<uint32_t>(creator_pid);
  if (record.owner_sid.empty()) record.owner_sid = root_index->OwnerSidFor(creator, event_time);
  if (record.ancestor_chain.empty()) record.ancestor_chain = root_index->AncestorChainFor(creator, event_time);
}

int DecodeExecRecords(const uint8_t* records, size_t n, const DecodeContext& context) {
  return ForEachRecord<KS_EXEC_EVENT_V2_BYTES, KS_EXEC_EVENT_V1_BYTES>(records, n, context, [&](const uint8_t* r) {
    const uint64_t time = Read<uint64_t>(r, 0);
    const uint64_t parent_pid = Read<uint64_t>(r, 8);
    const uint64_t pid = Read<uint64_t>(r, 16);
    const int32_t rule = Read<int32_t>(r, 24);
    const uint8_t verdict = r[28];
    const uint8_t kind = r[29];
    const uint16_t image_len = Read<uint16_t>(r, 32);
    const uint16_t cmdline_len = Read<uint16_t>(r, 34);
    // Exit records only update the root index and are not counted as submitted.
    if (kind == KS_EXEC_EVENT_EXIT) {
      if (context.root_index) context.root_index->OnProcessExit(pid);
      return 0;
    }
    if (kind == KS_EXEC_EVENT_META) {
      // A meta record is dropped under v1. Without a tracker it falls through and is emitted as an
      // ordinary event.
      if (!context.events_v2) return 0;
      if (context.tracker) {
        AgentScopeRecord scope;
        scope.driver = static_cast<uint8_t>(DriverId::exec);
        scope.pid = pid;
        scope.parent_pid = parent_pid;
        scope.timestamp = time;
        ReadScopeTail(r, KS_EXEC_EVENT_V1_BYTES, scope);
        // The image path is byte-counted at offset 36 and bounded to the path field.
        scope.image_path = LengthUnits(r + 36, image_len, kPathBytes);
        return HandleMeta(context, scope);
      }
    }
    EventRecord event;
    // Kind 0 is a decision named by its verdict. Kinds 1 and 2 have fixed names, and any other
    // kind, including a meta record that reaches here, is process_meta.
    event.event_type = kind == 0   ? ByVerdict(verdict, "process_allowed", "process_denied", "process_logged")
                       : kind == 1 ? "process_pending"
                       : kind == 2 ? "process_rule_truncation"
                                   : "process_meta";
    event.timestamp = FormatEventTimestamp(time);
    event.pid = Low32(pid);
    event.ppid = Low32(parent_pid);
    event.target_path = Utf16ToUtf8Bounded(r + 36, image_len, kPathBytes);
    // A rule of -1 is stored as 0.
    event.rule_id = rule == -1 ? 0 : rule;
    event.action = ActionFor(verdict);
    event.working_mode = WorkingModeFor(verdict);
    event.source = DecisionSource(kind, verdict);
    // The command-line field starts at 556, right after the 520-byte image field that begins at
    // 36, and is bounded to 1,024 bytes.
    event.argv_chain = Utf16ToUtf8Bounded(r + 556, cmdline_len, kCmdlineBytes);
    // Only decisions (kind 0) look up the pushed rule name.
    if (kind == 0) event.matched_rule_id = MatchedRuleNameFor(context.push_history, static_cast<uint32_t>(rule), time);
    AttachAgentContext(event, context.root_index, time);
    AttachCreatorContext(event, context.root_index, parent_pid, time);
    Submit(context, std::move(event));
    return 1;
  });
}

int DecodeFsRecords(const uint8_t* records, size_t n, const DecodeContext& context) {
  return ForEachRecord<KS_FS_EVENT_V2_BYTES, KS_FS_EVENT_V1_BYTES>(records, n, context, [&](const uint8_t* r) {
    const uint64_t time = Read<uint64_t>(r, 0);
    const uint64_t parent_pid = Read<uint64_t>(r, 16);
    const uint64_t pid = Read<uint64_t>(r, 24);
    const uint8_t kind = r[32];
    const uint8_t verdict = r[33];
    const uint8_t op = r[34];
    const uint8_t flags = r[35];
    const uint8_t reason = r[36];
    const int32_t rule = Read<int32_t>(r, 40);
    if (kind == KS_FS_EVENT_META) {
      // As for exec, a meta record is dropped under v1 and is emitted as an ordinary event when
      // there is no tracker.
      if (!context.events_v2) return 0;
      if (context.tracker) {
        AgentScopeRecord scope;
        scope.driver = static_cast<uint8_t>(DriverId::fs);
        scope.pid = pid;
        scope.parent_pid = parent_pid;
        scope.timestamp = time;
        ReadScopeTail(r, KS_FS_EVENT_V1_BYTES, scope);
        // A meta record carries its image path in the second path field, which is NUL-terminated
        // rather than byte-counted.
        scope.image_path = PathUnits(r + 632, KS_EVENT_PATH_UNITS);
        return HandleMeta(context, scope);
      }
    }
    EventRecord event;
    switch (kind) {
      case 0: event.event_type = ByVerdict(verdict, "file_allowed", "file_denied", "file_logged"); break;
      case 1: event.event_type = "file_pending"; break;
      case 2: event.event_type = "file_vol_map_unresolved"; break;
      case 3: event.event_type = "file_name_info_fail"; break;
      case 4: event.event_type = "file_tunneling_detected"; break;
      default: event.event_type = "file_meta"; break;
    }
    event.timestamp = FormatEventTimestamp(time);
    event.pid = Low32(pid);
    event.ppid = Low32(parent_pid);
    // Two NUL-terminated path fields of 520 bytes each sit at 112 and 632; the first becomes
    // parent_path and the second target_path. An invalid UTF-16 sequence leaves that path empty.
    const std::u16string first = PathUnits(r + 112, KS_EVENT_PATH_UNITS);
    const std::u16string second = PathUnits(r + 632, KS_EVENT_PATH_UNITS);
    event.parent_path = Utf16ToUtf8Units(first.data(), first.size());
    event.target_path = Utf16ToUtf8Units(second.data(), second.size());
    // A non-zero operation is shown in hex, so op 18 gives 0x12, while 0 leaves access_mode empty.
    // The 8-byte buffer fits the longest value, 0xFF.
    if (op != 0) {
      char mode[8];
      std::snprintf(mode, sizeof(mode), "0x%X", op);
      event.access_mode = mode;
    }
    event.rule_id = rule;
    event.action = ActionFor(verdict);
    event.working_mode = WorkingModeFor(verdict);
    event.source = DecisionSource(kind, verdict);
    // With the destination flag set, target_path is also recorded as secondary_path.
    if (flags & KS_FS_EVENT_FLAG_DESTINATION) event.secondary_path = event.target_path;
    if (kind == 0) event.matched_rule_id = MatchedRuleNameFor(context.push_history, static_cast<uint32_t>(rule), time);
    // Only kinds 2 and 3 carry a failure reason.
    if (kind == 2 || kind == 3) event.attribution_source = FsFailureReasonText(reason);
    AttachAgentContext(event, context.root_index, time);
    // The command line of the acting process comes from the root index at the event time.
    if (context.root_index && event.argv_chain.empty()) {
      event.argv_chain = context.root_index->CommandLineFor(static_cast<uint32_t>(event.pid), time);
    }
    Submit(context, std::move(event));
    return 1;
  });
}

int DecodeNetRecords(const uint8_t* records, size_t n, const DecodeContext& context) {
  return ForEachRecord<KS_NET_EVENT_V2_BYTES, KS_NET_EVENT_V1_BYTES>(records, n, context, [&](const uint8_t* r) {
    const uint64_t time = Read<uint64_t>(r, 0);
    const uint64_t pid = Read<uint64_t>(r, 8);
    const uint32_t rule = Read<uint32_t>(r, 16);
    // Offsets: IPv4 at 20, the 16 IPv6 bytes at 24 to 39, the port at 40, then the protocol,
    // family, kind and verdict bytes.
    const uint32_t v4 = Read<uint32_t>(r, 20);
    const uint8_t* v6 = r + 24;
    const uint16_t port = Read<uint16_t>(r, 40);
    const uint8_t protocol = r[42];
    const uint8_t family = r[43];
    const uint8_t kind = r[44];
    const uint8_t verdict = r[45];
    if (kind == KS_NET_EVENT_META) {
      if (!context.events_v2) return 0;
      if (context.tracker) {
        AgentScopeRecord scope;
        scope.driver = static_cast<uint8_t>(DriverId::net);
        scope.pid = pid;
        // Net meta records carry the parent pid at 48 and the scope tail at 56, and have no image
        // path.
        scope.parent_pid = Read<uint64_t>(r, 48);
        scope.timestamp = time;
        ReadScopeTail(r, 56, scope);
        return HandleMeta(context, scope);
      }
    }
    EventRecord event;
    // Kind 0 and kinds above 7 are named by their verdict; the others have fixed names.
    switch (kind) {
      case 1: event.event_type = "network_denied"; break;
      case 2: event.event_type = "network_logged"; break;
      case 3: event.event_type = "network_no_pid_metadata"; break;
      case 4: event.event_type = "network_pending_resolve"; break;
      case 5: event.event_type = "network_rule_truncation"; break;
      case 6: event.event_type = "network_drop_summary"; break;
      case 7: event.event_type = "network_meta"; break;
      default:
        event.event_type = ByVerdict(verdict, "network_allowed", "network_denied", "network_logged");
        break;
    }
    event.timestamp = FormatEventTimestamp(time);
    event.pid = Low32(pid);
    event.target_path = RemoteAddressText(family, v4, v6, port);
    // Protocol 6 is TCP and 17 is UDP; any other leaves access_mode empty.
    event.access_mode = protocol == 6 ? "tcp" : protocol == 17 ? "udp" : "";
    event.rule_id = static_cast<int32_t>(rule);
    event.action = ActionFor(verdict);
    event.working_mode = WorkingModeFor(verdict);
    const bool loopback = IsLoopback(family, v4, v6);
    const NetRuleAttribution* attribution = context.net_attribution.get();
    // Only kinds 1 and 2 are matched against the organisation attribution; all other kinds take
    // their source from LocalNetSource.
    if (kind != 1 && kind != 2) {
      event.source = LocalNetSource(kind, verdict);
    } else {
      const RuleIndexEntry* row = nullptr;
      // A linear search by rule number; rule 0 never matches a row.
      if (attribution && rule != 0) {
        for (const RuleIndexEntry& entry : attribution->rows) {
          if (entry.rule_number == rule) {
            row = &entry;
            break;
          }
        }
      }
      // A row with source 1 is an organisation rule. A decision with rule 0, no row and a
      // non-loopback address counts as the organisation default only when the attribution says so.
      // Everything else is local.
      if (row && row->source == 1) {
        event.matched_rule_id = row->rule_id;
        event.source = row->deny == 1 ? "org_network_deny" : "org_network_allow";
      } else if (!row && rule == 0 && attribution && attribution->org_default && !loopback) {
        event.source = "org_network_default";
      } else {
        event.source = LocalNetSource(kind, verdict);
      }
      // rfind at position 0 tests for the org_ prefix, so only non-organisation decisions fall
      // back to the push history name.
      if (event.matched_rule_id.empty() && event.source.rfind("org_", 0) != 0) {
        event.matched_rule_id = MatchedRuleNameFor(context.push_history, rule, time);
      }
    }
    AttachAgentContext(event, context.root_index, time);
    if (context.root_index && event.argv_chain.empty()) {
      event.argv_chain = context.root_index->CommandLineFor(static_cast<uint32_t>(event.pid), time);
    }
    // For kinds 1 and 2 on a non-loopback IPv4 or IPv6 address, the DNS observer may attribute the
    // remote host. When it returns 1, the event is neither submitted here nor counted.
    if ((kind == 1 || kind == 2) && context.dns_observer && !loopback && (family == 4 || family == 6)) {
      const IpKey key = family == 4 ? IpKey::FromV4(v4) : IpKey::FromV6(v6);
      if (context.dns_observer->AttributeRemoteHost(event, static_cast<uint32_t>(event.pid), key, time) == 1) {
        return 0;
      }
    }
    Submit(context, std::move(event));
    return 1;
  });
}

int DecodeDriverRecords(DriverId driver, const uint8_t* records, size_t n, const DecodeContext& context) {
  switch (driver) {
    case DriverId::exec: return DecodeExecRecords(records, n, context);
    case DriverId::fs: return DecodeFsRecords(records, n, context);
    case DriverId::net: return DecodeNetRecords(records, n, context);
  }
  return 0;
}

}  // namespace keelstone::windows
