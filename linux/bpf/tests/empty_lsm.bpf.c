// SPDX-License-Identifier: GPL-2.0
/* Empty LSM programs on the hooks of the AppList programs: the baseline of the per-call cost
 * benchmark (the same hook's cost with nothing to do). Named outside this system's prefixes, so
 * the daemon's stale-link scan never counts them. */
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

char LICENSE[] SEC("license") = "GPL";

SEC("lsm.s/bprm_check_security")
int BPF_PROG(bench_empty_exec, struct linux_binprm *bprm) { return 0; }

SEC("lsm/file_open")
int BPF_PROG(bench_empty_file_open, struct file *file) { return 0; }

SEC("lsm/path_unlink")
int BPF_PROG(bench_empty_path_unlink, const struct path *dir, struct dentry *dentry) { return 0; }

SEC("lsm/path_rmdir")
int BPF_PROG(bench_empty_path_rmdir, const struct path *dir, struct dentry *dentry) { return 0; }

SEC("lsm/path_rename")
int BPF_PROG(bench_empty_path_rename, const struct path *old_dir, struct dentry *old_dentry) { return 0; }

SEC("lsm/path_link")
int BPF_PROG(bench_empty_path_link, struct dentry *old_dentry) { return 0; }

SEC("lsm/path_truncate")
int BPF_PROG(bench_empty_path_truncate, const struct path *path) { return 0; }

SEC("lsm/mmap_file")
int BPF_PROG(bench_empty_mmap_file, struct file *file) { return 0; }

SEC("lsm/file_mprotect")
int BPF_PROG(bench_empty_file_mprotect, struct vm_area_struct *vma) { return 0; }
