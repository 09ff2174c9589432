#pragma once

// The control-pipe client: one connection per call to the service's control pipe, one JSON
// request, the whole reply read until the service closes, the reply envelope checked. The
// outcome is the reply's "body" (as compact JSON text, members sorted) or a CtlError.
//
// Before anything is written the client requires the pipe to be served by LocalSystem or the
// Administrators group, and it opens at identification level: the service reads only the
// caller's SID and integrity, and a pipe squatted by another account learns nothing and can
// impersonate no one.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "ui/elevated.h"
#include "ui/ipc/outcomes.h"
#include "ui/runtime/runtime.h"

namespace keelstone::ui::ipc {

struct CtlClientConfig {
  std::wstring pipe_path = L"\\\\.\\pipe\\ostrikctl";
  std::chrono::seconds io_timeout{30};
  uint64_t reply_cap = 16777216;
};

// An open pipe connection; closed when dropped.
class PipeConnection {
 public:
  PipeConnection() = default;
  explicit PipeConnection(HANDLE h) : handle_(h) {}
  PipeConnection(PipeConnection&& other) noexcept : handle_(other.Release()) {}
  PipeConnection& operator=(PipeConnection&& other) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;
  ~PipeConnection() { Close(); }

  HANDLE Get() const { return handle_; }
  void Close();
  HANDLE Release();

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// One overlapped read or write on `pipe` awaited on the run time; a stop cancels it. The Win32
// result code (0 on success) and the bytes moved.
struct PipeIoResult {
  DWORD error = ERROR_SUCCESS;
  DWORD bytes = 0;
};
Task<PipeIoResult> PipeRead(Runtime& rt, HANDLE pipe, char* buffer, DWORD size, std::stop_token stop = {});
Task<PipeIoResult> PipeWrite(Runtime& rt, HANDLE pipe, const char* data, DWORD size, std::stop_token stop = {});

namespace ctl_client {

constexpr int kConnectAttempts = 10;
constexpr std::chrono::milliseconds kBusyWait{500};

// {"cmd":verb} or {"body":...,"cmd":verb}; no newline.
std::string encode_request(std::string_view verb, const rapidjson::Value* body);
// The members of `args` with "cmd" set to the verb.
std::string encode_request_map(std::string_view verb, const rapidjson::Value& args);

// A stop ends the attempts on a busy pipe (transport error "connect: stopped").
Task<CtlResult<PipeConnection>> connect(Runtime& rt, const CtlClientConfig& config, std::stop_token stop = {});
Task<CtlResult<std::string>> write_and_read(Runtime& rt, HANDLE pipe, std::string request, uint64_t cap,
                                            std::stop_token stop = {});
Task<CtlResult<std::string>> exchange(Runtime& rt, const CtlClientConfig& config, std::string request);
CtlResult<std::string> parse_reply(std::string_view reply);

Task<CtlResult<std::string>> call(Runtime& rt, const CtlClientConfig& config, std::string verb,
                                  const rapidjson::Value* body);
Task<CtlResult<std::string>> call_request(Runtime& rt, const CtlClientConfig& config, std::string verb,
                                          const rapidjson::Value& args);

bool is_valid_request_id(std::string_view text);
// 1 to 64 bytes, each a lower-case ASCII letter, a digit or "-".
bool is_valid_group_key(std::string_view text);

// The path of ostrikctl.exe in the install folder, refused when the folder is not an absolute
// local path, when it or the tool is a reparse point, or when the tool is not a regular file.
elevated::Result<std::string> resolve_ctl_exe(const std::optional<std::string>& install_location);

// The rule-library lines of the elevated tool; a refused argument is a kSpawn error
// "rule library: invalid {group|request id|mode}", checked in that order.
elevated::Result<std::string> rule_library_add_line(std::string_view group, std::string_view request_id);
elevated::Result<std::string> rule_library_remove_line(std::string_view group, bool include_edited,
                                                       std::string_view request_id);
elevated::Result<std::string> rule_library_set_mode_line(std::string_view mode, std::string_view request_id);

}  // namespace ctl_client
}  // namespace keelstone::ui::ipc
