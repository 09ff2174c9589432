/*
 * Enrols the device once and keeps its agent token on disk. When no token file holds content, the
 * orchestrator builds an enrolment client, which first proves that a protected file can be created
 * beside the token path, then reads the one-time install token from the registry and posts it with
 * the device details to the server. The agent token in the reply is written through a protected
 * temporary file that is flushed and renamed into place, and only after that is the install
 * token's registry value deleted. LoadAgentToken reads the file back, trims trailing whitespace
 * and marks the orchestrator enrolled when a token remains.
 */
#include "service/host/enroll_client_win.h"

#include <sddl.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <optional>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "service/host/http_client.h"
#include "service/host/orchestrator.h"
#include "service/host/program_data.h"

namespace keelstone::windows {
namespace {

// SYSTEM and the file's owner only, inheriting nothing from the folder.
constexpr wchar_t kTokenFileSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;OW)";
// The registry value may hold at most this many bytes, terminator included; a larger one reads as
// no token.
constexpr DWORD kMaxInstallTokenBytes = 16384;
// The token file is read back with one read of this many bytes, so a longer token could never be
// loaded again.
constexpr size_t kMaxAgentTokenBytes = 4096;

// Owns the security descriptor parsed from the SDDL and the attributes that point at it; callers
// check ok() before creating a file, and the descriptor is freed with LocalFree in the destructor.
class TokenFileSecurity {
 public:
  TokenFileSecurity() {
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kTokenFileSddl, SDDL_REVISION_1,
                                                             &descriptor_, nullptr)) {
      attributes_.nLength = sizeof(attributes_);
      attributes_.lpSecurityDescriptor = descriptor_;
      attributes_.bInheritHandle = FALSE;
    } else {
      descriptor_ = nullptr;
    }
  }
  ~TokenFileSecurity() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  TokenFileSecurity(const TokenFileSecurity&) = delete;
  TokenFileSecurity& operator=(const TokenFileSecurity&) = delete;

  bool ok() const { return descriptor_ != nullptr; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// Owns an opened registry key and closes it when it goes out of scope; the 64-bit view is always
// asked for, so a 32-bit process reads the same key as a 64-bit one.
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  LSTATUS Open(HKEY root, const std::wstring& path, REGSAM access) {
    return RegOpenKeyExW(root, path.c_str(), 0, access | KEY_WOW64_64KEY, &key_);
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Creates `path` for writing (no sharing, replacing any file there, write-through) with the
// token file's protection.
HANDLE CreateProtected(const std::wstring& path, TokenFileSecurity& security) {
  // No sharing and CREATE_ALWAYS mean that a stale file of this name is overwritten, and no one
  // else can open the file while it is being written.
  return CreateFileW(path.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
}

// A token travels as an HTTP header value and is read back from its file with trailing blanks
// trimmed; one that could not survive either would leave the device enrolled with a token it can
// never present.
bool UsableAgentToken(const char* token, size_t length) {
  // Callers reject an empty token before calling this, so length is at least 1 and the last
  // character can be read.
  if (length > kMaxAgentTokenBytes) return false;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(token[i]);
    // Control characters and DEL cannot appear in a header value, so any of them, tab included,
    // makes the token unusable.
    if (c < 0x20 || c == 0x7F) return false;
  }
  // A trailing space would be trimmed when the file is loaded again, which would yield a different
  // token.
  return token[length - 1] != ' ';
}

}  // namespace

std::wstring AppendWide(const std::wstring& path, const wchar_t* suffix) {
  std::wstring out = path;
  if (suffix != nullptr) out += suffix;
  return out;
}

// A missing path, a name that cannot be read or does not exist, a directory and a zero-byte file
// all count as no token, so enrolment still runs in each case.
bool TokenFileMissingOrEmpty(const std::wstring& path) {
  if (path.empty()) return true;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return true;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return true;
  return data.nFileSizeHigh == 0 && data.nFileSizeLow == 0;
}

bool DeleteInstallTokenValue(HKEY root, const std::wstring& key, const std::wstring& value) {
  if (key.empty() || value.empty()) return false;
  RegistryKey opened;
  const LSTATUS open_rc = opened.Open(root, key, KEY_SET_VALUE);
  // When the key does not exist there is no value to delete, which counts as success, as does a
  // value that is already gone.
  if (open_rc == ERROR_FILE_NOT_FOUND) return true;
  if (open_rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "enroll_client_win: RegOpenKeyExW(%ls) failed (err=%ld)\n", key.c_str(),
                 static_cast<long>(open_rc));
    return false;
  }
  const LSTATUS delete_rc = RegDeleteValueW(opened.get(), value.c_str());
  if (delete_rc == ERROR_SUCCESS || delete_rc == ERROR_FILE_NOT_FOUND) return true;
  std::fprintf(stderr, "enroll_client_win: RegDeleteValueW(%ls) failed (err=%ld)\n",
               value.c_str(), static_cast<long>(delete_rc));
  return false;
}

EnrollClientWin::EnrollClientWin(const EnrollClientWinConfig& config, IHttpClient* http)
    : config_(config), http_(http) {}

int EnrollClientWin::Preflight(const std::wstring& token_path) {
  if (token_path.empty()) return -1;
  // One byte is written to a sibling probe file with the same protection, so a folder that refuses
  // the protected create or the write fails here, before the install token is read and sent.
  const std::wstring probe = AppendWide(token_path, L".preflight");
  DeleteFileW(probe.c_str());
  TokenFileSecurity security;
  if (!security.ok()) return -1;
  HANDLE file = CreateProtected(probe, security);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "enroll_client_win: preflight CreateFileW(%ls) failed (err=%lu)\n",
                 probe.c_str(), static_cast<unsigned long>(GetLastError()));
    return -1;
  }
  const char byte = 'x';
  DWORD written = 0;
  const BOOL wrote = WriteFile(file, &byte, 1, &written, nullptr);
  // The error is captured before CloseHandle and DeleteFileW can overwrite the last error.
  const DWORD write_error = wrote ? ERROR_SUCCESS : GetLastError();
  CloseHandle(file);
  // The probe is removed whether the write succeeded or not.
  DeleteFileW(probe.c_str());
  if (!wrote || written != 1) {
    std::fprintf(stderr,
                 "enroll_client_win: preflight WriteFile failed (ok=%d, written=%lu, err=%lu)\n",
                 wrote ? 1 : 0, static_cast<unsigned long>(written),
                 static_cast<unsigned long>(write_error));
    return -1;
  }
  const DWORD attributes = GetFileAttributesW(token_path.c_str());
  // A directory at the token path would make the final rename fail after the install token was
  // spent, so it is refused up front.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    std::fprintf(stderr,
                 "enroll_client_win: preflight found directory at '%ls' \xE2\x80\x94 refusing to burn "
                 "install_token\n",
                 token_path.c_str());
    return -1;
  }
  return 0;
}

std::string EnrollClientWin::ReadInstallToken() const {
  RegistryKey key;
  const LSTATUS open_rc = key.Open(config_.root, config_.registry_key, KEY_QUERY_VALUE);
  if (open_rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "enroll_client_win: RegOpenKeyExW(%ls) failed (err=%ld)\n",
                 config_.registry_key.c_str(), static_cast<long>(open_rc));
    return std::string();
  }
  DWORD type = REG_NONE;
  DWORD size = 0;
  // The first query only learns the type and the size in bytes; a value that is not a string, is
  // empty or is oversized reads as no token.
  if (RegQueryValueExW(key.get(), config_.value_name.c_str(), nullptr, &type, nullptr, &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ || size < 1 || size > kMaxInstallTokenBytes) {
    return std::string();
  }
  // Sized by the character width of this platform, with one zeroed character beyond the data so
  // that a value stored without its terminator still ends.
  const size_t characters = (size + sizeof(WCHAR) - 1) / sizeof(WCHAR) + 1;
  std::vector<WCHAR> buffer(characters, L'\0');
  // The second query may fill only the size learned by the first, so the extra zero character
  // stays zero; a value that grew in between makes this query fail and reads as no token.
  DWORD read_size = size;
  if (RegQueryValueExW(key.get(), config_.value_name.c_str(), nullptr, &type,
                       reinterpret_cast<BYTE*>(buffer.data()), &read_size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::string();
  }
  // The token stops at the first NUL, so an embedded terminator cuts it short.
  const size_t length = wcsnlen(buffer.data(), characters);
  if (length == 0) return std::string();
  // Invalid UTF-16, such as a lone surrogate, yields no token rather than replaced characters.
  std::optional<std::string> token = WideToUtf8Strict(std::wstring_view(buffer.data(), length));
  return token ? *token : std::string();
}

int EnrollClientWin::WriteTokenFile(const std::wstring& path, const std::string& token) {
  if (path.empty() || token.empty()) return -1;
  TokenFileSecurity security;
  if (!security.ok()) return -1;
  const std::wstring temporary = AppendWide(path, L".tmp");
  HANDLE file = CreateProtected(temporary, security);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "enroll_client_win: CreateFileW(%ls) failed (err=%lu)\n",
                 temporary.c_str(), static_cast<unsigned long>(GetLastError()));
    return -1;
  }
  size_t done = 0;
  while (done < token.size()) {
    const size_t left = token.size() - done;
    // Writes at most 1 GiB at a time, so each chunk length fits a DWORD.
    const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(file, token.data() + done, chunk, &written, nullptr) || written == 0) {
      std::fprintf(stderr, "enroll_client_win: WriteFile failed (err=%lu)\n",
                   static_cast<unsigned long>(GetLastError()));
      CloseHandle(file);
      DeleteFileW(temporary.c_str());
      return -1;
    }
    done += written;
  }
  // The install token is deleted once this returns 0, so the agent token must be on the disk
  // by then, not in a cache.
  if (!FlushFileBuffers(file)) {
    std::fprintf(stderr, "enroll_client_win: FlushFileBuffers failed (err=%lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    CloseHandle(file);
    DeleteFileW(temporary.c_str());
    return -1;
  }
  CloseHandle(file);
  // The rename replaces any older token file in one step, with write-through, so it is on disk
  // before the install token is deleted.
  if (!MoveFileExW(temporary.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::fprintf(stderr, "enroll_client_win: MoveFileExW failed (err=%lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    DeleteFileW(temporary.c_str());
    return -1;
  }
  return 0;
}

int EnrollClientWin::Enroll(const std::string& device_uid, const std::string& hostname,
                            const std::string& os_version) {
  // Nothing is read or sent without an HTTP client, a server URL, a token path and a device id.
  if (http_ == nullptr || config_.server_url.empty() || config_.token_path.empty() ||
      device_uid.empty()) {
    return -1;
  }
  // The preflight runs before the install token is read, so a folder where the agent token could
  // not be stored leaves the install token in the registry.
  if (Preflight(config_.token_path) != 0) return -1;
  const std::string install_token = ReadInstallToken();
  if (install_token.empty()) {
    std::fprintf(stderr, "enroll_client_win: install_token missing or empty in registry\n");
    // -4 marks a missing install token, apart from the general -1.
    return -4;
  }

  // The body carries the install token and the device's id, host name and OS version; os and arch
  // are fixed strings.
  rapidjson::StringBuffer body;
  rapidjson::Writer<rapidjson::StringBuffer> writer(body);
  writer.StartObject();
  writer.Key("install_token");
  writer.String(install_token.c_str(), static_cast<rapidjson::SizeType>(install_token.size()));
  writer.Key("device_uid");
  writer.String(device_uid.c_str(), static_cast<rapidjson::SizeType>(device_uid.size()));
  writer.Key("hostname");
  writer.String(hostname.c_str(), static_cast<rapidjson::SizeType>(hostname.size()));
  writer.Key("os");
  writer.String("windows");
  writer.Key("os_version");
  writer.String(os_version.c_str(), static_cast<rapidjson::SizeType>(os_version.size()));
  writer.Key("arch");
  writer.String("x86_64");
  writer.EndObject();

  // A server URL that does not convert strictly to UTF-8 fails before any request is made.
  const std::optional<std::string> base = WideToUtf8Strict(config_.server_url);
  if (!base) return -1;
  const std::string url = *base + "/api/agent/enroll";

  std::string reply;
  const int rc = http_->Post(url, std::string(body.GetString(), body.GetSize()), std::string(),
                             &reply);
  // The HTTP client's -2 and -3 are passed through to the caller unchanged; any other nonzero code
  // becomes -1.
  if (rc == -2 || rc == -3) return rc;
  if (rc != 0) return -1;

  // Iterative parsing: a reply nested thousands deep must not exhaust the stack.
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(reply.data(), reply.size());
  if (document.HasParseError() || !document.IsObject()) {
    std::fprintf(stderr, "enroll_client_win: response JSON parse error\n");
    // -5 marks a reply the device cannot use: not a JSON object, no string agent_token, or a token
    // that is empty or unusable.
    return -5;
  }
  const auto member = document.FindMember("agent_token");
  if (member == document.MemberEnd() || !member->value.IsString()) {
    std::fprintf(stderr, "enroll_client_win: response missing agent_token field\n");
    return -5;
  }
  const char* agent_token = member->value.GetString();
  // The length counts bytes up to the end of the string, so an embedded NUL is kept and then
  // refused by the control-character check.
  const size_t agent_token_length = member->value.GetStringLength();
  if (agent_token_length == 0) {
    std::fprintf(stderr, "enroll_client_win: agent_token is empty\n");
    return -5;
  }
  if (!UsableAgentToken(agent_token, agent_token_length)) {
    std::fprintf(stderr,
                 "enroll_client_win: agent_token is unusable (control characters, a trailing "
                 "blank or over 4096 bytes)\n");
    return -5;
  }
  // When the token file cannot be written, the install token's registry value is left where it is.
  if (WriteTokenFile(config_.token_path, std::string(agent_token, agent_token_length)) != 0) {
    return -1;
  }
  if (!config_.registry_key.empty() && !config_.value_name.empty()) {
    (void)DeleteInstallTokenValue(config_.root, config_.registry_key, config_.value_name);
  }
  return 0;
}

int Orchestrator::LoadAgentToken() {
  HANDLE file = CreateFileW(agent_token_path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  // One read: the enrolment never writes a token longer than this.
  std::vector<char> buffer(kMaxAgentTokenBytes);
  DWORD read = 0;
  // One read of at most kMaxAgentTokenBytes; the file is opened for reading with read sharing
  // only.
  const BOOL ok = ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr);
  CloseHandle(file);
  if (!ok) return -1;
  std::string token(buffer.data(), read);
  // Editors and copies add line ends; leading blanks stay, they would be part of the token.
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' ||
                            token.back() == ' ' || token.back() == '\t')) {
    token.pop_back();
  }
  agent_token_ = std::move(token);
  // A file holding only whitespace leaves an empty token, so the orchestrator stays not enrolled
  // and -1 is returned.
  enrolled_ = !agent_token_.empty();
  return enrolled_ ? 0 : -1;
}

int Orchestrator::Enroll() {
  // An existing token file with content skips enrolment and is loaded instead, so the install
  // token is read only when no agent token is stored.
  if (!TokenFileMissingOrEmpty(agent_token_path_)) return LoadAgentToken();
  // A server_url that is not https could only be refused by the client after the install token
  // was read; it is unusable, as an empty one is.
  if (config_.server_url.rfind("https://", 0) != 0 || http_client_ == nullptr) {
    std::fprintf(stderr,
                 "orchestrator: enrollment skipped \u2014 server_url or http client unavailable\n");
    return -1;
  }
  EnrollClientWinConfig enroll_config;
  enroll_config.server_url = config_.server_url_wide;
  enroll_config.token_path = agent_token_path_;
  enroll_config.registry_key = L"SOFTWARE\\Brantlow\\Ostrik";
  enroll_config.value_name = L"install_token";
  enroll_config.root = HKEY_LOCAL_MACHINE;
  // The client made for enrolment has never connected, so its one POST goes out on a new
  // connection: libcurl's silent resend of a POST over a reused connection that died cannot
  // spend the one-time install token twice.
  enroll_client_ = std::make_unique<EnrollClientWin>(enroll_config, http_client_.get());
  // The OS version is sent as the fixed string "10.0".
  const int rc = enroll_client_->Enroll(device_uid_, dns_host_name_, "10.0");
  // Success is checked again against the file itself before it is loaded.
  if (rc == 0 && !TokenFileMissingOrEmpty(agent_token_path_)) return LoadAgentToken();
  std::fprintf(stderr,
               "orchestrator: EnrollClientWin::Enroll returned rc=%d \u2014 device not enrolled; sync "
               "loop will not start\n",
               rc);
  return -1;
}

}  // namespace keelstone::windows
