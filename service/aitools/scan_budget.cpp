/*
 * Enforces one scan's limits. A deadline is fixed at construction, and counters count down for
 * opens, file reads, bytes read and parsed-document memory. Every take first checks the time and
 * the optional stop callback. Any refusal sets exhausted_, so from then on every call fails.
 */
#include "service/aitools/scan_budget.h"

#include <chrono>
#include <utility>

namespace keelstone::aitools {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ScanBudget::ScanBudget(Clock clock, ShouldStop should_stop)
    : clock_(clock ? std::move(clock) : Clock(&SteadyNanos)), should_stop_(std::move(should_stop)) {
  deadline_ = clock_() + kScanNanos;
}

bool ScanBudget::IsExhausted() {
  if (exhausted_) return true;
  // The stop callback is optional and is consulted only while the deadline has not passed.
  if (clock_() >= deadline_ || (should_stop_ && should_stop_())) exhausted_ = true;
  return exhausted_;
}

bool ScanBudget::TakeCount(int32_t& left) {
  if (!IsExhausted() && left > 0) {
    --left;
    return true;
  }
  // A refused take latches exhaustion even when only this counter ran out.
  exhausted_ = true;
  return false;
}

bool ScanBudget::TakeAllowance(uint64_t& left, uint64_t count) {
  // An oversized charge is refused whole; nothing is deducted partially.
  if (!IsExhausted() && left >= count) {
    left -= count;
    return true;
  }
  exhausted_ = true;
  return false;
}

bool ScanBudget::TakeOpen() { return TakeCount(opens_left_); }
bool ScanBudget::TakeFileRead() { return TakeCount(reads_left_); }
bool ScanBudget::ChargeReadBytes(uint64_t count) { return TakeAllowance(read_bytes_left_, count); }
bool ScanBudget::TakeBytes(uint64_t count) { return TakeAllowance(document_bytes_left_, count); }

}  // namespace keelstone::aitools
