// test-label: daemon
// A soak of the connected daemon: for a little over two minutes the backend produces events
// while the stand-in answers syncs and reports with scripted faults (delays, 500s, connections
// closed without a reply, over-long bodies, refusals). The daemon must keep running, lose no
// stored event (each one is either accepted by the server exactly once or still pending), and
// keep its memory flat.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linux/daemon/tests/online_daemon_fixture.h"
#include "tests/support/network_test_env.h"

namespace keelstone::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Resident set size of a process in KiB; -1 when it cannot be read.
int64_t ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

TEST_F(OnlineDaemonTest, SoakWithScriptedFaults) {
  SeedAgentSettings(R"({"heartbeat_interval":10,"event_batch_size":50})");
  WriteToken(standin_.AgentToken());

  std::mutex mutex;
  std::mt19937 random(12345);
  std::map<std::string, int> accepted;  // target path -> times the server accepted it
  std::map<std::string, int> faults;

  standin_.SetResponder(kSyncPath, [&](const RecordedRequest&) -> std::optional<ScriptedReply> {
    std::lock_guard<std::mutex> lock(mutex);
    const unsigned roll = random() % 100;
    if (roll < 10) {
      ++faults["sync 500"];
      return ScriptedReply::Json(500, R"({"error":"internal"})");
    }
    if (roll < 20) {
      ++faults["sync closed"];
      ScriptedReply reply;
      reply.close_without_reply = true;
      return reply;
    }
    if (roll < 28) {
      // Longer than any reply the agent reads.
      ++faults["sync over-long"];
      ScriptedReply reply;
      reply.generated_bytes = 5 * 1024 * 1024;
      reply.chunked = roll % 2 == 0;
      return reply;
    }
    if (roll < 36) {
      ++faults["sync delayed"];
      ScriptedReply reply = QuickLongPollReply();
      reply.delay = 1500ms;
      return reply;
    }
    if (roll < 40) {
      ++faults["sync cut"];
      ScriptedReply reply = QuickLongPollReply();
      reply.close_after_bytes = 5;
      return reply;
    }
    return QuickLongPollReply();
  });

  standin_.SetResponder(kEventsPath, [&](const RecordedRequest& request) -> std::optional<ScriptedReply> {
    std::lock_guard<std::mutex> lock(mutex);
    const unsigned roll = random() % 100;
    if (roll < 15) {
      ++faults["report 500"];
      return ScriptedReply::Json(500, R"({"error":"internal"})");
    }
    if (roll < 25) {
      ++faults["report closed"];
      ScriptedReply reply;
      reply.close_without_reply = true;
      return reply;
    }
    if (roll < 30) {
      ++faults["report 400"];
      return ScriptedReply::Json(400, R"({"error":"try again"})");
    }
    ScriptedReply reply = ScriptedReply::Json(200, R"({"status":"ok"})");
    if (roll < 40) {
      ++faults["report delayed"];
      reply.delay = 300ms;
    }
    for (const auto& path : ReportedTargetPaths(request.body)) ++accepted[path];
    return reply;
  });

  WriteConfig(standin_.BaseUrl());
  // Large blocks straight from mmap, so a reply of several MiB is given back when it is freed
  // instead of raising the allocator's high-water mark for good.
  auto daemon = StartDaemon({}, {{"OSTRIKD_FAKE_EVENT_EVERY_MS", "50"}, {"MALLOC_MMAP_THRESHOLD_", "131072"}});

  // The resident size once a second. A reply of several MiB lifts it for a moment, so the
  // baseline of a stretch is its smallest sample: the first after a warm-up against the last.
  const auto started = Clock::now();
  std::this_thread::sleep_for(30s);
  int64_t early_kib = INT64_MAX;
  int64_t late_kib = INT64_MAX;
  int64_t peak_kib = 0;
  while (Clock::now() - started < 140s) {
    ASSERT_TRUE(daemon->Running()) << daemon->Stderr();
    const int64_t kib = ResidentKiB(daemon->Pid());
    const auto at = Clock::now() - started;
    if (at < 60s) early_kib = std::min(early_kib, kib);
    if (at >= 125s) late_kib = std::min(late_kib, kib);
    peak_kib = std::max(peak_kib, kib);
    std::this_thread::sleep_for(1s);
  }

  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(15s), std::optional<int>(0)) << daemon->Stderr();
  standin_.Stop();

  // Memory: what the daemon holds after half a minute is what it holds at the end. A sanitizer's
  // allocator keeps freed blocks in quarantine, so its resident size says nothing about leaks;
  // there the leak checker at the daemon's exit (status 0 above) stands in for this check.
  ASSERT_GT(early_kib, 0);
  std::cout << "daemon resident size: early " << early_kib << " KiB, late " << late_kib << " KiB, peak " << peak_kib
            << " KiB\n";
  if (!kSanitized) {
    EXPECT_LT(late_kib - early_kib, 8 * 1024) << "early " << early_kib << " KiB, late " << late_kib << " KiB, peak "
                                               << peak_kib << " KiB";
  }

  // Every fault happened at least once.
  for (const char* kind : {"sync 500", "sync closed", "sync over-long", "sync delayed", "report 500", "report closed",
                           "report 400", "report delayed"}) {
    EXPECT_GT(faults[kind], 0) << kind;
  }

  // No event lost: the backend numbered its events 1, 2, ... and every number is stored.
  const auto states = UploadStates();
  std::set<int64_t> numbers;
  for (const auto& [path, state] : states) {
    if (path.rfind("/fake/events/", 0) == 0) numbers.insert(std::stoll(path.substr(13)));
  }
  ASSERT_GT(numbers.size(), 1000u);
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(static_cast<size_t>(*numbers.rbegin()), numbers.size()) << "a numbered event is missing from the store";

  // Each stored event is either uploaded, and then accepted by the server exactly once, or still
  // pending and never accepted.
  size_t uploaded = 0;
  for (const auto& [path, state] : states) {
    if (path.rfind("/fake/events/", 0) != 0) continue;
    const auto it = accepted.find(path);
    const int times = it == accepted.end() ? 0 : it->second;
    if (state == 1) {
      ++uploaded;
      EXPECT_EQ(times, 1) << path;
    } else {
      EXPECT_EQ(state, 0) << path;
      EXPECT_EQ(times, 0) << path;
    }
  }
  for (const auto& [path, times] : accepted) EXPECT_EQ(states.count(path), 1u) << path;
  EXPECT_GT(uploaded, numbers.size() / 2);
}

}  // namespace
}  // namespace keelstone::test
