#pragma once

// One run's talk with the service: the request envelope, the control pipe opened with its busy
// retry, one write, the reply read to the end, and the judgement of the reply envelope.

#include <windows.h>

#include <string>

#include "ctl/ctl_args.h"

namespace keelstone::ctl {

// Exit codes of a run.
enum CtlExit : int {
  kExitOk = 0,
  kExitUsage = 2,
  kExitPipeNotFound = 3,
  kExitOpenFailed = 4,
  kExitPipeBusy = 5,
  kExitWriteFailed = 6,
  kExitPayloadUnreadable = 7,
  kExitNotJsonObject = 8,
  kExitPolicyFileRefused = 9,
  kExitServiceRefused = 10,
  kExitMalformedReply = 11,
  kExitNotOk = 12,
  kExitPushFailed = 13,
};

// {"cmd":...,"body":...,"expected_hash":...,"expected_version":...}: members in this order,
// each only when given, no whitespace and no line feed.
std::string BuildRequestEnvelope(const CtlArgs& args);

// 0, 10, 11, 12 or 13 for the reply text.
int ResponseExitCode(const std::string& reply);
// Prints the reply as its exit code says (the compact body, or the malformed line and the text)
// and returns that code.
int PrintResponseEnvelope(const std::string& reply);

// Opens the control pipe at impersonation level, waiting out a busy pipe (10 attempts, 500 ms
// each): 0 with the handle, or 3 (no pipe), 4 (another error, in *error) or 5 (busy throughout).
int OpenControlPipeQuietly(HANDLE* pipe, unsigned long* error);
// The same with the message of a failure printed.
int OpenControlPipe(HANDLE* pipe);

// One silent exchange: opens the pipe, writes `request` in one write, reads the reply until the
// service closes its end. True when a non-empty reply was read.
bool CallServicePipe(const std::string& request, std::string* reply);

// The whole exchange for a parsed request: open, write, read, judge. Returns the exit code.
int RunPipeExchange(const CtlArgs& args);

}  // namespace keelstone::ctl
