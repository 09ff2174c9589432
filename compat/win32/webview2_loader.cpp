// The web-view runtime's version query. The runtime counts as installed when its registration
// (the updater's client key with the version in "pv") is in the prefix registry. A fresh machine
// comes with the runtime: when the updater's key has never existed, the registration is written
// on the first query. Tests remove the client key, blank "pv", or arm a failure of the call
// (the armed code is the HRESULT).
#include <WebView2.h>
#include <combaseapi.h>
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "compat/win32/fault_injection.h"

namespace {

constexpr wchar_t kUpdaterKey[] = L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate";
constexpr wchar_t kClientKey[] =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t kFreshVersion[] = L"120.0.2210.91";

void RegisterOnFreshMachine() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUpdaterKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    RegCloseKey(key);
    return;
  }
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kClientKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return;
  }
  RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(kFreshVersion), sizeof(kFreshVersion));
  RegCloseKey(key);
}

}  // namespace

extern "C" HRESULT WINAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* versionInfo) {
  if (versionInfo == nullptr) return E_POINTER;
  *versionInfo = nullptr;
  DWORD injected = 0;
  if (keelstone::win32::TakeInjectedFailure("GetAvailableCoreWebView2BrowserVersionString", &injected)) {
    return static_cast<HRESULT>(injected);
  }
  RegisterOnFreshMachine();
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClientKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  DWORD type = 0, size = 0;
  LSTATUS status = RegQueryValueExW(key, L"pv", nullptr, &type, nullptr, &size);
  std::vector<BYTE> data(size + sizeof(wchar_t), 0);
  if (status == ERROR_SUCCESS && type == REG_SZ) {
    status = RegQueryValueExW(key, L"pv", nullptr, &type, data.data(), &size);
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  const std::wstring version(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
  const std::wstring trimmed = version.substr(0, wcsnlen(version.c_str(), version.size()));
  auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((trimmed.size() + 1) * sizeof(wchar_t)));
  if (out == nullptr) return E_OUTOFMEMORY;
  wmemcpy(out, trimmed.c_str(), trimmed.size() + 1);
  *versionInfo = out;
  return S_OK;
}
