#include "tests/support/mgmt_standin.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <httplib.h>
#include <rapidjson/document.h>

namespace keelstone::test {
namespace {

// The most bytes one provider call writes. A 153600-byte body goes out as pieces at offsets 0,
// 65536 and 131072, the last one 22528 bytes long.
constexpr size_t kPiece = 64 * 1024;

// The connection a request came in on, found by its two port numbers. cpp-httplib does not hand
// the socket to handlers, and the stand-in needs it to notice a client that leaves or to drop a
// connection without answering.
int FindConnection(const httplib::Request& req) {
  // Walks this process's open descriptors through Linux's /proc and returns the matching socket,
  // or -1 when the folder cannot be opened or nothing matches. The descriptor stays owned by
  // cpp-httplib, so callers must not close it.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and ".." and any name that is not wholly a number.
    if (end == entry->d_name || *end != '\0') continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_len = sizeof(local);
    socklen_t peer_len = sizeof(peer);
    // Descriptors that are not sockets, and listening sockets, which have no peer, fail one of
    // these calls and are passed over.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    int local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    int peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    // The local port is the listening port shared by every connection, so the client's ephemeral
    // port is what tells them apart.
    if (local_port == req.local_port && peer_port == req.remote_port) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

// "/api/agent/x?a=1" gives "/api/agent/x"; a target without '?' comes back whole.
std::string PathOf(const std::string& target) {
  size_t q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

bool IsAgentPath(const std::string& path) {
  // rfind at 0 is a prefix test. Enrolment is left out so that an agent without a token can still
  // obtain one.
  return path.rfind("/api/agent/", 0) == 0 && path != "/api/agent/enroll";
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  // Linear search; with duplicate names, the first value sent wins.
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

ScriptedReply ScriptedReply::Json(int status, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

ScriptedReply ScriptedReply::Redirect(int status, std::string location) {
  ScriptedReply reply;
  reply.status = status;
  reply.redirect_to = std::move(location);
  return reply;
}

MgmtStandin::MgmtStandin() : server_(std::make_unique<httplib::Server>()) {}

// When the certificate or key cannot be loaded, the server is invalid and `Start` returns false.
MgmtStandin::MgmtStandin(const TlsFiles& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.cert_file.c_str(), tls.key_file.c_str())),
      tls_(true) {}

MgmtStandin::~MgmtStandin() { Stop(); }

bool MgmtStandin::Start(int port) {
  if (!server_->is_valid()) return false;
  // Held long polls occupy a worker each; leave room for the requests that arrive meanwhile.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_keep_alive_timeout(2);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  // The ".*" pattern sends every path for these five methods to `Handle`; other methods get no
  // handler.
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  if (port == 0) {
    // The chosen port, or a value of zero or less when binding fails.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
  } else {
    if (!server_->bind_to_port("127.0.0.1", port)) return false;
    port_ = port;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }
  // Cleared before the thread starts so that `Stop` waits for this run's loop to end.
  listen_done_ = false;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listen_done_ = true;
  });
  return true;
}

void MgmtStandin::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set and announced first, so handlers waiting in `WaitStoppingFor` or `HoldLoop` return and
    // give back their workers.
    stopping_ = true;
  }
  cv_.notify_all();
  // Never started, or already joined by an earlier call, which makes a second `Stop` a no-op.
  if (!thread_.joinable()) return;
  // stop() only acts on a server whose loop runs; the loop may not have started yet.
  while (!listen_done_.load()) {
    // Retried every 2 ms until `listen_after_bind` has returned.
    if (server_->is_running()) server_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  thread_.join();
}

std::string MgmtStandin::BaseUrl() const {
  // TLS uses the host name, and `AddressUrl` keeps the literal address for the same port.
  return std::string(tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string MgmtStandin::AddressUrl() const {
  return std::string(tls_ ? "https://" : "http://") + "127.0.0.1:" + std::to_string(port_);
}

void MgmtStandin::Script(const std::string& path, ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Appended to the path's queue, which `TakeScripted` consumes from the front, one reply per
  // request.
  scripted_[path].push_back(std::move(reply));
}

void MgmtStandin::SetReply(const std::string& path, ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces any earlier sticky reply; each request gets a copy, so it is never used up.
  sticky_[path] = std::move(reply);
}

void MgmtStandin::SetResponder(const std::string& path, Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responders_[path] = std::move(responder);
}

void MgmtStandin::ClearReplies() {
  std::lock_guard<std::mutex> lock(mutex_);
  scripted_.clear();
  sticky_.clear();
  responders_.clear();
}

std::vector<RecordedRequest> MgmtStandin::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy, so the caller reads it without holding the lock.
  return requests_;
}

std::vector<RecordedRequest> MgmtStandin::RequestsFor(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t MgmtStandin::RequestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void MgmtStandin::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

bool MgmtStandin::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // `Handle` notifies after each record; the predicate guards against spurious wake-ups and is
  // what is returned at time-out.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool MgmtStandin::WaitForHeld(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

int MgmtStandin::ClientsLeft() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_left_;
}

void MgmtStandin::SetAgentToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  agent_token_ = token;
}

std::string MgmtStandin::AgentToken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return agent_token_;
}

void MgmtStandin::SetRequireToken(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  require_token_ = on;
}

void MgmtStandin::SetPolicy(int version, const std::string& parts_json) {
  std::lock_guard<std::mutex> lock(mutex_);
  policy_version_ = version;
  policy_parts_ = parts_json;
}

void MgmtStandin::SetLongPoll(int max_wait_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  long_poll_max_wait_ = max_wait_seconds;
}

void MgmtStandin::SetAnnouncements(const std::string& feed_json) {
  std::lock_guard<std::mutex> lock(mutex_);
  announcements_ = feed_json;
}

void MgmtStandin::Handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.path = PathOf(req.target);
  for (const auto& [key, value] : req.headers) {
    // cpp-httplib adds these itself; they were not sent by the client.
    if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") {
      continue;
    }
    rec.headers.emplace_back(key, value);
  }
  rec.body = req.body;
  rec.received = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before a reply is chosen, so a responder or a waiting test already sees this
    // request.
    requests_.push_back(rec);
  }
  cv_.notify_all();

  ScriptedReply reply;
  // `reply` starts as a default reply, but `Play` only uses it once `TakeScripted` has filled it.
  if (TakeScripted(rec, reply)) {
    Play(req, res, reply);
  } else {
    Default(req, res);
  }
}

// Order of precedence: the path's queue, then its responder, then its sticky reply. False leaves
// the default handler to answer.
bool MgmtStandin::TakeScripted(const RecordedRequest& request, ScriptedReply& out) {
  const std::string& path = request.path;
  Responder responder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto queued = scripted_.find(path);
    if (queued != scripted_.end() && !queued->second.empty()) {
      out = std::move(queued->second.front());
      queued->second.pop_front();
      return true;
    }
    auto found = responders_.find(path);
    // The responder is copied under the lock, so a concurrent `SetResponder` cannot destroy it
    // mid-call.
    if (found != responders_.end()) responder = found->second;
  }
  // Outside the lock: a responder may look at the recorded requests.
  if (responder) {
    // A responder returning nothing falls through to the sticky reply.
    if (std::optional<ScriptedReply> reply = responder(request)) {
      out = std::move(*reply);
      return true;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto sticky = sticky_.find(path);
  if (sticky != sticky_.end()) {
    out = sticky->second;
    return true;
  }
  return false;
}

// True once stopping; a zero duration only checks the flag without waiting.
bool MgmtStandin::WaitStoppingFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, d, [this] { return stopping_; });
}

bool MgmtStandin::HoldWhileClientStays(const httplib::Request& req,
                                       std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted and announced so that `WaitForHeld` sees the hold begin.
    ++held_;
  }
  cv_.notify_all();
  const bool left = HoldLoop(req, limit);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --held_;
    // Only departures are counted, not holds ended by stopping or by the limit.
    if (left) ++clients_left_;
  }
  cv_.notify_all();
  return left;
}

bool MgmtStandin::HoldLoop(const httplib::Request& req, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int fd = FindConnection(req);
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked on every round, so a stop ends the hold within one 20 ms poll.
    if (WaitStoppingFor(std::chrono::milliseconds(0))) return false;
    if (fd >= 0) {
      pollfd p{fd, POLLRDHUP, 0};
      // POLLRDHUP reports that the peer closed its side, which is how a client leaving shows on an
      // otherwise silent connection.
      if (poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        return true;
      }
    } else if (WaitStoppingFor(std::chrono::milliseconds(20))) {
      return false;
    }
  }
  return false;
}

void MgmtStandin::Play(const httplib::Request& req, httplib::Response& res,
                       const ScriptedReply& reply) {
  // Delay comes first; a stop during it ends the request with 503 instead of the scripted reply.
  if (reply.delay.count() > 0 && WaitStoppingFor(reply.delay)) {
    res.status = 503;
    return;
  }
  if (reply.hold_until_client_leaves) {
    // An hour acts as "until the client leaves or the server stops"; the 503 after it reaches
    // either a gone client or a stopping server.
    HoldWhileClientStays(req, std::chrono::hours(1));
    res.status = 503;
    return;
  }
  if (reply.close_without_reply) {
    int fd = FindConnection(req);
    // Shutdown rather than close: the client sees the connection end with no bytes, while
    // cpp-httplib still owns and closes the descriptor.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    res.status = 500;
    return;
  }
  res.status = reply.status;
  for (const auto& [key, value] : reply.headers) res.set_header(key, value);
  if (!reply.redirect_to.empty()) {
    std::string location = reply.redirect_to;
    // "/next" becomes BaseUrl() + "/next"; an absolute URL is left as given.
    if (!location.empty() && location[0] == '/') location = BaseUrl() + location;
    res.set_header("Location", location);
  }

  // Shared, because the providers capture it and run after `Play` has returned.
  auto body = std::make_shared<std::string>();
  size_t length = 0;
  if (reply.generated_bytes >= 0) {
    // A generated body leaves `body` empty, which tells `write_piece` to write `fill` bytes.
    length = static_cast<size_t>(reply.generated_bytes);
  } else {
    *body = reply.body;
    length = body->size();
  }
  const char fill = reply.fill;
  const int64_t cut = reply.close_after_bytes;
  // Writes the bytes from `offset` on, at most one piece; false once the connection is to drop.
  auto write_piece = [body, length, fill, cut](size_t offset, httplib::DataSink& sink) {
    // With length 200000 and cut 100000, the pieces are 65536 bytes at offset 0 and 34464 at
    // 65536; at offset 100000 this returns false.
    if (cut >= 0 && offset >= static_cast<size_t>(cut)) return false;
    size_t n = std::min(kPiece, length - offset);
    if (cut >= 0) n = std::min(n, static_cast<size_t>(cut) - offset);
    if (body->empty()) {
      std::string piece(n, fill);
      return sink.write(piece.data(), piece.size());
    }
    return sink.write(body->data() + offset, n);
  };

  if (reply.chunked) {
    res.set_chunked_content_provider(
        reply.content_type, [write_piece, length](size_t offset, httplib::DataSink& sink) {
          // `sink.done()` ends the chunked stream once the whole length has gone out; a cut below
          // it stops the stream earlier.
          if (offset >= length) {
            sink.done();
            return true;
          }
          return write_piece(offset, sink);
        });
  } else if (length > 0 || cut >= 0) {
    // The Content-Length announced is the full length even when `cut` is smaller, so the client
    // sees a body shorter than promised.
    res.set_content_provider(
        length, reply.content_type,
        [write_piece](size_t offset, size_t, httplib::DataSink& sink) {
          return write_piece(offset, sink);
        });
  } else {
    // Neither a body nor a cut: an empty body with Content-Length 0.
    res.set_content("", reply.content_type);
  }
}

void MgmtStandin::Default(const httplib::Request& req, httplib::Response& res) {
  const std::string path = PathOf(req.target);
  std::string token;
  bool require_token = false;
  int policy_version = 0;
  std::string parts;
  int long_poll = 0;
  std::string feed;
  {
    // Copied under the lock so that a long poll below holds no lock while it waits.
    std::lock_guard<std::mutex> lock(mutex_);
    token = agent_token_;
    require_token = require_token_;
    policy_version = policy_version_;
    parts = policy_parts_;
    long_poll = long_poll_max_wait_;
    feed = announcements_;
  }

  // A prefix match, so sub-paths are served the feed too.
  if (req.method == "GET" && path.rfind("/api/solo/announcements", 0) == 0) {
    res.status = 200;
    res.set_content(feed, "application/json");
    return;
  }
  // Anything other than a POST under /api/agent/ is 404.
  if (req.method != "POST" || path.rfind("/api/agent/", 0) != 0) {
    res.status = 404;
    res.set_content("{\"error\":\"not found\"}", "application/json");
    return;
  }
  if (IsAgentPath(path) && require_token &&
      req.get_header_value("Authorization") != "Bearer " + token) {
    res.status = 401;
    res.set_content("{\"error\":\"unauthorized\"}", "application/json");
    return;
  }

  rapidjson::Document doc;
  doc.Parse(req.body.c_str(), req.body.size());
  const bool is_object = !doc.HasParseError() && doc.IsObject();

  if (path == "/api/agent/enroll") {
    // Needs a non-empty string install_token; any token is accepted and answered with the current
    // agent token.
    if (!is_object || !doc.HasMember("install_token") || !doc["install_token"].IsString() ||
        doc["install_token"].GetStringLength() == 0) {
      res.status = 400;
      res.set_content("{\"error\":\"install_token required\"}", "application/json");
      return;
    }
    std::string text = "{\"agent_token\":\"" + token + "\"}";
    res.status = 200;
    res.set_content(text, "application/json");
    return;
  }

  if (path == "/api/agent/sync-policy") {
    if (!is_object) {
      res.status = 400;
      res.set_content("{\"error\":\"bad request\"}", "application/json");
      return;
    }
    // A missing or non-integer policy_version counts as 0, so a new agent receives the default
    // version 1 policy.
    int held = 0;
    if (doc.HasMember("policy_version") && doc["policy_version"].IsInt()) {
      held = doc["policy_version"].GetInt();
    }
    int wait = 0;
    if (doc.HasMember("wait_seconds") && doc["wait_seconds"].IsInt()) {
      wait = doc["wait_seconds"].GetInt();
    }
    const bool deliver = held < policy_version;
    // Held for min(wait, long_poll) seconds: a wait of 30 with a maximum of 10 gives 10 s. The
    // reply below still follows the hold.
    if (!deliver && long_poll > 0 && wait > 0) {
      // Nothing new: hold the request as a long-polling server does.
      HoldWhileClientStays(req, std::chrono::seconds(std::min(wait, long_poll)));
    }
    std::string text = "{\"status\":\"ok\"";
    if (deliver) {
      std::string inner = parts;
      // The parts object gains the version as its first member.
      if (inner.size() >= 2 && inner.front() == '{') {
        inner = "{\"version\":" + std::to_string(policy_version) +
                (inner.size() > 2 ? "," : "") + inner.substr(1);
      }
      text += ",\"policy\":" + inner;
    }
    if (long_poll > 0) text += ",\"long_poll\":{\"max_wait\":" + std::to_string(long_poll) + "}";
    // Only the key's presence is echoed; its value is not looked at.
    if (doc.HasMember("last_update_result")) text += ",\"last_update_result_stored\":true";
    if (doc.HasMember("raw_pull_result")) text += ",\"raw_pull_result_stored\":true";
    text += "}";
    res.status = 200;
    res.set_content(text, "application/json");
    return;
  }

  // Reports and every other agent endpoint: accepted.
  res.status = 200;
  res.set_content("{\"status\":\"ok\"}", "application/json");
}

}  // namespace keelstone::test
