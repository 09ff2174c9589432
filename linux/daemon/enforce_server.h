#pragma once

#include <pthread.h>

#include <atomic>
#include <string>

#include "linux/daemon/enforce_server_logic.h"

// The enforce socket: the preload library asks here, before an exec or an open, whether the call
// may proceed. One connection per question, served one after another on a single listener
// thread; every failure on this side leaves the asking program's call allowed.
class EnforceServer {
 public:
  // A whole question must arrive within this time, whatever each read waits, so a client that
  // trickles its bytes cannot hold the only listener.
  static constexpr int kRequestLimitMs = 1000;
  static constexpr int kReadTimeoutMs = 200;

  EnforceServer() = default;
  ~EnforceServer();
  EnforceServer(const EnforceServer&) = delete;
  EnforceServer& operator=(const EnforceServer&) = delete;

  // Set both before Start; the server never changes them.
  void SetQueryHandler(EnforceQueryHandler handler) { query_handler_ = std::move(handler); }
  void SetEventSink(EnforceEventSink sink) { event_sink_ = std::move(sink); }

  // Creates the socket (mode 0600) at `path`, cut to 107 bytes, and starts the listener thread.
  // 0, or -1 after one line on standard error with nothing left behind.
  int Start(const std::string& path);
  // Ends listening, joins the listener and removes the socket file; nothing when not running.
  void Stop();
  bool running() const { return running_.load(); }
  const std::string& SocketPath() const { return socket_path_; }

  enforce_resp HandleQuery(const enforce_req_header& header, const char* exe, const char* target) const;
  static bool ValidateHeader(const enforce_req_header& header) { return keelstone::ValidateEnforceHeader(header); }
  static keelstone::EventRecord BuildEventRecord(const enforce_req_header& header, const char* exe,
                                                 const char* target, const enforce_resp& response) {
    return keelstone::BuildEnforceEventRecord(header, exe, target, response);
  }

  // Serves one accepted connection (the caller closes it).
  void ServeClient(int fd);
  void RunListener();
  static void* ListenerThread(void* server);

 private:
  EnforceQueryHandler query_handler_;
  EnforceEventSink event_sink_;
  std::atomic<int> listen_fd_{-1};
  std::atomic<bool> running_{false};
  std::string socket_path_;
  pthread_t listener_{};
  bool thread_started_ = false;
};
