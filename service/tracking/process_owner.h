#pragma once

// Who runs a process: the string SID of its token's user. The root index asks it once per agent
// root; the watch-list reply asks it for processes it reports.

#include <windows.h>

#include <cstdint>
#include <string>

namespace keelstone::windows {

// Owns a process handle (null: none) and closes it on every path.
class OwnedProcessHandle {
 public:
  explicit OwnedProcessHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedProcessHandle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  OwnedProcessHandle(const OwnedProcessHandle&) = delete;
  OwnedProcessHandle& operator=(const OwnedProcessHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// The "S-1-..." text of the process token's user; empty on any failure.
std::string QueryProcessUserSid(HANDLE process);
// The owner of (pid, creation time): empty when either is 0, the process does not open, or the
// pid now belongs to a process created at another time.
std::string ProcessOwnerSid(uint64_t pid, uint64_t create_time);

}  // namespace keelstone::windows
