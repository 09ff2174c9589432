// SPDX-License-Identifier: GPL-2.0
/* The process object: program starts and the process and AppList maps. For now every hook
 * allows; what it does report is each successful exec as a program-start record carrying the
 * process's task cookie, so the daemon can install that process's file rules. */
#include "keelstone_common.bpf.h"

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, KS_PROC_ACL_MAX);
  __type(key, __u32);
  __type(value, struct proc_acl_value);
} proc_acl_map SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct config_value);
} config_map SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, KS_DECISION_CACHE_MAX);
  __type(key, struct decision_key);
  __type(value, struct decision_value);
} decision_cache SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, KS_RING_BYTES);
} events SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, KS_PROC_COUNTERS);
  __type(key, __u32);
  __type(value, __u64);
} proc_counters SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, KS_TRACKED_TREE_MAX);
  __type(key, __u32);
  __type(value, struct tracked_tree_value);
} tracked_tree SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, KS_AGENT_SET_MAX);
  __type(key, __u32);
  __type(value, __u8);
} root_candidates SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, KS_AGENT_SET_MAX);
  __type(key, __u32);
  __type(value, __u8);
} block_list SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct applist_config_value);
} applist_config SEC(".maps");

/* The inner template names the row type only through a pointer; this variable puts the row's
 * whole layout into the object's BTF, where libbpf reads the template's value size. */
struct applist_rule_row ks_applist_row_layout = {};

/* The inner template of both AppList outer maps; the daemon publishes hash maps of the same key
 * and value size and flags, each sized to its rows. */
struct applist_inner {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, KS_APPLIST_INNER_MAX);
  __type(key, __u32);
  __type(value, struct applist_rule_row);
};

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);
  __uint(max_entries, KS_APPLIST_SLOTS);
  __type(key, __u32);
  __array(values, struct applist_inner);
} applist_exec_tables SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);
  __uint(max_entries, KS_APPLIST_SLOTS);
  __type(key, __u32);
  __array(values, struct applist_inner);
} applist_file_tables SEC(".maps");

/* The task cookie of each thread group: renewed at every exec, so entries the daemon keyed by
 * (pid, cookie) never apply to a later program that reuses the pid. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, KS_TASK_COOKIE_MAX);
  __type(key, __u32);
  __type(value, __u64);
} task_cookies SEC(".maps");

__u64 ks_cookie_seq = 0;

static __always_inline __u64 ks_next_cookie(void) {
  return __sync_fetch_and_add(&ks_cookie_seq, 1) + 1;
}

SEC("lsm/bprm_check_security")
int BPF_PROG(keelstone_bprm_check, struct linux_binprm *bprm, int ret) {
  return ret;
}

/* The new program is committed: renew the cookie and report the start. */
SEC("lsm/bprm_committed_creds")
int BPF_PROG(keelstone_exec_done, struct linux_binprm *bprm) {
  __u64 id = bpf_get_current_pid_tgid();
  __u32 tgid = (__u32)(id >> 32);
  __u64 cookie = ks_next_cookie();
  bpf_map_update_elem(&task_cookies, &tgid, &cookie, BPF_ANY);

  struct ring_event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) return 0;
  struct task_struct *task = (struct task_struct *)bpf_get_current_task_btf();
  e->timestamp_ns = bpf_ktime_get_boot_ns();
  e->pid = tgid;
  e->ppid = BPF_CORE_READ(task, real_parent, tgid);
  e->uid = (__u32)bpf_get_current_uid_gid();
  e->kind = KS_KIND_PROCESS;
  e->verdict = KS_VERDICT_ALLOWED;
  e->rule_id = 0;
  e->path1[0] = 0;
  /* The resolved path of the file being run; the name the caller passed when that fails. */
  struct file *file = bprm->file;
  long n = -1;
  if (file) n = bpf_d_path((struct path *)&file->f_path, e->path2, sizeof(e->path2));
  if (n < 0) bpf_probe_read_kernel_str(e->path2, sizeof(e->path2), BPF_CORE_READ(bprm, filename));
  e->access = 0;
  e->org = 0;
  __builtin_memset(e->reserved, 0, sizeof(e->reserved));
  e->cookie = cookie;
  bpf_ringbuf_submit(e, 0);
  return 0;
}

/* A thread group's last task is gone: forget its cookie. */
SEC("lsm/task_free")
int BPF_PROG(keelstone_task_free, struct task_struct *task) {
  if (BPF_CORE_READ(task, pid) != BPF_CORE_READ(task, tgid)) return 0;
  __u32 tgid = BPF_CORE_READ(task, tgid);
  bpf_map_delete_elem(&task_cookies, &tgid);
  return 0;
}

/* AppList programs: judge executions of agent process trees and keep tracked_tree current. */
SEC("lsm.s/bprm_check_security")
int BPF_PROG(ks_applist_exec, struct linux_binprm *bprm, int ret) {
  return ret;
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(ks_applist_fork, struct task_struct *parent, struct task_struct *child) {
  return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(ks_applist_exit, struct task_struct *task) {
  return 0;
}
