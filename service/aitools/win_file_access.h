// The scanner's guarded view of the Windows file system: every path is opened one component at a
// time relative to a folder already checked, through ntdll's NtCreateFile, never following links
// or other reparse points; remote, offline and cloud-backed storage is refused; owners are checked
// against the account being scanned; files above 1 MiB are refused; every open, read and byte is
// charged to the scan's budget.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/aitools/file_access.h"
#include "service/aitools/scan_budget.h"
#include "service/aitools/win_file_checks.h"

namespace keelstone::aitools {

inline constexpr uint32_t kMaxReadBytes = 1'048'576;

// An operating-system handle owned by one holder and closed when it goes.
class OsHandle {
 public:
  OsHandle() = default;
  explicit OsHandle(HANDLE handle) : handle_(handle) {}
  OsHandle(OsHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  OsHandle& operator=(OsHandle&& other) noexcept;
  OsHandle(const OsHandle&) = delete;
  OsHandle& operator=(const OsHandle&) = delete;
  ~OsHandle() { Reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void Reset();

 private:
  HANDLE handle_ = nullptr;
};

class WinFileAccess : public FileAccess {
 public:
  WinFileAccess(ScanBudget& budget, std::vector<OwnerRecord> owners, uint32_t entry_limit);

  OpenResult OpenRoot(std::string_view path, const OpenSpec& spec) override;
  bool Exhausted() override;
  bool TakeBytes(uint64_t count) override;
  bool IsAbsolute(std::string_view path) override;
  bool SamePath(std::string_view a, std::string_view b) override;
  std::string PathKey(std::string_view path) override;

 private:
  ScanBudget& budget_;
  std::vector<OwnerRecord> owners_;
  uint32_t entry_limit_;
};

class WinDirHandle : public DirHandle {
 public:
  // `path` is the folder's path text: "X:" then "\" and each component.
  WinDirHandle(ScanBudget& budget, const std::vector<OwnerRecord>& owners, uint32_t entry_limit,
               const OpenSpec& spec, OsHandle handle, std::string path);

  ReadOutcome ReadFile(std::string_view relative_path) override;
  ListOutcome List(std::string_view relative_dir, std::string_view suffix) override;
  ProbeOutcome Probe(std::string_view name, bool* error) override;

 private:
  // Opens and checks the first `count` components below this folder; *last receives the last
  // one opened (empty when count is 0), *path the path text so far.
  CheckResult Walk(const std::vector<std::string>& parts, const std::vector<std::wstring>& wide,
                   size_t count, OsHandle* last, std::string* path);
  bool BelowHome(const std::string& path) const;

  ScanBudget& budget_;
  const std::vector<OwnerRecord>& owners_;
  uint32_t entry_limit_;
  const OwnerRecord* record_;
  std::string account_sid_;
  OsHandle handle_;
  OpenSpec spec_;
  std::string path_;
};

}  // namespace keelstone::aitools
