/*
 * Turns the exec driver's agent-tree dump into the get-watch-applist reply JSON, and builds the
 * scan-mode list of agent processes running unprotected. CollectWatchAppListRows drops rows whose
 * process is gone and fills each row's image path and owner from the attribution cache or a fresh
 * probe; it can also prune that cache. BuildWatchAppListEntries names each row after its root,
 * asking the root-facts lookup once per root when the rows alone lack a name or owner.
 * WriteWatchAppListReply filters entries and unprotected processes by the caller's scope and hands
 * them to SerializeWatchAppListStatusJson. Each text field is cut to a JSON-escaped byte budget,
 * which bounds its size in the reply.
 */
#include "service/tracking/watch_applist_reply.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "service/host/program_data.h"
#include "service/tracking/agent_root_index.h"
#include "service/tracking/utf16_text.h"

namespace keelstone::windows {

namespace {

using KeySet = std::unordered_set<ProcessKey, RootIndexKeyHash>;
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The Unix epoch as a FILETIME, in the 100 ns ticks that creation times count.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ULL;

// Folds the high 32 bits into the low 32, so both halves affect the cookie; e.g.
// 0x0000000100000002 gives 0x00000003. Distinct creation times can share a cookie.
uint32_t TaskCookie(uint64_t create_time) { return static_cast<uint32_t>(create_time ^ (create_time >> 32)); }

// Creation time as nanoseconds since the Unix epoch; any time at or before the epoch gives 0. E.g.
// kUnixEpochFileTime + 10 ticks gives 1000.
int64_t WallNanoseconds(uint64_t create_time) {
  if (create_time <= kUnixEpochFileTime) return 0;
  const uint64_t ticks = create_time - kUnixEpochFileTime;
  // A creation time past the year 2262 does not fit; it is shown as the largest value.
  constexpr uint64_t kMaxTicks = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 100;
  // Checked before multiplying, because ticks * 100 would overflow int64 beyond kMaxTicks.
  if (ticks > kMaxTicks) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ticks * 100);
}

// Needs more than four bytes, so a name that is exactly ".exe" is kept. The comparison is
// case-sensitive, so the caller lower-cases first through LowerBaseName.
std::string WithoutExeSuffix(std::string name) {
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

// Mode 0 admits everything. Mode 1 admits only an owner SID equal to the scope's and never an
// empty one, so entries whose owner stayed unknown are hidden. Any other mode admits nothing.
bool ScopeAdmits(const EventViewScope& scope, const std::string& owner_sid) {
  if (scope.mode == 0) return true;
  if (scope.mode == 1) return !owner_sid.empty() && owner_sid == scope.sid;
  return false;
}

// Passes the length explicitly, so the writer takes exactly these bytes instead of stopping at an
// embedded NUL.
void WriteString(JsonWriter& writer, const std::string& text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void WriteKey(JsonWriter& writer, const char* key) { writer.Key(key); }

}  // namespace

std::string ToUtf8(std::wstring_view text) { return WideToUtf8(std::wstring(text)); }

// Walks whole UTF-8 sequences, adding each one's escaped size, and stops at the first that would
// overflow. E.g. a"b with budget 3: a costs 1 and the quote costs 2 (total 3); b would make 4, so
// the result is a".
std::string CutJsonEscaped(std::string_view text, size_t budget) {
  size_t total = 0;
  size_t at = 0;
  while (at < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    // The length comes from the lead byte alone; a stray continuation byte (0x80 to 0xBF) is taken
    // as a two-byte lead.
    const size_t length = lead < 0x80 ? 1 : lead <= 0xDF ? 2 : lead <= 0xEF ? 3 : 4;
    // A sequence cut short by the end of the text is dropped, along with everything after it.
    if (at + length > text.size()) break;
    // Non-ASCII bytes count as themselves because the writer emits them unescaped; only ASCII
    // controls, the quote and the backslash grow.
    size_t cost = length;
    if (length == 1) {
      switch (lead) {
        case 0x08:
        case 0x09:
        case 0x0A:
        case 0x0C:
        case 0x0D:
        case 0x22:
        case 0x5C:
          cost = 2;  // \b \t \n \f \r \" \\ .
          break;
        default:
          if (lead < 0x20) cost = 6;  // \u00XX
      }
    }
    // Stops instead of skipping, so the result is always a prefix of the input.
    if (total + cost > budget) break;
    total += cost;
    at += length;
  }
  return std::string(text.substr(0, at));
}

std::vector<WatchTreeRow> CollectWatchAppListRows(AgentAttributionCache& cache, const std::vector<AgentTreeRow>& rows,
                                                  bool prune, AgentProcessProbe& probe) {
  std::vector<WatchTreeRow> collected;
  collected.reserve(rows.size());
  // Every dumped key goes into these sets, including rows later skipped as exited, so pruning
  // keeps their cache entries.
  KeySet dumped;
  KeySet dumped_roots;
  dumped.reserve(rows.size());
  for (const AgentTreeRow& row : rows) {
    const ProcessKey key{row.pid, row.create_time};
    dumped.insert(key);
    dumped_roots.insert({row.root_pid, row.root_create_time});

    WatchTreeRow out;
    const auto cached = cache.probe_results.find(key);
    // Only an alive cache entry is reused; an error entry falls through, and that process is
    // probed again on every call.
    if (cached != cache.probe_results.end() && cached->second.code == kProbeAlive) {
      out.image_path = cached->second.image_path;
      out.owner_sid = cached->second.owner_sid;
    } else {
      ProbeResult result = probe.Probe(row.pid, row.create_time);
      if (result.code == kProbeAlive) {
        // Cut to kProbeMaxPathUnits before caching, so cached and freshly probed rows carry the
        // same path.
        if (result.image_path.size() > kProbeMaxPathUnits) result.image_path.resize(kProbeMaxPathUnits);
        cache.probe_results[key] = {kProbeAlive, result.image_path, result.owner_sid};
        out.image_path = std::move(result.image_path);
        out.owner_sid = std::move(result.owner_sid);
      } else if (result.code == kProbeError) {
        // The row is still emitted, with an empty image path and owner SID.
        cache.probe_results[key] = {kProbeError, {}, {}};
      } else {
        continue;  // exited or replaced since the dump
      }
    }
    out.pid = row.pid;
    out.create_time = row.create_time;
    out.root_pid = row.root_pid;
    out.root_create_time = row.root_create_time;
    // A row is its own root only when both pid and creation time match, so a reused pid alone does
    // not count.
    out.is_root = row.pid == row.root_pid && row.create_time == row.root_create_time;
    collected.push_back(std::move(out));
  }
  // Runs after the loop, so the sets hold the whole dump before anything is erased; cache entries
  // for processes absent from this dump are dropped.
  if (prune) {
    for (auto it = cache.probe_results.begin(); it != cache.probe_results.end();) {
      // erase returns the next iterator, which keeps the walk valid while erasing.
      it = dumped.count(it->first) ? std::next(it) : cache.probe_results.erase(it);
    }
    cache.PruneExitedRoots(dumped_roots);
  }
  return collected;
}

std::vector<WindowsWatchEntry> BuildWatchAppListEntries(const std::vector<WatchTreeRow>& rows,
                                                        const WatchRootFactsLookup& lookup) {
  struct RootRecord {
    std::string name;
    std::string owner_sid;
  };
  // Root names come only from root rows in this list; any other root goes through
  // lookup_root_facts.
  std::unordered_map<ProcessKey, RootRecord, RootIndexKeyHash> root_rows;
  for (const WatchTreeRow& row : rows) {
    if (!row.is_root) continue;
    // A root whose probe failed has an empty name and SID here, so its rows also go to the lookup.
    root_rows[{row.pid, row.create_time}] = {StripExeSuffix(LowerBaseName(ToUtf8(row.image_path))), row.owner_sid};
  }
  // One question per root and build.
  std::unordered_map<ProcessKey, WatchRootFacts, RootIndexKeyHash> looked_up;
  // Memoised per root, so the first call fixes the facts that later rows of the same root reuse.
  // The returned reference survives later emplaces because unordered_map never moves its elements
  // on rehash.
  auto lookup_root_facts = [&](const ProcessKey& root, bool not_among_rows) -> const WatchRootFacts& {
    auto it = looked_up.find(root);
    if (it != looked_up.end()) return it->second;
    WatchRootFacts facts;
    // With no lookup, the facts stay empty and rows keep whatever the root row gave.
    if (lookup) facts = lookup(root.pid, root.create_time, not_among_rows);
    // A root that is present among the rows is still running, whatever the lookup reports.
    if (!not_among_rows) facts.root_exited = false;
    return looked_up.emplace(root, std::move(facts)).first->second;
  };

  std::vector<WindowsWatchEntry> entries;
  entries.reserve(rows.size());
  for (const WatchTreeRow& row : rows) {
    const ProcessKey root{row.root_pid, row.root_create_time};
    const auto recorded = root_rows.find(root);
    const bool not_among_rows = recorded == root_rows.end();
    std::string name = not_among_rows ? std::string() : recorded->second.name;
    std::string owner_sid = not_among_rows ? std::string() : recorded->second.owner_sid;
    bool root_exited = false;
    // The lookup is consulted only when the root row leaves the name or owner empty, e.g. a root
    // missing from the dump or one whose probe failed.
    if (name.empty() || owner_sid.empty()) {
      const WatchRootFacts& facts = lookup_root_facts(root, not_among_rows);
      if (name.empty() && !facts.name.empty()) {
        name = facts.name;
        // root_exited is taken only together with a looked-up name for a root absent from the
        // rows; a root named by its own row never shows as exited.
        if (not_among_rows) root_exited = facts.root_exited;
      }
      // The owner may stay empty, which hides the entry from a mode-1 scope.
      if (owner_sid.empty()) owner_sid = facts.owner_sid;
    }

    WindowsWatchEntry entry;
    const std::string path = ToUtf8(row.image_path);
    // Each text field is cut on its own to kWatchFieldBudget escaped bytes, so one long path
    // cannot crowd out the other fields.
    entry.ancestor_root = CutJsonEscaped(name, kWatchFieldBudget);
    entry.canonical_name = CutJsonEscaped(WithoutExeSuffix(LowerBaseName(path)), kWatchFieldBudget);
    // Pids are narrowed to 32 bits for the reply.
    entry.pid = static_cast<uint32_t>(row.pid);
    entry.task_cookie = TaskCookie(row.create_time);
    entry.process_path = CutJsonEscaped(path, kWatchFieldBudget);
    entry.is_root = row.is_root;
    entry.root_exited = root_exited;
    entry.root_pid = static_cast<uint32_t>(row.root_pid);
    entry.root_task_cookie = TaskCookie(row.root_create_time);
    // Uses the row's own creation time, not its root's.
    entry.added_wall_ns = WallNanoseconds(row.create_time);
    // Stores the root's owner rather than the row's own, so scoping follows the whole agent tree.
    entry.owner_sid = std::move(owner_sid);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Writes compact JSON with keys in a fixed order. owner_sid and create_time are never written,
// because they serve only scoping.
std::string SerializeWatchAppListStatusJson(const std::vector<WindowsWatchEntry>& entries,
                                            const WatchListAvailability& availability, const ScanModeReply* scan) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  WriteKey(writer, "schema_version");
  writer.Uint(1);
  WriteKey(writer, "availability");
  writer.StartObject();
  WriteKey(writer, "state");
  WriteString(writer, availability.state);
  WriteKey(writer, "source");
  WriteString(writer, availability.source);
  WriteKey(writer, "reason");
  WriteString(writer, availability.reason);
  writer.EndObject();
  WriteKey(writer, "entries");
  writer.StartArray();
  for (const WindowsWatchEntry& entry : entries) {
    writer.StartObject();
    WriteKey(writer, "ancestor_root");
    WriteString(writer, entry.ancestor_root);
    WriteKey(writer, "canonical_name");
    WriteString(writer, entry.canonical_name);
    WriteKey(writer, "pid");
    writer.Uint(entry.pid);
    WriteKey(writer, "task_cookie");
    writer.Uint(entry.task_cookie);
    WriteKey(writer, "process_path");
    WriteString(writer, entry.process_path);
    WriteKey(writer, "is_root");
    writer.Bool(entry.is_root);
    WriteKey(writer, "root_exited");
    writer.Bool(entry.root_exited);
    WriteKey(writer, "root_pid");
    writer.Uint(entry.root_pid);
    WriteKey(writer, "root_task_cookie");
    writer.Uint(entry.root_task_cookie);
    WriteKey(writer, "added_wall_ns");
    writer.Int64(entry.added_wall_ns);
    writer.EndObject();
  }
  writer.EndArray();
  // source_mode and unprotected_reason appear whenever scan is given. The unprotected array
  // appears only when list_available is set, so a client can tell an unavailable list (key absent)
  // from an empty one.
  if (scan != nullptr) {
    WriteKey(writer, "source_mode");
    writer.String("scan");
    WriteKey(writer, "unprotected_reason");
    WriteString(writer, scan->unprotected_reason);
    if (scan->list_available) {
      WriteKey(writer, "unprotected");
      writer.StartArray();
      for (const UnprotectedProcess& process : scan->unprotected) {
        writer.StartObject();
        WriteKey(writer, "names");
        writer.StartArray();
        for (const std::string& name : process.names) WriteString(writer, name);
        writer.EndArray();
        WriteKey(writer, "pid");
        writer.Uint(process.pid);
        WriteKey(writer, "process_path");
        WriteString(writer, process.process_path);
        writer.EndObject();
      }
      writer.EndArray();
    }
  }
  writer.EndObject();
  // GetSize gives the exact byte length of the serialised text.
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Entries are filtered by their root's owner SID and unprotected processes by their own. Filtered
// copies are serialised, and the caller's lists are left untouched.
std::string WriteWatchAppListReply(const std::vector<WindowsWatchEntry>& entries,
                                   const WatchListAvailability& availability, const ScanModeReply* scan,
                                   const EventViewScope& scope) {
  std::vector<WindowsWatchEntry> admitted;
  for (const WindowsWatchEntry& entry : entries) {
    if (ScopeAdmits(scope, entry.owner_sid)) admitted.push_back(entry);
  }
  // Without a scan, the scan section is left out entirely.
  if (scan == nullptr) return SerializeWatchAppListStatusJson(admitted, availability, nullptr);
  ScanModeReply scoped;
  scoped.unprotected_reason = scan->unprotected_reason;
  scoped.list_available = scan->list_available;
  for (const UnprotectedProcess& process : scan->unprotected) {
    if (ScopeAdmits(scope, process.owner_sid)) scoped.unprotected.push_back(process);
  }
  return SerializeWatchAppListStatusJson(admitted, availability, &scoped);
}

// E.g. "disarmed" with break glass active gives break_glass, "ok" with generation 0 gives
// no_exec_policy, and "ok" with no generation gives none.
UnprotectedReason UnprotectedReasonFor(std::string_view availability_state, std::optional<uint64_t> exec_generation,
                                       bool break_glass_active) {
  if (availability_state == "disarmed") {
    return break_glass_active ? UnprotectedReason::break_glass : UnprotectedReason::gate_off;
  }
  if (availability_state == "exec_not_running") return UnprotectedReason::drivers_stopped;
  // Generation 0 counts only when present. A missing generation means the dump failed or the
  // driver takes no agent tree, which says nothing about policy.
  if (availability_state == "ok" && exec_generation && *exec_generation == 0) return UnprotectedReason::no_exec_policy;
  return UnprotectedReason::none;
}

const char* UnprotectedReasonName(UnprotectedReason reason) {
  switch (reason) {
    case UnprotectedReason::none:
      return "";
    case UnprotectedReason::break_glass:
      return "break_glass";
    case UnprotectedReason::gate_off:
      return "gate_off";
    case UnprotectedReason::drivers_stopped:
      return "drivers_stopped";
    case UnprotectedReason::no_exec_policy:
      return "no_exec_policy";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

std::vector<UnprotectedProcess> ScanUnprotectedAgentProcesses(const AgentPatternTable& patterns,
                                                              const std::vector<applist::AppListEntry>& agents,
                                                              const BackfillEnumerator& enumerator,
                                                              const BackfillNormaliser& normaliser,
                                                              const OwnerSidLookup& owner_sid, bool* enumerated) {
  // Without an enumerator there are no candidates, and enumerated is set to false.
  std::vector<BackfillCandidate> candidates;
  if (enumerator) candidates = enumerator();
  // An enumerator that returns an empty list also reads as not enumerated.
  if (enumerated != nullptr) *enumerated = !candidates.empty();

  std::vector<UnprotectedProcess> found;
  std::vector<std::string> names;
  for (const BackfillCandidate& candidate : candidates) {
    const std::wstring path = normaliser ? normaliser(candidate.image_path) : candidate.image_path;
    names.clear();
    // The patterns see the normalised path as UTF-16; a match that yields no agent names is
    // skipped.
    if (!patterns.Matches(WideToUtf16(path), &names) || names.empty()) continue;
    UnprotectedProcess process;
    for (const std::string& name : names) {
      std::string shown = name;
      // The first agent with this name decides: its non-empty display name replaces the name,
      // otherwise the pattern's name stays.
      for (const applist::AppListEntry& agent : agents) {
        if (agent.name != name) continue;
        if (agent.display_name && !agent.display_name->empty()) shown = *agent.display_name;
        break;
      }
      process.names.push_back(std::move(shown));
    }
    process.pid = static_cast<uint32_t>(candidate.pid);
    process.create_time = candidate.create_time;
    // The path is not cut to the field budget here.
    process.process_path = ToUtf8(path);
    // Without an owner lookup the SID stays empty, so a mode-1 scope hides the process.
    if (owner_sid) process.owner_sid = owner_sid(candidate.pid, candidate.create_time);
    found.push_back(std::move(process));
  }
  return found;
}

}  // namespace keelstone::windows
