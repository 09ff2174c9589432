/*
 * Opens a BPF object file, probes the running kernel's BTF to switch off programs whose attach
 * targets are missing, and checks the ABI marker at the start of .rodata. It then sizes the file
 * maps, loads the object and attaches its programs. A process object whose load fails is opened
 * again with its AppList programs off, so the other process programs can still run. AppList links
 * are kept all or none, while any failed core attach fails the whole object. Failure reasons go to
 * the caller's LoadFailure as short, sanitised text.
 */
#include "linux/daemon/bpf_loader.h"

#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <linux/btf.h>

#include <cerrno>
#include <cstring>

#include "linux/bpf/keelstone_abi.h"
#include "linux/daemon/bpf_preflight.h"
#include "linux/daemon/daemon_log.h"

namespace keelstone {

namespace {

bool StartsWith(const char* text, const char* prefix) {
  // Returns false for a null section name instead of reading it.
  return text != nullptr && strncmp(text, prefix, strlen(prefix)) == 0;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A null failure means the caller wants no reason. The text is sanitised and then cut to 200
// bytes.
void Fail(LoadFailure* failure, const std::string& text) {
  if (failure == nullptr) return;
  std::string reason = SanitizeReasonText(text);
  if (reason.size() > 200) reason.resize(200);
  failure->reason = reason;
}

bool HasBtfFunction(const btf* kernel, const std::string& name) {
  return btf__find_by_name_kind(kernel, name.c_str(), BTF_KIND_FUNC) >= 0;
}

// The parameter count of a kernel function from its prototype, -1 when either is missing.
int FunctionParameterCount(const btf* kernel, const char* name) {
  // The FUNC entry points to its FUNC_PROTO, and the proto's vlen is the number of parameters.
  const int id = btf__find_by_name_kind(kernel, name, BTF_KIND_FUNC);
  if (id < 0) return -1;
  const btf_type* func = btf__type_by_id(kernel, static_cast<__u32>(id));
  if (func == nullptr) return -1;
  const btf_type* proto = btf__type_by_id(kernel, func->type);
  if (proto == nullptr || btf_kind(proto) != BTF_KIND_FUNC_PROTO) return -1;
  return btf_vlen(proto);
}

// Steps that need the running kernel's BTF: switch off what this kernel cannot attach.
void ProbeHooks(bpf_object* object, HookKind kind, const btf* kernel) {
  bpf_program* program = nullptr;
  bpf_object__for_each_program(program, object) {
    const char* section = bpf_program__section_name(program);
    if (!StartsWith(section, "lsm/")) continue;
    // "lsm/file_open" has the target "bpf_lsm_file_open", the kernel's hook function of that name.
    const std::string target = std::string("bpf_lsm_") + (section + 4);
    // A target over 159 bytes is treated as unavailable without any lookup. Switching autoload off
    // here, before load, keeps the rest of the object loadable.
    if (target.size() > 159 || !HasBtfFunction(kernel, target)) {
      log_printf("BPF: LSM hook %s unavailable on this kernel — disabling program %s; other hooks still load\n",
                 target.c_str(), bpf_program__name(program));
      bpf_program__set_autoload(program, false);
    }
  }

  if (kind == HookKind::kFile) {
    const int count = FunctionParameterCount(kernel, "bpf_lsm_path_rename");
    const bool flags = RenameHookTakesFlags(count);
    // Only the variant that does not match the kernel is switched off. With a count of -1,
    // keelstone_path_rename is switched off and the no-flags variant stays.
    bpf_program* off =
        bpf_object__find_program_by_name(object, flags ? "keelstone_path_rename_noflags" : "keelstone_path_rename");
    if (off != nullptr) bpf_program__set_autoload(off, false);
    log_printf("BPF: bpf_lsm_path_rename vlen=%d → using %s path_rename variant\n", count,
               flags ? "flags" : "no-flags");
  }

  bpf_object__for_each_program(program, object) {
    const char* name = bpf_program__name(program);
    // This pass looks only at AppList programs. Sleepable "lsm.s/" sections are not matched by the
    // "lsm/" check above, so they are probed here.
    if (!IsAppListProgramName(name)) continue;
    const char* section = bpf_program__section_name(program);
    std::string target;
    bool present = true;
    if (StartsWith(section, "lsm.s/")) {
      target = std::string("bpf_lsm_") + (section + 6);
      present = HasBtfFunction(kernel, target);
    } else if (StartsWith(section, "tp_btf/")) {
      target = std::string("btf_trace_") + (section + 7);
      // A tp_btf target exists when the kernel has a "btf_trace_<name>" typedef, not a function.
      present = btf__find_by_name_kind(kernel, target.c_str(), BTF_KIND_TYPEDEF) >= 0;
    } else {
      // Programs in other sections are not probed and keep their autoload flag.
      continue;
    }
    if (!present) {
      log_printf("BPF: AppList attach target %s unavailable on this kernel — disabling AppList program %s before "
                 "load; legacy process enforcement unaffected\n",
                 target.c_str(), name);
      bpf_program__set_autoload(program, false);
    }
  }
}

// libbpf accepts new capacities only before the object is loaded, which is why this runs between
// probing and load.
void SizeFileMaps(bpf_object* object, const MapSizingTier& tier) {
  const struct {
    const char* name;
    uint32_t capacity;
  } maps[] = {{"pid_monitored", tier.pid_monitored},
              {"pid_path_allow", tier.pid_path_allow},
              {"pid_path_deny", tier.pid_path_deny},
              {"pid_rename_guard", tier.pid_path_deny}};
  for (const auto& entry : maps) {
    bpf_map* map = bpf_object__find_map_by_name(object, entry.name);
    if (map == nullptr) {
      log_printf("BPF: WARNING: map=\"%s\" not found in object — using declared capacity\n", entry.name);
      continue;
    }
    // A missing map or a refused size only logs a warning, and the capacity declared in the object
    // stays.
    const int err = bpf_map__set_max_entries(map, entry.capacity);
    if (err != 0) {
      log_printf("BPF: WARNING: bpf_map__set_max_entries(%s, %u) failed: err=%d — using declared capacity\n",
                 entry.name, entry.capacity, err);
    }
  }
}

void DestroyLinks(std::vector<bpf_link*>& links) {
  // Clearing the vector afterwards stops a second call from destroying the same links again.
  for (bpf_link* link : links) bpf_link__destroy(link);
  links.clear();
}

}  // namespace

// Returns -1 when there is no .rodata map, -2 when its initial value is missing or shorter than 4
// bytes, and otherwise the first 4 bytes as a uint32. rodata_size is reset first, so it is 0 on
// every early return.
long long ReadAbiMarker(bpf_object* object, size_t* rodata_size) {
  if (rodata_size != nullptr) *rodata_size = 0;
  bpf_map* rodata = bpf_object__find_map_by_name(object, ".rodata");
  if (rodata == nullptr) return -1;
  size_t size = 0;
  const void* value = bpf_map__initial_value(rodata, &size);
  if (rodata_size != nullptr) *rodata_size = value == nullptr ? 0 : size;
  if (value == nullptr || size < 4) return -2;
  uint32_t marker = 0;
  // memcpy reads the marker without depending on the alignment of the initial value.
  memcpy(&marker, value, sizeof marker);
  return marker;
}

bpf_object* open_probe_and_load(const std::string& path, HookKind kind, const MapSizingTier* tier, bool drop_applist,
                                PrepStage* stage, LoadFailure* failure) {
  const std::string name = BaseName(path);
  bpf_object* object = bpf_object__open_file(path.c_str(), nullptr);
  if (object == nullptr) {
    // errno is saved before log_printf has a chance to change it.
    const int err = errno;
    log_printf("BPF: failed to open %s\n", path.c_str());
    Fail(failure, "bpf_open_failed: " + name + ": " + strerror(err));
    if (stage != nullptr) *stage = PrepStage::kOpenFailed;
    return nullptr;
  }

  btf* kernel = btf__load_vmlinux_btf();
  // Without kernel BTF no program is switched off, so a missing hook surfaces later as a load
  // failure.
  if (kernel == nullptr) {
    log_printf("BPF: WARNING: could not load kernel BTF to probe LSM hook availability — proceeding; load will fail "
               "if a hook is missing\n");
  } else {
    ProbeHooks(object, kind, kernel);
    btf__free(kernel);
  }

  if (drop_applist) {
    bpf_program* program = nullptr;
    bpf_object__for_each_program(program, object) {
      if (IsAppListProgramName(bpf_program__name(program))) bpf_program__set_autoload(program, false);
    }
  }

  size_t rodata_size = 0;
  const long long marker = ReadAbiMarker(object, &rodata_size);
  // An object without the marker only draws a warning and still loads. Only a marker that is
  // present and differs refuses the object.
  if (marker == -1) {
    log_printf("BPF: WARNING: .rodata map not found in %s — ABI sentinel skipped (pre-v0.11.x BPF object?)\n",
               path.c_str());
  } else if (marker == -2) {
    log_printf("BPF: WARNING: .rodata initial_value too small (%zu bytes) in %s — ABI sentinel skipped. Likely BPF "
               "object compiled without KS_ABI_VERSION.\n",
               rodata_size, path.c_str());
  } else if (marker != KS_ABI_VERSION) {
    log_printf("BPF: ABI version mismatch in %s: BPF=%u userspace=%u. Daemon and BPF object are not compatible — "
               "likely a rolling upgrade landed only one half. Refusing to attach.\n",
               path.c_str(), static_cast<unsigned>(marker), static_cast<unsigned>(KS_ABI_VERSION));
    Fail(failure, "bpf_abi_mismatch: " + name + ": BPF=" + std::to_string(marker) +
                      " userspace=" + std::to_string(KS_ABI_VERSION));
    bpf_object__close(object);
    if (stage != nullptr) *stage = PrepStage::kAbiMismatch;
    return nullptr;
  } else {
    log_printf("BPF: ABI sentinel OK (version %u) for %s\n", static_cast<unsigned>(marker), path.c_str());
  }

  if (kind == HookKind::kFile && tier != nullptr) SizeFileMaps(object, *tier);

  // The object belongs to the caller after a successful return. Every failure path closes it,
  // except the open failure, where there is nothing to close.
  const int err = bpf_object__load(object);
  if (err != 0) {
    log_printf("BPF: load %s failed: %d\n", path.c_str(), err);
    // libbpf returns a negative error code, so its sign is flipped before strerror.
    Fail(failure, "bpf_load_failed: " + name + ": " + strerror(err < 0 ? -err : err));
    bpf_object__close(object);
    if (stage != nullptr) *stage = PrepStage::kLoadFailed;
    return nullptr;
  }
  if (stage != nullptr) *stage = PrepStage::kLoaded;
  return object;
}

int load_and_attach_one(const std::string& path, bpf_object** slot, std::vector<bpf_link*>* links, HookKind kind,
                        const MapSizingTier* tier, LoadFailure* failure) {
  // kOpenFailed is only a starting value. open_probe_and_load sets the real stage on every return.
  PrepStage stage = PrepStage::kOpenFailed;
  bpf_object* object = open_probe_and_load(path, kind, tier, false, &stage, failure);
  if (object == nullptr) {
    // The retry happens only for the process object after a load failure. Open failures and ABI
    // mismatches are final for both kinds.
    if (kind != HookKind::kProcess || stage != PrepStage::kLoadFailed) return -1;
    log_printf("BPF: proc object load failed — retrying with AppList programs disabled so legacy process "
               "enforcement still loads (AppList enforcement OFF on this kernel)\n");
    object = open_probe_and_load(path, kind, tier, true, &stage, failure);
    if (object == nullptr) return -1;
  }

  std::vector<bpf_link*> core;
  std::vector<bpf_link*> applist;
  bool applist_failed = false;
  std::string applist_failed_name;
  int applist_errno = 0;
  bpf_program* program = nullptr;
  bpf_object__for_each_program(program, object) {
    // Programs switched off before load were never loaded and are not attached.
    if (!bpf_program__autoload(program)) continue;
    const char* name = bpf_program__name(program);
    if (IsAppListProgramName(name)) {
      // After the first AppList attach failure, the remaining AppList programs are not attempted,
      // because their links would be dropped anyway.
      if (applist_failed) continue;
      bpf_link* link = bpf_program__attach(program);
      if (link == nullptr) {
        applist_failed = true;
        applist_failed_name = name;
        applist_errno = errno;
      } else {
        applist.push_back(link);
      }
      continue;
    }
    bpf_link* link = bpf_program__attach(program);
    if (link == nullptr) {
      const int err = errno;
      log_printf("BPF: attach %s failed\n", name);
      Fail(failure, "bpf_attach_failed: " + BaseName(path) + ": " + name + ": " + strerror(err));
      // A core failure undoes every link this call made and returns without touching `links` or
      // `*slot`.
      DestroyLinks(core);
      DestroyLinks(applist);
      bpf_object__close(object);
      return -1;
    }
    core.push_back(link);
  }

  // Core links are appended first, then AppList links only if every AppList attach succeeded.
  links->insert(links->end(), core.begin(), core.end());
  if (applist_failed) {
    DestroyLinks(applist);
    log_printf("BPF: AppList enforcement disabled on this kernel: program %s failed to attach (errno=%d); legacy "
               "process enforcement remains active\n",
               applist_failed_name.empty() ? "(unknown)" : applist_failed_name.c_str(), applist_errno);
  } else {
    links->insert(links->end(), applist.begin(), applist.end());
  }

  if (kind == HookKind::kFile) {
    std::string hooks;
    bool truncate_off = false;
    // Only "lsm/" programs are listed, so the log shows active hooks and whether truncate was
    // switched off.
    for (const LsmProgramInfo& info : CollectLsmPrograms(object)) {
      if (info.autoload) {
        if (!hooks.empty()) hooks += ' ';
        hooks += info.name;
      } else if (info.name == "keelstone_file_truncate") {
        truncate_off = true;
      }
    }
    log_printf("BPF: file enforcement active — hooks: [%s]%s\n", hooks.c_str(),
               truncate_off ? "; file_truncate disabled (kernel <6.5 — ftruncate still covered by path_truncate)" : "");
  }

  *slot = object;
  // `*slot` takes ownership of the object, and `links` holds its attached programs.
  return 0;
}

int find_map_fd(bpf_object* object, const char* name) {
  // A null object gives -1 as well, and is logged as a missing map.
  bpf_map* map = object == nullptr ? nullptr : bpf_object__find_map_by_name(object, name);
  const int fd = map == nullptr ? -1 : bpf_map__fd(map);
  if (fd < 0) {
    log_printf("BPF: map '%s' not found\n", name);
    return -1;
  }
  return fd;
}

std::vector<LsmProgramInfo> CollectLsmPrograms(bpf_object* object) {
  std::vector<LsmProgramInfo> out;
  bpf_program* program = nullptr;
  bpf_object__for_each_program(program, object) {
    // Sleepable "lsm.s/" sections do not start with "lsm/", so they stay out of the hook report.
    if (!StartsWith(bpf_program__section_name(program), "lsm/")) continue;
    out.push_back({bpf_program__name(program), bpf_program__autoload(program)});
  }
  return out;
}

}  // namespace keelstone
