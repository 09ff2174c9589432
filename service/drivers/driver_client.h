#pragma once

// The service's one synchronous connection to the three drivers: a handle per driver, every
// command and query serialised behind one mutex, one reconnect per call when a device went away
// (driver unloaded and loaded again), and the drivers' replies parsed into values. Replies are
// outside input: a reply shorter than a field, or with counts beyond its bytes, gives no value
// (or the error the operation names) and nothing past the bytes returned is read.

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "driver/include/ks_abi.h"
#include "service/drivers/device_io.h"

namespace keelstone::windows {

enum class StartedState : uint8_t {
  not_started = 0,
  started = 1,
  unknown = 2,
};

struct DriverStatus {
  // Absent for the file driver, whose statistics carry no ring drop counter.
  std::optional<uint64_t> ring_drop_count;
  std::optional<uint64_t> policy_generation;
  StartedState started = StartedState::unknown;
  std::array<uint32_t, 8> name_info_fail_buckets{};
  bool has_name_info_fail_buckets = false;
};

struct AgentTreeCounts {
  uint32_t nodes = 0;
  uint32_t roots = 0;
};

enum class AgentTreeDumpStatus : uint8_t {
  ok = 0,
  not_started = 1,
  unsupported = 2,
  not_open = 3,
  inconsistent = 4,
  error = 5,
};

class DriverClient {
 public:
  // Over Win32DeviceIo.
  DriverClient();
  // Over the given back end; a null one aborts the process.
  explicit DriverClient(std::unique_ptr<IDeviceIo> io);
  ~DriverClient();
  DriverClient(const DriverClient&) = delete;
  DriverClient& operator=(const DriverClient&) = delete;

  // Opens every closed device it can; the number of devices open afterwards.
  int Open();
  void CloseAll();

  DWORD SetPolicy(DriverId driver, const std::vector<uint8_t>& blob);
  DWORD Start(DriverId driver);
  DWORD Stop(DriverId driver);

  std::optional<StartedState> QueryStarted(DriverId driver);
  std::optional<uint64_t> QueryPolicyGeneration(DriverId driver);
  std::optional<DriverStatus> QueryStatus(DriverId driver);
  std::optional<DriverVersionReply> QueryExecVersion();
  std::optional<NetVersionReply> QueryNetVersion();
  // No value when the version could not be read; false for a foreign magic or an older version.
  std::optional<bool> ProbeAppListTreeCapability(DriverId driver);
  bool SupportsAppListTree(DriverId driver);
  std::optional<bool> NetLiftsRuleCap();

  DWORD ApplyScopeMarks(DriverId driver, const std::vector<ScopeMark>& marks, ScopeMarkCounters* counters);
  DWORD PushImageFacts(DriverId driver, const ImageFactsKey& key, const ImageFacts& facts);
  DWORD QueryImageFacts(DriverId driver, const ImageFactsKey& key, ImageFacts* facts);
  DWORD ReadRefusalLatch(DriverId driver, std::vector<RefusalLatchRow>* rows);
  std::optional<AgentTreeCounts> QueryAgentTreeCounts(DriverId driver);
  // The exec driver's agent trees.
  AgentTreeDumpStatus DumpAgentTree(std::vector<AgentTreeRow>* rows, DWORD* error);

  // Grows by one on every successful open or reconnect of the driver's device.
  uint64_t OpenEpoch(DriverId driver) const;
  bool IsOpen(DriverId driver);

 private:
  static constexpr size_t kStatsReplyBytes = 128;

  // Both run with mu_ held.
  DWORD Reconnect(size_t index);
  DWORD IoctlWithReconnect(size_t index, DriverOp op, const void* in, DWORD in_len, void* out, DWORD out_len,
                           DWORD* returned);
  DWORD SimpleCommand(DriverId driver, DriverOp op);
  // GET_STATS into `reply`; the error, the reply length in `returned`.
  DWORD QueryStats(size_t index, std::array<uint8_t, kStatsReplyBytes>& reply, DWORD* returned);
  std::optional<DriverVersionReply> QueryDriverVersionLocked(size_t index);
  std::optional<NetVersionReply> QueryNetVersionLocked();

  std::mutex mu_;
  std::unique_ptr<IDeviceIo> io_;
  HANDLE handle_[kDriverCount];
  bool opened_[kDriverCount] = {false, false, false};
  std::atomic<uint64_t> open_epoch_[kDriverCount] = {0, 0, 0};
};

// The network driver takes the header byte for unmatched loopback flows (1.1 and later).
bool NetDriverSupportsLoopbackAction(DriverClient& client);

}  // namespace keelstone::windows
