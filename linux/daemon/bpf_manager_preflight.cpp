// The kernel preflight of the eBPF backend: the BPF LSM must be active, and no link of a dead
// instance may still hold our hooks.
#include <bpf/bpf.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "linux/daemon/bpf_manager.h"
#include "linux/daemon/bpf_preflight.h"
#include "linux/daemon/daemon_log.h"

namespace {

// This path is read first. ReadActiveLsmList mounts securityfs and reads it again only when this
// first read fails.
constexpr const char* kLsmList = "/sys/kernel/security/lsm";

// At most 511 bytes of the active LSM list; false when it cannot be opened or is empty.
bool ReadLsmFile(std::string* out) {
  const int fd = open(kLsmList, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  size_t total = 0;
  // One byte of the buffer stays spare, so at most 511 bytes are kept and a longer list is cut off
  // without an error. EINTR retries the read, while end of file or any other error stops with
  // whatever was already read.
  while (total < sizeof buffer - 1) {
    const ssize_t n = read(fd, buffer + total, sizeof buffer - 1 - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
  if (total == 0) return false;
  out->assign(buffer, total);
  return true;
}

}  // namespace

// Returns 0 with the text in out, or -1 when both reads fail. The mount result is ignored, because
// a failed mount just shows up as a failed second read.
int BpfManager::ReadActiveLsmList(std::string* out) {
  out->clear();
  if (ReadLsmFile(out)) return 0;
  (void)mount("securityfs", "/sys/kernel/security", "securityfs", 0, nullptr);
  return ReadLsmFile(out) ? 0 : -1;
}

// Two gates run in order. An unreadable list only sets lsm_list_unreadable_ and warns, so the link
// scan still runs. A readable list without bpf blocks with code 1 and returns before any link
// scan. Leftover links block with code 2.
int BpfManager::RunLsmPreflight() {
  std::string list;
  if (ReadActiveLsmList(&list) != 0) {
    lsm_list_unreadable_ = true;
    log_printf("BPF: WARNING: active LSM list unreadable (securityfs); skipping the bpf-active preflight\n");
  } else if (!keelstone::lsm_list_has_bpf(list)) {
    Block(1, keelstone::LsmInactiveReason(list), "bpf_lsm_inactive");
    log_printf("BPF: ERROR: 'bpf' is NOT in the kernel's active LSM list (%s). LSM programs would attach but never "
               "fire — enforcement is UNAVAILABLE. Fix: boot with bpf in the kernel's lsm= cmdline; on WSL2 add it "
               "via .wslconfig kernelCommandLine and run `wsl --shutdown` (enrollment does this automatically).\n",
               list.c_str());
    return -1;
  }

  std::string links;
  size_t count = ScanStaleKeelstoneLinks(&links);
  // After the first scan there are up to 10 rescans with sleep_(2) between them, so 11 scans in
  // all. The list is cleared before each rescan so it describes only the latest one.
  for (int rescan = 0; count != 0 && rescan < 10; ++rescan) {
    sleep_(2);
    links.clear();
    count = ScanStaleKeelstoneLinks(&links);
  }
  if (count != 0) {
    Block(2, keelstone::StaleLinksReason(count), "stale_bpf_links");
    log_printf("BPF: ERROR: %zu stale BPF link(s) from a previous ostrikd instance still occupy our hooks [%s] — "
               "attaching would hang (WSL2 RCU-tasks wedge, #476). Enforcement is UNAVAILABLE. Fix: restart the "
               "agent; if it recurs, restart WSL (wsl --shutdown) or reboot.\n",
               count, links.c_str());
    return -1;
  }
  return 0;
}

// Walks the BPF link ids, resolves each link to its program, and counts the links whose program
// name passes IsKeelstoneProgramName. It appends entries such as 'name(link=ID,prog=ID)' separated
// by spaces. ENOENT ends the walk normally. Any other error drops the partial result, clears list
// and reports 0, so the caller proceeds instead of blocking.
size_t BpfManager::ScanStaleKeelstoneLinks(std::string* list) {
  size_t count = 0;
  __u32 id = 0;
  for (;;) {
    if (bpf_link_get_next_id(id, &id) != 0) {
      const int err = errno;
      if (err == ENOENT) return count;
      log_printf("BPF: WARNING: stale-link scan unavailable (errno=%d); proceeding without it\n", err);
      if (list != nullptr) list->clear();
      return 0;
    }
    const int link_fd = bpf_link_get_fd_by_id(id);
    // A link or program that vanishes or cannot be queried between the id walk and the lookup is
    // skipped and not counted.
    if (link_fd < 0) continue;
    bpf_link_info link_info;
    memset(&link_info, 0, sizeof link_info);
    __u32 length = sizeof link_info;
    const int link_rc = bpf_obj_get_info_by_fd(link_fd, &link_info, &length);
    close(link_fd);
    if (link_rc != 0) continue;
    const int prog_fd = bpf_prog_get_fd_by_id(link_info.prog_id);
    if (prog_fd < 0) continue;
    bpf_prog_info prog_info;
    memset(&prog_info, 0, sizeof prog_info);
    length = sizeof prog_info;
    const int prog_rc = bpf_obj_get_info_by_fd(prog_fd, &prog_info, &length);
    close(prog_fd);
    if (prog_rc != 0) continue;
    // The kernel name field need not end in NUL, so it is copied into a buffer one byte longer
    // that stays zero-terminated.
    char name[sizeof prog_info.name + 1] = {0};
    memcpy(name, prog_info.name, sizeof prog_info.name);
    if (!keelstone::IsKeelstoneProgramName(name)) continue;
    ++count;
    if (list != nullptr) {
      if (!list->empty()) *list += ' ';
      *list += std::string(name) + "(link=" + std::to_string(id) + ",prog=" + std::to_string(link_info.prog_id) + ")";
    }
  }
}
