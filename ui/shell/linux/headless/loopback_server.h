#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the headless shell: one request per connection
// (answered, then closed), and WebSocket upgrades for the page bridge. Text messages only; a
// message larger than the limit closes its socket with 1009.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <string>
#include <thread>

namespace keelstone::ui {

struct HttpRequest {
  std::string method;
  std::string path;                           // without the query
  std::map<std::string, std::string> query;   // decoded
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
  std::string peer;  // the peer's address
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  std::string Query(const std::string& key) const {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
  }
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::map<std::string, std::string> headers;
  std::string body;
};

// One open WebSocket; Send may be called from any thread.
class WebSocketConnection {
 public:
  explicit WebSocketConnection(int fd) : fd_(fd) {}
  ~WebSocketConnection();
  bool Send(const std::string& text);
  void Close(uint16_t code);
  bool Open() const { return open_.load(); }

 private:
  friend class LoopbackServer;
  bool WriteFrame(uint8_t opcode, const std::string& payload);
  int fd_;
  std::mutex write_mu_;
  std::atomic<bool> open_{true};
};

class LoopbackServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // Decides an upgrade: a refusal's response, or nothing to accept.
  using UpgradeCheck = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
  struct SocketHandlers {
    std::function<void(const std::shared_ptr<WebSocketConnection>&, const HttpRequest&)> on_open;
    std::function<void(const std::shared_ptr<WebSocketConnection>&, const std::string&)> on_text;
    std::function<void(const std::shared_ptr<WebSocketConnection>&)> on_binary;
    std::function<void(const std::shared_ptr<WebSocketConnection>&)> on_close;
  };

  LoopbackServer(Handler handler, UpgradeCheck check, SocketHandlers sockets, size_t max_message);
  ~LoopbackServer();

  // Binds 127.0.0.1:port (0: ephemeral); the bound port, or 0 with *error.
  int Listen(int port, std::string* error);
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd, std::string peer);
  void ServeSocket(int fd, const HttpRequest& request);

  Handler handler_;
  UpgradeCheck check_;
  SocketHandlers sockets_;
  size_t max_message_;
  int listen_fd_ = -1;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::mutex conns_mu_;
  int active_ = 0;
  std::condition_variable idle_;
};

}  // namespace keelstone::ui
