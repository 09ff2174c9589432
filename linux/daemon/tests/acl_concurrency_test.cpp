// test-label: daemon tsan
// Readers of the organisation's rule sets while new documents are loaded over and over: each
// answer comes from one whole set, the old or the new, never from a mixture.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "linux/daemon/file_acl.h"
#include "linux/daemon/process_acl.h"

namespace {

// Each test performs one initial load plus this many alternating reloads, so both writer counters
// are expected to end at kLoads + 1.
constexpr int kLoads = 300;

TEST(AclConcurrency, ProcessReadersSeeWholeSets) {
  CProcessACL acl;
  const std::string a = R"({"rules":[{"id":1,"parent":{"path":"/p"},"allowed_children":[{"path":"/a"}]},)"
                        R"({"id":2,"parent":{"path":"/p"},"allowed_children":[{"path":"/a2"}]}]})";
  const std::string b = R"({"rules":[{"id":3,"parent":{"path":"/p"},"allowed_children":[{"path":"/b"}]},)"
                        R"({"id":4,"parent":{"path":"/p"},"allowed_children":[{"path":"/b2"}]}]})";
  ASSERT_TRUE(acl.LoadFromJSON(a));
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // Three readers query while the main thread keeps reloading. Any answer that does not fit one
    // of the two documents as a whole is counted as mixed.
    readers.emplace_back([&] {
      while (!done.load()) {
        const ProcessACLResult r = acl.Evaluate("/p", nullptr, "/a2", nullptr, nullptr);
        // Under a, rule 1 allows only /a and rule 2 allows /a2, so the answer names rule 2. Under
        // b, no rule allows /a2, so the miss names rule 3, its first rule.
        const bool from_a = r.parent_matched && r.child_allowed && r.rule_id == 2;
        const bool from_b = r.parent_matched && !r.child_allowed && r.rule_id == 3;
        if (!from_a && !from_b) mixed.fetch_add(1);
        const std::string raw = acl.RawJSON();
        // The stored text must also equal one of the two documents byte for byte.
        if (raw != a && raw != b) mixed.fetch_add(1);
      }
    });
  }
  // Even i loads b and odd i loads a, so the last load (i = 299) leaves a in force.
  for (int i = 0; i < kLoads; ++i) ASSERT_TRUE(acl.LoadFromJSON(i % 2 == 0 ? b : a));
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mixed.load(), 0);
  // Every accepted load, the initial one included, counts as exactly one writer acquisition.
  EXPECT_EQ(acl.WriterStats().acquisitions, static_cast<uint64_t>(kLoads + 1));
}

TEST(AclConcurrency, FileReadersSeeARuleWithItsOwnDefaultAction) {
  CFileACL acl;
  const std::string a =
      R"({"default_action":"allow","rules":[{"id":10,"process":{"path":"/p"},"denied_paths":[{"path":"/d","access":"w"}]}]})";
  const std::string b =
      R"({"default_action":"deny","rules":[{"id":20,"process":{"path":"/p"},"allowed_paths":[{"path":"/d","access":"w"}]}]})";
  ASSERT_TRUE(acl.LoadFromJSON(a));
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const FileACLDecision d = acl.EvaluateDenyThenAllow("/p", "/x", 1);
        // Each document pairs its rule with a different default action. A reader that sees one
        // set's rule beside the other set's default has seen a torn update.
        const bool from_a = d.first_rule_id == 10 && d.default_action == FileDefaultAction::kAllow;
        const bool from_b = d.first_rule_id == 20 && d.default_action == FileDefaultAction::kDeny;
        if (!d.process_matched || (!from_a && !from_b)) mixed.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < kLoads; ++i) ASSERT_TRUE(acl.LoadFromJSON(i % 2 == 0 ? b : a));
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(acl.GetGeneration(), static_cast<uint64_t>(kLoads + 1));
}

}  // namespace
