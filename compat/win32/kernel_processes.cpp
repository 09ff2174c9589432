// Process queries answered from the kernel host's process table (see kernel_processes.h), and
// from /proc when no host serves the prefix.
#include "compat/win32/kernel_processes.h"

#include <dirent.h>
#include <tlhelp32.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "compat/wdk/device_protocol.h"
#include "compat/wdk/host_client.h"
#include "compat/win32/fault_injection.h"
#include "compat/win32/identity.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/system_time.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {
namespace {


// Recomputed on each call from the current machine root.
std::string HostSocket() { return wdk::HostSocketPath(MachineRoot()); }

// A process handle backed by a host process-table record, kept as it was when the handle was
// opened; the base gets -1 as its second argument.
class KernelProcessObject : public ProcessObject {
 public:
  explicit KernelProcessObject(wdk::HostProcessRecord record)
      : ProcessObject(static_cast<pid_t>(record.pid), -1), record_(std::move(record)) {}

  // The owner comes from the record's SID text, converted to bytes and then to a uid; false when
  // either step fails.
  bool OwnerUid(uid_t* uid) const override {
    SidBytes sid;
    uint32_t value = 0;
    if (!SidFromString(record_.owner_sid, &sid) || !UidFromSid(sid.data(), &value)) return false;
    *uid = static_cast<uid_t>(value);
    return true;
  }
  std::wstring ImageName() const override { return ToWide(record_.win32_image); }
  std::u16string CommandLine() const override { return record_.command_line; }
  int64_t CreateTime() const { return record_.create_time; }
  // The current record (the process may have exited since the handle was opened).
  wdk::HostProcessRecord Refresh() const {
    // A fresh record is taken only if it has the same pid and creation time, so a new process that
    // reused the pid is not mistaken for this one. Any other answer, or none, keeps the stored
    // record.
    auto now = wdk::GetHostProcess(HostSocket(), record_.pid);
    if (!now || now->pid != record_.pid || now->create_time != record_.create_time) return record_;
    return *now;
  }

 private:
  wdk::HostProcessRecord record_;
};

// Start time of a Linux process as FILETIME (from its start tick and the boot time).
bool LinuxProcessStart(pid_t pid, uint64_t* filetime) {
  // Field 22 of /proc/<pid>/stat is the start time in clock ticks after boot; btime in /proc/stat
  // is the boot time in seconds since the Unix epoch.
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(stat_file, stat)) return false;
  // The command name in parentheses may itself contain ')' and spaces, so the last ')' ends it and
  // field 3 begins two characters later.
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return false;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  // Counting starts at 3 because the pid and the name were cut off.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) start_ticks = std::stoull(field);
  }
  std::ifstream proc_stat("/proc/stat");
  std::string line;
  unsigned long long boot = 0;
  while (std::getline(proc_stat, line)) {
    if (line.rfind("btime ", 0) == 0) boot = std::stoull(line.substr(6));
  }
  // Without btime no absolute start time can be built.
  if (boot == 0) return false;
  // FILETIME counts 100 ns units: at 100 ticks per second, a start 250 ticks after boot adds
  // 25,000,000 to the boot time in those units.
  long ticks_per_second = sysconf(_SC_CLK_TCK);
  *filetime = kFileTimeUnixEpoch + boot * 10000000ULL + start_ticks * 10000000ULL / static_cast<unsigned long long>(ticks_per_second);
  return true;
}

// One row of a process snapshot, fixed when the snapshot is taken.
struct SnapshotEntry {
  DWORD pid;
  DWORD parent;
  std::wstring exe;
};

class SnapshotObject : public HandleObject {
 public:
  explicit SnapshotObject(std::vector<SnapshotEntry> entries) : entries_(std::move(entries)) {}
  HandleKind Kind() const override { return HandleKind::kOther; }
  // Fills row `index` and moves the cursor past it. Past the end it fails with ERROR_NO_MORE_FILES
  // and leaves the cursor unchanged.
  bool Fill(size_t index, LPPROCESSENTRY32W entry) {
    if (index >= entries_.size()) {
      SetLastError(ERROR_NO_MORE_FILES);
      return false;
    }
    const SnapshotEntry& e = entries_[index];
    // Everything after the first DWORD is cleared, so the caller's dwSize survives and fields not
    // set below read as zero.
    std::memset(reinterpret_cast<char*>(entry) + sizeof(DWORD), 0, sizeof(*entry) - sizeof(DWORD));
    entry->th32ProcessID = e.pid;
    entry->th32ParentProcessID = e.parent;
    // Thread counts are not tracked; every process reports one.
    entry->cntThreads = 1;
    // Names longer than MAX_PATH - 1 units are cut so the terminator still fits.
    size_t n = std::min<size_t>(e.exe.size(), MAX_PATH - 1);
    std::memcpy(entry->szExeFile, e.exe.data(), n * sizeof(WCHAR));
    entry->szExeFile[n] = 0;
    next_ = index + 1;
    return true;
  }
  size_t next() const { return next_; }

 private:
  std::vector<SnapshotEntry> entries_;
  size_t next_ = 0;
};

// Takes the part after the last backslash or slash; a path with neither is returned whole.
std::wstring FileNameOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::vector<SnapshotEntry> LinuxProcesses() {
  // The pid-0 pseudo entry heads the list, and it is all that is returned when /proc cannot be
  // opened.
  std::vector<SnapshotEntry> out{{0, 0, L"[System Process]"}};
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only purely numeric directory names above 0 are processes.
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream status("/proc/" + std::string(entry->d_name) + "/status");
    std::string line;
    std::string name;
    DWORD parent = 0;
    while (std::getline(status, line)) {
      // The name is the text after "Name:" without its leading blanks; without a PPid line the
      // parent stays 0.
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("PPid:", 0) == 0) parent = static_cast<DWORD>(std::stoul(line.substr(5)));
    }
    out.push_back({static_cast<DWORD>(pid), parent, ToWide(name)});
  }
  closedir(dir);
  return out;
}

}  // namespace

std::shared_ptr<ProcessObject> OpenKernelProcess(DWORD pid, bool* host_serves) {
  auto record = wdk::GetHostProcess(HostSocket(), pid);
  // Set whether or not a handle object is returned, so the caller can tell "no host" from "no such
  // process".
  if (host_serves) *host_serves = record.has_value();
  // Pid 0, and processes that exited with nothing holding them, give no handle object.
  if (!record || record->pid == 0 || (record->exited && !record->held)) return nullptr;
  return std::make_shared<KernelProcessObject>(*record);
}

}  // namespace keelstone::win32

using namespace keelstone::win32;

extern "C" BOOL WINAPI GetProcessTimes(HANDLE hProcess, LPFILETIME lpCreationTime,
                                       LPFILETIME lpExitTime, LPFILETIME lpKernelTime,
                                       LPFILETIME lpUserTime) {
  if (!lpCreationTime || !lpExitTime || !lpKernelTime || !lpUserTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the creation time is looked up; exit, kernel and user times are always written as zero.
  uint64_t created = 0;
  // The calling process is read from /proc even while a host serves the prefix.
  if (hProcess == GetCurrentProcess()) {
    if (!LinuxProcessStart(getpid(), &created)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  } else {
    auto process = LookupHandleAs<ProcessObject>(hProcess, HandleKind::kProcess);
    if (!process) return FALSE;
    // Processes the host knows use the host's creation time, so every part of the machine agrees
    // on it; other processes fall back to /proc.
    if (auto* kernel = dynamic_cast<KernelProcessObject*>(process.get())) {
      created = static_cast<uint64_t>(kernel->CreateTime());
    } else if (!LinuxProcessStart(process->pid(), &created)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  *lpCreationTime = ToFileTime(created);
  *lpExitTime = ToFileTime(0);
  *lpKernelTime = ToFileTime(0);
  *lpUserTime = ToFileTime(0);
  return TRUE;
}

extern "C" BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  // An injected failure is checked before any argument.
  if (keelstone::win32::FailInjected("GetExitCodeProcess")) return FALSE;
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (hProcess == GetCurrentProcess()) {
    *lpExitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto process = LookupHandleAs<ProcessObject>(hProcess, HandleKind::kProcess);
  if (!process) return FALSE;
  // Host processes are read again so that an exit after the handle was opened shows up. If the pid
  // was reused, the old record is kept along with its old state.
  if (auto* kernel = dynamic_cast<KernelProcessObject*>(process.get())) {
    keelstone::wdk::HostProcessRecord now = kernel->Refresh();
    *lpExitCode = now.exited ? now.exit_status : STILL_ACTIVE;
    return TRUE;
  }
  // When the base object can report an exit code for this process, that code is used.
  if (process->ChildExitCode(lpExitCode)) return TRUE;
  // A Linux process: running while its /proc entry exists.
  *lpExitCode = access(("/proc/" + std::to_string(process->pid())).c_str(), F_OK) == 0 ? STILL_ACTIVE : 0;
  return TRUE;
}

extern "C" HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD) {
  // Only process snapshots are served; the second argument, a process id, is ignored.
  if (!(dwFlags & TH32CS_SNAPPROCESS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<SnapshotEntry> entries;
  // When a host answers, rows come from its table with each image cut to its file name; otherwise
  // they are the Linux processes under their own names.
  if (auto records = keelstone::wdk::ListHostProcesses(HostSocket())) {
    entries.push_back({0, 0, L"[System Process]"});
    for (const auto& r : *records) {
      entries.push_back({static_cast<DWORD>(r.pid), static_cast<DWORD>(r.parent),
                         FileNameOf(ToWide(r.win32_image))});
    }
  } else {
    entries = LinuxProcesses();
  }
  // The rows are copied once here, so later process changes do not show in this snapshot.
  return InsertHandle(std::make_shared<SnapshotObject>(std::move(entries)));
}

namespace {
BOOL SnapshotStep(HANDLE snapshot, LPPROCESSENTRY32W entry, bool first) {
  if (!entry || entry->dwSize < sizeof(PROCESSENTRY32W)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  // The handle must be of kind kOther and also be a snapshot; any other kOther object fails with
  // ERROR_INVALID_HANDLE.
  auto object = std::dynamic_pointer_cast<SnapshotObject>(LookupHandleOfKind(snapshot, HandleKind::kOther));
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // First restarts at row 0; Next continues from the cursor left by the last successful fill.
  return object->Fill(first ? 0 : object->next(), entry) ? TRUE : FALSE;
}
}  // namespace

extern "C" BOOL WINAPI Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
  return SnapshotStep(hSnapshot, lppe, true);
}

extern "C" BOOL WINAPI Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
  return SnapshotStep(hSnapshot, lppe, false);
}
