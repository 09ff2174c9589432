#include "service/host/failure_backoff.h"

#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/sentrion_config.h"
#include "core/sync_timing.h"

namespace keelstone::windows {
namespace {

constexpr char kStateKey[] = "failure_state";

// The leading decimal integer of `text` (an optional sign, then digits; text after the digits is
// ignored; no digits is 0), read digit by digit so that a long run of digits cannot overflow:
// a value beyond [min, max] gives none.
std::optional<int64_t> LeadingInteger(std::string_view text, int64_t min, int64_t max) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (negative) {
      if (value < (min + digit) / 10) return std::nullopt;
      value = value * 10 - digit;
    } else {
      if (value > (max - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace

FailureBackoff::FailureBackoff(SentrionConfig* store, int window_seconds, Clock clock)
    : store_(store), window_seconds_(window_seconds), clock_(std::move(clock)) {
  Load();
}

int64_t FailureBackoff::Now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void FailureBackoff::Load() {
  consecutive_failures_ = 0;
  last_failure_ = 0;
  if (store_ == nullptr) return;
  std::string text;
  if (store_->GetConfig(kStateKey, text) != 0) return;
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return;
  const std::optional<int64_t> count =
      LeadingInteger(std::string_view(text).substr(0, comma), INT_MIN, INT_MAX);
  const std::optional<int64_t> last =
      LeadingInteger(std::string_view(text).substr(comma + 1), INT64_MIN, INT64_MAX);
  // A number out of range is a damaged value, not a streak: it must not hold the loop in the
  // longest back-off until the next success.
  if (!count || !last) return;
  if (*last <= 0) {
    consecutive_failures_ = *count > 0 ? static_cast<int>(*count) : 0;
  } else if (*count < 0 || Now() - *last > window_seconds_) {
    consecutive_failures_ = 0;
  } else {
    consecutive_failures_ = static_cast<int>(*count);
  }
  last_failure_ = *last;
}

void FailureBackoff::RecordFailure() {
  const int64_t now = Now();
  if (last_failure_ > 0 && now - last_failure_ > window_seconds_) consecutive_failures_ = 0;
  if (consecutive_failures_ < INT_MAX) ++consecutive_failures_;
  last_failure_ = now;
  Persist();
}

void FailureBackoff::Reset() {
  consecutive_failures_ = 0;
  last_failure_ = 0;
  Persist();
}

int FailureBackoff::DelaySeconds() {
  if (last_failure_ <= 0) return 0;
  return static_cast<int>(FailureBackoffSeconds(consecutive_failures_, Now() - last_failure_, window_seconds_));
}

void FailureBackoff::Persist() {
  if (store_ == nullptr) return;
  char text[48];
  std::snprintf(text, sizeof(text), "%d,%" PRId64, consecutive_failures_, last_failure_);
  const int rc = store_->SetConfig(kStateKey, text);
  if (rc != 0) {
    std::fprintf(stderr,
                 "failure_backoff: SetConfig(%s) failed (rc=%d) \xE2\x80\x94 state NOT persisted\n",
                 kStateKey, rc);
  }
}

}  // namespace keelstone::windows
