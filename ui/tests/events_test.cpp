// test-label: ui
// The live event tail against scripted streams of the pipe server.
#include "ui/ipc/events.h"

#include <gtest/gtest.h>

#include "ui/ipc/outcomes.h"
#include "ui/tests/ui_test_env.h"

namespace keelstone::ui::ipc {
namespace {

using namespace keelstone::ui::test;

// The first line the server sends on a tail connection. Its trailing newline matters: the fourth
// case shows that an ack with no newline is never examined.
const char kAck[] = "{\"ok\":true,\"streaming\":true}\n";
const std::string kReady = "event ostrik://tail-ready null";
const std::string kEnded = "event ostrik://tail-ended null";

// Flattens a result to text so that cases compare as strings: a success gives "resolve " plus the
// value (e.g. "resolve null"), and a failure gives "reject " plus the error's JSON.
std::string Outcome(const CtlResult<std::string>& r) { return r.Ok() ? "resolve " + *r.value : "reject " + ToJson(r.error); }

class Tail : public ::testing::Test {
 protected:
  // Runs one start_event_tail to completion on the test runtime and returns its flattened outcome.
  std::string Run() { return Outcome(Await(rt_, events::start_event_tail(app_))); }

  Prefix prefix_;
  Runtime rt_;
  CapturingShell shell_;
  // Declared after shell_ and rt_ because it is built from them, and members initialise in
  // declaration order.
  AppHandle app_{shell_, rt_};
};

TEST_F(Tail, ScriptedStreams) {
  struct Case {
    std::string stream;  // "close" for a connection closed before any line
    std::vector<std::string> emits;
    std::string outcome;  // its beginning when it ends in "..."
  };
  // Exactly kTailLineCap bytes. The cases assume this cap is 1048576, as the expected error
  // message shows.
  const std::string big(events::kTailLineCap, 'x');
  const std::vector<Case> cases = {
      {std::string(kAck) + "{\"id\":2,\"a\":1}\n\n   \n[1,2]\r\n7\n\"s\"\n",
       {kReady, "event ostrik://event {\"a\":1,\"id\":2}", "event ostrik://event [1,2]", "event ostrik://event 7",
        "event ostrik://event \"s\"", kEnded},
       "resolve null"},
      {kAck, {kReady, kEnded}, "resolve null"},
      {"close", {kEnded}, "resolve null"},
      {"{\"ok\":true,\"streaming\":true}", {kEnded}, "resolve null"},  // no newline: never examined
      {"\r\n  \n{\"streaming\":true,\"ok\":true}\r\n{\"id\":1}", {kReady, kEnded}, "resolve null"},
      {"{\"ok\":true,\"streaming\":false}\n{\"id\":1}\n", {kEnded},
       "reject {\"kind\":\"malformed\",\"message\":\"unexpected tail ack: {\\\"ok\\\":true,\\\"streaming\\\":false}\"}"},
      {"{\"ok\":true}\n", {kEnded}, "reject {\"kind\":\"malformed\",\"message\":\"unexpected tail ack: {\\\"ok\\\":true}\"}"},
      {"{\"error\":\"unknown verb\"}\n", {kEnded},
       "reject {\"kind\":\"malformed\",\"message\":\"unexpected tail ack: {\\\"error\\\":\\\"unknown verb\\\"}\"}"},
      {"hello\n", {kEnded}, "reject {\"kind\":\"malformed\",\"message\":\"tail ack not JSON: ..."},
      // Invalid UTF-8 is replaced: inside a string the line still parses, as a bare byte it does not.
      {std::string(kAck) + "{\"p\":\"a\xff\"}\n\xfe\n{\"id\":3}\n",
       {kReady, "event ostrik://event {\"p\":\"a\xEF\xBF\xBD\"}", "event ostrik://event {\"id\":3}", kEnded},
       "resolve null"},
      // Exactly the cap without a newline keeps the tail; one byte more ends it.
      {std::string(kAck) + big, {kReady, kEnded}, "resolve null"},
      {std::string(kAck) + big + "x", {kReady, kEnded},
       "reject {\"kind\":\"transport\",\"message\":\"tail line exceeded 1048576-byte cap without newline\"}"},
      {std::string(kAck) + "[\"" + big + "\"]\n{\"id\":4}\n", {kReady, "event ostrik://event [\"" + big + "\"]", "event ostrik://event {\"id\":4}", kEnded},
       "resolve null"},
  };
  // Each case's stream is written to its own file, and the server gives one reply per connection,
  // in case order. "close" closes the connection without sending data.
  std::vector<std::string> replies;
  for (size_t i = 0; i < cases.size(); ++i) {
    replies.push_back(cases[i].stream == "close" ? "close" : "stream:" + prefix_.File("s" + std::to_string(i), cases[i].stream));
  }
  PipeServer server(prefix_, replies);
  ASSERT_TRUE(server.Ready());
  // Counts the shell lines emitted by earlier cases, so each case compares only the slice it
  // added.
  size_t seen = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    testing::internal::CaptureStderr();
    const std::string got = Run();
    const std::string err = testing::internal::GetCapturedStderr();
    ExpectOutcome(got, cases[i].outcome, "case " + std::to_string(i));
    const auto lines = shell_.Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(seen), lines.end()), cases[i].emits) << "case " << i;
    seen = lines.size();
    // Case 9 is the invalid UTF-8 case. Its bare \xfe line cannot parse, so it is dropped with a
    // note on stderr instead of emitted.
    if (i == 9) {
      EXPECT_EQ(err.rfind("tail: dropping unparseable event line: ", 0), 0u) << err;
    }
    // The running flag must be released after every case, rejected ones included, or the next Run
    // would return null without connecting.
    EXPECT_FALSE(events::TAIL_RUNNING.load());
  }
  const auto requests = server.Requests();
  // Every case, "close" and the malformed acks included, makes exactly one request.
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0], "{\"cmd\":\"tail_events\"}");
}

TEST_F(Tail, OneTailAtATime) {
  const std::string ack = prefix_.File("ack", kAck);
  PipeServer server(prefix_, {"hang", "stream:" + ack});
  ASSERT_TRUE(server.Ready());
  auto first = std::make_shared<std::promise<std::string>>();
  // The first tail gets the "hang" reply, so it stays running. Its outcome comes back through the
  // shared promise.
  rt_.Spawn([](AppHandle app, std::shared_ptr<std::promise<std::string>> p) -> Task<void> {
    Task<CtlResult<std::string>> tail = events::start_event_tail(app);
    p->set_value(Outcome(co_await std::move(tail)));
  }(app_, first));
  // Waiting for the first request ensures the first tail already holds the flag before the second
  // Run.
  ASSERT_TRUE(server.WaitForRequests(1));
  // A second tail while one runs: null at once, no connection, no emit.
  EXPECT_EQ(Run(), "resolve null");
  EXPECT_TRUE(shell_.Lines().empty());
  // An invocation made inside the first tail's end event still finds the flag held.
  std::string inside;
  // Runs a tail from inside the emission of tail-ended. The empty check limits this to one nested
  // call.
  shell_.on_emit = [&](const std::string& event) {
    if (event == "ostrik://tail-ended" && inside.empty()) inside = Run();
  };
  // A broken stream counts as a clean end, so the first tail resolves null rather than rejecting.
  server.Kill();  // the stream breaks: a clean end
  auto done = first->get_future();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.get(), "resolve null");
  EXPECT_EQ(inside, "resolve null");
  // Only one line appears: "hang" sent no ack, so there was no tail-ready, and the nested Run
  // emitted nothing.
  EXPECT_EQ(shell_.Lines(), std::vector<std::string>{kEnded});
  shell_.on_emit = nullptr;
  // After the settle a new tail streams.
  PipeServer again(prefix_, {"stream:" + ack});
  ASSERT_TRUE(again.Ready());
  EXPECT_EQ(Run(), "resolve null");
  EXPECT_EQ(shell_.Lines(), (std::vector<std::string>{kEnded, kReady, kEnded}));
}

TEST_F(Tail, NoServiceEndsTheTail) {
  // Even a failed connection emits tail-ended.
  EXPECT_EQ(Run(), "reject {\"kind\":\"pipe_not_found\"}");
  EXPECT_EQ(shell_.Lines(), std::vector<std::string>{kEnded});
}

TEST(TailAck, Judgement) {
  // An empty result means the ack is accepted. Surrounding spaces, a trailing \r and either key
  // order all pass.
  EXPECT_FALSE(events::check_tail_ack("  {\"streaming\":true,\"ok\":true} \r"));
  // "ok" must be exactly true; 1 is rejected. The message quotes the line as received.
  EXPECT_EQ(ToJson(*events::check_tail_ack("{\"ok\":1,\"streaming\":true}")),
            "{\"kind\":\"malformed\",\"message\":\"unexpected tail ack: {\\\"ok\\\":1,\\\"streaming\\\":true}\"}");
  EXPECT_EQ(ToJson(*events::check_tail_ack("[true]")),
            "{\"kind\":\"malformed\",\"message\":\"unexpected tail ack: [true]\"}");
}

}  // namespace
}  // namespace keelstone::ui::ipc
