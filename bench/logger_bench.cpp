// Logging throughput from 8 threads: the asynchronous logger against the plain way of writing
// the same lines, one fprintf per line to a file under a mutex, measured in the same run.
// Prints lines per second of both and, last, "ratio: X" (logger / baseline, caller's view).
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 200000;
constexpr int kRounds = 3;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

template <typename Body>
double RunThreads(Body body) {
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (auto& thread : threads) thread.join();
  return Seconds(start, Clock::now());
}

struct Result {
  double caller_seconds = 0;
  double total_seconds = 0;  // until every line is on disk (or dropped)
  uint64_t dropped = 0;
};

Result RunLogger(const std::string& path) {
  keelstone::Logger& logger = keelstone::Logger::Instance();
  keelstone::LoggerConfig config;
  config.level = keelstone::LogLevel::kInfo;
  config.file = path;
  config.max_bytes = 1ull << 40;  // no rotation: compare the write paths only
  config.keep = 1;
  logger.Configure(config);
  const uint64_t dropped_before = logger.dropped_lines();
  const auto start = Clock::now();
  Result result;
  result.caller_seconds = RunThreads([](int t) {
    for (int i = 0; i < kLinesPerThread; ++i) {
      keelstone::Logger::Instance().Emit(keelstone::LogLevel::kInfo,
                                         "bench: thread=%d seq=%d opened /home/dev/project/src/file.cc", t, i);
    }
  });
  logger.Shutdown();
  result.total_seconds = Seconds(start, Clock::now());
  result.dropped = logger.dropped_lines() - dropped_before;
  return result;
}

Result RunBaseline(const std::string& path) {
  FILE* file = fopen(path.c_str(), "a");
  if (file == nullptr) {
    perror("fopen");
    exit(1);
  }
  std::mutex mutex;
  Result result;
  const auto start = Clock::now();
  result.caller_seconds = RunThreads([&](int t) {
    char message[4096];
    for (int i = 0; i < kLinesPerThread; ++i) {
      snprintf(message, sizeof message, "bench: thread=%d seq=%d opened /home/dev/project/src/file.cc", t, i);
      const std::string line = keelstone::Logger::FormatLine(keelstone::LogLevel::kInfo, message);
      std::lock_guard<std::mutex> lock(mutex);
      fprintf(file, "%s", line.c_str());
    }
  });
  fclose(file);
  result.total_seconds = Seconds(start, Clock::now());
  return result;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/ostrik-logger-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  const double lines = static_cast<double>(kThreads) * kLinesPerThread;

  double best_ours = 0, best_base = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string ours_path = dir + "/ours.log";
    const std::string base_path = dir + "/baseline.log";
    const Result ours = RunLogger(ours_path);
    const Result base = RunBaseline(base_path);
    const double ours_rate = lines / ours.caller_seconds;
    const double base_rate = lines / base.caller_seconds;
    printf("round %d: logger %.0f lines/s for the callers (%.0f lines/s until drained, %llu dropped of %.0f); "
           "fprintf under mutex %.0f lines/s\n",
           round + 1, ours_rate, lines / ours.total_seconds, static_cast<unsigned long long>(ours.dropped), lines,
           base_rate);
    if (ours_rate > best_ours) best_ours = ours_rate;
    if (base_rate > best_base) best_base = base_rate;
    std::filesystem::remove(ours_path);
    std::filesystem::remove(base_path);
  }
  std::filesystem::remove_all(dir);
  printf("threads: %d, lines per thread: %d\n", kThreads, kLinesPerThread);
  printf("logger: %.0f lines/s, baseline: %.0f lines/s (best of %d)\n", best_ours, best_base, kRounds);
  printf("ratio: %.2f\n", best_ours / best_base);
  return 0;
}
