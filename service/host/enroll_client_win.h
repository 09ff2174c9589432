#pragma once

// Enrolment: the installer leaves a one-time install token in the registry; the service trades
// it at the server's enrolment endpoint for an agent token, keeps that in an owner-only file in
// the program-data folder, and only then deletes the install token. A token file that could not
// be written is found by a preflight before the one-time token is spent.
//
// Results of Enroll: 0 agent token saved (registry clean-up problems are only logged); -1 a
// precondition, the preflight, the URL, the transfer or the token file failed; -2 HTTP 401; -3
// another status; -4 no install token in the registry; -5 a reply without a usable agent token.

#include <windows.h>

#include <string>

namespace keelstone::windows {

class IHttpClient;

struct EnrollClientWinConfig {
  std::wstring server_url;     // base URL, "https://host[:port]"
  std::wstring token_path;     // the agent_token file
  std::wstring registry_key;   // "SOFTWARE\Brantlow\Ostrik"
  std::wstring value_name;     // "install_token"
  HKEY root = HKEY_LOCAL_MACHINE;
};

class EnrollClientWin {
 public:
  // `http` is not owned and must outlive the enrolment.
  EnrollClientWin(const EnrollClientWinConfig& config, IHttpClient* http);

  int Enroll(const std::string& device_uid, const std::string& hostname,
             const std::string& os_version);

  // 0 when a file with the token file's protection can be created beside it and the token path
  // is not a directory; -1 otherwise.
  static int Preflight(const std::wstring& token_path);
  // The install token as UTF-8; empty when it is missing, of another type, empty, over 16,384
  // bytes, or does not convert.
  std::string ReadInstallToken() const;
  // Writes the token through "<path>.tmp" (owner-only, write-through) moved over the path.
  static int WriteTokenFile(const std::wstring& path, const std::string& token);

 private:
  EnrollClientWinConfig config_;
  IHttpClient* http_;
};

// True when the path is empty, cannot be examined, is a directory, or is an empty file.
bool TokenFileMissingOrEmpty(const std::wstring& path);
// Deletes the install token value (64-bit view). True when it is gone afterwards, the key
// included; false (with a line) when the key or the value cannot be removed, or a name is empty.
bool DeleteInstallTokenValue(HKEY root, const std::wstring& key, const std::wstring& value);
// The path with a suffix appended (".tmp", ".preflight").
std::wstring AppendWide(const std::wstring& path, const wchar_t* suffix);

}  // namespace keelstone::windows
