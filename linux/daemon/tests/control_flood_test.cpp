// test-label: daemon serial
// A real ostrikd-test as root against a real unprivileged client: uid 65534 floods the control
// socket with connections it never reads while root asks for status through keelstone-ctl.
// Every root request must be answered. How the flood went is printed, not asserted as timing.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "linux/daemon/tests/verb_client.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

using namespace std::chrono_literals;

const std::string kFlood = std::string(OSTRIK_BINARY_DIR) + "/linux/daemon/ostrikd-ctl-flood";
constexpr char kSetpriv[] = "/usr/bin/setpriv";

class ControlFlood : public ::testing::TestWithParam<int> {};

TEST_P(ControlFlood, EveryRootStatusIsAnsweredWhileAnotherUserFloods) {
  if (geteuid() != 0 || access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "needs root and setpriv(1)";
  const int rate = GetParam();
  test::TempDir dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);  // uid 65534 must reach the socket to flood it
  test::VerbDaemon daemon(dir);
  ASSERT_TRUE(daemon.Start()) << daemon.Process().Stderr();

  // Bounded: `rate` connections a second, each held unread for one second, for at most a
  // minute; it is ended as soon as the root requests are done.
  test::ChildProcess flood({kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", kFlood, daemon.SocketPath(),
                            std::to_string(rate), "60", "1000"});
  std::this_thread::sleep_for(1s);  // the flood is in full swing: a second's worth held open

  int answered = 0;
  std::string failures;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);  // spread over a few seconds of the flood
    const test::ProcessResult r = daemon.Ctl({"status"});
    if (r.status == 0 && r.out.find("\"ctl_verbs\"") != std::string::npos) {
      ++answered;
    } else {
      failures += "status " + std::to_string(r.status) + ": " + r.out + r.err + "\n";
    }
  }
  // Every root request was made while the flood went on.
  ASSERT_TRUE(flood.Running()) << flood.Stdout() << flood.Stderr();
  flood.Signal(SIGTERM);
  const std::optional<int> flood_status = flood.Wait(30s);
  ASSERT_TRUE(flood_status.has_value());
  EXPECT_EQ(*flood_status, 0) << flood.Stderr();

  std::cout << "control flood at " << rate << "/s from uid 65534: root status answered " << answered << " of 20; "
            << flood.Stdout() << std::flush;
  EXPECT_EQ(answered, 20) << failures;
  // The flood really ran as another user and was refused with the unchanged text.
  const size_t refused = flood.Stdout().find(" refused=");
  ASSERT_NE(refused, std::string::npos) << flood.Stdout();
  EXPECT_GT(std::stol(flood.Stdout().substr(refused + 9)), 0) << flood.Stdout();
  EXPECT_TRUE(daemon.Process().Running());
}

INSTANTIATE_TEST_SUITE_P(Rates, ControlFlood, ::testing::Values(100, 200));

}  // namespace
}  // namespace keelstone
