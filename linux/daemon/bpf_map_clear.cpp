/*
 * Empties a kernel map in place by walking its keys with bpf_map_get_next_key and deleting each
 * one, with the last visited key kept as the cursor. The key size comes from
 * bpf_obj_get_info_by_fd. A failed query, a zero key size or fd < 0 returns an all-zero result.
 */
#include "linux/daemon/bpf_map_clear.h"

#include <bpf/bpf.h>

#include <cerrno>
#include <vector>

#include "linux/daemon/daemon_log.h"

namespace keelstone {

MapClearResult ClearMap(int fd, const char* label) {
  MapClearResult result;
  if (fd < 0) return result;
  bpf_map_info info{};
  uint32_t info_len = sizeof info;
  if (bpf_obj_get_info_by_fd(fd, &info, &info_len) != 0 || info.key_size == 0) return result;
  std::vector<unsigned char> previous(info.key_size);
  std::vector<unsigned char> key(info.key_size);
  bool have_previous = false;
  // No call visits more than kMapClearBound keys, so keys added during the clear cannot keep the
  // loop running.
  while (result.cleared + result.skipped < kMapClearBound) {
    if (bpf_map_get_next_key(fd, have_previous ? previous.data() : nullptr, key.data()) != 0) break;
    // ENOENT counts as cleared, because the key was already gone.
    if (bpf_map_delete_elem(fd, key.data()) != 0 && errno != ENOENT) {
      if (result.skipped == 0) {
        log_printf("BPF: WARNING: %s first skip at clear: errno=%d (aggregate count logged at end)\n", label, errno);
      }
      ++result.skipped;
    } else {
      ++result.cleared;
    }
    previous.swap(key);
    have_previous = true;
  }
  if (result.cleared != 0 || result.skipped != 0) {
    log_printf("BPF: %s cleared=%d skipped=%d\n", label, result.cleared, result.skipped);
  }
  return result;
}

}  // namespace keelstone
