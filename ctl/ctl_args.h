#pragma once

// The command line of ostrikctl: the verb table, every flag with its checks and messages, the
// request body each verb builds, and the two payload readers. Parsing opens no pipe; it reads at
// most one payload file or standard input.

#include <windows.h>

#include <cstdint>
#include <string>

namespace keelstone::ctl {

// The parsed command line: help, an error, or a request.
struct CtlArgs {
  std::string verb;
  std::string body;  // a JSON object text
  bool has_body = false;
  std::string expected_hash;  // empty when --expected-hash was not given
  bool has_expected_version = false;
  int32_t expected_version = 0;
  bool verified_read = false;          // set-local-policy --file: the body comes from the verified read
  std::wstring policy_file_path;       // the --file argument as received
  bool show_help = false;
  bool is_error = false;
  int exit_code = 0;                   // with is_error: 2, 7 or 8
  std::string error_message;           // with is_error: printed behind "ostrikctl: "
};

// The verbs, searched in this order by exact comparison; null-terminated.
extern const char* const kVerbs[];

// The 54-line usage text, each line ended by a line feed.
extern const char kUsageText[];

CtlArgs ParseCtlArgs(int argc, const wchar_t* const* argv);

// Payloads larger than this are refused (exactly 1 MiB is accepted).
inline constexpr long long kPayloadLimit = 1048576;

// The whole file, refusing reparse points and files over 1 MiB; false with a reason.
bool ReadPayloadFile(const std::string& path, std::string* bytes, std::string* reason);
// Standard input to its end, at most 1 MiB; false with a reason.
bool ReadPayloadStdin(std::string* bytes, std::string* reason);
// True when `bytes` are exactly one JSON object (strict grammar, UTF-8, blanks around it).
bool IsWellFormedJsonObject(const std::string& bytes);

}  // namespace keelstone::ctl
