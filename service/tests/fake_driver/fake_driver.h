/* The test-only control codes of the fake drivers (fake_ostrikex.so, fake_ostrikfs.so,
 * fake_ostriknet.so): function numbers 0xF00-0xF04, outside every driver's own range, on the
 * driver's device type, METHOD_BUFFERED, any access. Plain C, for the driver and the tests. */
#ifndef OSTRIK_SERVICE_FAKE_DRIVER_H
#define OSTRIK_SERVICE_FAKE_DRIVER_H

#include "ks_abi.h"

#define KS_FAKE_CODE(type, function) KS_ABI_CTL_CODE((type), (function), KS_ABI_METHOD_BUFFERED, 0u)

/* Input: the bytes the next GET_VERSION replies (at most 24). */
#define KS_FAKE_FUNCTION_SET_VERSION 0xF00u
/* Input: KsFakeFailNext. The next request of that operation fails with the status, or, when the
 * status is 0, succeeds with only `short_length` bytes of its reply. */
#define KS_FAKE_FUNCTION_FAIL_NEXT 0xF01u
/* Output: the last blob SET_POLICY accepted. */
#define KS_FAKE_FUNCTION_READ_BLOB 0xF02u
/* Input: bytes that complete the oldest pended GET_EVENTS (cut to its buffer). */
#define KS_FAKE_FUNCTION_COMPLETE_EVENTS 0xF03u
/* Input: an NTSTATUS (int32) that fails the oldest pended GET_EVENTS, as a driver that is being
 * stopped fails the requests it holds. */
#define KS_FAKE_FUNCTION_FAIL_EVENTS 0xF04u

typedef struct KsFakeFailNext {
    uint32_t op;      /* the client's operation number: 0 GET_STATS ... 8 QUERY_APPLIST */
    int32_t status;   /* NTSTATUS to fail with, or 0 */
    uint32_t short_length;
} KsFakeFailNext;

#endif
