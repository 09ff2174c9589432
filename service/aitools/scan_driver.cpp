/*
 * Runs one AI-tool scan in a fixed order. LoadMachine first reads the machine-wide managed sources
 * into a Machine and turns its error slots into scan errors. The managed-only checks then run
 * unless the budget is spent. Next, each account's home is opened, its home files and Codex
 * profiles are loaded, and its projects are collected and loaded. Per-tool errors are attributed
 * before the tool checks run. Every read and charge goes through FileAccess, whose exhaustion
 * stops further accounts and projects and marks the result incomplete. Normalize runs last.
 */
#include "service/aitools/scan_driver.h"

#include <optional>
#include <string_view>
#include <utility>

#include "core/base64.h"
#include "service/aitools/account_projects.h"
#include "service/aitools/claude_checks.h"
#include "service/aitools/codex_checks.h"
#include "service/aitools/cursor_checks.h"
#include "service/aitools/managed_sources.h"

namespace keelstone::aitools {
namespace {

constexpr std::string_view kProfileSuffix = ".config.toml";
// Machine-wide opens carry no account, hence id 0.
constexpr OpenSpec kMachineSpec{OpenKind::machine, 0};

ScanStopCheck ExhaustedCheck(FileAccess& files) {
  // The check captures `files` by reference and reads its state at each call, so it must not
  // outlive `files`.
  return ScanStopCheck{[&files] { return files.Exhausted(); }};
}

void LoadCodexFile(FileAccess& files, DirHandle& dir, std::string_view name, ConfigDocument& into,
                   ScanResult& result, Machine& machine) {
  into = LoadManagedFile(files, dir, name, Tool::codex, result, machine);
}

// Opens a machine folder; an open failure goes to the Codex primary slot.
std::unique_ptr<DirHandle> OpenCodexFolder(FileAccess& files, std::string_view folder, Machine& machine) {
  OpenResult opened = files.OpenRoot(folder, kMachineSpec);
  // Only a failed open records an error; a not-found folder returns null silently.
  if (opened.status == AccessStatus::failed) machine.codex_error.Set(opened.code);
  if (opened.status != AccessStatus::ok) return nullptr;
  return std::move(opened.dir);
}

// Requirements come from one of three places. A path error records its code and counts Codex as
// managed. Otherwise they come from the dedicated folder if one is named, or from the machine
// folder if not.
void LoadCodexMachineSources(FileAccess& files, const ScanPaths& paths, Machine& machine, ScanResult& result) {
  const bool path_error = paths.requirements_path_error.set;
  if (path_error) {
    result.managed_codex = true;
    machine.codex_error.Set(paths.requirements_path_error.code);
  } else if (!paths.codex_requirements_folder.empty()) {
    if (std::unique_ptr<DirHandle> folder = OpenCodexFolder(files, paths.codex_requirements_folder, machine)) {
      LoadCodexFile(files, *folder, paths.codex_requirements_file_name, machine.codex_requirements, result, machine);
    }
  }
  // The machine folder is opened whatever the requirements branch did.
  std::unique_ptr<DirHandle> folder = OpenCodexFolder(files, paths.codex_machine_folder, machine);
  if (!folder) return;
  // Requirements are read here only when no dedicated folder exists and no path error occurred, so
  // they are never loaded twice.
  if (!path_error && paths.codex_requirements_folder.empty()) {
    LoadCodexFile(files, *folder, paths.codex_requirements_file_name, machine.codex_requirements, result, machine);
  }
  LoadCodexFile(files, *folder, "config.toml", machine.codex_machine_config, result, machine);
  if (paths.read_managed_config_toml) {
    LoadCodexFile(files, *folder, "managed_config.toml", machine.codex_managed_config, result, machine);
  }
}

// A null document is recorded as a parse error. A parsed one is charged against the
// document-memory budget. When the charge is refused, the document is dropped with a budget error.
ConfigDocument ChargedDocument(FileAccess& files, ConfigDocument document, ErrorSlot& slot) {
  if (!document) {
    slot.Set(ErrorCode::parse_error);
    return nullptr;
  }
  if (!files.TakeBytes(DocumentBytes(*document))) {
    slot.Set(ErrorCode::budget);
    return nullptr;
  }
  return document;
}

// Managed-preference documents; only a platform that names the folder and passes a converter
// reaches this.
void LoadManagedPreferences(FileAccess& files, const ScanPaths& paths, const DocumentLoader& loader,
                            Machine& machine, ScanResult& result) {
  OpenResult opened = files.OpenRoot(paths.managed_preferences_folder, kMachineSpec);
  if (opened.status == AccessStatus::failed) {
    // The folder holds both tools' preference files, so an open failure is charged to both.
    machine.claude_error.Set(opened.code);
    machine.codex_error.Set(opened.code);
    return;
  }
  if (opened.status != AccessStatus::ok || !opened.dir) return;
  auto read = [&](std::string_view name, bool& managed, ErrorSlot& slot) -> ConfigDocument {
    ReadOutcome outcome = opened.dir->ReadFile(name);
    // A missing file leaves the tool unmarked. Any other outcome, including a failed read, marks
    // the tool as managed.
    if (outcome.status == AccessStatus::not_found) return nullptr;
    managed = true;
    if (outcome.status != AccessStatus::ok) {
      slot.Set(outcome.code);
      return nullptr;
    }
    return ChargedDocument(files, loader(outcome.text), slot);
  };
  machine.claude_policy = read("com.anthropic.claudecode.plist", result.managed_claude_code, machine.claude_error);
  // The policy document is kept, but an invalid managed-sources behaviour is recorded as
  // invalid_entry.
  if (machine.claude_policy && HasBadManagedSourcesBehavior(*machine.claude_policy)) {
    machine.claude_error.Set(ErrorCode::invalid_entry);
  }
  const ConfigDocument codex = read("com.openai.codex.plist", result.managed_codex, machine.codex_error);
  if (!codex || !codex->IsObject()) return;
  // The Codex document carries its two TOML files base64-encoded.
  const struct {
    const char* member;
    // A reference, so assigning entry.into writes straight into the Machine field.
    ConfigDocument& into;
  } embedded[] = {{"config_toml_base64", machine.codex_config_base64},
                  {"requirements_toml_base64", machine.codex_requirements_base64}};
  for (const auto& entry : embedded) {
    auto member = codex->FindMember(entry.member);
    // An absent member is skipped silently.
    if (member == codex->MemberEnd()) continue;
    std::string toml;
    // A non-string value or undecodable base64 records a parse error and moves to the next member.
    if (!member->value.IsString() ||
        !base64::Decode(std::string(member->value.GetString(), member->value.GetStringLength()), toml)) {
      machine.codex_error.Set(ErrorCode::parse_error);
      continue;
    }
    // A TOML parse failure or a refused budget charge is recorded on codex_error through
    // ChargedDocument.
    entry.into = ChargedDocument(files, ParseConfigText(toml, ConfigFormat::toml).document, machine.codex_error);
  }
}

void LoadCodexProfiles(FileAccess& files, DirHandle& home, const EntryScope& scope, HomeFiles& loaded,
                       ScanResult& result) {
  ListOutcome listed = home.List(".codex", kProfileSuffix);
  // A failed or truncated listing is recorded and marks the result incomplete. Any names that were
  // returned are still loaded.
  if (listed.status == AccessStatus::failed) {
    result.AddError(MakeScanError(scope, listed.code));
    result.complete = false;
  } else if (listed.truncated) {
    result.AddError(MakeScanError(scope, ErrorCode::budget));
    result.complete = false;
  }
  for (const std::string& name : listed.names) {
    // A file named exactly ".config.toml" would give an empty profile and is skipped.
    // "work.config.toml" gives profile "work".
    if (name.size() <= kProfileSuffix.size()) continue;
    // Profiles beyond kMaxCodexProfiles are not loaded, and the result is marked incomplete.
    if (loaded.codex_profiles.size() == kMaxCodexProfiles) {
      result.complete = false;
      break;
    }
    std::string profile = name.substr(0, name.size() - kProfileSuffix.size());
    // A profile name that is not printable UTF-8 within kMaxProjectBytes is skipped without an
    // error.
    if (!IsPrintableUtf8(profile, kMaxProjectBytes)) continue;
    loaded.codex_profiles.emplace_back(std::move(profile),
                                       LoadConfigFile(files, home, ".codex/" + name, ConfigFormat::toml));
  }
}

}  // namespace

Machine LoadMachine(FileAccess& files, const ScanPaths& paths, const DocumentLoader& loader, ScanResult& result) {
  Machine machine;
  LoadClaudeManagedFolder(files, paths.claude_managed_folder, machine, result);
  LoadCodexMachineSources(files, paths, machine, result);
  // Managed preferences need both a folder and a loader to convert their documents.
  if (!paths.managed_preferences_folder.empty() && loader) {
    LoadManagedPreferences(files, paths, loader, machine, result);
  }
  if (paths.claude_policy_reader) LoadClaudePolicyValue(paths.claude_policy_reader, files, machine, result);

  // Each slot that is set becomes one error in its tool's managed scope, errors first and then
  // warnings.
  const struct {
    const ErrorSlot& slot;
    Tool tool;
  } slots[] = {{machine.claude_error, Tool::claude_code},
               {machine.codex_error, Tool::codex},
               {machine.claude_warning, Tool::claude_code},
               {machine.codex_warning, Tool::codex}};
  for (const auto& entry : slots) {
    if (entry.slot.set) result.AddError(MakeScanError(MakeManagedEntryScope(entry.tool), entry.slot.code));
  }
  return machine;
}

HomeFiles LoadHomeFiles(FileAccess& files, DirHandle& home, const EntryScope& codex_listing_scope,
                        ScanResult& result) {
  HomeFiles loaded;
  loaded.claude_user_settings = LoadConfigFile(files, home, ".claude/settings.json", ConfigFormat::json);
  loaded.claude_state = LoadConfigFile(files, home, ".claude.json", ConfigFormat::json);
  loaded.codex_user_config = LoadConfigFile(files, home, ".codex/config.toml", ConfigFormat::toml);
  // Cursor files use the lenient JSON format, which allows comments and trailing commas.
  loaded.cursor_mcp = LoadConfigFile(files, home, ".cursor/mcp.json", ConfigFormat::json_with_comments);
  loaded.cursor_permissions = LoadConfigFile(files, home, ".cursor/permissions.json", ConfigFormat::json_with_comments);
  loaded.cursor_sandbox = LoadConfigFile(files, home, ".cursor/sandbox.json", ConfigFormat::json_with_comments);
  loaded.cursor_cli_config = LoadConfigFile(files, home, ".cursor/cli-config.json", ConfigFormat::json_with_comments);
  LoadCodexProfiles(files, home, codex_listing_scope, loaded, result);
  return loaded;
}

std::vector<ProjectFiles> LoadProjectFiles(FileAccess& files, const Account& account,
                                           const std::vector<ProjectDir>& projects, ScanResult& result) {
  std::vector<ProjectFiles> loaded;
  for (const ProjectDir& dir : projects) {
    // The budget is checked before each project. Once it is spent, the remaining projects are not
    // loaded and the result is incomplete.
    if (files.Exhausted()) {
      result.complete = false;
      break;
    }
    ProjectFiles project;
    project.dir = dir;
    OpenResult opened = files.OpenRoot(dir.path, OpenSpec{OpenKind::project, account.id});
    if (opened.status == AccessStatus::failed) {
      // The open failure stays on the project rather than in the result, so error attribution can
      // report it later.
      project.open_error.Set(opened.code);
    } else if (opened.status == AccessStatus::ok && opened.dir) {
      DirHandle& root = *opened.dir;
      project.claude_local_settings = LoadConfigFile(files, root, ".claude/settings.local.json", ConfigFormat::json);
      project.claude_project_settings = LoadConfigFile(files, root, ".claude/settings.json", ConfigFormat::json);
      project.project_mcp = LoadConfigFile(files, root, ".mcp.json", ConfigFormat::json);
      project.codex_project_config = LoadConfigFile(files, root, ".codex/config.toml", ConfigFormat::toml);
      project.cursor_mcp = LoadConfigFile(files, root, ".cursor/mcp.json", ConfigFormat::json_with_comments);
      project.cursor_permissions =
          LoadConfigFile(files, root, ".cursor/permissions.json", ConfigFormat::json_with_comments);
      project.cursor_sandbox = LoadConfigFile(files, root, ".cursor/sandbox.json", ConfigFormat::json_with_comments);
    }
    // Every project reached is kept, even one whose root could not be opened or was not found.
    loaded.push_back(std::move(project));
  }
  return loaded;
}

void ScanAccount(FileAccess& files, const Account& account, const Machine& machine, const ToolVersions& versions,
                 ScanResult& result) {
  OpenResult opened = files.OpenRoot(account.home, OpenSpec{OpenKind::home, account.id});
  // A missing home skips the account without any error.
  if (opened.status == AccessStatus::not_found) return;
  if (opened.status != AccessStatus::ok || !opened.dir) {
    // Any other failure is reported once per tool, and the result is marked incomplete.
    for (Tool tool : {Tool::claude_code, Tool::codex, Tool::cursor}) {
      result.AddError(MakeScanError(MakeEntryScope(tool, account.name, Origin::user, ""), opened.code));
    }
    result.complete = false;
    return;
  }
  const HomeFiles home =
      LoadHomeFiles(files, *opened.dir, MakeEntryScope(Tool::codex, account.name, Origin::user, ""), result);
  // Projects are found from the already loaded home files, so home loading must come first.
  const std::vector<ProjectDir> dirs = CollectAccountProjects(files, home, account.home, result);
  const std::vector<ProjectFiles> projects = LoadProjectFiles(files, account, dirs, result);
  // Errors are attributed before the budget check, so they are reported even when the checks below
  // are skipped.
  AttributeClaudeErrors(account, machine, home, projects, result);
  AttributeCodexErrors(account, machine, home, projects, result);
  AttributeCursorErrors(account, home, projects, result);
  const ScanStopCheck stop = ExhaustedCheck(files);
  // The tool checks are skipped once the budget is exhausted.
  if (stop.ShouldStop(result)) return;
  ScanAccountTools(account, machine, home, projects, versions, stop, result);
}

ScanResult Scan(FileAccess& files, const AccountList& accounts, const ScanPaths& paths, const DocumentLoader& loader) {
  ScanResult result;
  // The version sources are empty on Windows; another platform supplies its reader here.
  const ToolVersions versions = ReadToolVersions(paths, [](std::string_view) { return std::nullopt; });
  const Machine machine = LoadMachine(files, paths, loader, result);
  const ScanStopCheck stop = ExhaustedCheck(files);
  // The managed-only checks run once, before any account, and only while the budget lasts.
  if (!stop.ShouldStop(result)) {
    ScanClaudeManaged(machine, versions, result, stop);
    ScanCodexMachine(CodexMachineDocumentsOf(machine), versions.codex, result, stop);
  }
  for (const Account& account : accounts.accounts) {
    // An exhausted budget leaves the remaining accounts unscanned.
    if (files.Exhausted()) break;
    ScanAccount(files, account, machine, versions, result);
  }
  // The result is incomplete if the account list was incomplete or the budget ran out at any
  // point.
  if (accounts.incomplete || files.Exhausted()) result.complete = false;
  result.Normalize(versions);
  return result;
}

}  // namespace keelstone::aitools
