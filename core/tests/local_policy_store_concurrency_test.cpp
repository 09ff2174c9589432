// test-label: core tsan
#include <atomic>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/local_policy_store.h"
#include "tests/support/temp_dir.h"

namespace keelstone::applist {
namespace {

// Tests LocalPolicyStore under threads. In the first test, one writer applies versions 1 to
// kVersions in order while kReaders threads keep taking snapshots. Each reader checks that every
// snapshot is a whole document matching its own version number, and that versions never go
// backwards for that reader. In the second test, four writers each read the current version and
// then Apply on top of it, and the number of successful Applies must equal the final version. The
// threads share the store, an atomic done flag and atomic counters.
constexpr int kVersions = 1000;
constexpr int kReaders = 8;

// The document applied as version n; readers recognise it by its texts.
LocalPolicy DocumentFor(int n) {
  LocalPolicy policy;
  policy.default_action = "v" + std::to_string(n);
  ProcessRule rule;
  rule.id = "r" + std::to_string(n);
  rule.app = "tool" + std::to_string(n);
  policy.process_rules.emplace_back(rule);
  return policy;
}

TEST(LocalPolicyStoreConcurrency, ReadersSeeOnlyAppliedDocumentsInOrder) {
  test::TempDir dir;
  LocalPolicyStore store(dir / "policy.json");
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<long> observed{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done.load(std::memory_order_acquire)) {
        const std::shared_ptr<const LocalPolicy> snapshot = store.GetSnapshot();
        const int version = snapshot->version;
        bool ok = version >= last;
        // Version 0 is the document the store starts with, because the file did not exist when the
        // store was built: default action "log" and no rules.
        if (version == 0) {
          ok = ok && snapshot->default_action == "log" && snapshot->process_rules.empty();
        } else {
          const auto* rule = std::get_if<ProcessRule>(&snapshot->process_rules.at(0));
          ok = ok && snapshot->default_action == "v" + std::to_string(version) && rule != nullptr &&
               rule->id == "r" + std::to_string(version) && rule->app == "tool" + std::to_string(version);
        }
        // The snapshot must own its derived forms and hold one form per process rule, so a
        // half-built snapshot would fail here.
        ok = ok && snapshot->forms_owner == snapshot.get() &&
             snapshot->process_rule_forms.size() == snapshot->process_rules.size();
        if (!ok) failures.fetch_add(1);
        // Each reader remembers the last version it saw, so the version >= last check catches any
        // reader that sees an older document after a newer one.
        last = version;
        observed.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  for (int n = 1; n <= kVersions; ++n) {
    // The expected version is n - 1 because each Apply raises the counter by one, starting from 0.
    // Any mismatch would give a conflict and fail the assertion below.
    const auto result = store.Apply(DocumentFor(n), n - 1);
    ASSERT_EQ(result.status, LocalPolicyStore::ApplyStatus::Ok) << result.message;
    ASSERT_EQ(result.version, n);
  }
  // This release store pairs with the readers' acquire load. Readers may stop before they see the
  // last version.
  done.store(true, std::memory_order_release);
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(failures.load(), 0);
  // This check makes sure the readers ran at all; otherwise zero failures would prove nothing.
  EXPECT_GT(observed.load(), 0);
  EXPECT_EQ(store.GetSnapshot()->version, kVersions);
  // A second store on the same file checks that the last applied document was saved.
  LocalPolicyStore reopened(dir / "policy.json");
  EXPECT_EQ(reopened.GetSnapshot()->default_action, "v" + std::to_string(kVersions));
}

// Competing writers: exactly one Apply per expected version wins, the rest see a conflict.
TEST(LocalPolicyStoreConcurrency, CompetingWritersNeverShareAVersion) {
  test::TempDir dir;
  LocalPolicyStore store(dir / "policy.json");
  std::atomic<int> wins{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Reading the version and calling Apply are two separate steps, so another writer can move
        // ahead in between. Apply then reports VersionConflict, which counts as a loss, not an
        // error.
        const int current = store.GetSnapshot()->version;
        const auto result = store.Apply(DocumentFor(current + 1), current);
        if (result.status == LocalPolicyStore::ApplyStatus::Ok) {
          wins.fetch_add(1);
        } else if (result.status != LocalPolicyStore::ApplyStatus::VersionConflict) {
          ADD_FAILURE() << result.message;
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  // The store starts at 0 and each win adds one. The two numbers match only if no two writers were
  // accepted for the same expected version.
  EXPECT_EQ(store.GetSnapshot()->version, wins.load());
}

}  // namespace
}  // namespace keelstone::applist
