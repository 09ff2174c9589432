/*
 * Boot-time helpers for the service's state folder under the ProgramData known folder: they build
 * its paths, lock it with the protected DACL from kProgramDataSddl, read or create the device
 * identifier in the SentrionConfig store, seed a local policy file from a starter copy, and load
 * the cached organisation policy and override. Failures come back as -1 or false, mostly after a
 * line on stderr, so the caller decides whether to boot. Alongside are UTF-8/UTF-16 conversions, a
 * UTC timestamp and a BCrypt SHA-256 hex digest used by other service parts.
 */
#include "service/host/program_data.h"

#include <climits>

#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shlobj.h>
#include <knownfolders.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "core/platform_posix.h"
#include "core/sentrion_config.h"

namespace keelstone::windows {

std::wstring ResolveDefaultProgramDataDir() {
  PWSTR path = nullptr;
  // The shell allocates `path` even when the call fails, so it is freed on every return path
  // below, and CoTaskMemFree accepts the null left by an early failure.
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path);
  std::wstring out;
  if (SUCCEEDED(hr) && path != nullptr) out = std::wstring(path) + L"\\Ostrik";
  CoTaskMemFree(path);
  return out;
}

std::wstring DataFilePath(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  // Example: "C:\data" and "a.db" give "C:\data\a.db", while "C:\data\" gives the same without
  // doubling the separator; an empty folder leaves the bare name, relative to the working
  // directory.
  if (folder.back() == L'\\' || folder.back() == L'/') return folder + name;
  return folder + L"\\" + name;
}

std::string NowUtcText() {
  char buffer[32];
  if (!FormatTimeUTC(static_cast<int64_t>(std::time(nullptr)), buffer, sizeof(buffer))) return std::string();
  return buffer;
}

std::wstring Utf8ToWide(const std::string& text) {
  if (text.empty()) return std::wstring();
  // The explicit length means no terminator is counted, so the first call's size is exactly the
  // characters to allocate and the result holds no trailing L'\0'.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n) != n) {
    return std::wstring();
  }
  return out;
}

std::string WideToUtf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr) != n) {
    return std::string();
  }
  return out;
}

std::optional<std::string> WideToUtf8Strict(std::wstring_view text) {
  if (text.empty()) return std::string();
  // The Win32 conversions take an int count, so longer input is refused here instead of being
  // truncated by the cast.
  if (text.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  const int units = static_cast<int>(text.size());
  const int size =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), units, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<size_t>(size), '\0');
  const int written = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), units,
                                          out.data(), size, nullptr, nullptr);
  if (written != size) return std::nullopt;
  return out;
}

std::optional<std::wstring> Utf8ToWideStrict(std::string_view text) {
  if (text.empty()) return std::wstring();
  if (text.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  const int bytes = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), bytes, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(size), L'\0');
  const int written =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), bytes, out.data(), size);
  if (written != size) return std::nullopt;
  return out;
}

std::string Sha256Hex(const std::string& bytes) {
  // BCryptHashData takes a ULONG length, so inputs of 2^32 bytes or more cannot be hashed in one
  // call and yield the empty failure value.
  if (bytes.size() >= 4294967296ull) return std::string();
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return std::string();
  }
  std::string out;
  DWORD object_length = 0, digest_length = 0, got = 0;
  if (BCRYPT_SUCCESS(BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_length),
                                       sizeof(object_length), &got, 0)) &&
      BCRYPT_SUCCESS(BCryptGetProperty(algorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&digest_length),
                                       sizeof(digest_length), &got, 0)) &&
      object_length <= 512 && digest_length == 32) {
    std::vector<UCHAR> object(512, 0);
    UCHAR digest[32];
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, object.data(), 512, nullptr, 0, 0))) {
      if (BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                        static_cast<ULONG>(bytes.size()), 0)) &&
          BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, 32, 0))) {
        static const char kHex[] = "0123456789abcdef";
        // Each digest byte becomes two hex digits, high nibble first: 0xAB becomes "ab", so 32
        // bytes always yield 64 characters.
        for (UCHAR b : digest) {
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
        }
      }
      BCryptDestroyHash(hash);
    }
  }
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return out;
}

int EnsureProgramDataDir(const std::wstring& folder, bool report) {
  DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    // Only "not there" errors lead on to creation; any other failure, such as access denied, means
    // the folder's state cannot be known.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      if (report) std::fprintf(stderr, "orchestrator: GetFileAttributesW('%ls') failed (err=%lu)\n", folder.c_str(),
                               static_cast<unsigned long>(error));
      return -1;
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProgramDataSddl, SDDL_REVISION_1, &sd, nullptr)) {
      if (report) std::fprintf(stderr, "orchestrator: build SD for program_data_dir failed (err=%lu)\n",
                               static_cast<unsigned long>(GetLastError()));
      return -1;
    }
    SECURITY_ATTRIBUTES sa = {sizeof(sa), sd, FALSE};
    const BOOL created = CreateDirectoryW(folder.c_str(), &sa);
    const DWORD create_error = created ? ERROR_SUCCESS : GetLastError();
    LocalFree(sd);
    // A folder made here already carries the protected DACL from creation, so the re-lock below is
    // skipped.
    if (created) return 0;  // created locked: nothing more to check
    if (create_error != ERROR_ALREADY_EXISTS) {
      if (report) std::fprintf(stderr, "orchestrator: CreateDirectoryW('%ls') failed (err=%lu)\n", folder.c_str(),
                               static_cast<unsigned long>(create_error));
      return -1;
    }
    // ERROR_ALREADY_EXISTS means another process created it meanwhile; the fresh attributes then
    // go through the same directory, reparse and re-lock checks as a folder that existed from the
    // start.
    attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return -1;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (report) std::fprintf(stderr, "orchestrator: '%ls' exists but is not a directory\n", folder.c_str());
    return -1;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (report) std::fprintf(stderr,
                             "orchestrator: '%ls' is a reparse point (junction/symlink) \u2014 refusing to boot "
                             "on untrusted indirect path\n",
                             folder.c_str());
    return -1;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProgramDataSddl, SDDL_REVISION_1, &sd, nullptr)) {
    return -1;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    LocalFree(sd);
    return -1;
  }
  std::wstring path = folder;
  // PROTECTED_DACL_SECURITY_INFORMATION replaces the folder's DACL and blocks inherited entries
  // from the parent, so only the SDDL's SYSTEM and Administrators entries remain. The path is
  // copied because the call takes a non-const string.
  const DWORD error = SetNamedSecurityInfoW(&path[0], SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (error != ERROR_SUCCESS) {
    if (report) std::fprintf(stderr,
                             "orchestrator: SetNamedSecurityInfoW on '%ls' failed (err=%lu). Refusing to boot "
                             "with an un-tightenable state directory.\n",
                             folder.c_str(), static_cast<unsigned long>(error));
    return -1;
  }
  return 0;
}

int EnsureDeviceUid(SentrionConfig* store, std::string* device_uid) {
  if (store == nullptr) return -1;
  std::string stored;
  // A stored, non-empty identifier is reused, so the device keeps one uid across restarts; a read
  // error is handled like a missing value and a new uid is generated.
  if (store->GetConfig("device_uid", stored) == 0 && !stored.empty()) {
    *device_uid = stored;
    return 0;
  }
  char buffer[64];
  if (!GenerateUUID(buffer, sizeof(buffer))) {
    std::fprintf(stderr, "orchestrator: keelstone::GenerateUUID failed\n");
    return -1;
  }
  *device_uid = buffer;
  // When saving fails, *device_uid already holds the new uid even though -1 is returned.
  const int rc = store->SetConfig("device_uid", *device_uid);
  if (rc != 0) {
    std::fprintf(stderr, "orchestrator: SetConfig(device_uid) failed (rc=%d)\n", rc);
    return -1;
  }
  return 0;
}

bool SeedLocalPolicy(const std::wstring& target, const std::wstring& starter, unsigned long* win32_error) {
  *win32_error = 0;
  // An existing target is left untouched and the result is false with *win32_error 0, so callers
  // can tell it apart from a failure.
  if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) return false;  // never over a file
  const DWORD attributes_error = GetLastError();
  if (attributes_error != ERROR_FILE_NOT_FOUND && attributes_error != ERROR_PATH_NOT_FOUND) {
    *win32_error = attributes_error;
    return false;
  }
  const std::wstring temporary = target + L".seed.tmp";
  // Clearing attributes on a leftover temporary lets CopyFileW overwrite it; after the copy,
  // attributes that came from the starter, such as read-only, are cleared again.
  SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (!CopyFileW(starter.c_str(), temporary.c_str(), FALSE)) {
    *win32_error = GetLastError();
    return false;
  }
  SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
  // The rename omits MOVEFILE_REPLACE_EXISTING, so a policy written meanwhile by another writer is
  // never overwritten; that case comes back as an exists error and counts as success.
  if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return true;  // another writer won
    *win32_error = error;
    return false;
  }
  return true;
}

int LoadCachedPolicy(SentrionConfig* store, CachedPolicy* cached) {
  if (store == nullptr) return -1;
  bool has_network_acl = false;
  int rc = store->LoadCachedPolicy(cached->process_acl, cached->file_acl, cached->agent_settings,
                                   cached->network_acl, has_network_acl, cached->version);
  // A failed read leaves no part of the policy, and version 0 marks it as having none.
  if (rc != 0) {
    std::fprintf(stderr, "orchestrator: LoadCachedPolicy failed (rc=%d) \u2014 continuing with empty policy\n", rc);
    cached->process_acl.clear();
    cached->file_acl.clear();
    cached->agent_settings.clear();
    cached->network_acl.clear();
    cached->version = 0;
  } else if (!has_network_acl &&
             (!cached->process_acl.empty() || !cached->file_acl.empty() || !cached->agent_settings.empty())) {
    // A cache holding other policy texts but no network ACL keeps those texts while its version is
    // set to 0.
    cached->version = 0;
  }
  rc = store->LoadCachedOverride(cached->override_json, cached->override_version);
  if (rc != 0) {
    std::fprintf(stderr,
                 "orchestrator: LoadCachedOverride failed (rc=%d) \u2014 continuing without cached override\n", rc);
    cached->override_json.clear();
    cached->override_version = 0;
  }
  // SEAM: the organisation's break-glass permission (ParseBreakGlassEnabled), the AI-tool scan
  // flag and the console-user flag are read from agent_settings here once the break-glass window
  // and the AI-tool scanner land; until then both flags keep their defaults (on).
  return 0;
}

}  // namespace keelstone::windows
