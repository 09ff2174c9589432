// test-label: ui
// The control-pipe client against the scripted pipe server in a process of its own.
#include "ui/ipc/ctl_client.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ui/ipc/outcomes.h"
#include "ui/json/json.h"
#include "ui/tests/ui_test_env.h"

namespace keelstone::ui::ipc {
namespace {

using namespace keelstone::ui::test;

std::string Outcome(const CtlResult<std::string>& r) {
  // A result is rendered as "resolve " plus its body text, or "reject " plus the error as JSON, so
  // outcomes can be compared as strings.
  return r.Ok() ? "resolve " + *r.value : "reject " + ToJson(r.error);
}

TEST(CtlClient, RepliesBecomeBodiesOrErrors) {
  Prefix prefix;
  const std::string cap_body_head = "{\"status\":0,\"body\":\"";
  const std::string cap_tail = "\"}";
  auto padded = [&](size_t total) {
    // A reply of exactly `total` bytes: the head is 20 bytes and the tail 2, so padded(16777216)
    // carries 16777194 x's. That is exactly the 16777216-byte cap, and padded(16777217) is one
    // byte over it.
    return cap_body_head + std::string(total - cap_body_head.size() - cap_tail.size(), 'x') + cap_tail;
  };
  struct Case {
    std::string reply;    // bytes the server sends, or "close"
    std::string expect;   // the outcome, or its beginning when it ends in "..."
  };
  // Rules shown by these cases: body is required, extra members are ignored, and whitespace around
  // the object is allowed. status must be a non-negative integer up to 4294967295 (2^32-1).
  // Invalid UTF-8 is a transport error, while other parse failures are malformed.
  const std::vector<Case> cases = {
      {"{\"status\":0,\"body\":null}", "resolve null"},
      {"{\"status\":0,\"body\":{\"z\":1,\"a\":{\"y\":[1,2],\"b\":null}},\"extra\":1}", "resolve {\"a\":{\"b\":null,\"y\":[1,2]},\"z\":1}"},
      {" \n{\"body\":[1,\"x\"],\"status\":0}\r\n ", "resolve [1,\"x\"]"},
      {"{\"status\":0}", "reject {\"kind\":\"malformed\",\"message\":\"missing 'body'\"}"},
      {"{\"status\":120}", "reject {\"kind\":\"malformed\",\"message\":\"missing 'body'\"}"},
      {"{\"status\":-1,\"body\":{}}", "reject {\"kind\":\"malformed\",\"message\":\"missing or non-integer 'status'\"}"},
      {"{\"status\":1.0,\"body\":{}}", "reject {\"kind\":\"malformed\",\"message\":\"missing or non-integer 'status'\"}"},
      {"{\"status\":\"0\",\"body\":{}}", "reject {\"kind\":\"malformed\",\"message\":\"missing or non-integer 'status'\"}"},
      {"{\"status\":4294967296,\"body\":{}}",
       "reject {\"kind\":\"malformed\",\"message\":\"'status' 4294967296 exceeds the u32 win32-code range\"}"},
      {"{\"status\":4294967295,\"body\":{}}", "reject {\"body\":{},\"kind\":\"server\",\"status\":4294967295}"},
      {"{\"status\":5,\"body\":{\"error\":\"x\"}}", "reject {\"body\":{\"error\":\"x\"},\"kind\":\"server\",\"status\":5}"},
      {"[1]", "reject {\"kind\":\"malformed\",\"message\":\"response is not a JSON object\"}"},
      {"\"x\"", "reject {\"kind\":\"malformed\",\"message\":\"response is not a JSON object\"}"},
      {"{\"status\":0,\"body\":1}x", "reject {\"kind\":\"malformed\",\"message\":\"invalid JSON: ..."},
      {"close", "reject {\"kind\":\"malformed\",\"message\":\"invalid JSON: ..."},
      {std::string("{\"status\":0,\"body\":\"a\0b\"}", 25), "reject {\"kind\":\"malformed\",\"message\":\"invalid JSON: NUL..."},
      {"{\"status\":0,\"body\":\"\xff\"}", "reject {\"kind\":\"transport\",\"message\":\"non-UTF8 response: ..."},
      {std::string(100000, '['), "reject {\"kind\":\"malformed\",\"message\":\"invalid JSON: values nested deeper..."},
      {"{\"status\":0,\"body\":1e400}", "reject {\"kind\":\"malformed\",\"message\":\"invalid JSON: ..."},
      {padded(16777216), "resolve \"xxxx..."},
      {padded(16777217), "reject {\"kind\":\"transport\",\"message\":\"ctl response exceeded 16777216-byte cap\"}"},
  };
  std::vector<std::string> replies;
  for (size_t i = 0; i < cases.size(); ++i) {
    // The "close" entry is passed to the server as is; every other reply is written to a file that
    // the server sends.
    replies.push_back(cases[i].reply == "close" ? "close" : "file:" + prefix.File("reply-" + std::to_string(i), cases[i].reply));
  }
  PipeServer server(prefix, replies);
  ASSERT_TRUE(server.Ready());
  Runtime rt;
  // The 16 MiB replies through the pipe stand-in can take longer than the client's 30 s under a
  // sanitizer on a loaded machine; this test is about the replies' shapes, not the time limit.
  CtlClientConfig config;
  config.io_timeout = std::chrono::seconds(300);
  for (size_t i = 0; i < cases.size(); ++i) {
    // Every call sends the same status request and receives the next scripted reply, so the case
    // order is the reply order.
    const std::string got = Outcome(Await(rt, ctl_client::call(rt, config, "status", nullptr)));
    ExpectOutcome(got, cases[i].expect, "case " + std::to_string(i));
  }
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), cases.size());
  // With a null body, the request holds only cmd.
  EXPECT_EQ(requests[0], "{\"cmd\":\"status\"}");
}

TEST(CtlClient, RequestsOfBothForms) {
  Prefix prefix;
  PipeServer server(prefix, {"file:" + prefix.File("ok", "{\"status\":0,\"body\":1}")});
  ASSERT_TRUE(server.Ready());
  Runtime rt;
  const CtlClientConfig config;
  rapidjson::Document body;
  std::string reason;
  ASSERT_TRUE(json::Parse("{\"group\":\"x\"}", &body, &reason));
  rapidjson::Document args;
  ASSERT_TRUE(json::Parse("{\"limit\":1,\"cmd\":\"other\",\"action\":\"denied\"}", &args, &reason));
  // call nests its body under "body". call_request merges the argument members beside cmd, and the
  // "cmd":"other" it was given is replaced by "get-events".
  EXPECT_EQ(Outcome(Await(rt, ctl_client::call(rt, config, "rule-library-reset-preview", &body))), "resolve 1");
  EXPECT_EQ(Outcome(Await(rt, ctl_client::call_request(rt, config, "get-events", args))), "resolve 1");
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"{\"body\":{\"group\":\"x\"},\"cmd\":\"rule-library-reset-preview\"}",
                                                          "{\"action\":\"denied\",\"cmd\":\"get-events\",\"limit\":1}"}));
  // No newline after the request.
  EXPECT_EQ(ctl_client::encode_request("status", nullptr), "{\"cmd\":\"status\"}");
}

TEST(CtlClient, NoPipeIsNotFoundAtOnce) {
  Prefix prefix;
  auto clock = std::make_shared<TestClock>();
  Runtime rt(Runtime::Options::WithClock(clock));
  // With no pipe at all, the client rejects pipe_not_found without waiting.
  EXPECT_EQ(Outcome(Await(rt, ctl_client::call(rt, CtlClientConfig{}, "status", nullptr))),
            "reject {\"kind\":\"pipe_not_found\"}");
  // No timer was added, which shows the client did not sleep and retry before answering.
  EXPECT_EQ(clock->Added(), 0u);
}

TEST(CtlClient, ServerOfAnotherAccountGetsNothing) {
  // Serving as user 65534 needs root. The prefix directory is opened to everyone so that this
  // other user can create its pipe there.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  Prefix prefix;
  chmod(prefix.Path().c_str(), 0777);
  PipeServer server(prefix, {"file:" + prefix.File("ok", "{\"status\":0,\"body\":1}")}, 65534);
  ASSERT_TRUE(server.Ready());
  Runtime rt;
  EXPECT_EQ(Outcome(Await(rt, ctl_client::call(rt, CtlClientConfig{}, "status", nullptr))),
            "reject {\"kind\":\"transport\",\"message\":\"connect: untrusted pipe server\"}");
  // The pause gives a late request time to arrive, so the empty list shows the client sent nothing
  // to the untrusted server.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server.Requests().empty());
}

TEST(CtlClient, BusyTenTimesThenTimeoutOfAHangingServer) {
  Prefix prefix;
  // One instance that never answers: the first call holds it, the second finds it busy.
  PipeServer server(prefix, {"hang"});
  ASSERT_TRUE(server.Ready());
  auto clock = std::make_shared<TestClock>();
  Runtime rt(Runtime::Options::WithClock(clock));
  auto first = std::make_shared<std::promise<std::string>>();
  rt.Spawn([](Runtime& r, std::shared_ptr<std::promise<std::string>> p) -> Task<void> {
    const CtlClientConfig config;
    Task<CtlResult<std::string>> calling = ctl_client::call(r, config, "status", nullptr);
    p->set_value(Outcome(co_await std::move(calling)));
  }(rt, first));
  ASSERT_TRUE(server.WaitForRequests(1));
  ASSERT_TRUE(clock->WaitForPending(1, 20s));  // the first call's 30 s deadline
  auto second = std::make_shared<std::promise<std::string>>();
  const uint64_t before = clock->Added();
  rt.Spawn([](Runtime& r, std::shared_ptr<std::promise<std::string>> p) -> Task<void> {
    const CtlClientConfig config;
    Task<CtlResult<std::string>> calling = ctl_client::call(r, config, "status", nullptr);
    p->set_value(Outcome(co_await std::move(calling)));
  }(rt, second));
  auto second_done = second->get_future();
  // Each busy answer leaves a 500 ms wait pending beside the first call's deadline.
  int waits = 0;
  // The clock is moved on only while two timers are pending: the first call's deadline and one
  // busy wait. The 20000-iteration bound keeps a stuck client from hanging the test.
  for (int i = 0; i < 20000 && second_done.wait_for(0s) != std::future_status::ready; ++i) {
    if (clock->Pending() >= 2) {
      clock->Advance(ctl_client::kBusyWait);
      ++waits;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_EQ(second_done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(second_done.get(), "reject {\"kind\":\"pipe_busy_timeout\"}");
  // Ten busy waits of kBusyWait (500 ms) each, 5 s in total, come before pipe_busy_timeout, and
  // each of them added exactly one timer.
  EXPECT_EQ(waits, 10);
  EXPECT_EQ(clock->Added() - before, 10u);
  // The first call: 30 s after its request went out (5 s have passed), and not before.
  auto first_done = first->get_future();
  // 5 s of busy waits plus 24 s makes 29 s, one second short of the 30 s deadline, so the first
  // call must still be pending.
  clock->Advance(24s);
  EXPECT_EQ(first_done.wait_for(100ms), std::future_status::timeout);
  clock->Advance(1s);
  ASSERT_EQ(first_done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first_done.get(), "reject {\"kind\":\"transport\",\"message\":\"ctl I/O timed out after 30s\"}");
}

TEST(CtlClient, RequestIds) {
  EXPECT_TRUE(ctl_client::is_valid_request_id("0123456789abcdef"));
  // Only exactly 16 lowercase hex characters are valid: 15 or 17 characters, uppercase F, g and
  // the empty string are all refused.
  for (const char* bad : {"0123456789abcde", "0123456789abcdef0", "0123456789abcdeF", "0123456789abcdeg", ""}) {
    EXPECT_FALSE(ctl_client::is_valid_request_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace keelstone::ui::ipc
