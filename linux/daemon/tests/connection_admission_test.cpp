// test-label: daemon tsan
#include "linux/daemon/connection_admission.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace keelstone {
namespace {

using namespace std::chrono_literals;

// The refusal text that every refused caller is expected to read in full.
constexpr char kRefusal[] = "{\"error\":\"permission denied: root required\"}";

// A connected pair: the server end as a listener would get it from accept, the client end.
struct Pair {
  // Both ends stay -1 if socketpair fails.
  int server = -1;
  int client = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      server = fds[0];
      client = fds[1];
    }
  }
};

// Reads until EOF or an error and returns everything read so far.
std::string ReadToEnd(int fd) {
  std::string out;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

ConnectionAdmission::Options Refusing(size_t capacity, std::chrono::milliseconds drain_limit) {
  ConnectionAdmission::Options options;
  options.refusal = kRefusal;
  // No peer can have this uid, so every caller in these tests is refused.
  options.admitted_uid = getuid() + 1;  // nobody in this test is admitted
  options.refusal_capacity = capacity;
  options.drain_limit = drain_limit;
  return options;
}

template <typename Condition>
bool WaitUntil(Condition condition) {
  // Polls every 5 ms and gives up after 10 s.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ConnectionAdmission, TheAdmittedUserIsHandedBackWithItsCredentials) {
  ConnectionAdmission::Options options;
  options.admitted_uid = getuid();
  ConnectionAdmission admission(options);
  Pair pair;
  PeerCredInfo peer;
  // Both ends belong to this process, so the peer credentials are this test's own uid and pid.
  ASSERT_TRUE(admission.Admit(pair.server, &peer));
  EXPECT_EQ(peer.uid, getuid());
  EXPECT_EQ(peer.pid, getpid());
  EXPECT_EQ(admission.Refused(), 0u);
  close(pair.server);
  close(pair.client);
}

TEST(ConnectionAdmission, ARefusedCallerReadsTheRefusalThenTheEndAndIsReleasedWhenItCloses) {
  ConnectionAdmission admission(Refusing(4, 30s));
  Pair pair;
  ASSERT_FALSE(admission.Admit(pair.server, nullptr));
  // The request it sends is drained, not answered again.
  ASSERT_EQ(write(pair.client, "{\"cmd\":\"status\"}\n", 17), 17);
  // EOF arrives while the connection still counts as draining: after the refusal, the admission
  // stops writing but keeps reading.
  EXPECT_EQ(ReadToEnd(pair.client), kRefusal);
  EXPECT_EQ(admission.Draining(), 1u);
  close(pair.client);
  // The client's close is what ends the drain.
  EXPECT_TRUE(WaitUntil([&] { return admission.Draining() == 0; }));
  EXPECT_EQ(admission.Refused(), 1u);
  EXPECT_EQ(admission.ClosedUndrained(), 0u);
}

TEST(ConnectionAdmission, BeyondItsCapacityRefusedCallersAreClosedAtOnceStillWithTheRefusal) {
  ConnectionAdmission admission(Refusing(2, 30s));
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i) {
    Pair pair;
    ASSERT_FALSE(admission.Admit(pair.server, nullptr));
    clients.push_back(pair.client);
  }
  // With capacity 2, the first two callers drain and the other three are closed at once. All five
  // count as refused, and all of them still get the refusal.
  EXPECT_EQ(admission.Draining(), 2u);
  EXPECT_EQ(admission.Refused(), 5u);
  EXPECT_EQ(admission.ClosedUndrained(), 3u);
  for (int fd : clients) {
    EXPECT_EQ(ReadToEnd(fd), kRefusal);
    close(fd);
  }
}

TEST(ConnectionAdmission, ACallerThatNeverClosesIsDroppedAfterTheDrainLimit) {
  // A drain limit of 100 ms lets the test see the drop without waiting long.
  ConnectionAdmission admission(Refusing(2, 100ms));
  Pair pair;
  ASSERT_FALSE(admission.Admit(pair.server, nullptr));
  EXPECT_TRUE(WaitUntil([&] { return admission.Draining() == 0; }));
  // Its place is free again.
  Pair next;
  ASSERT_FALSE(admission.Admit(next.server, nullptr));
  // A connection dropped at the drain limit does not count as closed undrained.
  EXPECT_EQ(admission.ClosedUndrained(), 0u);
  close(pair.client);
  close(next.client);
}

TEST(ConnectionAdmission, DestructionClosesWhatItStillHolds) {
  Pair pair;
  {
    ConnectionAdmission admission(Refusing(2, 30s));
    ASSERT_FALSE(admission.Admit(pair.server, nullptr));
  }
  // Destroying the admission closes the server end it still held, so the client sees the refusal
  // followed by EOF.
  EXPECT_EQ(ReadToEnd(pair.client), kRefusal);  // ends: the server end is closed
  char byte;
  EXPECT_EQ(read(pair.client, &byte, 1), 0);
  close(pair.client);
}

}  // namespace
}  // namespace keelstone
