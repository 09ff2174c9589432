/*
 * Moves protocol frames over a connected stream socket. WriteFrame sends a little-endian length
 * that counts the type byte plus the body, then the type and body; ReadFrame reads the five-byte
 * header and then exactly that many body bytes. PutU32 and PutU64 build bodies, and BodyReader
 * takes fields from the front in order, refusing any read that would run past the end.
 */
#include "compat/wdk/device_protocol.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace keelstone::wdk {
namespace {

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE; EINTR retries,
    // any other failure or zero bytes ends the write.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero from recv means the peer closed before the requested bytes arrived.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutU64(std::vector<uint8_t>* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool BodyReader::U32(uint32_t* v) {
  // Compares the remaining size without adding to at_, so the check cannot overflow.
  if (at_ > body_.size() || body_.size() - at_ < 4) return false;
  *v = 0;
  for (int i = 0; i < 4; ++i) *v |= static_cast<uint32_t>(body_[at_ + i]) << (8 * i);
  at_ += 4;
  return true;
}

bool BodyReader::U64(uint64_t* v) {
  if (at_ > body_.size() || body_.size() - at_ < 8) return false;
  *v = 0;
  for (int i = 0; i < 8; ++i) *v |= static_cast<uint64_t>(body_[at_ + i]) << (8 * i);
  at_ += 8;
  return true;
}

std::vector<uint8_t> BodyReader::Rest() {
  // Takes whatever is left and moves at_ to the end, so later U32 or U64 calls fail.
  std::vector<uint8_t> rest(body_.begin() + static_cast<long>(std::min(at_, body_.size())), body_.end());
  at_ = body_.size();
  return rest;
}

std::string BodyReader::RestText() {
  std::vector<uint8_t> rest = Rest();
  return std::string(rest.begin(), rest.end());
}

bool WriteFrame(int fd, FrameType type, const std::vector<uint8_t>& body) {
  // The length counts the type byte: an empty body is sent as length 1.
  if (body.size() + 1 > kMaxFrameBytes) return false;
  std::vector<uint8_t> frame;
  frame.reserve(body.size() + 5);
  PutU32(&frame, static_cast<uint32_t>(body.size() + 1));
  frame.push_back(static_cast<uint8_t>(type));
  frame.insert(frame.end(), body.begin(), body.end());
  return WriteAll(fd, frame.data(), frame.size());
}

bool ReadFrame(int fd, Frame* frame) {
  uint8_t header[5];
  if (!ReadAll(fd, header, sizeof header)) return false;
  uint32_t length = static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
                    (static_cast<uint32_t>(header[2]) << 16) | (static_cast<uint32_t>(header[3]) << 24);
  // Length 0 would leave no type byte; an oversized length is refused before any allocation.
  if (length == 0 || length > kMaxFrameBytes) return false;
  // The type byte is not checked against FrameType's values; callers see it as received.
  frame->type = static_cast<FrameType>(header[4]);
  frame->body.resize(length - 1);
  return frame->body.empty() || ReadAll(fd, frame->body.data(), frame->body.size());
}

std::string HostSocketPath(const std::string& machine_root) {
  return machine_root + "/kernel/host.sock";
}

}  // namespace keelstone::wdk
