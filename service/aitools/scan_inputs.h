// The records that carry one scan's inputs from the scan driver through the file loaders to the
// per-tool checks, and the one parser that turns a configuration file's text into a document.
// Every document, whatever its file format, is one rapidjson value tree shared read-only for the
// duration of the scan; TOML is converted into it with tables becoming objects.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/aitools/scan_result.h"

namespace keelstone::aitools {

using ConfigDocument = std::shared_ptr<const rapidjson::Document>;

enum class ConfigFormat : int { json = 0, json_with_comments = 1, toml = 2 };

// A managed setting held in the registry.
struct ManagedText {
  enum State : int { present = 0, absent = 1, error = 2 };
  State state = absent;
  ErrorCode code = ErrorCode::unreadable;  // meaningful for the error state
  std::string text;                        // UTF-8
};

// An error slot: set once, by the first writer.
struct ErrorSlot {
  ErrorCode code = ErrorCode::unreadable;
  bool set = false;
  void Set(ErrorCode value) {
    if (set) return;
    code = value;
    set = true;
  }
};

struct ScanPaths {
  std::string claude_managed_folder;
  std::string codex_machine_folder;
  std::string managed_preferences_folder;
  std::vector<std::string> claude_version_sources;  // package files
  std::string codex_version_source;
  std::string cursor_version_source;
  std::function<ManagedText()> claude_policy_reader;
  std::string codex_requirements_folder;
  std::string codex_requirements_file_name = "requirements.toml";
  ErrorSlot requirements_path_error;
  bool read_managed_config_toml = true;
};

// The outcome of loading one configuration file.
struct ReadResult {
  ConfigDocument document;  // none when the file is absent or failed
  bool present = false;     // the file exists, whether or not it could be read
  std::optional<ErrorCode> error;
  std::optional<ErrorCode> warning;
};

// The machine-wide sources of one scan.
struct Machine {
  ConfigDocument claude_policy;
  std::vector<ConfigDocument> claude_managed_files;  // in load order
  ConfigDocument claude_managed_mcp;
  ConfigDocument codex_config_base64;
  ConfigDocument codex_requirements_base64;
  ConfigDocument codex_managed_config;
  ConfigDocument codex_machine_config;
  ConfigDocument codex_requirements;
  ErrorSlot claude_error;
  ErrorSlot codex_error;
  ErrorSlot claude_warning;
  ErrorSlot codex_warning;
};

struct ProjectDir {
  std::string key;   // projects are identified by it
  std::string path;  // the first path text seen for it
  std::vector<std::string> aliases;  // every path text under which ".claude.json" lists it
  bool codex_trusted = false;
  bool claude_invalid = false;
  bool codex_invalid = false;
};

inline constexpr size_t kMaxCodexProfiles = 10;

struct HomeFiles {
  ReadResult claude_user_settings;  // ".claude/settings.json"
  ReadResult claude_state;          // ".claude.json"
  ReadResult codex_user_config;     // ".codex/config.toml"
  ReadResult cursor_mcp;            // ".cursor/mcp.json"
  ReadResult cursor_permissions;    // ".cursor/permissions.json"
  ReadResult cursor_sandbox;        // ".cursor/sandbox.json"
  ReadResult cursor_cli_config;     // ".cursor/cli-config.json"
  std::vector<std::pair<std::string, ReadResult>> codex_profiles;  // ".codex/<name>.config.toml"
};

struct ProjectFiles {
  ProjectDir dir;
  ErrorSlot open_error;
  ReadResult claude_local_settings;    // ".claude/settings.local.json"
  ReadResult claude_project_settings;  // ".claude/settings.json"
  ReadResult project_mcp;              // ".mcp.json"
  ReadResult codex_project_config;     // ".codex/config.toml"
  ReadResult cursor_mcp;               // ".cursor/mcp.json"
  ReadResult cursor_permissions;       // ".cursor/permissions.json"
  ReadResult cursor_sandbox;           // ".cursor/sandbox.json"
};

// Converts managed-preference documents; empty on Windows.
using DocumentLoader = std::function<ConfigDocument(std::string_view text)>;

// A TOML line with more dots than this is refused before parsing.
inline constexpr size_t kMaxTomlLineDots = 64;

struct ParsedConfig {
  ConfigDocument document;  // none on failure
  std::optional<ErrorCode> error;  // parse_error on failure
};

ParsedConfig ParseConfigText(std::string_view text, ConfigFormat format);

}  // namespace keelstone::aitools
