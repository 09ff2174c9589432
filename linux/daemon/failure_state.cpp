/*
 * Counts consecutive failures and the time of the last one. The constructor loads both from a JSON
 * file, and each RecordFailure or RecordSuccess rewrites that file. A failure older than the
 * window resets the count, both on load and when the next failure is recorded. BackoffSeconds
 * hands the count and the age of the last failure to the shared backoff function. Saves write a
 * temporary file in the same directory and rename it over the state file.
 */
#include "linux/daemon/failure_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include <rapidjson/document.h>

#include "core/sync_timing.h"

FailureState::FailureState(std::string path, uint32_t window_seconds)
    : path_(std::move(path)), window_(window_seconds) {
  Load();
}

void FailureState::Load() {
  count_ = 0;
  last_failure_at_ = 0;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (content.empty()) return;
  rapidjson::Document doc;
  doc.Parse(content.c_str(), content.size());
  if (doc.HasParseError() || !doc.IsObject()) return;
  if (const auto it = doc.FindMember("count"); it != doc.MemberEnd() && it->value.IsInt()) {
    // A negative stored count is read as 0.
    count_ = it->value.GetInt() < 0 ? 0 : it->value.GetInt();
  }
  if (const auto it = doc.FindMember("last_failure_at"); it != doc.MemberEnd() && it->value.IsInt64()) {
    last_failure_at_ = it->value.GetInt64();
  }
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // Example: window 3600, last failure 4000 seconds ago; the count drops to 0, but
  // last_failure_at_ is kept, so BackoffSeconds still passes its age along.
  if (last_failure_at_ > 0 && now - last_failure_at_ > static_cast<int64_t>(window_)) count_ = 0;
}

void FailureState::RecordFailure() {
  const int64_t now = static_cast<int64_t>(time(nullptr));
  if (last_failure_at_ > 0 && now - last_failure_at_ > static_cast<int64_t>(window_)) {
    // A failure past the window starts a new run at 1 instead of adding to a stale count. The
    // INT32_MAX check keeps the increment from overflowing.
    count_ = 1;
  } else if (count_ < INT32_MAX) {
    ++count_;
  }
  last_failure_at_ = now;
  Save();
}

void FailureState::RecordSuccess() {
  count_ = 0;
  last_failure_at_ = 0;
  Save();
}

uint32_t FailureState::BackoffSeconds() const {
  // Nothing recorded, or the state was cleared by RecordSuccess: no wait.
  if (last_failure_at_ <= 0) return 0;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  return keelstone::FailureBackoffSeconds(count_, now - last_failure_at_, static_cast<int64_t>(window_));
}

void FailureState::Save() const {
  char text[96];
  snprintf(text, sizeof text, "{\"count\":%d,\"last_failure_at\":%lld}", count_,
           static_cast<long long>(last_failure_at_));

  std::string dir;
  std::string name;
  const size_t slash = path_.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    name = path_;
  } else if (slash == 0) {
    dir = "/";
    name = path_.substr(1);
  } else {
    dir = path_.substr(0, slash);
    name = path_.substr(slash + 1);
  }
  // A path ending in '/' names no file, so nothing is written.
  if (name.empty()) return;

  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    fprintf(stderr, "failure_state: cannot open parent dir '%s': %s — state NOT persisted\n", dir.c_str(),
            strerror(errno));
    return;
  }
  const std::string temporary = name + ".tmp";
  // Never through a symbolic link: the state folder may be shared with less trusted writers.
  const int fd = openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "failure_state: cannot open '%s/%s' for write: %s — state NOT persisted\n", dir.c_str(),
            temporary.c_str(), strerror(errno));
    close(dir_fd);
    return;
  }
  // A stale temporary file keeps its old mode through O_TRUNC; the state is owner-only.
  (void)fchmod(fd, 0600);
  // A short or failed write removes the temporary file, so the old state file stays untouched.
  const size_t length = strlen(text);
  size_t written = 0;
  while (written < length) {
    const ssize_t n = write(fd, text + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      (void)unlinkat(dir_fd, temporary.c_str(), 0);
      close(dir_fd);
      return;
    }
    written += static_cast<size_t>(n);
  }
  (void)fsync(fd);
  close(fd);
  // rename replaces the state file in one step, so a reader sees the old or the new text, never a
  // partial one. If the rename fails, the temporary is removed.
  if (renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) {
    (void)unlinkat(dir_fd, temporary.c_str(), 0);
  }
  close(dir_fd);
}
