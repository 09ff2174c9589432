#pragma once

// The Windows shell's pages where no web view runs (Linux, on the Win32 stand-in): one loopback
// server for all windows serves the front end and each window's bridge, with the headless
// shell's rules. It prints
//   ostrik_ui: serving http://127.0.0.1:PORT/index.html?token=T
// answers only loopback requests carrying the run's token (query or cookie), and opens the
// WebSocket /bridge?token=T&window=LABEL only with the program's own origin and a window's label.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ui/shell/linux/headless/loopback_server.h"
#include "ui/shell/windows/web_view.h"

namespace keelstone::ui {

class LoopbackWebViewHost : public WebViewHost {
 public:
  LoopbackWebViewHost();
  ~LoopbackWebViewHost() override;

  // Listens on 127.0.0.1 (OSTRIK_UI_PORT, else an ephemeral port) and prints the address.
  bool Prepare(std::string* error) override;
  std::unique_ptr<WebView> Create(const WebViewSpec& spec, std::string* error) override;
  void Shutdown() override;

  int Port() const { return port_; }
  const std::string& Token() const { return token_; }

 private:
  class View;
  struct Page {
    View* view = nullptr;
    std::shared_ptr<BridgeChannel> channel;
  };

  HttpResponse Serve(const HttpRequest& request);
  std::optional<HttpResponse> CheckUpgrade(const HttpRequest& request);
  bool Authorized(const HttpRequest& request) const;

  std::string token_;
  int port_ = 0;
  std::unique_ptr<LoopbackServer> server_;
  std::mutex mu_;
  std::map<std::string, View*, std::less<>> views_;                       // by window label
  std::map<std::shared_ptr<WebSocketConnection>, Page> pages_;          // open bridges
};

}  // namespace keelstone::ui
