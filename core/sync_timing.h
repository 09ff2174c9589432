#pragma once

// The rhythm of the sync loop: how long a long poll may be held, the time-out of one sync, the
// pause before the next one and the seed of the random numbers that jitter that pause.

#include <cstdint>
#include <string>

namespace keelstone {

// The wait to ask of the server for a long poll: the argument clamped to 10..50 seconds.
int32_t LongPollWaitSeconds(int32_t wait_seconds);

// The whole transfer's time-out of a sync carrying `wait_seconds`: the wait plus 20 seconds, or
// 30 seconds for a plain sync.
int64_t SyncHttpTimeoutSeconds(int32_t wait_seconds);

// The pause before the next sync, in milliseconds. `last_result` is the previous sync's result
// code (0 success, -1..-3 failures, -4 aborted); `random` one draw of the loop's generator.
int64_t NextSyncDelayMs(int32_t last_result, bool long_poll, bool pending,
                        int32_t heartbeat_interval_seconds, int32_t consecutive_policy_replies,
                        uint32_t random);

// The back-off a streak of failed syncs adds to the next wait, in seconds: 30, 120, 600, then
// 1800 for the first, second, third and every further failure; none without failures or once the
// last one is more than `window_seconds` old.
uint32_t FailureBackoffSeconds(int64_t consecutive_failures, int64_t seconds_since_last_failure,
                               int64_t window_seconds);

// A seed that differs between devices and between starts of one device.
uint32_t JitterSeed(const std::string& device_uid);

}  // namespace keelstone
