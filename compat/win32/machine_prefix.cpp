#include "compat/win32/machine_prefix.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "compat/win32/text.h"

namespace keelstone::win32 {

namespace {

std::mutex root_mu;
std::string& RootOverride() {
  static auto* root = new std::string();
  return *root;
}

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

bool StartsWithInsensitive(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && AsciiLower(text.substr(0, prefix.size())) == prefix;
}

// Splits on either separator and resolves "." and ".." without leaving the root.
std::vector<std::wstring> Components(std::wstring_view rest) {
  std::vector<std::wstring> parts;
  std::wstring current;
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

std::string JoinNative(const std::string& base, const std::vector<std::wstring>& parts) {
  std::string out = base;
  for (const auto& p : parts) {
    out += '/';
    out += ToUtf8(p);
  }
  return out;
}

}  // namespace

std::string MachineRoot() {
  {
    std::lock_guard<std::mutex> lock(root_mu);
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

ResolvedPath ResolvePath(std::wstring_view path) {
  ResolvedPath out;
  if (path.empty()) return out;
  if (StartsWithInsensitive(path, L"\\\\?\\") || StartsWithInsensitive(path, L"\\??\\")) {
    path.remove_prefix(4);
    if (StartsWithInsensitive(path, L"unc\\")) return out;
  } else if (StartsWithInsensitive(path, L"\\\\.\\")) {
    std::wstring_view rest = path.substr(4);
    if (StartsWithInsensitive(rest, L"pipe\\")) {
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
    char drive = static_cast<char>(path[0] | 0x20);
    out.native = JoinNative(MachineRoot() + "/" + std::string(1, drive), Components(path.substr(2)));
    return out;
  }
  if (IsSep(path[0])) {
    out.native = JoinNative(MachineRoot() + "/c", Components(path));
    return out;
  }
  std::string rel;
  for (const auto& p : Components(path)) {
    if (!rel.empty()) rel += '/';
    rel += ToUtf8(p);
  }
  out.native = rel.empty() ? "." : rel;
  return out;
}

std::wstring WindowsPathFromNative(const std::string& native) {
  std::string root = MachineRoot() + "/";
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

std::string PipeSocketPath(std::wstring_view pipe_name) {
  // Pipe names compare case-insensitively and may hold separators: lower-case them and escape
  // whatever cannot be part of one file name.
  std::string name = ToUtf8(AsciiLower(pipe_name));
  std::string file;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : name) {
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
  if (stat(native.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = native.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(native.substr(0, slash))) {
    return false;
  }
  return mkdir(native.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace keelstone::win32
