#pragma once

// An in-process IDriverEventBackend for the pump's quick tables: each driver is present or not,
// and a pended GET_EVENTS waits until the test hands its driver an answer (an error, bytes, and
// optionally a reply length of its own) or Cancel aborts it with ERROR_OPERATION_ABORTED.

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/drivers/device_io.h"

namespace keelstone::windows::test {

struct EventAnswer {
  DWORD error = 0;
  std::vector<uint8_t> bytes;
  std::optional<DWORD> returned;  // a reply length that differs from the bytes copied
};

class ScriptedEventBackend final : public IDriverEventBackend {
 public:
  void SetPresent(DriverId driver, bool present, DWORD open_error = ERROR_FILE_NOT_FOUND) {
    std::lock_guard<std::mutex> lock(mu_);
    present_[Index(driver)] = present;
    open_error_[Index(driver)] = open_error;
  }
  void Feed(DriverId driver, EventAnswer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[Index(driver)].push_back(std::move(answer));
    cv_.notify_all();
  }
  // The output buffer sizes of the driver's GET_EVENTS requests, in order.
  std::vector<DWORD> Requests(DriverId driver) {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_[Index(driver)];
  }
  bool Waiting(DriverId driver) {
    std::lock_guard<std::mutex> lock(mu_);
    for (uintptr_t handle : waiting_) {
      if (handles_.count(handle) != 0 && handles_[handle] == Index(driver)) return true;
    }
    return false;
  }
  size_t OpenHandles() {
    std::lock_guard<std::mutex> lock(mu_);
    return handles_.size();
  }

  DWORD Open(const wchar_t* path, HANDLE* handle) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < kDriverCount; ++i) {
      if (std::wstring(path) != DriverDevicePath(static_cast<DriverId>(i))) continue;
      if (!present_[i]) return open_error_[i];
      const uintptr_t value = ++next_handle_;
      handles_[value] = i;
      *handle = reinterpret_cast<HANDLE>(value);
      return 0;
    }
    return ERROR_FILE_NOT_FOUND;
  }

  DWORD WaitForIoctl(HANDLE handle, DWORD, void* out, DWORD out_len, DWORD* returned) override {
    const auto key = reinterpret_cast<uintptr_t>(handle);
    std::unique_lock<std::mutex> lock(mu_);
    *returned = 0;
    if (handles_.count(key) == 0) return ERROR_INVALID_HANDLE;
    const size_t driver = handles_[key];
    requests_[driver].push_back(out_len);
    waiting_.insert(key);
    cv_.wait(lock, [&] { return cancelled_.count(key) != 0 || !answers_[driver].empty(); });
    waiting_.erase(key);
    if (cancelled_.erase(key) != 0) return ERROR_OPERATION_ABORTED;
    EventAnswer answer = std::move(answers_[driver].front());
    answers_[driver].pop_front();
    const size_t copied = std::min<size_t>(answer.bytes.size(), out_len);
    if (copied > 0) std::memcpy(out, answer.bytes.data(), copied);
    *returned = answer.returned.value_or(static_cast<DWORD>(copied));
    return answer.error;
  }

  // Like CancelIoEx: only a request in progress is cancelled.
  void Cancel(HANDLE handle) override {
    std::lock_guard<std::mutex> lock(mu_);
    const auto key = reinterpret_cast<uintptr_t>(handle);
    if (waiting_.count(key) != 0) cancelled_.insert(key);
    cv_.notify_all();
  }

  void Close(HANDLE handle) override {
    std::lock_guard<std::mutex> lock(mu_);
    handles_.erase(reinterpret_cast<uintptr_t>(handle));
  }

 private:
  static size_t Index(DriverId driver) { return static_cast<size_t>(driver); }

  std::mutex mu_;
  std::condition_variable cv_;
  bool present_[kDriverCount] = {true, true, true};
  DWORD open_error_[kDriverCount] = {ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND};
  std::deque<EventAnswer> answers_[kDriverCount];
  std::vector<DWORD> requests_[kDriverCount];
  std::map<uintptr_t, size_t> handles_;
  std::set<uintptr_t> waiting_;
  std::set<uintptr_t> cancelled_;
  uintptr_t next_handle_ = 0x100;
};

}  // namespace keelstone::windows::test
