/*
 * Enrols a device over HTTPS and stores the returned agent token in an owner-only file. Enroll
 * first uses PreflightTokenPath to prove that a file can be created beside the token path. It then
 * posts the install token and device facts as JSON, checks the reply with ParseJsonStrict, and
 * refuses any token that ReadToken would not return unchanged. WriteFileAtomic writes the token to
 * "<name>.tmp" in the same directory and renames it over the target. All file work goes through
 * one directory descriptor and *at calls, so the directory is resolved once per operation.
 */
#include "core/enroll_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/json_read.h"

namespace keelstone {
namespace {

// A 4 MiB cap on the enrolment reply body.
constexpr size_t kMaxReplyBytes = 4194304;
// ReadToken reads at most this much; a longer token could not be read back.
constexpr size_t kMaxTokenBytes = 4095;

// libcurl does not enforce a size limit on replies of unknown length, so the cap is kept here.
size_t WriteCb(char* data, size_t size, size_t count, void* userdata) {
  auto* reply = static_cast<std::string*>(userdata);
  const size_t chunk = size * count;
  // Returning fewer bytes than offered makes libcurl abort the transfer with a write error, which
  // Enroll reports as a curl error.
  if (reply->size() + chunk > kMaxReplyBytes) return 0;
  reply->append(data, chunk);
  return chunk;
}

bool IsTrailingBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits at the last "/"; false for a path that ends in "/".
bool SplitPath(const std::string& path, std::string& dir, std::string& name) {
  // Examples: "token" gives "." and "token"; "/token" gives "/" and "token"; "/var/lib/" gives an
  // empty name and false.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    name = path;
  } else if (slash == 0) {
    dir = "/";
    name = path.substr(1);
  } else {
    dir = path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  return !name.empty();
}

int OpenDir(const std::string& dir) {
  return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Closes `fd` keeping errno as the failure that led here.
void CloseKeepErrno(int fd) {
  // close may overwrite errno, so the earlier failure is put back for the caller.
  const int saved = errno;
  close(fd);
  errno = saved;
}

// A token that ReadToken would not return byte for byte: too long, holding control characters,
// or ending in blanks that the reader strips.
bool ReadsBackIntact(const std::string& token) {
  if (token.size() > kMaxTokenBytes) return false;
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // back() needs a non-empty token; Enroll rejects an empty one before calling this.
  return !IsTrailingBlank(token.back());
}

}  // namespace

EnrollClient::EnrollClient(std::string install_token_in, EnrollConfig config)
    : install_token(std::move(install_token_in)),
      server_url(std::move(config.server_url)),
      token_path(std::move(config.token_path)) {}

bool EnrollClient::FileExists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts as existing.
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool EnrollClient::NeedsEnrollment(const std::string& path) {
  if (path.empty()) return true;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  // An empty file counts as not enrolled, as does a path that is missing or is not a regular file.
  return st.st_size == 0;
}

std::string EnrollClient::ReadToken(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[kMaxTokenBytes];
  // One read of at most kMaxTokenBytes; a longer file is cut at that length.
  const ssize_t n = read(fd, buffer, sizeof(buffer));
  close(fd);
  if (n <= 0) return "";
  std::string token(buffer, static_cast<size_t>(n));
  while (!token.empty() && IsTrailingBlank(token.back())) token.pop_back();
  return token;
}

int EnrollClient::PreflightTokenPath(const std::string& path) {
  if (path.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::string dir;
  std::string name;
  if (!SplitPath(path, dir, name)) {
    errno = EINVAL;
    return -1;
  }
  const int dir_fd = OpenDir(dir);
  if (dir_fd < 0) return -1;
  const std::string probe = name + ".tmp";
  (void)unlinkat(dir_fd, probe.c_str(), 0);
  const int fd = openat(dir_fd, probe.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    CloseKeepErrno(dir_fd);
    return -1;
  }
  auto fail = [&] {
    const int saved = errno;
    close(fd);
    unlinkat(dir_fd, probe.c_str(), 0);
    close(dir_fd);
    errno = saved;
    return -1;
  };
  ssize_t w;
  do {
    // Writing one byte proves that the file system accepts data, not just a new directory entry.
    // EINTR retries the write.
    w = write(fd, "x", 1);
  } while (w < 0 && errno == EINTR);
  if (w != 1) {
    // A write that returns without writing sets no errno, so EIO is reported.
    if (w >= 0) errno = EIO;
    return fail();
  }
  if (fchmod(fd, 0600) != 0) return fail();
  close(fd);
  (void)unlinkat(dir_fd, probe.c_str(), 0);

  struct stat st {};
  int result = 0;
  // AT_SYMLINK_NOFOLLOW inspects the name itself. A missing token file is fine. A directory there
  // is refused with EISDIR, and a symbolic link with ELOOP.
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    result = errno == ENOENT ? 0 : -1;
  } else if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    result = -1;
  } else if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    result = -1;
  }
  CloseKeepErrno(dir_fd);
  return result;
}

int EnrollClient::WriteFileAtomic(const std::string& path, const std::string& content, int mode) {
  std::string dir;
  std::string name;
  if (!SplitPath(path, dir, name)) return -1;
  const int dir_fd = OpenDir(dir);
  if (dir_fd < 0) return -1;
  const std::string tmp = name + ".tmp";
  // No O_TRUNC: a left-over name could be a hard link to another file, which must not be
  // emptied. It is truncated only once it has proven to be our own private file. O_NONBLOCK
  // keeps a FIFO planted there from blocking the open.
  const int fd = openat(dir_fd, tmp.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) {
    CloseKeepErrno(dir_fd);
    return -1;
  }
  auto fail = [&] {
    const int saved = errno;
    close(fd);
    unlinkat(dir_fd, tmp.c_str(), 0);
    close(dir_fd);
    errno = saved;
    return -1;
  };
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail();
  // The temporary file must be a regular file owned by this user with exactly one link before it
  // is truncated or written.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    // Not removed: it is not ours to delete.
    close(fd);
    close(dir_fd);
    errno = EPERM;
    return -1;
  }
  // Owner-only before a byte of the secret is in it.
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0) return fail();

  const char* p = content.data();
  size_t left = content.size();
  // write may take fewer bytes than asked, so the loop moves past each partial write and retries
  // on EINTR.
  while (left > 0) {
    const ssize_t w = write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  // The creation mask may have narrowed the bits at open.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail();
  (void)fsync(fd);
  close(fd);
  // Renaming within one directory replaces the target in one step. On failure the temporary file
  // is removed and errno is kept.
  if (renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    const int saved = errno;
    unlinkat(dir_fd, tmp.c_str(), 0);
    close(dir_fd);
    errno = saved;
    return -1;
  }
  close(dir_fd);
  return 0;
}

int EnrollClient::Enroll(const std::string& device_uid, const std::string& hostname,
                         const std::string& os, const std::string& os_version,
                         const std::string& arch) {
  // These checks and the preflight all run before any network call, so a bad setup never spends
  // the install token.
  if (install_token.empty()) {
    std::fprintf(stderr, "enroll_client: empty install token\n");
    return -1;
  }
  if (server_url.empty() || device_uid.empty()) {
    std::fprintf(stderr, "enroll_client: server_url or device_uid empty\n");
    return -1;
  }
  if (PreflightTokenPath(token_path) != 0) {
    std::fprintf(stderr,
                 "enroll_client: token path '%s' is not writable \u2014 refusing to consume "
                 "install_token on a device that cannot persist the agent_token (disk full, "
                 "perms wrong, RO filesystem?)\n",
                 token_path.c_str());
    return -1;
  }

  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  auto member = [&w](const char* key, const std::string& value) {
    w.Key(key);
    // Each value is written only up to its first NUL.
    w.String(value.c_str(), static_cast<rapidjson::SizeType>(std::strlen(value.c_str())));
  };
  w.StartObject();
  member("install_token", install_token);
  member("device_uid", device_uid);
  member("hostname", hostname);
  member("os", os);
  member("os_version", os_version);
  member("arch", arch);
  w.EndObject();
  const std::string body(buffer.GetString(), buffer.GetSize());
  const std::string url = server_url + "/api/agent/enroll";

  CURL* handle = curl_easy_init();
  if (handle == nullptr) return -1;
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  // libcurl does not copy POSTFIELDS data, so body must stay alive through curl_easy_perform,
  // which it does as a local.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteCb);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 10L);
  // VERIFYHOST 2 requires the certificate to match the host name in the URL.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file_.c_str());
  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  // The status is read before cleanup; it stays 0 when no response arrived.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);

  if (code != CURLE_OK) {
    std::fprintf(stderr, "enroll_client: curl error: %s\n", curl_easy_strerror(code));
    return -1;
  }
  if (status != 200) {
    std::fprintf(stderr, "enroll_client: server returned HTTP %ld\n", status);
    return -1;
  }
  rapidjson::Document doc;
  if (!ParseJsonStrict(doc, reply.c_str()) || !doc.IsObject()) {
    std::fprintf(stderr, "enroll_client: invalid response JSON\n");
    return -1;
  }
  auto it = doc.FindMember("agent_token");
  if (it == doc.MemberEnd() || !it->value.IsString()) {
    std::fprintf(stderr, "enroll_client: response missing agent_token field\n");
    return -1;
  }
  const std::string token = it->value.GetString();  // up to the first NUL
  if (token.empty()) {
    std::fprintf(stderr, "enroll_client: empty agent_token in response\n");
    return -1;
  }
  if (!ReadsBackIntact(token)) {
    // Stored, it would read back as a different credential and every sync would be refused.
    std::fprintf(stderr,
                 "enroll_client: agent_token in response cannot be stored intact (over 4095 "
                 "bytes, control characters or trailing blanks)\n");
    return -1;
  }
  // The token is written, mode 0600, only after every check on it has passed.
  if (WriteFileAtomic(token_path, token, 0600) != 0) {
    std::fprintf(stderr, "enroll_client: write token failed\n");
    return -1;
  }
  return 0;
}

}  // namespace keelstone
