#pragma once

// Device enrolment: exchanges the operator's one-time install token for a long-lived agent token
// and keeps that token in an owner-only file. The token file's place is proven writable before
// the install token is spent, and the file is only ever replaced whole.

#include <string>

namespace keelstone {

struct EnrollConfig {
  std::string server_url;  // the endpoint path is appended literally
  std::string token_path;  // the agent-token file
};

class EnrollClient {
 public:
  EnrollClient(std::string install_token, EnrollConfig config);

  // Verify the server with this CA bundle in place of the system's; empty keeps the system's.
  // Peer and host name are verified either way.
  void SetCaFile(const std::string& path) { ca_file_ = path; }

  // A non-empty path naming a regular file (symbolic links followed).
  static bool FileExists(const std::string& path);
  // True unless the path names a non-empty regular file.
  static bool NeedsEnrollment(const std::string& token_path);
  // The token (at most 4095 bytes, trailing blanks removed), or empty.
  static std::string ReadToken(const std::string& token_path);
  // 0 when a token can be stored at the path; -1 with errno set otherwise. Touches only a probe
  // named like the token file plus ".tmp".
  static int PreflightTokenPath(const std::string& token_path);
  // Replaces the file at `path` through "<path>.tmp" and one rename. 0, or -1.
  static int WriteFileAtomic(const std::string& path, const std::string& content, int mode);

  // Enrols the device and stores the agent token: 0, or -1 after a one-line message on stderr.
  int Enroll(const std::string& device_uid, const std::string& hostname, const std::string& os,
             const std::string& os_version, const std::string& arch);

 private:
  std::string install_token;
  std::string server_url;
  std::string token_path;
  std::string ca_file_;
};

}  // namespace keelstone
