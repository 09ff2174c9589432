/*
 * Carries named-pipe traffic over a connected socket, each write framed as a 4-byte length
 * followed by its bytes. PipeEnd holds the current PipeSocket, swapped in by Attach and taken out
 * by Detach under mu_, together with the peer's credentials and the read side's framing state.
 * Read and Write wrap one transfer in a ReadOp or WriteOp, which StartOperation either runs at
 * once or queues with SubmitIo. cancel_generation_ lets Detach and Cancel end a Flush that waits
 * for the peer to read.
 */
#include "compat/win32/pipe_end.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <thread>

#include "compat/win32/io_reactor.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/overlapped_io.h"

namespace keelstone::win32 {

// The descriptor closes with the last shared_ptr, so a queued operation still holding the socket
// keeps it open after Detach.
PipeSocket::~PipeSocket() {
  if (fd >= 0) close(fd);
}

void PreparePipeSocket(int fd) {
  int size = 65536;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  // Non-blocking, so no send or recv on this socket can block the calling thread.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

namespace {

class ReadOp : public IoOperation {
 public:
  // Holds the PipeEnd and socket by shared_ptr so neither disappears while the operation is
  // queued; the caller's buffer must stay valid until completion.
  ReadOp(std::shared_ptr<PipeEnd> end, std::shared_ptr<PipeSocket> socket, char* buffer, DWORD size,
         OVERLAPPED* ov)
      : IoOperation(end.get(), kReadChannel, ov),
        end_(std::move(end)),
        socket_(std::move(socket)),
        buffer_(buffer),
        size_(size) {}
  // got_ persists between attempts, so in message mode the bytes of a message read before the
  // socket ran dry still count once the rest arrives.
  bool Attempt() override {
    DWORD error;
    if (!end_->TryRead(buffer_, size_, &got_, &error)) return false;
    Complete(error, got_);
    return true;
  }
  int Fd() const override { return socket_->fd; }
  short Events() const override { return POLLIN | POLLRDHUP; }

 private:
  std::shared_ptr<PipeEnd> end_;
  std::shared_ptr<PipeSocket> socket_;
  char* buffer_;
  DWORD size_;
  DWORD got_ = 0;
};

class WriteOp : public IoOperation {
 public:
  WriteOp(const void* owner, std::shared_ptr<PipeSocket> socket, const void* data, DWORD size,
          OVERLAPPED* ov)
      : IoOperation(owner, kWriteChannel, ov), socket_(std::move(socket)), size_(size) {
    // One message: the length prefix and the bytes, sent as one unit in order.
    frame_.resize(4 + size);
    // The length is copied in host byte order, the order TryReadLocked reads it back in. The
    // payload is copied too, so the caller's buffer is not needed afterwards.
    uint32_t n = size;
    std::memcpy(frame_.data(), &n, 4);
    if (size) std::memcpy(frame_.data() + 4, data, size);
  }
  bool Attempt() override {
    // sent_ carries over between attempts, so a frame cut short by a full socket resumes where it
    // stopped.
    while (sent_ < frame_.size()) {
      ssize_t w = send(socket_->fd, frame_.data() + sent_, frame_.size() - sent_,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        // A peer that has gone away gives ERROR_NO_DATA, and no bytes are counted as written.
        Complete(errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN ? ERROR_NO_DATA
                                                                          : Win32ErrorFromErrno(errno),
                 0);
        return true;
      }
      sent_ += static_cast<size_t>(w);
    }
    Complete(ERROR_SUCCESS, size_);
    return true;
  }
  int Fd() const override { return socket_->fd; }
  short Events() const override { return POLLOUT; }

 private:
  std::shared_ptr<PipeSocket> socket_;
  std::string frame_;
  DWORD size_;
  size_t sent_ = 0;
};

// Runs an operation that could not finish at once: queued for overlapped handles, waited for
// otherwise.
DWORD StartOperation(const std::shared_ptr<IoOperation>& op, bool overlapped, DWORD* done) {
  // Only an operation with none pending on its owner and channel may run at once, so a new read or
  // write cannot overtake a queued one.
  const bool first = !HasPendingIo(op->owner(), op->channel());
  if (op->ov() != nullptr) BeginOverlapped(op->ov());
  if (first && op->Run()) {
    if (op->ov() != nullptr) {
      DWORD error = Win32FromStatus(__atomic_load_n(&op->ov()->Internal, __ATOMIC_ACQUIRE));
      *done = static_cast<DWORD>(op->ov()->InternalHigh);
      return error;
    }
    return op->WaitDone(done);
  }
  SubmitIo(op);
  // Only overlapped handles given an OVERLAPPED return pending; others block in WaitDone until the
  // queued operation ends.
  if (overlapped && op->ov() != nullptr) return ERROR_IO_PENDING;
  return op->WaitDone(done);
}

}  // namespace

void PipeEnd::Attach(int fd, int disconnect_flag) {
  std::lock_guard<std::mutex> lock(mu_);
  socket_ = std::make_shared<PipeSocket>(fd);
  disconnect_flag_ = disconnect_flag >= 0 ? std::make_shared<PipeSocket>(disconnect_flag) : nullptr;
  read_since_attach_ = false;
  ucred cred;
  socklen_t len = sizeof(cred);
  peer_ = PeerCredentials();
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    peer_.known = true;
    peer_.pid = cred.pid;
    peer_.uid = cred.uid;
    peer_.gid = cred.gid;
  }
  // A new connection starts with an empty framing state, so header bytes left from an earlier
  // connection are not applied to it.
  header_got_ = 0;
  in_message_ = false;
  message_left_ = 0;
}

void PipeEnd::Detach(DWORD error) {
  CancelIo(this, nullptr, error);
  std::shared_ptr<PipeSocket> socket;
  {
    std::lock_guard<std::mutex> lock(mu_);
    socket = std::move(socket_);
    disconnect_flag_.reset();
    peer_ = PeerCredentials();
  }
  // Bumping the generation makes a waiting Flush return ERROR_OPERATION_ABORTED. The shutdown
  // wakes the peer and any poll on the socket, while the close waits for the last holder.
  ++cancel_generation_;
  if (socket) shutdown(socket->fd, SHUT_RDWR);
}

std::shared_ptr<PipeSocket> PipeEnd::Socket() {
  std::lock_guard<std::mutex> lock(mu_);
  return socket_;
}

PeerCredentials PipeEnd::Peer() {
  std::lock_guard<std::mutex> lock(mu_);
  return peer_;
}

bool PipeEnd::ReadSinceAttach() {
  std::lock_guard<std::mutex> lock(mu_);
  return read_since_attach_;
}

void PipeEnd::RaiseDisconnectFlag() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!disconnect_flag_) return;
  uint64_t one = 1;
  // Writes a 64-bit one so the flag descriptor polls readable; the result of the write is ignored.
  ssize_t w = write(disconnect_flag_->fd, &one, sizeof(one));
  (void)w;
}

bool PipeEnd::DisconnectFlagRaised() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!disconnect_flag_) return false;
  pollfd p = {disconnect_flag_->fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void PipeEnd::SetMessageReadMode(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  message_read_mode_ = on;
}

bool PipeEnd::TryRead(char* buffer, DWORD size, DWORD* got, DWORD* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!socket_) {
    *error = NotConnectedError();
    return true;
  }
  if (disconnect_flag_) {
    pollfd p = {disconnect_flag_->fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      *got = 0;  // the server disconnected: what was not read is gone
      *error = ERROR_PIPE_NOT_CONNECTED;
      return true;
    }
  }
  const bool ended = TryReadLocked(buffer, size, got, error);
  // Only a read that delivered data or part of a message counts as a read since attach.
  if (ended && (*error == ERROR_SUCCESS || *error == ERROR_MORE_DATA)) read_since_attach_ = true;
  return ended;
}

// Returns false when it must wait for more data, and true with *error set when the read is done.
// In byte mode it reads across message boundaries, so messages of 3 and 2 bytes read into a
// 10-byte buffer give 5 bytes. In message mode it stops at one message's end, so a 10-byte message
// read into 4 bytes gives ERROR_MORE_DATA and leaves 6 bytes for the next read.
bool PipeEnd::TryReadLocked(char* buffer, DWORD size, DWORD* got, DWORD* error) {
  const int fd = socket_->fd;
  for (;;) {
    if (!in_message_) {
      // header_got_ records how much of the 4-byte length has arrived, so a header split across
      // calls is completed later.
      ssize_t r = recv(fd, header_ + header_got_, 4 - header_got_, MSG_DONTWAIT);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (*got > 0) {  // byte mode: hand over what arrived
          *error = ERROR_SUCCESS;
          return true;
        }
        return false;
      }
      // Zero from recv means the peer closed. In byte mode, bytes already gathered are handed over
      // first, and ERROR_BROKEN_PIPE comes on the next read.
      if (r <= 0) {
        if (*got > 0 && !message_read_mode_) {
          *error = ERROR_SUCCESS;
          return true;
        }
        *error = ERROR_BROKEN_PIPE;
        return true;
      }
      header_got_ += static_cast<size_t>(r);
      if (header_got_ < 4) continue;
      header_got_ = 0;
      std::memcpy(&message_left_, header_, 4);
      in_message_ = true;
      // An empty message is skipped in byte mode but ends a message-mode read with 0 bytes.
      if (message_left_ == 0) {
        in_message_ = false;
        if (message_read_mode_) {  // an empty message is a read of 0 bytes
          *error = ERROR_SUCCESS;
          return true;
        }
        continue;
      }
    }
    if (*got == size && size > 0) {
      *error = message_read_mode_ ? ERROR_MORE_DATA : ERROR_SUCCESS;
      return true;
    }
    size_t want = std::min<size_t>(size - *got, message_left_);
    // Reached only when size is 0, since a full buffer is handled above.
    if (want == 0) {  // a zero-byte read of a message that has content
      *error = message_read_mode_ ? ERROR_MORE_DATA : ERROR_SUCCESS;
      return true;
    }
    ssize_t r = recv(fd, buffer + *got, want, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // In message mode a partial message is not handed over early; the operation waits for the
      // rest with *got kept.
      if (*got > 0 && !message_read_mode_) {
        *error = ERROR_SUCCESS;
        return true;
      }
      return false;
    }
    if (r <= 0) {
      *error = ERROR_BROKEN_PIPE;
      return true;
    }
    *got += static_cast<DWORD>(r);
    message_left_ -= static_cast<uint32_t>(r);
    if (message_left_ == 0) {
      in_message_ = false;
      if (message_read_mode_) {
        *error = ERROR_SUCCESS;
        return true;
      }
    }
    if (*got == size) {
      *error = (message_read_mode_ && in_message_) ? ERROR_MORE_DATA : ERROR_SUCCESS;
      return true;
    }
  }
}

DWORD PipeEnd::Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
  *done = 0;
  auto socket = Socket();
  if (!socket) return NotConnectedError();
  if (overlapped_ && ov == nullptr) return ERROR_INVALID_PARAMETER;
  auto op = std::make_shared<ReadOp>(shared_from_this(), socket, static_cast<char*>(buffer), size,
                                     overlapped_ ? ov : nullptr);
  return StartOperation(op, overlapped_, done);
}

DWORD PipeEnd::Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
  *done = 0;
  auto socket = Socket();
  if (!socket) return NotConnectedError();
  if (DisconnectFlagRaised()) return ERROR_PIPE_NOT_CONNECTED;
  if (overlapped_ && ov == nullptr) return ERROR_INVALID_PARAMETER;
  auto op = std::make_shared<WriteOp>(this, socket, buffer, size, overlapped_ ? ov : nullptr);
  return StartOperation(op, overlapped_, done);
}

DWORD PipeEnd::Flush() {
  // Waits until the peer has read everything written (the socket's unread bytes reach 0), the
  // peer went away or the handle's I/O was cancelled. There is no time limit, as on Windows: a
  // client that stops reading holds the flush, and whoever must not wait for it bounds it.
  auto socket = Socket();
  if (!socket) return NotConnectedError();
  const uint64_t generation = cancel_generation_.load();
  for (;;) {
    int unread = 0;
    // SIOCOUTQ reports the bytes still queued on the socket. Zero, or a failing ioctl, ends the
    // flush.
    if (ioctl(socket->fd, SIOCOUTQ, &unread) != 0 || unread == 0) return ERROR_SUCCESS;
    if (cancel_generation_.load() != generation) return ERROR_OPERATION_ABORTED;
    // The peer's reads cannot be waited for directly: look again soon, so that a flush ends
    // about when the reader has taken the data, as on Windows.
    pollfd p = {socket->fd, POLLRDHUP, 0};
    const timespec interval = {0, 100000};
    // The 100,000-ns interval rechecks the queue every tenth of a millisecond unless the peer
    // hangs up first.
    if (ppoll(&p, 1, &interval, nullptr) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return ERROR_SUCCESS;
  }
}

DWORD PipeEnd::Cancel(OVERLAPPED* ov) {
  // Only cancelling all I/O stops a waiting Flush. ERROR_NOT_FOUND tells the caller that nothing
  // matched.
  if (ov == nullptr) ++cancel_generation_;
  int n = CancelIo(this, ov, ERROR_OPERATION_ABORTED);
  return n > 0 ? ERROR_SUCCESS : ERROR_NOT_FOUND;
}

void PipeEnd::OnClose() { Detach(ERROR_OPERATION_ABORTED); }

}  // namespace keelstone::win32
