#include "ui/webview_probe.h"

#if __has_include(<WebView2.h>)
#include <WebView2.h>
#else
// The runtime's loader header comes with its SDK package, not with the compiler's Windows
// headers; without it the one call is declared here, and its signature stays unchecked.
extern "C" HRESULT WINAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserExecutableFolder,
                                                                      LPWSTR* versionInfo);
#endif
#include <combaseapi.h>
#include <shellapi.h>

#include <cstdio>
#include <cwctype>

namespace keelstone::ui::main {

WebView2Probe probe_webview2_runtime() {
  LPWSTR version = nullptr;
  const HRESULT hr = GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
  if (FAILED(hr)) {
    if (version != nullptr) CoTaskMemFree(version);
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return {WebView2Probe::kNotInstalled, hr};
    return {WebView2Probe::kInconclusive, hr};
  }
  bool blank = true;
  if (version != nullptr) {
    for (const wchar_t* p = version; *p != L'\0' && blank; ++p) blank = std::iswspace(static_cast<wint_t>(*p)) != 0;
    CoTaskMemFree(version);
  }
  return {blank ? WebView2Probe::kNotInstalled : WebView2Probe::kInstalled, hr};
}

void show_webview2_missing_dialog() {
  MessageBoxW(nullptr,
              L"Ostrik needs the Microsoft Edge WebView2 runtime, which isn't installed on this PC.\r\n\r\n"
              L"Click OK to open the download page, install the Evergreen runtime, then start Ostrik again.",
              L"Ostrik \u2014 WebView2 runtime required", MB_OK | MB_ICONERROR);
  ShellExecuteW(nullptr, L"open", kWebView2DownloadUrl, nullptr, nullptr, SW_SHOWNORMAL);
}

std::string inconclusive_line(HRESULT hr) {
  char buf[200];
  std::snprintf(buf, sizeof(buf),
                "WebView2 runtime probe inconclusive (query failed, hr=0x%08X); continuing, and the shell "
                "reports its own error if the runtime really is absent",
                static_cast<unsigned>(hr));
  return buf;
}

}  // namespace keelstone::ui::main
