/*
 * Stands in for the kernel drivers' agent-tracking requests in tests. One TrackingDrivers object
 * hooks the catch-all handler of each scripted driver. It answers statistics, scope-mark,
 * image-fact, tree-dump, count and refusal-latch requests from state the test sets beforehand, and
 * records what the service sends into the same per-driver records for the test to inspect. All of
 * this state sits behind one mutex, which Answer holds for the whole request. A tree dump can be
 * parked with Hold until Release, and WaitForHeldDump tells the test that one has arrived.
 */
#pragma once
// The agent-tracking side of the scripted drivers: statistics with a started flag and a policy
// generation, the exec driver's tree dump (which a test can hold until it releases it), tree
// counts, refusal latches, scope marks and image facts, with every request counted.
#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "driver/include/ks_abi.h"
#include "service/host/tests/scripted_driver_set.h"

namespace keelstone::windows::test {

// Constructing one hooks every scripted driver, so it must live as long as those drivers may be
// called.
class TrackingDrivers {
 public:
  // What one driver answers and what it has received. The defaults describe a started driver with
  // policy generation 7.
  struct PerDriver {
    uint32_t started = 1;
    // nullopt describes stats without a generation: exec and net replies end before it, and fs
    // reports layout 0.
    std::optional<uint64_t> generation = 7;
    ScopeMarkCounters marks_reply{};  // per request
    // A nonzero value fails scope-mark requests, but only after their marks have been recorded.
    // push_status and facts_status likewise become the request's result.
    DWORD marks_status = 0;
    // Counts every scope-mark request, including failed and empty ones.
    int marks_requests = 0;
    std::vector<ScopeMark> marks;
    DWORD push_status = 0;
    std::vector<PushImageFactsRequest> pushes;
    DWORD facts_status = 0;
    ImageFacts facts{};
    int facts_queries = 0;
    // Rows returned by the refusal-latch selector, in this order.
    std::vector<RefusalLatchRow> latch;
    AppListCountsReply counts{};
  };

  // Replaces each driver's catch-all handler with Answer bound to that driver's id. The lambdas
  // capture this, so the object must outlive any call to them.
  explicit TrackingDrivers(ScriptedDriverSet& drivers) {
    for (size_t i = 0; i < kDriverCount; ++i) {
      const auto id = static_cast<DriverId>(i);
      drivers.Of(id).other = [this, id](DWORD code, const std::vector<uint8_t>& in, uint8_t* out, DWORD out_len,
                                        DWORD* returned) { return Answer(id, code, in, out, out_len, returned); };
    }
  }

  // Everything below is read and written under the lock.
  std::mutex mu;
  // Indexed by DriverId through Of, so ids run from 0 to kDriverCount-1.
  PerDriver driver[kDriverCount];
  // The exec driver's tree dump. The header's row count is always rows.size().
  std::vector<AgentTreeRow> rows;
  uint32_t dump_total_extra = 0;  // a total above the rows: inconsistent
  // When nonzero, dumps fail with this value after passing the hold.
  DWORD dump_status = 0;
  // Counted as soon as a dump request arrives, before any hold or failure.
  int dumps = 0;

  PerDriver& Of(DriverId id) { return driver[static_cast<size_t>(id)]; }

  // Dumps wait while held.
  void Hold() {
    std::lock_guard<std::mutex> lock(mu);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      held_ = false;
    }
    // Notified after the lock is dropped, so the woken dumps can take it at once.
    cv_.notify_all();
  }
  int Dumps() {
    std::lock_guard<std::mutex> lock(mu);
    return dumps;
  }
  // Waits (up to 60 s) until a dump is waiting at the hold.
  bool WaitForHeldDump() {
    std::unique_lock<std::mutex> lock(mu);
    // False when no dump reached the hold within 60 s.
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return waiting_ > 0; });
  }

 private:
  // Copies the first min(size, out_len) bytes and reports that count as success, so a short buffer
  // gets a truncated reply rather than an error. For example, a 24-byte struct into a 16-byte
  // buffer returns 16.
  template <typename T>
  static DWORD Copy(const T& value, uint8_t* out, DWORD out_len, DWORD* returned, DWORD size = sizeof(T)) {
    const DWORD n = size < out_len ? size : out_len;
    std::memcpy(out, &value, n);
    *returned = n;
    return 0;
  }

  // Builds each driver's statistics layout in a zeroed 128-byte buffer. Exec puts started at 0 and
  // generation at 8 (16 bytes, or 8 without a generation). Net puts started at 0 and generation at
  // 16 (24 or 16 bytes). Fs puts started at 60, a layout version at 64 and generation at 68, sized
  // as a full FsStatsReply. Example: net with generation 7 returns 24 bytes with 7 at offset 16.
  // The reply is truncated to out_len.
  DWORD Stats(DriverId id, uint8_t* out, DWORD out_len, DWORD* returned) {
    const PerDriver& d = Of(id);
    uint8_t reply[128] = {};
    DWORD size = 0;
    const uint64_t generation = d.generation.value_or(0);
    switch (id) {
      case DriverId::exec:
        std::memcpy(reply, &d.started, 4);
        std::memcpy(reply + 8, &generation, 8);
        size = d.generation ? 16 : 8;
        break;
      case DriverId::fs: {
        const uint32_t layout = d.generation ? KS_FS_STATS_LAYOUT_VERSION : 0;
        std::memcpy(reply + 60, &d.started, 4);
        std::memcpy(reply + 64, &layout, 4);
        std::memcpy(reply + 68, &generation, 8);
        size = sizeof(FsStatsReply);
        break;
      }
      case DriverId::net:
        std::memcpy(reply, &d.started, 4);
        std::memcpy(reply + 16, &generation, 8);
        size = d.generation ? 24 : 16;
        break;
    }
    const DWORD n = size < out_len ? size : out_len;
    std::memcpy(out, reply, n);
    *returned = n;
    return 0;
  }

  // Called with Answer's lock held. The wait releases that lock, so while a dump is held other
  // requests are still answered and the test can read state. The waiting_ increment and the notify
  // wake WaitForHeldDump.
  DWORD Dump(uint8_t* out, DWORD out_len, DWORD* returned, std::unique_lock<std::mutex>& lock) {
    ++dumps;
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !held_; });
    --waiting_;
    if (dump_status != 0) return dump_status;
    // The header comes first, then the rows. The header's total is rows.size() plus
    // dump_total_extra, and its count is rows.size(). For example, 2 rows with an extra of 3 give
    // total 5 and count 2.
    std::vector<uint8_t> reply(sizeof(AgentTreeDumpHeader) + rows.size() * sizeof(AgentTreeRow));
    const AgentTreeDumpHeader head{static_cast<uint32_t>(rows.size()) + dump_total_extra,
                                   static_cast<uint32_t>(rows.size())};
    std::memcpy(reply.data(), &head, sizeof head);
    if (!rows.empty()) std::memcpy(reply.data() + sizeof head, rows.data(), rows.size() * sizeof(AgentTreeRow));
    // Unlike the other replies, a short buffer gets ERROR_MORE_DATA with nothing written, not a
    // truncated copy.
    if (reply.size() > out_len) return ERROR_MORE_DATA;
    std::memcpy(out, reply.data(), reply.size());
    *returned = static_cast<DWORD>(reply.size());
    return 0;
  }

  // Picks the request by this driver's control code, records what came in and replies from the
  // PerDriver record. Any other code or selector gets ERROR_INVALID_FUNCTION.
  DWORD Answer(DriverId id, DWORD code, const std::vector<uint8_t>& in, uint8_t* out, DWORD out_len, DWORD* returned) {
    std::unique_lock<std::mutex> lock(mu);
    PerDriver& d = Of(id);
    if (code == IoctlCodeFor(id, DriverOp::get_stats)) return Stats(id, out, out_len, returned);
    if (code == IoctlCodeFor(id, DriverOp::apply_scope_marks)) {
      ++d.marks_requests;
      if (in.size() >= sizeof(ScopeMarkRequest)) {
        // Marks follow a ScopeMarkRequest header. A trailing partial mark is dropped, and input
        // shorter than the header records none. For example, a header plus 2.5 marks records 2.
        const size_t count = (in.size() - sizeof(ScopeMarkRequest)) / sizeof(ScopeMark);
        for (size_t i = 0; i < count; ++i) {
          ScopeMark mark;
          std::memcpy(&mark, in.data() + sizeof(ScopeMarkRequest) + i * sizeof(ScopeMark), sizeof mark);
          d.marks.push_back(mark);
        }
      }
      // Marks are already recorded even when the request then fails.
      if (d.marks_status != 0) return d.marks_status;
      return Copy(d.marks_reply, out, out_len, returned);
    }
    if (code == IoctlCodeFor(id, DriverOp::push_image_facts)) {
      PushImageFactsRequest request{};
      // Short input still records a zero-filled request, so the test sees every push.
      if (in.size() >= sizeof request) std::memcpy(&request, in.data(), sizeof request);
      d.pushes.push_back(request);
      return d.push_status;
    }
    // Needs the 4-byte selector; shorter input falls through to ERROR_INVALID_FUNCTION.
    if (code == IoctlCodeFor(id, DriverOp::query_applist) && in.size() >= 4) {
      uint32_t selector = 0;
      std::memcpy(&selector, in.data(), 4);
      switch (selector) {
        case KS_APPLIST_SELECTOR_TREE_DUMP:
          // Only the exec driver answers tree dumps.
          if (id != DriverId::exec) return ERROR_INVALID_FUNCTION;
          return Dump(out, out_len, returned, lock);
        case KS_APPLIST_SELECTOR_IMAGE_FACTS:
          ++d.facts_queries;
          if (d.facts_status != 0) return d.facts_status;
          return Copy(d.facts, out, out_len, returned);
        case KS_APPLIST_SELECTOR_COUNTS:
          return Copy(d.counts, out, out_len, returned);
        case KS_APPLIST_SELECTOR_REFUSAL_LATCH: {
          // The row count sits in the first 4 bytes and the rows start at
          // KS_APPLIST_LATCH_ROWS_OFFSET, with zero bytes in between. The reply is truncated to
          // out_len, as in Copy.
          std::vector<uint8_t> reply(KS_APPLIST_LATCH_ROWS_OFFSET + d.latch.size() * sizeof(RefusalLatchRow));
          const uint32_t count = static_cast<uint32_t>(d.latch.size());
          std::memcpy(reply.data(), &count, 4);
          if (!d.latch.empty()) {
            std::memcpy(reply.data() + KS_APPLIST_LATCH_ROWS_OFFSET, d.latch.data(),
                        d.latch.size() * sizeof(RefusalLatchRow));
          }
          const DWORD n = static_cast<DWORD>(std::min<size_t>(reply.size(), out_len));
          std::memcpy(out, reply.data(), n);
          *returned = n;
          return 0;
        }
        default:
          return ERROR_INVALID_FUNCTION;
      }
    }
    return ERROR_INVALID_FUNCTION;
  }

  std::condition_variable cv_;
  bool held_ = false;
  // Dumps currently blocked at the hold.
  int waiting_ = 0;
};

}  // namespace keelstone::windows::test
