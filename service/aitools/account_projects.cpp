/*
 * Gathers one account's project directories from the "projects" tables of the Claude state
 * document and the Codex user config. Names that the file access maps to the same path key are
 * merged, and each directory carries trust and invalid-entry flags. The ProjectDir values returned
 * here come back as the dir of each ProjectFiles. That dir feeds two steps: the Attribute*Errors
 * functions, which copy every file error to each report scope that reads the file, and
 * ScanAccountTools, which cuts the documents into per-tool inputs and runs the Claude, Codex and
 * Cursor passes in that order.
 */
#include "service/aitools/account_projects.h"

#include <string_view>
#include <utility>

#include "service/aitools/claude_checks.h"
#include "service/aitools/codex_checks.h"
#include "service/aitools/cursor_checks.h"

namespace keelstone::aitools {
namespace {

// Returns the "projects" value of any JSON type, so callers must still test IsObject. A missing
// document, a non-object document or an absent member gives null.
const rapidjson::Value* FindProjects(const ConfigDocument& document) {
  if (!document || !document->IsObject()) return nullptr;
  auto member = document->FindMember("projects");
  return member == document->MemberEnd() ? nullptr : &member->value;
}

std::optional<ErrorCode> SlotCode(const ErrorSlot& slot) {
  if (!slot.set) return std::nullopt;
  return slot.code;
}

std::optional<ErrorCode> InvalidIf(bool flag) {
  if (!flag) return std::nullopt;
  return ErrorCode::invalid_entry;
}

// Builds one account's report scopes. The user origin has an empty key, local and project scopes
// are keyed by the directory's path key, and profile scopes are always Codex and keyed by the
// profile name.
struct AccountScopes {
  std::string user;
  EntryScope User(Tool tool) const { return MakeEntryScope(tool, user, Origin::user, ""); }
  EntryScope Local(Tool tool, const ProjectFiles& p) const {
    return MakeEntryScope(tool, user, Origin::local, p.dir.key);
  }
  EntryScope Project(Tool tool, const ProjectFiles& p) const {
    return MakeEntryScope(tool, user, Origin::project, p.dir.key);
  }
  EntryScope Profile(const std::string& name) const {
    return MakeEntryScope(Tool::codex, user, Origin::profile, name);
  }
};

// Trust needs one alias whose entry is an object with hasTrustDialogAccepted set to the boolean
// true. A non-object entry or any other value of the flag does not count.
bool IsClaudeTrusted(const ProjectDir& dir, const std::map<std::string, const rapidjson::Value*>& entries) {
  for (const std::string& alias : dir.aliases) {
    auto found = entries.find(alias);
    if (found == entries.end() || !found->second->IsObject()) continue;
    auto accepted = found->second->FindMember("hasTrustDialogAccepted");
    if (accepted != found->second->MemberEnd() && accepted->value.IsBool() && accepted->value.GetBool()) return true;
  }
  return false;
}

}  // namespace

// The flag may be absent, null or a boolean; a string such as "yes" makes the entry invalid.
bool IsValidClaudeProjectEntry(const rapidjson::Value& value) {
  if (!value.IsObject()) return false;
  auto member = value.FindMember("hasTrustDialogAccepted");
  return member == value.MemberEnd() || member->value.IsNull() || member->value.IsBool();
}

// An absent trust_level is valid. Otherwise only the exact strings "trusted" and "untrusted" pass,
// so "Trusted" or a boolean fails.
bool IsValidCodexProjectEntry(const rapidjson::Value& value) {
  if (!value.IsObject()) return false;
  auto member = value.FindMember("trust_level");
  if (member == value.MemberEnd()) return true;
  if (!member->value.IsString()) return false;
  const std::string_view level(member->value.GetString(), member->value.GetStringLength());
  return level == "trusted" || level == "untrusted";
}

void CollectProjectKeys(const ConfigDocument& document, const ProjectEntryTest& valid, std::set<std::string>& keys,
                        std::set<std::string>& invalid, ScanResult& result) {
  const rapidjson::Value* projects = FindProjects(document);
  if (projects == nullptr) return;
  // A missing "projects" leaves the scan complete, but one of the wrong type marks it incomplete,
  // because its entries cannot be read.
  if (!projects->IsObject()) {
    result.complete = false;
    return;
  }
  for (auto member = projects->MemberBegin(); member != projects->MemberEnd(); ++member) {
    // The keys set holds each name once, even when the document repeats a member name.
    std::string key(member->name.GetString(), member->name.GetStringLength());
    keys.insert(key);
    if (valid(member->value)) {
      invalid.erase(key);
    } else {
      invalid.insert(std::move(key));
    }
  }
}

std::map<std::string, const rapidjson::Value*> MapClaudeProjectEntries(const ConfigDocument& state) {
  std::map<std::string, const rapidjson::Value*> entries;
  const rapidjson::Value* projects = FindProjects(state);
  if (projects == nullptr || !projects->IsObject()) return entries;
  for (auto member = projects->MemberBegin(); member != projects->MemberEnd(); ++member) {
    entries[std::string(member->name.GetString(), member->name.GetStringLength())] = &member->value;
  }
  return entries;
}

std::vector<ProjectDir> CollectAccountProjects(FileAccess& files, const HomeFiles& home, std::string_view home_path,
                                               ScanResult& result) {
  // Either file failing to load means its projects are unknown, so the result cannot be complete.
  if (home.claude_state.error || home.codex_user_config.error) result.complete = false;

  std::set<std::string> claude_keys, claude_invalid, codex_keys, codex_invalid;
  CollectProjectKeys(home.claude_state.document, IsValidClaudeProjectEntry, claude_keys, claude_invalid, result);
  CollectProjectKeys(home.codex_user_config.document, IsValidCodexProjectEntry, codex_keys, codex_invalid, result);
  std::set<std::string> codex_trusted;
  for (std::string& name : CodexTrustedProjects(home.codex_user_config.document, true)) {
    codex_trusted.insert(std::move(name));
  }

  // A project name must be absolute, must not be the account's home folder itself and must be
  // printable within kMaxProjectBytes.
  auto usable = [&](const std::string& name) {
    return files.IsAbsolute(name) && !files.SamePath(name, home_path) && IsPrintableUtf8(name, kMaxProjectBytes);
  };
  // Keyed by PathKey, so two spellings that the file access maps to one key become one ProjectDir.
  // std::map iteration then yields directories in key order.
  std::map<std::string, ProjectDir> by_key;
  for (const std::string& name : claude_keys) {
    if (!usable(name)) continue;
    std::string key = files.PathKey(name);
    ProjectDir& dir = by_key[key];
    dir.key = key;
    // The display path is the first Claude alias in set order. Codex names only supply a path when
    // no Claude alias exists, and they are never added to aliases, so Claude entries are looked up
    // only by Claude names.
    if (dir.aliases.empty()) dir.path = name;
    dir.aliases.push_back(name);
    // One invalid alias marks the whole directory invalid for Claude.
    if (claude_invalid.count(name) != 0) dir.claude_invalid = true;
  }
  for (const std::string& name : codex_keys) {
    if (!usable(name)) continue;
    std::string key = files.PathKey(name);
    ProjectDir& dir = by_key[key];
    dir.key = key;
    if (dir.path.empty()) dir.path = name;
    if (codex_trusted.count(name) != 0) dir.codex_trusted = true;
    if (codex_invalid.count(name) != 0) dir.codex_invalid = true;
  }

  std::vector<ProjectDir> projects;
  for (auto& entry : by_key) {
    // The cap is tested before each push, so a 101st key marks the result incomplete and the
    // directories past the first 100 in key order are dropped.
    if (projects.size() == kMaxAccountProjects) {
      result.complete = false;
      break;
    }
    projects.push_back(std::move(entry.second));
  }
  return projects;
}

// Stops at the first scope whose AddError returns false, so the remaining scopes of this call get
// no error.
void AddErrorForScopes(const std::vector<EntryScope>& scopes, const std::optional<ErrorCode>& code,
                       ScanResult& result) {
  if (!code) return;
  for (const EntryScope& scope : scopes) {
    if (!result.AddError(MakeScanError(scope, *code))) return;
  }
}

// Machine policy, user settings and state errors reach the user scope and every project's local
// and project scopes. Errors of a project's own files reach only that project's two scopes, and
// the project MCP file only its project scope. The machine and home errors are added before any
// project errors.
void AttributeClaudeErrors(const Account& account, const Machine& machine, const HomeFiles& home,
                           const std::vector<ProjectFiles>& projects, ScanResult& result) {
  const AccountScopes scopes{account.name};
  const Tool tool = Tool::claude_code;
  std::vector<EntryScope> all{scopes.User(tool)};
  for (const ProjectFiles& p : projects) {
    all.push_back(scopes.Local(tool, p));
    all.push_back(scopes.Project(tool, p));
  }
  AddErrorForScopes(all, SlotCode(machine.claude_error), result);
  AddErrorForScopes(all, home.claude_user_settings.error, result);
  AddErrorForScopes(all, home.claude_state.error, result);
  for (const ProjectFiles& p : projects) {
    const std::vector<EntryScope> both{scopes.Local(tool, p), scopes.Project(tool, p)};
    AddErrorForScopes(both, SlotCode(p.open_error), result);
    AddErrorForScopes(both, InvalidIf(p.dir.claude_invalid), result);
    AddErrorForScopes(both, p.claude_local_settings.error, result);
    AddErrorForScopes(both, p.claude_project_settings.error, result);
  }
  for (const ProjectFiles& p : projects) AddErrorForScopes({scopes.Project(tool, p)}, p.project_mcp.error, result);
}

// Codex scopes are the user scope, the trusted projects and every profile. Machine and user-config
// errors reach all of them, while a profile file's error reaches only that profile.
void AttributeCodexErrors(const Account& account, const Machine& machine, const HomeFiles& home,
                          const std::vector<ProjectFiles>& projects, ScanResult& result) {
  const AccountScopes scopes{account.name};
  const Tool tool = Tool::codex;
  std::vector<EntryScope> profiles;
  for (const auto& profile : home.codex_profiles) profiles.push_back(scopes.Profile(profile.first));

  std::vector<EntryScope> all{scopes.User(tool)};
  for (const ProjectFiles& p : projects) {
    if (p.dir.codex_trusted) all.push_back(scopes.Project(tool, p));
  }
  all.insert(all.end(), profiles.begin(), profiles.end());
  AddErrorForScopes(all, SlotCode(machine.codex_error), result);
  AddErrorForScopes(all, home.codex_user_config.error, result);

  for (const auto& profile : home.codex_profiles) {
    AddErrorForScopes({scopes.Profile(profile.first)}, profile.second.error, result);
  }
  // An invalid Codex entry is attributed to every project, trusted or not, and to every profile,
  // because the entry itself is read for every project.
  for (const ProjectFiles& p : projects) {
    std::vector<EntryScope> project_and_profiles{scopes.Project(tool, p)};
    project_and_profiles.insert(project_and_profiles.end(), profiles.begin(), profiles.end());
    AddErrorForScopes(project_and_profiles, InvalidIf(p.dir.codex_invalid), result);
  }
  // Open and project-config errors only matter for trusted projects, since only those have their
  // project config read.
  for (const ProjectFiles& p : projects) {
    if (!p.dir.codex_trusted) continue;
    std::vector<EntryScope> project_and_profiles{scopes.Project(tool, p)};
    project_and_profiles.insert(project_and_profiles.end(), profiles.begin(), profiles.end());
    AddErrorForScopes(project_and_profiles, SlotCode(p.open_error), result);
    AddErrorForScopes(project_and_profiles, p.codex_project_config.error, result);
  }
}

// The home permissions and sandbox files apply to the user and every project scope. The home MCP
// and CLI config files reach only the user scope, and each project's files reach only its own
// scope. Cursor gets no machine error here.
void AttributeCursorErrors(const Account& account, const HomeFiles& home, const std::vector<ProjectFiles>& projects,
                           ScanResult& result) {
  const AccountScopes scopes{account.name};
  const Tool tool = Tool::cursor;
  std::vector<EntryScope> all{scopes.User(tool)};
  for (const ProjectFiles& p : projects) all.push_back(scopes.Project(tool, p));
  AddErrorForScopes(all, home.cursor_permissions.error, result);
  AddErrorForScopes(all, home.cursor_sandbox.error, result);
  AddErrorForScopes({scopes.User(tool)}, home.cursor_mcp.error, result);
  AddErrorForScopes({scopes.User(tool)}, home.cursor_cli_config.error, result);
  for (const ProjectFiles& p : projects) {
    const std::vector<EntryScope> project{scopes.Project(tool, p)};
    AddErrorForScopes(project, SlotCode(p.open_error), result);
    AddErrorForScopes(project, p.cursor_mcp.error, result);
    AddErrorForScopes(project, p.cursor_permissions.error, result);
    AddErrorForScopes(project, p.cursor_sandbox.error, result);
  }
}

void ScanAccountTools(const Account& account, const Machine& machine, const HomeFiles& home,
                      const std::vector<ProjectFiles>& projects, const ToolVersions& versions,
                      const ScanStopCheck& stop, ScanResult& result) {
  // Built once per account; each project looks up its aliases in this map.
  const std::map<std::string, const rapidjson::Value*> entries = MapClaudeProjectEntries(home.claude_state.document);

  ClaudeAccountInput claude;
  claude.account = account.name;
  claude.user_settings = home.claude_user_settings.document;
  claude.state = home.claude_state.document;
  for (const ProjectFiles& p : projects) {
    ClaudeProject project;
    project.key = p.dir.key;
    for (const std::string& alias : p.dir.aliases) {
      auto found = entries.find(alias);
      // One slot per alias in alias order, null when the alias is missing or its entry is not an
      // object. ProjectDisabledMcpServers depends on that null.
      project.entries.push_back(found != entries.end() && found->second->IsObject() ? found->second : nullptr);
    }
    project.trusted = IsClaudeTrusted(p.dir, entries);
    project.local_settings = p.claude_local_settings.document;
    project.project_settings = p.claude_project_settings.document;
    project.project_mcp = p.project_mcp.document;
    claude.projects.push_back(std::move(project));
  }

  CodexAccountInput codex;
  codex.account = account.name;
  codex.user_config = home.codex_user_config.document;
  for (const auto& profile : home.codex_profiles) codex.profiles.emplace_back(profile.first, profile.second.document);
  for (const ProjectFiles& p : projects) {
    // Only trusted projects give Codex a project config to read.
    if (p.dir.codex_trusted) codex.trusted_projects.emplace_back(p.dir.key, p.codex_project_config.document);
  }

  CursorAccountInput cursor;
  cursor.account = account.name;
  cursor.mcp = home.cursor_mcp.document;
  cursor.permissions = home.cursor_permissions.document;
  cursor.sandbox = home.cursor_sandbox.document;
  cursor.cli_config = home.cursor_cli_config.document;
  for (const ProjectFiles& p : projects) {
    cursor.projects.push_back(
        CursorProject{p.dir.key, p.cursor_mcp.document, p.cursor_permissions.document, p.cursor_sandbox.document});
  }

  // Each pass checks `stop` itself, so a stop during Claude still lets Codex and Cursor return at
  // their first check.
  ScanClaudeAccount(machine, claude, versions, result, stop);
  ScanCodexAccount(CodexMachineDocumentsOf(machine), codex, versions.codex, result, stop);
  ScanCursorAccount(cursor, versions.cursor, result, stop);
}

}  // namespace keelstone::aitools
