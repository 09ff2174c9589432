// The organisation's rules in the kernel: the process rules in proc_acl_map, the file rules as
// per-process entries written at each program start and swept once the process is gone, and the
// two configuration maps.
#include <bpf/bpf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <rapidjson/document.h>

#include "core/json_read.h"
#include "core/path_hash.h"
#include "core/wildcard_match.h"
#include "linux/bpf/keelstone_abi.h"
#include "linux/daemon/bpf_manager.h"
#include "linux/daemon/bpf_manager_loaded.h"
#include "linux/daemon/bpf_map_clear.h"
#include "linux/daemon/daemon_log.h"
#include "linux/daemon/file_acl.h"
#include "linux/daemon/process_acl.h"

namespace {

// Longest ancestor directory the rename guard keys: the kernel hashes only 64 bytes.
constexpr size_t kGuardAncestorMax = 64;

// Null when the value is not an object or lacks the member, so callers can probe arbitrary JSON
// without checking types first.
const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  const auto it = object.FindMember(name);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

// Also null when the member exists but is not a string.
const char* StringMember(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = Member(object, name);
  return value != nullptr && value->IsString() ? value->GetString() : nullptr;
}

// Used in log lines that may be written before any tier has been chosen.
const char* TierName(const keelstone::MapSizingTier& tier) { return tier.name != nullptr ? tier.name : "(unset)"; }

// "/a", "/a/b" for "/a/b/c": every proper ancestor directory, empty pieces dropped.
std::vector<std::string> ProperAncestors(const std::string& path) {
  // First pass: split on '/', dropping empty pieces, so "/a//b/" yields "a" and "b".
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > at) pieces.push_back(path.substr(at, end - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  std::vector<std::string> out;
  std::string prefix;
  // Stops one short of the last piece, so the path itself is never included: "/a" yields nothing,
  // "/a/b/c" yields "/a" and "/a/b". Each prefix starts with "/".
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    prefix += "/" + pieces[i];
    out.push_back(prefix);
  }
  return out;
}

}  // namespace

// An empty text leaves the current process rules in the map rather than clearing them.
int BpfManager::SyncProcessACL(const std::string& process_acl_json) {
  if (setup_blocked_ || process_acl_json.empty()) return 0;
  return UpdateProcessACLMap(process_acl_json);
}

// Returns -1 without touching the map when it is absent, the text fails strict parsing or "rules"
// is not an array. Past that point it returns 0, and skipped rules and failed writes are only
// logged.
int BpfManager::UpdateProcessACLMap(const std::string& process_acl_json) {
  const int fd = loaded_->proc_acl_map;
  if (fd < 0) return -1;
  rapidjson::Document doc;
  if (!keelstone::ParseJsonStrict(doc, process_acl_json.c_str(), process_acl_json.size())) return -1;
  const rapidjson::Value* rules = Member(doc, "rules");
  if (rules == nullptr || !rules->IsArray()) return -1;

  // The new entries are written over the old ones, and only then are the keys outside the new
  // set deleted: emptying the map first would leave every parent unrestricted meanwhile, while
  // the kernel reads it.
  std::map<uint32_t, std::string> taken;
  for (rapidjson::SizeType i = 0; i < rules->Size(); ++i) {
    const rapidjson::Value& rule = (*rules)[i];
    const rapidjson::Value* enabled = Member(rule, "enabled");
    const rapidjson::Value* parent = Member(rule, "parent");
    // Only rules whose "enabled" is literally true and whose parent has a string path are kept.
    if (enabled == nullptr || !enabled->IsTrue() || parent == nullptr) continue;
    const char* parent_path = StringMember(*parent, "path");
    if (parent_path == nullptr) continue;
    if (PathHasWildcard(parent_path)) {
      log_printf("BPF: ERROR: rule %u skipped — wildcard in parent path \"%s\" is not supported on Linux BPF (see "
                 "docs/policy-authoring-guide.md)\n",
                 i, parent_path);
      continue;
    }
    // The basename is the text after the last '/'; a path such as "/usr/bin/" has an empty
    // basename and is skipped.
    const std::string full(parent_path);
    const size_t slash = full.rfind('/');
    const std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
    if (full.empty() || base.empty()) {
      log_printf("BPF: WARNING: rule %u skipped — parent path \"%s\" has no basename component\n", i, parent_path);
      continue;
    }
    // The kernel sees the executable's name only as far as a task name holds it.
    const uint32_t key = HashPath(base.substr(0, 15).c_str());
    // Parents whose truncated basenames hash the same conflict: "/opt/x/longprocessname_v2" and
    // "/srv/longprocessname_v3" both truncate to "longprocessname", so the later rule is skipped.
    // The same full path repeated is not a conflict; the later rule overwrites the earlier one's
    // value.
    const auto earlier = taken.find(key);
    if (earlier != taken.end() && earlier->second != full) {
      log_printf("BPF: ERROR: rule %u skipped — parent path \"%s\" collides on basename with earlier rule's parent "
                 "\"%s\" (kernel can only see comm, not full path — both rules would match the same processes)\n",
                 i, parent_path, earlier->second.c_str());
      continue;
    }
    taken[key] = full;

    // Zero-initialised: rule_id stays 0 when "id" is missing or not an int64, and a larger id is
    // truncated to 32 bits.
    proc_acl_value value{};
    const rapidjson::Value* id = Member(rule, "id");
    if (id != nullptr && id->IsInt64()) value.rule_id = static_cast<uint32_t>(id->GetInt64());
    const rapidjson::Value* children = Member(rule, "allowed_children");
    if (children != nullptr && children->IsArray()) {
      // At most KS_PROC_ACL_CHILDREN children are stored and any further ones are dropped
      // silently; skipped children take no slot.
      for (rapidjson::SizeType j = 0; j < children->Size() && value.child_count < KS_PROC_ACL_CHILDREN; ++j) {
        const char* child = StringMember((*children)[j], "path");
        if (child == nullptr) continue;
        if (PathHasWildcard(child)) {
          log_printf("BPF: ERROR: rule %u child %u skipped — wildcard in child path \"%s\" is not supported on Linux "
                     "BPF. Expand to concrete paths or target only macOS devices with this rule.\n",
                     i, j, child);
          continue;
        }
        value.child_hash[value.child_count++] = HashPath(child);
      }
    }
    // BPF_ANY creates or overwrites in place, so the kernel never sees this parent without an
    // entry.
    if (bpf_map_update_elem(fd, &key, &value, BPF_ANY) != 0) {
      log_printf("BPF: WARNING: bpf_map_update_elem failed for rule %u (map full?)\n", i);
    }
  }

  // Keys of the previous set that the new one lacks.
  std::vector<uint32_t> stale;
  // Walks every key and collects those not written above. Collection stops at kMapClearBound, so
  // stale keys beyond that bound stay until a later update.
  uint32_t previous = 0;
  uint32_t key = 0;
  bool have_previous = false;
  while (stale.size() < static_cast<size_t>(keelstone::kMapClearBound) &&
         bpf_map_get_next_key(fd, have_previous ? &previous : nullptr, &key) == 0) {
    if (taken.find(key) == taken.end()) stale.push_back(key);
    previous = key;
    have_previous = true;
  }
  for (uint32_t old : stale) {
    // ENOENT means the key is already gone, which is not treated as a failure.
    if (bpf_map_delete_elem(fd, &old) != 0 && errno != ENOENT) {
      log_printf("BPF: WARNING: proc_acl_map delete of a removed parent failed: errno=%d\n", errno);
    }
  }
  (void)ClearDecisionCache();
  log_printf("BPF: updated process ACL map (%u rules)\n", rules->Size());
  return 0;
}

// -1 only when the map is absent; ClearMap's own result is ignored. It runs after every
// process-rule update.
int BpfManager::ClearDecisionCache() {
  if (loaded_->decision_cache < 0) return -1;
  (void)keelstone::ClearMap(loaded_->decision_cache, "decision_cache");
  return 0;
}

// Only stores the text; rules reach the kernel per process, at that process's next program-start
// event. Processes already running keep whatever entries they have, and an empty text stops
// further installs.
int BpfManager::SyncFileACL(const std::string& file_acl_json) {
  if (setup_blocked_) return 0;
  std::lock_guard<std::mutex> lock(file_acl_mutex_);
  file_acl_json_ = file_acl_json;
  return 0;
}

int BpfManager::AddFileACLForPid(uint32_t pid, uint64_t cookie, const char* program_path,
                                 const std::string& file_acl_json) {
  Loaded& l = *loaded_;
  if (pid == 0) {
    log_printf("BPF: WARNING: AddFileACLForPid called with pid=0, ignoring (would create un-sweepable entry)\n");
    return -1;
  }
  // -1 when there are no rules, no program path or no pid_monitored map; nothing is written then.
  if (file_acl_json.empty() || program_path == nullptr || l.pid_monitored < 0) return -1;
  // Every program start reads the rules: the text is parsed once per change.
  if (parsed_file_acl_ == nullptr || parsed_file_acl_->text != file_acl_json) {
    auto parsed = std::make_unique<ParsedFileAcl>();
    parsed->text = file_acl_json;
    parsed->ok = keelstone::ParseJsonStrict(parsed->doc, file_acl_json.c_str(), file_acl_json.size());
    parsed_file_acl_ = std::move(parsed);
  }
  // A text that failed to parse stays cached with ok false, so each start returns -1 without
  // reparsing until the text changes.
  if (!parsed_file_acl_->ok) return -1;
  const rapidjson::Document& doc = parsed_file_acl_->doc;

  // Any value other than "log" or "allow", or a missing one, leaves default_action at 0.
  uint8_t default_action = 0;
  if (const char* action = StringMember(doc, "default_action"); action != nullptr) {
    if (strcmp(action, "log") == 0) default_action = 1;
    if (strcmp(action, "allow") == 0) default_action = 2;
  }
  const rapidjson::Value* rules = Member(doc, "rules");
  // With no rules the process is left unmonitored and the call still succeeds.
  if (rules == nullptr || !rules->IsArray() || rules->Empty()) return 0;

  bool applied = false;
  bool has_deny = false;
  uint32_t rule_id = 0;
  for (rapidjson::SizeType i = 0; i < rules->Size(); ++i) {
    const rapidjson::Value& rule = (*rules)[i];
    const rapidjson::Value* process = Member(rule, "process");
    const char* pattern = process != nullptr ? StringMember(*process, "path") : nullptr;
    // Every rule whose process pattern matches contributes entries. rule_id comes from the last
    // matching rule that has an int64 id.
    if (pattern == nullptr || !keelstone::WildcardMatchI(pattern, program_path)) continue;
    applied = true;
    const rapidjson::Value* id = Member(rule, "id");
    if (id != nullptr && id->IsInt64()) rule_id = static_cast<uint32_t>(id->GetInt64());

    // Within a rule, allowed paths are installed before denied ones.
    for (const bool deny : {false, true}) {
      const rapidjson::Value* list = Member(rule, deny ? "denied_paths" : "allowed_paths");
      if (list == nullptr || !list->IsArray()) continue;
      for (const rapidjson::Value& entry : list->GetArray()) {
        const char* path = StringMember(entry, "path");
        const char* access_word = StringMember(entry, "access");
        if (path == nullptr || access_word == nullptr) continue;
        // An access mode of 0 means the word was not recognised.
        const uint8_t access = CFileACL::ParseAccessMode(access_word);
        if (access == 0) {
          log_printf(deny ? "BPF: WARNING: rule %u denied_path \"%s\" for PID %u skipped — invalid access mode \"%s\"\n"
                          : "BPF: WARNING: rule %u path \"%s\" for PID %u skipped — invalid access mode \"%s\"\n",
                     i, path, pid, access_word);
          continue;
        }
        if (PathHasWildcard(path)) {
          if (deny) {
            log_printf("BPF: ERROR: rule %u denied_path \"%s\" for PID %u skipped — wildcards not supported on Linux "
                       "BPF (see docs/policy-authoring-guide.md).\n",
                       i, path, pid);
          } else {
            log_printf("BPF: ERROR: rule %u path \"%s\" for PID %u skipped — wildcard paths are not supported on "
                       "Linux BPF (see docs/policy-authoring-guide.md). This rule will have no effect on this "
                       "device.\n",
                       i, path, pid);
          }
          continue;
        }
        if (*path == '\0') continue;
        // The cookie in the key keeps the entries of an earlier program in the same pid apart, so
        // the sweep can drop them after an exec.
        const path_allow_key key{pid, HashPath(path), cookie};
        if (!deny) {
          if (bpf_map_update_elem(l.pid_path_allow, &key, &access, BPF_ANY) != 0) {
            const int err = errno;
            // Atomic because BpfMapStats reads it from another thread.
            l.pid_path_allow_exhausted.fetch_add(1);
            log_printf("BPF: ERROR: pid_path_allow install failed pid=%u rule=%u path=\"%s\" errno=%d tier=%s "
                       "capacity=%u — map likely full. Enforcement for this entry is NOT active. Raise tier via "
                       "KEELSTONE_BPF_MAP_TIER=C or investigate fork storm.\n",
                       pid, i, path, err, TierName(l.tier), l.tier.pid_path_allow);
          } else {
            // The tracker keeps the hash so the sweep can later find and delete this entry.
            tracker_.Record(pid, cookie, key.path_hash);
          }
          continue;
        }
        if (l.pid_path_deny < 0) continue;
        if (bpf_map_update_elem(l.pid_path_deny, &key, &access, BPF_ANY) != 0) {
          const int err = errno;
          l.pid_path_deny_exhausted.fetch_add(1);
          log_printf("BPF: ERROR: pid_path_deny install failed pid=%u rule=%u path=\"%s\" errno=%d tier=%s "
                     "capacity=%u — map likely full. Deny rule is NOT active (fail-open for this entry). Raise tier "
                     "via KEELSTONE_BPF_MAP_TIER=C or investigate fork storm.\n",
                     pid, i, path, err, TierName(l.tier), l.tier.pid_path_deny);
          continue;
        }
        tracker_.Record(pid, cookie, key.path_hash);
        // Set only after a deny entry was really written, so pid_monitored flags denies only when
        // one exists.
        has_deny = true;
        if (l.pid_rename_guard < 0) continue;
        // Each ancestor directory of a denied path gets a rename entry: "/home/u/secret.txt"
        // guards "/home" and "/home/u". Ancestors longer than kGuardAncestorMax are skipped.
        for (const std::string& ancestor : ProperAncestors(path)) {
          if (ancestor.size() > kGuardAncestorMax) continue;
          const path_allow_key guard{pid, HashPath(ancestor.c_str()), cookie};
          const uint8_t rename = KS_ACCESS_RENAME;
          if (bpf_map_update_elem(l.pid_rename_guard, &guard, &rename, BPF_ANY) != 0) {
            const int err = errno;
            l.pid_rename_guard_exhausted.fetch_add(1);
            log_printf("BPF: ERROR: pid_rename_guard install failed pid=%u ancestor=\"%s\" errno=%d — ancestor-rename "
                       "guard NOT active for this dir (fail-open for renaming it; real deny unaffected). Raise tier "
                       "via KEELSTONE_BPF_MAP_TIER=C.\n",
                       pid, ancestor.c_str(), err);
          } else {
            tracker_.Record(pid, cookie, guard.path_hash);
          }
        }
      }
    }
  }
  // No matching rule means no pid_monitored entry, even if the default action is set.
  if (!applied) return 0;
  // Written after every path entry: the kernel starts judging the process once this exists.
  const pid_monitored_value value{cookie, default_action, static_cast<uint8_t>(has_deny ? 1 : 0), 0, rule_id};
  if (bpf_map_update_elem(l.pid_monitored, &pid, &value, BPF_ANY) != 0) {
    const int err = errno;
    l.pid_monitored_exhausted.fetch_add(1);
    log_printf("BPF: ERROR: pid_monitored install failed pid=%u rule=%d errno=%d tier=%s capacity=%u — map likely "
               "full. No enforcement for this PID. Raise tier via KEELSTONE_BPF_MAP_TIER=C or investigate fork "
               "storm.\n",
               pid, static_cast<int>(rule_id), err, TierName(l.tier), l.tier.pid_monitored);
  } else {
    tracker_.RecordPid(pid, cookie);
  }
  return 0;
}

// The tracker keeps hashes without noting which map holds them, so each hash is deleted from all
// three maps and ENOENT is expected. A false result keeps the tracker's entries for the next
// sweep.
bool BpfManager::DeleteCookieEntries(uint32_t pid, uint64_t cookie, const std::vector<uint32_t>& hashes) {
  const Loaded& l = *loaded_;
  bool complete = true;
  const std::pair<int, const char*> maps[] = {
      {l.pid_path_allow, "pid_path_allow"}, {l.pid_path_deny, "pid_path_deny"}, {l.pid_rename_guard, "pid_rename_guard"}};
  for (uint32_t hash : hashes) {
    const path_allow_key key{pid, hash, cookie};
    for (const auto& [fd, name] : maps) {
      if (fd < 0) continue;
      if (bpf_map_delete_elem(fd, &key) != 0 && errno != ENOENT) {
        log_printf("BPF: WARNING: %s delete failed for pid=%u hash=0x%08x cookie=0x%llx: errno=%d — will retry next "
                   "sweep\n",
                   name, pid, hash, static_cast<unsigned long long>(cookie), errno);
        complete = false;
      }
    }
  }
  return complete;
}

int BpfManager::SweepDeadPids() {
  const Loaded& l = *loaded_;
  // pid_rename_guard is not checked here; its entries are removed only with the others.
  if (l.pid_monitored < 0 && l.pid_path_allow < 0 && l.pid_path_deny < 0) return 0;
  int cleaned = 0;
  int retry = 0;
  for (uint32_t pid : tracker_.TrackedPids()) {
    if (pid == 0) continue;
    char proc[32];
    snprintf(proc, sizeof proc, "/proc/%u", pid);
    struct stat st{};
    // A missing /proc entry means the process has exited: all its cookies' entries and its
    // pid_monitored entry are deleted.
    if (stat(proc, &st) != 0) {
      bool complete = true;
      for (uint64_t cookie : tracker_.CookiesForPid(pid)) {
        if (!DeleteCookieEntries(pid, cookie, tracker_.GetEntriesByCookie(pid, cookie))) complete = false;
      }
      if (l.pid_monitored >= 0 && bpf_map_delete_elem(l.pid_monitored, &pid) != 0 && errno != ENOENT) {
        log_printf("BPF: WARNING: pid_monitored delete failed for pid=%u: errno=%d — will retry next sweep\n", pid,
                   errno);
        complete = false;
      }
      // The tracker forgets the pid only when every delete succeeded, so a partial cleanup is
      // retried in 30 seconds.
      if (complete) {
        (void)tracker_.RemovePidAllCookies(pid);
        ++cleaned;
      } else {
        ++retry;
      }
      continue;
    }
    pid_monitored_value current{};
    // For a live pid, the cookie in pid_monitored is the current program's; the pid is skipped if
    // it has no entry.
    if (l.pid_monitored < 0 || bpf_map_lookup_elem(l.pid_monitored, &pid, &current) != 0) continue;
    for (uint64_t cookie : tracker_.CookiesForPid(pid)) {
      // Any other cookie belongs to a program the process has since replaced by exec, so its
      // entries are removed.
      if (cookie == current.cookie) continue;
      if (DeleteCookieEntries(pid, cookie, tracker_.GetEntriesByCookie(pid, cookie))) {
        (void)tracker_.RemovePidCookie(pid, cookie);
        ++cleaned;
      } else {
        ++retry;
      }
    }
  }
  if (cleaned != 0 || retry != 0) {
    log_printf("BPF: sweep cleaned=%d retry=%d tracked=%zu\n", cleaned, retry, tracker_.Size());
  }
  // Counts dead pids and replaced cookies cleaned, not map entries.
  return cleaned;
}

// Empties the four per-process maps, ignoring ClearMap's results. LoadAndAttach calls it right
// after the file object attaches, before the process-start callback exists.
int BpfManager::FlushFileMaps() {
  const Loaded& l = *loaded_;
  (void)keelstone::ClearMap(l.pid_monitored, "pid_monitored (flush)");
  (void)keelstone::ClearMap(l.pid_path_allow, "pid_path_allow (flush)");
  (void)keelstone::ClearMap(l.pid_path_deny, "pid_path_deny (flush)");
  (void)keelstone::ClearMap(l.pid_rename_guard, "pid_rename_guard (flush)");
  return 0;
}

int BpfManager::WriteConfigMaps(int working_mode, uint32_t break_glass) {
  // Both objects read their settings from key 0 of their config map.
  const config_value value{working_mode, break_glass};
  const uint32_t key = 0;
  int rc = 0;
  for (int fd : {loaded_->config_map, loaded_->file_config_map}) {
    // The OR is nonzero if either write failed; an absent map counts as no failure.
    if (fd >= 0) rc |= bpf_map_update_elem(fd, &key, &value, BPF_ANY);
  }
  return rc;
}

void BpfManager::SyncAgentSettings(int working_mode, bool break_glass_active) {
  if (setup_blocked_) return;
  (void)WriteConfigMaps(working_mode, break_glass_active ? 1 : 0);
  // The publication's flip rewrites the same entry from a value it read first; under the AppList
  // mutex neither can undo the other (a lost pause, or the kernel sent back to the old slot).
  std::lock_guard<std::mutex> lock(applist_mutex_);
  (void)keelstone::applist::UpdateApplistBreakGlass(loaded_->applist_config, break_glass_active);
}

// Unlike SyncAgentSettings it runs even when setup is blocked, and it returns the combined result
// of all writes.
int BpfManager::UpdateConfig(int working_mode, int break_glass) {
  int rc = WriteConfigMaps(working_mode, static_cast<uint32_t>(break_glass));
  std::lock_guard<std::mutex> lock(applist_mutex_);
  rc |= keelstone::applist::UpdateApplistBreakGlass(loaded_->applist_config, break_glass != 0);
  return rc;
}

// The device and inode of /proc/self/ns/pid identify the daemon's pid namespace. A failed stat
// leaves both maps unwritten.
int BpfManager::WritePidNamespace() {
  struct stat st{};
  if (stat("/proc/self/ns/pid", &st) != 0) {
    log_printf("BPF: WARNING: cannot read the daemon's pid namespace (errno=%d); programs key kernel pids\n", errno);
    return -1;
  }
  const pidns_value value{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  const uint32_t key = 0;
  int rc = 0;
  // Written to key 0 of each object's pidns_config; an absent map is skipped.
  for (int fd : {loaded_->proc_pidns, loaded_->file_pidns}) {
    if (fd >= 0) rc |= bpf_map_update_elem(fd, &key, &value, BPF_ANY);
  }
  return rc;
}

// The descriptors stay the test's, and Close only resets them to -1.
void BpfManager::UseOrgMapsForTest(const OrgMapFds& fds) {
  Loaded& l = *loaded_;
  l.proc_acl_map = fds.proc_acl_map;
  l.decision_cache = fds.decision_cache;
  l.config_map = fds.config_map;
  l.pid_monitored = fds.pid_monitored;
  l.pid_path_allow = fds.pid_path_allow;
  l.pid_path_deny = fds.pid_path_deny;
  l.pid_rename_guard = fds.pid_rename_guard;
  l.file_config_map = fds.file_config_map;
}
