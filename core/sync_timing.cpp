/*
 * Derives the timing of sync attempts: the long-poll wait, the HTTP timeout, the delay before the
 * next sync, a jitter seed, and the backoff after failures.
 */
#include "core/sync_timing.h"

#include <algorithm>
#include <chrono>

namespace keelstone {

int32_t LongPollWaitSeconds(int32_t wait_seconds) {
  // Clamps the wait to between 10 and 50 seconds, so 5 becomes 10 and 90 becomes 50.
  return std::max<int32_t>(std::min<int32_t>(wait_seconds, 50), 10);
}

int64_t SyncHttpTimeoutSeconds(int32_t wait_seconds) {
  // The timeout is 20 seconds beyond the wait, or 30 seconds when no wait is set.
  return wait_seconds > 0 ? static_cast<int64_t>(wait_seconds) + 20 : 30;
}

int64_t NextSyncDelayMs(int32_t last_result, bool long_poll, bool pending,
                        int32_t heartbeat_interval_seconds, int32_t consecutive_policy_replies,
                        uint32_t random) {
  if (last_result == -4) return 0;  // aborted for a stop or reload: go on at once
  const int64_t interval_ms = static_cast<int64_t>(std::max<int32_t>(heartbeat_interval_seconds, 1)) * 1000;
  if (last_result != 0 || pending) {
    // Somewhere between one second and a full interval, so failing devices spread out.
    const uint32_t span = static_cast<uint32_t>(interval_ms - 999);
    return 1000 + static_cast<int64_t>(random % span);
  }
  // A random delay from 0 to 2000 ms.
  if (long_poll && consecutive_policy_replies <= 1) return static_cast<int64_t>(random % 2001u);
  return interval_ms;
}

uint32_t JitterSeed(const std::string& device_uid) {
  const int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  // 64-bit FNV-1a of the identifier.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : device_uid) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  const uint64_t ut = static_cast<uint64_t>(t);
  // Folds the clock and the hash into 32 bits.
  return static_cast<uint32_t>(ut ^ (ut >> 32) ^ h ^ (h >> 32));
}

uint32_t FailureBackoffSeconds(int64_t consecutive_failures, int64_t seconds_since_last_failure,
                               int64_t window_seconds) {
  // Gives 0 once the last failure lies outside the window.
  if (consecutive_failures <= 0 || seconds_since_last_failure > window_seconds) return 0;
  switch (consecutive_failures) {
    case 1:
      return 30;
    case 2:
      return 120;
    case 3:
      return 600;
    default:
      return 1800;
  }
}

}  // namespace keelstone
