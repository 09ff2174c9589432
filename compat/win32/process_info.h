#pragma once

// Processes as the process and token functions see them: a handle names a Linux pid.

#include <sys/types.h>

#include <string>

#include "compat/win32/handle_table.h"

namespace keelstone::win32 {

class ProcessObject : public HandleObject {
 public:
  ProcessObject(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~ProcessObject() override;
  HandleKind Kind() const override { return HandleKind::kProcess; }
  // Readable once the process has ended, so a process handle can be waited on.
  int WaitFd() const override { return pidfd_; }
  pid_t pid() const { return pid_; }
  // The uid that owns the process, and its program as a Windows path; processes of the
  // simulated machine (kernel_processes.h) answer from the kernel host's process table.
  virtual bool OwnerUid(uid_t* uid) const;
  virtual std::wstring ImageName() const;
  // The command line as UTF-16 units (a Linux process: its arguments joined by spaces).
  virtual std::u16string CommandLine() const;
  // A child this process started knows its exit code once it has ended: true with *code then
  // (STILL_ACTIVE while it runs). Other processes answer false.
  virtual bool ChildExitCode(DWORD* /*code*/) { return false; }

 private:
  pid_t pid_;
  int pidfd_;
};

// The real uid of a process (from /proc); false when the process does not exist.
bool ProcessUid(pid_t pid, uid_t* uid);
// The Linux path of a process's program; empty when unknown.
std::string ProcessImagePath(pid_t pid);

}  // namespace keelstone::win32
