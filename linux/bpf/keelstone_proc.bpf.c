// SPDX-License-Identifier: GPL-2.0
/* The process object: the organisation's process rules, program starts and the AppList maps.
 *
 * Process rules govern every exec by a program whose base name (the caller's executable file, not
 * its comm, which prctl renames; cut to 15 bytes) has a key in proc_acl_map: the child (the
 * resolved path of the file executed) must be among the key's children, else the exec is denied.
 * Decisions are not cached: decision_cache stays empty (the daemon still clears it). Each
 * committed exec is reported as a program start carrying the new task cookie, so the daemon can
 * install that process's file rules. See keelstone_org.bpf.h for paths, cookies, pids and the
 * records. */
#include "keelstone_org.bpf.h"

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

static __always_inline int ks_child_listed(struct proc_acl_value *v, __u32 child) {
  __u32 count = v->child_count;
  for (int i = 0; i < KS_PROC_ACL_CHILDREN; i++) {
    if ((__u32)i >= count) break;
    if (v->child_hash[i] == child) return 1;
  }
  return 0;
}

SEC("lsm/bprm_check_security")
int BPF_PROG(keelstone_bprm_check, struct linux_binprm *bprm, int ret) {
  if (ret) return ret;
  struct task_struct *task = (struct task_struct *)bpf_get_current_task_btf();
  char base[16] = {};
  struct file *exe = BPF_CORE_READ(task, mm, exe_file);
  if (!exe) return 0;
  if (bpf_probe_read_kernel_str(base, sizeof(base), BPF_CORE_READ(exe, f_path.dentry, d_name.name)) <= 0) return 0;
  __u32 parent = 2166136261u;
  for (int i = 0; i < 15; i++) {
    unsigned char c = base[i];
    if (c == 0) break;
    parent ^= c;
    parent *= 16777619u;
  }
  struct proc_acl_value *v = bpf_map_lookup_elem(&proc_acl_map, &parent);
  if (!v) return 0;
  __u32 pid = 0;
  if (ks_ns_tgid(task, &pid) != 0) return 0;
  struct ks_scratch *s = ks_scratch();
  if (!s) return 0;
  struct file *file = bprm->file;
  if (!file) return 0;
  if (bpf_d_path((struct path *)&file->f_path, s->target, KS_PATH_MAX) < 0) {
    if (ks_walk_path(BPF_CORE_READ(file, f_path.dentry), BPF_CORE_READ(file, f_path.mnt), 0))
      return 0;
  }
  if (ks_child_listed(v, ks_hash(s->target))) return 0;
  __u32 verdict = ks_only_logging(&config_map) ? KS_VERDICT_LOGGED : KS_VERDICT_DENIED;
  ks_emit_org(&events, KS_KIND_PROCESS, verdict, v->rule_id, 0, pid, ks_task_cookie(task), s->target);
  return verdict == KS_VERDICT_DENIED ? -KS_EPERM : 0;
}

/* The new program is committed: report the start with its task cookie. */
SEC("lsm/bprm_committed_creds")
int BPF_PROG(keelstone_exec_done, struct linux_binprm *bprm) {
  struct task_struct *task = (struct task_struct *)bpf_get_current_task_btf();
  __u32 tgid = 0;
  if (ks_ns_tgid(task, &tgid) != 0) return 0;
  struct ring_event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) {
    __u32 zero = 0;
    __u64 *drops = bpf_map_lookup_elem(&ring_drops, &zero);
    if (drops) *drops += 1;
    return 0;
  }
  __u32 ppid = 0;
  if (ks_ns_tgid(BPF_CORE_READ(task, real_parent), &ppid) != 0) ppid = 0;
  e->timestamp_ns = bpf_ktime_get_boot_ns();
  e->pid = tgid;
  e->ppid = ppid;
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
  e->cookie = ks_task_cookie(task);
  bpf_ringbuf_submit(e, 0);
  return 0;
}

/* AppList programs: the exec check of agent trees, and the upkeep of tracked_tree (below).
 *
 * Verdict rules of the exec check:
 * - A program whose file name (the base name of the file executed, its first 64 bytes hashed) is in
 *   block_list cannot start anywhere, in a tree or not: denied with rule id -2 ("block list").
 * - Otherwise only members of tracked_tree are judged; every other task leaves at once.
 * - The path is the kernel's resolved path of the file executed (bpf_d_path), never the caller's
 *   text. Its candidates: the whole path (rows of kind exact), each prefix ending in '/' within
 *   the first 64 bytes ("/" included; rows of kind prefix), the base name (kind basename) and "*"
 *   (kind any). A row counts only for a candidate of its own kind. The matching row with the
 *   lowest rule_index decides: allow, or deny with the row's rule_id.
 * - No row: the default code of applist_config decides: 0 deny, 1 allow, 2 allow with a "logged"
 *   record; these records carry rule id 0.
 * - In observe mode (config_map's working mode 0) or while break-glass is on (config_map's or
 *   applist_config's byte), a denial is recorded as "logged" and the exec goes ahead.
 * - Every verdict that is not a plain allow is one record on "events", with org 0: the daemon
 *   files it under source "local_deny" or "local_default".
 * - The rows are read from the slot applist_config names; a slot without a published map, or no
 *   configuration entry, judges nothing (the daemon has not published yet). */
struct ks_applist_match {
  __u32 index; /* lowest rule_index so far; above every __u16 while nothing matched */
  __u8 allow;
  __s32 rule_id;
};

#define KS_APPLIST_NO_MATCH 0x10000u
#define KS_HASH_ANY 0x2f0c9f3du /* HashPath("*") */

static __always_inline void ks_applist_consider(void *rows, __u32 hash, __u8 kind, struct ks_applist_match *m) {
  struct applist_rule_row *row = bpf_map_lookup_elem(rows, &hash);
  if (!row || (row->kind & 0x0f) != kind) return;
  if ((__u32)row->rule_index >= m->index) return;
  m->index = row->rule_index;
  m->allow = row->allow;
  m->rule_id = row->rule_id;
}

/* The rows of `rows` that match `path` (NUL-terminated) whose base name hashes to `base`. */
static __always_inline void ks_applist_match_path(void *rows, const char *path, __u32 base,
                                                  struct ks_applist_match *m) {
  /* One pass of HashPath: at each '/' the hash so far is a prefix candidate; at the end it is
   * the whole path's (HashPath reads at most 64 bytes). */
  __u32 h = 2166136261u;
  for (int i = 0; i < KS_HASH_BYTES; i++) {
    unsigned char c = path[i];
    if (c == 0) break;
    h ^= c;
    h *= 16777619u;
    if (c == '/') ks_applist_consider(rows, h, KS_APPLIST_PREFIX, m);
  }
  ks_applist_consider(rows, h, KS_APPLIST_EXACT, m);
  ks_applist_consider(rows, base, KS_APPLIST_BASENAME, m);
  ks_applist_consider(rows, KS_HASH_ANY, KS_APPLIST_ANY, m);
}

SEC("lsm.s/bprm_check_security")
int BPF_PROG(ks_applist_exec, struct linux_binprm *bprm, int ret) {
  if (ret) return ret;
  struct file *file = bprm->file;
  if (!file) return 0;
  char name[KS_HASH_BYTES + 1] = {};
  if (bpf_probe_read_kernel_str(name, sizeof(name), BPF_CORE_READ(file, f_path.dentry, d_name.name)) <= 0) return 0;
  __u32 base = ks_hash(name);
  int blocked = bpf_map_lookup_elem(&block_list, &base) != 0;
  struct task_struct *task = (struct task_struct *)bpf_get_current_task_btf();
  __u32 pid = 0;
  if (ks_ns_tgid(task, &pid) != 0) return 0;
  if (!blocked && !bpf_map_lookup_elem(&tracked_tree, &pid)) return 0;

  __u32 zero = 0;
  struct applist_config_value *cfg = bpf_map_lookup_elem(&applist_config, &zero);
  if (!cfg) return 0;
  struct ks_scratch *s = ks_scratch();
  if (!s) return 0;
  if (bpf_d_path((struct path *)&file->f_path, s->target, KS_PATH_MAX) < 0) {
    if (ks_walk_path(BPF_CORE_READ(file, f_path.dentry), BPF_CORE_READ(file, f_path.mnt), 0)) return 0;
  }

  __u32 verdict = KS_VERDICT_DENIED;
  __s32 rule_id = KS_APPLIST_RULE_BLOCK_LIST;
  if (!blocked) {
    __u32 slot = cfg->slot;
    void *rows = bpf_map_lookup_elem(&applist_exec_tables, &slot);
    if (!rows) return 0;
    struct ks_applist_match m = {.index = KS_APPLIST_NO_MATCH};
    ks_applist_match_path(rows, s->target, base, &m);
    if (m.index != KS_APPLIST_NO_MATCH) {
      if (m.allow) return 0;
      rule_id = m.rule_id;
    } else {
      rule_id = KS_APPLIST_RULE_DEFAULT;
      if (cfg->default_action == KS_APPLIST_DEFAULT_ALLOW) return 0;
      if (cfg->default_action != KS_APPLIST_DEFAULT_DENY) verdict = KS_VERDICT_LOGGED;
    }
  }
  if (verdict == KS_VERDICT_DENIED && (cfg->break_glass || ks_only_logging(&config_map))) verdict = KS_VERDICT_LOGGED;
  ks_emit_record(&events, KS_KIND_PROCESS, verdict, rule_id, 0, pid, ks_task_cookie(task), s->target, 0);
  return verdict == KS_VERDICT_DENIED ? -KS_EPERM : 0;
}

/* tracked_tree upkeep. Keys are pids of the daemon's namespace and start times the group
 * leader's clock ticks since boot (USER_HZ 100), as the daemon's reseed from /proc writes them. */
#define KS_NSEC_PER_TICK 10000000ull

static __always_inline __u64 ks_start_ticks(struct task_struct *task) {
  return BPF_CORE_READ(task, group_leader, start_boottime) / KS_NSEC_PER_TICK;
}

static __always_inline void ks_count(__u32 counter) {
  __u64 *n = bpf_map_lookup_elem(&proc_counters, &counter);
  if (n) *n += 1;
}

/* A program whose file name is an agent's roots a tree at its exec, also under another agent. */
SEC("tp_btf/sched_process_exec")
int BPF_PROG(ks_applist_execd, struct task_struct *p, pid_t old_pid, struct linux_binprm *bprm) {
  char name[KS_HASH_BYTES + 1] = {};
  if (bpf_probe_read_kernel_str(name, sizeof(name), BPF_CORE_READ(bprm, file, f_path.dentry, d_name.name)) <= 0)
    return 0;
  __u32 hash = ks_hash(name);
  if (!bpf_map_lookup_elem(&root_candidates, &hash)) return 0;
  __u32 pid = 0;
  if (ks_ns_tgid(p, &pid) != 0) return 0;
  struct tracked_tree_value root = {.root_pid = pid, .root_hash = hash, .start_time = ks_start_ticks(p)};
  if (bpf_map_update_elem(&tracked_tree, &pid, &root, BPF_ANY) != 0) ks_count(KS_COUNTER_APPLIST_TREE_INSERT);
  return 0;
}

/* A new process (not a thread) of a member joins its parent's tree. */
SEC("tp_btf/sched_process_fork")
int BPF_PROG(ks_applist_fork, struct task_struct *parent, struct task_struct *child) {
  if (BPF_CORE_READ(child, pid) != BPF_CORE_READ(child, tgid)) return 0;
  __u32 parent_pid = 0;
  __u32 child_pid = 0;
  if (ks_ns_tgid(parent, &parent_pid) != 0 || ks_ns_tgid(child, &child_pid) != 0) return 0;
  struct tracked_tree_value *member = bpf_map_lookup_elem(&tracked_tree, &parent_pid);
  if (!member) return 0;
  struct tracked_tree_value joined = {
      .root_pid = member->root_pid, .root_hash = member->root_hash, .start_time = ks_start_ticks(child)};
  if (bpf_map_update_elem(&tracked_tree, &child_pid, &joined, BPF_ANY) != 0) ks_count(KS_COUNTER_APPLIST_TREE_INSERT);
  return 0;
}

/* The last thread of a member's group leaves: the member goes. */
SEC("tp_btf/sched_process_exit")
int BPF_PROG(ks_applist_exit, struct task_struct *task) {
  if (BPF_CORE_READ(task, signal, live.counter) != 0) return 0;
  __u32 pid = 0;
  if (ks_ns_tgid(task, &pid) != 0) return 0;
  bpf_map_delete_elem(&tracked_tree, &pid);
  return 0;
}
