#pragma once

// Whether the web-view runtime is installed, asked before any window is built.

#include <windows.h>

#include <string>

namespace keelstone::ui::main {

struct WebView2Probe {
  enum Kind { kInstalled, kNotInstalled, kInconclusive } kind = kNotInstalled;
  HRESULT hr = S_OK;  // kInconclusive
};

WebView2Probe probe_webview2_runtime();
// The message box, then the runtime's download page (whatever the box answered).
void show_webview2_missing_dialog();
// "WebView2 runtime probe inconclusive (query failed, hr=0x80004005); continuing ..."
std::string inconclusive_line(HRESULT hr);

inline constexpr wchar_t kWebView2DownloadUrl[] = L"https://go.microsoft.com/fwlink/p/?LinkId=2124703";

}  // namespace keelstone::ui::main
