/*
 * Holds one handle, one opened flag and one open counter per driver, and guards them with a single
 * mutex. Each public call maps the DriverId to a table index with IndexOf, takes mu_, and sends
 * its request through IoctlWithReconnect. If the handle has gone stale, that function reopens the
 * device once and retries. Replies land in zeroed buffers, the byte count is clamped to the
 * buffer, and fields are read at fixed offsets only after the count shows they were returned.
 */
#include "service/drivers/driver_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace keelstone::windows {
namespace {

// Win32 error codes. IoctlWithReconnect treats 2 and 6 as a sign that the device went away.
constexpr DWORD kErrorFileNotFound = 2;
constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorInvalidData = 13;
constexpr DWORD kErrorInvalidFunction = 1;
constexpr DWORD kErrorInvalidParameter = 87;
// The largest tree-dump reply is a header plus the maximum row count. DumpAgentTree also demands
// an exact size match against the count the header gives.
constexpr size_t kDumpReplyBytes = sizeof(AgentTreeDumpHeader) + KS_AGENT_TREE_DUMP_MAX_ROWS * sizeof(AgentTreeRow);
// The refusal-latch reply is a fixed header area followed by one row per latch slot.
constexpr size_t kLatchReplyBytes = KS_APPLIST_LATCH_ROWS_OFFSET + KS_REFUSAL_LATCH_SLOTS * sizeof(RefusalLatchRow);

// memcpy makes unaligned reads from a byte buffer well-defined. Callers must first check that
// offset + sizeof(T) lies within the bytes returned.
template <typename T>
T Read(const uint8_t* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

// All ones means unknown, 0 means not started, and any other value, such as 1, means started.
StartedState StartedFrom(uint32_t value) {
  if (value == 0xFFFFFFFFu) return StartedState::unknown;
  return value == 0 ? StartedState::not_started : StartedState::started;
}

// The low byte names the driver; anything past the table is no driver.
std::optional<size_t> IndexOf(DriverId driver) {
  // An id whose low byte is 3 or more gives no index, and the public methods reject it before
  // taking the lock.
  const auto index = static_cast<size_t>(static_cast<uint8_t>(driver));
  if (index >= kDriverCount) return std::nullopt;
  return index;
}

// The policy generation in a GET_STATS reply of `n` bytes.
std::optional<uint64_t> GenerationFrom(size_t index, const uint8_t* reply, DWORD n) {
  switch (static_cast<DriverId>(index)) {
    case DriverId::exec:
      if (n >= 16) return Read<uint64_t>(reply, 8);
      break;
    case DriverId::fs:
      if (n >= sizeof(FsStatsReply) && Read<uint32_t>(reply, 64) >= KS_FS_STATS_LAYOUT_VERSION) {
        return Read<uint64_t>(reply, 68);
      }
      break;
    case DriverId::net:
      if (n >= 24) return Read<uint64_t>(reply, 16);
      break;
  }
  return std::nullopt;
}

}  // namespace

DriverClient::DriverClient() : DriverClient(std::make_unique<Win32DeviceIo>()) {}

DriverClient::DriverClient(std::unique_ptr<IDeviceIo> io) : io_(std::move(io)) {
  if (io_ == nullptr) {
    std::fputs("driver_client: IDeviceIo is null — aborting\n", stderr);
    std::abort();
  }
  // Handles start invalid. From here on opened_ alone decides whether a handle gets closed.
  for (auto& handle : handle_) handle = INVALID_HANDLE_VALUE;
}

DriverClient::~DriverClient() {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < kDriverCount; ++i) {
    if (opened_[i]) io_->Close(handle_[i]);
    handle_[i] = INVALID_HANDLE_VALUE;
    opened_[i] = false;
  }
}

// Devices already open are counted and not reopened. A failure on one driver is logged and the
// loop moves on to the others. For example, exec already open, fs failing and net opening gives 2,
// and only net's epoch grows.
int DriverClient::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  int count = 0;
  for (size_t i = 0; i < kDriverCount; ++i) {
    if (opened_[i]) {
      ++count;
      continue;
    }
    const wchar_t* path = DriverDevicePath(static_cast<DriverId>(i));
    HANDLE handle = INVALID_HANDLE_VALUE;
    const DWORD error = io_->Open(path, &handle);
    if (error != 0) {
      std::fprintf(stderr, "driver_client: Open(%ls) failed err=%lu (driver not loaded?)\n", path,
                   static_cast<unsigned long>(error));
      continue;
    }
    handle_[i] = handle;
    opened_[i] = true;
    open_epoch_[i].fetch_add(1);
    ++count;
  }
  return count;
}

// Leaves the epochs unchanged; the next successful Open or reconnect raises them.
void DriverClient::CloseAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < kDriverCount; ++i) {
    if (opened_[i]) io_->Close(handle_[i]);
    handle_[i] = INVALID_HANDLE_VALUE;
    opened_[i] = false;
  }
}

// Reads the atomic without mu_, so it returns at once even while another thread holds the lock. An
// id outside the table reads as 0.
uint64_t DriverClient::OpenEpoch(DriverId driver) const {
  const auto index = IndexOf(driver);
  return index ? open_epoch_[*index].load() : 0;
}

bool DriverClient::IsOpen(DriverId driver) {
  const auto index = IndexOf(driver);
  std::lock_guard<std::mutex> lock(mu_);
  return index && opened_[*index];
}

// The old handle is closed and the state cleared before reopening. A failed reopen therefore
// leaves the driver marked closed rather than holding a dead handle. The index must already be
// valid.
DWORD DriverClient::Reconnect(size_t index) {
  if (opened_[index]) io_->Close(handle_[index]);
  handle_[index] = INVALID_HANDLE_VALUE;
  opened_[index] = false;
  const wchar_t* path = DriverDevicePath(static_cast<DriverId>(index));
  HANDLE handle = INVALID_HANDLE_VALUE;
  const DWORD error = io_->Open(path, &handle);
  if (error != 0) {
    std::fprintf(stderr, "driver_client: Reconnect(%ls) failed err=%lu\n", path, static_cast<unsigned long>(error));
    return error;
  }
  handle_[index] = handle;
  opened_[index] = true;
  open_epoch_[index].fetch_add(1);
  return 0;
}

// With an open device, one attempt is made, and any result other than 2 or 6 is returned as is,
// success included. Otherwise the device is reopened and the request is sent once more. That
// second result is final. If the reopen itself fails, the caller gets the first error, or 6 for a
// device that was not open, not the open error. `returned` is zeroed before each attempt so a
// failed one leaves no stale count.
DWORD DriverClient::IoctlWithReconnect(size_t index, DriverOp op, const void* in, DWORD in_len, void* out,
                                       DWORD out_len, DWORD* returned) {
  DWORD local = 0;
  if (returned == nullptr) returned = &local;
  const DWORD code = IoctlCodeFor(static_cast<DriverId>(index), op);
  DWORD result = kErrorInvalidHandle;
  if (opened_[index]) {
    *returned = 0;
    result = io_->Ioctl(handle_[index], code, in, in_len, out, out_len, returned);
    if (result != kErrorInvalidHandle && result != kErrorFileNotFound) return result;
  }
  if (Reconnect(index) != 0) return result;
  *returned = 0;
  return io_->Ioctl(handle_[index], code, in, in_len, out, out_len, returned);
}

// Start and Stop carry neither input nor output buffers.
DWORD DriverClient::SimpleCommand(DriverId driver, DriverOp op) {
  const auto index = IndexOf(driver);
  if (!index) return kErrorInvalidParameter;
  std::lock_guard<std::mutex> lock(mu_);
  return IoctlWithReconnect(*index, op, nullptr, 0, nullptr, 0, nullptr);
}

DWORD DriverClient::SetPolicy(DriverId driver, const std::vector<uint8_t>& blob) {
  const auto index = IndexOf(driver);
  if (!index) return kErrorInvalidParameter;
  std::lock_guard<std::mutex> lock(mu_);
  // An empty blob goes out as a null buffer with length 0.
  return IoctlWithReconnect(*index, DriverOp::set_policy, blob.empty() ? nullptr : blob.data(),
                            static_cast<DWORD>(blob.size()), nullptr, 0, nullptr);
}

DWORD DriverClient::Start(DriverId driver) { return SimpleCommand(driver, DriverOp::start); }

DWORD DriverClient::Stop(DriverId driver) { return SimpleCommand(driver, DriverOp::stop); }

DWORD DriverClient::QueryStats(size_t index, std::array<uint8_t, kStatsReplyBytes>& reply, DWORD* returned) {
  // The buffer is zeroed so bytes the driver did not write read as zero. The caller holds mu_.
  reply.fill(0);
  return IoctlWithReconnect(index, DriverOp::get_stats, nullptr, 0, reply.data(), kStatsReplyBytes, returned);
}

// No value only when the device is not open; no reconnect is tried then. An invalid id or a failed
// query gives unknown. Fs keeps its started word at offset 60, so it needs 64 bytes; the others
// keep it at offset 0.
std::optional<StartedState> DriverClient::QueryStarted(DriverId driver) {
  const auto index = IndexOf(driver);
  if (!index) return StartedState::unknown;
  std::lock_guard<std::mutex> lock(mu_);
  if (!opened_[*index]) return std::nullopt;
  std::array<uint8_t, kStatsReplyBytes> reply;
  DWORD n = 0;
  if (QueryStats(*index, reply, &n) != 0) return StartedState::unknown;
  // A driver-reported count larger than the buffer is cut to the buffer size before any offset
  // check.
  n = n > kStatsReplyBytes ? static_cast<DWORD>(kStatsReplyBytes) : n;
  if (driver == DriverId::fs) return n >= 64 ? StartedFrom(Read<uint32_t>(reply.data(), 60)) : StartedState::unknown;
  return n >= 4 ? StartedFrom(Read<uint32_t>(reply.data(), 0)) : StartedState::unknown;
}

// Unlike QueryStarted and QueryStatus, this does not check opened_. Through IoctlWithReconnect it
// can open a device that was closed.
std::optional<uint64_t> DriverClient::QueryPolicyGeneration(DriverId driver) {
  const auto index = IndexOf(driver);
  if (!index) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  std::array<uint8_t, kStatsReplyBytes> reply;
  DWORD n = 0;
  if (QueryStats(*index, reply, &n) != 0) return std::nullopt;
  n = n > kStatsReplyBytes ? static_cast<DWORD>(kStatsReplyBytes) : n;
  return GenerationFrom(*index, reply.data(), n);
}

// Minimum lengths differ by driver. Exec needs 8 bytes, with a 32-bit drop count at 4. Net needs
// 16 bytes, with a 64-bit drop count at 8. Fs needs 8 bytes and leaves ring_drop_count empty; its
// started word needs 64 bytes and its buckets need 48.
std::optional<DriverStatus> DriverClient::QueryStatus(DriverId driver) {
  const auto index = IndexOf(driver);
  if (!index) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  if (!opened_[*index]) return std::nullopt;
  std::array<uint8_t, kStatsReplyBytes> reply;
  DWORD n = 0;
  if (QueryStats(*index, reply, &n) != 0) return std::nullopt;
  n = n > kStatsReplyBytes ? static_cast<DWORD>(kStatsReplyBytes) : n;
  const uint8_t* bytes = reply.data();
  DriverStatus status;
  switch (driver) {
    case DriverId::exec:
      if (n < 8) return std::nullopt;
      status.ring_drop_count = Read<uint32_t>(bytes, 4);
      status.started = StartedFrom(Read<uint32_t>(bytes, 0));
      break;
    case DriverId::fs:
      if (n < 8) return std::nullopt;
      status.started = n >= 64 ? StartedFrom(Read<uint32_t>(bytes, 60)) : StartedState::unknown;
      if (n >= 48) {
        // Eight 32-bit buckets run from offset 16 to 47; the last one, i = 7, reads bytes 44 to
        // 47, hence the check for 48.
        for (size_t i = 0; i < 8; ++i) status.name_info_fail_buckets[i] = Read<uint32_t>(bytes, 16 + 4 * i);
        status.has_name_info_fail_buckets = true;
      }
      break;
    case DriverId::net:
      if (n < 16) return std::nullopt;
      status.ring_drop_count = Read<uint64_t>(bytes, 8);
      status.started = StartedFrom(Read<uint32_t>(bytes, 0));
      break;
  }
  status.policy_generation = GenerationFrom(*index, bytes, n);
  return status;
}

// Serves the exec and fs drivers, which share one reply layout. A reply shorter than the struct
// gives no value.
std::optional<DriverVersionReply> DriverClient::QueryDriverVersionLocked(size_t index) {
  DriverVersionReply reply;
  std::memset(&reply, 0, sizeof reply);
  DWORD n = 0;
  if (IoctlWithReconnect(index, DriverOp::get_version, nullptr, 0, &reply, sizeof reply, &n) != 0 ||
      n < sizeof reply) {
    return std::nullopt;
  }
  // Only the low 16 bits of the revision are the patch number.
  reply.revision &= 0xFFFFu;
  return reply;
}

std::optional<NetVersionReply> DriverClient::QueryNetVersionLocked() {
  NetVersionReply reply;
  std::memset(&reply, 0, sizeof reply);
  DWORD n = 0;
  // The net driver answers GET_VERSION with its own reply type, so it has a separate reader.
  if (IoctlWithReconnect(static_cast<size_t>(DriverId::net), DriverOp::get_version, nullptr, 0, &reply,
                         sizeof reply, &n) != 0 ||
      n < sizeof reply) {
    return std::nullopt;
  }
  return reply;
}

std::optional<DriverVersionReply> DriverClient::QueryExecVersion() {
  std::lock_guard<std::mutex> lock(mu_);
  return QueryDriverVersionLocked(static_cast<size_t>(DriverId::exec));
}

std::optional<NetVersionReply> DriverClient::QueryNetVersion() {
  std::lock_guard<std::mutex> lock(mu_);
  return QueryNetVersionLocked();
}

// An invalid id gives false rather than no value. Each driver is checked against its own magic,
// major and minimum minor, and any id other than net or exec falls through to the fs constants.
std::optional<bool> DriverClient::ProbeAppListTreeCapability(DriverId driver) {
  const auto index = IndexOf(driver);
  if (!index) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (driver == DriverId::net) {
    const auto reply = QueryNetVersionLocked();
    if (!reply) return std::nullopt;
    return reply->magic == KS_NET_POLICY_MAGIC && reply->major == KS_NET_AGENT_TREE_MAJOR &&
           reply->minor >= KS_NET_AGENT_TREE_MIN_MINOR;
  }
  const auto reply = QueryDriverVersionLocked(*index);
  if (!reply) return std::nullopt;
  if (driver == DriverId::exec) {
    return reply->magic == KS_EXEC_POLICY_MAGIC && reply->major == KS_EXEC_AGENT_TREE_MAJOR &&
           reply->minor >= KS_EXEC_AGENT_TREE_MIN_MINOR;
  }
  return reply->magic == KS_FS_POLICY_MAGIC && reply->major == KS_FS_AGENT_TREE_MAJOR &&
         reply->minor >= KS_FS_AGENT_TREE_MIN_MINOR;
}

// A version that cannot be read counts as no support.
bool DriverClient::SupportsAppListTree(DriverId driver) { return ProbeAppListTreeCapability(driver).value_or(false); }

// Takes the lock through QueryNetVersion. A foreign magic gives false, not no value; otherwise the
// answer needs the agent-tree major and a minor of at least KS_NET_MANY_RULES_MIN_MINOR.
std::optional<bool> DriverClient::NetLiftsRuleCap() {
  const auto reply = QueryNetVersion();
  if (!reply) return std::nullopt;
  if (reply->magic != KS_NET_POLICY_MAGIC) return false;
  return reply->major == KS_NET_AGENT_TREE_MAJOR && reply->minor >= KS_NET_MANY_RULES_MIN_MINOR;
}

bool NetDriverSupportsLoopbackAction(DriverClient& client) {
  const auto reply = client.QueryNetVersion();
  return reply && reply->magic == KS_NET_POLICY_MAGIC && reply->major == KS_NET_AGENT_TREE_MAJOR &&
         reply->minor >= KS_NET_LOOPBACK_BYTE_MIN_MINOR;
}

// The counters are zeroed first, so every early return leaves zeros. An empty list returns 0 with
// no device call, even for an invalid id. Marks go out in batches of KS_SCOPE_MARKS_MAX: with a
// maximum of M, 2M+1 marks make three requests of M, M and 1. The first failing batch stops the
// loop, and the counters then hold only the earlier batches.
DWORD DriverClient::ApplyScopeMarks(DriverId driver, const std::vector<ScopeMark>& marks,
                                    ScopeMarkCounters* counters) {
  ScopeMarkCounters sums;
  std::memset(&sums, 0, sizeof sums);
  if (counters != nullptr) *counters = sums;
  if (marks.empty()) return 0;
  const auto index = IndexOf(driver);
  if (!index) return kErrorInvalidParameter;
  std::lock_guard<std::mutex> lock(mu_);
  DWORD result = 0;
  for (size_t first = 0; first < marks.size(); first += KS_SCOPE_MARKS_MAX) {
    const size_t k = std::min<size_t>(KS_SCOPE_MARKS_MAX, marks.size() - first);
    // Each request is a ScopeMarkRequest header holding the batch count, followed by that many
    // marks packed together.
    std::vector<uint8_t> input(sizeof(ScopeMarkRequest) + k * sizeof(ScopeMark), 0);
    const ScopeMarkRequest head{static_cast<uint32_t>(k), KS_SCOPE_MARKS_FLAG_EMIT_META};
    std::memcpy(input.data(), &head, sizeof head);
    std::memcpy(input.data() + sizeof head, marks.data() + first, k * sizeof(ScopeMark));
    ScopeMarkCounters reply;
    std::memset(&reply, 0, sizeof reply);
    DWORD n = 0;
    result = IoctlWithReconnect(*index, DriverOp::apply_scope_marks, input.data(), static_cast<DWORD>(input.size()),
                                &reply, sizeof reply, &n);
    if (result != 0) break;
    // A reply shorter than the counters adds nothing, but the batch still counts as sent.
    if (n >= sizeof reply) {
      sums.applied += reply.applied;
      sums.rejected_token += reply.rejected_token;
      sums.rejected_generation += reply.rejected_generation;
      sums.refused += reply.refused;
      sums.already += reply.already;
      sums.alloc_failed += reply.alloc_failed;
    }
  }
  if (counters != nullptr) *counters = sums;
  return result;
}

DWORD DriverClient::PushImageFacts(DriverId driver, const ImageFactsKey& key, const ImageFacts& facts) {
  const auto index = IndexOf(driver);
  if (!index) return kErrorInvalidParameter;
  // The caller's facts are copied so the zeroing below never touches them.
  PushImageFactsRequest request;
  request.key = key;
  request.facts = facts;
  // Reserved bytes and the tail of the thumbprint field past its 40 characters go out as zero.
  auto* bytes = reinterpret_cast<uint8_t*>(&request.facts);
  std::memset(bytes + 2, 0, 6);
  std::memset(bytes + 369, 0, 7);
  std::lock_guard<std::mutex> lock(mu_);
  return IoctlWithReconnect(*index, DriverOp::push_image_facts, &request, sizeof request, nullptr, 0, nullptr);
}

// `facts` is written only after a full-size reply and may be null. A short reply gives
// kErrorInvalidData.
DWORD DriverClient::QueryImageFacts(DriverId driver, const ImageFactsKey& key, ImageFacts* facts) {
  const auto index = IndexOf(driver);
  if (!index) return kErrorInvalidParameter;
  QueryAppListRequest request;
  std::memset(&request, 0, sizeof request);
  request.selector = KS_APPLIST_SELECTOR_IMAGE_FACTS;
  request.key = key;
  ImageFacts reply;
  std::memset(&reply, 0, sizeof reply);
  DWORD n = 0;
  std::lock_guard<std::mutex> lock(mu_);
  const DWORD result =
      IoctlWithReconnect(*index, DriverOp::query_applist, &request, sizeof request, &reply, sizeof reply, &n);
  if (result != 0) return result;
  if (n < sizeof reply) return kErrorInvalidData;
  if (facts != nullptr) *facts = reply;
  return 0;
}

// `rows` is cleared before any check, so a failure leaves it empty. A device that is not open is
// refused before any request is sent.
DWORD DriverClient::ReadRefusalLatch(DriverId driver, std::vector<RefusalLatchRow>* rows) {
  if (rows != nullptr) rows->clear();
  const auto index = IndexOf(driver);
  if (!index) return kErrorInvalidParameter;
  std::lock_guard<std::mutex> lock(mu_);
  if (!opened_[*index]) return kErrorInvalidHandle;
  QueryAppListRequest request;
  std::memset(&request, 0, sizeof request);
  request.selector = KS_APPLIST_SELECTOR_REFUSAL_LATCH;
  std::vector<uint8_t> reply(kLatchReplyBytes, 0);
  DWORD n = 0;
  const DWORD result = IoctlWithReconnect(*index, DriverOp::query_applist, &request, sizeof request, reply.data(),
                                          static_cast<DWORD>(reply.size()), &n);
  if (result != 0) return result;
  if (n > reply.size()) n = static_cast<DWORD>(reply.size());
  if (n < KS_APPLIST_LATCH_ROWS_OFFSET) return kErrorInvalidData;
  // The row count from the header is trusted only as far as the bytes allow. If the header says 50
  // but `n` holds the header area plus 3 rows, 3 rows are copied. The slot limit caps the count
  // further.
  size_t count = Read<uint32_t>(reply.data(), 0);
  count = std::min<size_t>(count, (n - KS_APPLIST_LATCH_ROWS_OFFSET) / sizeof(RefusalLatchRow));
  count = std::min<size_t>(count, KS_REFUSAL_LATCH_SLOTS);
  if (rows != nullptr) {
    rows->resize(count);
    if (count > 0) {
      std::memcpy(rows->data(), reply.data() + KS_APPLIST_LATCH_ROWS_OFFSET, count * sizeof(RefusalLatchRow));
    }
  }
  return 0;
}

// Only a full-size reply gives counts; the entries field becomes the node count.
std::optional<AgentTreeCounts> DriverClient::QueryAgentTreeCounts(DriverId driver) {
  const auto index = IndexOf(driver);
  if (!index) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  if (!opened_[*index]) return std::nullopt;
  QueryAppListRequest request;
  std::memset(&request, 0, sizeof request);
  request.selector = KS_APPLIST_SELECTOR_COUNTS;
  AppListCountsReply reply{};
  DWORD n = 0;
  if (IoctlWithReconnect(*index, DriverOp::query_applist, &request, sizeof request, &reply, sizeof reply, &n) != 0 ||
      n < sizeof reply) {
    return std::nullopt;
  }
  return AgentTreeCounts{reply.entries, reply.roots};
}

// Reads only from the exec driver. It first checks through GET_STATS that the driver has started,
// then asks for the dump. The epoch taken before both calls shows whether a reconnect happened
// between them.
AgentTreeDumpStatus DriverClient::DumpAgentTree(std::vector<AgentTreeRow>* rows, DWORD* error) {
  if (rows != nullptr) rows->clear();
  if (error != nullptr) *error = 0;
  const auto index = static_cast<size_t>(DriverId::exec);
  std::lock_guard<std::mutex> lock(mu_);
  if (!opened_[index]) return AgentTreeDumpStatus::not_open;
  const uint64_t epoch = open_epoch_[index].load();
  std::array<uint8_t, kStatsReplyBytes> stats;
  DWORD n = 0;
  DWORD result = QueryStats(index, stats, &n);
  if (result != 0) {
    if (error != nullptr) *error = result;
    // After a failure, opened_ shows whether the reconnect inside the query left the device
    // closed.
    return opened_[index] ? AgentTreeDumpStatus::error : AgentTreeDumpStatus::not_open;
  }
  if (n < 4) return AgentTreeDumpStatus::error;
  const uint32_t started = Read<uint32_t>(stats.data(), 0);
  if (started == 0xFFFFFFFFu) return AgentTreeDumpStatus::error;
  if (started == 0) return AgentTreeDumpStatus::not_started;

  // The selector followed by a zero word.
  const uint32_t request[2] = {KS_APPLIST_SELECTOR_TREE_DUMP, 0};
  std::vector<uint8_t> reply(kDumpReplyBytes, 0);
  n = 0;
  result = IoctlWithReconnect(index, DriverOp::query_applist, request, sizeof request, reply.data(),
                              static_cast<DWORD>(reply.size()), &n);
  if (result != 0) {
    if (error != nullptr) *error = result;
    // When a device that is still open rejects the request as an invalid parameter or function,
    // the driver is taken not to know the dump selector.
    if ((result == kErrorInvalidParameter || result == kErrorInvalidFunction) && opened_[index]) {
      return AgentTreeDumpStatus::unsupported;
    }
    return opened_[index] ? AgentTreeDumpStatus::error : AgentTreeDumpStatus::not_open;
  }
  // A reopened device between the two calls may have answered from a different tree.
  if (open_epoch_[index].load() != epoch) return AgentTreeDumpStatus::error;
  // A reply must hold at least the header and cannot exceed the buffer.
  if (n < sizeof(AgentTreeDumpHeader) || n > reply.size()) return AgentTreeDumpStatus::error;
  const uint32_t total = Read<uint32_t>(reply.data(), 0);
  const uint32_t count = Read<uint32_t>(reply.data(), 4);
  // A header whose total and count differ, or whose count is above the maximum, is reported as
  // inconsistent rather than as an error.
  if (total != count || count > KS_AGENT_TREE_DUMP_MAX_ROWS) return AgentTreeDumpStatus::inconsistent;
  // The length must match the count exactly. For example, 2 rows need the header plus 2 *
  // sizeof(AgentTreeRow) bytes, no more and no fewer.
  if (n != sizeof(AgentTreeDumpHeader) + static_cast<size_t>(count) * sizeof(AgentTreeRow)) {
    return AgentTreeDumpStatus::error;
  }
  if (rows != nullptr) {
    rows->resize(count);
    if (count > 0) std::memcpy(rows->data(), reply.data() + sizeof(AgentTreeDumpHeader), count * sizeof(AgentTreeRow));
  }
  return AgentTreeDumpStatus::ok;
}

}  // namespace keelstone::windows
