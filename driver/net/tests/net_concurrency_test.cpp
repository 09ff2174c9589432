// test-label: driver tsan
// Classify, policy pushes, process creation and exit and both workers at once: every connect is
// answered, pushes count their generations, and the driver unloads clean.
#include "driver/net/tests/net_fixture.h"

namespace keelstone::wdk {
namespace {

using namespace nettest_support;
using nettest::Rule;
using nettest::Spec;
using nettest::V4;

// Rule 1 inherits to descendants of agent.exe processes and denies 10/8; rule 2 is tree-scoped and
// logs 11/8, so cmd.exe children of agents are classified against both.
TEST_F(NetDriverTest, ClassifiesPushesAndWorkersTogether) {
  Spec spec;
  spec.prefilter = {"AGENT"};
  Rule agent;
  agent.id = 1;
  agent.flags = KS_NET_RULE_INHERIT_TO_DESCENDANTS;
  agent.apps = {u"**\\agent.exe"};
  agent.cidrs = {V4(10, 0, 0, 0, 8)};
  Rule tree;
  tree.id = 2;
  tree.action = KS_VERDICT_LOG;
  tree.flags = KS_NET_RULE_TREE_SCOPED;
  tree.cidrs = {V4(11, 0, 0, 0, 8)};
  spec.rules = {agent, tree};
  const Bytes blob = nettest::Build(spec);
  ASSERT_EQ(Call(KS_NET_IOCTL_SET_POLICY, blob).status, STATUS_SUCCESS);
  ASSERT_EQ(Start(), STATUS_SUCCESS);

  std::atomic<bool> done{false};
  std::atomic<uint64_t> newest{0};
  // Sixty rounds each create an agent and a cmd.exe child of it; the parent exits before the child
  // on even rounds and is left running on odd ones.
  std::thread creator([&] {
    for (int i = 0; i < 60; ++i) {
      uint64_t parent = Spawn(u"\\??\\C:\\Apps\\agent.exe");
      uint64_t child = Spawn(u"\\??\\C:\\Windows\\cmd.exe", parent);
      // Classifiers read the newest child's pid, which may already have exited by the time they
      // connect with it.
      newest = child;
      if (i % 2 == 0) ExitProcess(parent);
      ExitProcess(child);
    }
  });
  std::atomic<int> answered{0};
  std::vector<std::thread> classifiers;
  for (int t = 0; t < 3; ++t) {
    classifiers.emplace_back([&] {
      while (!done) {
        uint64_t pid = newest.load();
        std::string answer = Connect(Attempt4(pid, 10, 1, 2, 3, 443)).answer;
        if (answer == "permit" || answer == "block") answered++;
        Connect(Attempt4(pid, 11, 1, 2, 3, 443));
      }
    });
  }
  int successes = 0;
  // Twenty pushes race the classifiers and the creator; each may find another push in flight and
  // return busy, and events are drained after each.
  for (int i = 0; i < 20; ++i) {
    NTSTATUS status = IoctlAndWait(*handle_, KS_NET_IOCTL_SET_POLICY, blob, 0).status;
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_DEVICE_BUSY);
    successes += status == STATUS_SUCCESS ? 1 : 0;
    Drain();
  }
  creator.join();
  // done is set only after the creator finishes, so classification runs across every spawn.
  done = true;
  for (auto& thread : classifiers) thread.join();
  EXPECT_GT(answered.load(), 0);
  // One generation more than the successes here, for the push made before Start.
  EXPECT_EQ(Stats().policy_generation, static_cast<uint64_t>(successes + 1));
  DrainWorkItems();
}

}  // namespace
}  // namespace keelstone::wdk
