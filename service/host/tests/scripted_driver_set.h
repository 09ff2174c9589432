#pragma once

// Three in-process drivers behind a real DriverClient and PolicyPusher, for the orchestrator's
// push road: each answers its version, takes SET_POLICY, START and STOP with a status the test
// sets, and every request is recorded in order.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/drivers/driver_client.h"
#include "service/drivers/policy_pusher.h"
#include "service/drivers/tests/scripted_device_io.h"
#include "service/host/orchestrator.h"

namespace keelstone::windows::test {

class ScriptedDriverSet {
 public:
  struct Driver {
    std::vector<uint8_t> version;
    std::atomic<DWORD> set_policy_status{0};
    std::atomic<DWORD> switch_status{0};
    // Every other request (statistics, agent-tree queries, scope marks, image facts); set before
    // the orchestrator calls. Empty: refused as an unknown request.
    DeviceAnswer other;
  };

  ScriptedDriverSet() {
    Of(DriverId::exec).version = BytesOf(DriverVersionReply{KS_EXEC_POLICY_MAGIC, 1, 0, 4, 1});
    Of(DriverId::fs).version = BytesOf(DriverVersionReply{KS_FS_POLICY_MAGIC, 1, 0, 2, 2});
    Of(DriverId::net).version = BytesOf(NetVersionReply{KS_NET_POLICY_MAGIC, 1, 1, 3, 1, 0});
    auto io = std::make_unique<ScriptedDeviceIo>();
    io_ = io.get();
    for (size_t i = 0; i < kDriverCount; ++i) {
      const auto id = static_cast<DriverId>(i);
      Driver* driver = &drivers_[i];
      io_->Of(id).answer = [driver, id](DWORD code, const std::vector<uint8_t>& in, uint8_t* out, DWORD out_len,
                                        DWORD* returned) -> DWORD {
        if (code == IoctlCodeFor(id, DriverOp::get_version)) return Reply(driver->version)(code, in, out, out_len, returned);
        if (code == IoctlCodeFor(id, DriverOp::set_policy)) return driver->set_policy_status.load();
        if (code == IoctlCodeFor(id, DriverOp::start) || code == IoctlCodeFor(id, DriverOp::stop)) {
          return driver->switch_status.load();
        }
        if (driver->other) return driver->other(code, in, out, out_len, returned);
        return ERROR_INVALID_FUNCTION;
      };
    }
    client_ = std::make_unique<DriverClient>(std::move(io));
    client_->Open();
    pusher_ = std::make_unique<PolicyPusher>(client_.get());
  }
  ~ScriptedDriverSet() { client_->CloseAll(); }

  Driver& Of(DriverId id) { return drivers_[static_cast<size_t>(id)]; }
  DriverClient* client() { return client_.get(); }

  // Also installs a resolver that answers at once with no addresses: no test waits on DNS.
  void Install(Orchestrator& orchestrator);
  static void Uninstall(Orchestrator& orchestrator) {
    orchestrator.SetPolicyPusherForTesting(nullptr);
    orchestrator.SetDriverClientForTesting(nullptr);
  }

  // "start net", "stop fs", ... in the order they were sent, from call `from` on.
  std::vector<std::string> Switches(size_t from = 0) {
    std::vector<std::string> out;
    const auto calls = io_->Calls();
    for (size_t i = from; i < calls.size(); ++i) {
      const char* name = calls[i].driver == DriverId::exec ? "exec" : calls[i].driver == DriverId::fs ? "fs" : "net";
      if (calls[i].code == IoctlCodeFor(calls[i].driver, DriverOp::start)) out.push_back(std::string("start ") + name);
      if (calls[i].code == IoctlCodeFor(calls[i].driver, DriverOp::stop)) out.push_back(std::string("stop ") + name);
    }
    return out;
  }
  // The blobs each SET_POLICY carried to `driver`, from call `from` on.
  std::vector<std::vector<uint8_t>> Blobs(DriverId driver, size_t from = 0) {
    std::vector<std::vector<uint8_t>> out;
    const auto calls = io_->Calls();
    for (size_t i = from; i < calls.size(); ++i) {
      if (calls[i].driver == driver && calls[i].code == IoctlCodeFor(driver, DriverOp::set_policy)) {
        out.push_back(calls[i].input);
      }
    }
    return out;
  }
  size_t CallCount() { return io_->Calls().size(); }

 private:
  Driver drivers_[kDriverCount];
  ScriptedDeviceIo* io_ = nullptr;
  std::unique_ptr<DriverClient> client_;
  std::unique_ptr<PolicyPusher> pusher_;
};

// A resolver that runs `during` (once per call, with the call's number) while "resolving".
class HookedResolver : public RuleHostResolver {
 public:
  explicit HookedResolver(std::function<void(int call)> during) : during_(std::move(during)) {}
  HostAddressMap Resolve(const std::vector<applist::NetworkRule>&) override {
    if (during_) during_(calls_++);
    return {};
  }

 private:
  std::function<void(int)> during_;
  int calls_ = 0;
};

// A started solo orchestrator's tick re-checks the drivers at once. Tests install their drivers
// after that first check, so that every push they see is one they caused.
inline void WaitForFirstTickGateCheck(const Orchestrator& orchestrator) {
  for (int i = 0; i < 30000 && orchestrator.solo_tick_running() && orchestrator.solo_tick_gate_checks() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline void ScriptedDriverSet::Install(Orchestrator& orchestrator) {
  WaitForFirstTickGateCheck(orchestrator);
  orchestrator.SetDriverClientForTesting(client_.get());
  orchestrator.SetPolicyPusherForTesting(pusher_.get());
  orchestrator.SetRuleHostResolverForTesting(std::make_unique<HookedResolver>(nullptr));
}

}  // namespace keelstone::windows::test
