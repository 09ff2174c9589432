#pragma once

#include <string>
#include <vector>

#include "linux/daemon/bpf_hook_report.h"
#include "linux/daemon/bpf_map_tier.h"

struct bpf_object;
struct bpf_link;

// Opening, probing, loading and attaching one eBPF object against the running kernel.
namespace keelstone {

enum class HookKind { kProcess = 0, kFile = 1 };

// How far open_probe_and_load got.
enum class PrepStage { kOpenFailed = 0, kAbiMismatch = 1, kLoadFailed = 2, kLoaded = 3 };

// Why an object did not come up, for the daemon's status: "bpf_load_failed: NAME: error" and the
// like (sanitised; empty while nothing failed).
struct LoadFailure {
  std::string reason;
};

// Opens the object at `path`, switches off every program whose hook this kernel lacks (the rename
// variant by the hook's parameter count; the AppList programs when `drop_applist`), checks the
// ABI marker, sizes the file maps by `tier` and loads it. Null on failure, `stage` says where.
bpf_object* open_probe_and_load(const std::string& path, HookKind kind, const MapSizingTier* tier, bool drop_applist,
                                PrepStage* stage, LoadFailure* failure = nullptr);

// Loads and attaches one object: stores it in `*slot` and appends its links to `links`. The
// process object retries without AppList programs when its load fails; an AppList program that
// fails to attach takes only the AppList down. 0, or -1 with nothing attached.
int load_and_attach_one(const std::string& path, bpf_object** slot, std::vector<bpf_link*>* links, HookKind kind,
                        const MapSizingTier* tier, LoadFailure* failure = nullptr);

// The descriptor of a map by name, or -1 after saying so.
int find_map_fd(bpf_object* object, const char* name);

// The "lsm/" programs of an object in object order, with their autoload flags.
std::vector<LsmProgramInfo> CollectLsmPrograms(bpf_object* object);

// The first four bytes of .rodata (the ABI marker) of an object that is open but not loaded.
// -1 when .rodata is missing, -2 when it is shorter than four bytes.
long long ReadAbiMarker(bpf_object* object, size_t* rodata_size);

}  // namespace keelstone
