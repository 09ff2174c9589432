#pragma once

// One end of a connected pipe (a server instance or a client handle): framed messages over a
// Unix stream socket, message-mode or byte-mode reads, writes that pend while the peer does not
// read, a flush that waits until the peer has read everything, and cancellation. Each connection
// also has a "disconnected" flag (an eventfd both ends hold): the server raises it in
// DisconnectNamedPipe, and from then on the client's reads fail with ERROR_PIPE_NOT_CONNECTED
// whatever it had not read yet, since Windows discards that data.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "compat/win32/handle_table.h"

namespace keelstone::win32 {

// A socket descriptor shared by the end and its queued operations; closed with the last of them.
struct PipeSocket {
  explicit PipeSocket(int descriptor) : fd(descriptor) {}
  ~PipeSocket();
  PipeSocket(const PipeSocket&) = delete;
  PipeSocket& operator=(const PipeSocket&) = delete;
  int fd;
};

struct PeerCredentials {
  bool known = false;
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

enum PipeChannel { kReadChannel = 0, kWriteChannel = 1, kConnectChannel = 2 };

class PipeEnd : public HandleObject, public std::enable_shared_from_this<PipeEnd> {
 public:
  PipeEnd(bool message_read_mode, bool overlapped)
      : message_read_mode_(message_read_mode), overlapped_(overlapped) {}
  ~PipeEnd() override = default;

  DWORD Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override;
  DWORD Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override;
  DWORD Flush() override;
  DWORD Cancel(OVERLAPPED* ov) override;
  void OnClose() override;

  void SetMessageReadMode(bool on);
  PeerCredentials Peer();
  // True once a read on this end took data (or an empty message) since the connection began.
  bool ReadSinceAttach();

  // Makes progress on a read into buffer (size bytes, *got so far). True when the read ended;
  // *error then holds its result. Used by the read operation under the end's lock.
  bool TryRead(char* buffer, DWORD size, DWORD* got, DWORD* error);

 protected:
  // Attaches a connected socket (the handshake is done by the caller) and the connection's
  // disconnected flag (an eventfd the end then owns; -1 for none).
  void Attach(int fd, int disconnect_flag);
  // Raises the connection's disconnected flag.
  void RaiseDisconnectFlag();
  // True when the server disconnected this connection.
  bool DisconnectFlagRaised();
  // Shuts the connection down and forgets it; pending operations end with `error`.
  void Detach(DWORD error);
  std::shared_ptr<PipeSocket> Socket();
  // TryRead's work, with the lock held.
  bool TryReadLocked(char* buffer, DWORD size, DWORD* got, DWORD* error);
  // The answer for I/O while no connection is attached.
  virtual DWORD NotConnectedError() const { return ERROR_PIPE_NOT_CONNECTED; }

  std::mutex mu_;

 private:
  std::shared_ptr<PipeSocket> socket_;
  std::shared_ptr<PipeSocket> disconnect_flag_;
  PeerCredentials peer_;
  bool read_since_attach_ = false;
  bool message_read_mode_;
  bool overlapped_;
  // Reading state: the length prefix being read and what is left of the current message.
  uint8_t header_[4] = {};
  size_t header_got_ = 0;
  bool in_message_ = false;
  uint32_t message_left_ = 0;
  std::atomic<uint64_t> cancel_generation_{0};
};

// Gives a connected pipe socket the 64 KiB buffers of the product's pipes and makes it
// non-blocking.
void PreparePipeSocket(int fd);

}  // namespace keelstone::win32
