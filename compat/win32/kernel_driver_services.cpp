#include "compat/win32/kernel_driver_services.h"

#include <unistd.h>
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "compat/wdk/device_protocol.h"
#include "compat/wdk/host_client.h"
#include "compat/wdk/ntstatus_win32.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/service_control_manager.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {
namespace {

class KernelDriverService : public StandInService {
 public:
  KernelDriverService(std::string name, std::string image)
      : name_(std::move(name)), image_(std::move(image)) {}

  DWORD Start() override {
    // Checked first so that a second start answers ERROR_SERVICE_ALREADY_RUNNING instead of
    // sending another load.
    if (Loaded()) return ERROR_SERVICE_ALREADY_RUNNING;
    std::string reply;
    if (!Command("load " + name_ + " " + image_, &reply)) return ERROR_SERVICE_REQUEST_TIMEOUT;
    if (reply == "ok") return ERROR_SUCCESS;
    // "error 0x<status> ...": DriverEntry failed (or the image could not be loaded).
    if (reply.rfind("error 0x", 0) == 0) {
      // Offset 6 lands on the "0x" of the reply, which strtoul accepts in base 16: "error
      // 0xC0000001 ..." parses to 0xC0000001, which is read as a negative NTSTATUS for the
      // mapping. A mapping of 0 falls back to ERROR_GEN_FAILURE.
      auto status = static_cast<int32_t>(std::strtoul(reply.c_str() + 6, nullptr, 16));
      DWORD error = wdk::Win32ErrorFromNtStatus(status);
      return error ? error : ERROR_GEN_FAILURE;
    }
    return ERROR_GEN_FAILURE;
  }

  SERVICE_STATUS Query() override {
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_KERNEL_DRIVER;
    bool running = Loaded();
    status.dwCurrentState = running ? SERVICE_RUNNING : SERVICE_STOPPED;
    status.dwControlsAccepted = running ? SERVICE_ACCEPT_STOP : 0;
    return status;
  }

  DWORD Control(DWORD control, SERVICE_STATUS* status) override {
    if (control != SERVICE_CONTROL_STOP) return StandInService::Control(control, status);
    std::string reply;
    // Even when the host cannot be reached, the caller gets a status from Query, which then finds
    // no driver list and reports STOPPED.
    if (!Command("unload " + name_, &reply)) {
      *status = Query();
      return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    *status = Query();
    // The status was taken after the command, so it shows the state after the unload; the reply
    // only picks the error code.
    if (reply == "error not loaded") return ERROR_SERVICE_NOT_ACTIVE;
    // A driver without an unload routine cannot be stopped.
    if (reply.rfind("status 0x", 0) == 0) return ERROR_INVALID_SERVICE_CONTROL;
    return ERROR_SUCCESS;
  }

 private:
  static bool Command(const std::string& line, std::string* reply) {
    return wdk::HostCommand(wdk::HostSocketPath(MachineRoot()), line, reply);
  }

  // Asks the host for its driver list, one name per line, and matches whole lines only, so "fs"
  // does not match a loaded "fsx". A host that cannot be reached counts as not loaded.
  bool Loaded() const {
    std::string reply;
    if (!Command("drivers", &reply)) return false;
    size_t start = 0;
    while (start < reply.size()) {
      size_t end = reply.find('\n', start);
      if (end == std::string::npos) end = reply.size();
      if (reply.compare(start, end - start, name_) == 0) return true;
      start = end + 1;
    }
    return false;
  }

  std::string name_;
  std::string image_;
};

// An ImagePath as the installer writes it ("\SystemRoot\System32\drivers\x.sys", the same
// relative to the Windows folder, "\??\C:\..." or "C:\..."), as a file of the prefix.
std::string DriverImageFile(std::wstring image) {
  // Case-insensitive prefix test, done in ASCII lower case.
  auto starts = [&](const wchar_t* head) {
    const std::wstring h = head;
    return image.size() >= h.size() && AsciiLower(image.substr(0, h.size())) == AsciiLower(h);
  };
  if (starts(L"\\??\\")) {
    image.erase(0, 4);
  } else if (starts(L"\\SystemRoot\\")) {
    // 12 is the length of \SystemRoot\, so "\SystemRoot\System32\drivers\x.sys" becomes
    // "C:\Windows\System32\drivers\x.sys".
    image = L"C:\\Windows\\" + image.substr(12);
  } else if (starts(L"System32\\")) {
    image = L"C:\\Windows\\" + image;
  }
  const ResolvedPath resolved = ResolvePath(image);
  // A path that does not resolve to a file of the prefix yields an empty string, which the caller
  // treats as no service.
  return resolved.kind == PathKind::kFile ? resolved.native : std::string();
}

}  // namespace

std::shared_ptr<StandInService> InstalledKernelDriverService(const std::wstring& name) {
  // A backslash would make the key path reach below another key, so such names are refused, as is
  // the empty name.
  if (name.empty() || name.find(L'\\') != std::wstring::npos) return nullptr;
  HKEY key = nullptr;
  const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\" + name;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return nullptr;
  DWORD type = 0;
  DWORD value_type = 0;
  DWORD size = sizeof type;
  // Only a REG_DWORD Type of kernel driver or file system driver counts. Any other service leaves
  // image empty and so returns null.
  const bool driver = RegQueryValueExW(key, L"Type", nullptr, &value_type, reinterpret_cast<BYTE*>(&type), &size) ==
                          ERROR_SUCCESS &&
                      value_type == REG_DWORD &&
                      (type == SERVICE_KERNEL_DRIVER || type == SERVICE_FILE_SYSTEM_DRIVER);
  std::wstring image;
  if (driver) {
    size = 0;
    if (RegQueryValueExW(key, L"ImagePath", nullptr, &value_type, nullptr, &size) == ERROR_SUCCESS &&
        (value_type == REG_SZ || value_type == REG_EXPAND_SZ) && size >= sizeof(WCHAR)) {
      // The first query only sized the value; the extra zeroed WCHAR keeps the text terminated
      // even when the stored string lacks its NUL.
      std::vector<WCHAR> text(size / sizeof(WCHAR) + 1, L'\0');
      if (RegQueryValueExW(key, L"ImagePath", nullptr, &value_type, reinterpret_cast<BYTE*>(text.data()), &size) ==
          ERROR_SUCCESS) {
        image = text.data();
      }
    }
  }
  // Closed on every path after a successful open, before any null return.
  RegCloseKey(key);
  if (image.empty()) return nullptr;
  const std::string file = DriverImageFile(image);
  // The file must be readable at this moment; otherwise no service is made.
  if (file.empty() || access(file.c_str(), R_OK) != 0) return nullptr;
  return std::make_shared<KernelDriverService>(ToUtf8(name), file);
}

void RegisterKernelDriverService(const std::wstring& name, const std::string& image_path) {
  // Registers without reading the registry or checking that the image exists.
  RegisterStandInService(name, std::make_shared<KernelDriverService>(ToUtf8(name), image_path));
}

}  // namespace keelstone::win32
