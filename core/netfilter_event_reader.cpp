/*
 * Moves network-filter event files from a private directory into the event store. Start resolves
 * "<container>/events", creates or verifies it and holds its descriptor. It then starts a timer
 * chain in which each pass rescans the directory, sweeps stale temporary files and schedules the
 * next pass. All directory access after Start goes through openat, fstatat and unlinkat on that
 * descriptor. The CallbackControl shared with queued timer callbacks lets the destructor cut off
 * later passes. When the directory cannot be set up, "unavailable" rows are stored instead,
 * locally and optionally for the organisation.
 */
#include "core/netfilter_event_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/netfilter_event_file.h"
#include "core/platform_posix.h"

namespace keelstone::netfilter {
namespace {

std::string NowText() {
  char buffer[32];
  FormatTimeUTC(static_cast<int64_t>(time(nullptr)), buffer, sizeof buffer);
  return buffer;
}

// Needs at least one byte before ".json", so ".json" alone is rejected and "a.json" accepted.
// ".tmp." names are in-progress writes left for the janitor.
bool IsEventFileName(const std::string& name) {
  return name.size() >= 6 && name.compare(name.size() - 5, 5, ".json") == 0 && name.compare(0, 5, ".tmp.") != 0;
}

// The names in the directory, read through a duplicate so the held descriptor stays usable.
bool ListNames(int dir_fd, std::vector<std::string>& names) {
  // closedir closes the descriptor it wraps, hence the duplicate. The duplicate shares its offset
  // with dir_fd_, so the rewind below is what lets every pass list from the start.
  const int copy = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return false;
  }
  rewinddir(dir);
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return true;
}

}  // namespace

int VerifyAndChmodDirByFd(const std::string& path, int* fd_out) {
  *fd_out = -1;
  // O_NOFOLLOW makes the open fail on a symbolic link as the last component, and O_DIRECTORY makes
  // it fail on a non-directory.
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    log_printf("netfilter: VerifyAndChmodDirByFd open(%s) failed errno=%d (%s)\n", path.c_str(), errno,
               strerror(errno));
    return -2;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    log_printf("netfilter: VerifyAndChmodDirByFd fstat(%s) failed errno=%d (%s)\n", path.c_str(), errno,
               strerror(errno));
    close(fd);
    return -2;
  }
  if (!S_ISDIR(st.st_mode)) {
    log_printf("netfilter: VerifyAndChmodDirByFd refusing non-directory at %s (st_mode=0%o)\n", path.c_str(),
               static_cast<unsigned>(st.st_mode));
    close(fd);
    return -2;
  }
  // Whoever owns the directory can swap its files; only our own user may.
  if (st.st_uid != geteuid()) {
    log_printf("netfilter: VerifyAndChmodDirByFd refusing %s owned by uid %u (expected %u)\n", path.c_str(),
               static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    close(fd);
    return -2;
  }
  // Only the permission bits are compared, and fchmod runs only when they differ, so an existing
  // 0700 directory is never touched. -3 comes only from this call.
  if ((st.st_mode & 0777) != 0700 && fchmod(fd, 0700) != 0) {
    log_printf("netfilter: VerifyAndChmodDirByFd fchmod(%s, 0700) failed errno=%d (%s)\n", path.c_str(), errno,
               strerror(errno));
    close(fd);
    return -3;
  }
  *fd_out = fd;
  return 0;
}

int BootstrapEventsDir(const std::string& path, int* fd_out) {
  *fd_out = -1;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    // EEXIST covers a directory that appeared between lstat and mkdir. Either way the result is
    // decided by the descriptor check, not by this lstat.
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return VerifyAndChmodDirByFd(path, fd_out);
    log_printf("netfilter: BootstrapEventsDir mkdir(%s, 0700) failed errno=%d (%s)\n", path.c_str(), errno,
               strerror(errno));
    return -2;
  }
  if (S_ISLNK(st.st_mode)) {
    log_printf("netfilter: BootstrapEventsDir refusing symlink at %s\n", path.c_str());
    return -2;
  }
  if (S_ISDIR(st.st_mode)) return VerifyAndChmodDirByFd(path, fd_out);
  log_printf("netfilter: BootstrapEventsDir refusing non-directory at %s (st_mode=0%o)\n", path.c_str(),
             static_cast<unsigned>(st.st_mode));
  return -2;
}

NetfilterEventReader::NetfilterEventReader(IClock& clock, SentrionConfig& store, IEventBroadcaster& server,
                                           std::function<std::optional<std::string>()> container_url_provider,
                                           std::function<void(EventRecord&)> record_decorator)
    : clock_(clock),
      store_(store),
      server_(server),
      container_url_provider_(std::move(container_url_provider)),
      record_decorator_(std::move(record_decorator)),
      control_(std::make_shared<CallbackControl>()) {
  // The scheduled callbacks reach the reader only through this pointer, since they hold control_
  // rather than `this`.
  control_->reader = this;
}

NetfilterEventReader::~NetfilterEventReader() {
  {
    // Waits for a pass that is running; a pass queued later finds no reader and does nothing.
    std::lock_guard<std::mutex> lock(control_->mutex);
    control_->reader = nullptr;
  }
  Stop();
  if (dir_fd_ >= 0) close(dir_fd_);
}

std::optional<std::string> NetfilterEventReader::DefaultContainerUrl() { return std::nullopt; }

std::string NetfilterEventReader::BoundUnavailableAction(const std::string& reason) {
  if (reason.empty()) return "unknown";
  return reason.substr(0, 16);
}

int NetfilterEventReader::Start() {
  // An empty provider throws instead of being treated as "no container".
  if (!container_url_provider_) throw std::bad_function_call();
  const std::optional<std::string> container = container_url_provider_();
  if (!container) {
    EmitUnavailableEvent("container_nil");
    return -1;
  }
  std::string path = *container;
  // "/c" and "/c/" both give "/c/events". An empty container gives "/events".
  if (path.empty() || path.back() != '/') path += '/';
  path += "events";
  int fd = -1;
  const int rc = BootstrapEventsDir(path, &fd);
  if (rc != 0) {
    // -2 and -3 are stored as different reasons, but both are returned unchanged to the caller.
    EmitUnavailableEvent(rc == -2 ? "events_mkdir" : "events_chmod");
    return rc;
  }
  // A second successful Start replaces the held descriptor and closes the old one.
  if (dir_fd_ >= 0) close(dir_fd_);
  dir_fd_ = fd;
  events_dir_ = path;
  running_ = true;
  StartBackstop();
  return 0;
}

void NetfilterEventReader::Stop() {
  // Only the first Stop after a successful Start sets stopped_. A pass already queued still runs,
  // but then schedules nothing more.
  if (!running_.exchange(false)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
}

void NetfilterEventReader::StartBackstop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
  }
  // The lambda captures its own copy of the shared_ptr, so the control block outlives the reader
  // for callbacks still queued.
  std::shared_ptr<CallbackControl> control = control_;
  clock_.schedule(kPassIntervalSeconds, [control] {
    std::lock_guard<std::mutex> lock(control->mutex);
    if (control->reader != nullptr) control->reader->RunPass();
  });
}

// Each pass schedules the next one, so the 60-second chain lasts until stopped_ is set or the
// reader is destroyed.
void NetfilterEventReader::RunPass() {
  FullRescanEventsDir();
  if (!events_dir_.empty()) JanitorPass();
  StartBackstop();
}

void NetfilterEventReader::FullRescanEventsDir() {
  if (events_dir_.empty() || dir_fd_ < 0) return;
  std::vector<std::string> names;
  if (!ListNames(dir_fd_, names)) return;
  names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !IsEventFileName(n); }),
              names.end());
  // Sorting by name makes the batch, and so the store order, follow file-name byte order.
  std::sort(names.begin(), names.end());

  std::vector<EventRecord> records;
  std::vector<std::string> files;
  for (const auto& name : names) {
    const std::string path = events_dir_ + "/" + name;
    // Every file that cannot be opened, is not a regular file, is too large, is read short or
    // fails to parse is deleted, so a bad file is never retried.
    auto discard = [&] { (void)unlinkat(dir_fd_, name.c_str(), 0); };
    // Non-blocking, so a FIFO planted under an event name cannot stall the timer thread.
    const int fd = openat(dir_fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      discard();
      continue;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      discard();
      continue;
    }
    // The cap is inclusive: a file of exactly 1048576 bytes is still read.
    if (st.st_size > kMaxFileBytes) {
      log_printf("netfilter: %s exceeds size cap (%lld bytes); unlinking without read\n", path.c_str(),
                 static_cast<long long>(st.st_size));
      close(fd);
      discard();
      continue;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
    // A file that shrank, or a non-blocking read that returned nothing, counts as incomplete and
    // is discarded.
    if (got < text.size()) {
      discard();
      continue;
    }
    EventRecord record;
    std::string error;
    if (!ParseNetfilterJson(text, record, error)) {
      discard();
      continue;
    }
    record_decorator_(record);
    records.push_back(std::move(record));
    files.push_back(name);
  }
  if (records.empty()) return;

  std::vector<int64_t> ids;
  const int rc = store_.InsertEventBatch(records, nullptr, &ids);
  // On failure no file is deleted, so the whole batch is read and parsed again on the next pass.
  if (rc != 0) {
    log_printf("netfilter: InsertEventBatch failed (rc=%d) for %zu records; leaving files for next-rescan retry\n", rc,
               records.size());
    return;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    // A record is broadcast only when the store returned a non-zero id for its position. Its file
    // is deleted after any successful batch either way.
    if (i < ids.size() && ids[i] != 0) {
      EventRecord published = records[i];
      published.id = ids[i];
      server_.BroadcastEvent(published);
    }
    (void)unlinkat(dir_fd_, files[i].c_str(), 0);
  }
}

void NetfilterEventReader::JanitorPass() {
  if (events_dir_.empty() || dir_fd_ < 0) return;
  std::vector<std::string> names;
  if (!ListNames(dir_fd_, names)) return;
  // Only ".tmp." entries are considered, and symbolic links are skipped. An entry is deleted when
  // its mtime is more than 300 seconds old; at exactly 300 it stays.
  const time_t now = time(nullptr);
  for (const auto& name : names) {
    if (name.compare(0, 5, ".tmp.") != 0) continue;
    struct stat st {};
    if (fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
    if (now - st.st_mtime > kTempFileMaxAgeSeconds) (void)unlinkat(dir_fd_, name.c_str(), 0);
  }
}

// The local row is always stored, and its insert result is ignored. The org row is stored now when
// the policy hook reports an org policy. Otherwise it is handed to the defer hook if one is set.
// Without either hook only the local row exists.
void NetfilterEventReader::EmitUnavailableEvent(const std::string& reason) {
  EventRecord record;
  record.event_type = "local_network_filter_unavailable";
  record.action = BoundUnavailableAction(reason);
  record.working_mode = 0;
  record.timestamp = NowText();
  (void)store_.InsertEvent(record);
  if (has_org_network_policy && has_org_network_policy()) {
    InsertOrgUnavailableRow(reason, record.timestamp);
  } else if (defer_org_unavailable_row) {
    defer_org_unavailable_row(reason);
  }
}

void NetfilterEventReader::InsertOrgUnavailableRow(const std::string& reason, const std::string& timestamp) {
  EventRecord record;
  record.event_type = "network_filter_unavailable";
  record.source = "org_network_filter_unavailable";
  record.action = BoundUnavailableAction(reason);
  record.working_mode = 0;
  record.timestamp = timestamp;
  // Only the org row passes through the decorator; the local row is stored undecorated.
  record_decorator_(record);
  (void)store_.InsertEvent(record);
}

void NetfilterEventReader::EmitOrgUnavailableRowForCatchUp(const std::string& reason) {
  // A catch-up row gets the current time, not the time of the original failure.
  InsertOrgUnavailableRow(reason, NowText());
}

}  // namespace keelstone::netfilter
