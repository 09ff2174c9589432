/*
 * Sets up and runs the Windows scan. WinScanPaths fixes where to look, and reads the Codex
 * requirements location from the registry policy value while leaving the Claude policy read until
 * later. RunWinScan builds one ScanBudget and shares it with the admin lookup, account
 * enumeration, file access and account collection, so once the budget is exhausted every stage
 * stops. It keeps the accounts whose home folder exists, then hands them to the shared Scan. The
 * Claude policy reader keeps a reference to the WinSystem, so that system must outlive the
 * returned ScanPaths.
 */
#include "service/aitools/win_scan.h"

#include <cstring>
#include <utility>

#include "service/aitools/account_list.h"
#include "service/aitools/file_access.h"
#include "service/aitools/scan_budget.h"
#include "service/aitools/scan_driver.h"
#include "service/aitools/win_accounts.h"
#include "service/aitools/win_file_access.h"
#include "service/aitools/win_path.h"

namespace keelstone::aitools {
namespace {

constexpr wchar_t kClaudePolicyKey[] = L"SOFTWARE\\Policies\\ClaudeCode";
constexpr wchar_t kCodexPolicyKey[] = L"SOFTWARE\\Policies\\OpenAI\\Codex";

void ApplyRequirementsPath(WinSystem& system, ScanPaths& paths) {
  const RegistryValue value = system.QueryValue(kCodexPolicyKey, L"RequirementsPath");
  // A missing key or value, or any other failed read, leaves the default requirements location and
  // records no error.
  if (value.open_status != kWinSuccess || value.query_status != kWinSuccess) return;
  if (value.type != kRegSz && value.type != kRegExpandSz && value.type != kRegMultiSz) return;
  // Expandable data is taken as written, and a list works only when it holds one string: the NUL
  // between two strings makes the text an unusable path.
  const std::optional<std::string> text = RegistryTextToUtf8(value.data);
  const WinPath path = text ? ParseWinPath(*text) : WinPath{};
  if (path.kind == WinPathKind::unc) {
    paths.requirements_path_error.Set(ErrorCode::remote_fs);
    return;
  }
  if (path.kind != WinPathKind::drive || path.components.empty()) {
    paths.requirements_path_error.Set(ErrorCode::unreadable);
    return;
  }
  // "D:\cfg\req.toml" gives folder "D:\cfg" and file "req.toml", while "D:\req.toml" runs the loop
  // zero times and gives "D:\".
  std::string folder = std::string(1, path.drive) + ":\\";
  for (size_t i = 0; i + 1 < path.components.size(); ++i) {
    if (i != 0) folder += '\\';
    folder += path.components[i];
  }
  paths.codex_requirements_folder = std::move(folder);
  paths.codex_requirements_file_name = path.components.back();
}

}  // namespace

std::optional<std::string> RegistryTextToUtf8(const std::vector<uint8_t>& data) {
  // The bytes are the value's WCHARs as the registry stores them.
  std::wstring wide(data.size() / sizeof(wchar_t), L'\0');
  if (!wide.empty()) std::memcpy(wide.data(), data.data(), wide.size() * sizeof(wchar_t));
  while (!wide.empty() && wide.back() == L'\0') wide.pop_back();
  return Utf16ToUtf8(wide);
}

ManagedText ReadClaudePolicySettings(WinSystem& system) {
  ManagedText text;
  const RegistryValue value = system.QueryValue(kClaudePolicyKey, L"Settings");
  // A key-open failure takes precedence over the value query, and not-found from either one means
  // the setting is absent rather than an error.
  const uint32_t status = value.open_status != kWinSuccess ? value.open_status : value.query_status;
  if (status == kWinFileNotFound) {
    text.state = ManagedText::absent;
    return text;
  }
  text.state = ManagedText::error;
  if (status != kWinSuccess) {
    text.code = ErrorCode::unreadable;
    return text;
  }
  // Unlike the requirements path, a multi-string value is refused here as parse_error.
  if (value.type != kRegSz && value.type != kRegExpandSz) {
    text.code = ErrorCode::parse_error;
    return text;
  }
  std::optional<std::string> utf8 = RegistryTextToUtf8(value.data);
  if (!utf8) {
    text.code = ErrorCode::parse_error;
    return text;
  }
  // The size limit is applied to the converted UTF-8 bytes.
  if (utf8->size() > kMaxPolicyTextBytes) {
    text.code = ErrorCode::too_large;
    return text;
  }
  text.state = ManagedText::present;
  text.text = std::move(*utf8);
  return text;
}

ScanPaths WinScanPaths(WinSystem& system) {
  ScanPaths paths;
  paths.claude_managed_folder = "C:\\Program Files\\ClaudeCode";
  paths.codex_requirements_file_name = "requirements.toml";
  paths.read_managed_config_toml = true;
  if (std::optional<std::wstring> program_data = system.ProgramDataPath()) {
    if (std::optional<std::string> utf8 = Utf16ToUtf8(*program_data)) {
      std::string folder = std::move(*utf8);
      // Only one trailing separator is removed, so appending "\OpenAI\Codex" does not double it.
      if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
      paths.codex_machine_folder = folder + "\\OpenAI\\Codex";
    }
  } else {
    // This default is used only when ProgramDataPath returns nothing.
    paths.codex_machine_folder = "C:\\ProgramData\\OpenAI\\Codex";
  }
  // The registry is read only when the reader is called, not while the paths are built.
  paths.claude_policy_reader = [&system] { return ReadClaudePolicySettings(system); };
  ApplyRequirementsPath(system, paths);
  paths.read_managed_config_toml = false;
  return paths;
}

ScanResult RunWinScan(WinSystem& system, const ScanPaths& paths, const ShouldStopFn& should_stop) {
  ScanBudget budget(SteadyNanos, should_stop);
  const ExhaustedFn exhausted = [&budget] { return budget.IsExhausted(); };
  const std::optional<std::vector<std::string>> admins = CollectAdminSids(system, exhausted);
  AccountEnumeration enumeration = EnumerateWinAccounts(system, admins, exhausted);
  WinFileAccess files(budget, std::move(enumeration.owner_records), kListingEntryLimit);

  AccountList accounts;
  size_t next = 0;
  // Accounts are copied out in enumeration order, and the generator reports its end once the index
  // reaches the count.
  const AccountGenerator generator = [&](std::optional<Account>* out) {
    if (next == enumeration.accounts.size()) return kGeneratorEnd;
    *out = enumeration.accounts[next++];
    return kGeneratorContinue;
  };
  const AccountFilter filter = [&files](const Account& account) {
    // An account is dropped only when its home opens as not_found; any other failure keeps it, so
    // the scan can still report the error for it.
    return files.OpenRoot(account.home, OpenSpec{OpenKind::home, account.id}).status != AccessStatus::not_found;
  };
  CollectAccounts(accounts, generator, exhausted, filter, &files);
  // A partial enumeration marks the collected list incomplete as well.
  if (enumeration.incomplete) accounts.incomplete = true;
  return Scan(files, accounts, paths, DocumentLoader());
}

ScanResult DefaultAiToolScan(const ShouldStopFn& should_stop) {
  WinSystem& system = DefaultWinSystem();
  return RunWinScan(system, WinScanPaths(system), should_stop);
}

}  // namespace keelstone::aitools
