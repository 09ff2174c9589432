// Logging throughput from 8 threads: the asynchronous logger against the plain way of writing
// the same lines, one fprintf per line to a file under a mutex, measured in the same run.
// Prints lines per second of both and, last, "ratio: X": logger over baseline as the logging
// threads see it (a line the full queue drops costs its caller as much as a queued one; the
// drops and the rate at which lines reached the file are printed above it).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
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
constexpr int kRounds = 5;

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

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
    for (int i = 0; i < kLinesPerThread; ++i) {
      // The plain way: the whole line, timestamp included, made by one fprintf under the lock.
      std::lock_guard<std::mutex> lock(mutex);
      struct timespec now {};
      clock_gettime(CLOCK_REALTIME, &now);
      struct tm parts {};
      gmtime_r(&now.tv_sec, &parts);
      fprintf(file, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ %-5s bench: thread=%d seq=%d opened /home/dev/project/src/file.cc\n",
              parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
              static_cast<long>(now.tv_nsec / 1000000), "INFO", t, i);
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

  std::vector<double> ours_rates, base_rates, written_rates;
  for (int round = 0; round < kRounds; ++round) {
    const std::string ours_path = dir + "/ours.log";
    const std::string base_path = dir + "/baseline.log";
    const Result ours = RunLogger(ours_path);
    const Result base = RunBaseline(base_path);
    ours_rates.push_back(lines / ours.caller_seconds);
    base_rates.push_back(lines / base.caller_seconds);
    written_rates.push_back((lines - static_cast<double>(ours.dropped)) / ours.total_seconds);
    printf("round %d: logger %.0f lines/s for the callers, %.0f lines/s written (%llu of %.0f dropped); "
           "fprintf under mutex %.0f lines/s\n",
           round + 1, ours_rates.back(), written_rates.back(), static_cast<unsigned long long>(ours.dropped), lines,
           base_rates.back());
    std::filesystem::remove(ours_path);
    std::filesystem::remove(base_path);
  }
  std::filesystem::remove_all(dir);
  const double ours_rate = Median(ours_rates);
  const double base_rate = Median(base_rates);
  const double written_rate = Median(written_rates);
  printf("threads: %d, lines per thread: %d, medians of %d rounds\n", kThreads, kLinesPerThread, kRounds);
  printf("logger: %.0f lines/s for the callers (%.0f ns per line), %.0f lines/s written\n", ours_rate,
         1e9 * kThreads / ours_rate, written_rate);
  printf("baseline: %.0f lines/s (%.0f ns per line)\n", base_rate, 1e9 * kThreads / base_rate);
  printf("written/baseline: %.2f\n", written_rate / base_rate);
  printf("ratio: %.2f\n", ours_rate / base_rate);
  return 0;
}
