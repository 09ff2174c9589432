// FindFirstFileW / FindNextFileW / FindClose over a folder of the prefix. The listing is taken
// when the search starts; "." and ".." are listed as Windows lists them.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "compat/win32/handle_table.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/system_time.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {
// Fills `out` and returns the Windows attributes of a native path, or INVALID_FILE_ATTRIBUTES when
// it cannot.
DWORD AttributesOfPath(const std::string& native, struct stat* out);
}

namespace {

// Holds the whole listing built by FindFirstFileW. next indexes the entry FindNextFileW returns
// next.
class FindObject : public keelstone::win32::HandleObject {
 public:
  keelstone::win32::HandleKind Kind() const override { return keelstone::win32::HandleKind::kFind; }
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

// Case-insensitive match with "*" and "?", as the file system's name matching does.
bool Match(const wchar_t* pattern, const wchar_t* name) {
  // Folds only ASCII letters. Other characters must match exactly.
  auto lower = [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; };
  // star remembers the last "*" seen and resume the name position it currently absorbs up to, for
  // backtracking.
  const wchar_t* star = nullptr;
  const wchar_t* resume = nullptr;
  while (*name) {
    if (*pattern == L'*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == L'?' || (*pattern && lower(*pattern) == lower(*name))) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == L'*') ++pattern;
  // "*.*" matches names without a dot too.
  return *pattern == L'\0' || (pattern[0] == L'.' && pattern[1] == L'*' && pattern[2] == L'\0');
}

bool FillEntry(const std::string& folder, const std::string& name, WIN32_FIND_DATAW* out) {
  std::memset(out, 0, sizeof(*out));
  struct stat st;
  DWORD attrs = keelstone::win32::AttributesOfPath(folder + "/" + name, &st);
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  std::wstring wide = keelstone::win32::ToWide(name);
  // Names of MAX_PATH wide units or more do not fit cFileName, so the entry is skipped rather than
  // cut short.
  if (wide.size() >= MAX_PATH) return false;
  out->dwFileAttributes = attrs;
  out->ftCreationTime = keelstone::win32::ToFileTime(keelstone::win32::FileTimeFromTimespec(st.st_ctim));
  out->ftLastAccessTime = keelstone::win32::ToFileTime(keelstone::win32::FileTimeFromTimespec(st.st_atim));
  out->ftLastWriteTime = keelstone::win32::ToFileTime(keelstone::win32::FileTimeFromTimespec(st.st_mtim));
  // Only regular files report a size. Directories and other kinds report 0.
  uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  out->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  out->nFileSizeLow = static_cast<DWORD>(size);
  // Copies the terminating null as well. The length check above guarantees it fits.
  std::memcpy(out->cFileName, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  return true;
}

}  // namespace

extern "C" HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  if (lpFileName == nullptr || lpFindFileData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::wstring path = lpFileName;
  auto sep = path.find_last_of(L"\\/");
  // The folder keeps its trailing separator. A bare pattern such as "*.txt" searches ".".
  std::wstring folder = sep == std::wstring::npos ? L"." : path.substr(0, sep + 1);
  std::wstring pattern = sep == std::wstring::npos ? path : path.substr(sep + 1);
  // A path ending in a separator, such as "dir\\", has no pattern and finds nothing.
  if (pattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto resolved = keelstone::win32::ResolvePath(folder);
  if (resolved.kind != keelstone::win32::PathKind::kFile) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  DIR* dir = opendir(resolved.native.c_str());
  if (dir == nullptr) {
    // A missing folder or a non-folder component reports ERROR_PATH_NOT_FOUND. Other errno values
    // go through the general mapping.
    SetLastError(errno == ENOENT || errno == ENOTDIR
                     ? ERROR_PATH_NOT_FOUND
                     : keelstone::win32::Win32ErrorFromErrno(errno, resolved.native));
    return INVALID_HANDLE_VALUE;
  }
  auto find = std::make_shared<FindObject>();
  // Entries whose attributes cannot be read are dropped silently, and the rest keep readdir's
  // order.
  while (dirent* entry = readdir(dir)) {
    std::wstring name = keelstone::win32::ToWide(entry->d_name);
    if (!Match(pattern.c_str(), name.c_str())) continue;
    WIN32_FIND_DATAW data;
    if (FillEntry(resolved.native, entry->d_name, &data)) find->entries.push_back(data);
  }
  closedir(dir);
  // Returning here drops the last reference, so the empty FindObject is freed and no handle is
  // inserted.
  if (find->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *lpFindFileData = find->entries[0];
  // Entry 0 has already been returned to the caller.
  find->next = 1;
  return keelstone::win32::InsertHandle(find);
}

extern "C" BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  // A wrong or stale handle yields null with ERROR_INVALID_HANDLE set by the lookup.
  auto find = std::static_pointer_cast<FindObject>(
      keelstone::win32::LookupHandleOfKind(hFindFile, keelstone::win32::HandleKind::kFind));
  if (!find) return FALSE;
  if (find->next >= find->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *lpFindFileData = find->entries[find->next++];
  return TRUE;
}

extern "C" BOOL WINAPI FindClose(HANDLE hFindFile) {
  // The kind check makes FindClose refuse a handle of any other kind, which is left open.
  if (!keelstone::win32::LookupHandleOfKind(hFindFile, keelstone::win32::HandleKind::kFind)) {
    return FALSE;
  }
  return CloseHandle(hFindFile);
}
