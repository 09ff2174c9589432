/*
 * Reads machine-wide managed configuration into parsed documents charged against the scan's byte
 * budget, and records the outcome on `Machine` and `ScanResult`. `LoadConfigFile` does the read,
 * parse and charge. `LoadManagedFile` wraps it for one tool: it picks the format, marks the tool
 * managed and routes error and warning codes into that tool's slots. `LoadClaudeManagedFolder`
 * calls it for the main file, each drop-in and the MCP file, in that order, and
 * `LoadClaudePolicyValue` applies the same parse-and-charge steps to text from a reader.
 */
#include "service/aitools/managed_sources.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace keelstone::aitools {
namespace {

// Any tool other than Codex maps to the Claude slots.
ErrorSlot& PrimarySlot(Tool tool, Machine& machine) {
  return tool == Tool::codex ? machine.codex_error : machine.claude_error;
}

ErrorSlot& WarningSlot(Tool tool, Machine& machine) {
  return tool == Tool::codex ? machine.codex_warning : machine.claude_warning;
}

constexpr std::string_view kDropInFolder = "managed-settings.d";

}  // namespace

// `GetAllocator` is reached through a non-const reference; only `Capacity` is read.
uint64_t DocumentBytes(const rapidjson::Document& document) {
  // The document's pool allocator is the only owner of its values' memory; its capacity is the
  // total of the blocks it took from the heap.
  return static_cast<uint64_t>(const_cast<rapidjson::Document&>(document).GetAllocator().Capacity());
}

// A null or string value passes; a number, bool, array or object is flagged. A non-object document
// or an absent member is not flagged.
bool HasBadManagedSourcesBehavior(const rapidjson::Value& document) {
  if (!document.IsObject()) return false;
  auto member = document.FindMember("managedSourcesBehavior");
  if (member == document.MemberEnd()) return false;
  return !member->value.IsNull() && !member->value.IsString();
}

ReadResult LoadConfigFile(FileAccess& files, DirHandle& dir, std::string_view name, ConfigFormat format) {
  ReadResult loaded;
  ReadOutcome read = dir.ReadFile(name);
  // A missing file leaves `present` false and sets no error, so absence is silent.
  if (read.status == AccessStatus::not_found) return loaded;
  loaded.present = true;
  if (read.status != AccessStatus::ok) {
    loaded.error = read.code;
    return loaded;
  }
  if (read.warning) loaded.warning = read.warning_code;
  ParsedConfig parsed = ParseConfigText(read.text, format);
  if (!parsed.document) {
    // A parse that gives no code of its own is reported as parse_error.
    loaded.error = parsed.error.value_or(ErrorCode::parse_error);
    return loaded;
  }
  // The charge comes only after a successful parse. A refused charge drops the document and
  // reports budget, so the file counts as present but yields nothing.
  if (!files.TakeBytes(DocumentBytes(*parsed.document))) {
    loaded.error = ErrorCode::budget;
    return loaded;
  }
  loaded.document = std::move(parsed.document);
  return loaded;
}

ConfigDocument LoadManagedFile(FileAccess& files, DirHandle& dir, std::string_view name, Tool tool,
                               ScanResult& result, Machine& machine) {
  const ConfigFormat format = tool == Tool::codex ? ConfigFormat::toml : ConfigFormat::json;
  ReadResult loaded = LoadConfigFile(files, dir, name, format);
  if (tool == Tool::codex) {
    // OR-ed, so one existing file keeps the tool marked managed even when later files are absent.
    result.managed_codex = result.managed_codex || loaded.present;
  } else {
    result.managed_claude_code = result.managed_claude_code || loaded.present;
  }
  if (loaded.error) PrimarySlot(tool, machine).Set(*loaded.error);
  if (loaded.warning) WarningSlot(tool, machine).Set(*loaded.warning);
  // The check runs only for Claude Code and only on a parsed document; the document is still
  // returned after invalid_entry is set.
  if (tool == Tool::claude_code && loaded.document && HasBadManagedSourcesBehavior(*loaded.document)) {
    PrimarySlot(tool, machine).Set(ErrorCode::invalid_entry);
  }
  return loaded.document;
}

void LoadClaudeManagedFolder(FileAccess& files, std::string_view folder, Machine& machine, ScanResult& result) {
  OpenResult opened = files.OpenRoot(folder, OpenSpec{OpenKind::machine, 0});
  // Only a failed open records a code; any other non-ok status or a missing handle returns
  // silently.
  if (opened.status == AccessStatus::failed) {
    machine.claude_error.Set(opened.code);
    return;
  }
  if (opened.status != AccessStatus::ok || !opened.dir) return;
  DirHandle& dir = *opened.dir;

  if (ConfigDocument main = LoadManagedFile(files, dir, "managed-settings.json", Tool::claude_code, result, machine)) {
    machine.claude_managed_files.push_back(std::move(main));
  }

  // A failed or cut listing is recorded, but the loop still loads whatever names came back; a cut
  // also clears `complete`.
  ListOutcome listed = dir.List(kDropInFolder, ".json");
  if (listed.status == AccessStatus::failed) {
    machine.claude_error.Set(listed.code);
  } else if (listed.truncated) {
    machine.claude_error.Set(ErrorCode::budget);
    result.complete = false;
  }
  for (const std::string& name : listed.names) {
    // Empty names and names starting with '.' are skipped.
    if (name.empty() || name.front() == '.') continue;
    std::string path(kDropInFolder);
    path += '/';
    path += name;
    if (ConfigDocument dropin = LoadManagedFile(files, dir, path, Tool::claude_code, result, machine)) {
      machine.claude_managed_files.push_back(std::move(dropin));
    }
  }

  // Assigned rather than appended, so this call always replaces `claude_managed_mcp`, with an
  // empty document when the file is absent or fails.
  machine.claude_managed_mcp = LoadManagedFile(files, dir, "managed-mcp.json", Tool::claude_code, result, machine);
}

void LoadClaudePolicyValue(const std::function<ManagedText()>& reader, FileAccess& files, Machine& machine,
                           ScanResult& result) {
  // An empty reader means there is no policy source to read.
  if (!reader) return;
  ManagedText value = reader();
  // Only an absent value leaves the tool unmarked; an error value still marks Claude Code managed.
  if (value.state == ManagedText::absent) return;
  result.managed_claude_code = true;
  ConfigDocument document;
  if (value.state == ManagedText::error) {
    machine.claude_error.Set(value.code);
  } else {
    ParsedConfig parsed = ParseConfigText(value.text, ConfigFormat::json);
    if (!parsed.document) {
      machine.claude_error.Set(ErrorCode::parse_error);
    } else if (!files.TakeBytes(DocumentBytes(*parsed.document))) {
      machine.claude_error.Set(ErrorCode::budget);
    } else {
      document = std::move(parsed.document);
    }
  }
  // Assigned on every path past the absent check, so a failed value leaves an empty document here.
  machine.claude_policy = document;
  if (document && HasBadManagedSourcesBehavior(*document)) machine.claude_error.Set(ErrorCode::invalid_entry);
}

}  // namespace keelstone::aitools
