// The wire protocol between ostrik-kernel-host and the processes that use its devices: one Unix
// stream connection per open device (or per command session), carrying length-prefixed frames.
//
// Frame: u32 length of what follows (type and body), u8 type, body; integers little-endian.
//   client -> host
//     kOpen     u32 desired access, then the device name (UTF-8, "\\.\name" or an NT name)
//     kIoctl    u64 request id, u32 control code, u32 output length, then the input bytes
//     kCancel   u64 request id (0: every request of the connection)
//     kClose    (empty) cleanup; the host closes the connection when no request is pending
//     kCommand  a command line (UTF-8) of the test interface
//   host -> client
//     kOpened     i32 status of the open
//     kAccepted   u64 request id, i32 what the dispatch routine returned
//     kCompleted  u64 request id, i32 status, u64 information, then the output bytes
//     kReply      the command's answer (UTF-8)
// A connection that ends without kClose is a process that went away: its requests are
// cancelled, as when a thread exits on Windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keelstone::wdk {

enum class FrameType : uint8_t {
  kOpen = 1,
  kIoctl = 2,
  kCancel = 3,
  kClose = 4,
  kCommand = 5,
  kOpened = 0x81,
  kAccepted = 0x82,
  kCompleted = 0x83,
  kReply = 0x84,
};

struct Frame {
  FrameType type = FrameType::kReply;
  std::vector<uint8_t> body;
};

constexpr uint32_t kMaxFrameBytes = 64u << 20;

// Both answer false when the connection failed or ended (or a frame is oversized).
bool WriteFrame(int fd, FrameType type, const std::vector<uint8_t>& body);
bool ReadFrame(int fd, Frame* frame);

// Little-endian building and reading of bodies.
void PutU32(std::vector<uint8_t>* out, uint32_t v);
void PutU64(std::vector<uint8_t>* out, uint64_t v);
class BodyReader {
 public:
  explicit BodyReader(const std::vector<uint8_t>& body) : body_(body) {}
  bool U32(uint32_t* v);
  bool U64(uint64_t* v);
  std::vector<uint8_t> Rest();
  std::string RestText();

 private:
  const std::vector<uint8_t>& body_;
  size_t at_ = 0;
};

// The host's socket in a machine prefix: <root>/kernel/host.sock.
std::string HostSocketPath(const std::string& machine_root);

}  // namespace keelstone::wdk
