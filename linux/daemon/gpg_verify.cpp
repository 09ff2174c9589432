// Detached-signature check of downloaded packages with the platform's gpgv: the release keyring
// goes to a private temporary file, gpgv reports through a status pipe, and only a valid signature
// by the release key's fingerprint is accepted.
#include "linux/daemon/gpg_verify.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace keelstone {

std::string KeyringFolder() {
  struct stat st {};
  if (stat("/var/lib/ostrik/update-tmp", &st) == 0 && S_ISDIR(st.st_mode)) return "/var/lib/ostrik/update-tmp";
  return "/tmp";
}

int WriteReleaseKeyring(const std::string& templ, int suffix_len, std::string& path, std::string& error) {
  char buffer[256];
  if (templ.size() >= sizeof buffer) {
    error = "mkstemps: path too long";
    return -1;
  }
  std::memcpy(buffer, templ.c_str(), templ.size() + 1);
  const int fd = mkstemps(buffer, suffix_len);
  if (fd < 0) {
    error = std::string("mkstemps: ") + std::strerror(errno);
    return -1;
  }
  (void)fchmod(fd, 0600);
  const ReleaseKey& key = BuiltInReleaseKey();
  const ssize_t wrote = key.kbx_size > 0 ? write(fd, key.kbx, key.kbx_size) : 0;
  close(fd);
  if (wrote < 0 || static_cast<size_t>(wrote) != key.kbx_size) {
    unlink(buffer);
    error = "write keyring tmpfile: short write";
    return -1;
  }
  path = buffer;
  return 0;
}

namespace {

// Starts gpgv writing its status lines to `status_fd`; its own output goes to /dev/null.
int SpawnGpgv(const std::string& keyring, int status_fd, int read_fd, const std::string& sig_path,
              const std::string& data_path, pid_t& pid) {
  const std::string fd_text = std::to_string(status_fd);
  std::vector<std::string> args = {"gpgv", "--keyring", keyring, "--status-fd", fd_text, sig_path, data_path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, read_fd);
  // Both pipe ends are close-on-exec in the daemon, so no other child can keep the pipe open; a
  // dup2 onto itself clears the flag for gpgv's copy of the write end only.
  posix_spawn_file_actions_adddup2(&actions, status_fd, status_fd);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid, "/usr/bin/gpgv", &actions, nullptr, argv.data(), environ);
  if (rc != 0) rc = posix_spawnp(&pid, "gpgv", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

bool VerifyDetachedSig(const std::string& data_path, const std::string& sig_path, std::string& error) {
  error.clear();
  if (!ReleaseKeyBuiltIn()) {
    // A daemon built without a release key can check nothing, so it accepts nothing.
    error = "no release key built into this daemon";
    return false;
  }
  std::string keyring;
  std::string write_error;
  if (WriteReleaseKeyring(KeyringFolder() + "/ks-kbx.XXXXXX", 0, keyring, write_error) != 0) {
    error = write_error.rfind("mkstemps", 0) == 0 ? "mkstemp failed" : "write keyring tmpfile";
    return false;
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    unlink(keyring.c_str());
    error = "pipe()";
    return false;
  }
  pid_t pid = -1;
  const int rc = SpawnGpgv(keyring, fds[1], fds[0], sig_path, data_path, pid);
  if (rc != 0) {
    close(fds[0]);
    close(fds[1]);
    unlink(keyring.c_str());
    error = "posix_spawnp gpgv failed (rc=" + std::to_string(rc) + ")";
    return false;
  }
  close(fds[1]);

  std::string status;
  char block[1024];
  for (;;) {
    const ssize_t n = read(fds[0], block, sizeof block);
    if (n > 0) {
      status.append(block, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);

  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  unlink(keyring.c_str());

  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
    error = "gpgv exited non-zero";
    return false;
  }

  static const char kValidSig[] = "[GNUPG:] VALIDSIG ";
  const size_t prefix_len = sizeof kValidSig - 1;
  size_t start = 0;
  std::string fingerprint;
  bool found = false;
  while (start <= status.size()) {
    size_t end = status.find('\n', start);
    if (end == std::string::npos) end = status.size();
    const std::string line = status.substr(start, end - start);
    if (line.compare(0, prefix_len, kValidSig) == 0) {
      const std::string rest = line.substr(prefix_len);
      fingerprint = rest.substr(0, rest.find(' '));
      found = true;
      break;
    }
    start = end + 1;
  }
  if (!found) {
    error = "no VALIDSIG in status";
    return false;
  }
  if (fingerprint.size() != 40 || fingerprint != BuiltInReleaseKey().fingerprint) {
    error = "fingerprint mismatch (got " + fingerprint + ")";
    return false;
  }
  return true;
}

}  // namespace keelstone
