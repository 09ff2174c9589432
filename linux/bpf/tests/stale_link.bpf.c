// SPDX-License-Identifier: GPL-2.0
/* A tracepoint program named like the daemon's own: held attached by a test program, it stands
 * for a link a dead daemon left behind. */
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

SEC("tp_btf/sched_process_fork")
int BPF_PROG(keelstone_stale, struct task_struct *parent, struct task_struct *child) {
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
