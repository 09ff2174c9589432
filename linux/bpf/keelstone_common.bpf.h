/* What both eBPF objects share besides the map layouts: the ABI marker and the licence. */
#ifndef KEELSTONE_COMMON_BPF_H
#define KEELSTONE_COMMON_BPF_H

#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "keelstone_abi.h"

/* The ABI marker must be the only (so the first) value of .rodata: the daemon reads its first
 * four bytes before it loads the object. Build with -DKS_ABI_MARKER=N to make a mismatching
 * object for the daemon's own tests. */
#ifndef KS_ABI_MARKER
#define KS_ABI_MARKER KS_ABI_VERSION
#endif
const volatile __u32 ks_abi_version = KS_ABI_MARKER;

char LICENSE[] SEC("license") = "GPL";

#endif /* KEELSTONE_COMMON_BPF_H */
