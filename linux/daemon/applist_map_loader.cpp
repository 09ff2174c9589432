#include "linux/daemon/applist_map_loader.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "linux/daemon/applist_bpf_compiler.h"
#include "linux/daemon/daemon_log.h"

namespace keelstone::applist {

namespace {

// The bound of one walk over an agent set; the kernel's sets are far smaller.
constexpr size_t kPresenceWalkMax = 65536;

// Brings a presence set to exactly `hashes` without a moment in which a kept member is missing:
// the new members go in first, and only then do the keys outside the new set leave. An agent
// that starts meanwhile is found either way, and a blocked agent stays blocked throughout.
void RefillPresenceSet(int fd, const std::vector<uint32_t>& hashes) {
  const uint8_t present = 1;
  for (uint32_t hash : hashes) {
    if (bpf_map_update_elem(fd, &hash, &present, BPF_ANY) != 0) {
      log_printf("applist: presence-set insert failed (hash=%u): %s\n", hash, strerror(errno));
    }
  }
  const std::unordered_set<uint32_t> keep(hashes.begin(), hashes.end());
  // Collect before deleting: a walk that deletes the key it stands on starts over.
  std::vector<uint32_t> stale;
  uint32_t key = 0;
  uint32_t next = 0;
  const void* from = nullptr;
  for (size_t walked = 0; walked < kPresenceWalkMax && bpf_map_get_next_key(fd, from, &next) == 0; ++walked) {
    if (keep.count(next) == 0) stale.push_back(next);
    key = next;
    from = &key;
  }
  for (uint32_t hash : stale) (void)bpf_map_delete_elem(fd, &hash);
}

// The object's row type, for the inner maps. The outer maps' template carries the object's BTF
// (libbpf gives it to the template, not to the outer maps themselves). Kernels before the BTF
// field records (Debian's 6.1 among them) compare the special-field offsets an inner map derives
// from its BTF with the template's, and a map without BTF differs there, so the kernel refuses
// it. An inner map carrying the same key and value types matches on every kernel. The types are
// read through `types_fd`, a map of the same object that has them.
class InnerTypes {
 public:
  explicit InnerTypes(int types_fd) {
    if (types_fd < 0) return;
    bpf_map_info info{};
    uint32_t length = sizeof info;
    if (bpf_obj_get_info_by_fd(types_fd, &info, &length) != 0 || info.btf_id == 0) return;
    btf* types = btf__load_from_kernel_by_id(info.btf_id);
    if (types == nullptr) return;
    const int key = btf__find_by_name_kind(types, "__u32", BTF_KIND_TYPEDEF);
    const int value = btf__find_by_name_kind(types, "applist_rule_row", BTF_KIND_STRUCT);
    btf__free(types);
    if (key <= 0 || value <= 0) return;
    fd_ = bpf_btf_get_fd_by_id(info.btf_id);
    key_ = static_cast<uint32_t>(key);
    value_ = static_cast<uint32_t>(value);
  }
  ~InnerTypes() {
    if (fd_ >= 0) close(fd_);
  }
  InnerTypes(const InnerTypes&) = delete;
  InnerTypes& operator=(const InnerTypes&) = delete;

  // Options naming the types, or null (no options) when they were not found.
  const bpf_map_create_opts* Options() {
    if (fd_ < 0) return nullptr;
    opts_.sz = sizeof opts_;
    opts_.btf_fd = static_cast<uint32_t>(fd_);
    opts_.btf_key_type_id = key_;
    opts_.btf_value_type_id = value_;
    return &opts_;
  }

 private:
  int fd_ = -1;
  uint32_t key_ = 0;
  uint32_t value_ = 0;
  bpf_map_create_opts opts_{};
};

}  // namespace

int BuildAndPublishInner(int outer_fd, uint32_t slot, const std::vector<applist_rule_row>& rows, const char* name,
                         int types_fd) {
  const uint32_t max_entries = rows.empty() ? 1u : static_cast<uint32_t>(rows.size());
  InnerTypes types(types_fd);
  const int inner = bpf_map_create(BPF_MAP_TYPE_HASH, name, sizeof(uint32_t), sizeof(applist_rule_row),
                                   max_entries, types.Options());
  if (inner < 0) {
    log_printf("applist: bpf_map_create(%s, max=%u) failed: %s\n", name, max_entries, strerror(errno));
    return -1;
  }
  for (const applist_rule_row& row : rows) {
    if (bpf_map_update_elem(inner, &row.hash, &row, BPF_ANY) != 0) {
      log_printf("applist: %s insert failed (hash=%u): %s\n", name, row.hash, strerror(errno));
      close(inner);
      return -1;
    }
  }
  if (bpf_map_update_elem(outer_fd, &slot, &inner, BPF_ANY) != 0) {
    log_printf("applist: publish %s -> outer[%u] failed: %s\n", name, slot, strerror(errno));
    close(inner);
    return -1;
  }
  close(inner);  // the outer map holds the inner one now
  return 0;
}

int ApplyApplistToMaps(const ApplistMapFds& fds, const LocalPolicy& policy, uint32_t& active_slot) {
  if (fds.exec_tables < 0 || fds.config < 0 || fds.root_candidates < 0 || fds.block_list < 0) {
    log_printf("applist: ApplyApplistToMaps skipped — invalid map fds (exec_tables=%d config=%d "
               "root_candidates=%d block_list=%d)\n",
               fds.exec_tables, fds.config, fds.root_candidates, fds.block_list);
    return -1;
  }
  const CompiledApplist compiled = CompileApplist(policy);
  const uint32_t slot = active_slot ^ 1u;
  if (BuildAndPublishInner(fds.exec_tables, slot, compiled.exec_rows, "applist_exec_inner", fds.config) != 0) return -1;
  if (fds.file_tables < 0) {
    log_printf("applist: file_tables fd absent — skipping file rule load (older BPF object?)\n");
  } else if (BuildAndPublishInner(fds.file_tables, slot, compiled.file_rows, "applist_file_inner", fds.config) != 0) {
    return -1;
  }
  RefillPresenceSet(fds.root_candidates, compiled.root_hashes);
  RefillPresenceSet(fds.block_list, compiled.block_hashes);

  const uint32_t zero = 0;
  applist_config_value config{};
  const uint8_t break_glass = bpf_map_lookup_elem(fds.config, &zero, &config) == 0 ? config.break_glass : 0;
  config = applist_config_value{};
  config.slot = slot;
  config.default_action = compiled.default_action;
  config.break_glass = break_glass;
  if (bpf_map_update_elem(fds.config, &zero, &config, BPF_ANY) != 0) {
    log_printf("applist: config flip write failed: %s\n", strerror(errno));
    return -1;
  }
  active_slot = slot;
  return 0;
}

int UpdateApplistBreakGlass(int config_fd, bool break_glass) {
  if (config_fd < 0) return 0;
  const uint32_t zero = 0;
  applist_config_value config{};
  if (bpf_map_lookup_elem(config_fd, &zero, &config) != 0) return 0;
  config.break_glass = break_glass ? 1 : 0;
  if (bpf_map_update_elem(config_fd, &zero, &config, BPF_ANY) != 0) {
    log_printf("applist: break_glass=%d config write failed: %s\n", break_glass ? 1 : 0, strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace keelstone::applist
