// The simulated machine behind the kernel stand-in: what tests and ostrik-kernel-host use to
// load drivers, open their devices, feed them activity and look at what they did.
//
// Driver code sees only the kernel routines of compat/wdk/include; this header is the harness
// side. Everything here is thread-safe.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compat/wdk/device_channel.h"
#include "compat/wdk/include/ntddk.h"

namespace keelstone::wdk {

// ---- Violations (what a checked kernel or the driver verifier would stop the machine for) ----

// Called with a one-line description ("IRQL_NOT_LESS_OR_EQUAL: ..."). The default prints the
// line with the prefix "wdk: " on stderr and aborts the process.
using ViolationHandler = std::function<void(const std::string& what)>;
void SetViolationHandler(ViolationHandler handler);
void ReportViolation(const std::string& what);

// ---- Fault injection ------------------------------------------------------------------------

// Makes the named kernel routine fail with `status`, after letting `skip` calls through, for
// `count` calls. Points: "IoCreateDevice", "IoCreateSymbolicLink", "MmMapLockedPagesSpecifyCache",
// "PsCreateSystemThread", "ObReferenceObjectByHandle", "ObOpenObjectByPointer",
// "ZwQuerySystemInformation", "ZwQueryInformationProcess", "IoAllocateWorkItem",
// "PsSetCreateProcessNotifyRoutine", "PsLookupProcessByProcessId", and the filtering platform's
// "FwpmEngineOpen0", "FwpmSubLayerAdd0", "FwpmSubLayerDeleteByKey0", "FwpmCalloutAdd0",
// "FwpmCalloutDeleteByKey0", "FwpmFilterAdd0", "FwpmFilterDeleteById0", "FwpsCalloutRegister2",
// "FwpsCalloutUnregisterById0".
void InjectFailure(const std::string& point, NTSTATUS status, int skip = 0, int count = 1);
// Pool allocations with this tag (0: any tag) fail after `skip` successes, `count` times.
void InjectPoolFailure(ULONG tag, int skip = 0, int count = 1);
void ClearInjectedFailures();
// For the stand-in's own routines: the status to fail with, if one is armed for this call.
std::optional<NTSTATUS> TakeInjectedFailure(const std::string& point);

// ---- Pool -----------------------------------------------------------------------------------

struct PoolAllocation {
  ULONG tag = 0;
  bool paged = false;
  size_t bytes = 0;
  std::string driver;  // the driver whose code allocated it ("" for none)
};
struct PoolTagUsage {
  ULONG tag = 0;
  size_t live_allocations = 0;
  size_t live_bytes = 0;
  size_t total_allocations = 0;
  size_t failed_allocations = 0;
};
std::vector<PoolAllocation> LivePoolAllocations(const std::string& driver);
std::vector<PoolTagUsage> PoolUsageByTag();
// Tag text as the literal is written in the source ('KsfE' -> "KsfE"); the platform's pool tools
// show the bytes in memory order, the same literal reversed.
std::string TagText(ULONG tag);
// The byte that fills uninitialised pool (ExAllocatePoolWithTag, ExAllocatePool2 with
// POOL_FLAG_UNINITIALIZED) and the part of a METHOD_BUFFERED system buffer beyond the input.
constexpr uint8_t kUninitialisedFill = 0xA5;

// ---- Debug print capture --------------------------------------------------------------------

struct DebugLine {
  ULONG component = 0;
  ULONG level = 0;
  std::string text;  // UTF-8, as formatted
};
std::vector<DebugLine> DebugLines();
void ClearDebugLines();
// Formats like the kernel's debug print (exposed for tests of the formatter).
std::string FormatDebugText(const char* format, va_list args);
// Also write every line to stderr (off by default, on when OSTRIK_WDK_ECHO=1).
void SetDebugEcho(bool on);

// ---- Clock ----------------------------------------------------------------------------------

// The machine's clock in FILETIME units (100 ns since 1601). Real by default; a virtual clock
// is set with SetVirtualClock and only moves when advanced (or by `tick` on every read, so
// successive timestamps differ). Delays advance a virtual clock instead of sleeping.
// SetVirtualClock may set the system time back; interrupt time (KeQueryInterruptTime) never goes
// back: it moves only with AdvanceClock, delays and ticks while the clock is virtual.
int64_t NowFileTime();
uint64_t InterruptTime();
void SetVirtualClock(int64_t filetime, int64_t tick = 0);
void AdvanceClock(int64_t delta100ns);
void UseRealClock();
bool ClockIsVirtual();
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

// ---- Work items -----------------------------------------------------------------------------

// Threaded (default): queued items run on worker threads. Manual: they wait until a test runs
// them with RunWorkItems, in FIFO order, on the calling thread.
void SetWorkItemsManual(bool manual);
size_t PendingWorkItems();
size_t RunWorkItems(size_t max = SIZE_MAX);
// Waits until no work item is queued or running (threaded mode).
void DrainWorkItems();

// ---- Identity -------------------------------------------------------------------------------

// A caller's token: its user SID, its groups and whether it is elevated.
struct Token {
  std::string user_sid;
  std::vector<std::string> groups;
  bool elevated = false;
};
Token SystemToken();                 // S-1-5-18 with the Administrators group
Token AdministratorToken();          // an elevated member of Administrators
Token UserToken(uint32_t uid);       // S-1-22-1-<uid>, Users and Authenticated Users
Token TokenForUid(uint32_t uid);     // uid 0 is LocalSystem, anyone else a plain user

// Access check of `desired` (generic rights mapped as for files) against an SDDL text.
// Returns the granted access, or nullopt when access is denied or the text cannot be parsed.
std::optional<ACCESS_MASK> CheckSddlAccess(const std::string& sddl, const Token& token,
                                           ACCESS_MASK desired);

// ---- Drivers and devices ----------------------------------------------------------------------

struct UnloadReport {
  NTSTATUS status = STATUS_SUCCESS;  // STATUS_INVALID_DEVICE_REQUEST: no unload routine
  std::vector<PoolAllocation> leaked_pool;
  std::vector<std::string> problems;  // devices, links, routines, items left behind
  bool Clean() const { return status == STATUS_SUCCESS && leaked_pool.empty() && problems.empty(); }
  std::string Text() const;
};

// Runs DriverEntry for a driver named `name` ("ksample" gives \Driver\ksample and the registry
// path ...\Services\ksample). Fails with STATUS_OBJECT_NAME_COLLISION when loaded already.
// A failed DriverEntry must leave nothing behind: whatever it left (device, link, notify routine,
// PnP registration, work item, thread, pool) is reported as a violation and then dropped, so
// none of it is ever called.
NTSTATUS LoadDriver(const std::string& name, PDRIVER_INITIALIZE entry);
// Loads a driver from a shared object exporting DriverEntry.
NTSTATUS LoadDriverFile(const std::string& name, const std::string& path, std::string* error);
// Unloads as Windows does: the unload routine runs only once no handle is open on the driver's
// devices and none of its requests is outstanding; until then the call waits (no new opens are
// admitted meanwhile) and tells `waiting` what it waits for, once per change. Returns what the
// driver left behind.
using UnloadWaitObserver = std::function<void(const std::string& what)>;
UnloadReport UnloadDriver(const std::string& name, const UnloadWaitObserver& waiting = nullptr);
// Forced unload, for tests that need one: the unload routine runs at once, whatever is open;
// requests still held afterwards fail and handles to the devices go stale.
UnloadReport ForceUnloadDriver(const std::string& name);
// Unload at system shutdown (the host's own exit): it cannot be refused. The unload gates and a
// minifilter's FilterUnload (flagged mandatory) are still asked, and their answers ignored;
// `force` as ForceUnloadDriver, else it waits as UnloadDriver.
UnloadReport ShutdownUnloadDriver(const std::string& name, bool force);
// True while an UnloadDriver of this driver waits for handles or requests.
bool UnloadWaiting(const std::string& name);
// True while a handle is open on the driver's devices or one of its requests is outstanding.
bool DriverBusy(const std::string& name);
bool DriverLoaded(const std::string& name);
std::vector<std::string> LoadedDrivers();

// ---- Device I/O (the I/O manager as seen from user mode) --------------------------------------

// Opens a device by link or device name ("\\.\ksample", "\??\ksample", "\Device\ksample") for
// `desired` access on behalf of `token`, whose requests run as process `pid` (0: System).
OpenResult OpenDevice(const std::string& name, ACCESS_MASK desired, const Token& token,
                      uint64_t pid = 0);

// Every completed request, in completion order (kernel-level tests look at raw statuses).
struct CompletedRequest {
  std::string driver;
  UCHAR major_function = 0;
  ULONG control_code = 0;  // device-control requests only
  NTSTATUS status = STATUS_SUCCESS;
  uint64_t information = 0;
};
std::vector<CompletedRequest> CompletedRequests();
void ClearCompletedRequests();
// Fault injection for the issuer's side of a transfer: the next `count` successful device-control
// completions of `driver` that carry output reach their issuer cut short inside a record (a third
// less, an odd byte count) or with every byte overwritten by a fixed pseudo-random pattern. The
// driver itself completed them normally.
enum class TransferFault { kShort, kGarbled };
void InjectTransferFault(const std::string& driver, TransferFault fault, int count = 1);
// Damaged transfers still to come, over all drivers.
int ArmedTransferFaults();

// ---- Processes ----------------------------------------------------------------------------------

struct ProcessSpec {
  uint64_t creator = 4;           // the creating process (its thread runs the callbacks)
  uint64_t parent = 0;            // 0: the creator
  std::u16string nt_image;        // "\??\C:\Windows\System32\cmd.exe"
  std::u16string win32_image;     // "C:\Windows\System32\cmd.exe" (derived when empty)
  std::u16string command_line;
  std::string owner_sid = "S-1-5-18";
  bool file_open_name_available = true;
  bool subsystem_process = false;
  uint64_t pid = 0;               // 0: next free
};
struct ProcessInfo {
  uint64_t pid = 0;
  uint64_t parent = 0;
  uint64_t creator = 0;
  int64_t create_time = 0;        // FILETIME
  std::u16string nt_image;
  std::u16string win32_image;
  std::u16string command_line;
  std::string owner_sid;
  bool exited = false;
  NTSTATUS exit_status = STATUS_PENDING;
  bool held = false;  // a holder keeps the process object (an exited one stays openable)
};
struct CreateProcessResult {
  NTSTATUS status = STATUS_SUCCESS;  // a notify routine's veto, or a table failure
  uint64_t pid = 0;
};
// Calls every registered creation routine in registration order; a routine that sets a failure
// CreationStatus vetoes the creation, and the process never exists.
CreateProcessResult CreateProcess(const ProcessSpec& spec);
// Whether the routines are called for the exit of a process whose creation one of them vetoed
// (default: yes). A machine setting, so drivers are tested both ways.
void SetExitNotifyForVetoedCreation(bool notify);
// Calls the routines with no creation information, then marks the process exited.
NTSTATUS ExitProcess(uint64_t pid, NTSTATUS exit_code = STATUS_SUCCESS);
std::optional<ProcessInfo> FindProcess(uint64_t pid);
// Also answers for a process that has exited (the last one under that pid).
std::optional<ProcessInfo> FindProcessRecord(uint64_t pid);
// Keeps a reference to a live process, as a program holding a handle to it does, so that after
// its exit it can still be opened and queried; ReleaseProcess drops it.
NTSTATUS HoldProcess(uint64_t pid);
NTSTATUS ReleaseProcess(uint64_t pid);
std::vector<ProcessInfo> ListProcesses();
// Makes sure a process with this pid exists (for a real process calling into the host).
void EnsureProcess(uint64_t pid, const std::u16string& win32_image, const std::string& owner_sid);

// ---- File system of the machine ---------------------------------------------------------------

// A volume: its NT device name, its drive ("C:", or empty for none), its GUID path
// ("\??\Volume{...}", or empty), its file-system type and the folder that holds its files.
struct VolumeSpec {
  std::u16string nt_name;
  std::u16string dos_name;
  std::u16string guid_path;
  std::u16string fs_type = u"NTFS";
  std::string native_root;
};
// Makes drive C: of the machine prefix `root` (<root>/c) the volume \Device\HarddiskVolume2.
void SetMachineRoot(const std::string& root);
void AddVolume(const VolumeSpec& volume);
// Takes a volume out of the table (the Filter Manager stand-in's DismountVolume also detaches it).
void RemoveVolume(const std::u16string& nt_name);
std::vector<VolumeSpec> Volumes();
// The Linux path an NT path names ("\??\C:\x", "\Device\HarddiskVolume2\x",
// "\??\Volume{...}\x"), matching names case-insensitively; "" when it names nothing.
std::string NativePathOf(const std::u16string& nt_path);

// Tells the drivers registered for volume interface changes that a volume arrived or went away
// (its GUID path is the interface's link name). Registration with "include existing" reports
// every volume of the table as arrived.
void RaiseVolumeInterfaceChange(const VolumeSpec& volume, bool arrival);

// Asked before a driver's unload routine runs: a failure status refuses the unload and the
// driver stays loaded (the Filter Manager's FilterUnload answer, for one).
using UnloadGate = std::function<NTSTATUS(const std::string& driver)>;
void AddUnloadGate(UnloadGate gate);

// ---- System threads -------------------------------------------------------------------------------

// While a driver is held, each of its system threads stops as it comes out of its next wait (the
// wait satisfied) until the driver is released; HeldThreadsOf counts the threads stopped there.
void HoldDriverThreads(const std::string& driver, bool hold);
size_t HeldThreadsOf(const std::string& driver);

// ---- Harness context for code that calls driver routines directly -----------------------------

// Runs `fn` as if inside driver `name` (allocations are charged to it), at PASSIVE_LEVEL.
void RunAsDriver(const std::string& name, const std::function<void()>& fn);
size_t RemoveLockWaiters();  // threads blocked in IoReleaseRemoveLockAndWaitEx

// Forgets everything: drivers must have been unloaded. For test fixtures.
void ResetMachine();

}  // namespace keelstone::wdk
