/* The enforce socket's messages, written by the preload library (C) and read by the daemon
 * (C++). One question per connection: the 6-byte header, then exe_len bytes of the asking
 * program's path and target_len bytes of the target path, without terminators; one 4-byte
 * answer. Integers are in host byte order: both ends run on the same machine. */
#ifndef OSTRIK_LINUX_ENFORCE_PROTOCOL_H
#define OSTRIK_LINUX_ENFORCE_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the preload library always asks. */
#define KS_ENFORCE_SOCKET_PATH "/var/run/keelstone/enforce.sock"

enum {
  KS_ENFORCE_OP_EXEC = 1,
  KS_ENFORCE_OP_OPEN = 2,
  KS_ENFORCE_MAX_PATH = 4096,
  KS_ENFORCE_ALLOW = 0,
  KS_ENFORCE_DENY = 1,
  KS_ENFORCE_LOG = 2
};

struct enforce_req_header {
  uint8_t op;          /* KS_ENFORCE_OP_EXEC or KS_ENFORCE_OP_OPEN */
  uint8_t access;      /* open: 1 read, 2 write, 3 both; exec: 0 */
  uint16_t exe_len;    /* 1..4096 */
  uint16_t target_len; /* 1..4096 */
};

struct enforce_resp {
  uint8_t decision; /* KS_ENFORCE_ALLOW, KS_ENFORCE_DENY or KS_ENFORCE_LOG */
  uint8_t matched;  /* 1 when a rule applied */
  uint16_t rule_id; /* low 16 bits of that rule's id; 0 for none */
};

#ifdef __cplusplus
}
#endif

/* The kernel objects' ABI header defines the same check; whichever comes first serves both. */
#ifndef KS_STATIC_ASSERT
#ifdef __cplusplus
#define KS_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define KS_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif
#endif

/* The wire layout; a drift fails the build on both sides. */
KS_STATIC_ASSERT(sizeof(struct enforce_req_header) == 6, "enforce header is 6 bytes");
KS_STATIC_ASSERT(offsetof(struct enforce_req_header, access) == 1, "access at 1");
KS_STATIC_ASSERT(offsetof(struct enforce_req_header, exe_len) == 2, "exe_len at 2");
KS_STATIC_ASSERT(offsetof(struct enforce_req_header, target_len) == 4, "target_len at 4");
KS_STATIC_ASSERT(sizeof(struct enforce_resp) == 4, "enforce reply is 4 bytes");
KS_STATIC_ASSERT(offsetof(struct enforce_resp, matched) == 1, "matched at 1");
KS_STATIC_ASSERT(offsetof(struct enforce_resp, rule_id) == 2, "rule_id at 2");

#undef KS_STATIC_ASSERT

#endif
