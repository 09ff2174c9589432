// Devices served by ostrik-kernel-host: one connection per open device, a reader thread that
// delivers completions, and waits for the host's acceptance of each request.
#include "compat/wdk/host_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "compat/wdk/device_protocol.h"

namespace keelstone::wdk {
namespace {

// Both constants are negative as int32_t. That is what lets the `result.status < 0` test in
// OpenHostDevice treat them as failures.
constexpr int32_t kStatusInvalidHandle = static_cast<int32_t>(0xC0000008);
constexpr int32_t kStatusNameNotFound = static_cast<int32_t>(0xC0000034);

// Returns a connected stream socket or -1. The path must leave room for its terminating NUL, which
// is copied too: if sun_path holds 108 bytes, a 108-character path is rejected. SOCK_CLOEXEC keeps
// the descriptor out of programs this process execs.
int Connect(const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class HostDevice : public DeviceHandle, public std::enable_shared_from_this<HostDevice> {
 public:
  explicit HostDevice(int fd) : fd_(fd) {}
  // shutdown comes first so that the reader's blocked ReadFrame returns and the join can finish.
  // The descriptor is closed only after that, so the reader never reads from a reused descriptor
  // number.
  ~HostDevice() override {
    shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) {
      // The last reference may go away inside a completion callback on the reader itself.
      if (reader_.get_id() == std::this_thread::get_id()) {
        // A thread cannot join itself, so when the last reference dies on the reader it is
        // detached instead.
        reader_.detach();
      } else {
        reader_.join();
      }
    }
    close(fd_);
  }

  // The reader keeps the device alive until the host ends the connection (after Close, or when
  // the host goes away).
  void StartReader() {
    // shared_from_this requires the device to be owned by a shared_ptr already, as OpenHostDevice
    // ensures. Resetting here lets the last reference drop on this thread, which is the case the
    // destructor detaches for.
    reader_ = std::thread([self = shared_from_this()]() mutable {
      self->ReadLoop();
      self.reset();
    });
  }

  // The request goes into pending_ before its frame is sent, so a completion that races ahead is
  // still found. The call blocks until the reader records the host's acceptance for this wire id,
  // or until the connection breaks. It returns the acceptance status, and the completion itself
  // arrives later through done on the reader thread.
  int32_t Ioctl(uint32_t code, const std::vector<uint8_t>& input, uint32_t output_length,
                uint64_t request_id, IoCompletion done) override {
    uint64_t wire;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (broken_ || closed_) {
        IoResult result;
        result.status = kStatusInvalidHandle;
        done(result);
        return kStatusInvalidHandle;
      }
      // Wire ids are per connection and start at 1. They are kept apart from request_id, which the
      // caller may reuse and which Cancel matches on.
      wire = next_wire_++;
      pending_[wire] = Pending{request_id, std::move(done)};
    }
    // Ioctl frame body: wire id (u64), control code (u32), output length (u32), then the raw input
    // bytes.
    std::vector<uint8_t> body;
    PutU64(&body, wire);
    PutU32(&body, code);
    PutU32(&body, output_length);
    body.insert(body.end(), input.begin(), input.end());
    bool sent;
    {
      // Writes use their own mutex so that a blocking send never holds mutex_, which the reader
      // needs to record acceptances.
      std::lock_guard<std::mutex> lock(write_mutex_);
      sent = WriteFrame(fd_, FrameType::kIoctl, body);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!sent) broken_ = true;
    // After a failed send broken_ is already true, so this wait returns at once.
    changed_.wait(lock, [&] { return broken_ || accepted_.count(wire); });
    auto it = accepted_.find(wire);
    // The callback runs only on the path that removes its entry from pending_ under mutex_. If the
    // reader's sweep already took it, that sweep has failed it, and only the status is returned
    // here.
    if (it == accepted_.end()) {
      // The host went away before taking the request: fail it here.
      auto pending = pending_.find(wire);
      if (pending != pending_.end()) {
        IoCompletion callback = std::move(pending->second.done);
        pending_.erase(pending);
        // The lock is dropped before the callback so that the callback can call back into this
        // device without deadlocking on mutex_.
        lock.unlock();
        IoResult result;
        result.status = kStatusInvalidHandle;
        callback(result);
      }
      return kStatusInvalidHandle;
    }
    int32_t status = it->second;
    // The acceptance is erased once read, so accepted_ holds only acceptances that are still
    // awaited.
    accepted_.erase(it);
    return status;
  }

  // A request_id of 0 selects every pending request. Wire ids are gathered under mutex_ and then
  // sent under write_mutex_ alone. Any completion still comes back through the reader.
  void Cancel(uint64_t request_id) override {
    std::vector<uint64_t> wires;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [wire, pending] : pending_) {
        if (request_id == 0 || pending.request_id == request_id) wires.push_back(wire);
      }
    }
    std::lock_guard<std::mutex> lock(write_mutex_);
    for (uint64_t wire : wires) {
      std::vector<uint8_t> body;
      PutU64(&body, wire);
      WriteFrame(fd_, FrameType::kCancel, body);
    }
  }

  // kClose is sent at most once. From then on Ioctl fails at once with the invalid-handle status,
  // while requests already sent are still settled by the reader.
  void Close() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    std::lock_guard<std::mutex> lock(write_mutex_);
    WriteFrame(fd_, FrameType::kClose, {});
  }

  // True once the connection has broken, or once any completion has come back with the
  // invalid-handle status.
  bool Stale() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return broken_ || stale_;
  }

 private:
  struct Pending {
    uint64_t request_id;
    IoCompletion done;
  };

  void ReadLoop() {
    Frame frame;
    while (ReadFrame(fd_, &frame)) {
      BodyReader reader(frame.body);
      uint64_t wire = 0;
      // A body too short to hold a wire id is skipped, and frame types other than kAccepted and
      // kCompleted are ignored.
      if (!reader.U64(&wire)) continue;
      uint32_t status = 0;
      if (frame.type == FrameType::kAccepted) {
        reader.U32(&status);
        std::lock_guard<std::mutex> lock(mutex_);
        accepted_[wire] = static_cast<int32_t>(status);
        changed_.notify_all();
      } else if (frame.type == FrameType::kCompleted) {
        IoResult result;
        reader.U32(&status);
        reader.U64(&result.information);
        result.status = static_cast<int32_t>(status);
        result.output = reader.Rest();
        IoCompletion done;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          auto it = pending_.find(wire);
          // A completion whose wire id is no longer pending, because it was already failed, is
          // dropped.
          if (it == pending_.end()) continue;
          done = std::move(it->second.done);
          pending_.erase(it);
          if (result.status == kStatusInvalidHandle) stale_ = true;
        }
        // The completion runs without mutex_ held, on the reader thread.
        done(result);
      }
    }
    // The host closed the connection or went away: what is still pending fails.
    std::map<uint64_t, Pending> orphans;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      broken_ = true;
      // Swapping under the lock hands each remaining entry to this sweep alone. Its callback then
      // runs once, outside the lock.
      orphans.swap(pending_);
      changed_.notify_all();
    }
    for (auto& [wire, pending] : orphans) {
      IoResult result;
      result.status = kStatusInvalidHandle;
      pending.done(result);
    }
  }

  int fd_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::mutex write_mutex_;
  std::condition_variable changed_;
  // Wire id to the caller's request id and completion, for requests not yet completed or failed.
  std::map<uint64_t, Pending> pending_;
  // Wire id to the host's acceptance status, kept until the matching Ioctl reads it.
  std::map<uint64_t, int32_t> accepted_;
  uint64_t next_wire_ = 1;
  // Set once the connection fails and never cleared. It ends every wait in Ioctl.
  bool broken_ = false;
  bool stale_ = false;
  bool closed_ = false;
};

}  // namespace

// The open handshake runs synchronously on the new connection before any reader exists, so the
// kOpened reply is read here directly. The open body is the access mask (u32) followed by the name
// bytes with no terminator. Any transport failure, or a reply of another type, reports
// name-not-found.
OpenResult OpenHostDevice(const std::string& socket_path, const std::string& name,
                          uint32_t desired_access) {
  OpenResult result;
  result.status = kStatusNameNotFound;
  int fd = Connect(socket_path);
  if (fd < 0) return result;
  std::vector<uint8_t> body;
  PutU32(&body, desired_access);
  body.insert(body.end(), name.begin(), name.end());
  Frame reply;
  if (!WriteFrame(fd, FrameType::kOpen, body) || !ReadFrame(fd, &reply) ||
      reply.type != FrameType::kOpened) {
    close(fd);
    return result;
  }
  BodyReader reader(reply.body);
  uint32_t status = 0;
  reader.U32(&status);
  result.status = static_cast<int32_t>(status);
  if (result.status < 0) {
    close(fd);
    return result;
  }
  // The reader is started only once the device is owned by a shared_ptr, as StartReader requires.
  auto device = std::make_shared<HostDevice>(fd);
  device->StartReader();
  result.handle = device;
  return result;
}

// Splits on tabs and keeps empty fields, so "a\t" gives two fields. Only 9 fields, or 11 with the
// held flag and command line, are accepted. A numeric field that stoull, stoll or stoul cannot
// convert makes the call return false.
bool ParseHostProcessLine(const std::string& line, HostProcessRecord* record) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  if (fields.size() != 9 && fields.size() != 11) return false;
  try {
    record->pid = std::stoull(fields[0]);
    record->parent = std::stoull(fields[1]);
    record->creator = std::stoull(fields[2]);
    record->create_time = std::stoll(fields[3]);
    record->exited = fields[4] == "1";
    record->exit_status = static_cast<uint32_t>(std::stoul(fields[5]));
  } catch (...) {
    return false;
  }
  record->owner_sid = fields[6];
  record->nt_image = fields[7];
  record->win32_image = fields[8];
  if (fields.size() == 11) {
    record->held = fields[9] == "1";
    const std::string& hex = fields[10];
    // The command line is four lowercase hex digits per UTF-16 unit, most significant first:
    // "0041" builds 0x41, which is u'A'. Uppercase digits or a length that is not a multiple of 4
    // return false.
    if (hex.size() % 4 != 0) return false;
    record->command_line.clear();
    for (size_t i = 0; i < hex.size(); i += 4) {
      char16_t unit = 0;
      for (size_t j = 0; j < 4; ++j) {
        const char c = hex[i + j];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        unit = static_cast<char16_t>((unit << 4) | digit);
      }
      record->command_line.push_back(unit);
    }
  }
  return true;
}

// An empty reply gives an empty vector rather than nullopt. Lines that do not parse are skipped
// without notice.
std::optional<std::vector<HostProcessRecord>> ListHostProcesses(const std::string& socket_path) {
  std::string reply;
  if (!HostCommand(socket_path, "processes", &reply)) return std::nullopt;
  std::vector<HostProcessRecord> records;
  size_t start = 0;
  while (start < reply.size()) {
    size_t end = reply.find('\n', start);
    // A last line without a newline is still parsed. A trailing newline leaves start equal to the
    // reply size, which ends the loop.
    if (end == std::string::npos) end = reply.size();
    HostProcessRecord record;
    if (ParseHostProcessLine(reply.substr(start, end - start), &record)) records.push_back(record);
    start = end + 1;
  }
  return records;
}

std::optional<HostProcessRecord> GetHostProcess(const std::string& socket_path, uint64_t pid) {
  std::string reply;
  if (!HostCommand(socket_path, "process get " + std::to_string(pid), &reply)) return std::nullopt;
  HostProcessRecord record;
  // One trailing newline is removed first, since the parser would otherwise keep it in the last
  // field.
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  // A reply that does not parse as a record, such as an error text, yields a default record with
  // pid 0.
  if (!ParseHostProcessLine(reply, &record)) return HostProcessRecord{};
  return record;
}

// Each command uses a fresh connection, closed before returning. reply may be null, and it is
// written only when a kReply frame came back.
bool HostCommand(const std::string& socket_path, const std::string& line, std::string* reply) {
  int fd = Connect(socket_path);
  if (fd < 0) return false;
  std::vector<uint8_t> body(line.begin(), line.end());
  Frame frame;
  bool ok = WriteFrame(fd, FrameType::kCommand, body) && ReadFrame(fd, &frame) &&
            frame.type == FrameType::kReply;
  close(fd);
  if (ok && reply) *reply = std::string(frame.body.begin(), frame.body.end());
  return ok;
}

}  // namespace keelstone::wdk
