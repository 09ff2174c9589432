#pragma once

// The elevated road of state changes: the control tool is found from the installer's registry
// value, started through the shell's "runas" verb with one command line per request, waited for
// without a time limit, and its exit code becomes an outcome. A policy save also writes the
// policy into an owner-only transient file whose path and SHA-256 the tool is handed.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/command_dispatcher.h"
#include "ui/ipc/outcomes.h"

namespace keelstone::ui::elevated {

enum class ElevatedErrorKind {
  kLocationUnresolved,
  kNotAbsoluteLocal,
  kReparsePoint,
  kNotRegularFile,
  kTransientDir,
  kDaclBuild,
  kTempfileWrite,
  kSha256,
  kSpawn,
};

// Why a request reached no decision: the kind's prefix followed by the text is what the user sees.
struct ElevatedError {
  ElevatedErrorKind kind = ElevatedErrorKind::kSpawn;
  std::string text;
  std::string Display() const;
};
const char* DisplayPrefix(ElevatedErrorKind kind);

template <typename T>
struct Result {
  std::optional<T> value;
  ElevatedError error;
  bool Ok() const { return value.has_value(); }
  static Result Success(T v) { return Result{std::optional<T>(std::move(v)), {}}; }
  static Result Failure(ElevatedErrorKind kind, std::string text) {
    return Result{std::nullopt, ElevatedError{kind, std::move(text)}};
  }
  static Result Failure(ElevatedError e) { return Result{std::nullopt, std::move(e)}; }
};

// HKLM\SOFTWARE\Brantlow\Ostrik "InstallLocation" (64-bit view) as the installer wrote it: a
// non-blank REG_SZ, decoded up to its first NUL (unpaired surrogates as U+FFFD), not trimmed.
// Nothing for every other case. Read anew on every call.
std::optional<std::string> read_install_location();

// Starts `exe` with `command_line` through "runas" in the tool's folder and waits for it:
// applied (exit 0), cancelled (the prompt declined) or failed with the exit code; errors are
// always of kind kSpawn.
Result<ipc::ElevatedOutcome> run_elevated(const std::string& exe, const std::string& command_line);

// SHA-256 as 64 lowercase hexadecimal digits.
Result<std::string> sha256_hex(std::string_view bytes);

// The owner-only security descriptor: one allowed entry, FILE_ALL_ACCESS for the process
// token's user, no inheritance; owner, group and SACL unset. Its buffers live as long as it does.
class OwnerOnlyDescriptor {
 public:
  static Result<OwnerOnlyDescriptor> Build();
  OwnerOnlyDescriptor(OwnerOnlyDescriptor&& other) noexcept;
  OwnerOnlyDescriptor& operator=(OwnerOnlyDescriptor&&) = delete;
  OwnerOnlyDescriptor(const OwnerOnlyDescriptor&) = delete;
  ~OwnerOnlyDescriptor();

  PSID Sid() const { return sid_; }
  PSECURITY_DESCRIPTOR Descriptor() { return &descriptor_; }
  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

 private:
  OwnerOnlyDescriptor() = default;
  PSID sid_ = nullptr;
  std::vector<uint8_t> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Sets the descriptor's DACL on the named file or folder as a protected DACL (inherited entries
// removed, no later inheritance); errors of kind kDaclBuild.
std::optional<ElevatedError> apply_owner_only_dacl(const std::string& path, OwnerOnlyDescriptor& descriptor);

// One access entry of an existing transient folder as the check sees it.
struct FolderAce {
  uint8_t type = 0;
  uint32_t mask = 0;
  const void* sid = nullptr;  // null or an invalid SID fails the owner comparison
};
inline constexpr uint32_t kFolderWriteMask = 0x501F01FF;  // FILE_ALL_ACCESS, GENERIC_WRITE, GENERIC_ALL
// The refusal text for a folder with these entries, or nothing when it may be reused.
std::optional<std::string> check_existing_folder_entries(std::span<const FolderAce> entries, const void* user_sid);

// A written transient policy file; destroying it deletes the file (a failed delete is ignored).
class TransientPolicyFile {
 public:
  TransientPolicyFile(std::string path, std::string sha256_hex)
      : path_(std::move(path)), sha256_hex_(std::move(sha256_hex)) {}
  TransientPolicyFile(TransientPolicyFile&& other) noexcept
      : path_(std::exchange(other.path_, std::string())), sha256_hex_(std::move(other.sha256_hex_)) {}
  TransientPolicyFile& operator=(TransientPolicyFile&&) = delete;
  TransientPolicyFile(const TransientPolicyFile&) = delete;
  ~TransientPolicyFile();

  const std::string& path() const { return path_; }
  const std::string& sha256_hex() const { return sha256_hex_; }
  // The same file with its hash; this value then owns nothing.
  TransientPolicyFile WithHash(std::string hash) && {
    return TransientPolicyFile(std::exchange(path_, std::string()), std::move(hash));
  }

 private:
  std::string path_;
  std::string sha256_hex_;
};

// %LOCALAPPDATA%\Ostrik\transient\policy-{pid}-{ns}.json with `content`, owner-only, after the
// folder was created (or checked and reused) and swept of other processes' *.json files.
Result<TransientPolicyFile> write_transient_policy(std::string_view content);
// The name a write in this process at `nanoseconds` since 1970 gets.
std::string transient_file_name(DWORD pid, int64_t nanoseconds);

// Command lines. The builders refuse (kSpawn with the refusal text) what the tool must not see.
std::string set_local_policy_line(const std::string& file_path, const std::string& hash, int64_t expected_version);
Result<std::string> break_glass_line(int64_t minutes);
Result<std::string> break_glass_settings_line(int64_t default_minutes, int64_t max_minutes);
Result<std::string> event_retention_line(int64_t days);
std::string update_settings_line(bool update_check, bool usage_ping);
Result<std::string> rule_library_fetch_line(std::string_view request_id);

// The blocking body of every elevated command but the policy save: find the tool, build the line
// (a refusal ends it), run it. A refusal or error becomes CtlError "elevation" with its display text.
using LineBuilder = std::function<Result<std::string>()>;
ipc::CtlResult<ipc::ElevatedOutcome> run_elevated_body(const LineBuilder& build_line);

// The policy save: tool, transient file, the set-local-policy line, the file deleted whatever the
// run gave, the exit code mapped (0 applied, 13 applied_partial, other rejected).
ipc::CtlResult<ipc::LocalPolicyWriteOutcome> save_local_policy(const std::string& policy_text,
                                                               int64_t expected_version);

// The blocking bodies of the twelve elevated commands, by command name.
std::vector<std::pair<std::string_view, PoolBody>> CommandBodies();

}  // namespace keelstone::ui::elevated
