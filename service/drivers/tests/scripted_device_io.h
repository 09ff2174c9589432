#pragma once

// An in-process IDeviceIo for quick tables: each driver is present or absent, and "reloading" a
// driver makes its old handles fail with ERROR_INVALID_HANDLE as on a real unload. Requests are
// answered by a replaceable function per driver and logged in order.

#include <windows.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/drivers/device_io.h"

namespace keelstone::windows::test {

struct DeviceCall {
  DriverId driver;
  DWORD code;
  std::vector<uint8_t> input;
};

// Fills `out` (at most out_len bytes) and sets `returned`; answers a Win32 error.
using DeviceAnswer = std::function<DWORD(DWORD code, const std::vector<uint8_t>& in, uint8_t* out, DWORD out_len,
                                         DWORD* returned)>;

// An answer that copies `reply` (cut to the caller's buffer) and succeeds.
inline DeviceAnswer Reply(std::vector<uint8_t> reply) {
  return [reply](DWORD, const std::vector<uint8_t>&, uint8_t* out, DWORD out_len, DWORD* returned) -> DWORD {
    const DWORD n = static_cast<DWORD>(std::min<size_t>(reply.size(), out_len));
    if (n > 0) std::memcpy(out, reply.data(), n);
    *returned = n;
    return 0;
  };
}

template <typename T>
std::vector<uint8_t> BytesOf(const T& value, size_t size = sizeof(T)) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  bytes.resize(size, 0);
  return bytes;
}

class ScriptedDeviceIo final : public IDeviceIo {
 public:
  struct Driver {
    bool present = true;
    uint32_t load = 1;  // bumped by Reload: handles of an older load are stale
    DWORD open_error = ERROR_FILE_NOT_FOUND;
    DeviceAnswer answer = Reply({});
    int opens = 0;
  };

  Driver& Of(DriverId id) { return drivers_[static_cast<size_t>(id)]; }
  void Reload(DriverId id) {
    std::lock_guard<std::mutex> lock(mu_);
    ++Of(id).load;
  }
  std::vector<DeviceCall> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<DWORD> Codes() {
    std::vector<DWORD> codes;
    for (const auto& call : Calls()) codes.push_back(call.code);
    return codes;
  }

  DWORD Open(const wchar_t* path, HANDLE* handle) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < 3; ++i) {
      if (std::wstring(path) != DriverDevicePath(static_cast<DriverId>(i))) continue;
      Driver& driver = drivers_[i];
      ++driver.opens;
      if (!driver.present) return driver.open_error;
      const uintptr_t value = ++next_handle_;
      handles_[value] = {i, driver.load};
      *handle = reinterpret_cast<HANDLE>(value);
      return 0;
    }
    return ERROR_FILE_NOT_FOUND;
  }

  DWORD Ioctl(HANDLE handle, DWORD code, const void* in, DWORD in_len, void* out, DWORD out_len,
              DWORD* returned) override {
    DeviceAnswer answer;
    std::vector<uint8_t> input(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + (in ? in_len : 0));
    {
      std::lock_guard<std::mutex> lock(mu_);
      const auto found = handles_.find(reinterpret_cast<uintptr_t>(handle));
      if (found == handles_.end()) return ERROR_INVALID_HANDLE;
      Driver& driver = drivers_[found->second.first];
      if (!driver.present || driver.load != found->second.second) return ERROR_INVALID_HANDLE;
      calls_.push_back({static_cast<DriverId>(found->second.first), code, input});
      answer = driver.answer;
    }
    DWORD local = 0;
    if (returned == nullptr) returned = &local;
    *returned = 0;
    return answer(code, input, static_cast<uint8_t*>(out), out_len, returned);
  }

  void Close(HANDLE handle) override {
    std::lock_guard<std::mutex> lock(mu_);
    handles_.erase(reinterpret_cast<uintptr_t>(handle));
    ++closes_;
  }

 private:
  std::mutex mu_;
  Driver drivers_[3];
  std::map<uintptr_t, std::pair<size_t, uint32_t>> handles_;
  uintptr_t next_handle_ = 0x100;
  std::vector<DeviceCall> calls_;
  int closes_ = 0;
};

}  // namespace keelstone::windows::test
