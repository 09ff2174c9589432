// test-label: service tsan
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/rulelib/rule_library_service.h"
#include "service/rulelib/tests/rule_library_service_fixture.h"

namespace keelstone::rule_library::test {
namespace {

// The fixture supplies Start, server_, Request, Id and kCatalogPath; this subclass adds nothing.
class RuleLibraryServiceTsanTest : public RuleLibraryServiceFixture {};

// The read-only verbs never wait for a job: they all answer while a fetch is held in its download.
TEST_F(RuleLibraryServiceTsanTest, ReadersAnswerWhileAFetchIsHeld) {
  RuleLibraryService& service = Start();
  keelstone::test::ScriptedReply held;
  // The catalogue reply is held until the client goes away, so the accepted fetch stays inside its
  // download for the rest of the test.
  held.hold_until_client_leaves = true;
  server_->SetReply(kCatalogPath, held);
  ASSERT_EQ(service.HandleFetch(Request("{\"request_id\":\"" + Id(1) + "\"}")),
            R"({"ok":true,"accepted":true,"request_id":"0000000000000001"})");
  // Waits until the server really holds one request; without this, the readers could run before
  // the fetch reached its download.
  ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::seconds(10)));

  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  // Six threads each make 40 calls, 240 in all, and (t + i) % 3 rotates each thread through the
  // three read-only verbs.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::string reply;
        switch ((t + i) % 3) {
          case 0: reply = service.HandleGet(Request("{\"request_id\":\"" + Id(1) + "\"}")); break;
          case 1: reply = service.HandleResetPreview(Request("{\"group\":\"agents\"}")); break;
          default: reply = service.HandleAckNotice(""); break;
        }
        // answered is atomic because all six threads increment it at once.
        if (!reply.empty()) ++answered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered, 240);
  // The fetch was held the whole time.
  EXPECT_NE(service.HandleGet(Request("{\"request_id\":\"" + Id(1) + "\"}")).find("\"state\":\"running\""),
            std::string::npos);
  // Stop cancels the held download, so the same request id then reports reason cancelled.
  service.Stop();
  EXPECT_NE(service.HandleGet(Request("{\"request_id\":\"" + Id(1) + "\"}")).find("\"reason\":\"cancelled\""),
            std::string::npos);
}

}  // namespace
}  // namespace keelstone::rule_library::test
