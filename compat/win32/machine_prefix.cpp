/*
 * Translates Windows paths into Linux paths under the machine prefix and back, and maps errno
 * values of file operations to Win32 errors. ResolvePath first classifies a path by its prefix
 * (pipe, device, network, drive, rooted or relative). For file paths, Components normalizes the
 * rest and JoinNative matches each existing name case-insensitively against the folder's entries.
 * MachineRoot is read on every call, so a testing override set through SetMachineRootForTesting
 * takes effect for every later translation, pipe folder and trust file.
 */
#include "compat/win32/machine_prefix.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "compat/win32/text.h"

namespace keelstone::win32 {

namespace {

// root_mu guards the override string. The string is allocated and never deleted, so it is never
// destroyed at exit.
std::mutex root_mu;
std::string& RootOverride() {
  static auto* root = new std::string();
  return *root;
}

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// Only `text` is lowered, so `prefix` must already be given in lower case.
bool StartsWithInsensitive(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && AsciiLower(text.substr(0, prefix.size())) == prefix;
}

// Splits on either separator and resolves "." and ".." without leaving the root.
std::vector<std::wstring> Components(std::wstring_view rest) {
  std::vector<std::wstring> parts;
  std::wstring current;
  // Empty names from doubled separators and "." are dropped, and ".." pops one name but never
  // below the start. Example: "\a\..\..\b\.\c" gives [b, c].
  auto flush = [&] {
    if (current.empty() || current == L".") {
    } else if (current == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(current);
    }
    current.clear();
  };
  for (wchar_t c : rest) {
    if (IsSep(c)) {
      flush();
    } else {
      current.push_back(c);
    }
  }
  flush();
  return parts;
}

// Folds letter case the way file names compare: ASCII, Latin-1 and basic Cyrillic letters.
wchar_t FoldCase(wchar_t c) {
  // 0xD7 lies in the upper-case Latin-1 range but is not a letter, so it is skipped. Cyrillic
  // 0x410–0x42F fold by 0x20 and 0x400–0x40F by 0x50; for example, 0x401 becomes 0x451.
  if ((c >= L'A' && c <= L'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

bool SameNameIgnoringCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

// The entry of `folder` whose name equals `name` but for letter case; empty when none does.
std::string FindEntryIgnoringCase(const std::string& folder, const std::wstring& name) {
  // An empty folder means a relative path, so the working folder is scanned. When several entries
  // differ only in case, the first one readdir returns wins.
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return std::string();
  std::string found;
  while (dirent* entry = readdir(dir)) {
    if (SameNameIgnoringCase(ToWide(entry->d_name), name)) {
      found = entry->d_name;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Joins the components below `base`. Names compare case-insensitively, as in the Win32
// subsystem: a component that exists under another letter case is taken with the case it has on
// disk, so that lookups, create-new conflicts and moves see one name; a missing one keeps the
// case it was given (a new file keeps the case it was created with). *as_given receives the
// same path with the final component exactly as given.
std::string JoinNative(const std::string& base, const std::vector<std::wstring>& parts,
                       std::string* as_given = nullptr) {
  std::string out = base;
  std::string parent = base;
  bool exists = true;
  // Once a component is missing, nothing below it can exist, so the remaining components skip the
  // disk checks. lstat lets a dangling symbolic link still count as existing under its own
  // spelling.
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string name = ToUtf8(parts[i]);
    std::string path = out.empty() ? name : out + '/' + name;
    parent = out;
    if (exists) {
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) {
        std::string on_disk = FindEntryIgnoringCase(out, parts[i]);
        if (on_disk.empty()) {
          exists = false;
        } else {
          path = out.empty() ? on_disk : out + '/' + on_disk;
        }
      }
    }
    // The final name keeps the caller's spelling, while its parent keeps the case found on disk.
    if (as_given != nullptr && i + 1 == parts.size()) {
      *as_given = parent.empty() ? name : parent + '/' + name;
    }
    out = std::move(path);
  }
  // With no components, both results are the base itself, for example "<root>/c" for "C:\".
  if (as_given != nullptr && parts.empty()) *as_given = out;
  return out;
}

}  // namespace

std::string MachineRoot() {
  {
    std::lock_guard<std::mutex> lock(root_mu);
    // The lock is released before getenv, and an override wins over the environment.
    if (!RootOverride().empty()) return RootOverride();
  }
  const char* env = std::getenv("OSTRIK_WIN_ROOT");
  if (env != nullptr && *env != '\0') {
    std::string root = env;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
  }
  return "/var/lib/ostrik-win";
}

void SetMachineRootForTesting(const std::string& root) {
  std::lock_guard<std::mutex> lock(root_mu);
  RootOverride() = root;
}

std::string TrustedRootsFile() { return MachineRoot() + "/trust/roots.pem"; }

ResolvedPath ResolvePath(std::wstring_view path) {
  ResolvedPath out;
  if (path.empty()) return out;
  if (StartsWithInsensitive(path, L"\\\\?\\") || StartsWithInsensitive(path, L"\\??\\")) {
    path.remove_prefix(4);
    if (StartsWithInsensitive(path, L"unc\\")) return out;
  } else if (StartsWithInsensitive(path, L"\\\\.\\")) {
    std::wstring_view rest = path.substr(4);
    if (StartsWithInsensitive(rest, L"pipe\\")) {
      // "pipe\" is five characters long, so "\\.\pipe\" with no name after it is invalid.
      out.kind = rest.size() > 5 ? PathKind::kPipe : PathKind::kInvalid;
      out.name = std::wstring(rest.substr(5));
      return out;
    }
    if (rest.empty()) return out;
    out.kind = PathKind::kDevice;
    out.name = std::wstring(rest);
    return out;
  } else if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) {
    return out;  // network paths do not exist on this machine
  }
  out.kind = PathKind::kFile;
  if (path.size() >= 2 && path[1] == L':' &&
      ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'))) {
    // OR-ing with 0x20 lowers the ASCII letter, so "D:\x" becomes "<root>/d/x". "D:x" is also
    // rooted at the drive.
    char drive = static_cast<char>(path[0] | 0x20);
    out.native = JoinNative(MachineRoot() + "/" + std::string(1, drive), Components(path.substr(2)),
                            &out.native_as_given);
    return out;
  }
  // A rooted path without a drive belongs to drive C:.
  if (IsSep(path[0])) {
    out.native = JoinNative(MachineRoot() + "/c", Components(path), &out.native_as_given);
    return out;
  }
  out.native = JoinNative(std::string(), Components(path), &out.native_as_given);
  // A relative path that normalizes to nothing, such as "a\..", becomes ".".
  if (out.native.empty()) out.native = out.native_as_given = ".";
  return out;
}

std::wstring WindowsPathFromNative(const std::string& native) {
  std::string root = MachineRoot() + "/";
  // The character after the drive letter must be the end or '/'. Thus "<root>/d/x" becomes "D:\x"
  // and "<root>/d" becomes "D:\", while "<root>/pipe" is returned unchanged.
  if (native.size() >= root.size() + 1 && native.compare(0, root.size(), root) == 0) {
    char drive = native[root.size()];
    bool at_end = native.size() == root.size() + 1;
    if (drive >= 'a' && drive <= 'z' && (at_end || native[root.size() + 1] == '/')) {
      std::wstring out;
      out.push_back(static_cast<wchar_t>(drive - 'a' + 'A'));
      out += L":\\";
      std::wstring rest = ToWide(at_end ? std::string() : native.substr(root.size() + 2));
      for (auto& c : rest) {
        if (c == L'/') c = L'\\';
      }
      return out + rest;
    }
  }
  return ToWide(native);
}

std::string PipeDirectory() { return MachineRoot() + "/pipe"; }

std::string PipeFolderPath(std::wstring_view pipe_name) {
  // Pipe names compare case-insensitively and may hold separators: lower-case them and escape
  // whatever cannot be part of one file name.
  std::string name = ToUtf8(AsciiLower(pipe_name));
  std::string file;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : name) {
    // Escaping a leading dot keeps names such as ".." from naming the pipe folder or its parent.
    // For example, "a/b" becomes "a%2fb".
    if (c == '/' || c == '\\' || c == '%' || (c == '.' && file.empty())) {
      file += '%';
      file += kHex[c >> 4];
      file += kHex[c & 15];
    } else {
      file += static_cast<char>(c);
    }
  }
  return PipeDirectory() + "/" + file;
}

DWORD Win32ErrorFromErrno(int err, const std::string& native) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT: {
      // A missing or non-folder parent gives ERROR_PATH_NOT_FOUND. A name with no slash, or
      // directly under "/", skips this check and gives ERROR_FILE_NOT_FOUND.
      if (!native.empty()) {
        auto slash = native.find_last_of('/');
        if (slash != std::string::npos && slash > 0) {
          struct stat st;
          std::string parent = native.substr(0, slash);
          if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
        }
      }
      return ERROR_FILE_NOT_FOUND;
    }
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EROFS:
      return 19;  // ERROR_WRITE_PROTECT
    case ELOOP:
      return 1921;  // ERROR_CANT_RESOLVE_FILENAME
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EPIPE:
      return ERROR_NO_DATA;
    case ECONNRESET:
      return ERROR_BROKEN_PIPE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

bool MakeDirectories(const std::string& native) {
  struct stat st;
  // An existing non-folder makes the call fail.
  if (stat(native.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = native.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(native.substr(0, slash))) {
    return false;
  }
  // EEXIST is accepted because another process may create the same folder between the stat and the
  // mkdir.
  return mkdir(native.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace keelstone::win32
