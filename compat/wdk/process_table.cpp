// The simulated machine's processes: one table with image names, parents, creators, creation
// times and owners, process-creation notification with veto, and the kernel's process queries.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "compat/wdk/io_internal.h"

// Registered as a process object and deleted when its last reference drops. Header comes first so
// SignalObject can signal the process itself when it exits.
struct _EPROCESS {
  DISPATCHER_HEADER Header;  // first: signalled when the process exits
  uint64_t pid = 0;
  uint64_t parent = 0;
  uint64_t creator = 0;
  int64_t create_time = 0;
  std::u16string nt_image;
  std::u16string win32_image;
  std::u16string command_line;
  std::string owner_sid;
  bool subsystem = false;
  bool exited = false;
  NTSTATUS exit_status = STATUS_PENDING;
  PFILE_OBJECT image_file = nullptr;  // referenced while the process object lives
  ~_EPROCESS() {
    if (image_file) ObfDereferenceObject(image_file);
  }
};

namespace keelstone::wdk {
namespace {

constexpr UCHAR kProcessObject = 3;
// Made lazily by SystemProcessLocked. ExitProcess refuses this pid.
constexpr uint64_t kSystemPid = 4;
// With 64 routines registered, a 65th registration fails with STATUS_INVALID_PARAMETER.
constexpr size_t kMaxNotifyRoutines = 64;

// kPlain routines get parent, pid and a create flag. kEx and kEx2 get the process, the pid and the
// create info. For subsystem processes only kEx2 routines are called.
enum class NotifyKind { kPlain, kEx, kEx2 };
// Snapshots copy these entries; active is shared, so the copies and the listed entry count the
// same calls, and the counter outlives removal from g_routines.
struct NotifyRoutine {
  NotifyKind kind;
  void* routine;
  LoadedDriver* driver;
  // Calls about to run or running; removal waits until they are done.
  std::shared_ptr<std::atomic<int>> active;
};

// Guards every table below as well as g_next_pid and g_exit_notify_after_veto.
std::mutex g_mutex;
std::map<uint64_t, PEPROCESS> g_processes;  // live processes; the table holds one reference
std::vector<NotifyRoutine> g_routines;
std::map<uint64_t, ProcessInfo> g_exited;  // the last process that ended under each pid
std::map<uint64_t, PEPROCESS> g_held;       // processes a holder keeps referenced, by pid
// Generated pids start at 1000 and step by 4.
uint64_t g_next_pid = 1000;
// Whether a vetoed creation is followed by exit notifications.
bool g_exit_notify_after_veto = true;

// The routines to call now, each held so that removing it waits for the call to end.
std::vector<NotifyRoutine> SnapshotRoutinesLocked() {
  // The caller holds g_mutex. Each returned routine must then go through CallRoutines, which
  // lowers active for every entry, including ones it skips for subsystem processes; otherwise
  // removal waits forever.
  for (NotifyRoutine& r : g_routines) r.active->fetch_add(1);
  return g_routines;
}

void WaitForCallsToEnd(const std::shared_ptr<std::atomic<int>>& active) {
  while (active->load() != 0) std::this_thread::yield();
}

// The object is registered with one reference, which the caller hands to g_processes by inserting
// the process.
PEPROCESS NewProcess(uint64_t pid) {
  auto* process = new _EPROCESS();
  process->Header.Type = kProcessObject;
  InitializeListHead(&process->Header.WaitListHead);
  process->pid = pid;
  RegisterObject(process, ObjectKind::kProcess, [process] { delete process; });
  return process;
}

// The caller holds g_mutex. The System process is created on first use, including again after
// ResetProcessTable, so queries that call this first always include it.
PEPROCESS SystemProcessLocked() {
  auto it = g_processes.find(kSystemPid);
  if (it != g_processes.end()) return it->second;
  PEPROCESS system = NewProcess(kSystemPid);
  system->nt_image = u"System";
  system->win32_image = u"System";
  system->owner_sid = "S-1-5-18";
  system->create_time = NowFileTime();
  g_processes[kSystemPid] = system;
  return system;
}

// "\??\C:\x" -> "C:\x"; other names stay as they are.
std::u16string Win32FromNt(const std::u16string& nt) {
  // rfind with position 0 tests for the prefix only.
  if (nt.rfind(u"\\??\\", 0) == 0) return nt.substr(4);
  return nt;
}

// The caller holds g_mutex. held is true only when g_held holds this very object, not an older
// process that had the same pid.
ProcessInfo InfoOf(PEPROCESS p) {
  ProcessInfo info;
  info.pid = p->pid;
  info.parent = p->parent;
  info.creator = p->creator;
  info.create_time = p->create_time;
  info.nt_image = p->nt_image;
  info.win32_image = p->win32_image;
  info.command_line = p->command_line;
  info.owner_sid = p->owner_sid;
  info.exited = p->exited;
  info.exit_status = p->exit_status;
  auto held = g_held.find(p->pid);
  info.held = held != g_held.end() && held->second == p;
  return info;
}

// Calls the routines as the given process's thread would.
void CallRoutines(const std::vector<NotifyRoutine>& routines, PEPROCESS current, PEPROCESS process,
                  PPS_CREATE_NOTIFY_INFO info, bool subsystem) {
  // info null means an exit: a plain routine then gets a create flag of false.
  for (const NotifyRoutine& r : routines) {
    if (!(subsystem && r.kind != NotifyKind::kEx2)) {
      // Each call is attributed to its driver and runs with current as the calling process.
      DriverCall call(r.driver, "process notify routine", current);
      HANDLE pid = reinterpret_cast<HANDLE>(process->pid);
      if (r.kind == NotifyKind::kPlain) {
        reinterpret_cast<PCREATE_PROCESS_NOTIFY_ROUTINE>(r.routine)(
            reinterpret_cast<HANDLE>(process->parent), pid, info != nullptr);
      } else {
        reinterpret_cast<PCREATE_PROCESS_NOTIFY_ROUTINE_EX>(r.routine)(process, pid, info);
      }
    }
    r.active->fetch_sub(1);
  }
}


// Serves all three registration routines. On removal, the wait happens after the lock is released,
// because a routine still running may call lookups here that take g_mutex, which would deadlock.
NTSTATUS SetRoutine(NotifyKind kind, void* routine, BOOLEAN remove) {
  RequireBelowDispatch("PsSetCreateProcessNotifyRoutine");
  std::unique_lock<std::mutex> lock(g_mutex);
  auto it = std::find_if(g_routines.begin(), g_routines.end(), [&](const NotifyRoutine& r) {
    return r.routine == routine && r.kind == kind;
  });
  if (remove) {
    if (it == g_routines.end()) return STATUS_INVALID_PARAMETER;
    // As on Windows, no call of the routine runs once removal returns: wait for those in flight.
    std::shared_ptr<std::atomic<int>> active = it->active;
    g_routines.erase(it);
    lock.unlock();
    WaitForCallsToEnd(active);
    return STATUS_SUCCESS;
  }
  // An injected failure applies only to adding; removal cannot be failed.
  if (auto failure = TakeInjectedFailure("PsSetCreateProcessNotifyRoutine")) return *failure;
  // The same routine cannot be added twice as the same kind, but it can be added again as another
  // kind.
  if (it != g_routines.end() || !routine) return STATUS_INVALID_PARAMETER;
  if (g_routines.size() >= kMaxNotifyRoutines) return STATUS_INVALID_PARAMETER;
  g_routines.push_back({kind, routine, CurrentContext().driver, std::make_shared<std::atomic<int>>(0)});
  return STATUS_SUCCESS;
}

}  // namespace

// pid 0 and unknown pids both resolve to the System process. No reference is taken.
PEPROCESS ProcessForCall(uint64_t pid) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (pid == 0) return SystemProcessLocked();
  auto it = g_processes.find(pid);
  return it == g_processes.end() ? SystemProcessLocked() : it->second;
}

size_t NotifyRoutinesOf(const LoadedDriver* driver) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<size_t>(std::count_if(g_routines.begin(), g_routines.end(),
                                           [&](const NotifyRoutine& r) { return r.driver == driver; }));
}

// Removes every routine of the driver and waits for its calls in flight before returning the
// count.
size_t DropNotifyRoutinesOf(const LoadedDriver* driver) {
  std::vector<std::shared_ptr<std::atomic<int>>> dropped;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_routines.begin(); it != g_routines.end();) {
      if (it->driver == driver) {
        dropped.push_back(it->active);
        it = g_routines.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& active : dropped) WaitForCallsToEnd(active);
  return dropped.size();
}

void SetExitNotifyForVetoedCreation(bool notify) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_exit_notify_after_veto = notify;
}

// A process that is both live and held is dropped twice, matching the two references it carries.
// The dereferences run after the lock is released.
void ResetProcessTable() {
  std::vector<PEPROCESS> drop;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& [pid, process] : g_processes) drop.push_back(process);
    for (auto& [pid, process] : g_held) drop.push_back(process);
    g_processes.clear();
    g_held.clear();
    g_routines.clear();
    g_exited.clear();
    g_next_pid = 1000;
    g_exit_notify_after_veto = true;
  }
  for (PEPROCESS process : drop) ObfDereferenceObject(process);
}

// The process enters the table before its routines run. It is removed again if any routine vetoes
// it by setting CreationStatus to a failure.
CreateProcessResult CreateProcess(const ProcessSpec& spec) {
  CreateProcessResult result;
  PEPROCESS creator;
  PEPROCESS process;
  std::vector<NotifyRoutine> routines;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    SystemProcessLocked();
    uint64_t pid = spec.pid;
    // For example, if 1000 is taken, 1004 is used and g_next_pid becomes 1008. An explicit pid
    // that is already live fails with a name collision instead.
    if (pid == 0) {
      while (g_processes.count(g_next_pid)) g_next_pid += 4;
      pid = g_next_pid;
      g_next_pid += 4;
    } else if (g_processes.count(pid)) {
      result.status = STATUS_OBJECT_NAME_COLLISION;
      return result;
    }
    auto creator_it = g_processes.find(spec.creator);
    // An unknown creator falls back to System. The creator is referenced so the object stays valid
    // while the routines run outside the lock, even if it exits meanwhile.
    creator = creator_it == g_processes.end() ? SystemProcessLocked() : creator_it->second;
    ObfReferenceObject(creator);
    process = NewProcess(pid);
    process->parent = spec.parent ? spec.parent : creator->pid;
    process->creator = creator->pid;
    process->create_time = NowFileTime();
    process->nt_image = spec.nt_image;
    process->win32_image = spec.win32_image.empty() ? Win32FromNt(spec.nt_image) : spec.win32_image;
    process->command_line = spec.command_line;
    process->owner_sid = spec.owner_sid;
    process->subsystem = spec.subsystem_process;
    // The process is in the table while the creation routines run, as on Windows: a driver, or
    // the service its records reach at once, can look it up and open it by pid in the meantime.
    g_processes[pid] = process;
    routines = SnapshotRoutinesLocked();
  }
  // The image file, when the machine's file system has it.
  NTSTATUS open_status;
  // The result is null when the file system has no such file; open_status is not consulted.
  // ~_EPROCESS drops the reference held here.
  process->image_file = OpenFileObject(process->nt_image, FILE_NON_DIRECTORY_FILE, &open_status);
  UNICODE_STRING image{};
  image.Buffer = process->nt_image.data();
  // Lengths are in bytes: 2 per UTF-16 unit.
  image.Length = image.MaximumLength = static_cast<USHORT>(process->nt_image.size() * 2);
  UNICODE_STRING command{};
  command.Buffer = process->command_line.data();
  command.Length = command.MaximumLength = static_cast<USHORT>(process->command_line.size() * 2);
  PS_CREATE_NOTIFY_INFO info{};
  info.Size = sizeof(info);
  info.FileOpenNameAvailable = spec.file_open_name_available ? 1 : 0;
  info.IsSubsystemProcess = spec.subsystem_process ? 1 : 0;
  info.ParentProcessId = reinterpret_cast<HANDLE>(process->parent);
  info.CreatingThreadId.UniqueProcess = reinterpret_cast<HANDLE>(creator->pid);
  info.CreatingThreadId.UniqueThread = PsGetCurrentThreadId();
  info.FileObject = process->image_file;
  info.ImageFileName = &image;
  // An empty command line is passed as a null CommandLine.
  info.CommandLine = process->command_line.empty() ? nullptr : &command;
  info.CreationStatus = STATUS_SUCCESS;
  // The routines run as the creator's thread. Only the info-taking kinds can veto, by writing a
  // failure into info.CreationStatus.
  CallRoutines(routines, creator, process, &info, spec.subsystem_process);
  ObfDereferenceObject(creator);
  // A vetoed process is removed without a g_exited record, its exit status is the veto status, and
  // its waiters are signalled before the table's reference is dropped.
  if (!NT_SUCCESS(info.CreationStatus)) {
    result.status = info.CreationStatus;
    // The process object was made and is torn down again: by default the routines hear of its
    // exit too, and drivers must cope with either.
    std::vector<NotifyRoutine> exit_routines;
    bool notify;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      notify = g_exit_notify_after_veto;
      if (notify) exit_routines = SnapshotRoutinesLocked();
      process->exit_status = info.CreationStatus;
      process->exited = true;
      g_processes.erase(process->pid);
    }
    if (notify) CallRoutines(exit_routines, process, process, nullptr, process->subsystem);
    SignalObject(&process->Header);
    ObfDereferenceObject(process);
    return result;
  }
  result.pid = process->pid;
  return result;
}

// The routines run while the process is still in the table, so an exit routine can still look it
// up by pid. The record then replaces any earlier one kept for that pid.
NTSTATUS ExitProcess(uint64_t pid, NTSTATUS exit_code) {
  PEPROCESS process;
  std::vector<NotifyRoutine> routines;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_processes.find(pid);
    if (it == g_processes.end() || pid == kSystemPid) return STATUS_INVALID_CID;
    process = it->second;
    routines = SnapshotRoutinesLocked();
  }
  CallRoutines(routines, process, process, nullptr, process->subsystem);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    process->exit_status = exit_code;
    process->exited = true;
    g_processes.erase(pid);
    g_exited[pid] = InfoOf(process);
  }
  SignalObject(&process->Header);
  ObfDereferenceObject(process);  // the table's reference; holders keep the object
  return STATUS_SUCCESS;
}

// Live processes only; the System process is created first so that pid 4 is always found.
std::optional<ProcessInfo> FindProcess(uint64_t pid) {
  std::lock_guard<std::mutex> lock(g_mutex);
  SystemProcessLocked();
  auto it = g_processes.find(pid);
  if (it == g_processes.end()) return std::nullopt;
  return InfoOf(it->second);
}

// A live process wins. Otherwise the last exited record is returned, with held recomputed: it is
// true only if the held object has the same creation time as the record.
std::optional<ProcessInfo> FindProcessRecord(uint64_t pid) {
  if (auto live = FindProcess(pid)) return live;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_exited.find(pid);
  if (it == g_exited.end()) return std::nullopt;
  ProcessInfo info = it->second;
  auto held = g_held.find(pid);
  info.held = held != g_held.end() && held->second->create_time == info.create_time;
  return info;
}

// Only live processes can be held. Holding one that is already held adds no reference.
NTSTATUS HoldProcess(uint64_t pid) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_processes.find(pid);
  if (it == g_processes.end()) return STATUS_INVALID_CID;
  if (g_held.count(pid)) return STATUS_SUCCESS;
  ObfReferenceObject(it->second);
  g_held[pid] = it->second;
  return STATUS_SUCCESS;
}

// Drops the hold's reference; the object is destroyed here if the table had already let go of it.
NTSTATUS ReleaseProcess(uint64_t pid) {
  PEPROCESS process;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_held.find(pid);
    if (it == g_held.end()) return STATUS_INVALID_CID;
    process = it->second;
    g_held.erase(it);
  }
  ObfDereferenceObject(process);
  return STATUS_SUCCESS;
}

// Ordered by pid, because g_processes is a std::map.
std::vector<ProcessInfo> ListProcesses() {
  std::lock_guard<std::mutex> lock(g_mutex);
  SystemProcessLocked();
  std::vector<ProcessInfo> out;
  for (const auto& [pid, process] : g_processes) out.push_back(InfoOf(process));
  return out;
}

void EnsureProcess(uint64_t pid, const std::u16string& win32_image, const std::string& owner_sid) {
  std::lock_guard<std::mutex> lock(g_mutex);
  SystemProcessLocked();
  if (g_processes.count(pid)) return;
  PEPROCESS process = NewProcess(pid);
  process->parent = kSystemPid;
  process->creator = kSystemPid;
  process->create_time = NowFileTime();
  process->win32_image = win32_image;
  process->nt_image = u"\\??\\" + win32_image;
  process->owner_sid = owner_sid;
  g_processes[pid] = process;
}

}  // namespace keelstone::wdk

using namespace keelstone::wdk;

extern "C" {

// Falls back to the System process when the call context has none. No reference is taken.
PEPROCESS PsGetCurrentProcess(void) {
  PEPROCESS current = CurrentContext().process;
  if (current) return current;
  std::lock_guard<std::mutex> lock(g_mutex);
  return SystemProcessLocked();
}

HANDLE PsGetCurrentProcessId(void) { return reinterpret_cast<HANDLE>(PsGetCurrentProcess()->pid); }

// On success the caller owns a reference and must dereference it. Exited processes are not found.
// *process is cleared before the IRQL check.
NTSTATUS PsLookupProcessByProcessId(HANDLE processId, PEPROCESS* process) {
  *process = nullptr;
  RequireAtMost(APC_LEVEL, "PsLookupProcessByProcessId");
  if (auto failure = TakeInjectedFailure("PsLookupProcessByProcessId")) return *failure;
  std::lock_guard<std::mutex> lock(g_mutex);
  SystemProcessLocked();
  auto it = g_processes.find(reinterpret_cast<uint64_t>(processId));
  if (it == g_processes.end() || !TryReferenceObject(it->second)) return STATUS_INVALID_CID;
  *process = it->second;
  return STATUS_SUCCESS;
}

LONGLONG PsGetProcessCreateTimeQuadPart(PEPROCESS process) { return process->create_time; }

// STATUS_PENDING while the process runs; afterwards, its exit code or veto status.
NTSTATUS PsGetProcessExitStatus(PEPROCESS process) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return process->exited ? process->exit_status : STATUS_PENDING;
}

HANDLE PsGetProcessId(PEPROCESS process) { return reinterpret_cast<HANDLE>(process->pid); }

NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE notifyRoutine,
                                         BOOLEAN remove) {
  return SetRoutine(NotifyKind::kPlain, reinterpret_cast<void*>(notifyRoutine), remove);
}

NTSTATUS PsSetCreateProcessNotifyRoutineEx(PCREATE_PROCESS_NOTIFY_ROUTINE_EX notifyRoutine,
                                           BOOLEAN remove) {
  return SetRoutine(NotifyKind::kEx, reinterpret_cast<void*>(notifyRoutine), remove);
}

NTSTATUS PsSetCreateProcessNotifyRoutineEx2(PSCREATEPROCESSNOTIFYTYPE notifyType,
                                            PVOID notifyInformation, BOOLEAN remove) {
  // Only the subsystem notify type is accepted, and notifyInformation is taken as the routine
  // itself.
  if (notifyType != PsCreateProcessNotifySubsystems) return STATUS_INVALID_PARAMETER;
  return SetRoutine(NotifyKind::kEx2, notifyInformation, remove);
}

// The result is a UNICODE_STRING followed by its text. Image names carry a terminator; the command
// line does not. For example, "C:\a.exe" with a 16-byte UNICODE_STRING needs 16 + 16 + 2 = 34
// bytes.
NTSTATUS ZwQueryInformationProcess(HANDLE processHandle, PROCESSINFOCLASS processInformationClass,
                                   PVOID processInformation, ULONG processInformationLength,
                                   PULONG returnLength) {
  RequireBelowDispatch("ZwQueryInformationProcess");
  if (returnLength) *returnLength = 0;
  if (auto failure = TakeInjectedFailure("ZwQueryInformationProcess")) return *failure;
  // No reference is taken on the handle's object.
  auto* process = static_cast<PEPROCESS>(ObjectOfHandle(processHandle, ObjectKind::kProcess));
  // A handle of -1 stands for the current process.
  if (reinterpret_cast<intptr_t>(processHandle) == -1) process = PsGetCurrentProcess();
  if (!process) return STATUS_INVALID_HANDLE;
  std::u16string text;
  switch (processInformationClass) {
    case ProcessImageFileName:
      text = process->nt_image;
      break;
    case ProcessImageFileNameWin32:
      text = process->win32_image;
      break;
    case ProcessCommandLineInformation:
      text = process->command_line;
      break;
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
  size_t text_bytes = text.size() * 2;
  bool terminated = processInformationClass != ProcessCommandLineInformation;
  ULONG needed = static_cast<ULONG>(sizeof(UNICODE_STRING) + text_bytes + (terminated ? 2 : 0));
  // needed is reported even when the buffer is too small, so the caller can size a retry.
  if (returnLength) *returnLength = needed;
  if (processInformationLength < needed || !processInformation) return STATUS_INFO_LENGTH_MISMATCH;
  auto* out = static_cast<PUNICODE_STRING>(processInformation);
  auto* buffer = reinterpret_cast<WCHAR*>(out + 1);
  std::memcpy(buffer, text.data(), text_bytes);
  if (terminated) buffer[text.size()] = 0;
  // An empty command line yields a null Buffer with zero lengths.
  out->Buffer = text.empty() && !terminated ? nullptr : buffer;
  out->Length = static_cast<USHORT>(text_bytes);
  out->MaximumLength = static_cast<USHORT>(text_bytes + (terminated ? 2 : 0));
  return STATUS_SUCCESS;
}

// Answers only SystemProcessInformation. An idle record for pid 0, with zeroed fields and no name,
// comes first.
NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS systemInformationClass,
                                  PVOID systemInformation, ULONG systemInformationLength,
                                  PULONG returnLength) {
  RequireBelowDispatch("ZwQuerySystemInformation");
  if (returnLength) *returnLength = 0;
  if (systemInformationClass != SystemProcessInformation) return STATUS_INVALID_INFO_CLASS;
  if (auto failure = TakeInjectedFailure("ZwQuerySystemInformation")) return *failure;
  std::vector<ProcessInfo> processes = ListProcesses();
  processes.insert(processes.begin(), ProcessInfo{});  // the idle process, pid 0
  auto record_size = [](const ProcessInfo& p) {
    size_t name = p.pid == 0 ? 0 : p.win32_image.size() * 2 + 2;
    // Each record is the structure plus the name and its terminator, rounded up to 8 bytes: with a
    // 250-byte structure and "a.exe", 250 + 12 = 262 rounds up to 264.
    return (sizeof(SYSTEM_PROCESS_INFORMATION) + name + 7) & ~static_cast<size_t>(7);
  };
  size_t needed = 0;
  for (const auto& p : processes) needed += record_size(p);
  if (returnLength) *returnLength = static_cast<ULONG>(needed);
  if (systemInformationLength < needed || !systemInformation) return STATUS_INFO_LENGTH_MISMATCH;
  auto* base = static_cast<unsigned char*>(systemInformation);
  // The zeroing supplies each name's terminator and every field left unset.
  std::memset(base, 0, needed);
  size_t offset = 0;
  for (size_t i = 0; i < processes.size(); ++i) {
    const ProcessInfo& p = processes[i];
    auto* record = reinterpret_cast<PSYSTEM_PROCESS_INFORMATION>(base + offset);
    size_t size = record_size(p);
    // The last record has NextEntryOffset 0, which ends the chain.
    record->NextEntryOffset = i + 1 < processes.size() ? static_cast<ULONG>(size) : 0;
    record->CreateTime.QuadPart = p.create_time;
    record->UniqueProcessId = reinterpret_cast<HANDLE>(p.pid);
    record->InheritedFromUniqueProcessId = reinterpret_cast<HANDLE>(p.parent);
    // The image name is the file name only, as the system reports it.
    std::u16string name = p.win32_image.substr(p.win32_image.find_last_of(u'\\') + 1);
    if (p.pid != 0) {
      auto* text = reinterpret_cast<WCHAR*>(record + 1);
      std::memcpy(text, name.data(), name.size() * 2);
      record->ImageName.Buffer = text;
      record->ImageName.Length = static_cast<USHORT>(name.size() * 2);
      record->ImageName.MaximumLength = static_cast<USHORT>(name.size() * 2 + 2);
    }
    offset += size;
  }
  return STATUS_SUCCESS;
}

// Fails when the image file could not be opened at creation. On success the caller owns a
// reference and must dereference it.
NTSTATUS PsReferenceProcessFilePointer(PEPROCESS process, PFILE_OBJECT* fileObject) {
  *fileObject = nullptr;
  if (!process->image_file) return STATUS_UNSUCCESSFUL;
  ObfReferenceObject(process->image_file);
  *fileObject = process->image_file;
  return STATUS_SUCCESS;
}

// Only these two names resolve; any other name returns null, so a driver probing for other
// optional routines finds them absent.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING systemRoutineName) {
  std::u16string name = FromUnicodeString(systemRoutineName);
  if (name == u"PsReferenceProcessFilePointer") {
    return reinterpret_cast<PVOID>(&PsReferenceProcessFilePointer);
  }
  if (name == u"PsSetCreateProcessNotifyRoutineEx2") {
    return reinterpret_cast<PVOID>(&PsSetCreateProcessNotifyRoutineEx2);
  }
  return nullptr;
}

}  // extern "C"
