// The bounds of one AI-tool scan: its time, the directories it may open, the files it may read,
// the bytes it may read and the memory its parsed documents may take. The first refusal exhausts
// the budget for the rest of the scan, so one limit ends the whole scan rather than one file.
#pragma once

#include <cstdint>
#include <functional>

namespace keelstone::aitools {

class ScanBudget {
 public:
  using Clock = std::function<int64_t()>;  // steady time in nanoseconds
  using ShouldStop = std::function<bool()>;

  static constexpr int64_t kScanNanos = 30'000'000'000;
  static constexpr int32_t kReads = 2000;
  static constexpr int32_t kOpens = 4000;
  static constexpr uint64_t kReadBytes = 33'554'432;
  static constexpr uint64_t kDocumentBytes = 100'663'296;

  // The deadline is the clock's reading now plus 30 seconds.
  ScanBudget(Clock clock, ShouldStop should_stop);

  bool IsExhausted();
  bool TakeOpen();
  bool TakeFileRead();
  bool ChargeReadBytes(uint64_t count);  // bytes read from files
  bool TakeBytes(uint64_t count);        // memory of parsed documents
  // Ends the budget without a counter refusing, e.g. when a read cannot go on within it.
  void MarkExhausted() { exhausted_ = true; }

  uint64_t ReadBytesLeft() const { return read_bytes_left_; }

 private:
  bool TakeCount(int32_t& left);
  bool TakeAllowance(uint64_t& left, uint64_t count);

  Clock clock_;
  ShouldStop should_stop_;
  int64_t deadline_ = 0;
  int32_t reads_left_ = kReads;
  int32_t opens_left_ = kOpens;
  uint64_t read_bytes_left_ = kReadBytes;
  uint64_t document_bytes_left_ = kDocumentBytes;
  bool exhausted_ = false;
};

// The scan driver's steady clock in nanoseconds.
int64_t SteadyNanos();

}  // namespace keelstone::aitools
