// SPDX-License-Identifier: GPL-2.0
/* The file object: the organisation's per-process file rules and the file hooks that apply them.
 *
 * Whom the rules govern: a process whose program matched a rule's process pattern when it
 * started, once the daemon has written its entries (pid_monitored keyed by its pid, holding its
 * task cookie), and a child it forked that has not exec'd since (judged by its nearest governed
 * ancestor, up to KS_ANCESTOR_DEPTH generations, while that ancestor still runs the program it
 * forked under). Every other task leaves at the first lookup.
 *
 * Access bits: an open asks for its f_mode's read (1) and write (2) bits, unlink and rmdir for 4,
 * rename for 8 (the source; a rename of a guarded ancestor directory of a denied path too),
 * truncate for 16.
 *
 * Combination, as on the enforce socket: a deny entry sharing any requested bit denies; else an
 * allow entry holding every requested bit allows; else the process's default code (0 deny, 1 log,
 * 2 allow). A process without deny entries (has_deny 0) skips the deny and guard lookups. See
 * keelstone_org.bpf.h for paths, cookies, pids and the records. */
#include "keelstone_org.bpf.h"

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
  __uint(max_entries, KS_FILE_RING_BYTES);
} file_events SEC(".maps");

struct ks_governor {
  __u32 pid;
  __u64 cookie;
  struct pid_monitored_value mon;
};

struct ks_governor_ctx {
  struct task_struct *task;
  struct ks_governor g;
  int found;
};

static long ks_governor_step(__u32 i, void *data) {
  struct ks_governor_ctx *c = data;
  struct task_struct *t = c->task;
  __u32 pid = 0;
  if (ks_ns_tgid(t, &pid) != 0) return 1;
  struct pid_monitored_value *m = bpf_map_lookup_elem(&pid_monitored, &pid);
  if (m) {
    __u64 cookie = ks_task_cookie(t);
    if (m->cookie == cookie) {
      c->g.pid = pid;
      c->g.cookie = cookie;
      c->g.mon = *m;
      c->found = 1;
      return 1;
    }
  }
  /* Only a child that has not exec'd since its fork, of a parent that has not exec'd since
   * either, still runs its parent's program. */
  struct task_struct *parent = BPF_CORE_READ(t, real_parent, group_leader);
  if (!parent || parent == t) return 1;
  __u64 parent_exec_id = BPF_CORE_READ(t, parent_exec_id);
  if (BPF_CORE_READ(t, self_exec_id) != parent_exec_id) return 1;
  if (BPF_CORE_READ(parent, self_exec_id) != parent_exec_id) return 1;
  c->task = parent;
  return 0;
}

/* The governed program instance the current task acts for: itself, or the nearest ancestor it
 * was forked from without an exec in between. 0 when none. */
static __always_inline int ks_governor(struct ks_governor *g) {
  struct task_struct *current = (struct task_struct *)bpf_get_current_task_btf();
  struct ks_governor_ctx c = {.task = BPF_CORE_READ(current, group_leader)};
  bpf_loop(KS_ANCESTOR_DEPTH, ks_governor_step, &c, 0);
  if (!c.found) return 0;
  *g = c.g;
  return 1;
}

/* Judges `access` to the path in `target` (already hashed) for the governing instance `g`;
 * records every decision that is not an allow. Returns 0 or -EPERM. */
static __always_inline int ks_judge(struct ks_governor *g, __u8 access, const char *target, int rename) {
  struct path_allow_key key = {.pid = g->pid, .path_hash = ks_hash(target), .cookie = g->cookie};
  __u32 verdict = KS_VERDICT_ALLOWED;
  if (g->mon.has_deny) {
    __u8 *deny = bpf_map_lookup_elem(&pid_path_deny, &key);
    if (deny && (*deny & access)) verdict = KS_VERDICT_DENIED;
    if (verdict != KS_VERDICT_DENIED && rename) {
      __u8 *guard = bpf_map_lookup_elem(&pid_rename_guard, &key);
      if (guard && (*guard & KS_ACCESS_RENAME)) verdict = KS_VERDICT_DENIED;
    }
  }
  if (verdict != KS_VERDICT_DENIED) {
    __u8 *allow = bpf_map_lookup_elem(&pid_path_allow, &key);
    if (allow && (*allow & access) == access) return 0;
    if (g->mon.default_action == 2) return 0;
    verdict = g->mon.default_action == 1 ? KS_VERDICT_LOGGED : KS_VERDICT_DENIED;
  }
  if (verdict == KS_VERDICT_DENIED && ks_only_logging(&file_config_map)) verdict = KS_VERDICT_LOGGED;
  ks_emit_org(&file_events, KS_KIND_FILE, verdict, g->mon.rule_id, access, g->pid, g->cookie, target);
  return verdict == KS_VERDICT_DENIED ? -KS_EPERM : 0;
}

/* A path hook's check of the entry `dentry` on mount `mnt`. */
static __always_inline int ks_check_dentry(struct dentry *dentry, struct vfsmount *mnt, __u8 access, int rename) {
  struct ks_governor g = {};
  if (!ks_governor(&g)) return 0;
  struct ks_scratch *s = ks_scratch();
  if (!s) return 0;
  if (ks_walk_path(dentry, mnt, 0) != 0) return 0;
  return ks_judge(&g, access, s->target, rename);
}

SEC("lsm/file_open")
int BPF_PROG(keelstone_file_open, struct file *file, int ret) {
  if (ret) return ret;
  __u8 access = (__u8)(BPF_CORE_READ(file, f_mode) & (KS_ACCESS_READ | KS_ACCESS_WRITE));
  if (!access) return 0;
  struct ks_governor g = {};
  if (!ks_governor(&g)) return 0;
  struct ks_scratch *s = ks_scratch();
  if (!s) return 0;
  long n = bpf_d_path((struct path *)&file->f_path, s->target, KS_PATH_MAX);
  if (n < 0) {
    if (ks_walk_path(BPF_CORE_READ(file, f_path.dentry), BPF_CORE_READ(file, f_path.mnt), 0))
      return 0;
  }
  return ks_judge(&g, access, s->target, 0);
}

SEC("lsm/path_unlink")
int BPF_PROG(keelstone_path_unlink, const struct path *dir, struct dentry *dentry, int ret) {
  if (ret) return ret;
  return ks_check_dentry(dentry, BPF_CORE_READ(dir, mnt), KS_ACCESS_DELETE, 0);
}

SEC("lsm/path_rmdir")
int BPF_PROG(keelstone_path_rmdir, const struct path *dir, struct dentry *dentry, int ret) {
  if (ret) return ret;
  return ks_check_dentry(dentry, BPF_CORE_READ(dir, mnt), KS_ACCESS_DELETE, 0);
}

/* Kernels since 5.19 pass rename flags; the daemon loads exactly one of the two variants. */
SEC("lsm/path_rename")
int BPF_PROG(keelstone_path_rename, const struct path *old_dir, struct dentry *old_dentry,
             const struct path *new_dir, struct dentry *new_dentry, unsigned int flags, int ret) {
  if (ret) return ret;
  return ks_check_dentry(old_dentry, BPF_CORE_READ(old_dir, mnt), KS_ACCESS_RENAME, 1);
}

SEC("lsm/path_rename")
int BPF_PROG(keelstone_path_rename_noflags, const struct path *old_dir, struct dentry *old_dentry,
             const struct path *new_dir, struct dentry *new_dentry, int ret) {
  if (ret) return ret;
  return ks_check_dentry(old_dentry, BPF_CORE_READ(old_dir, mnt), KS_ACCESS_RENAME, 1);
}

/* ftruncate on kernels since 6.5; older kernels lose only this hook, path_truncate stays. */
SEC("lsm/file_truncate")
int BPF_PROG(keelstone_file_truncate, struct file *file, int ret) {
  if (ret) return ret;
  return ks_check_dentry(BPF_CORE_READ(file, f_path.dentry), BPF_CORE_READ(file, f_path.mnt), KS_ACCESS_TRUNCATE,
                         0);
}

SEC("lsm/path_truncate")
int BPF_PROG(keelstone_path_truncate, const struct path *path, int ret) {
  if (ret) return ret;
  return ks_check_dentry(BPF_CORE_READ(path, dentry), BPF_CORE_READ(path, mnt), KS_ACCESS_TRUNCATE, 0);
}
