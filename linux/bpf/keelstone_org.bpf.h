/* What the organisation's checks of both objects share: the task cookie, pids of the daemon's pid
 * namespace, HashPath, the paths of files and directory entries, and the ring record.
 *
 * Verdict rules of the organisation's checks (both objects):
 * - A denial fails the call with EPERM. In working mode 0, or while break-glass is on (the
 *   object's configuration map, key 0), the program allows and records verdict 2 instead.
 * - Every record of these checks, exec and file alike, carries org 1; nothing is recorded for an
 *   allow.
 * - Paths come from the kernel's file objects, never from the caller's text: symlinks,
 *   /proc/self/root aliases, relative names and io_uring all reach the same key. bpf_d_path where
 *   the hook allows it (file_open, bprm_check_security), else a bounded walk of the dentries up to
 *   the root of the mount tree. Keys are HashPath of the first 64 bytes.
 * - The task cookie names one program instance: a mix of the group leader's start time and its
 *   exec counter (self_exec_id), which the kernel raises at every exec. Both objects compute it
 *   the same way from the task, so no map has to carry it between them; a reused pid has another
 *   start time, so an entry of the earlier process never applies to it.
 * - Pids are those of the daemon's pid namespace (pidns_config); tasks outside it are not
 *   governed and not reported.
 */
#ifndef KEELSTONE_ORG_BPF_H
#define KEELSTONE_ORG_BPF_H

#include "keelstone_common.bpf.h"

#define KS_EPERM 1
#define KS_WALK_DEPTH 32     /* path components a dentry walk collects (a power of two) */
#define KS_ANCESTOR_DEPTH 8  /* forked-without-exec generations searched for a governed ancestor */
#define KS_HASH_BYTES 64
#define KS_PROC_PID_INIT_INO 0xEFFFFFFCu /* the initial pid namespace's inode number */

/* Hides a value's known range from the compiler, so that a mask the verifier needs as a bound is
 * not optimised away. */
#define KS_OPAQUE(x) asm volatile("" : "+r"(x))

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct pidns_value);
} pidns_config SEC(".maps");

/* Ring reservations that failed (the record is lost, the verdict stands), per CPU. */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} ring_drops SEC(".maps");

/* Room for a path under construction and the acting program's path, per CPU: too large for the
 * stack. A walk writes up to one path's length past its current end, hence the doubled sizes. */
struct ks_scratch {
  char target[2 * KS_PATH_MAX];
  char exe[2 * KS_PATH_MAX];
  __u64 names[KS_WALK_DEPTH];
};

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct ks_scratch);
} ks_scratch_map SEC(".maps");

static __always_inline struct ks_scratch *ks_scratch(void) {
  __u32 zero = 0;
  return bpf_map_lookup_elem(&ks_scratch_map, &zero);
}

/* HashPath: 32-bit FNV-1a over the bytes up to the NUL or the first 64. */
static __always_inline __u32 ks_hash(const char *s) {
  __u32 h = 2166136261u;
  for (int i = 0; i < KS_HASH_BYTES; i++) {
    unsigned char c = s[i];
    if (c == 0) break;
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

static __always_inline __u64 ks_task_cookie(struct task_struct *task) {
  struct task_struct *leader = BPF_CORE_READ(task, group_leader);
  __u64 start = BPF_CORE_READ(leader, start_boottime);
  __u64 exec_id = BPF_CORE_READ(leader, self_exec_id);
  __u64 x = start ^ (exec_id * 0x9E3779B97F4A7C15ull);
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x ? x : 1;
}

/* The thread group id of `task` in the daemon's pid namespace: 0 on success, -1 when the task is
 * not in it. */
static __always_inline int ks_ns_tgid(struct task_struct *task, __u32 *out) {
  __u32 zero = 0;
  struct pidns_value *ns = bpf_map_lookup_elem(&pidns_config, &zero);
  /* The initial pid namespace (its inode number is fixed) numbers tasks as the kernel does: the
   * common case costs one read instead of a walk of the task's pid levels. */
  if (!ns || ns->ino == 0 || ns->ino == KS_PROC_PID_INIT_INO) {
    *out = BPF_CORE_READ(task, tgid);
    return 0;
  }
  struct pid *pid = BPF_CORE_READ(task, group_leader, thread_pid);
  if (!pid) return -1;
  unsigned int level = BPF_CORE_READ(pid, level);
  for (unsigned int i = 0; i < 8; i++) {
    if (i > level) break;
    struct upid up = {};
    bpf_core_read(&up, sizeof(up), &pid->numbers[i]);
    if (up.ns && BPF_CORE_READ(up.ns, ns.inum) == ns->ino) {
      *out = (__u32)up.nr;
      return 0;
    }
  }
  return -1;
}

/* ks_ns_tgid of the current task; in the initial pid namespace without reading the task. */
static __always_inline int ks_current_ns_tgid(__u32 *out) {
  __u32 zero = 0;
  struct pidns_value *ns = bpf_map_lookup_elem(&pidns_config, &zero);
  if (!ns || ns->ino == 0 || ns->ino == KS_PROC_PID_INIT_INO) {
    *out = (__u32)(bpf_get_current_pid_tgid() >> 32);
    return 0;
  }
  return ks_ns_tgid((struct task_struct *)bpf_get_current_task_btf(), out);
}

/* A dentry walk in two bounded loops (bpf_loop, so the verifier checks each step once): the first
 * collects the component names from the entry up to the root of the mount tree, crossing mount
 * points; the second writes them out root first. */
struct ks_walk_ctx {
  struct dentry *dentry;
  struct vfsmount *vfsmnt;
  struct mount *mnt;
  int n;
  int reached_root;
  int off;
  int exe; /* writes the exe buffer, else the target buffer */
};

static long ks_walk_step(__u32 i, void *data) {
  struct ks_walk_ctx *c = data;
  struct ks_scratch *s = ks_scratch();
  if (!s) return 1;
  /* Locals: a CO-RE read through the context's fields would relocate against this file's type. */
  struct dentry *dentry = c->dentry;
  struct vfsmount *vfsmnt = c->vfsmnt;
  struct mount *mnt = c->mnt;
  struct dentry *mnt_root = BPF_CORE_READ(vfsmnt, mnt_root);
  if (dentry == mnt_root) {
    struct mount *parent = BPF_CORE_READ(mnt, mnt_parent);
    if (!parent || parent == mnt) {
      c->reached_root = 1;
      return 1;
    }
    c->dentry = BPF_CORE_READ(mnt, mnt_mountpoint);
    c->mnt = parent;
    c->vfsmnt = (struct vfsmount *)((char *)parent + bpf_core_field_offset(struct mount, mnt));
    return 0;
  }
  struct dentry *up = BPF_CORE_READ(dentry, d_parent);
  if (!up || up == dentry) {
    c->reached_root = 1;
    return 1;
  }
  int n = c->n;
  if (n < 0 || n >= KS_WALK_DEPTH) return 1;
  __u32 slot = (__u32)n;
  KS_OPAQUE(slot);
  s->names[slot & (KS_WALK_DEPTH - 1)] = (__u64)BPF_CORE_READ(dentry, d_name.name);
  c->n = n + 1;
  c->dentry = up;
  return 0;
}

static long ks_compose_step(__u32 k, void *data) {
  struct ks_walk_ctx *c = data;
  struct ks_scratch *s = ks_scratch();
  if (!s) return 1;
  char *out = c->exe ? s->exe : s->target;
  int idx = c->n - 1 - (int)k;
  if (idx < 0) return 1;
  int off = c->off;
  if (off < 0 || off >= KS_PATH_MAX - 1) return 1;
  __u32 slash = (__u32)off;
  KS_OPAQUE(slash);
  out[slash & (KS_PATH_MAX - 1)] = '/';
  off++;
  __u32 at = (__u32)off;
  KS_OPAQUE(at);
  __u32 name = (__u32)idx;
  KS_OPAQUE(name);
  long r = bpf_probe_read_kernel_str(out + (at & (KS_PATH_MAX - 1)), KS_PATH_MAX,
                                     (const void *)s->names[name & (KS_WALK_DEPTH - 1)]);
  if (r <= 0) {
    c->off = off;
    return 1;
  }
  c->off = off + (int)r - 1;
  return 0;
}

/* The path of `dentry` on mount `vfsmnt`, written to the scratch's exe or target buffer and cut to
 * KS_PATH_MAX - 1 bytes. Returns 0, or -1 (buffer empty) when the walk did not reach the root
 * within KS_WALK_DEPTH components. */
static __always_inline int ks_walk_path(struct dentry *dentry, struct vfsmount *vfsmnt, int exe) {
  struct ks_scratch *s = ks_scratch();
  if (!s) return -1;
  char *out = exe ? s->exe : s->target;
  out[0] = 0;
  if (!dentry || !vfsmnt) return -1;
  struct ks_walk_ctx c = {
      .dentry = dentry,
      .vfsmnt = vfsmnt,
      .mnt = (struct mount *)((char *)vfsmnt - bpf_core_field_offset(struct mount, mnt)),
      .exe = exe,
  };
  bpf_loop(2 * KS_WALK_DEPTH, ks_walk_step, &c, 0);
  if (!c.reached_root) return -1;
  if (c.n == 0) {
    out[0] = '/';
    out[1] = 0;
    return 0;
  }
  bpf_loop(KS_WALK_DEPTH, ks_compose_step, &c, 0);
  int off = c.off;
  if (off < 0) off = 0;
  if (off > KS_PATH_MAX - 1) off = KS_PATH_MAX - 1;
  __u32 end = (__u32)off;
  KS_OPAQUE(end);
  out[end & (KS_PATH_MAX - 1)] = 0;
  return 0;
}

/* The path of the program `task` runs (its executable file), into the scratch's exe buffer. */
static __always_inline void ks_exe_path(struct task_struct *task) {
  struct file *exe = BPF_CORE_READ(task, mm, exe_file);
  if (!exe) {
    struct ks_scratch *s = ks_scratch();
    if (s) s->exe[0] = 0;
    return;
  }
  (void)ks_walk_path(BPF_CORE_READ(exe, f_path.dentry), BPF_CORE_READ(exe, f_path.mnt), 1);
}

/* One decision record on `ring`: kind, verdict, rule, access, the acting process (pid and cookie
 * as keyed) and the target path; the acting program's path is found here. `org` is 1 for the
 * organisation's rules, 0 for the local AppList rules. */
static __always_inline void ks_emit_record(void *ring, __u32 kind, __u32 verdict, __s32 rule_id, __u8 access,
                                           __u32 pid, __u64 cookie, const char *target, __u8 org) {
  struct ks_scratch *s = ks_scratch();
  if (!s) return;
  struct ring_event *e = bpf_ringbuf_reserve(ring, sizeof(*e), 0);
  if (!e) {
    __u32 zero = 0;
    __u64 *drops = bpf_map_lookup_elem(&ring_drops, &zero);
    if (drops) *drops += 1;
    return;
  }
  struct task_struct *task = (struct task_struct *)bpf_get_current_task_btf();
  __u32 ppid = 0;
  if (ks_ns_tgid(BPF_CORE_READ(task, real_parent), &ppid) != 0) ppid = 0;
  e->timestamp_ns = bpf_ktime_get_boot_ns();
  e->pid = pid;
  e->ppid = ppid;
  e->uid = (__u32)bpf_get_current_uid_gid();
  e->kind = kind;
  e->verdict = verdict;
  e->rule_id = (__u32)rule_id;
  ks_exe_path(task);
  bpf_probe_read_kernel(e->path1, KS_PATH_MAX, s->exe);
  e->path1[KS_PATH_MAX - 1] = 0;
  bpf_probe_read_kernel(e->path2, KS_PATH_MAX, target);
  e->path2[KS_PATH_MAX - 1] = 0;
  e->access = access;
  e->org = org;
  __builtin_memset(e->reserved, 0, sizeof(e->reserved));
  e->cookie = cookie;
  bpf_ringbuf_submit(e, 0);
}

/* One organisation record (org 1). */
static __always_inline void ks_emit_org(void *ring, __u32 kind, __u32 verdict, __u32 rule_id, __u8 access,
                                        __u32 pid, __u64 cookie, const char *target) {
  ks_emit_record(ring, kind, verdict, (__s32)rule_id, access, pid, cookie, target, 1);
}

/* Observe mode or break-glass: denials are only recorded. */
static __always_inline int ks_only_logging(void *config_map) {
  __u32 zero = 0;
  struct config_value *c = bpf_map_lookup_elem(config_map, &zero);
  if (!c) return 1;
  return c->working_mode == 0 || c->break_glass != 0;
}

#endif /* KEELSTONE_ORG_BPF_H */
