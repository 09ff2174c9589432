/*
 * Ties window views to WebSocket bridges over one LoopbackServer. Create registers each View in
 * views_ by label. When a page opens /bridge?window=LABEL, on_open records a Page in pages_ that
 * binds the socket to that view and to a BridgeChannel writing back over the socket. Text from the
 * socket reaches the view's on_message with that channel, and Post sends to every socket bound to
 * the view. mu_ guards both maps, and Prepare must succeed before any page can connect.
 */
#include "ui/shell/linux/loopback_web_view.h"

#include <cstdio>
#include <vector>

#include "ui/shell/linux/loopback_pages.h"

namespace keelstone::ui {
namespace {

// 16u << 20 is 16 MiB, the largest request body and WebSocket message the server accepts.
constexpr size_t kMaxMessage = 16u << 20;

HttpResponse Forbidden() { return HttpResponse{403, "text/plain; charset=utf-8", {}, "forbidden"}; }

}  // namespace

class LoopbackWebViewHost::View : public WebView {
 public:
  View(LoopbackWebViewHost* host, WebViewSpec spec) : host_(host), spec_(std::move(spec)) {}
  // Pages still open keep their socket but lose their view, so on_text drops their messages once
  // the view is gone.
  ~View() override {
    std::lock_guard<std::mutex> lock(host_->mu_);
    host_->views_.erase(spec_.label);
    for (auto& [conn, page] : host_->pages_) {
      if (page.view == this) page.view = nullptr;
    }
  }
  // Targets are copied under mu_ and sent outside it, so a slow socket write never holds the lock
  // that on_text and on_close need.
  void Post(const std::string& text) override {
    std::vector<std::shared_ptr<WebSocketConnection>> targets;
    {
      std::lock_guard<std::mutex> lock(host_->mu_);
      for (auto& [conn, page] : host_->pages_) {
        if (page.view == this) targets.push_back(conn);
      }
    }
    for (const auto& conn : targets) conn->Send(text);
  }
  const WebViewSpec& Spec() const { return spec_; }

 private:
  LoopbackWebViewHost* host_;
  WebViewSpec spec_;
};

LoopbackWebViewHost::LoopbackWebViewHost() : token_(NewPageToken()) {}

LoopbackWebViewHost::~LoopbackWebViewHost() { Shutdown(); }

void LoopbackWebViewHost::Shutdown() {
  if (server_) server_->Stop();
}

bool LoopbackWebViewHost::Authorized(const HttpRequest& req) const {
  return CarriesPageToken(req, token_);
}

bool LoopbackWebViewHost::Prepare(std::string* error) {
  LoopbackServer::SocketHandlers sockets;
  sockets.on_open = [this](const std::shared_ptr<WebSocketConnection>& conn, const HttpRequest& req) {
    const std::string label = req.Query("window");
    // The channel holds the connection weakly. A strong capture would keep the connection, and its
    // descriptor, open for as long as anything holds the channel, even after on_close erases the
    // page.
    std::weak_ptr<WebSocketConnection> weak = conn;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = views_.find(label);
    // A view removed between CheckUpgrade and this point leaves the page without a view.
    pages_[conn] = Page{it == views_.end() ? nullptr : it->second,
                        std::make_shared<BridgeChannel>(label, [weak](const std::string& text) {
                          if (auto c = weak.lock()) c->Send(text);
                        })};
  };
  sockets.on_text = [this](const std::shared_ptr<WebSocketConnection>& conn, const std::string& text) {
    // The callback and channel are copied under mu_ and run after the lock is released.
    std::function<void(const std::shared_ptr<BridgeChannel>&, const std::string&)> deliver;
    std::shared_ptr<BridgeChannel> channel;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = pages_.find(conn);
      if (it == pages_.end() || it->second.view == nullptr) return;
      deliver = it->second.view->Spec().on_message;
      channel = it->second.channel;
    }
    if (deliver) deliver(channel, text);
  };
  sockets.on_binary = [](const std::shared_ptr<WebSocketConnection>&) {
    std::fprintf(stderr, "ostrik_ui: bridge: ignored a binary message\n");
  };
  sockets.on_close = [this](const std::shared_ptr<WebSocketConnection>& conn) {
    std::lock_guard<std::mutex> lock(mu_);
    pages_.erase(conn);
  };
  server_ = std::make_unique<LoopbackServer>([this](const HttpRequest& req) { return Serve(req); },
                                             [this](const HttpRequest& req) { return CheckUpgrade(req); },
                                             std::move(sockets), kMaxMessage);
  port_ = ListenAndAnnounce(*server_, token_, error);
  return port_ > 0;
}

std::unique_ptr<WebView> LoopbackWebViewHost::Create(const WebViewSpec& spec, std::string* error) {
  auto view = std::make_unique<View>(this, spec);
  std::lock_guard<std::mutex> lock(mu_);
  // Labels are unique; a duplicate gets an error and no view.
  if (!views_.emplace(spec.label, view.get()).second) {
    *error = "a page for window " + spec.label + " already exists";
    return nullptr;
  }
  return view;
}

HttpResponse LoopbackWebViewHost::Serve(const HttpRequest& req) {
  // Only this machine, and only with the run's token: a page elsewhere must not reach commands
  // that change the policy.
  if (req.peer != "127.0.0.1" || !Authorized(req)) return Forbidden();
  // The method is checked only after the token, so a request without the token learns nothing
  // beyond 403.
  if (req.method != "GET") return HttpResponse{405, "text/plain; charset=utf-8", {}, "GET only"};
  return ServePageAsset(req.path, token_);
}

std::optional<HttpResponse> LoopbackWebViewHost::CheckUpgrade(const HttpRequest& req) {
  if (req.peer != "127.0.0.1" || req.path != "/bridge" || !Authorized(req)) return Forbidden();
  // The bridge answers only the program's own pages, and only for a window that has one.
  if (req.Header("origin") != "http://127.0.0.1:" + std::to_string(port_)) return Forbidden();
  std::lock_guard<std::mutex> lock(mu_);
  if (views_.find(req.Query("window")) == views_.end()) return Forbidden();
  return std::nullopt;
}

}  // namespace keelstone::ui
