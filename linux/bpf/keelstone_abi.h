/* The fixed interface between the daemon and the two eBPF objects: every map key and value, the
 * ring record and the ABI marker. Both sides include this one header (the eBPF programs after
 * vmlinux.h, the daemon after nothing), so a layout changes in one place and the static asserts
 * below stop a build whose sizes or offsets drift. Every layout is host byte order and padded by
 * hand so that natural alignment gives exactly the packed offsets. */
#ifndef KEELSTONE_ABI_H
#define KEELSTONE_ABI_H

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

#ifndef KS_STATIC_ASSERT
#ifdef __cplusplus
#define KS_STATIC_ASSERT static_assert
#else
#define KS_STATIC_ASSERT _Static_assert
#endif
#endif
#define KS_OFFSET(type, field) __builtin_offsetof(type, field)

/* The first four bytes of each object's .rodata; the daemon refuses any other value. */
#define KS_ABI_VERSION 2

/* Program name prefixes by which the daemon recognises this system's programs in the kernel. */
#define KS_PROG_PREFIX "keelstone_"
#define KS_APPLIST_PROG_PREFIX "ks_applist_"

#define KS_PATH_MAX 256
#define KS_PROC_ACL_CHILDREN 16

/* Capacities the daemon does not size. The per-process file maps are sized by the daemon's
 * memory tier at load; the values declared here are tier A. */
#define KS_PROC_ACL_MAX 4096
#define KS_DECISION_CACHE_MAX 65536 /* the bound of the daemon's clear walk */
#define KS_TRACKED_TREE_MAX 65536
#define KS_AGENT_SET_MAX 1024
#define KS_APPLIST_INNER_MAX 4096 /* the outer maps' inner template; published maps size their own */
#define KS_APPLIST_SLOTS 2
#define KS_PROC_COUNTERS 3
#define KS_RING_BYTES (256 * 1024)
/* The file ring holds a burst of about 7,000 records: a governed process can cause denials far
 * faster than program starts come. */
#define KS_FILE_RING_BYTES (4 * 1024 * 1024)
#define KS_FILE_PID_MONITORED_DEFAULT 16384
#define KS_FILE_PATH_MAP_DEFAULT 65536

/* ring_event.kind */
#define KS_KIND_PROCESS 1
#define KS_KIND_FILE 2
/* ring_event.verdict */
#define KS_VERDICT_DENIED 0
#define KS_VERDICT_ALLOWED 1
#define KS_VERDICT_LOGGED 2
/* Access bits of file records and of the per-process path maps' values. */
#define KS_ACCESS_READ 1
#define KS_ACCESS_WRITE 2
#define KS_ACCESS_DELETE 4
#define KS_ACCESS_RENAME 8
#define KS_ACCESS_TRUNCATE 16
#define KS_ACCESS_LINK 32 /* AppList records only: a hard link's old or new name */

/* proc_counters keys */
#define KS_COUNTER_CACHED_ALLOW_RESERVE 0
#define KS_COUNTER_APPLIST_TREE_INSERT 1
#define KS_COUNTER_APPLIST_PROMOTE_INSERT 2

/* proc_acl_map: key is HashPath of a parent program's base name. */
struct proc_acl_value {
  __u32 rule_id;
  __u32 child_count;
  __u32 child_hash[KS_PROC_ACL_CHILDREN];
};
KS_STATIC_ASSERT(sizeof(struct proc_acl_value) == 72, "proc_acl_value is 72 bytes");
KS_STATIC_ASSERT(KS_OFFSET(struct proc_acl_value, child_hash) == 8, "child_hash at 8");

/* config_map and file_config_map, key 0. */
struct config_value {
  __s32 working_mode;
  __u32 break_glass;
};
KS_STATIC_ASSERT(sizeof(struct config_value) == 8, "config_value is 8 bytes");

/* decision_cache key: which program (by path hash) a process (by tgid) may run. The daemon only
 * ever clears the cache, so the value is the kernel's own. */
struct decision_key {
  __u32 tgid;
  __u32 path_hash;
};
KS_STATIC_ASSERT(sizeof(struct decision_key) == 8, "decision_key is 8 bytes");

struct decision_value {
  __u32 verdict;
  __u32 rule_id;
};

/* Key of pid_path_allow, pid_path_deny and pid_rename_guard; the value is one byte of access bits. */
struct path_allow_key {
  __u32 pid;
  __u32 path_hash;
  __u64 cookie;
};
KS_STATIC_ASSERT(sizeof(struct path_allow_key) == 16, "path_allow_key is 16 bytes");
KS_STATIC_ASSERT(KS_OFFSET(struct path_allow_key, cookie) == 8, "cookie at 8");

/* pid_monitored: key is the tgid. */
struct pid_monitored_value {
  __u64 cookie;
  __u8 default_action; /* 0 deny, 1 log, 2 allow */
  __u8 has_deny;
  __u16 reserved;
  __u32 rule_id;
};
KS_STATIC_ASSERT(sizeof(struct pid_monitored_value) == 16, "pid_monitored_value is 16 bytes");
KS_STATIC_ASSERT(KS_OFFSET(struct pid_monitored_value, default_action) == 8, "default_action at 8");
KS_STATIC_ASSERT(KS_OFFSET(struct pid_monitored_value, has_deny) == 9, "has_deny at 9");
KS_STATIC_ASSERT(KS_OFFSET(struct pid_monitored_value, rule_id) == 12, "rule_id at 12");

/* pidns_config, key 0 (one in each object): the pid namespace whose pids the programs key and
 * report, the daemon's own (the device and inode of its /proc/self/ns/pid). Inode 0: not written
 * yet, the kernel's own pids are used. */
struct pidns_value {
  __u64 dev;
  __u64 ino;
};
KS_STATIC_ASSERT(sizeof(struct pidns_value) == 16, "pidns_value is 16 bytes");

/* tracked_tree: key is the pid of a member of an agent's process tree. */
struct tracked_tree_value {
  __u32 root_pid;
  __u32 root_hash;
  __u64 start_time;
};
KS_STATIC_ASSERT(sizeof(struct tracked_tree_value) == 16, "tracked_tree_value is 16 bytes");

/* Value of the inner AppList hash maps; the row's hash is also its key. */
struct applist_rule_row {
  __u32 hash;
  __u8 kind; /* low nibble pattern kind, high nibble file operation */
  __u8 allow;
  __u16 rule_index;
  __s32 rule_id;
};
KS_STATIC_ASSERT(sizeof(struct applist_rule_row) == 12, "applist_rule_row is 12 bytes");
KS_STATIC_ASSERT(KS_OFFSET(struct applist_rule_row, kind) == 4, "kind at 4");
KS_STATIC_ASSERT(KS_OFFSET(struct applist_rule_row, allow) == 5, "allow at 5");
KS_STATIC_ASSERT(KS_OFFSET(struct applist_rule_row, rule_index) == 6, "rule_index at 6");
KS_STATIC_ASSERT(KS_OFFSET(struct applist_rule_row, rule_id) == 8, "rule_id at 8");

/* Low nibble of applist_rule_row.kind: which of a path's candidates the row's hash stands for. */
#define KS_APPLIST_BASENAME 0
#define KS_APPLIST_EXACT 1
#define KS_APPLIST_PREFIX 2
#define KS_APPLIST_ANY 3
/* applist_config_value.default_action */
#define KS_APPLIST_DEFAULT_DENY 0
#define KS_APPLIST_DEFAULT_ALLOW 1
/* rule_id of AppList records: the block list, and no row (the default decided). */
#define KS_APPLIST_RULE_BLOCK_LIST (-2)
#define KS_APPLIST_RULE_DEFAULT 0

/* applist_config, key 0. */
struct applist_config_value {
  __u32 slot;
  __u8 default_action; /* 0 deny, 1 allow, 2 other */
  __u8 break_glass;
  __u16 reserved;
};
KS_STATIC_ASSERT(sizeof(struct applist_config_value) == 8, "applist_config_value is 8 bytes");
KS_STATIC_ASSERT(KS_OFFSET(struct applist_config_value, default_action) == 4, "default_action at 4");
KS_STATIC_ASSERT(KS_OFFSET(struct applist_config_value, break_glass) == 5, "break_glass at 5");

/* The record of both ring buffers ("events" and "file_events"). The kernel may append fields;
 * the daemon reads the first KS_RING_EVENT_SIZE bytes. */
struct ring_event {
  __u64 timestamp_ns; /* boot-time clock; not read by the daemon */
  __u32 pid;
  __u32 ppid;
  __u32 uid;
  __u32 kind;
  __u32 verdict;
  __u32 rule_id;
  char path1[KS_PATH_MAX]; /* becomes the event's parent_path */
  char path2[KS_PATH_MAX]; /* becomes the event's target_path; a started program's path */
  __u8 access;
  __u8 org;
  __u8 reserved[6];
  __u64 cookie;
};
#define KS_RING_EVENT_SIZE 560
KS_STATIC_ASSERT(sizeof(struct ring_event) == KS_RING_EVENT_SIZE, "ring_event is 560 bytes");
KS_STATIC_ASSERT(KS_OFFSET(struct ring_event, pid) == 8, "pid at 8");
KS_STATIC_ASSERT(KS_OFFSET(struct ring_event, ppid) == 12, "ppid at 12");
KS_STATIC_ASSERT(KS_OFFSET(struct ring_event, uid) == 16, "uid at 16");
KS_STATIC_ASSERT(KS_OFFSET(struct ring_event, kind) == 20, "kind at 20");
KS_STATIC_ASSERT(KS_OFFSET(struct ring_event, verdict) == 24, "verdict at 24");
KS_STATIC_ASSERT(KS_OFFSET(struct ring_event, rule_id) == 28, "rule_id at 28");
KS_STATIC_ASSERT(KS_OFFSET(struct ring_event, path1) == 32, "path1 at 32");
KS_STATIC_ASSERT(KS_OFFSET(struct ring_event, path2) == 288, "path2 at 288");
KS_STATIC_ASSERT(KS_OFFSET(struct ring_event, access) == 544, "access at 544");
KS_STATIC_ASSERT(KS_OFFSET(struct ring_event, org) == 545, "org at 545");
KS_STATIC_ASSERT(KS_OFFSET(struct ring_event, cookie) == 552, "cookie at 552");

#endif /* KEELSTONE_ABI_H */
