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

/* AppList programs: the exec and file checks of agent trees, and the upkeep of tracked_tree
 * (below). They live in this object beside tracked_tree and the AppList maps they read, so the
 * file object stays the organisation's alone and no map is shared between the two objects.
 *
 * Verdict rules:
 * - A program whose file name (the base name of the file executed, its first 64 bytes hashed) is in
 *   block_list cannot start anywhere, in a tree or not: denied with rule id -2 ("block list").
 * - Otherwise only members of tracked_tree are judged; every other task leaves at once.
 * - Paths are the kernel's (bpf_d_path at exec and open, else the dentry walk), never the caller's
 *   text. Candidates of a path: the whole path (rows of kind exact), each prefix ending in '/'
 *   within the first 64 bytes ("/" included; rows of kind prefix), for a folder also the whole
 *   path with a trailing '/' (kinds exact and prefix), the base name (kind basename) and "*"
 *   (kind any). A row counts only for a candidate of its own kind; the matching row with the
 *   lowest rule_index decides: allow, or deny with the row's rule_id.
 * - Execs are judged against the exec rows, file accesses against the file rows. A file row's
 *   operation nibble says what it covers: read rows (0) reads, modify rows (1) writes, unlink,
 *   rmdir, rename, link and truncate, rows of any operation (2) both. An open for reading and
 *   writing (O_RDWR) is judged as a read and as a write; either denial refuses it.
 * - No row: the default code of applist_config decides: 0 deny, 1 allow, 2 allow with a "logged"
 *   record; these records carry rule id 0.
 * - A rename or a hard link of a path under a deny row is refused whatever the row's operation
 *   (the lowest read row as well as the lowest modify row must not be a deny): moving a
 *   read-denied file out of its folder, or giving it a second name, would escape the rule. The
 *   new name of a rename or link is judged as a modify.
 * - A member's PROT_EXEC mapping of a file (mmap, or mprotect adding PROT_EXEC) is refused when
 *   an exec deny row matches the file (ld.so run directly on a denied program); the default never
 *   applies there, so shared libraries without a row load.
 * - In observe mode (config_map's working mode 0) or while break-glass is on (config_map's or
 *   applist_config's byte), a denial is recorded as "logged" and the call goes ahead.
 * - Every verdict that is not a plain allow is one record on "events", with org 0: the daemon
 *   files it under source "local_deny" or "local_default". A logged record of one member's same
 *   access to one path is held back for a second after it was reported (applist_recent); denials
 *   are always reported.
 * - The rows are read from the slot applist_config names; a slot without a published map, or no
 *   configuration entry, judges nothing (the daemon has not published yet). */
struct ks_applist_match {
  __u32 index; /* lowest rule_index so far; above every __u16 while nothing matched */
  __u8 allow;
  __s32 rule_id;
};

/* What the candidates of one path matched: exec rows fill `best`, file rows `read` and `modify`
 * by their operation nibble. */
struct ks_applist_matches {
  struct ks_applist_match best;
  struct ks_applist_match read;
  struct ks_applist_match modify;
};

#define KS_APPLIST_NO_MATCH 0x10000u
#define KS_HASH_ANY 0x2f0c9f3du /* HashPath("*") */
#define KS_APPLIST_OP_READ 0
#define KS_APPLIST_OP_MODIFY 1
/* Accesses that modify rows cover. */
#define KS_ACCESS_MODIFY (KS_ACCESS_WRITE | KS_ACCESS_DELETE | KS_ACCESS_RENAME | KS_ACCESS_TRUNCATE | KS_ACCESS_LINK)
#define KS_HOLD_BACK_NS 1000000000ull
#define KS_PROT_EXEC 4
#define KS_FMODE_EXEC 0x20
#define KS_S_IFMT 0170000
#define KS_S_IFDIR 0040000

/* The last report of a logged record, by member, path and access. */
struct ks_recent_key {
  __u32 pid;
  __u32 path_hash;
  __u32 what; /* record kind << 8 | access */
};

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 4096);
  __type(key, struct ks_recent_key);
  __type(value, __u64);
} applist_recent SEC(".maps");

static __always_inline void ks_applist_take(struct ks_applist_match *m, struct applist_rule_row *row) {
  if ((__u32)row->rule_index >= m->index) return;
  m->index = row->rule_index;
  m->allow = row->allow;
  m->rule_id = row->rule_id;
}

static __always_inline void ks_applist_consider(void *rows, __u32 hash, __u8 kind, struct ks_applist_matches *m,
                                                int file) {
  struct applist_rule_row *row = bpf_map_lookup_elem(rows, &hash);
  if (!row || (row->kind & 0x0f) != kind) return;
  if (!file) {
    ks_applist_take(&m->best, row);
    return;
  }
  __u8 op = row->kind >> 4;
  if (op != KS_APPLIST_OP_MODIFY) ks_applist_take(&m->read, row);
  if (op != KS_APPLIST_OP_READ) ks_applist_take(&m->modify, row);
}

/* The rows of `rows` that match `path` (NUL-terminated) whose base name hashes to `base`; a
 * `folder` also as its path with a trailing '/'. Returns HashPath of the path. */
static __always_inline __u32 ks_applist_match_path(void *rows, const char *path, __u32 base, int folder,
                                                   struct ks_applist_matches *m, int file) {
  m->best.index = KS_APPLIST_NO_MATCH;
  m->read.index = KS_APPLIST_NO_MATCH;
  m->modify.index = KS_APPLIST_NO_MATCH;
  /* One pass of HashPath: at each '/' the hash so far is a prefix candidate; at the end it is
   * the whole path's (HashPath reads at most 64 bytes). */
  __u32 h = 2166136261u;
  unsigned char last = 0;
  int len = KS_HASH_BYTES;
  for (int i = 0; i < KS_HASH_BYTES; i++) {
    unsigned char c = path[i];
    if (c == 0) {
      len = i;
      break;
    }
    h ^= c;
    h *= 16777619u;
    last = c;
    if (c == '/') ks_applist_consider(rows, h, KS_APPLIST_PREFIX, m, file);
  }
  ks_applist_consider(rows, h, KS_APPLIST_EXACT, m, file);
  if (folder && len < KS_HASH_BYTES && last != '/') {
    __u32 slash = (h ^ '/') * 16777619u;
    ks_applist_consider(rows, slash, KS_APPLIST_PREFIX, m, file);
    ks_applist_consider(rows, slash, KS_APPLIST_EXACT, m, file);
  }
  ks_applist_consider(rows, base, KS_APPLIST_BASENAME, m, file);
  ks_applist_consider(rows, KS_HASH_ANY, KS_APPLIST_ANY, m, file);
  return h;
}

/* HashPath of a directory entry's name (its first 64 bytes). */
static __always_inline __u32 ks_name_hash(struct dentry *dentry) {
  char name[KS_HASH_BYTES + 1] = {};
  if (bpf_probe_read_kernel_str(name, sizeof(name), BPF_CORE_READ(dentry, d_name.name)) <= 0) return 0;
  return ks_hash(name);
}

/* 1 when a logged record of `what` to `path_hash` by `pid` was reported less than a second ago;
 * else notes this report and returns 0. */
static __always_inline int ks_applist_held_back(__u32 pid, __u32 path_hash, __u32 what) {
  struct ks_recent_key key = {.pid = pid, .path_hash = path_hash, .what = what};
  __u64 now = bpf_ktime_get_boot_ns();
  __u64 *last = bpf_map_lookup_elem(&applist_recent, &key);
  if (last && now - *last < KS_HOLD_BACK_NS) return 1;
  bpf_map_update_elem(&applist_recent, &key, &now, BPF_ANY);
  return 0;
}

/* Observe mode or break-glass, of either configuration. */
static __always_inline int ks_applist_only_logging(struct applist_config_value *cfg) {
  return cfg->break_glass || ks_only_logging(&config_map);
}

/* Records a verdict that is not a plain allow (a logged repeat may be held back) and returns
 * what the hook returns. */
static __always_inline int ks_applist_report(struct applist_config_value *cfg, __u32 kind, __u32 verdict,
                                             __s32 rule_id, __u8 access, __u32 pid, __u32 path_hash,
                                             const char *target) {
  if (verdict == KS_VERDICT_DENIED && ks_applist_only_logging(cfg)) verdict = KS_VERDICT_LOGGED;
  if (verdict == KS_VERDICT_LOGGED && ks_applist_held_back(pid, path_hash, kind << 8 | access)) return 0;
  struct task_struct *task = (struct task_struct *)bpf_get_current_task_btf();
  ks_emit_record(&events, kind, verdict, rule_id, access, pid, ks_task_cookie(task), target, 0);
  return verdict == KS_VERDICT_DENIED ? -KS_EPERM : 0;
}

/* The member the current task belongs to (its pid), with the configuration and the rows of the
 * active slot of `tables`. 0 when the task is no member or nothing is published. */
struct ks_applist_ctx {
  __u32 pid;
  struct applist_config_value *cfg;
  void *rows;
};

static __always_inline int ks_applist_member(void *tables, struct ks_applist_ctx *c) {
  if (ks_current_ns_tgid(&c->pid) != 0) return 0;
  if (!bpf_map_lookup_elem(&tracked_tree, &c->pid)) return 0;
  __u32 zero = 0;
  c->cfg = bpf_map_lookup_elem(&applist_config, &zero);
  if (!c->cfg) return 0;
  __u32 slot = c->cfg->slot;
  c->rows = bpf_map_lookup_elem(tables, &slot);
  return c->rows != 0;
}

/* One part of a file verdict: the row that decided, or the default. */
static __always_inline void ks_applist_file_part(struct ks_applist_match *m, struct applist_config_value *cfg,
                                                 __u32 *verdict, __s32 *rule_id, int *logged) {
  if (m->index != KS_APPLIST_NO_MATCH) {
    if (!m->allow && *verdict != KS_VERDICT_DENIED) {
      *verdict = KS_VERDICT_DENIED;
      *rule_id = m->rule_id;
    }
    return;
  }
  if (cfg->default_action == KS_APPLIST_DEFAULT_DENY) {
    if (*verdict != KS_VERDICT_DENIED) {
      *verdict = KS_VERDICT_DENIED;
      *rule_id = KS_APPLIST_RULE_DEFAULT;
    }
  } else if (cfg->default_action != KS_APPLIST_DEFAULT_ALLOW) {
    *logged = 1;
  }
}

/* Judges a member's `access` to the path in the scratch's target buffer, the entry `dentry`;
 * `mend` for the source of a rename or link. */
static __always_inline int ks_applist_file_judge(struct ks_applist_ctx *c, struct dentry *dentry, __u8 access,
                                                 int mend) {
  struct ks_scratch *s = ks_scratch();
  if (!s) return 0;
  umode_t mode = BPF_CORE_READ(dentry, d_inode, i_mode);
  int folder = (mode & KS_S_IFMT) == KS_S_IFDIR;
  struct ks_applist_matches m;
  __u32 path_hash = ks_applist_match_path(c->rows, s->target, ks_name_hash(dentry), folder, &m, 1);
  __u32 verdict = KS_VERDICT_ALLOWED;
  __s32 rule_id = KS_APPLIST_RULE_DEFAULT;
  int logged = 0;
  if (access & KS_ACCESS_READ) ks_applist_file_part(&m.read, c->cfg, &verdict, &rule_id, &logged);
  if (access & KS_ACCESS_MODIFY) ks_applist_file_part(&m.modify, c->cfg, &verdict, &rule_id, &logged);
  if (mend && verdict != KS_VERDICT_DENIED && m.read.index != KS_APPLIST_NO_MATCH && !m.read.allow) {
    verdict = KS_VERDICT_DENIED;
    rule_id = m.read.rule_id;
  }
  if (verdict == KS_VERDICT_ALLOWED) {
    if (!logged) return 0;
    verdict = KS_VERDICT_LOGGED;
  }
  return ks_applist_report(c->cfg, KS_KIND_FILE, verdict, rule_id, access, c->pid, path_hash, s->target);
}

/* A path hook's check of the entry `dentry` on mount `mnt`. */
static __always_inline int ks_applist_check_dentry(struct ks_applist_ctx *c, struct dentry *dentry,
                                                   struct vfsmount *mnt, __u8 access, int mend) {
  if (ks_walk_path(dentry, mnt, 0) != 0) return 0;
  return ks_applist_file_judge(c, dentry, access, mend);
}

SEC("lsm.s/bprm_check_security")
int BPF_PROG(ks_applist_exec, struct linux_binprm *bprm, int ret) {
  if (ret) return ret;
  struct file *file = bprm->file;
  if (!file) return 0;
  __u32 base = ks_name_hash(BPF_CORE_READ(file, f_path.dentry));
  int blocked = bpf_map_lookup_elem(&block_list, &base) != 0;
  __u32 pid = 0;
  if (ks_current_ns_tgid(&pid) != 0) return 0;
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
  __u32 path_hash = 0;
  if (!blocked) {
    __u32 slot = cfg->slot;
    void *rows = bpf_map_lookup_elem(&applist_exec_tables, &slot);
    if (!rows) return 0;
    struct ks_applist_matches m;
    path_hash = ks_applist_match_path(rows, s->target, base, 0, &m, 0);
    if (m.best.index != KS_APPLIST_NO_MATCH) {
      if (m.best.allow) return 0;
      rule_id = m.best.rule_id;
    } else {
      rule_id = KS_APPLIST_RULE_DEFAULT;
      if (cfg->default_action == KS_APPLIST_DEFAULT_ALLOW) return 0;
      if (cfg->default_action != KS_APPLIST_DEFAULT_DENY) verdict = KS_VERDICT_LOGGED;
    }
  } else {
    path_hash = ks_hash(s->target);
  }
  return ks_applist_report(cfg, KS_KIND_PROCESS, verdict, rule_id, 0, pid, path_hash, s->target);
}

SEC("lsm/file_open")
int BPF_PROG(ks_applist_file_open, struct file *file, int ret) {
  if (ret) return ret;
  fmode_t mode = file->f_mode;
  /* The kernel's own open of a program it is about to run (its flags carry __FMODE_EXEC) is
   * judged by the exec check. */
  if ((mode & KS_FMODE_EXEC) || (file->f_flags & KS_FMODE_EXEC)) return 0;
  __u8 access = (__u8)(mode & (KS_ACCESS_READ | KS_ACCESS_WRITE));
  if (!access) return 0;
  struct ks_applist_ctx c = {};
  if (!ks_applist_member(&applist_file_tables, &c)) return 0;
  struct ks_scratch *s = ks_scratch();
  if (!s) return 0;
  if (bpf_d_path((struct path *)&file->f_path, s->target, KS_PATH_MAX) < 0) {
    if (ks_walk_path(BPF_CORE_READ(file, f_path.dentry), BPF_CORE_READ(file, f_path.mnt), 0)) return 0;
  }
  return ks_applist_file_judge(&c, BPF_CORE_READ(file, f_path.dentry), access, 0);
}

SEC("lsm/path_unlink")
int BPF_PROG(ks_applist_path_unlink, const struct path *dir, struct dentry *dentry, int ret) {
  if (ret) return ret;
  struct ks_applist_ctx c = {};
  if (!ks_applist_member(&applist_file_tables, &c)) return 0;
  return ks_applist_check_dentry(&c, dentry, BPF_CORE_READ(dir, mnt), KS_ACCESS_DELETE, 0);
}

SEC("lsm/path_rmdir")
int BPF_PROG(ks_applist_path_rmdir, const struct path *dir, struct dentry *dentry, int ret) {
  if (ret) return ret;
  struct ks_applist_ctx c = {};
  if (!ks_applist_member(&applist_file_tables, &c)) return 0;
  return ks_applist_check_dentry(&c, dentry, BPF_CORE_READ(dir, mnt), KS_ACCESS_DELETE, 0);
}

/* The four arguments both forms of the hook share (kernels since 5.19 add the flags); a denial
 * earlier on the hook ends the chain before this program runs. */
SEC("lsm/path_rename")
int BPF_PROG(ks_applist_path_rename, const struct path *old_dir, struct dentry *old_dentry,
             const struct path *new_dir, struct dentry *new_dentry) {
  struct ks_applist_ctx c = {};
  if (!ks_applist_member(&applist_file_tables, &c)) return 0;
  int rc = ks_applist_check_dentry(&c, old_dentry, BPF_CORE_READ(old_dir, mnt), KS_ACCESS_RENAME, 1);
  if (rc) return rc;
  return ks_applist_check_dentry(&c, new_dentry, BPF_CORE_READ(new_dir, mnt), KS_ACCESS_RENAME, 0);
}

SEC("lsm/path_link")
int BPF_PROG(ks_applist_path_link, struct dentry *old_dentry, const struct path *new_dir,
             struct dentry *new_dentry, int ret) {
  if (ret) return ret;
  struct ks_applist_ctx c = {};
  if (!ks_applist_member(&applist_file_tables, &c)) return 0;
  /* Hard links stay on one mount: the new name's mount is the old entry's too. */
  struct vfsmount *mnt = BPF_CORE_READ(new_dir, mnt);
  int rc = ks_applist_check_dentry(&c, old_dentry, mnt, KS_ACCESS_LINK, 1);
  if (rc) return rc;
  return ks_applist_check_dentry(&c, new_dentry, mnt, KS_ACCESS_LINK, 0);
}

SEC("lsm/path_truncate")
int BPF_PROG(ks_applist_path_truncate, const struct path *path, int ret) {
  if (ret) return ret;
  struct ks_applist_ctx c = {};
  if (!ks_applist_member(&applist_file_tables, &c)) return 0;
  return ks_applist_check_dentry(&c, BPF_CORE_READ(path, dentry), BPF_CORE_READ(path, mnt), KS_ACCESS_TRUNCATE, 0);
}

/* A member's executable mapping of `file`: refused when an exec deny row matches it. */
static __always_inline int ks_applist_exec_mapping(struct file *file) {
  struct ks_applist_ctx c = {};
  if (!ks_applist_member(&applist_exec_tables, &c)) return 0;
  struct dentry *dentry = BPF_CORE_READ(file, f_path.dentry);
  if (ks_walk_path(dentry, BPF_CORE_READ(file, f_path.mnt), 0) != 0) return 0;
  struct ks_scratch *s = ks_scratch();
  if (!s) return 0;
  struct ks_applist_matches m;
  __u32 path_hash = ks_applist_match_path(c.rows, s->target, ks_name_hash(dentry), 0, &m, 0);
  if (m.best.index == KS_APPLIST_NO_MATCH || m.best.allow) return 0;
  return ks_applist_report(c.cfg, KS_KIND_PROCESS, KS_VERDICT_DENIED, m.best.rule_id, 0, c.pid, path_hash,
                           s->target);
}

SEC("lsm/mmap_file")
int BPF_PROG(ks_applist_mmap_file, struct file *file, unsigned long reqprot, unsigned long prot,
             unsigned long flags, int ret) {
  if (ret) return ret;
  if (!file || !(prot & KS_PROT_EXEC)) return 0;
  return ks_applist_exec_mapping(file);
}

SEC("lsm/file_mprotect")
int BPF_PROG(ks_applist_file_mprotect, struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot,
             int ret) {
  if (ret) return ret;
  if (!(prot & KS_PROT_EXEC)) return 0;
  struct file *file = BPF_CORE_READ(vma, vm_file);
  if (!file) return 0;
  return ks_applist_exec_mapping(file);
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
