// The scanner's narrow, read-only view of the file system. The platform-neutral scan code sees
// only these two interfaces; every operation reports a status (and an error code on failure)
// instead of throwing, and a missing file is never an error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/aitools/scan_result.h"

namespace keelstone::aitools {

enum class AccessStatus : int32_t { ok = 0, not_found = 1, failed = 2 };

enum class OpenKind : int32_t {
  machine = 0,  // machine-wide managed locations
  home = 1,     // an account's profile folder
  project = 2,  // a project folder of an account
  install = 3,  // a tool's installation files; no owner checks
};

struct OpenSpec {
  OpenKind kind = OpenKind::machine;
  uint32_t account_id = 0;  // 1-based index into the owner records; 0 for none
};

// One per enumerated account; an account's id is the 1-based index of its record.
struct OwnerRecord {
  std::string sid;
  std::string home;
  bool is_admin = false;  // a direct member of the local Administrators group
};

struct ReadOutcome {
  AccessStatus status = AccessStatus::ok;
  ErrorCode code = ErrorCode::unreadable;
  std::string text;  // at most 1,048,576 bytes
  ErrorCode warning_code = ErrorCode::not_owned;
  bool warning = false;  // only for machine files whose ownership is weak
};

struct ListOutcome {
  AccessStatus status = AccessStatus::ok;
  ErrorCode code = ErrorCode::unreadable;
  std::vector<std::string> names;  // ascending byte order
  bool truncated = false;
};

struct ProbeOutcome {
  int32_t owner = -1;  // the owning account's id, 0 for a system owner, -1 for any other
  bool valid = false;
};

// An opened directory whose path was checked on the way.
class DirHandle {
 public:
  virtual ~DirHandle() = default;
  virtual ReadOutcome ReadFile(std::string_view relative_path) = 0;
  virtual ListOutcome List(std::string_view relative_dir, std::string_view suffix) = 0;
  virtual ProbeOutcome Probe(std::string_view name, bool* error) = 0;
};

struct OpenResult {
  AccessStatus status = AccessStatus::ok;
  ErrorCode code = ErrorCode::unreadable;
  std::unique_ptr<DirHandle> dir;  // set on success
};

class FileAccess {
 public:
  virtual ~FileAccess() = default;
  virtual OpenResult OpenRoot(std::string_view path, const OpenSpec& spec) = 0;
  virtual bool Exhausted() = 0;
  virtual bool TakeBytes(uint64_t count) = 0;
  virtual bool IsAbsolute(std::string_view path) = 0;
  virtual bool SamePath(std::string_view a, std::string_view b) = 0;
  virtual std::string PathKey(std::string_view path) = 0;
};

}  // namespace keelstone::aitools
