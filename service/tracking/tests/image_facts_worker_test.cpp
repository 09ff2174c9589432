// test-label: service tsan
// The image-facts worker with an injected clock (pacing, shedding, retries, identity binding),
// the facts cache (report marks, least-recently-used order) and the drivers' path hash.
#include "service/tracking/image_facts_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "service/host/service_thread.h"

// The drivers' own path hash (driver/common), declared here because the kernel headers do not
// mix with the Win32 ones in one file.
extern "C" uint64_t KsVcHashPath(const char16_t* path, uint32_t length);

namespace keelstone::windows {
namespace {

constexpr int64_t kMsNs = 1'000'000;
constexpr int64_t kSecNs = 1'000'000'000;

// path_hash is n. file_id byte 0 is n + 1, cut to 8 bits, and byte 9 is always 3, so the file id
// is never all zero. Distinct small n give distinct identities.
ImageFactsKey Key(uint64_t n, uint64_t size = 4096) {
  ImageFactsKey key{};
  key.path_hash = n;
  key.identity.file_size = size;
  key.identity.last_write_time = 77;
  key.identity.volume_serial_number = 5;
  key.identity.file_id[0] = static_cast<uint8_t>(n + 1);
  key.identity.file_id[9] = 3;
  return key;
}

// Returns measured facts whose identity copies the key field by field, so the worker finds them
// matching. Only a signed status gets a subject and a 40-character thumbprint.
MeasuredImageFacts FactsFor(const ImageFactsKey& key, uint8_t status) {
  MeasuredImageFacts facts;
  facts.trust_status = status;
  if (status == kTrustSigned) {
    facts.signer_subject = "CN=Test";
    facts.signer_thumbprint = std::string(40, 'A');
  }
  facts.file_size = key.identity.file_size;
  facts.last_write_time = key.identity.last_write_time;
  facts.volume_serial_number = key.identity.volume_serial_number;
  std::memcpy(facts.file_id, key.identity.file_id, 16);
  facts.identity_valid = true;
  return facts;
}

// One call of the report callback, stamped with the harness clock at the moment it was made.
struct Report {
  std::u16string path;
  uint64_t hash;
  uint8_t status;
  int32_t reason;
  int64_t at;
};

// A worker driven step by step: the clock is a number, measurements are scripted.
struct Harness {
  // The worker reads only this number through the clock lambda, so the tests move time by changing
  // h.now.
  int64_t now = 1'000 * kSecNs;
  std::function<MeasuredImageFacts(const ImageFactsJob&)> measure;
  std::vector<Report> reports;
  std::vector<uint64_t> measured;
  ImageFactsWorker worker{
      [this](const ImageFactsJob& job) {
        measured.push_back(job.key.path_hash);
        // Every call is logged by path_hash. With no script, the result is unsigned with a
        // matching identity, which counts as final.
        return measure ? measure(job) : FactsFor(job.key, kTrustUnsigned);
      },
      [this](const std::u16string& path, const ImageFactsKey& key, const MeasuredImageFacts& facts, int32_t reason) {
        reports.push_back({path, key.path_hash, facts.trust_status, reason, now});
      },
      [this] { return now; }};

  // Advances the clock in 20 ms steps, as the thread would, running each step.
  void RunFor(int64_t ns) {
    // Steps of 20 ms, one RunOne each. For example, RunFor(2 * kSecNs) makes 100 calls.
    for (int64_t end = now + ns; now < end; now += 20 * kMsNs) worker.RunOne();
  }
};

// Three sightings of Key(1), one of them priority, are measured once. Key(2) must then wait out
// the 500 ms pacing: at 499 ms RunOne still refuses, and at exactly 500 ms it runs.
TEST(ImageFactsWorker, PacesMeasurementsAndIgnoresKnownKeys) {
  Harness h;
  h.worker.Enqueue(u"a", Key(1));
  h.worker.Enqueue(u"a", Key(1));
  h.worker.EnqueuePriority(u"a", Key(1));
  h.worker.Enqueue(u"b", Key(2));
  EXPECT_TRUE(h.worker.RunOne());
  EXPECT_FALSE(h.worker.RunOne()) << "the second waits out 500 ms";
  h.now += 499 * kMsNs;
  EXPECT_FALSE(h.worker.RunOne());
  h.now += kMsNs;
  EXPECT_TRUE(h.worker.RunOne());
  EXPECT_EQ(h.measured, (std::vector<uint64_t>{1, 2}));
  ASSERT_EQ(h.reports.size(), 2u);
  EXPECT_EQ(h.reports[0].reason, kFactsMeasured);
  EXPECT_EQ(h.reports[0].status, kTrustUnsigned) << "a determined, matching result is final";
  // Final: the key is forgotten, so a new sighting measures again.
  h.worker.Enqueue(u"a", Key(1));
  // A full second passes, so pacing cannot block the new measurement.
  h.now += kSecNs;
  EXPECT_TRUE(h.worker.RunOne());
  EXPECT_EQ(h.measured.size(), 3u);
}

// The priority job runs first even though it was queued after the normal one.
TEST(ImageFactsWorker, PriorityQueueFirst) {
  Harness h;
  h.worker.Enqueue(u"n", Key(1));
  h.worker.EnqueuePriority(u"p", Key(2));
  h.RunFor(2 * kSecNs);
  EXPECT_EQ(h.measured, (std::vector<uint64_t>{2, 1}));
}

// Of 33 keys, only the oldest is shed. It is reported at once as undetermined with kFactsShed, and
// it comes back for measurement after 30 s.
TEST(ImageFactsWorker, FullQueueShedsItsOldestAndRetriesItAfter30Seconds) {
  Harness h;
  for (uint64_t i = 1; i <= 33; ++i) h.worker.Enqueue(u"x", Key(i));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].hash, 1u);
  EXPECT_EQ(h.reports[0].reason, kFactsShed);
  EXPECT_EQ(h.reports[0].status, kTrustUndetermined);
  h.worker.Enqueue(u"x", Key(1));  // still known while it waits for its retry
  const int64_t shed_at = h.now;
  // 40 s covers the 32 queued measurements at 500 ms apart, about 16 s, plus the shed key's 30 s
  // wait.
  h.RunFor(40 * kSecNs);
  ASSERT_EQ(h.measured.size(), 33u);
  EXPECT_EQ(h.measured.back(), 1u) << "measured once every queue is empty and its 30 s have passed";
  // The retry's report comes at least 30 s after the shed.
  EXPECT_GE(h.reports.back().at - shed_at, 30 * kSecNs);
}

// The scripted identity has file_size 1 against the key's 4096, so every measurement mismatches.
TEST(ImageFactsWorker, MismatchedIdentityIsRetriedThreeTimesThenDropped) {
  Harness h;
  h.measure = [](const ImageFactsJob& job) { return FactsFor(Key(job.key.path_hash, 1), kTrustSigned); };
  h.worker.Enqueue(u"x", Key(7));
  std::vector<int64_t> times;
  for (int i = 0; i < 6; ++i) {
    // Each round jumps 2000 s, beyond the longest retry delay of 1800 s, so any pending retry is
    // due. Only four of the six rounds find a job to run.
    h.now += 2000 * kSecNs;
    const size_t before = h.measured.size();
    // Find the earliest moment the retry runs, in 1 s steps.
    for (int step = 0; step < 2000 && h.measured.size() == before; ++step) {
      if (h.worker.RunOne()) times.push_back(h.now);
      h.now += kSecNs;
    }
  }
  ASSERT_EQ(h.reports.size(), 4u) << "the first measurement and three retries";
  for (const Report& r : h.reports) {
    EXPECT_EQ(r.reason, kFactsIdentityMismatch);
    EXPECT_EQ(r.status, kTrustUndetermined);
  }
  h.worker.Enqueue(u"x", Key(7));
  // The second RunOne, one second later, covers the pacing gap. Either way the key is measured as
  // new.
  EXPECT_TRUE(h.worker.RunOne() || (h.now += kSecNs, h.worker.RunOne())) << "forgotten after the last attempt";
}

TEST(ImageFactsWorker, RetryDelaysAre30And300And1800Seconds) {
  Harness h;
  // An empty MeasuredImageFacts is undetermined without identity, so it is retried. The gaps are
  // measured in 1 s steps from each run.
  h.measure = [](const ImageFactsJob&) { return MeasuredImageFacts{}; };
  h.worker.Enqueue(u"x", Key(7));
  EXPECT_TRUE(h.worker.RunOne());
  std::vector<int64_t> gaps;
  int64_t last = h.now;
  // The loop stops after four reports, or after 4000 s with no run.
  while (h.reports.size() < 4 && h.now - last < 4000 * kSecNs) {
    h.now += kSecNs;
    if (h.worker.RunOne()) {
      gaps.push_back((h.now - last) / kSecNs);
      last = h.now;
    }
  }
  EXPECT_EQ(gaps, (std::vector<int64_t>{30, 300, 1800}));
  h.now += 4000 * kSecNs;
  // After the third retry the key is dropped, and nothing runs even much later.
  EXPECT_FALSE(h.worker.RunOne());
}

// The key's file_id is zeroed, while the measurement's differs in byte 0. The result is reported
// as an identity mismatch.
TEST(ImageFactsWorker, ZeroFileIdInTheKeyNeverBinds) {
  Harness h;
  ImageFactsKey key = Key(3);
  std::memset(key.identity.file_id, 0, 16);
  h.measure = [key](const ImageFactsJob&) {
    MeasuredImageFacts facts = FactsFor(key, kTrustUnsigned);
    facts.file_id[0] = 1;
    return facts;
  };
  h.worker.Enqueue(u"x", key);
  h.RunFor(kSecNs);
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].reason, kFactsIdentityMismatch);
}

TEST(ImageFactsWorker, ThreadThatCannotStartLeavesTheWorkerStopped) {
  std::atomic<int> measured{0};
  ImageFactsWorker worker([&](const ImageFactsJob& job) {
    ++measured;
    return FactsFor(job.key, kTrustUnsigned);
  }, [](const std::u16string&, const ImageFactsKey&, const MeasuredImageFacts&, int32_t) {});
  // Only the first thread start fails. The worker must stay stopped then, and the second Start
  // must succeed.
  FailNextServiceThreadStarts(1);
  worker.Start();
  EXPECT_FALSE(worker.Running());
  worker.Start();
  EXPECT_TRUE(worker.Running());
  worker.Enqueue(u"a", Key(1));
  worker.Enqueue(u"b", Key(2));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // This uses a real thread and the real clock, so it allows up to 30 s for two paced
  // measurements.
  while (measured.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  worker.Stop();
  EXPECT_EQ(measured.load(), 2);
  EXPECT_FALSE(worker.Running());
}

// MarkRequested is true only when a report is due. It is false while the first request is pending,
// and false after CommitPush for the same value. A different value (1) asks again.
// ClearPushPending, the failure path, lets the same request through again.
TEST(ImageFactsCache, ReportMarks) {
  ImageFactsCache cache;
  const ImageFactsKey key = Key(1);
  EXPECT_TRUE(cache.MarkRequested(key, u"p", 0));
  EXPECT_FALSE(cache.MarkRequested(key, u"p", 0)) << "pending";
  cache.CommitPush(key);
  EXPECT_FALSE(cache.MarkRequested(key, u"p", 0)) << "already reported";
  EXPECT_TRUE(cache.MarkRequested(key, u"p", 1));
  cache.ClearPushPending(key);
  EXPECT_TRUE(cache.MarkRequested(key, u"p", 1)) << "a failed report is made again";
  EXPECT_FALSE(cache.Lookup(key, nullptr)) << "marks alone are no facts";
}

// The cache is filled to kMaxEntries, and Key(0) is looked up to make it most recent. The next
// store must then evict Key(1).
TEST(ImageFactsCache, LeastRecentlyUsedEntryGoesFirst) {
  ImageFactsCache cache;
  for (uint64_t i = 0; i < ImageFactsCache::kMaxEntries; ++i) cache.StoreFacts(Key(i), u"p", FactsFor(Key(i), 1));
  ImageFactsCache::Entry copy;
  ASSERT_TRUE(cache.Lookup(Key(0), &copy));
  EXPECT_EQ(copy.facts.trust_status, 1);
  cache.StoreFacts(Key(1000), u"p", FactsFor(Key(1000), 1));
  EXPECT_TRUE(cache.Lookup(Key(0), nullptr)) << "the look-up saved it";
  EXPECT_FALSE(cache.Lookup(Key(1), nullptr)) << "the least recently used went";
  EXPECT_TRUE(cache.Lookup(Key(1000), nullptr));
}

TEST(ImageFactsCache, ReevaluationListsChangedVerdicts) {
  ImageFactsCache cache;
  std::vector<applist::AppListEntry> agents = applist::GetBundledInitAppList();
  std::string error;
  // The error text is filled only on failure and is not checked here.
  const AgentPatternTable patterns = BuildPrefilterTable(agents, error);
  cache.StoreFacts(Key(1), u"C:\\x\\copilot.exe", FactsFor(Key(1), kTrustUnsigned));
  cache.StoreFacts(Key(2), u"C:\\x\\tool.exe", FactsFor(Key(2), kTrustUnsigned));
  ASSERT_TRUE(cache.MarkRequested(Key(2), u"C:\\x\\tool.exe", 2));
  cache.CommitPush(Key(2));
  // Only changed verdicts are listed. tool.exe was already committed with code 2, so only one item
  // comes back.
  auto items = cache.ReevaluateIdentities(agents, patterns);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].code, 3) << "unsigned under copilot's name";
  // Disabling this bundled entry changes the patterns, and a single item with code 2 follows.
  agents[5].enabled = false;
  items = cache.ReevaluateIdentities(agents, BuildPrefilterTable(agents, error));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].code, 2);
}

// The cases are upper and lower case ASCII, non-ASCII letters in both cases, a surrogate sequence
// ending unpaired, an empty path and a 300-unit path. Each must hash the same as the driver's own
// function.
TEST(HashUpcasedPath, EqualsTheDriversHash) {
  const std::vector<std::u16string> paths = {
      u"\\??\\C:\\TOOLS\\A.EXE", u"\\??\\c:\\tools\\a.exe", u"C:\\Program Files\\\u00e9t\u00e9\\\u0434\u0438\u0441\u043a.exe",
      u"C:\\\u00c9T\u00c9\\\u0414\u0418\u0421\u041a.EXE", u"\xD800\xDC00\xD801", u"", std::u16string(300, u'\u03b1')};
  for (const std::u16string& path : paths) {
    EXPECT_EQ(HashUpcasedPath(path), KsVcHashPath(path.data(), static_cast<uint32_t>(path.size())));
  }
  // Paths differing only in letter case hash alike.
  EXPECT_EQ(HashUpcasedPath(u"\\??\\C:\\TOOLS\\A.EXE"), HashUpcasedPath(u"\\??\\c:\\tools\\a.exe"));
  EXPECT_EQ(HashUpcasedPath(u"C:\\\u00e9t\u00e9"), HashUpcasedPath(u"C:\\\u00c9T\u00c9"));
}

// A 400-character subject is cut to 319 and a 45-character thumbprint to 40. A signed image packs
// to trust 0 with layout_version 1.
TEST(PackImageFacts, CutsLongSubjectsAndThumbprints) {
  MeasuredImageFacts facts;
  facts.trust_status = kTrustSigned;
  facts.signer_subject = std::string(400, 'a');
  facts.signer_thumbprint = std::string(45, 'F');
  const ImageFacts packed = PackImageFacts(facts, u"C:\\x.exe");
  EXPECT_EQ(packed.trust, 0);
  EXPECT_EQ(packed.layout_version, 1);
  EXPECT_EQ(std::strlen(packed.signer_subject), 319u);
  EXPECT_EQ(std::strlen(packed.signer_thumbprint), 40u);
}

}  // namespace
}  // namespace keelstone::windows
