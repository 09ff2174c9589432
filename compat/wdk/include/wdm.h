/* Kernel routines and structures the drivers use, declared for the user-mode kernel stand-in.
 *
 * Our own declarations of only what the drivers need, keeping the documented names, signatures
 * and numeric values so that the same driver source also builds with the real kit. Structures
 * keep the fields drivers read or write; the stand-in's bookkeeping lives outside them. */
#pragma once

#include <string.h>

#include "ntdef.h"
#include "ntstatus.h"

KS_EXTERN_C_BEGIN

/* ---- Interrupt request levels and modes ---------------------------------------------------- */

typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
/* Drivers compare against these numbers. MmMapLockedPagesSpecifyCache reports a violation when the
   current level is above DISPATCH_LEVEL (2). PASSIVE_LEVEL and LOW_LEVEL are both 0. */
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

typedef CHAR KPROCESSOR_MODE;
/* KPROCESSOR_MODE is a CHAR, so these enum values are narrowed when stored in one. NewRequest
   stores UserMode (1) in each IRP's RequestorMode. */
typedef enum _MODE { KernelMode = 0, UserMode = 1, MaximumMode } MODE;
typedef CHAR CCHAR;
typedef LONG KPRIORITY;

/* The priority boost given to IoCompleteRequest. The completion path here never reads it, so any
   value behaves like this one. */
#define IO_NO_INCREMENT 0

/* ---- Access rights ------------------------------------------------------------------------- */

#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
/* The four standard rights DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER OR together to
   0x000F0000. STANDARD_RIGHTS_ALL adds SYNCHRONIZE and gives 0x001F0000. */
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define MAXIMUM_ALLOWED 0x02000000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L

/* Names sharing a value are aliases for files and directories. FileHandle::Ioctl tests only
   FILE_READ_DATA and FILE_WRITE_DATA in the granted mask when an I/O control code asks for read or
   write access. */
#define FILE_READ_DATA 0x0001
#define FILE_LIST_DIRECTORY 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_ADD_FILE 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_DELETE_CHILD 0x0040
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
/* The low 0x1FF covers every file-specific bit from 0x0001 to 0x0100, so the whole mask is
   0x001F01FF. */
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)
/* Worked value: 0x00020000 | 0x0001 | 0x0080 | 0x0008 | 0x00100000 = 0x00120089. */
#define FILE_GENERIC_READ \
  (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
/* Worked value: 0x00020000 | 0x0002 | 0x0100 | 0x0010 | 0x0004 | 0x00100000 = 0x00120116. */
#define FILE_GENERIC_WRITE                                                              \
  (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | \
   FILE_APPEND_DATA | SYNCHRONIZE)
/* Worked value: 0x00020000 | 0x0080 | 0x0020 | 0x00100000 = 0x001200A0. */
#define FILE_GENERIC_EXECUTE \
  (STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE)

#define PROCESS_TERMINATE 0x0001
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
/* Both masks come to 0x001FFFFF: the standard rights, SYNCHRONIZE and all sixteen object-specific
   bits. */
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

/* ---- Lists --------------------------------------------------------------------------------- */

#define FAST_FAIL_CORRUPT_LIST_ENTRY 3

/* Stops the machine: a corrupted structure was found. Never returns. */
__attribute__((noreturn)) void KsimFastFail(ULONG code, const char* what);
/* Both names route to KsimFastFail with the macro's name as the label. That function is declared
   noreturn, so code after either macro is unreachable. */
#define __fastfail(code) KsimFastFail((code), "__fastfail")
#define RtlFailFast(code) KsimFastFail((code), "RtlFailFast")

/* An empty list is a head whose two links point at itself. Every check below relies on this
   circular shape. A zeroed, never-initialised head has null links, and the first check
   dereferences them. */
FORCEINLINE void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
/* Only Flink is read. A list whose Flink and Blink disagree passes this test unnoticed, and the
   insert and remove routines catch it later. */
FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }

/* The test holds only when both neighbours point back at the entry. An entry that was already
   removed, and whose old neighbours have since moved on, fails it. */
FORCEINLINE void KsimCheckListEntry(PLIST_ENTRY entry) {
  if (entry->Flink->Blink != entry || entry->Blink->Flink != entry)
    KsimFastFail(FAST_FAIL_CORRUPT_LIST_ENTRY, "list entry links are broken");
}

/* The result is TRUE when the list is empty afterwards: next equals prev only when both are the
   head. Example: head plus single entry E gives next = prev = head, so TRUE. E's own links are
   left as they were. Removing E a second time fails the check, because head->Blink no longer
   points at E. */
FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY prev = entry->Blink;
  if (next->Blink != entry || prev->Flink != entry)
    KsimFastFail(FAST_FAIL_CORRUPT_LIST_ENTRY, "RemoveEntryList: broken links");
  prev->Flink = next;
  next->Blink = prev;
  return (BOOLEAN)(next == prev);
}

/* Callers must test IsListEmpty first. On an empty list entry is the head itself, both checks
   pass, and the head comes back unchanged as if it were an element. */
FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  PLIST_ENTRY next = entry->Flink;
  if (entry->Blink != head || next->Blink != entry)
    KsimFastFail(FAST_FAIL_CORRUPT_LIST_ENTRY, "RemoveHeadList: broken links");
  head->Flink = next;
  next->Blink = head;
  return entry;
}

/* The mirror of RemoveHeadList. On an empty list it too returns the head itself rather than
   failing. */
FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Blink;
  PLIST_ENTRY prev = entry->Blink;
  if (entry->Flink != head || prev->Flink != entry)
    KsimFastFail(FAST_FAIL_CORRUPT_LIST_ENTRY, "RemoveTailList: broken links");
  head->Blink = prev;
  prev->Flink = head;
  return entry;
}

/* Only the current tail's forward link is checked. The entry's old links are overwritten without
   any test, so the entry must not be on a list at this point. */
FORCEINLINE void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY prev = head->Blink;
  if (prev->Flink != head)
    KsimFastFail(FAST_FAIL_CORRUPT_LIST_ENTRY, "InsertTailList: broken links");
  entry->Flink = head;
  entry->Blink = prev;
  prev->Flink = entry;
  head->Blink = entry;
}

/* The mirror of InsertTailList. It checks only the first element's back link and overwrites the
   entry's links. */
FORCEINLINE void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY next = head->Flink;
  if (next->Blink != head)
    KsimFastFail(FAST_FAIL_CORRUPT_LIST_ENTRY, "InsertHeadList: broken links");
  entry->Flink = next;
  entry->Blink = head;
  next->Blink = entry;
  head->Flink = entry;
}

/* ---- Memory helpers and strings ------------------------------------------------------------ */

#define RtlCopyMemory(d, s, n) memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) memmove((d), (s), (n))
#define RtlZeroMemory(d, n) memset((d), 0, (n))
/* The kernel's argument order is (destination, length, value). The macro reorders them for
   memset's (destination, value, length). */
#define RtlFillMemory(d, n, v) memset((d), (v), (n))
/* This gives a yes/no answer. RtlCompareMemory instead returns how many leading bytes match, so
   equality through that call means comparing its result with the length. */
#define RtlEqualMemory(a, b, n) (memcmp((a), (b), (n)) == 0)
/* Number of leading bytes that are equal. */
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length);

VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
VOID RtlInitString(PSTRING destination, PCSZ source);
/* Simple upper-case mapping of one UTF-16 unit (surrogates are left as they are). */
WCHAR RtlUpcaseUnicodeChar(WCHAR c);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);

/* Use it only on array literals, since sizeof of a pointer would give the pointer size. Lengths
   are in bytes, and the terminator is counted only in MaximumLength. Example: a literal of two
   16-bit units plus terminator has sizeof 6, giving Length 4 and MaximumLength 6. */
#define RTL_CONSTANT_STRING(s) \
  { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (PWSTR)(s) }

/* ---- Interlocked operations (sequentially consistent, like the kernel's full barriers) ----- */

FORCEINLINE LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedAdd(volatile LONG* p, LONG v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedOr(volatile LONG* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedAnd(volatile LONG* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
/* The builtin writes the current value into comparand only on failure, so the result is the value
   found before the call either way. The swap happened exactly when the result equals the comparand
   passed in. Example: with *p = 7, (p, 9, 7) stores 9 and returns 7. (p, 9, 4) stores nothing and
   returns 7. */
FORCEINLINE LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
FORCEINLINE LONG64 InterlockedIncrement64(volatile LONG64* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG64 InterlockedDecrement64(volatile LONG64* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG64 InterlockedExchange64(volatile LONG64* p, LONG64 v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG64 InterlockedExchangeAdd64(volatile LONG64* p, LONG64 v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG64 InterlockedAdd64(volatile LONG64* p, LONG64 v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
/* Same contract as the 32-bit form. Note the argument order: exchange comes before comparand. */
FORCEINLINE LONG64 InterlockedCompareExchange64(volatile LONG64* p, LONG64 exchange, LONG64 comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
/* Same contract for pointers. Drivers compare the result with the comparand they passed to learn
   whether the swap took place. */
FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
/* KeMemoryBarrier and MemoryBarrier are full thread fences. KeMemoryBarrierWithoutFence is only a
   signal fence, which stops compiler reordering but emits no hardware barrier. */
#define KeMemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define MemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define KeMemoryBarrierWithoutFence() __atomic_signal_fence(__ATOMIC_SEQ_CST)
/* __builtin_ia32_pause exists only for x86 targets, so any code that uses YieldProcessor builds
   only there. */
#define YieldProcessor() __builtin_ia32_pause()

/* ---- Debug output and assertions ----------------------------------------------------------- */

#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3

/* Format directives follow the kernel's rules: %S, %ls and %ws print UTF-16 text, %wZ a
 * UNICODE_STRING, and the l modifier means 32 bits. */
ULONG DbgPrintEx(ULONG componentId, ULONG level, PCSTR format, ...);
ULONG DbgPrint(PCSTR format, ...);
/* The argument is a whole parenthesised list, so callers write double parentheses:
   KdPrint(("x=%d\n", x)) expands to DbgPrint ("x=%d\n", x). */
#define KdPrint(args) DbgPrint args
#define KdPrintEx(args) DbgPrintEx args

/* A failed assertion stops the machine, as a checked kernel would. */
void KsimAssertFailed(const char* expression, const char* file, int line);
/* The expression is evaluated on every build, so any side effects in it always happen. A failure
   passes the expression's text with the file and line to KsimAssertFailed. */
#define ASSERT(e) ((e) ? (void)0 : KsimAssertFailed(#e, __FILE__, __LINE__))
#define NT_ASSERT(e) ASSERT(e)

__attribute__((noreturn)) VOID KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3,
                                            ULONG_PTR p4);

/* ---- Pool memory ----------------------------------------------------------------------------- */

typedef enum _POOL_TYPE {
  /* Some names share a value, as NonPagedPool and NonPagedPoolExecute do. The Nx types add 512 to
     the base type, as in NonPagedPoolNxCacheAligned = 512 + 4. */
  NonPagedPool = 0,
  NonPagedPoolExecute = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolNx = 512,
  NonPagedPoolNxCacheAligned = 516,
} POOL_TYPE;

typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_SESSION 0x0000000000000004ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL

/* Zeroed unless POOL_FLAG_UNINITIALIZED is given. */
PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T numberOfBytes, ULONG tag);
/* Not zeroed. */
PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
PVOID ExAllocatePoolZero(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
VOID ExFreePoolWithTag(PVOID p, ULONG tag);
VOID ExFreePool(PVOID p);

/* ---- Dispatcher objects: events, spin locks, waits ---------------------------------------- */

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;

/* Only the two reasons drivers pass are declared. The gap between 0 and 6 keeps the kit's
   numbering. */
typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6 } KWAIT_REASON;

/* Common head of every waitable object; SignalState is the word waiters sleep on. */
typedef struct _DISPATCHER_HEADER {
  UCHAR Type;
  /* The three padding bytes place SignalState at offset 4, aligned for the 32-bit atomic
     operations on it. */
  UCHAR Reserved[3];
  volatile LONG SignalState;
  LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

/* The header is the event's only member, so a PKEVENT can be given where KeWaitForSingleObject
   takes a PVOID object. */
typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

VOID KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
VOID KeClearEvent(PRKEVENT event);
LONG KeResetEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

/* Waits on an event, a thread or a process. A timeout is in 100-ns units: negative relative,
 * positive absolute system time, zero a poll. STATUS_SUCCESS or STATUS_TIMEOUT. */
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);
/* Waits on the thread or process a kernel handle refers to. */
NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                                PLARGE_INTEGER interval);

/* A spin lock is a pointer-sized integer. g_cancel_lock below starts at 0 statically rather than
   through KeInitializeSpinLock. */
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

VOID KeInitializeSpinLock(PKSPIN_LOCK lock);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);
/* The previous IRQL is written through oldIrql. That same value must be handed back to
   KeReleaseSpinLock to return to the level held before. */
#define KeAcquireSpinLock(lock, oldIrql) (*(oldIrql) = KeAcquireSpinLockRaiseToDpc(lock))
VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);

KIRQL KeGetCurrentIrql(void);
KIRQL KfRaiseIrql(KIRQL newIrql);
/* Like KeAcquireSpinLock, this stores the old level through the pointer for a later KeLowerIrql. */
#define KeRaiseIrql(newIrql, oldIrql) (*(oldIrql) = KfRaiseIrql(newIrql))
VOID KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel(void);

/* ---- Time ---------------------------------------------------------------------------------- */

/* 100-ns units since 1601-01-01 UTC. */
VOID KeQuerySystemTime(PLARGE_INTEGER currentTime);
VOID KeQuerySystemTimePrecise(PLARGE_INTEGER currentTime);
ULONGLONG KeQueryInterruptTime(void);
ULONGLONG KeQueryInterruptTimePrecise(PULONG64 qpcTimeStamp);

/* ---- Objects and handles ------------------------------------------------------------------- */

typedef struct _OBJECT_TYPE* POBJECT_TYPE;
typedef struct _EPROCESS* PEPROCESS;
/* The kernel and executive pointer names refer to one structure, so drivers can pass either kind
   without a cast. */
typedef struct _EPROCESS* PKPROCESS;
typedef struct _ETHREAD* PETHREAD;
typedef struct _ETHREAD* PKTHREAD;

/* These hold pointers to type pointers, so callers pass *PsProcessType where a POBJECT_TYPE is
   wanted. */
extern POBJECT_TYPE* PsProcessType;
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* IoFileObjectType;

typedef struct _OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

LONG_PTR ObfReferenceObject(PVOID object);
LONG_PTR ObfDereferenceObject(PVOID object);
#define ObReferenceObject(o) ObfReferenceObject(o)
#define ObDereferenceObject(o) ObfDereferenceObject(o)
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess,
                                   POBJECT_TYPE objectType, KPROCESSOR_MODE accessMode,
                                   PVOID* object, POBJECT_HANDLE_INFORMATION handleInformation);
NTSTATUS ZwClose(HANDLE handle);

/* ---- System threads ------------------------------------------------------------------------ */

typedef VOID KSTART_ROUTINE(PVOID startContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess,
                              POBJECT_ATTRIBUTES objectAttributes, HANDLE processHandle,
                              PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext);
__attribute__((noreturn)) NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);
HANDLE PsGetCurrentProcessId(void);
HANDLE PsGetCurrentThreadId(void);
PEPROCESS PsGetCurrentProcess(void);
PETHREAD PsGetCurrentThread(void);
#define IoGetCurrentProcess() PsGetCurrentProcess()

/* ---- I/O: IRPs, devices, drivers ------------------------------------------------------------ */

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_PNP 0x1b
/* The maximum is the highest code (IRP_MJ_PNP), so DRIVER_OBJECT.MajorFunction has 0x1c = 28
   slots. Codes missing from this list, such as 0x07, still have a slot. */
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_SECURE_OPEN 0x00000100

#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_DEVICE_INITIALIZING 0x00000080

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
/* Bit layout: device type in bits 16 to 31, required access in 14 and 15, function in 2 to 13,
   method in 0 and 1. Example: CTL_CODE(0x22, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS) = 0x00220000
   | 0x2000 = 0x00222000. FileHandle::Ioctl reads access back as (code >> 14) & 3 and the method as
   code & 3. */
#define CTL_CODE(deviceType, function, method, access) \
  (((ULONG)(deviceType) << 16) | ((ULONG)(access) << 14) | ((ULONG)(function) << 2) | (ULONG)(method))
/* Example: 0x00222000 masked to 0x00220000 and shifted right by 16 gives 0x22. */
#define DEVICE_TYPE_FROM_CTL_CODE(code) (((ULONG)(code) & 0xffff0000) >> 16)
#define METHOD_FROM_CTL_CODE(code) ((ULONG)((code) & 3))

/* IoMarkIrpPending sets this bit in the stack location's Control. Dispatch compares it with the
   returned status, so marking without returning STATUS_PENDING, or the reverse, is reported. */
#define SL_PENDING_RETURNED 0x01

/* IoCompleteRequest takes the output length from Information. It copies min(Information, the
   caller's output length, the buffer size) bytes back. */
typedef struct _IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

/* Memory descriptor: describes a caller's buffer for direct I/O. */
typedef struct _MDL {
  struct _MDL* Next;
  CSHORT Size;
  CSHORT MdlFlags;
  PEPROCESS Process;
  PVOID MappedSystemVa;
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
} MDL, *PMDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_PARTIAL 0x0010

typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;
typedef enum _MM_PAGE_PRIORITY {
  LowPagePriority = 0,
  NormalPagePriority = 16,
  HighPagePriority = 32
} MM_PAGE_PRIORITY;
#define MdlMappingNoWrite 0x80000000
#define MdlMappingNoExecute 0x40000000

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode,
                                   MEMORY_CACHING_TYPE cacheType, PVOID requestedAddress,
                                   ULONG bugCheckOnFailure, ULONG priority);
/* An MDL that is already mapped, or built from nonpaged pool, yields MappedSystemVa at once.
   Otherwise the mapping routine runs, and it returns NULL when a failure is injected, so drivers
   must test the result for NULL. */
#define MmGetSystemAddressForMdlSafe(mdl, priority)                                  \
  (((mdl)->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))      \
       ? ((mdl)->MappedSystemVa)                                                     \
       : MmMapLockedPagesSpecifyCache((mdl), KernelMode, MmCached, NULL, FALSE, (priority)))
#define MmGetMdlByteCount(mdl) ((mdl)->ByteCount)
/* The buffer's start is StartVa plus ByteOffset. Example: StartVa = B and ByteOffset = 0 give B. */
#define MmGetMdlVirtualAddress(mdl) ((PVOID)((PCHAR)((mdl)->StartVa) + (mdl)->ByteOffset))

struct _IRP;
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _FILE_OBJECT;

/* On IRP_MJ_CREATE, DesiredAccess holds the mask the opener asked for. That may hold more than the
   mask the SDDL check granted. */
typedef struct _IO_SECURITY_CONTEXT {
  PVOID SecurityQos;
  PVOID AccessState;
  ACCESS_MASK DesiredAccess;
  ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

typedef struct _SECTION_OBJECT_POINTERS {
  PVOID DataSectionObject;
  PVOID SharedCacheMap;
  PVOID ImageSectionObject;
} SECTION_OBJECT_POINTERS, *PSECTION_OBJECT_POINTERS;

/* The driver owns FsContext and FsContext2. FileHandle sets ReadAccess and WriteAccess from the
   FILE_READ_DATA and FILE_WRITE_DATA bits of the granted mask. */
typedef struct _FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  struct _DEVICE_OBJECT* DeviceObject;
  PVOID Vpb;
  PVOID FsContext;
  PVOID FsContext2;
  PSECTION_OBJECT_POINTERS SectionObjectPointer;
  PVOID PrivateCacheMap;
  NTSTATUS FinalStatus;
  struct _FILE_OBJECT* RelatedFileObject;
  BOOLEAN LockOperation;
  BOOLEAN DeletePending;
  BOOLEAN ReadAccess;
  BOOLEAN WriteAccess;
  BOOLEAN DeleteAccess;
  BOOLEAN SharedRead;
  BOOLEAN SharedWrite;
  BOOLEAN SharedDelete;
  ULONG Flags;
  UNICODE_STRING FileName;
  LARGE_INTEGER CurrentByteOffset;
} FILE_OBJECT, *PFILE_OBJECT;

/* Only the Parameters member matching MajorFunction holds meaningful values. Control carries
   SL_PENDING_RETURNED once the IRP has been marked pending. */
typedef struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      PIO_SECURITY_CONTEXT SecurityContext;
      ULONG Options;
      USHORT FileAttributes;
      USHORT ShareAccess;
      ULONG EaLength;
    } Create;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      /* Filled only for METHOD_NEITHER. Buffered and direct transfers pass their input through
         AssociatedIrp.SystemBuffer. */
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  struct _DEVICE_OBJECT* DeviceObject;
  struct _FILE_OBJECT* FileObject;
  PVOID CompletionRoutine;
  PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

/* IoCancelIrp calls this while holding the cancel spin lock. The routine must release it with
   IoReleaseCancelSpinLock(irp->CancelIrql), or IoCancelIrp reports the wrong IRQL on return. */
typedef VOID DRIVER_CANCEL(struct _DEVICE_OBJECT* deviceObject, struct _IRP* irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;

typedef struct _IRP {
  CSHORT Type;
  USHORT Size;
  PMDL MdlAddress;
  ULONG Flags;
  union {
    struct _IRP* MasterIrp;
    LONG IrpCount;
    /* For METHOD_BUFFERED this is the single buffer shared by input and output. For the direct
       methods it holds only the input. */
    PVOID SystemBuffer;
  } AssociatedIrp;
  LIST_ENTRY ThreadListEntry;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CHAR StackCount;
  CHAR CurrentLocation;
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  CCHAR ApcEnvironment;
  UCHAR AllocationFlags;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  /* Swapped atomically by IoSetCancelRoutine. It must be NULL by completion time, or
     IoCompleteRequest reports CANCEL_STATE_IN_COMPLETED_IRP. */
  PDRIVER_CANCEL volatile CancelRoutine;
  PVOID UserBuffer;
  union {
    struct {
      PVOID DriverContext[4];
      PETHREAD Thread;
      PCHAR AuxiliaryBuffer;
      LIST_ENTRY ListEntry;
      /* Points at the IRP's only stack location, since NewRequest builds every IRP with StackCount
         1. */
      PIO_STACK_LOCATION CurrentStackLocation;
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
  } Tail;
} IRP, *PIRP;

typedef NTSTATUS DRIVER_DISPATCH(struct _DEVICE_OBJECT* deviceObject, struct _IRP* irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef VOID DRIVER_UNLOAD(struct _DRIVER_OBJECT* driverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_INITIALIZE(struct _DRIVER_OBJECT* driverObject,
                                   PUNICODE_STRING registryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;

typedef struct _DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  struct _DRIVER_OBJECT* DriverObject;
  struct _DEVICE_OBJECT* NextDevice;
  struct _DEVICE_OBJECT* AttachedDevice;
  struct _IRP* CurrentIrp;
  ULONG Flags;
  ULONG Characteristics;
  PVOID DeviceExtension;
  ULONG DeviceType;
  CCHAR StackSize;
  ULONG AlignmentRequirement;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;
  PVOID DriverExtension;
  UNICODE_STRING DriverName;
  PUNICODE_STRING HardwareDatabase;
  PVOID FastIoDispatch;
  PDRIVER_INITIALIZE DriverInit;
  PVOID DriverStartIo;
  PDRIVER_UNLOAD DriverUnload;
  /* Indexed by major function code. Dispatch calls the slot without a NULL test, so every slot a
     request can reach must hold a routine. */
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

/* This returns the stored pointer directly; there is no index arithmetic. */
FORCEINLINE PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
  return irp->Tail.Overlay.CurrentStackLocation;
}
/* The driver must then return STATUS_PENDING from its dispatch routine, or Dispatch reports a
   violation. */
FORCEINLINE VOID IoMarkIrpPending(PIRP irp) {
  IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize,
                        PUNICODE_STRING deviceName, ULONG deviceType,
                        ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject);
VOID IoDeleteDevice(PDEVICE_OBJECT deviceObject);
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName);

VOID IoCompleteRequest(PIRP irp, CCHAR priorityBoost);
#define IofCompleteRequest IoCompleteRequest
/* Returns the routine that was set before. A NULL result tells a driver that IoCancelIrp has
   already taken the routine and will call it. */
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine);
BOOLEAN IoCancelIrp(PIRP irp);
/* One global lock serialises every cancellation and every driver that takes it. */
VOID IoAcquireCancelSpinLock(PKIRQL irql);
VOID IoReleaseCancelSpinLock(KIRQL irql);

/* ---- Remove locks -------------------------------------------------------------------------- */

typedef struct _IO_REMOVE_LOCK_COMMON_BLOCK {
  BOOLEAN Removed;
  BOOLEAN Reserved[3];
  volatile LONG IoCount;
  /* IoCount counts holders of the lock. Removed stops new acquisitions. RemoveEvent is what
     IoReleaseRemoveLockAndWait sleeps on. */
  KEVENT RemoveEvent;
} IO_REMOVE_LOCK_COMMON_BLOCK;

typedef struct _IO_REMOVE_LOCK {
  IO_REMOVE_LOCK_COMMON_BLOCK Common;
  ULONG AllocateTag;
} IO_REMOVE_LOCK, *PIO_REMOVE_LOCK;

VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK lock, ULONG allocateTag, ULONG maxLockedMinutes,
                              ULONG highWatermark, ULONG remlockSize);
NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK lock, PVOID tag, PCSTR file, ULONG line,
                               ULONG remlockSize);
VOID IoReleaseRemoveLockEx(PIO_REMOVE_LOCK lock, PVOID tag, ULONG remlockSize);
VOID IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK lock, PVOID tag, ULONG remlockSize);
/* The macros pass sizeof(IO_REMOVE_LOCK) as remlockSize, and acquisition also passes the caller's
   file and line. */
#define IoInitializeRemoveLock(lock, tag, minutes, hwm) \
  IoInitializeRemoveLockEx((lock), (tag), (minutes), (hwm), sizeof(IO_REMOVE_LOCK))
#define IoAcquireRemoveLock(lock, tag) \
  IoAcquireRemoveLockEx((lock), (tag), __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK))
#define IoReleaseRemoveLock(lock, tag) IoReleaseRemoveLockEx((lock), (tag), sizeof(IO_REMOVE_LOCK))
#define IoReleaseRemoveLockAndWait(lock, tag) \
  IoReleaseRemoveLockAndWaitEx((lock), (tag), sizeof(IO_REMOVE_LOCK))

/* ---- Cancel-safe queues ---------------------------------------------------------------------- */

struct _IO_CSQ;
typedef VOID IO_CSQ_INSERT_IRP(struct _IO_CSQ* csq, PIRP irp);
typedef NTSTATUS IO_CSQ_INSERT_IRP_EX(struct _IO_CSQ* csq, PIRP irp, PVOID insertContext);
typedef VOID IO_CSQ_REMOVE_IRP(struct _IO_CSQ* csq, PIRP irp);
typedef PIRP IO_CSQ_PEEK_NEXT_IRP(struct _IO_CSQ* csq, PIRP irp, PVOID peekContext);
typedef VOID IO_CSQ_ACQUIRE_LOCK(struct _IO_CSQ* csq, PKIRQL irql);
typedef VOID IO_CSQ_RELEASE_LOCK(struct _IO_CSQ* csq, KIRQL irql);
typedef VOID IO_CSQ_COMPLETE_CANCELED_IRP(struct _IO_CSQ* csq, PIRP irp);
typedef IO_CSQ_INSERT_IRP* PIO_CSQ_INSERT_IRP;
typedef IO_CSQ_INSERT_IRP_EX* PIO_CSQ_INSERT_IRP_EX;
typedef IO_CSQ_REMOVE_IRP* PIO_CSQ_REMOVE_IRP;
typedef IO_CSQ_PEEK_NEXT_IRP* PIO_CSQ_PEEK_NEXT_IRP;
typedef IO_CSQ_ACQUIRE_LOCK* PIO_CSQ_ACQUIRE_LOCK;
typedef IO_CSQ_RELEASE_LOCK* PIO_CSQ_RELEASE_LOCK;
typedef IO_CSQ_COMPLETE_CANCELED_IRP* PIO_CSQ_COMPLETE_CANCELED_IRP;

#define IO_TYPE_CSQ_IRP_CONTEXT 1
#define IO_TYPE_CSQ 2
#define IO_TYPE_CSQ_EX 3

/* The driver supplies the six callbacks; Type is one of the IO_TYPE_CSQ values above. */
typedef struct _IO_CSQ {
  ULONG Type;
  PIO_CSQ_INSERT_IRP CsqInsertIrp;
  PIO_CSQ_REMOVE_IRP CsqRemoveIrp;
  PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp;
  PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock;
  PIO_CSQ_RELEASE_LOCK CsqReleaseLock;
  PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp;
  PVOID ReservePointer;
} IO_CSQ, *PIO_CSQ;

/* A per-IRP context the caller supplies at insertion. IoCsqRemoveIrp uses it to find that same IRP
   again. */
typedef struct _IO_CSQ_IRP_CONTEXT {
  ULONG Type;
  PIRP Irp;
  PIO_CSQ Csq;
} IO_CSQ_IRP_CONTEXT, *PIO_CSQ_IRP_CONTEXT;

NTSTATUS IoCsqInitialize(PIO_CSQ csq, PIO_CSQ_INSERT_IRP insertIrp, PIO_CSQ_REMOVE_IRP removeIrp,
                         PIO_CSQ_PEEK_NEXT_IRP peekNextIrp, PIO_CSQ_ACQUIRE_LOCK acquireLock,
                         PIO_CSQ_RELEASE_LOCK releaseLock,
                         PIO_CSQ_COMPLETE_CANCELED_IRP completeCanceledIrp);
NTSTATUS IoCsqInitializeEx(PIO_CSQ csq, PIO_CSQ_INSERT_IRP_EX insertIrp,
                           PIO_CSQ_REMOVE_IRP removeIrp, PIO_CSQ_PEEK_NEXT_IRP peekNextIrp,
                           PIO_CSQ_ACQUIRE_LOCK acquireLock, PIO_CSQ_RELEASE_LOCK releaseLock,
                           PIO_CSQ_COMPLETE_CANCELED_IRP completeCanceledIrp);
VOID IoCsqInsertIrp(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context);
NTSTATUS IoCsqInsertIrpEx(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context,
                          PVOID insertContext);
PIRP IoCsqRemoveNextIrp(PIO_CSQ csq, PVOID peekContext);
PIRP IoCsqRemoveIrp(PIO_CSQ csq, PIO_CSQ_IRP_CONTEXT context);

/* ---- Work items ---------------------------------------------------------------------------- */

typedef enum _WORK_QUEUE_TYPE {
  CriticalWorkQueue = 0,
  DelayedWorkQueue = 1,
  HyperCriticalWorkQueue = 2,
} WORK_QUEUE_TYPE;

typedef struct _IO_WORKITEM* PIO_WORKITEM;
typedef VOID IO_WORKITEM_ROUTINE(PDEVICE_OBJECT deviceObject, PVOID context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;

/* A work item is bound to the device it was allocated for, and that device is handed to the
   routine when it runs. */
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject);
VOID IoFreeWorkItem(PIO_WORKITEM ioWorkItem);
VOID IoQueueWorkItem(PIO_WORKITEM ioWorkItem, PIO_WORKITEM_ROUTINE workerRoutine,
                     WORK_QUEUE_TYPE queueType, PVOID context);

KS_EXTERN_C_END
