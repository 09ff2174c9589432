// test-label: service tsan
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "service/pipeline/local_policy_holder.h"
#include "service/pipeline/tests/machine_fixture.h"

namespace keelstone::windows {
namespace {

// Readers hold snapshots while Save publishes new ones: every snapshot stays whole and the
// versions a reader sees never go back.
TEST(LocalPolicyHolderRace, ReadersRacingSave) {
  // Machine is declared first so the prefix folder exists before the holder is built, and it is
  // destroyed after the holder.
  test::Machine machine;
  LocalPolicyHolder holder(test::Machine::PolicyPath());
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> torn{0};
  // Three readers spin until done, also calling LastLoadError and LastLoadFailure so those run
  // concurrently with Save.
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int32_t last = 0;
      while (!done.load()) {
        const auto snapshot = holder.GetSnapshot();
        // Each saved policy of version v holds exactly v network rules, so a rule count that
        // differs from the version means a snapshot mixed from two saves. A version below the last
        // one seen means a reader went back.
        if (snapshot->version < last || snapshot->network_rules.size() != static_cast<size_t>(snapshot->version)) {
          ++torn;
        }
        last = snapshot->version;
        (void)holder.LastLoadError();
        (void)holder.LastLoadFailure();
      }
    });
  }
  // Versions 1 to 40 are saved in order, the policy of version v carrying v rules.
  for (int32_t version = 1; version <= 40; ++version) {
    applist::LocalPolicy policy;
    policy.version = version;
    for (int32_t i = 0; i < version; ++i) {
      applist::NetworkRule rule;
      rule.id = "n" + std::to_string(i);
      applist::Destination destination;
      destination.kind = applist::Destination::Kind::host;
      destination.value = "example.com";
      rule.destinations.push_back(destination);
      policy.network_rules.emplace_back(rule);
    }
    std::string error;
    ASSERT_TRUE(holder.Save(policy, &error)) << error;
  }
  // Readers are stopped only after every save has returned, so they run for the whole sequence.
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(holder.GetSnapshot()->version, 40);
}

}  // namespace
}  // namespace keelstone::windows
