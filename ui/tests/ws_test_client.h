/*
 * A WebSocket client over loopback TCP: Open sends an HTTP upgrade and returns its status, and
 * Text and SendFrame write masked client frames. Next reads frames one at a time and returns text,
 * a close code or a pong, skipping other opcodes. NextStarting filters those messages by prefix.
 * Every read goes through Read, which polls against a deadline, so a silent server yields ""
 * instead of hanging.
 */
#pragma once

// A WebSocket client for the tests that talk to a page bridge as a browser does: masked frames
// out, whole messages in.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace keelstone::ui::test {

using namespace std::chrono_literals;

// A WebSocket client: masked frames out, whole messages in.
class Socket {
 public:
  // Opens the bridge; the HTTP status of the handshake answer (101 on success).
  int Open(int port, const std::string& target, const std::string& origin) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // -1 when the connection is refused.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
    // A fixed key, so the expected accept header is a constant.
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n";
    // An empty origin sends no Origin header at all.
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    req += "\r\n";
    send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && Read(&c, 1)) head += c;
    // A 101 without the accept value derived from the fixed key returns -2.
    if (head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string::npos &&
        head.rfind("HTTP/1.1 101", 0) == 0) {
      return -2;  // a wrong accept key
    }
    // The status is the three characters after "HTTP/1.1 ", e.g. "101". A head of 12 bytes or
    // fewer, as when the peer closes early, gives -1.
    return head.size() > 12 ? std::stoi(head.substr(9, 3)) : -1;
  }
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  // Length encoding: under 126 fits in one byte. Up to 65535 uses 126 plus two big-endian bytes,
  // so a 200-byte text frame starts 0x81 0xFE 0x00 0xC8. Larger payloads use 127 plus eight bytes.
  // The 0x80 bit marks the frame as masked, which client frames must be.
  void SendFrame(uint8_t opcode, const std::string& payload, bool fin = true) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const uint64_t n = payload.size();
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xFF);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    // A fixed mask; each payload byte is XORed with mask[i % 4].
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    size_t off = 0;
    // Loops over partial sends and gives up silently on a send error.
    while (off < f.size()) {
      const ssize_t w = send(fd_, f.data() + off, f.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }
  void Text(const std::string& text) { SendFrame(0x1, text); }
  // The next text message; "close CODE" for a close frame; "" when nothing came in time.
  std::string Next(std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      unsigned char h[2];
      if (!Read(reinterpret_cast<char*>(h), 2, until)) return "";
      uint64_t len = h[1] & 0x7F;
      if (len == 126) {
        unsigned char b[2];
        Read(reinterpret_cast<char*>(b), 2, until);
        len = (uint64_t{b[0]} << 8) | b[1];
      } else if (len == 127) {
        unsigned char b[8];
        Read(reinterpret_cast<char*>(b), 8, until);
        len = 0;
        for (unsigned char x : b) len = (len << 8) | x;
      }
      std::string payload(static_cast<size_t>(len), '\0');
      if (len > 0 && !Read(payload.data(), payload.size(), until)) return "";
      const uint8_t opcode = h[0] & 0x0F;
      if (opcode == 0x8) {
        // The close code is the first two payload bytes, big-endian; 0 when the payload is
        // shorter.
        const int code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                                   static_cast<unsigned char>(payload[1])
                                             : 0;
        return "close " + std::to_string(code);
      }
      if (opcode == 0x1) return payload;
      if (opcode == 0xA) return "pong " + payload;
    }
  }
  // The next message that starts with `prefix`, skipping others.
  std::string NextStarting(const std::string& prefix, std::chrono::milliseconds limit = 20s) {
    // Each Next gets only the time left. Any empty result ends the search with "".
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::string m = Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (m.empty()) return "";
      if (m.rfind(prefix, 0) == 0) return m;
    }
    return "";
  }

 private:
  // Fills exactly `n` bytes, or returns false on the deadline, a poll timeout or error, or a
  // closed connection. Without `until`, it allows 20 s from the call.
  bool Read(char* out, size_t n, std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
    const auto deadline = until.value_or(std::chrono::steady_clock::now() + 20s);
    while (n > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t r = recv(fd_, out, n, 0);
      if (r <= 0) return false;
      out += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // -1 until Open creates the socket, so the destructor closes only an opened one.
  int fd_ = -1;
};

}  // namespace keelstone::ui::test
