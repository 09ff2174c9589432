/*
 * Runs a simulated Windows machine under one directory prefix for end-to-end tests. It has a drive
 * tree with ProgramData, a kernel host process that loads the driver images, and a service
 * launched through win32::ServiceHost; the pipe tool and the SQLite store are used to observe it.
 * The prefix is either a temporary directory owned by temp_ or a kept directory, and every path
 * the helpers build hangs off it. The kernel host, the service, Call and StartTail all find it
 * through --root or OSTRIK_WIN_ROOT. The destructor stops a still-running service and releases it
 * before shutting the host down.
 */
#include "tests/e2e/windows_machine.h"

#include <signal.h>
#include <sqlite3.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "compat/wdk/device_protocol.h"
#include "compat/wdk/host_client.h"

namespace keelstone::e2e {
namespace {

// Build directory of the tools and binaries, fixed when this file is compiled.
const std::string kBin = OSTRIK_BINARY_DIR;

// Creates missing parent folders and truncates the file, writing in binary mode so the text lands
// byte for byte.
void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

// With no keep_dir the machine lives in a temporary directory that goes away with temp_. A
// keep_dir is made absolute, so paths handed to child processes do not depend on the working
// directory.
WindowsMachine::WindowsMachine(const std::string& keep_dir) {
  if (keep_dir.empty()) {
    temp_ = std::make_unique<test::TempDir>();
    prefix_ = temp_->Path().string();
  } else {
    std::filesystem::create_directories(keep_dir);
    prefix_ = std::filesystem::absolute(keep_dir).string();
  }
  std::filesystem::permissions(prefix_, std::filesystem::perms(0755));
  std::filesystem::create_directories(ProgramData());
}

// Stops the service only if it is still running, and releases it before the kernel host is shut
// down.
WindowsMachine::~WindowsMachine() {
  if (service_ != nullptr && !service_->ServiceEnded()) {
    int code = 0;
    StopService(&code);
  }
  service_.reset();
  if (host_ != nullptr) StopKernelHost();
}

// An empty name gives the folder itself: prefix /tmp/m gives /tmp/m/c/ProgramData/Ostrik, and
// "ostrik.db" gives that folder plus /ostrik.db.
std::string WindowsMachine::ProgramData(const std::string& name) const {
  return prefix_ + "/c/ProgramData/Ostrik" + (name.empty() ? "" : "/" + name);
}

void WindowsMachine::WriteProgramDataFile(const std::string& name, const std::string& text) const {
  WriteText(ProgramData(name), text);
}

void WindowsMachine::WriteDriveFile(const std::string& relative, const std::string& text) const {
  WriteText(prefix_ + "/c/" + relative, text);
}

void WindowsMachine::WriteMachineFact(const std::string& name, const std::string& text) const {
  WriteText(prefix_ + "/machine/" + name, text);
}

bool WindowsMachine::StartKernelHost() {
  host_ = std::make_unique<test::ChildProcess>(
      std::vector<std::string>{kBin + "/compat/wdk/ostrik-kernel-host", "--root", prefix_});
  const std::string ready = "ready " + wdk::HostSocketPath(prefix_) + "\n";
  // Waits up to 30 s for the ready line or for the host to exit. The second check tells the two
  // apart, so a host that exits early returns false.
  return WaitFor([&] { return host_->Stdout().find(ready) != std::string::npos || !host_->Running(); },
                 std::chrono::seconds(30)) &&
         host_->Stdout().find(ready) != std::string::npos;
}

std::string WindowsMachine::Host(const std::string& line) const {
  std::string reply;
  // "(no host)" marks a failed exchange and differs from any real reply.
  if (!wdk::HostCommand(wdk::HostSocketPath(prefix_), line, &reply)) return "(no host)";
  return reply;
}

// Copies each image into the prefix's drivers folder and writes its service key. It stops at the
// first failure and leaves the drivers already installed in place.
bool WindowsMachine::InstallDrivers() const {
  const struct {
    const char* name;
    const char* image;
    DWORD type;
  } drivers[] = {{"ostrikex", OSTRIK_EXEC_DRIVER, SERVICE_KERNEL_DRIVER},
                 {"ostrikfs", OSTRIK_FS_DRIVER, SERVICE_FILE_SYSTEM_DRIVER},
                 {"ostriknet", OSTRIK_NET_DRIVER, SERVICE_KERNEL_DRIVER}};
  const std::string folder = prefix_ + "/c/Windows/System32/drivers";
  std::filesystem::create_directories(folder);
  for (const auto& driver : drivers) {
    const std::string file = std::string(driver.name) + ".sys";
    std::filesystem::copy_file(driver.image, folder + "/" + file, std::filesystem::copy_options::overwrite_existing);
    // The service key as the installer writes it (the registry of this prefix: the caller set it
    // as this process's machine).
    HKEY key = nullptr;
    // Widens the name byte by byte, which is correct only for these ASCII names.
    const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\" + std::wstring(driver.name, driver.name + std::strlen(driver.name));
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      return false;
    }
    const std::wstring image = L"\\SystemRoot\\System32\\drivers\\" + std::wstring(file.begin(), file.end());
    const LSTATUS type = RegSetValueExW(key, L"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&driver.type),
                                        sizeof driver.type);
    // The data size counts the terminating NUL of the wide string.
    const LSTATUS image_path =
        RegSetValueExW(key, L"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                       static_cast<DWORD>((image.size() + 1) * sizeof(wchar_t)));
    // The key is closed before the results are checked, so a failed write does not leak it.
    RegCloseKey(key);
    if (type != ERROR_SUCCESS || image_path != ERROR_SUCCESS) return false;
  }
  return true;
}

int WindowsMachine::StopKernelHost() {
  if (host_ == nullptr) return -1;
  // Asks the host to shut down first. If it has not exited after 60 s it is killed and given 10 s
  // more; -1 means no exit status was ever obtained.
  Host("shutdown");
  auto status = host_->Wait(std::chrono::seconds(60));
  if (!status) {
    host_->Signal(SIGKILL);
    status = host_->Wait(std::chrono::seconds(10));
  }
  host_.reset();
  return status.value_or(-1);
}

bool WindowsMachine::StartService(const std::string& log_name) {
  // The log sits in the prefix. In the shell line, $0 is the service binary and $1 the log path;
  // 2>> appends, and exec makes the binary replace the shell.
  log_path_ = prefix_ + "/" + log_name;
  // The manager starts the program; a shell in front only sends its standard error to the log.
  service_ = win32::ServiceHost::Launch("/bin/sh", {"-c", "exec \"$0\" 2>>\"$1\"", kBin + "/service/ostriksvc", log_path_},
                                        L"ostrik", {"OSTRIK_WIN_ROOT=" + prefix_});
  // Waits up to 120 s (the value is in milliseconds) for SERVICE_RUNNING.
  return service_ != nullptr && service_->WaitForState(SERVICE_RUNNING, 120000);
}

// Returns the whole log as bytes, or an empty string when the file cannot be opened.
std::string WindowsMachine::ServiceLog() const {
  std::ifstream in(log_path_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// exit_code must be non-null; it is written even when the stop times out, and left alone when
// there is no service.
bool WindowsMachine::StopService(int* exit_code) {
  if (service_ == nullptr) return false;
  service_->Control(SERVICE_CONTROL_STOP, 60000);
  const bool stopped = service_->WaitForState(SERVICE_STOPPED, 120000);
  *exit_code = service_->WaitForExit(60000);
  return stopped;
}

std::string WindowsMachine::Call(const std::string& request) const {
  test::ChildProcess call({kBin + "/service/ostrik-pipe-tool", "call"}, {{"OSTRIK_WIN_ROOT", prefix_}}, true);
  call.WriteStdin(request);
  // Closing stdin ends the request for the tool; a non-zero or failed wait gives an empty string.
  call.CloseStdin();
  if (call.Wait(std::chrono::seconds(60)) != 0) return "";
  return call.Stdout();
}

std::unique_ptr<test::ChildProcess> WindowsMachine::StartTail(const std::string& output_file) const {
  const std::string tool = kBin + "/service/ostrik-pipe-tool";
  std::vector<std::string> argv = {tool, "tail"};
  // With an output file, a shell redirects the tool's stdout into that file under the prefix; $0
  // is the tool and $1 the file.
  if (!output_file.empty()) argv = {"/bin/sh", "-c", "exec \"$0\" tail >\"$1\"", tool, prefix_ + "/" + output_file};
  auto tail = std::make_unique<test::ChildProcess>(argv, test::ChildProcess::Environment{{"OSTRIK_WIN_ROOT", prefix_}});
  auto output = [&] { return output_file.empty() ? tail->Stdout() : ReadPrefixFile(output_file); };
  // Waits for the streaming handshake or for the tool to exit, and returns null unless the
  // handshake was seen.
  const bool streaming = WaitFor([&] {
    return output().find("{\"ok\":true,\"streaming\":true}\n") != std::string::npos || !tail->Running();
  });
  if (!streaming || output().find("\"streaming\":true") == std::string::npos) return nullptr;
  return tail;
}

std::string WindowsMachine::ReadPrefixFile(const std::string& name) const {
  std::ifstream in(prefix_ + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::vector<std::string>> WindowsMachine::Query(const std::string& sql) const {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  // Opens the store read-only; a failed open still gets its handle closed.
  if (sqlite3_open_v2(ProgramData("ostrik.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  // Waits up to 10 s on locks held while the service writes.
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* statement = nullptr;
  // A query that fails to prepare returns no rows, and a step error ends the rows without notice.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        // Every value comes back as text, and SQL NULL becomes an empty string.
        row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

}  // namespace keelstone::e2e
