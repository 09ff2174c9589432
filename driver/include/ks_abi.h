/*
 * ks_abi.h - every layout that the three drivers (ostrikfs, ostriknet, ostrikex) and the Windows
 * service exchange: IOCTL codes, version and statistics replies, policy blobs, event records,
 * agent-tree requests and rows, image facts.
 *
 * The one header both sides include. Plain C11 and C++20, no kernel or Win32 header: only
 * fixed-width integers, and UTF-16 text as uint16_t arrays (wchar_t is 32 bits outside Windows).
 * All integers are little-endian and reserved fields are zero. Layouts with an unaligned 64-bit
 * field are packed; every size and offset is checked at compile time at the end of this file, so a
 * drift breaks the build of both sides rather than a field at run time.
 */
#ifndef OSTRIK_DRIVER_KS_ABI_H
#define OSTRIK_DRIVER_KS_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
/* C++ spells the assertion static_assert and C11 spells it _Static_assert; routing every layout
   check below through this macro lets one header compile in both languages. */
#define KS_ABI_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KS_ABI_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---------------------------------------------------------------------------------------------
 * Control devices and IOCTL codes. Standard device-control codes: device type in bits 16-31,
 * access in bits 14-15, function in bits 2-13, method in bits 0-1. GET_EVENTS is METHOD_OUT_DIRECT,
 * everything else METHOD_BUFFERED.
 * ------------------------------------------------------------------------------------------- */

#define KS_ABI_CTL_CODE(type, function, method, access) \
    ((uint32_t)(((uint32_t)(type) << 16) | ((uint32_t)(access) << 14) | ((uint32_t)(function) << 2) | (uint32_t)(method)))

/* Only the two transfer methods the codes use are named. Method 2 in bits 0-1 makes an event code
   end in hex digit 2, 6, A or E, as in 0x22E00E, 0x226416 and 0x8B71600A. */
#define KS_ABI_METHOD_BUFFERED 0u
#define KS_ABI_METHOD_OUT_DIRECT 2u
/* Access 1 is read and 2 is write; the fs codes pass the literal 3, the OR of both, while exec and
   net pick one per code. */
#define KS_ABI_ACCESS_READ 1u
#define KS_ABI_ACCESS_WRITE 2u

/* ostrikfs and ostrikex share device type 0x22, so only the function numbers keep their codes
   apart: 0x800-0x809 for fs and 0x900-0x908 for exec, as the asserts at the end check. ostriknet
   has its own type and reuses functions 0x801-0x809. */
#define KS_FS_DEVICE_TYPE 0x22u
#define KS_EXEC_DEVICE_TYPE 0x22u
#define KS_NET_DEVICE_TYPE 0x8B71u

/* ostrikfs: read and write access on every code. */
#define KS_FS_IOCTL_GET_VERSION 0x22E000u
/* Worked from the code macro: GET_STATS is 0x22 << 16 = 0x220000, access 3 << 14 = 0xC000,
   function 0x801 << 2 = 0x2004 and method 0, giving 0x22E004. Each next code adds 4 as the
   function rises by one, except GET_EVENTS, whose method 2 adds 2 more (0x22E00C becomes
   0x22E00E). */
#define KS_FS_IOCTL_GET_STATS 0x22E004u
#define KS_FS_IOCTL_SET_POLICY 0x22E008u
#define KS_FS_IOCTL_GET_EVENTS 0x22E00Eu
#define KS_FS_IOCTL_START 0x22E010u
#define KS_FS_IOCTL_STOP 0x22E014u
#define KS_FS_IOCTL_NOOP 0x22E018u
#define KS_FS_IOCTL_APPLY_SCOPE_MARKS 0x22E01Cu
#define KS_FS_IOCTL_PUSH_IMAGE_FACTS 0x22E020u
#define KS_FS_IOCTL_QUERY_APPLIST 0x22E024u

/* ostrikex: read access for queries, write access for changes. */
#define KS_EXEC_IOCTL_GET_VERSION 0x226400u
/* Exec queries use access 1 (0x4000) and changes use access 2 (0x8000), which is why the codes
   jump between 0x2264xx and 0x22A4xx. For example, GET_STATS is 0x220000 | 0x4000 | (0x901 << 2 =
   0x2404) = 0x226404. */
#define KS_EXEC_IOCTL_GET_STATS 0x226404u
#define KS_EXEC_IOCTL_SET_POLICY 0x22A408u
#define KS_EXEC_IOCTL_START 0x22A40Cu
#define KS_EXEC_IOCTL_STOP 0x22A410u
#define KS_EXEC_IOCTL_GET_EVENTS 0x226416u
#define KS_EXEC_IOCTL_APPLY_SCOPE_MARKS 0x22A418u
#define KS_EXEC_IOCTL_PUSH_IMAGE_FACTS 0x22A41Cu
#define KS_EXEC_IOCTL_QUERY_APPLIST 0x226420u

/* ostriknet: read access for queries, write access for changes. */
#define KS_NET_IOCTL_SET_POLICY 0x8B71A004u
/* Net codes are not in function order: SET_POLICY is function 0x801, GET_EVENTS 0x802 and
   GET_VERSION 0x803. SET_POLICY is 0x8B710000 | 0x8000 | 0x2004 = 0x8B71A004. GET_EVENTS, a read
   with method 2, is 0x8B710000 | 0x4000 | 0x2008 | 2 = 0x8B71600A. */
#define KS_NET_IOCTL_GET_EVENTS 0x8B71600Au
#define KS_NET_IOCTL_GET_VERSION 0x8B71600Cu
#define KS_NET_IOCTL_START 0x8B71A010u
#define KS_NET_IOCTL_STOP 0x8B71A014u
#define KS_NET_IOCTL_GET_STATS 0x8B716018u
#define KS_NET_IOCTL_APPLY_SCOPE_MARKS 0x8B71A01Cu
#define KS_NET_IOCTL_PUSH_IMAGE_FACTS 0x8B71A020u
#define KS_NET_IOCTL_QUERY_APPLIST 0x8B716024u

/* ---------------------------------------------------------------------------------------------
 * Shared value scales
 * ------------------------------------------------------------------------------------------- */

/* Verdicts of every blob, rule and record. */
#define KS_VERDICT_ALLOW 0u
/* One scale serves all three drivers: fs default and pending verdicts, net and exec actions, rule
   verdicts and record verdict bytes all hold 0, 1 or 2. */
#define KS_VERDICT_DENY 1u
#define KS_VERDICT_LOG 2u

/* Policy blob magics (little-endian u32 of the four letters) and versions. */
#define KS_FS_POLICY_MAGIC 0x4B534650u   /* KSFP */
#define KS_NET_POLICY_MAGIC 0x4B534E50u  /* KSNP */
#define KS_EXEC_POLICY_MAGIC 0x4B534550u /* KSEP */
/* The three blob formats share these version numbers. A version-1 header stops before the
   prefilter fields, and version 2 adds them: 48 and 56 bytes for fs and exec, 56 and 64 for net. */
#define KS_POLICY_VERSION_1 1u
#define KS_POLICY_VERSION_2 2u
/* 1,048,576 bytes, that is 1 MiB, bounds a whole blob of any of the three formats. */
#define KS_POLICY_BLOB_MAX_BYTES 1048576u

/* Pattern strings in a blob's pool: at most 259 code units before the NUL (260 with it) and at
 * most four '*' (a "**" counts as two). */
#define KS_PATTERN_MAX_UNITS 259u
/* A 259-unit pattern takes 518 bytes of pool, plus 2 for its NUL, so 520 in all. */
#define KS_PATTERN_MAX_UNITS_WITH_NUL 260u
#define KS_PATTERN_MAX_STARS 4u

/* Prefilter rows of version-2 blobs. */
#define KS_PREFILTER_MAX_ROWS 16u
/* A prefilter row is at most 64 UTF-16 units (128 bytes) and needs no NUL; a version-2 blob
   carries at most 16 rows. */
#define KS_PREFILTER_MAX_UNITS 64u

/* Scope type, facts and refusal bytes of process-meta records. */
#define KS_SCOPE_ROOT 1u
/* These are values of a record's scope_type byte: 1 root, 2 member, and 3-5 for the three
   refusals. The refusal byte uses its own 1-3 scale for the same three causes, and latch rows
   reuse 3-5. A root-limit refusal is therefore 1 in refusal_reason but 3 in scope_type and in
   RefusalLatchRow.reason, so one byte cannot be copied into the other. */
#define KS_SCOPE_MEMBER 2u
#define KS_SCOPE_REFUSED_ROOT_LIMIT 3u
#define KS_SCOPE_REFUSED_ENTRY_LIMIT 4u
#define KS_SCOPE_REFUSED_ALLOCATION 5u
#define KS_FACTS_PENDING 0xFEu
#define KS_FACTS_NONE 0xFFu
#define KS_REFUSAL_NONE 0u
#define KS_REFUSAL_ROOT_LIMIT 1u
#define KS_REFUSAL_ENTRY_LIMIT 2u
#define KS_REFUSAL_ALLOCATION 3u

/* ---------------------------------------------------------------------------------------------
 * Version replies (GET_VERSION)
 * ------------------------------------------------------------------------------------------- */

typedef struct DriverVersionReply { /* ostrikfs and ostrikex, 16 bytes */
    uint32_t magic;             /* the driver's policy-blob magic */
    uint32_t interface_version; /* 1 */
    /* major and minor are u16 here but u32 in NetVersionReply, so the two replies cannot be read
       through one struct. */
    uint16_t major;
    uint16_t minor;
    uint32_t revision;
} DriverVersionReply;

/* ostriknet answers GET_VERSION with this wider reply: every field is u32, and patch stands where
   the other drivers have revision. */
typedef struct NetVersionReply { /* ostriknet, 24 bytes */
    uint32_t magic; /* KSNP */
    uint32_t interface_version;
    uint32_t major;
    uint32_t minor;
    uint32_t patch;
    uint32_t reserved;
} NetVersionReply;

/* The versions compiled into this header are ostrikfs 0.2.2, ostrikex 0.4.1 and ostriknet 1.3.1. */
#define KS_INTERFACE_VERSION 1u
#define KS_FS_VERSION_MAJOR 0u
#define KS_FS_VERSION_MINOR 2u
#define KS_FS_VERSION_REVISION 2u
#define KS_EXEC_VERSION_MAJOR 0u
#define KS_EXEC_VERSION_MINOR 4u
#define KS_EXEC_VERSION_REVISION 1u
#define KS_NET_VERSION_MAJOR 1u
#define KS_NET_VERSION_MINOR 3u
#define KS_NET_VERSION_PATCH 1u

/* The agent-tree features (version-2 blobs and records, APPLY_SCOPE_MARKS, PUSH_IMAGE_FACTS,
 * QUERY_APPLIST) exist from these versions on; the network driver takes the loopback byte from
 * minor 1 and more than 16 enabled rules from minor 3. */
#define KS_FS_AGENT_TREE_MAJOR 0u
/* Each current version meets its threshold: fs minor 2 >= 2, exec 4 >= 3 and net 3 >= 3. By the
   rule above, a net driver that reports 1.1 takes the loopback byte but offers neither the
   agent-tree features nor more than 16 enabled rules. */
#define KS_FS_AGENT_TREE_MIN_MINOR 2u
#define KS_EXEC_AGENT_TREE_MAJOR 0u
#define KS_EXEC_AGENT_TREE_MIN_MINOR 3u
#define KS_NET_AGENT_TREE_MAJOR 1u
#define KS_NET_AGENT_TREE_MIN_MINOR 2u
#define KS_NET_LOOPBACK_BYTE_MIN_MINOR 1u
#define KS_NET_MANY_RULES_MIN_MINOR 3u

/* ---------------------------------------------------------------------------------------------
 * Statistics replies (GET_STATS)
 * ------------------------------------------------------------------------------------------- */

#define KS_FS_NAME_INFO_BUCKETS 8u
/* FsStatsReply sizes its failure array with a literal 8, not this macro. Changing the bucket count
   therefore means changing that array and the 76-byte size check with it. */
#define KS_FS_STATS_LAYOUT_VERSION 2u

#pragma pack(push, 1)
/* Packing to 1 keeps policy_generation directly after layout_version at 68. Under natural
   alignment it would move to 72 and the struct would grow to 80, failing the size check; readers
   must load it as an unaligned u64. */
typedef struct FsStatsReply { /* 76 bytes; the generation at 68 is unaligned */
    uint8_t reserved0[16];
    uint32_t name_info_failures[8]; /* by status bucket: path not found, name not found, invalid
                                       name request, name cache miss, resources, not same device,
                                       access denied, other */
    uint8_t reserved1[8];
    uint32_t reeval_in_flight; /* re-evaluation work items queued or running */
    uint32_t filtering;        /* 1 between START and STOP */
    uint32_t layout_version;   /* 2 */
    uint64_t policy_generation;
} FsStatsReply;
#pragma pack(pop)

/* Every field falls on its natural boundary with no padding, so this reply needs no packing.
   dropped is 64-bit here but only 32-bit in ExecStatsReply. */
typedef struct NetStatsReply { /* 32 bytes */
    uint32_t started;
    uint32_t reserved0;
    uint64_t dropped;
    uint64_t policy_generation;
    uint64_t reserved1;
} NetStatsReply;

typedef struct ExecStatsReply { /* 24 bytes */
    uint32_t started;
    uint32_t dropped; /* low 32 bits of the ring's drop count */
    uint64_t policy_generation;
    /* pid_cache_entries and reserved fill 16-23, so the u64 generation at 8 stays aligned without
       packing. */
    uint32_t pid_cache_entries;
    uint32_t reserved;
} ExecStatsReply;

/* ---------------------------------------------------------------------------------------------
 * Image identity and facts (PUSH_IMAGE_FACTS, QUERY_APPLIST selector 2)
 * ------------------------------------------------------------------------------------------- */

typedef struct FileIdentity { /* 40 bytes; all zero = no identity established */
    uint64_t file_size;
    uint64_t last_write_time;
    uint64_t volume_serial_number;
    /* file_id is 16 raw bytes after three u64s, so the struct has no padding bytes. A byte-wise
       comparison of ImageFactsKey therefore sees field data only. */
    uint8_t file_id[16];
} FileIdentity;

/* Two keys match only when the path hash and all 40 identity bytes are equal. No padding lies
   between the u64 hash and the identity. */
typedef struct ImageFactsKey { /* 48 bytes, compared as bytes */
    uint64_t path_hash; /* FNV-1a 64 over the upcased UTF-16LE image path */
    FileIdentity identity;
} ImageFactsKey;

#define KS_IMAGE_FACTS_LAYOUT_VERSION 1u
#define KS_IMAGE_FACTS_SUBJECT_BYTES 320u
#define KS_IMAGE_FACTS_THUMBPRINT_BYTES 48u
/* The text limits follow from the forced NULs. The subject holds at most 319 bytes of text in 320.
   The thumbprint holds at most 40 in 48, because byte 40 is forced to 0 and bytes 41-47 carry no
   text. */
#define KS_IMAGE_FACTS_SUBJECT_MAX_TEXT 319u
#define KS_IMAGE_FACTS_THUMBPRINT_MAX_TEXT 40u
/* Trust byte (`ImageTrust`); a value above 3 reads as 3. */
#define KS_IMAGE_TRUST_SIGNED 0u
/* Values in order; because anything above 3 reads as 3, an unknown trust byte counts as
   indeterminate. */
#define KS_IMAGE_TRUST_UNSIGNED 1u
#define KS_IMAGE_TRUST_INVALID 2u
#define KS_IMAGE_TRUST_INDETERMINATE 3u

/* 1 + 1 + 6 + 320 + 48 = 376 bytes; signer_subject starts at 8 and signer_thumbprint at 328. */
typedef struct ImageFacts { /* 376 bytes */
    uint8_t trust;
    uint8_t layout_version; /* 1 */
    uint8_t reserved[6];
    char signer_subject[320];   /* NUL-terminated UTF-8; the driver forces byte 319 of it to 0 */
    char signer_thumbprint[48]; /* NUL-terminated text; the driver forces byte 40 of it to 0 */
} ImageFacts;

/* The 48-byte key comes first, so the facts start at offset 48 of the 424-byte input. */
typedef struct PushImageFactsRequest { /* PUSH_IMAGE_FACTS input, 424 bytes, no output */
    ImageFactsKey key;
    ImageFacts facts;
} PushImageFactsRequest;

/* The path hash: FNV-1a 64 over each code unit folded to upper case, low byte first. */
#define KS_PATH_HASH_OFFSET_BASIS 0xcbf29ce484222325ull
/* Start from the offset basis. For each code unit, fold it to upper case; then for its low byte,
   and after that its high byte, set hash ^= byte and hash *= prime modulo 2^64. Units that differ
   only in case hash the same. */
#define KS_PATH_HASH_PRIME 0x100000001b3ull

/* ---------------------------------------------------------------------------------------------
 * Agent tree requests (APPLY_SCOPE_MARKS, QUERY_APPLIST)
 * ------------------------------------------------------------------------------------------- */

#define KS_SCOPE_MARKS_MAX 64u
#define KS_SCOPE_MARKS_FLAG_EMIT_META 1u

/* The input is this 8-byte head followed directly by count 40-byte ScopeMark rows, 8 + count * 40
   bytes in all; at the 64-mark limit that is 2,568 bytes. */
typedef struct ScopeMarkRequest { /* APPLY_SCOPE_MARKS input head; count ScopeMark rows follow */
    uint32_t count;
    uint32_t flags;
} ScopeMarkRequest;

/* Each process is named by a pid with its create_time, and the pair root_pid and root_create_time
   names the root in the same way. All five fields are u64, so the row needs no packing. */
typedef struct ScopeMark { /* 40 bytes; pid == root_pid makes a root */
    uint64_t pid;
    uint64_t create_time; /* claimed */
    uint64_t root_pid;
    uint64_t root_create_time;
    uint64_t policy_generation; /* claimed: the generation the service believed installed */
} ScopeMark;

typedef struct ScopeMarkCounters { /* APPLY_SCOPE_MARKS output, 24 bytes */
    uint32_t applied;
    uint32_t rejected_token;
    uint32_t rejected_generation;
    uint32_t refused;
    uint32_t already;
    uint32_t alloc_failed;
} ScopeMarkCounters;

/* Every request sends at least the 8 bytes of selector and reserved; only selector 2 needs the
   full 56 bytes, because only it reads the key. */
#define KS_APPLIST_SELECTOR_REFUSAL_LATCH 1u
#define KS_APPLIST_SELECTOR_IMAGE_FACTS 2u
#define KS_APPLIST_SELECTOR_COUNTS 3u
#define KS_APPLIST_SELECTOR_TREE_DUMP 4u
#define KS_APPLIST_MIN_INPUT 8u
#define KS_APPLIST_LATCH_ROWS_OFFSET 4u /* selector 1 reply: u32 count, then rows from offset 4 */
/* A full latch reply is 4 + 256 * 40 = 10,244 bytes, the figure asserted among the layout checks. */
#define KS_REFUSAL_LATCH_SLOTS 256u
/* A dump at the row limit is 8 + 4,096 * 32 = 131,080 bytes. */
#define KS_AGENT_TREE_DUMP_MAX_ROWS 4096u

/* Latch reasons (RefusalLatchRow.reason). */
#define KS_LATCH_ROOT_CAPACITY 3u
#define KS_LATCH_ENTRY_CAPACITY 4u
#define KS_LATCH_ALLOCATION 5u

/* The 8 bytes of selector and reserved put the 48-byte key at offset 8, so it ends exactly at 56. */
typedef struct QueryAppListRequest { /* QUERY_APPLIST input, 56 bytes; selector 4 sends 8 */
    uint32_t selector;
    uint32_t reserved;
    ImageFactsKey key; /* selector 2 only */
} QueryAppListRequest;

/* Four u64s, then reason and valid at 32 and 33, then six reserved bytes to reach 40. Since rows
   start at offset 4 of the selector-1 reply, their u64 fields sit on 4-byte boundaries there. */
typedef struct RefusalLatchRow { /* 40 bytes */
    uint64_t pid;
    uint64_t create_time;
    uint64_t root_pid;
    uint64_t root_create_time;
    uint8_t reason; /* 3 root capacity, 4 entry capacity, 5 allocation failure */
    uint8_t valid;  /* 1 */
    uint8_t reserved[6];
} RefusalLatchRow;

typedef struct AppListCountsReply { /* selector 3 reply, 8 bytes */
    uint32_t entries;
    uint32_t roots;
} AppListCountsReply;

/* The 8-byte head keeps the 32-byte rows that follow it 8-byte aligned, unlike latch rows after a
   4-byte count. */
typedef struct AgentTreeDumpHeader { /* selector 4 reply head; rows AgentTreeRow follow */
    uint32_t total;
    uint32_t rows;
} AgentTreeDumpHeader;

typedef struct AgentTreeRow { /* 32 bytes */
    uint64_t pid;
    uint64_t create_time;
    uint64_t root_pid;
    uint64_t root_create_time;
} AgentTreeRow;

/* ---------------------------------------------------------------------------------------------
 * Prefilter rows and pattern entries shared by the blobs
 * ------------------------------------------------------------------------------------------- */

typedef struct PrefilterEntry { /* 8 bytes, version-2 blobs */
    uint32_t string_offset; /* even, non-zero, inside the pool */
    uint32_t length;        /* 1 to 64 code units, no terminator needed */
} PrefilterEntry;

/* ---------------------------------------------------------------------------------------------
 * File policy blob KSFP
 * ------------------------------------------------------------------------------------------- */

#define KS_FS_POLICY_HEADER_V1_BYTES 48u
/* An fs blob holds at most 200 rules and 800 patterns. The version-2 header is the version-1
   header plus prefilter_count at 48 and prefilter_offset at 52. */
#define KS_FS_POLICY_HEADER_V2_BYTES 56u
#define KS_FS_POLICY_MAX_RULES 200u
#define KS_FS_POLICY_MAX_PATTERNS 800u

/* Only this blob carries total_length at offset 8, where the net and exec headers keep eight
   reserved bytes. Its rule_count therefore sits at 12 rather than 16. */
typedef struct FsPolicyBlobHeader { /* 56 bytes (version 1: the first 48) */
    uint32_t magic;
    uint32_t version;
    uint32_t total_length;
    uint32_t rule_count;
    uint32_t rules_offset;
    uint32_t pattern_count;
    uint32_t patterns_offset;
    uint32_t string_pool_offset; /* offset before size here, unlike the other blobs */
    uint32_t string_pool_bytes;
    /* Both verdict bytes take the KS_VERDICT_* scale; reserved[10] pads bytes 38-47 so the
       version-2 fields start at 48. */
    uint8_t default_verdict;
    uint8_t pending_verdict;
    uint8_t reserved[10];
    uint32_t prefilter_count;  /* version 2 */
    uint32_t prefilter_offset; /* version 2 */
} FsPolicyBlobHeader;

/* FsPolicyRule.op_mask and .flags */
#define KS_FS_OP_READ 0x01u
/* KS_FS_OP_MASK_VALID is 0x01 | 0x02 | 0x04 | 0x08 = 0x0F. The rule flag bits below are a separate
   scale held in FsPolicyRule.flags. */
#define KS_FS_OP_WRITE 0x02u
#define KS_FS_OP_DELETE 0x04u
#define KS_FS_OP_RENAME 0x08u
#define KS_FS_OP_MASK_VALID 0x0Fu
#define KS_FS_RULE_CREATOR_CACHED 0x01u
#define KS_FS_RULE_TREE_SCOPED 0x02u

/* Five u32s, then verdict, op_mask, flags and enabled as bytes at 20-23, then a reserved u32 make
   28 bytes with no padding. enabled is one byte here but a u32 in the net and exec rules. */
typedef struct FsPolicyRule { /* 28 bytes */
    uint32_t rule_id;
    uint32_t creator_first;
    uint32_t creator_count;
    uint32_t path_first;
    uint32_t path_count;
    uint8_t verdict;
    uint8_t op_mask;
    uint8_t flags;
    uint8_t enabled;
    uint32_t reserved;
} FsPolicyRule;

/* Unlike ExecPatternEntry, which holds only an offset, this entry also carries a length. */
typedef struct FsPatternEntry { /* 8 bytes */
    uint32_t string_offset;
    uint32_t length; /* code units without the NUL; written by the service, recounted by the driver */
} FsPatternEntry;

/* ---------------------------------------------------------------------------------------------
 * Network policy blob KSNP
 * ------------------------------------------------------------------------------------------- */

#define KS_NET_POLICY_HEADER_V1_BYTES 56u
/* Net limits are 100 rules, 400 app patterns and 1,600 CIDR entries. The version-1 header is 56
   bytes, 8 more than fs and exec version 1, the extra being the CIDR count and offset. */
#define KS_NET_POLICY_HEADER_V2_BYTES 64u
#define KS_NET_POLICY_MAX_RULES 100u
#define KS_NET_POLICY_MAX_APP_PATTERNS 400u
#define KS_NET_POLICY_MAX_CIDRS 1600u

/* string_pool_bytes comes before string_pool_offset here, the reverse of the fs header. The three
   action bytes at 48-50 take the KS_VERDICT_* scale, and reserved1 pads to 56. */
typedef struct NetPolicyBlobHeader { /* 64 bytes (version 1: the first 56) */
    uint32_t magic;
    uint32_t version;
    uint8_t reserved0[8];
    uint32_t rule_count;
    uint32_t rules_offset;
    uint32_t app_pattern_count;
    uint32_t app_patterns_offset;
    uint32_t cidr_count;
    uint32_t cidr_offset;
    uint32_t string_pool_bytes;
    uint32_t string_pool_offset;
    uint8_t default_action;
    uint8_t stale_generation_action;
    /* By the version constants, this byte is taken only by ostriknet minor 1 or later. */
    uint8_t loopback_unmatched_action;
    uint8_t reserved1[5];
    uint32_t prefilter_count;  /* version 2 */
    uint32_t prefilter_offset; /* version 2 */
} NetPolicyBlobHeader;

/* NetPolicyRule.flags */
#define KS_NET_RULE_MATCH_LOOPBACK 0x01u
/* KS_NET_RULE_FLAGS_VALID is the OR of the three defined bits: 0x01 | 0x02 | 0x04 = 0x07. */
#define KS_NET_RULE_INHERIT_TO_DESCENDANTS 0x02u
#define KS_NET_RULE_TREE_SCOPED 0x04u
#define KS_NET_RULE_FLAGS_VALID 0x07u

/* enabled is a u32 at 4. The action, flags and two reserved bytes fill 8-11, so the four u32 index
   fields start aligned at 12. */
typedef struct NetPolicyRule { /* 28 bytes */
    uint32_t rule_id;
    uint32_t enabled;
    uint8_t action;
    uint8_t flags;
    uint8_t reserved[2];
    uint32_t app_first;
    uint32_t app_count;
    uint32_t cidr_first;
    uint32_t cidr_count;
} NetPolicyRule;

/* Only the 4-byte offset is used and the other 36 bytes are reserved, so 400 entries take 16,000
   bytes. */
typedef struct NetAppPattern { /* 40 bytes */
    uint32_t string_offset;
    uint8_t reserved[36];
} NetAppPattern;

/* family takes 4 or 6; protocol takes 0 for any, 6 or 17. */
#define KS_NET_FAMILY_V4 4u
#define KS_NET_FAMILY_V6 6u
#define KS_NET_PROTOCOL_ANY 0u
#define KS_NET_PROTOCOL_TCP 6u
#define KS_NET_PROTOCOL_UDP 17u

typedef struct NetCidrEntry { /* 24 bytes */
    uint8_t family;
    uint8_t prefix_len;
    uint8_t protocol;
    uint8_t reserved;
    uint16_t port_lo;
    uint16_t port_hi;
    uint8_t address[16]; /* network order; IPv4 in the first four bytes */
} NetCidrEntry;

/* ---------------------------------------------------------------------------------------------
 * Exec policy blob KSEP
 * ------------------------------------------------------------------------------------------- */

#define KS_EXEC_POLICY_HEADER_V1_BYTES 48u
/* Exec limits match fs: 200 rules and 800 patterns, with the same 48- and 56-byte headers. */
#define KS_EXEC_POLICY_HEADER_V2_BYTES 56u
#define KS_EXEC_POLICY_MAX_RULES 200u
#define KS_EXEC_POLICY_MAX_PATTERNS 800u

/* After the 8 reserved bytes, the order matches the net header without the CIDR pair: counts and
   offsets, then pool bytes before pool offset. */
typedef struct ExecPolicyBlobHeader { /* 56 bytes (version 1: the first 48) */
    uint32_t magic;
    uint32_t version;
    uint8_t reserved0[8];
    uint32_t rule_count;
    uint32_t rules_offset;
    uint32_t pattern_count;
    uint32_t patterns_offset;
    uint32_t string_pool_bytes;
    uint32_t string_pool_offset;
    uint8_t default_action;
    uint8_t untracked_action; /* 0 or 2, never 1 */
    uint8_t reserved1[6];
    uint32_t prefilter_count;  /* version 2 */
    uint32_t prefilter_offset; /* version 2 */
} ExecPolicyBlobHeader;

/* ExecPolicyRule.flags */
#define KS_EXEC_RULE_RESERVED_BIT0 0x01u /* must be clear */
/* Since bit 0 must stay clear, the usable flag bits are 0x02 and 0x04, unlike net, where 0x01 is
   the loopback bit. */
#define KS_EXEC_RULE_INHERIT_TO_DESCENDANTS 0x02u
#define KS_EXEC_RULE_TREE_SCOPED 0x04u

/* The first and count pairs for parent and child fill 12-27, and eight reserved bytes pad the rule
   to 36. */
typedef struct ExecPolicyRule { /* 36 bytes */
    uint32_t rule_id;
    uint32_t enabled;
    uint8_t action;
    uint8_t flags;
    uint8_t reserved0[2];
    uint32_t parent_first;
    uint32_t parent_count;
    uint32_t child_first;
    uint32_t child_count;
    uint8_t reserved1[8];
} ExecPolicyRule;

/* 4 bytes each, so 800 entries fill 3,200 bytes. */
typedef struct ExecPatternEntry { /* 4 bytes */
    uint32_t string_offset;
} ExecPatternEntry;

/* ---------------------------------------------------------------------------------------------
 * Event records (GET_EVENTS). Version 2 appends the process-meta tail to the version-1 record;
 * the drivers always write version 2.
 * ------------------------------------------------------------------------------------------- */

#define KS_FS_EVENT_V1_BYTES 1160u
/* Each version-2 record is its version-1 record plus a tail. The tail is 72 bytes for fs (1,160 to
   1,232) and for exec (1,580 to 1,652). For net it is 80 bytes (48 to 128), because its tail
   begins with parent_pid. */
#define KS_FS_EVENT_V2_BYTES 1232u
#define KS_NET_EVENT_V1_BYTES 48u
#define KS_NET_EVENT_V2_BYTES 128u
#define KS_EXEC_EVENT_V1_BYTES 1580u
#define KS_EXEC_EVENT_V2_BYTES 1652u

#define KS_EVENT_PATH_UNITS 260u
#define KS_EXEC_CMDLINE_UNITS 512u
#define KS_FS_EVENT_MAX_MATCHES 16u

/* FsEventRecord.kind and .flags */
#define KS_FS_EVENT_DECISION 0u
/* The kind values are exclusive, while the flag values are single bits that can be set together in
   one flags byte. */
#define KS_FS_EVENT_PENDING 1u
#define KS_FS_EVENT_VOLUME_UNRESOLVED 2u
#define KS_FS_EVENT_NAME_INFO_FAILURE 3u
#define KS_FS_EVENT_TUNNELING 4u
#define KS_FS_EVENT_META 5u
#define KS_FS_EVENT_FLAG_BACKFILLED 0x01u
#define KS_FS_EVENT_FLAG_CUT 0x02u
#define KS_FS_EVENT_FLAG_DESTINATION 0x04u

/* match_indexes fills 48-111, path1 112-631 and path2 632-1,151. reserved1 then fills 1,152-1,159,
   so the version-2 tail opens 8-byte aligned at 1,160 and no packing is needed. */
typedef struct FsEventRecord { /* 1,232 bytes */
    uint64_t timestamp;
    uint64_t sequence;
    uint64_t parent_pid;
    uint64_t pid;
    uint8_t kind;
    uint8_t verdict;
    uint8_t op;
    uint8_t flags;
    uint8_t reason;
    uint8_t reserved0[3];
    uint32_t rule_id;
    uint32_t match_count;
    uint32_t match_indexes[16];
    uint16_t path1[260];
    uint16_t path2[260];
    uint8_t reserved1[8]; /* end of the version-1 record */
    uint64_t create_time;
    uint64_t root_pid;
    uint64_t root_create_time;
    FileIdentity image_identity;
    /* These process-meta bytes take the KS_SCOPE_*, KS_FACTS_* and KS_REFUSAL_* scales defined
       above. */
    uint8_t scope_type;
    uint8_t facts;
    uint8_t refusal_reason;
    uint8_t provisional;
    uint8_t reserved2[4];
} FsEventRecord;

/* NetEventRecord.kind */
#define KS_NET_EVENT_ALLOWED 0u
#define KS_NET_EVENT_DENIED 1u
#define KS_NET_EVENT_LOGGED 2u
#define KS_NET_EVENT_NO_PID_METADATA 3u
#define KS_NET_EVENT_PENDING_RESOLVE 4u
#define KS_NET_EVENT_RULE_TRUNCATION 5u
#define KS_NET_EVENT_DROP_SUMMARY 6u
#define KS_NET_EVENT_META 7u

typedef struct NetEventRecord { /* 128 bytes */
    uint64_t timestamp;
    uint64_t pid;
    uint32_t rule_id;
    uint32_t remote_v4; /* host order: first octet most significant */
    uint8_t remote_v6[16];
    uint16_t remote_port;
    uint8_t protocol;
    uint8_t family;
    uint8_t kind;
    uint8_t verdict;
    uint8_t reserved0[2]; /* end of the version-1 record */
    uint64_t parent_pid;
    uint64_t create_time;
    uint64_t root_pid;
    uint64_t root_create_time;
    FileIdentity image_identity;
    uint8_t scope_type;
    uint8_t facts;
    uint8_t refusal_reason;
    uint8_t provisional;
    uint8_t reserved1[4];
} NetEventRecord;

/* ExecEventRecord.kind and .flags */
#define KS_EXEC_EVENT_DECISION 0u
#define KS_EXEC_EVENT_PENDING 1u
#define KS_EXEC_EVENT_RULE_TRUNCATION 2u
#define KS_EXEC_EVENT_EXIT 3u
#define KS_EXEC_EVENT_META 4u
#define KS_EXEC_EVENT_FLAG_IMAGE_CUT 0x01u
#define KS_EXEC_EVENT_FLAG_CMDLINE_CUT 0x02u
#define KS_EXEC_EVENT_FLAG_BACKFILLED 0x04u

#pragma pack(push, 1)
/* Packing is needed because the version-1 part ends at 1,580, which is 4 mod 8. Under natural
   alignment, create_time would move to 1,584, and every later offset with it. */
typedef struct ExecEventRecord { /* 1,652 bytes; the tail's u64s from 1,580 are unaligned */
    uint64_t timestamp;
    uint64_t parent_pid;
    uint64_t pid;
    uint32_t rule_id;
    uint8_t verdict;
    uint8_t kind;
    uint8_t flags;
    uint8_t reserved0;
    uint16_t image_len;   /* bytes used in image */
    uint16_t cmdline_len; /* bytes used in cmdline */
    uint16_t image[260];  /* not terminated */
    uint16_t cmdline[512];
    uint64_t create_time; /* end of the version-1 record before this field */
    uint64_t root_pid;
    uint64_t root_create_time;
    FileIdentity image_identity;
    uint8_t scope_type;
    uint8_t facts;
    uint8_t refusal_reason;
    uint8_t provisional;
    uint8_t reserved1[4];
} ExecEventRecord;
#pragma pack(pop)

/* ---------------------------------------------------------------------------------------------
 * Compile-time layout checks
 * ------------------------------------------------------------------------------------------- */

#define KS_ABI_CHECK_SIZE(type, size) KS_ABI_STATIC_ASSERT(sizeof(type) == (size), #type " size")
/* A failing check names its target in the message, for example "FsStatsReply.policy_generation
   offset" if that field moves. */
#define KS_ABI_CHECK_OFFSET(type, field, offset) \
    KS_ABI_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " offset")

/* Each code is rebuilt from type, function, method and access and compared with the literal above,
   so a mistyped constant breaks the build. fs passes access 3, the OR of read and write. */
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_FS_DEVICE_TYPE, 0x800, KS_ABI_METHOD_BUFFERED, 3) == KS_FS_IOCTL_GET_VERSION, "fs GET_VERSION");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_FS_DEVICE_TYPE, 0x801, KS_ABI_METHOD_BUFFERED, 3) == KS_FS_IOCTL_GET_STATS, "fs GET_STATS");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_FS_DEVICE_TYPE, 0x802, KS_ABI_METHOD_BUFFERED, 3) == KS_FS_IOCTL_SET_POLICY, "fs SET_POLICY");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_FS_DEVICE_TYPE, 0x803, KS_ABI_METHOD_OUT_DIRECT, 3) == KS_FS_IOCTL_GET_EVENTS, "fs GET_EVENTS");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_FS_DEVICE_TYPE, 0x804, KS_ABI_METHOD_BUFFERED, 3) == KS_FS_IOCTL_START, "fs START");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_FS_DEVICE_TYPE, 0x805, KS_ABI_METHOD_BUFFERED, 3) == KS_FS_IOCTL_STOP, "fs STOP");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_FS_DEVICE_TYPE, 0x806, KS_ABI_METHOD_BUFFERED, 3) == KS_FS_IOCTL_NOOP, "fs no-op");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_FS_DEVICE_TYPE, 0x807, KS_ABI_METHOD_BUFFERED, 3) == KS_FS_IOCTL_APPLY_SCOPE_MARKS, "fs APPLY_SCOPE_MARKS");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_FS_DEVICE_TYPE, 0x808, KS_ABI_METHOD_BUFFERED, 3) == KS_FS_IOCTL_PUSH_IMAGE_FACTS, "fs PUSH_IMAGE_FACTS");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_FS_DEVICE_TYPE, 0x809, KS_ABI_METHOD_BUFFERED, 3) == KS_FS_IOCTL_QUERY_APPLIST, "fs QUERY_APPLIST");
/* Exec picks access per code: read for GET_VERSION, GET_STATS, GET_EVENTS and QUERY_APPLIST, and
   write for the rest. */
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_EXEC_DEVICE_TYPE, 0x900, KS_ABI_METHOD_BUFFERED, KS_ABI_ACCESS_READ) == KS_EXEC_IOCTL_GET_VERSION, "exec GET_VERSION");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_EXEC_DEVICE_TYPE, 0x901, KS_ABI_METHOD_BUFFERED, KS_ABI_ACCESS_READ) == KS_EXEC_IOCTL_GET_STATS, "exec GET_STATS");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_EXEC_DEVICE_TYPE, 0x902, KS_ABI_METHOD_BUFFERED, KS_ABI_ACCESS_WRITE) == KS_EXEC_IOCTL_SET_POLICY, "exec SET_POLICY");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_EXEC_DEVICE_TYPE, 0x903, KS_ABI_METHOD_BUFFERED, KS_ABI_ACCESS_WRITE) == KS_EXEC_IOCTL_START, "exec START");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_EXEC_DEVICE_TYPE, 0x904, KS_ABI_METHOD_BUFFERED, KS_ABI_ACCESS_WRITE) == KS_EXEC_IOCTL_STOP, "exec STOP");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_EXEC_DEVICE_TYPE, 0x905, KS_ABI_METHOD_OUT_DIRECT, KS_ABI_ACCESS_READ) == KS_EXEC_IOCTL_GET_EVENTS, "exec GET_EVENTS");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_EXEC_DEVICE_TYPE, 0x906, KS_ABI_METHOD_BUFFERED, KS_ABI_ACCESS_WRITE) == KS_EXEC_IOCTL_APPLY_SCOPE_MARKS, "exec APPLY_SCOPE_MARKS");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_EXEC_DEVICE_TYPE, 0x907, KS_ABI_METHOD_BUFFERED, KS_ABI_ACCESS_WRITE) == KS_EXEC_IOCTL_PUSH_IMAGE_FACTS, "exec PUSH_IMAGE_FACTS");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_EXEC_DEVICE_TYPE, 0x908, KS_ABI_METHOD_BUFFERED, KS_ABI_ACCESS_READ) == KS_EXEC_IOCTL_QUERY_APPLIST, "exec QUERY_APPLIST");
/* Net functions start at 0x801; no net code uses 0x800. */
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_NET_DEVICE_TYPE, 0x801, KS_ABI_METHOD_BUFFERED, KS_ABI_ACCESS_WRITE) == KS_NET_IOCTL_SET_POLICY, "net SET_POLICY");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_NET_DEVICE_TYPE, 0x802, KS_ABI_METHOD_OUT_DIRECT, KS_ABI_ACCESS_READ) == KS_NET_IOCTL_GET_EVENTS, "net GET_EVENTS");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_NET_DEVICE_TYPE, 0x803, KS_ABI_METHOD_BUFFERED, KS_ABI_ACCESS_READ) == KS_NET_IOCTL_GET_VERSION, "net GET_VERSION");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_NET_DEVICE_TYPE, 0x804, KS_ABI_METHOD_BUFFERED, KS_ABI_ACCESS_WRITE) == KS_NET_IOCTL_START, "net START");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_NET_DEVICE_TYPE, 0x805, KS_ABI_METHOD_BUFFERED, KS_ABI_ACCESS_WRITE) == KS_NET_IOCTL_STOP, "net STOP");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_NET_DEVICE_TYPE, 0x806, KS_ABI_METHOD_BUFFERED, KS_ABI_ACCESS_READ) == KS_NET_IOCTL_GET_STATS, "net GET_STATS");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_NET_DEVICE_TYPE, 0x807, KS_ABI_METHOD_BUFFERED, KS_ABI_ACCESS_WRITE) == KS_NET_IOCTL_APPLY_SCOPE_MARKS, "net APPLY_SCOPE_MARKS");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_NET_DEVICE_TYPE, 0x808, KS_ABI_METHOD_BUFFERED, KS_ABI_ACCESS_WRITE) == KS_NET_IOCTL_PUSH_IMAGE_FACTS, "net PUSH_IMAGE_FACTS");
KS_ABI_STATIC_ASSERT(KS_ABI_CTL_CODE(KS_NET_DEVICE_TYPE, 0x809, KS_ABI_METHOD_BUFFERED, KS_ABI_ACCESS_READ) == KS_NET_IOCTL_QUERY_APPLIST, "net QUERY_APPLIST");

/* Offsets are asserted as well as sizes, because two fields of equal width could swap without
   changing the size. */
KS_ABI_CHECK_SIZE(DriverVersionReply, 16);
KS_ABI_CHECK_OFFSET(DriverVersionReply, magic, 0);
KS_ABI_CHECK_OFFSET(DriverVersionReply, interface_version, 4);
KS_ABI_CHECK_OFFSET(DriverVersionReply, major, 8);
KS_ABI_CHECK_OFFSET(DriverVersionReply, minor, 10);
KS_ABI_CHECK_OFFSET(DriverVersionReply, revision, 12);

KS_ABI_CHECK_SIZE(NetVersionReply, 24);
KS_ABI_CHECK_OFFSET(NetVersionReply, magic, 0);
KS_ABI_CHECK_OFFSET(NetVersionReply, interface_version, 4);
KS_ABI_CHECK_OFFSET(NetVersionReply, major, 8);
KS_ABI_CHECK_OFFSET(NetVersionReply, minor, 12);
KS_ABI_CHECK_OFFSET(NetVersionReply, patch, 16);
KS_ABI_CHECK_OFFSET(NetVersionReply, reserved, 20);

/* The offset 68 check for policy_generation passes only while pack(1) encloses FsStatsReply. */
KS_ABI_CHECK_SIZE(FsStatsReply, 76);
KS_ABI_CHECK_OFFSET(FsStatsReply, reserved0, 0);
KS_ABI_CHECK_OFFSET(FsStatsReply, name_info_failures, 16);
KS_ABI_CHECK_OFFSET(FsStatsReply, reserved1, 48);
KS_ABI_CHECK_OFFSET(FsStatsReply, reeval_in_flight, 56);
KS_ABI_CHECK_OFFSET(FsStatsReply, filtering, 60);
KS_ABI_CHECK_OFFSET(FsStatsReply, layout_version, 64);
KS_ABI_CHECK_OFFSET(FsStatsReply, policy_generation, 68);

KS_ABI_CHECK_SIZE(NetStatsReply, 32);
KS_ABI_CHECK_OFFSET(NetStatsReply, started, 0);
KS_ABI_CHECK_OFFSET(NetStatsReply, reserved0, 4);
KS_ABI_CHECK_OFFSET(NetStatsReply, dropped, 8);
KS_ABI_CHECK_OFFSET(NetStatsReply, policy_generation, 16);
KS_ABI_CHECK_OFFSET(NetStatsReply, reserved1, 24);

KS_ABI_CHECK_SIZE(ExecStatsReply, 24);
KS_ABI_CHECK_OFFSET(ExecStatsReply, started, 0);
KS_ABI_CHECK_OFFSET(ExecStatsReply, dropped, 4);
KS_ABI_CHECK_OFFSET(ExecStatsReply, policy_generation, 8);
KS_ABI_CHECK_OFFSET(ExecStatsReply, pid_cache_entries, 16);
KS_ABI_CHECK_OFFSET(ExecStatsReply, reserved, 20);

KS_ABI_CHECK_SIZE(FileIdentity, 40);
KS_ABI_CHECK_OFFSET(FileIdentity, file_size, 0);
KS_ABI_CHECK_OFFSET(FileIdentity, last_write_time, 8);
KS_ABI_CHECK_OFFSET(FileIdentity, volume_serial_number, 16);
KS_ABI_CHECK_OFFSET(FileIdentity, file_id, 24);

KS_ABI_CHECK_SIZE(ImageFactsKey, 48);
KS_ABI_CHECK_OFFSET(ImageFactsKey, path_hash, 0);
KS_ABI_CHECK_OFFSET(ImageFactsKey, identity, 8);

KS_ABI_CHECK_SIZE(ImageFacts, 376);
KS_ABI_CHECK_OFFSET(ImageFacts, trust, 0);
KS_ABI_CHECK_OFFSET(ImageFacts, layout_version, 1);
KS_ABI_CHECK_OFFSET(ImageFacts, reserved, 2);
KS_ABI_CHECK_OFFSET(ImageFacts, signer_subject, 8);
KS_ABI_CHECK_OFFSET(ImageFacts, signer_thumbprint, 328);

KS_ABI_CHECK_SIZE(PushImageFactsRequest, 424);
KS_ABI_CHECK_OFFSET(PushImageFactsRequest, key, 0);
KS_ABI_CHECK_OFFSET(PushImageFactsRequest, facts, 48);

KS_ABI_CHECK_SIZE(ScopeMarkRequest, 8);
KS_ABI_CHECK_OFFSET(ScopeMarkRequest, count, 0);
KS_ABI_CHECK_OFFSET(ScopeMarkRequest, flags, 4);

KS_ABI_CHECK_SIZE(ScopeMark, 40);
KS_ABI_CHECK_OFFSET(ScopeMark, pid, 0);
KS_ABI_CHECK_OFFSET(ScopeMark, create_time, 8);
KS_ABI_CHECK_OFFSET(ScopeMark, root_pid, 16);
KS_ABI_CHECK_OFFSET(ScopeMark, root_create_time, 24);
KS_ABI_CHECK_OFFSET(ScopeMark, policy_generation, 32);

KS_ABI_CHECK_SIZE(ScopeMarkCounters, 24);
KS_ABI_CHECK_OFFSET(ScopeMarkCounters, applied, 0);
KS_ABI_CHECK_OFFSET(ScopeMarkCounters, rejected_token, 4);
KS_ABI_CHECK_OFFSET(ScopeMarkCounters, rejected_generation, 8);
KS_ABI_CHECK_OFFSET(ScopeMarkCounters, refused, 12);
KS_ABI_CHECK_OFFSET(ScopeMarkCounters, already, 16);
KS_ABI_CHECK_OFFSET(ScopeMarkCounters, alloc_failed, 20);

KS_ABI_CHECK_SIZE(QueryAppListRequest, 56);
KS_ABI_CHECK_OFFSET(QueryAppListRequest, selector, 0);
KS_ABI_CHECK_OFFSET(QueryAppListRequest, reserved, 4);
KS_ABI_CHECK_OFFSET(QueryAppListRequest, key, 8);

KS_ABI_CHECK_SIZE(RefusalLatchRow, 40);
KS_ABI_CHECK_OFFSET(RefusalLatchRow, pid, 0);
KS_ABI_CHECK_OFFSET(RefusalLatchRow, create_time, 8);
KS_ABI_CHECK_OFFSET(RefusalLatchRow, root_pid, 16);
KS_ABI_CHECK_OFFSET(RefusalLatchRow, root_create_time, 24);
KS_ABI_CHECK_OFFSET(RefusalLatchRow, reason, 32);
KS_ABI_CHECK_OFFSET(RefusalLatchRow, valid, 33);
KS_ABI_CHECK_OFFSET(RefusalLatchRow, reserved, 34);

KS_ABI_CHECK_SIZE(AppListCountsReply, 8);
KS_ABI_CHECK_OFFSET(AppListCountsReply, entries, 0);
KS_ABI_CHECK_OFFSET(AppListCountsReply, roots, 4);

KS_ABI_CHECK_SIZE(AgentTreeDumpHeader, 8);
KS_ABI_CHECK_OFFSET(AgentTreeDumpHeader, total, 0);
KS_ABI_CHECK_OFFSET(AgentTreeDumpHeader, rows, 4);

KS_ABI_CHECK_SIZE(AgentTreeRow, 32);
KS_ABI_CHECK_OFFSET(AgentTreeRow, pid, 0);
KS_ABI_CHECK_OFFSET(AgentTreeRow, create_time, 8);
KS_ABI_CHECK_OFFSET(AgentTreeRow, root_pid, 16);
KS_ABI_CHECK_OFFSET(AgentTreeRow, root_create_time, 24);

/* The latch reply is a 4-byte count plus 256 rows of 40 bytes. A change to RefusalLatchRow or the
   slot count must change this 10,244. */
KS_ABI_STATIC_ASSERT(KS_APPLIST_LATCH_ROWS_OFFSET + KS_REFUSAL_LATCH_SLOTS * 40u == 10244u, "latch reply buffer");

KS_ABI_CHECK_SIZE(PrefilterEntry, 8);
KS_ABI_CHECK_OFFSET(PrefilterEntry, string_offset, 0);
KS_ABI_CHECK_OFFSET(PrefilterEntry, length, 4);

KS_ABI_CHECK_SIZE(FsPolicyBlobHeader, KS_FS_POLICY_HEADER_V2_BYTES);
KS_ABI_CHECK_OFFSET(FsPolicyBlobHeader, magic, 0);
KS_ABI_CHECK_OFFSET(FsPolicyBlobHeader, version, 4);
KS_ABI_CHECK_OFFSET(FsPolicyBlobHeader, total_length, 8);
KS_ABI_CHECK_OFFSET(FsPolicyBlobHeader, rule_count, 12);
KS_ABI_CHECK_OFFSET(FsPolicyBlobHeader, rules_offset, 16);
KS_ABI_CHECK_OFFSET(FsPolicyBlobHeader, pattern_count, 20);
KS_ABI_CHECK_OFFSET(FsPolicyBlobHeader, patterns_offset, 24);
KS_ABI_CHECK_OFFSET(FsPolicyBlobHeader, string_pool_offset, 28);
KS_ABI_CHECK_OFFSET(FsPolicyBlobHeader, string_pool_bytes, 32);
KS_ABI_CHECK_OFFSET(FsPolicyBlobHeader, default_verdict, 36);
KS_ABI_CHECK_OFFSET(FsPolicyBlobHeader, pending_verdict, 37);
KS_ABI_CHECK_OFFSET(FsPolicyBlobHeader, reserved, 38);
/* Checking the version-2 field against the version-1 size constant keeps that constant and the
   struct from drifting apart; the net and exec headers and all three records do the same. */
KS_ABI_CHECK_OFFSET(FsPolicyBlobHeader, prefilter_count, KS_FS_POLICY_HEADER_V1_BYTES);
KS_ABI_CHECK_OFFSET(FsPolicyBlobHeader, prefilter_offset, 52);

KS_ABI_CHECK_SIZE(FsPolicyRule, 28);
KS_ABI_CHECK_OFFSET(FsPolicyRule, rule_id, 0);
KS_ABI_CHECK_OFFSET(FsPolicyRule, creator_first, 4);
KS_ABI_CHECK_OFFSET(FsPolicyRule, creator_count, 8);
KS_ABI_CHECK_OFFSET(FsPolicyRule, path_first, 12);
KS_ABI_CHECK_OFFSET(FsPolicyRule, path_count, 16);
KS_ABI_CHECK_OFFSET(FsPolicyRule, verdict, 20);
KS_ABI_CHECK_OFFSET(FsPolicyRule, op_mask, 21);
KS_ABI_CHECK_OFFSET(FsPolicyRule, flags, 22);
KS_ABI_CHECK_OFFSET(FsPolicyRule, enabled, 23);
KS_ABI_CHECK_OFFSET(FsPolicyRule, reserved, 24);

KS_ABI_CHECK_SIZE(FsPatternEntry, 8);
KS_ABI_CHECK_OFFSET(FsPatternEntry, string_offset, 0);
KS_ABI_CHECK_OFFSET(FsPatternEntry, length, 4);

KS_ABI_CHECK_SIZE(NetPolicyBlobHeader, KS_NET_POLICY_HEADER_V2_BYTES);
KS_ABI_CHECK_OFFSET(NetPolicyBlobHeader, magic, 0);
KS_ABI_CHECK_OFFSET(NetPolicyBlobHeader, version, 4);
KS_ABI_CHECK_OFFSET(NetPolicyBlobHeader, reserved0, 8);
KS_ABI_CHECK_OFFSET(NetPolicyBlobHeader, rule_count, 16);
KS_ABI_CHECK_OFFSET(NetPolicyBlobHeader, rules_offset, 20);
KS_ABI_CHECK_OFFSET(NetPolicyBlobHeader, app_pattern_count, 24);
KS_ABI_CHECK_OFFSET(NetPolicyBlobHeader, app_patterns_offset, 28);
KS_ABI_CHECK_OFFSET(NetPolicyBlobHeader, cidr_count, 32);
KS_ABI_CHECK_OFFSET(NetPolicyBlobHeader, cidr_offset, 36);
KS_ABI_CHECK_OFFSET(NetPolicyBlobHeader, string_pool_bytes, 40);
KS_ABI_CHECK_OFFSET(NetPolicyBlobHeader, string_pool_offset, 44);
KS_ABI_CHECK_OFFSET(NetPolicyBlobHeader, default_action, 48);
KS_ABI_CHECK_OFFSET(NetPolicyBlobHeader, stale_generation_action, 49);
KS_ABI_CHECK_OFFSET(NetPolicyBlobHeader, loopback_unmatched_action, 50);
KS_ABI_CHECK_OFFSET(NetPolicyBlobHeader, reserved1, 51);
KS_ABI_CHECK_OFFSET(NetPolicyBlobHeader, prefilter_count, KS_NET_POLICY_HEADER_V1_BYTES);
KS_ABI_CHECK_OFFSET(NetPolicyBlobHeader, prefilter_offset, 60);

KS_ABI_CHECK_SIZE(NetPolicyRule, 28);
KS_ABI_CHECK_OFFSET(NetPolicyRule, rule_id, 0);
KS_ABI_CHECK_OFFSET(NetPolicyRule, enabled, 4);
KS_ABI_CHECK_OFFSET(NetPolicyRule, action, 8);
KS_ABI_CHECK_OFFSET(NetPolicyRule, flags, 9);
KS_ABI_CHECK_OFFSET(NetPolicyRule, reserved, 10);
KS_ABI_CHECK_OFFSET(NetPolicyRule, app_first, 12);
KS_ABI_CHECK_OFFSET(NetPolicyRule, app_count, 16);
KS_ABI_CHECK_OFFSET(NetPolicyRule, cidr_first, 20);
KS_ABI_CHECK_OFFSET(NetPolicyRule, cidr_count, 24);

KS_ABI_CHECK_SIZE(NetAppPattern, 40);
KS_ABI_CHECK_OFFSET(NetAppPattern, string_offset, 0);
KS_ABI_CHECK_OFFSET(NetAppPattern, reserved, 4);

KS_ABI_CHECK_SIZE(NetCidrEntry, 24);
KS_ABI_CHECK_OFFSET(NetCidrEntry, family, 0);
KS_ABI_CHECK_OFFSET(NetCidrEntry, prefix_len, 1);
KS_ABI_CHECK_OFFSET(NetCidrEntry, protocol, 2);
KS_ABI_CHECK_OFFSET(NetCidrEntry, reserved, 3);
KS_ABI_CHECK_OFFSET(NetCidrEntry, port_lo, 4);
KS_ABI_CHECK_OFFSET(NetCidrEntry, port_hi, 6);
KS_ABI_CHECK_OFFSET(NetCidrEntry, address, 8);

KS_ABI_CHECK_SIZE(ExecPolicyBlobHeader, KS_EXEC_POLICY_HEADER_V2_BYTES);
KS_ABI_CHECK_OFFSET(ExecPolicyBlobHeader, magic, 0);
KS_ABI_CHECK_OFFSET(ExecPolicyBlobHeader, version, 4);
KS_ABI_CHECK_OFFSET(ExecPolicyBlobHeader, reserved0, 8);
KS_ABI_CHECK_OFFSET(ExecPolicyBlobHeader, rule_count, 16);
KS_ABI_CHECK_OFFSET(ExecPolicyBlobHeader, rules_offset, 20);
KS_ABI_CHECK_OFFSET(ExecPolicyBlobHeader, pattern_count, 24);
KS_ABI_CHECK_OFFSET(ExecPolicyBlobHeader, patterns_offset, 28);
KS_ABI_CHECK_OFFSET(ExecPolicyBlobHeader, string_pool_bytes, 32);
KS_ABI_CHECK_OFFSET(ExecPolicyBlobHeader, string_pool_offset, 36);
KS_ABI_CHECK_OFFSET(ExecPolicyBlobHeader, default_action, 40);
KS_ABI_CHECK_OFFSET(ExecPolicyBlobHeader, untracked_action, 41);
KS_ABI_CHECK_OFFSET(ExecPolicyBlobHeader, reserved1, 42);
KS_ABI_CHECK_OFFSET(ExecPolicyBlobHeader, prefilter_count, KS_EXEC_POLICY_HEADER_V1_BYTES);
KS_ABI_CHECK_OFFSET(ExecPolicyBlobHeader, prefilter_offset, 52);

KS_ABI_CHECK_SIZE(ExecPolicyRule, 36);
KS_ABI_CHECK_OFFSET(ExecPolicyRule, rule_id, 0);
KS_ABI_CHECK_OFFSET(ExecPolicyRule, enabled, 4);
KS_ABI_CHECK_OFFSET(ExecPolicyRule, action, 8);
KS_ABI_CHECK_OFFSET(ExecPolicyRule, flags, 9);
KS_ABI_CHECK_OFFSET(ExecPolicyRule, reserved0, 10);
KS_ABI_CHECK_OFFSET(ExecPolicyRule, parent_first, 12);
KS_ABI_CHECK_OFFSET(ExecPolicyRule, parent_count, 16);
KS_ABI_CHECK_OFFSET(ExecPolicyRule, child_first, 20);
KS_ABI_CHECK_OFFSET(ExecPolicyRule, child_count, 24);
KS_ABI_CHECK_OFFSET(ExecPolicyRule, reserved1, 28);

KS_ABI_CHECK_SIZE(ExecPatternEntry, 4);
KS_ABI_CHECK_OFFSET(ExecPatternEntry, string_offset, 0);

/* The size is checked against the version-2 constant, matching the rule that the drivers write
   version-2 records. */
KS_ABI_CHECK_SIZE(FsEventRecord, KS_FS_EVENT_V2_BYTES);
KS_ABI_CHECK_OFFSET(FsEventRecord, timestamp, 0);
KS_ABI_CHECK_OFFSET(FsEventRecord, sequence, 8);
KS_ABI_CHECK_OFFSET(FsEventRecord, parent_pid, 16);
KS_ABI_CHECK_OFFSET(FsEventRecord, pid, 24);
KS_ABI_CHECK_OFFSET(FsEventRecord, kind, 32);
KS_ABI_CHECK_OFFSET(FsEventRecord, verdict, 33);
KS_ABI_CHECK_OFFSET(FsEventRecord, op, 34);
KS_ABI_CHECK_OFFSET(FsEventRecord, flags, 35);
KS_ABI_CHECK_OFFSET(FsEventRecord, reason, 36);
KS_ABI_CHECK_OFFSET(FsEventRecord, reserved0, 37);
KS_ABI_CHECK_OFFSET(FsEventRecord, rule_id, 40);
KS_ABI_CHECK_OFFSET(FsEventRecord, match_count, 44);
KS_ABI_CHECK_OFFSET(FsEventRecord, match_indexes, 48);
KS_ABI_CHECK_OFFSET(FsEventRecord, path1, 112);
KS_ABI_CHECK_OFFSET(FsEventRecord, path2, 632);
KS_ABI_CHECK_OFFSET(FsEventRecord, reserved1, 1152);
KS_ABI_CHECK_OFFSET(FsEventRecord, create_time, KS_FS_EVENT_V1_BYTES);
KS_ABI_CHECK_OFFSET(FsEventRecord, root_pid, 1168);
KS_ABI_CHECK_OFFSET(FsEventRecord, root_create_time, 1176);
KS_ABI_CHECK_OFFSET(FsEventRecord, image_identity, 1184);
KS_ABI_CHECK_OFFSET(FsEventRecord, scope_type, 1224);
KS_ABI_CHECK_OFFSET(FsEventRecord, facts, 1225);
KS_ABI_CHECK_OFFSET(FsEventRecord, refusal_reason, 1226);
KS_ABI_CHECK_OFFSET(FsEventRecord, provisional, 1227);
KS_ABI_CHECK_OFFSET(FsEventRecord, reserved2, 1228);

KS_ABI_CHECK_SIZE(NetEventRecord, KS_NET_EVENT_V2_BYTES);
KS_ABI_CHECK_OFFSET(NetEventRecord, timestamp, 0);
KS_ABI_CHECK_OFFSET(NetEventRecord, pid, 8);
KS_ABI_CHECK_OFFSET(NetEventRecord, rule_id, 16);
KS_ABI_CHECK_OFFSET(NetEventRecord, remote_v4, 20);
KS_ABI_CHECK_OFFSET(NetEventRecord, remote_v6, 24);
KS_ABI_CHECK_OFFSET(NetEventRecord, remote_port, 40);
KS_ABI_CHECK_OFFSET(NetEventRecord, protocol, 42);
KS_ABI_CHECK_OFFSET(NetEventRecord, family, 43);
KS_ABI_CHECK_OFFSET(NetEventRecord, kind, 44);
KS_ABI_CHECK_OFFSET(NetEventRecord, verdict, 45);
KS_ABI_CHECK_OFFSET(NetEventRecord, reserved0, 46);
KS_ABI_CHECK_OFFSET(NetEventRecord, parent_pid, KS_NET_EVENT_V1_BYTES);
KS_ABI_CHECK_OFFSET(NetEventRecord, create_time, 56);
KS_ABI_CHECK_OFFSET(NetEventRecord, root_pid, 64);
KS_ABI_CHECK_OFFSET(NetEventRecord, root_create_time, 72);
KS_ABI_CHECK_OFFSET(NetEventRecord, image_identity, 80);
KS_ABI_CHECK_OFFSET(NetEventRecord, scope_type, 120);
KS_ABI_CHECK_OFFSET(NetEventRecord, facts, 121);
KS_ABI_CHECK_OFFSET(NetEventRecord, refusal_reason, 122);
KS_ABI_CHECK_OFFSET(NetEventRecord, provisional, 123);
KS_ABI_CHECK_OFFSET(NetEventRecord, reserved1, 124);

KS_ABI_CHECK_SIZE(ExecEventRecord, KS_EXEC_EVENT_V2_BYTES);
KS_ABI_CHECK_OFFSET(ExecEventRecord, timestamp, 0);
KS_ABI_CHECK_OFFSET(ExecEventRecord, parent_pid, 8);
KS_ABI_CHECK_OFFSET(ExecEventRecord, pid, 16);
KS_ABI_CHECK_OFFSET(ExecEventRecord, rule_id, 24);
KS_ABI_CHECK_OFFSET(ExecEventRecord, verdict, 28);
KS_ABI_CHECK_OFFSET(ExecEventRecord, kind, 29);
KS_ABI_CHECK_OFFSET(ExecEventRecord, flags, 30);
KS_ABI_CHECK_OFFSET(ExecEventRecord, reserved0, 31);
KS_ABI_CHECK_OFFSET(ExecEventRecord, image_len, 32);
KS_ABI_CHECK_OFFSET(ExecEventRecord, cmdline_len, 34);
KS_ABI_CHECK_OFFSET(ExecEventRecord, image, 36);
KS_ABI_CHECK_OFFSET(ExecEventRecord, cmdline, 556);
/* create_time at 1,580 holds only under the pack(1) around ExecEventRecord. */
KS_ABI_CHECK_OFFSET(ExecEventRecord, create_time, KS_EXEC_EVENT_V1_BYTES);
KS_ABI_CHECK_OFFSET(ExecEventRecord, root_pid, 1588);
KS_ABI_CHECK_OFFSET(ExecEventRecord, root_create_time, 1596);
KS_ABI_CHECK_OFFSET(ExecEventRecord, image_identity, 1604);
KS_ABI_CHECK_OFFSET(ExecEventRecord, scope_type, 1644);
KS_ABI_CHECK_OFFSET(ExecEventRecord, facts, 1645);
KS_ABI_CHECK_OFFSET(ExecEventRecord, refusal_reason, 1646);
KS_ABI_CHECK_OFFSET(ExecEventRecord, provisional, 1647);
/* reserved1 ends the record at 1,648 + 4 = 1,652. */
KS_ABI_CHECK_OFFSET(ExecEventRecord, reserved1, 1648);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* OSTRIK_DRIVER_KS_ABI_H */
