// test-label: cloud tsan
#include "tests/support/mgmt_standin.h"

#include <chrono>
#include <future>
#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "tests/support/network_test_env.h"

namespace keelstone::test {
namespace {

// A libcurl write callback that appends the body bytes to the std::string in `out`; returning size
// * count tells curl the whole chunk was taken, and a smaller value would abort the transfer.
size_t Append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The same for header lines, so Reply::headers holds the raw status line and the header lines in
// arrival order.
size_t KeepHeader(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// code is the transport result; status stays 0 when no HTTP response arrived.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;
  std::string body;
};

// Every call is a POST because CURLOPT_POSTFIELDS is set even for an empty body; `token`, when
// given, becomes a Bearer Authorization header.
Reply Post(const std::string& url, const std::string& body, const std::string& token = "") {
  Reply r;
  CURL* h = curl_easy_init();
  curl_slist* list = nullptr;
  if (!token.empty()) list = curl_slist_append(list, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, KeepHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  // The 20-second limit bounds each request, so a server that never answers fails the test instead
  // of hanging it.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  r.code = curl_easy_perform(h);
  // The status is read even when perform failed, which leaves it at 0.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return r;
}

// Trace: an enrol with an install token gets the agent token set above, and an empty enrol gets
// 400. A wrong token gets 401. A client at policy version 2 gets the stored policy with version 3
// added, a client already at 3 gets only the stored-result acknowledgement, and an unknown path
// gets 404.
TEST(MgmtStandin, DefaultHandlersBehaveLikeTheServer) {
  MgmtStandin server;
  ASSERT_TRUE(server.Start());
  server.SetAgentToken("tok");
  server.SetPolicy(3, "{\"file_acl\":{\"a\":1}}");

  Reply enrol = Post(server.Url("/api/agent/enroll"), "{\"install_token\":\"i\"}");
  EXPECT_EQ(enrol.status, 200);
  EXPECT_EQ(enrol.body, "{\"agent_token\":\"tok\"}");
  EXPECT_EQ(Post(server.Url("/api/agent/enroll"), "{}").status, 400);

  EXPECT_EQ(Post(server.Url("/api/agent/sync-policy"), "{}", "wrong").status, 401);
  Reply old = Post(server.Url("/api/agent/sync-policy"), "{\"policy_version\":2}", "tok");
  EXPECT_EQ(old.body, "{\"status\":\"ok\",\"policy\":{\"version\":3,\"file_acl\":{\"a\":1}}}");
  Reply current = Post(server.Url("/api/agent/sync-policy"),
                       "{\"policy_version\":3,\"last_update_result\":{}}", "tok");
  EXPECT_EQ(current.body, "{\"status\":\"ok\",\"last_update_result_stored\":true}");
  EXPECT_EQ(Post(server.Url("/api/agent/report-events"), "{}", "tok").status, 200);
  EXPECT_EQ(Post(server.Url("/nothing"), "{}", "tok").status, 404);

  // Failed requests are recorded too: 0 and 1 are the enrols, 2 the wrong-token sync, 3 the
  // version-2 sync, 4 the version-3 sync, 5 report-events and 6 the unknown path, seven in all.
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[2].path, "/api/agent/sync-policy");
  // The header is looked up by its lower-case name while curl sent "Authorization".
  EXPECT_EQ(seen[2].Header("authorization"), "Bearer wrong");
  EXPECT_EQ(seen[3].body, "{\"policy_version\":2}");
}

// Queued replies for one path are used first, in the order queued, and then the reply set with
// SetReply answers each later request. ClearReplies removes both, so /p is then unknown and gives
// 404.
TEST(MgmtStandin, ScriptedRepliesAreUsedInOrderThenTheStickyOne) {
  MgmtStandin server;
  ASSERT_TRUE(server.Start());
  ScriptedReply first = ScriptedReply::Json(418, "one");
  first.headers = {{"X-Extra", "yes"}};
  server.Script("/p", first);
  server.Script("/p", ScriptedReply::Json(202, "two"));
  // Set after the two queued replies, yet used only once they are gone.
  server.SetReply("/p", ScriptedReply::Json(203, "always"));
  Reply a = Post(server.Url("/p"), "");
  EXPECT_EQ(a.status, 418);
  EXPECT_EQ(a.body, "one");
  EXPECT_NE(a.headers.find("X-Extra: yes"), std::string::npos) << a.headers;
  EXPECT_EQ(Post(server.Url("/p"), "").status, 202);
  EXPECT_EQ(Post(server.Url("/p"), "").status, 203);
  EXPECT_EQ(Post(server.Url("/p"), "").body, "always");
  server.ClearReplies();
  EXPECT_EQ(Post(server.Url("/p"), "").status, 404);
}

// Two requests are held at once: a long poll that would wait 30 seconds, and a scripted reply held
// until its client leaves; Stop must end both well inside the limit below.
TEST(MgmtStandin, LongPollIsHeldAndStopEndsHeldRepliesPromptly) {
  auto server = std::make_unique<MgmtStandin>();
  ASSERT_TRUE(server->Start());
  server->SetLongPoll(30);
  server->SetPolicy(1, "{}");
  const std::string url = server->Url("/api/agent/sync-policy");
  const std::string token = server->AgentToken();
  // The async lambdas capture locals by reference, so both futures are joined before this function
  // returns.
  auto held = std::async(std::launch::async, [&] {
    return Post(url, "{\"policy_version\":1,\"wait_seconds\":30}", token);
  });
  // The count is of held requests, so 1 here is the long poll and 2 below adds the scripted one.
  ASSERT_TRUE(server->WaitForHeld(1, std::chrono::seconds(5)));
  ScriptedReply hold;
  hold.hold_until_client_leaves = true;
  server->Script("/held", hold);
  auto scripted = std::async(std::launch::async, [&] { return Post(server->Url("/held"), ""); });
  ASSERT_TRUE(server->WaitForHeld(2, std::chrono::seconds(5)));

  const auto before = std::chrono::steady_clock::now();
  server->Stop();
  // Not held until the 30-second poll ends or the client leaves; the limit is generous.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
  EXPECT_EQ(held.get().status, 200);  // the long poll is answered at the stop
  scripted.get();
  // The server is destroyed only after both client threads have finished, since the scripted
  // lambda reads `server` through its reference.
  server.reset();
}

}  // namespace
}  // namespace keelstone::test
