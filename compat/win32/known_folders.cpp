// Known folders inside the machine prefix. The folders exist on every Windows machine, so the
// query creates them in the prefix when they are missing.
#include <pwd.h>
#include <shlobj.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/text.h"

// Defined here with C linkage, so callers that compare against these names link to this layer's
// values.
extern "C" const KNOWNFOLDERID FOLDERID_ProgramData = {
    0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};
extern "C" const KNOWNFOLDERID FOLDERID_ProgramFiles = {
    0x905E63B6, 0xC1BF, 0x494E, {0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A}};
extern "C" const KNOWNFOLDERID FOLDERID_LocalAppData = {
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
extern "C" const KNOWNFOLDERID FOLDERID_RoamingAppData = {
    0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
extern "C" const KNOWNFOLDERID FOLDERID_Profile = {
    0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}};

namespace {

// Compares all bytes of the two GUIDs.
bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The profile folder of the calling user: LocalSystem's for root, C:\Users\<name> otherwise.
std::wstring ProfileFolder() {
  uid_t uid = geteuid();
  // Root is treated as LocalSystem, whose profile lives under the system folder.
  if (uid == 0) return L"C:\\Windows\\system32\\config\\systemprofile";
  passwd pw;
  passwd* found = nullptr;
  char buffer[4096];
  std::string name = getpwuid_r(uid, &pw, buffer, sizeof(buffer), &found) == 0 && found != nullptr
                         ? found->pw_name
                         : "user" + std::to_string(uid);
  return L"C:\\Users\\" + keelstone::win32::ToWide(name);
}

}  // namespace

extern "C" HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD, HANDLE,
                                               PWSTR* ppszPath) {
  if (ppszPath == nullptr) return E_INVALIDARG;
  *ppszPath = nullptr;
  // The out pointer is already null here, so it stays null on every failure below.
  DWORD injected;
  if (keelstone::win32::TakeInjectedFailure("SHGetKnownFolderPath", &injected)) {
    return HRESULT_FROM_WIN32(injected);
  }
  std::wstring path;
  if (Same(rfid, FOLDERID_ProgramData)) {
    path = L"C:\\ProgramData";
  } else if (Same(rfid, FOLDERID_ProgramFiles)) {
    path = L"C:\\Program Files";
  } else if (Same(rfid, FOLDERID_LocalAppData)) {
    path = ProfileFolder() + L"\\AppData\\Local";
  } else if (Same(rfid, FOLDERID_RoamingAppData)) {
    path = ProfileFolder() + L"\\AppData\\Roaming";
  } else if (Same(rfid, FOLDERID_Profile)) {
    path = ProfileFolder();
  } else {
    // Any other folder id is refused; the flags and token arguments are never used.
    return E_INVALIDARG;
  }
  auto resolved = keelstone::win32::ResolvePath(path);
  // A missing folder is created in the prefix, so the returned path exists; if creation fails,
  // ERROR_PATH_NOT_FOUND is returned.
  if (!keelstone::win32::MakeDirectories(resolved.native)) {
    return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  }
  // The caller frees this copy with CoTaskMemFree; the size includes the terminator.
  auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((path.size() + 1) * sizeof(wchar_t)));
  if (out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(out, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
  *ppszPath = out;
  return S_OK;
}
