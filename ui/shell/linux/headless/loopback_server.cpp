#include "ui/shell/linux/headless/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace keelstone::ui {
namespace {

// Bound on the request head, status line and headers included; a head that reaches it without its
// blank line is answered 400.
constexpr size_t kMaxHead = 64 * 1024;
constexpr int kIdleMs = 30000;  // a request head or body must arrive within this

// Reason phrase for the status line; any status not listed gets the word Error.
const char* Reason(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    default: return "Error";
  }
}

// Sends every byte, retrying after a signal interruption. MSG_NOSIGNAL turns a write to a closed
// peer into a failed return instead of SIGPIPE. A zero-byte send also counts as failure, so the
// loop cannot spin.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes, waiting up to `timeout_ms` for each (negative: forever).
bool ReadExact(int fd, char* out, size_t size, int timeout_ms) {
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    // The timeout restarts for every chunk, so a peer sending one byte every 29 seconds keeps the
    // read alive; poll returning 0 is a timeout and fails the read.
    const int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // A recv of 0 is the peer's orderly close.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Value 0 to 15 of one hex digit in either case, or -1, which Decode uses to leave a malformed
// escape as literal text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes URL form encoding: '+' becomes a space and %XX one byte, so "a%2Fb+c" becomes "a/b c". A
// '%' not followed by two hex digits, as in "%zz", is kept as is.
std::string Decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ASCII-only lowering, used for header names and the Upgrade value so that matching ignores case.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Strips leading spaces and tabs and trailing spaces, tabs and carriage returns; all-blank input
// gives an empty string.
std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Splits the request line into method, decoded path and query, then reads Name: value lines until
// the blank line. A query item without '=' maps to an empty value and an empty item between '&'s
// is skipped. A repeated query key or header keeps its last value. Fails when the request line has
// fewer than two spaces or a header line has no colon.
bool ParseHead(const std::string& head, HttpRequest* req) {
  size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const size_t sp1 = first.find(' ');
  const size_t sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req->method = first.substr(0, sp1);
  const std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t q = target.find('?');
  req->path = Decode(target.substr(0, q));
  if (q != std::string::npos) {
    const std::string query = target.substr(q + 1);
    size_t start = 0;
    while (start <= query.size()) {
      size_t amp = query.find('&', start);
      if (amp == std::string::npos) amp = query.size();
      const std::string item = query.substr(start, amp - start);
      const size_t eq = item.find('=');
      if (!item.empty()) req->query[Decode(item.substr(0, eq))] = eq == std::string::npos ? "" : Decode(item.substr(eq + 1));
      start = amp + 1;
    }
  }
  // Stops at the final CRLF of the head; the empty line after the headers also ends the loop.
  while (line_end != std::string::npos && line_end + 2 < head.size()) {
    const size_t next = head.find("\r\n", line_end + 2);
    const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    line_end = next;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    req->headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
  }
  return true;
}

// Builds the whole response in one buffer and sends it once. A write failure is ignored, since
// each caller closes the descriptor right after.
void WriteResponse(int fd, const HttpResponse& res) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + Reason(res.status) + "\r\n";
  // A 204 carries neither a body nor its headers.
  if (res.status != 204) {
    out += "Content-Type: " + res.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  }
  // Every response closes the connection, matching one request per connection.
  out += "Connection: close\r\n";
  for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out += res.body;
  WriteAll(fd, out.data(), out.size());
}

// Computes the Sec-WebSocket-Accept value: the client's key with the handshake's fixed suffix
// appended, hashed with SHA-1 and base64-encoded. The 20-byte digest encodes to 28 characters,
// well within b64.
std::string AcceptKey(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

}  // namespace

// The descriptor is closed here, with the last shared_ptr owner, so no Send on another thread
// writes to it after it is closed or reused.
WebSocketConnection::~WebSocketConnection() { close(fd_); }

// Writes one unfragmented, unmasked frame. The length takes the 7-bit form below 126, a 16-bit
// form up to 65535 and a 64-bit form above; a 300-byte text payload gives the header 0x81 0x7E
// 0x01 0x2C. Once the connection is no longer open only a close frame (0x8) may still go out,
// which lets Close send its frame after clearing open_.
bool WebSocketConnection::WriteFrame(uint8_t opcode, const std::string& payload) {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (!open_.load() && opcode != 0x8) return false;
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  const uint64_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  frame += payload;
  return WriteAll(fd_, frame.data(), frame.size());
}

bool WebSocketConnection::Send(const std::string& text) { return WriteFrame(0x1, text); }

// exchange makes Close run once even when the reader and a writer race. The two-byte payload is
// the status code in network order. shutdown wakes the reader blocked in ReadExact, so ServeSocket
// ends.
void WebSocketConnection::Close(uint16_t code) {
  if (!open_.exchange(false)) return;
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  WriteFrame(0x8, payload);
  shutdown(fd_, SHUT_RDWR);
}

LoopbackServer::LoopbackServer(Handler handler, UpgradeCheck check, SocketHandlers sockets, size_t max_message)
    : handler_(std::move(handler)), check_(std::move(check)), sockets_(std::move(sockets)), max_message_(max_message) {}

LoopbackServer::~LoopbackServer() { Stop(); }

// Binds only the loopback address. With port 0 the kernel chooses, and getsockname reads the port
// back. The accept thread starts only after a successful bind and listen.
int LoopbackServer::Listen(int port, std::string* error) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    *error = std::strerror(errno);
    return 0;
  }
  const int one = 1;
  // SO_REUSEADDR lets a fixed port be bound again while connections from an earlier run linger.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_fd_, 64) != 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    close(listen_fd_);
    listen_fd_ = -1;
    return 0;
  }
  socklen_t len = sizeof(addr);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return ntohs(addr.sin_port);
}

void LoopbackServer::Stop() {
  // A second call returns at once. Shutting down the listening socket makes the blocked accept4
  // fail, so AcceptLoop returns and can be joined before the descriptor is closed.
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  // Plain requests in progress are answered first; open sockets are left to the process's end.
  std::unique_lock<std::mutex> lock(conns_mu_);
  // Waits at most five seconds; a request still running after that finishes on its own detached
  // thread.
  idle_.wait_for(lock, std::chrono::seconds(5), [this] { return active_ == 0; });
}

void LoopbackServer::AcceptLoop() {
  while (!stopping_.load()) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Interrupted and aborted accepts are retried; any other error, including the one Stop
      // causes, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    {
      // Counted before the thread starts, so Stop cannot see zero while a just-accepted request is
      // still waiting for its thread.
      std::lock_guard<std::mutex> lock(conns_mu_);
      ++active_;
    }
    // Each connection runs on its own detached thread, and only active_ tracks it.
    std::thread([this, fd, p = std::string(text)] {
      Serve(fd, p);
      std::lock_guard<std::mutex> lock(conns_mu_);
      --active_;
      idle_.notify_all();
    }).detach();
  }
}

void LoopbackServer::Serve(int fd, std::string peer) {
  std::string head;
  char c;
  // Reads one byte at a time so that nothing past the blank line is consumed, which leaves the
  // body for the exact Content-Length read.
  while (head.size() < kMaxHead && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    if (!ReadExact(fd, &c, 1, kIdleMs)) {
      close(fd);
      return;
    }
    head += c;
  }
  HttpRequest req;
  req.peer = std::move(peer);
  if (head.size() >= kMaxHead || !ParseHead(head, &req)) {
    WriteResponse(fd, HttpResponse{400, "text/plain; charset=utf-8", {}, "bad request"});
    close(fd);
    return;
  }
  const std::string length_text = req.Header("content-length");
  if (!length_text.empty()) {
    char* end = nullptr;
    // A length with no leading digits, or above max_message_, is answered 413 before any body byte
    // is read. With a 16 MiB limit a length of 16777217 is refused. Without the header the body
    // stays empty.
    const unsigned long long length = std::strtoull(length_text.c_str(), &end, 10);
    if (end == length_text.c_str() || length > max_message_) {
      WriteResponse(fd, HttpResponse{413, "text/plain; charset=utf-8", {}, "too large"});
      close(fd);
      return;
    }
    req.body.resize(static_cast<size_t>(length));
    if (length > 0 && !ReadExact(fd, req.body.data(), req.body.size(), kIdleMs)) {
      close(fd);
      return;
    }
  }
  // The upgrade check runs first, so a refused request gets the check's own response; only then
  // are a key and the GET method required.
  if (Lower(req.Header("upgrade")) == "websocket") {
    std::optional<HttpResponse> refusal = check_(req);
    if (refusal) {
      WriteResponse(fd, *refusal);
      close(fd);
      return;
    }
    const std::string key = req.Header("sec-websocket-key");
    if (key.empty() || req.method != "GET") {
      WriteResponse(fd, HttpResponse{400, "text/plain; charset=utf-8", {}, "bad upgrade"});
      close(fd);
      return;
    }
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + AcceptKey(key) + "\r\n\r\n";
    if (!WriteAll(fd, answer.data(), answer.size())) {
      close(fd);
      return;
    }
    // A socket lives as long as the page: it no longer counts as a request in progress.
    {
      std::lock_guard<std::mutex> lock(conns_mu_);
      --active_;
      idle_.notify_all();
    }
    ServeSocket(fd, req);
    std::lock_guard<std::mutex> lock(conns_mu_);
    // Restores the count that the connection thread in AcceptLoop decrements when Serve returns,
    // so active_ stays balanced.
    ++active_;
    return;
  }
  WriteResponse(fd, handler_(req));
  // Signals the end of the stream after the response, then closes.
  shutdown(fd, SHUT_WR);
  close(fd);
}

// Reads frames until the peer closes, an error occurs or a rule is broken. The wait for the next
// frame header has no timeout, since a page may stay quiet indefinitely, but once a frame has
// begun each later part must arrive within kIdleMs. Continuation frames (opcode 0) append to the
// message a text or binary frame started, and the message is delivered when a frame with FIN set
// arrives.
void LoopbackServer::ServeSocket(int fd, const HttpRequest& request) {
  auto conn = std::make_shared<WebSocketConnection>(fd);
  if (sockets_.on_open) sockets_.on_open(conn, request);
  std::string message;
  uint8_t message_opcode = 0;
  for (;;) {
    unsigned char h[2];
    if (!ReadExact(fd, reinterpret_cast<char*>(h), 2, -1)) break;
    const bool fin = (h[0] & 0x80) != 0;
    const uint8_t opcode = h[0] & 0x0F;
    const bool masked = (h[1] & 0x80) != 0;
    uint64_t len = h[1] & 0x7F;
    if (len == 126) {
      unsigned char b[2];
      if (!ReadExact(fd, reinterpret_cast<char*>(b), 2, kIdleMs)) break;
      len = (uint64_t{b[0]} << 8) | b[1];
    } else if (len == 127) {
      unsigned char b[8];
      if (!ReadExact(fd, reinterpret_cast<char*>(b), 8, kIdleMs)) break;
      len = 0;
      for (unsigned char x : b) len = (len << 8) | x;
    }
    if (!masked) {  // a client must mask every frame
      conn->Close(1002);
      break;
    }
    // The limit covers one frame and also the message assembled so far. With a 16 MiB limit, a 10
    // MiB first fragment followed by a 7 MiB continuation closes the socket with 1009.
    if (len > max_message_ || message.size() + len > max_message_) {
      conn->Close(1009);
      break;
    }
    unsigned char mask[4];
    if (!ReadExact(fd, reinterpret_cast<char*>(mask), 4, kIdleMs)) break;
    std::string payload(static_cast<size_t>(len), '\0');
    if (len > 0 && !ReadExact(fd, payload.data(), payload.size(), kIdleMs)) break;
    // Client payloads are XORed with the 4-byte mask, repeating it every four bytes.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    if (opcode == 0x8) {
      conn->Close(1000);
      break;
    }
    // A ping is answered with a pong carrying the same payload, and pongs are ignored. Both
    // continue before the message is touched, so control frames do not disturb a message being
    // assembled.
    if (opcode == 0x9) {
      conn->WriteFrame(0xA, payload);
      continue;
    }
    if (opcode == 0xA) continue;
    if (opcode == 0x1 || opcode == 0x2) {
      message_opcode = opcode;
      message = std::move(payload);
    } else if (opcode == 0x0) {
      message += payload;
    } else {
      conn->Close(1002);
      break;
    }
    if (!fin) continue;
    // Binary messages are reported without their bytes.
    if (message_opcode == 0x1) {
      if (sockets_.on_text) sockets_.on_text(conn, message);
    } else if (sockets_.on_binary) {
      sockets_.on_binary(conn);
    }
    message.clear();
  }
  // The descriptor is closed with the last holder of the connection, never under a writer.
  conn->open_.store(false);
  shutdown(fd, SHUT_RDWR);
  // on_close runs after the reader has stopped, so handlers can drop their references and let the
  // destructor close the descriptor.
  if (sockets_.on_close) sockets_.on_close(conn);
}

}  // namespace keelstone::ui
