#pragma once

// The page inside a window, behind an interface of ours so that the Windows shell stays plain
// Win32 code. On Windows it is the WebView2 control: its header comes with the runtime's SDK
// package, not with the compiler's Windows headers, so those calls live in webview2_host.cpp alone.
// On Linux no web view runs inside a Win32 window; a stand-in serves the same page and bridge to a
// browser over loopback, as the headless shell does (ui/shell/linux/loopback_web_view.h).

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "ui/shell/bridge_router.h"

namespace keelstone::ui {

struct WebViewSpec {
  HWND parent = nullptr;
  std::string label;  // the window's label
  std::string page;   // "index.html", "index.html#settings" ...
  // A text the page sent (any thread), with the channel its replies go back on.
  std::function<void(const std::shared_ptr<BridgeChannel>&, const std::string&)> on_message;
  // Queues work on the main thread; false once the loop has ended.
  std::function<bool(std::function<void()>)> run_on_main;
};

class WebView {
 public:
  virtual ~WebView() = default;
  // A text to every page of this window; callable from any thread.
  virtual void Post(const std::string& text) = 0;
  // The window's client area is now this size in physical pixels (main thread).
  virtual void Resize(int width, int height) { (void)width, (void)height; }
};

class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  // On the context thread: what every view shares.
  virtual bool Prepare(std::string* error) = 0;
  // On the main thread, once per window.
  virtual std::unique_ptr<WebView> Create(const WebViewSpec& spec, std::string* error) = 0;
  virtual void Shutdown() {}
};

// The WebView2 form; without the runtime's SDK header at build time, every Create fails with a
// clear reason.
std::unique_ptr<WebViewHost> MakeWebView2Host();

}  // namespace keelstone::ui
