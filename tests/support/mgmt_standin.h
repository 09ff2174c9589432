#pragma once

// A stand-in for the management server: a small HTTP or HTTPS server on 127.0.0.1 with an
// ephemeral port. It records every request and answers from scripted replies per path, or from
// default handlers that behave like the real server closely enough for the agent to run end to
// end (enrolment issues a token, sync delivers a policy, reports are accepted).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace keelstone::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, query included
  HeaderList headers;  // names as sent
  std::string body;    // raw bytes
  std::chrono::steady_clock::time_point received;

  // First value of a header, compared case-insensitively; empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// One scripted answer. The defaults give "200, application/json, empty body, Content-Length".
struct ScriptedReply {
  int status = 200;
  HeaderList headers;
  std::string content_type = "application/json";
  std::string body;
  // Zero or more: a body of this many `fill` bytes replaces `body`.
  int64_t generated_bytes = -1;
  char fill = 'x';
  // Send the body with chunked transfer encoding instead of a Content-Length.
  bool chunked = false;
  // Wait this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Answer nothing until the client closes its connection (or the server stops); a long poll that
  // the server never completes.
  bool hold_until_client_leaves = false;
  // Close the connection without sending a single byte of a reply.
  bool close_without_reply = false;
  // Zero or more: send the headers and this many bytes of the body, then drop the connection.
  int64_t close_after_bytes = -1;
  // Non-empty: a Location header (use a 3xx status with it). A path is made absolute against the
  // stand-in's own base URL.
  std::string redirect_to;

  static ScriptedReply Json(int status, std::string body);
  static ScriptedReply Redirect(int status, std::string location);
};

class MgmtStandin {
 public:
  struct TlsFiles {
    std::string cert_file;
    std::string key_file;
  };

  // Plain HTTP.
  MgmtStandin();
  // HTTPS with the given certificate chain and key (PEM).
  explicit MgmtStandin(const TlsFiles& tls);
  ~MgmtStandin();
  MgmtStandin(const MgmtStandin&) = delete;
  MgmtStandin& operator=(const MgmtStandin&) = delete;

  // Binds 127.0.0.1 on the given port (0: an ephemeral one) and serves on a thread of its own.
  // False when the port cannot be bound or the TLS files are unusable.
  bool Start(int port = 0);
  // Ends held and delayed replies, stops serving and joins the thread. Safe to call twice.
  void Stop();

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://localhost:<port>" (the name the test certificates
  // carry); no trailing slash.
  std::string BaseUrl() const;
  std::string Url(const std::string& path) const { return BaseUrl() + path; }
  // The same server under its literal address, also for HTTPS.
  std::string AddressUrl() const;

  // The next request for `path` gets `reply` (a queue: scripted replies are used in order).
  void Script(const std::string& path, ScriptedReply reply);
  // Every request for `path` gets `reply` once the queue for it is empty.
  void SetReply(const std::string& path, ScriptedReply reply);
  // Every request for `path` is first offered to `responder` (on the server's thread, after the
  // queue for the path is empty); a reply it returns is played; without one the sticky reply
  // or the default handler answers. Lets a test answer by what a request carries.
  using Responder = std::function<std::optional<ScriptedReply>(const RecordedRequest&)>;
  void SetResponder(const std::string& path, Responder responder);
  // Drops all scripted and sticky replies and responders; the default handlers answer again.
  void ClearReplies();

  // Everything recorded so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsFor(const std::string& path) const;
  size_t RequestCount() const;
  void ClearRequests();
  // Waits until at least `count` requests in total have arrived; false on time-out.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // How many held replies ended because their client went away.
  int ClientsLeft() const;
  // Waits until at least `count` replies are being held at once; false on time-out.
  bool WaitForHeld(int count, std::chrono::milliseconds timeout) const;

  // --- default handlers ---
  // The agent token that enrolment issues and that the agent endpoints accept as bearer token.
  void SetAgentToken(const std::string& token);
  std::string AgentToken() const;
  // Whether the agent endpoints answer 401 to a request without the right bearer token (on by
  // default).
  void SetRequireToken(bool on);
  // The organisation policy that sync delivers while the agent holds an older version: a JSON
  // object text with any of "process_acl", "file_acl", "agent_settings", "network_acl".
  void SetPolicy(int version, const std::string& parts_json);
  // Offer long polling in sync replies ("long_poll": {"max_wait": N}); 0 switches it off. With it
  // on, a sync that carries "wait_seconds" and has nothing new is held up to that many seconds.
  void SetLongPoll(int max_wait_seconds);
  // The body the announcements feed answers.
  void SetAnnouncements(const std::string& feed_json);

 private:
  struct Sticky;
  void Handle(const httplib::Request& req, httplib::Response& res);
  bool TakeScripted(const RecordedRequest& request, ScriptedReply& out);
  void Play(const httplib::Request& req, httplib::Response& res, const ScriptedReply& reply);
  void Default(const httplib::Request& req, httplib::Response& res);
  bool WaitStoppingFor(std::chrono::milliseconds d);
  // Returns true when the client left, false when the server is stopping or `limit` passed.
  bool HoldWhileClientStays(const httplib::Request& req, std::chrono::milliseconds limit);
  bool HoldLoop(const httplib::Request& req, std::chrono::milliseconds limit);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> listen_done_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::deque<ScriptedReply>> scripted_;
  std::map<std::string, ScriptedReply> sticky_;
  std::map<std::string, Responder> responders_;
  std::vector<RecordedRequest> requests_;
  int clients_left_ = 0;
  int held_ = 0;

  std::string agent_token_ = "standin-agent-token-0001";
  bool require_token_ = true;
  int policy_version_ = 1;
  std::string policy_parts_ =
      "{\"process_acl\":{},\"file_acl\":{},\"agent_settings\":{\"heartbeat_interval\":60},"
      "\"network_acl\":{}}";
  int long_poll_max_wait_ = 0;
  std::string announcements_ =
      "{\"schema_version\":1,\"latest_version\":\"1.1.0\",\"minimum_recommended_version\":\"1.0.0\"}";
};

}  // namespace keelstone::test
