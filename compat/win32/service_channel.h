#pragma once

// The channel between the stand-in service control manager and a service program: a Unix stream
// socket carrying fixed-header frames. The program finds its end through the environment variable
// OSTRIK_WIN_SCM_FD (a descriptor number); without it the program was not started by the service
// control manager.

#include <windows.h>

#include <cstdint>
#include <string>

namespace keelstone::win32 {

enum class ScmFrameType : uint32_t {
  kStart = 1,          // manager -> program: payload the service name (UTF-8)
  kControl = 2,        // manager -> program: a = control code
  kControlResult = 3,  // program -> manager: a = control code, b = the handler's answer
  kStatus = 4,         // program -> manager: payload one SERVICE_STATUS
  kServiceEnded = 5,   // program -> manager: the service's main function returned
};

struct ScmFrame {
  ScmFrameType type = ScmFrameType::kStart;
  uint32_t a = 0;
  uint32_t b = 0;
  std::string payload;
};

bool SendScmFrame(int fd, const ScmFrame& frame);
// Blocks for one frame; false at end of stream or on error.
bool ReceiveScmFrame(int fd, ScmFrame* frame);

// The program side's channel: the descriptor from the environment, unless a manager in this
// process set one (in-process service runs).
int ServiceProgramChannel();
void SetServiceProgramChannel(int fd);

}  // namespace keelstone::win32
