// SPDX-License-Identifier: GPL-2.0
/* The file object: the per-process file rule maps and the file hooks. For now every hook allows;
 * the maps and hooks are the interface the daemon loads, sizes and reports on. */
#include "keelstone_common.bpf.h"

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, KS_FILE_PID_MONITORED_DEFAULT);
  __type(key, __u32);
  __type(value, struct pid_monitored_value);
} pid_monitored SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, KS_FILE_PATH_MAP_DEFAULT);
  __type(key, struct path_allow_key);
  __type(value, __u8);
} pid_path_allow SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, KS_FILE_PATH_MAP_DEFAULT);
  __type(key, struct path_allow_key);
  __type(value, __u8);
} pid_path_deny SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, KS_FILE_PATH_MAP_DEFAULT);
  __type(key, struct path_allow_key);
  __type(value, __u8);
} pid_rename_guard SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct config_value);
} file_config_map SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, KS_RING_BYTES);
} file_events SEC(".maps");

SEC("lsm/file_open")
int BPF_PROG(keelstone_file_open, struct file *file, int ret) {
  return ret;
}

SEC("lsm/path_unlink")
int BPF_PROG(keelstone_path_unlink, const struct path *dir, struct dentry *dentry, int ret) {
  return ret;
}

SEC("lsm/path_rmdir")
int BPF_PROG(keelstone_path_rmdir, const struct path *dir, struct dentry *dentry, int ret) {
  return ret;
}

/* Kernels since 5.19 pass rename flags; the daemon loads exactly one of the two variants. */
SEC("lsm/path_rename")
int BPF_PROG(keelstone_path_rename, const struct path *old_dir, struct dentry *old_dentry,
             const struct path *new_dir, struct dentry *new_dentry, unsigned int flags, int ret) {
  return ret;
}

SEC("lsm/path_rename")
int BPF_PROG(keelstone_path_rename_noflags, const struct path *old_dir, struct dentry *old_dentry,
             const struct path *new_dir, struct dentry *new_dentry, int ret) {
  return ret;
}

/* ftruncate on kernels since 6.5; older kernels lose only this hook, path_truncate stays. */
SEC("lsm/file_truncate")
int BPF_PROG(keelstone_file_truncate, struct file *file, int ret) {
  return ret;
}

SEC("lsm/path_truncate")
int BPF_PROG(keelstone_path_truncate, const struct path *path, int ret) {
  return ret;
}
