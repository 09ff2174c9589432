// test-label: service tsan
#include "service/aitools/scan_scheduler.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "service/aitools/ai_tools_upload.h"
#include "service/host/http_client.h"
#include "service/host/tests/cloud_machine.h"

namespace keelstone::aitools {
namespace {

using namespace std::chrono_literals;
constexpr char kPath[] = "/api/agent/ai-tools";
constexpr auto kLong = 20s;  // generous: a wait that should end much sooner

ScanResult OneFinding() {
  ScanResult result;
  result.AddFinding(MakeFinding(MakeEntryScope(Tool::codex, "alice", Origin::user, ""), "codex_sandbox_full_access",
                                Severity::high, ""));
  result.AddServer([] {
    McpServer server;
    static_cast<EntryScope&>(server) = MakeEntryScope(Tool::cursor, "alice", Origin::user, "");
    server.name = "browser";
    server.transport = Transport::http;
    server.source_kind = SourceKind::url;
    server.source = "https://browser.example.net";
    server.enabled = true;
    return server;
  }());
  return result;
}

// A scheduler wired to the stand-in over HTTPS, as the service wires it.
class aitools_ScanScheduler : public windows::CloudMachineTest {
 protected:
  void SetUp() override {
    CloudMachineTest::SetUp();
    stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(stop_event_, nullptr);
  }
  void TearDown() override {
    scheduler_.reset();
    CloseHandle(stop_event_);
    CloudMachineTest::TearDown();
  }

  ScanSchedulerOptions Options(int64_t interval_ms = 3'600'000) {
    ScanSchedulerOptions options;
    options.instance_id = "inst-\"1\"";
    options.is_enrolled = [this] { return enrolled_.load(); };
    options.scan_enabled = [this] { return enabled_.load(); };
    options.scan = [this](const StopQuery& should_stop) {
      ++scans_;
      if (scan_hook_) scan_hook_(should_stop);
      return OneFinding();
    };
    options.upload = [this](const std::string& body, const StopQuery&, std::string* response) {
      auto client = windows::LibcurlHttpClient::CreateQuickExit(windows::HttpPinConfig{Pin(), false});
      const int status = PostAiToolsReport(client.get(), server_->BaseUrl(), server_->AgentToken(), body, stop_event_,
                                           response);
      std::lock_guard<std::mutex> lock(mu_);
      statuses_.push_back(status);
      cv_.notify_all();
      return status;
    };
    options.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    };
    options.interval_ms = interval_ms;
    return options;
  }
  // Started, never armed: the worker waits, and the test thread may drive RunTick itself.
  void StartIdle() {
    scheduler_ = std::make_unique<ScanScheduler>();
    ASSERT_TRUE(scheduler_->Start(Options()));
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<int> Statuses() {
    std::lock_guard<std::mutex> lock(mu_);
    return statuses_;
  }
  bool WaitForUploads(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kLong, [&] { return statuses_.size() >= count; });
  }

  HANDLE stop_event_ = nullptr;
  std::atomic<bool> enrolled_{true};
  std::atomic<bool> enabled_{true};
  std::atomic<int> scans_{0};
  std::function<void(const StopQuery&)> scan_hook_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<int> statuses_;
  std::unique_ptr<ScanScheduler> scheduler_;
};

TEST_F(aitools_ScanScheduler, NothingBeforeArmAndStopEndsTheFirstWait) {
  scheduler_ = std::make_unique<ScanScheduler>();
  ASSERT_TRUE(scheduler_->Start(Options(10)));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(scans_.load(), 0);
  EXPECT_EQ(server_->RequestCount(), 0u);
  scheduler_->Stop();
  EXPECT_EQ(scans_.load(), 0);
}

TEST_F(aitools_ScanScheduler, ArmRunsTheFirstTickAndTheReportCarriesTheToken) {
  scheduler_ = std::make_unique<ScanScheduler>();
  ASSERT_TRUE(scheduler_->Start(Options()));
  for (int i = 0; i < 20; ++i) scheduler_->Arm();
  ASSERT_TRUE(WaitForUploads(1));
  const auto requests = server_->RequestsFor(kPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer " + server_->AgentToken());
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  // The instance id's quotes are escaped in the body.
  EXPECT_EQ(requests[0].body.rfind(R"({"instance_id":"inst-\"1\"","scan_seq":1,)", 0), 0u) << requests[0].body;
  scheduler_->Stop();
  EXPECT_EQ(Lines(), (std::vector<std::string>{"ai-tools: report 1 accepted (1 findings, 1 servers)"}));
}

TEST_F(aitools_ScanScheduler, ArmNeverShortensAPause) {
  StartIdle();
  std::atomic<bool> done{false};
  std::thread armer([&] {
    while (!done.load()) {
      scheduler_->Arm();
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(scheduler_->WaitForNextTick(400, false));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  done.store(true);
  armer.join();
  EXPECT_TRUE(scheduler_->WaitForNextTick(0, false));
  EXPECT_TRUE(scheduler_->WaitForNextTick(-5, false));
}

TEST_F(aitools_ScanScheduler, StopEndsEvenTheLongestPause) {
  StartIdle();
  std::atomic<int> waited{-1};
  std::thread waiter([&] { waited.store(scheduler_->WaitForNextTick(INT64_MAX, false) ? 1 : 0); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(waited.load(), -1);
  scheduler_->Stop();
  waiter.join();
  EXPECT_EQ(waited.load(), 0);
  EXPECT_FALSE(scheduler_->WaitForNextTick(0, true));  // stopped: even the first wait ends at once
}

TEST_F(aitools_ScanScheduler, UnchangedReportKeepsItsNumber) {
  StartIdle();
  EXPECT_EQ(scheduler_->RunTick(), ScanScheduler::Tick::Uploaded);
  EXPECT_EQ(scheduler_->RunTick(), ScanScheduler::Tick::Unchanged);
  EXPECT_EQ(scheduler_->scan_seq(), 1);
  EXPECT_EQ(server_->RequestsFor(kPath).size(), 1u);
  enrolled_.store(false);
  EXPECT_EQ(scheduler_->RunTick(), ScanScheduler::Tick::NotEnrolled);
  EXPECT_EQ(scans_.load(), 2);  // not enrolled: nothing scanned
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(aitools_ScanScheduler, FailureThenSuccessUploadsTheSameContentAgain) {
  StartIdle();
  std::string answer;
  for (int i = 0; i < 50; ++i) answer += "line " + std::to_string(i) + "\r\n\x7f";
  answer.resize(1000, 'z');
  server_->Script(kPath, test::ScriptedReply::Json(500, answer));
  EXPECT_EQ(scheduler_->RunTick(), ScanScheduler::Tick::NotAccepted);
  EXPECT_EQ(scheduler_->RunTick(), ScanScheduler::Tick::Uploaded);
  EXPECT_EQ(scheduler_->scan_seq(), 2);
  std::string detail = answer.substr(0, 200);
  for (char& c : detail) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "ai-tools: report 1 not accepted (http 500: " + detail + "); retrying at the next scan",
                         "ai-tools: report 2 accepted (1 findings, 1 servers)"}));
  for (const std::string& line : Lines()) EXPECT_EQ(IsAiToolsWarning(line), line.find("not accepted") != std::string::npos);
}

TEST_F(aitools_ScanScheduler, NotFoundLatchesForTheProcess) {
  StartIdle();
  server_->Script(kPath, test::ScriptedReply::Json(404, "{}"));
  EXPECT_EQ(scheduler_->RunTick(), ScanScheduler::Tick::NoEndpoint);
  scheduler_->Arm();
  EXPECT_EQ(scheduler_->RunTick(), ScanScheduler::Tick::NoEndpoint);
  EXPECT_EQ(server_->RequestsFor(kPath).size(), 1u);
  EXPECT_EQ(scans_.load(), 1);
  const std::vector<std::string> want{
      "ai-tools: the server does not accept AI tool reports (404); not uploading again until restart"};
  EXPECT_EQ(Lines(), want);
  EXPECT_TRUE(IsAiToolsWarning(want[0]));
}

TEST_F(aitools_ScanScheduler, WorkerEndsAfterNotFound) {
  server_->SetReply(kPath, test::ScriptedReply::Json(404, ""));
  scheduler_ = std::make_unique<ScanScheduler>();
  ASSERT_TRUE(scheduler_->Start(Options(10)));
  scheduler_->Arm();
  ASSERT_TRUE(WaitForUploads(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_->RequestsFor(kPath).size(), 1u);
}

TEST_F(aitools_ScanScheduler, DisabledReportIsSentOnceWithoutScanning) {
  StartIdle();
  enabled_.store(false);
  EXPECT_EQ(scheduler_->RunTick(), ScanScheduler::Tick::Uploaded);
  EXPECT_EQ(scheduler_->RunTick(), ScanScheduler::Tick::Unchanged);
  EXPECT_EQ(scans_.load(), 0);
  const auto requests = server_->RequestsFor(kPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find(R"("complete":true,"disabled":true)"), std::string::npos) << requests[0].body;
  EXPECT_EQ(Lines(), (std::vector<std::string>{"ai-tools: report 1 accepted (0 findings, 0 servers, scanning off)"}));
  // Switched on again: the content changed, so it goes.
  enabled_.store(true);
  EXPECT_EQ(scheduler_->RunTick(), ScanScheduler::Tick::Uploaded);
}

TEST_F(aitools_ScanScheduler, StopDuringTheScanUploadsNothing) {
  StartIdle();
  std::thread stopper;
  scan_hook_ = [&](const StopQuery& should_stop) {
    EXPECT_FALSE(should_stop());
    stopper = std::thread([&] { scheduler_->Stop(); });
    while (!should_stop()) std::this_thread::sleep_for(1ms);
  };
  EXPECT_EQ(scheduler_->RunTick(), ScanScheduler::Tick::Stopping);
  stopper.join();
  EXPECT_EQ(server_->RequestsFor(kPath).size(), 0u);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(aitools_ScanScheduler, StopDuringAHeldUploadCancelsItQuietly) {
  test::ScriptedReply hold;
  hold.hold_until_client_leaves = true;
  server_->Script(kPath, hold);
  scheduler_ = std::make_unique<ScanScheduler>();
  ASSERT_TRUE(scheduler_->Start(Options()));
  scheduler_->Arm();
  ASSERT_TRUE(server_->WaitForHeld(1, kLong));
  // As the service stops: the event first, then the scheduler.
  SetEvent(stop_event_);
  scheduler_->Stop();
  EXPECT_EQ(Statuses(), (std::vector<int>{0}));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(aitools_ScanScheduler, UploadFollowsNoRedirectAndNeedsHttps) {
  server_->Script(kPath, test::ScriptedReply::Redirect(307, "/elsewhere"));
  auto client = windows::LibcurlHttpClient::CreateQuickExit(windows::HttpPinConfig{Pin(), false});
  ASSERT_TRUE(client);
  std::string response;
  EXPECT_EQ(PostAiToolsReport(client.get(), server_->BaseUrl(), server_->AgentToken(), "{}", nullptr, &response), 307);
  EXPECT_EQ(server_->RequestsFor("/elsewhere").size(), 0u);
  const std::string plain = "http://localhost:" + std::to_string(server_->Port());
  EXPECT_EQ(PostAiToolsReport(client.get(), plain, server_->AgentToken(), "{}", nullptr, &response), 0);
  EXPECT_EQ(server_->RequestsFor(kPath).size(), 1u);
}

TEST_F(aitools_ScanScheduler, StartRefusals) {
  ScanScheduler scheduler;
  ScanSchedulerOptions missing = Options();
  missing.upload = nullptr;
  EXPECT_FALSE(scheduler.Start(std::move(missing)));
  ScanScheduler second;
  ASSERT_TRUE(second.Start(Options()));
  EXPECT_FALSE(second.Start(Options()));  // already running
  second.Stop();
  // A thread that cannot be created is a refusal, not a crash.
  win32::InjectFailureOnThisThread("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
  ScanScheduler third;
  EXPECT_FALSE(third.Start(Options()));
  third.Stop();
}

TEST(aitools_BackgroundThread, RunsInBackgroundModeOnItsOwnStack) {
  BackgroundThread thread;
  int nice_value = -100;
  size_t stack_size = 0;
  ASSERT_TRUE(thread.Start([&] {
    errno = 0;
    nice_value = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack_size);
      pthread_attr_destroy(&attributes);
    }
  }));
  EXPECT_FALSE(thread.Start([] {}));
  thread.Join();
  EXPECT_GT(nice_value, 0);  // background mode: a lowered share
  EXPECT_GE(stack_size, BackgroundThread::kStackReservation);
  EXPECT_FALSE(thread.joinable());
}

TEST(aitools_AgentSettings, ScanSwitchReadsOnlyABooleanFalse) {
  struct Case {
    const char* text;
    bool enabled;
  };
  const Case cases[] = {
      {nullptr, true},
      {"", true},
      {R"({"ai_tool_scan": false})", false},
      {R"({"ai_tool_scan": true})", true},
      {R"({"ai_tool_scan": "false"})", true},
      {R"({"ai_tool_scan": 0})", true},
      {R"({"other": false})", true},
      {R"([{"ai_tool_scan": false}])", true},
      {R"({"ai_tool_scan": false} trailing)", true},
      {R"({"ai_tool_scan": false)", true},
      {"  {\"ai_tool_scan\": false}\n ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AiToolScanEnabled(c.text), c.enabled) << (c.text ? c.text : "(null)");
  // Deep nesting is parsed without recursion.
  std::string deep = "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"ai_tool_scan\":false}";
  EXPECT_FALSE(AiToolScanEnabled(deep.c_str()));
  EXPECT_TRUE(AiToolScanEnabled(std::string(200000, '[').c_str()));
}

TEST(aitools_Upload, NoClientAnswersZero) {
  std::string response = "untouched";
  EXPECT_EQ(PostAiToolsReport(nullptr, "https://localhost:1", "t", "{}", nullptr, &response), 0);
  EXPECT_EQ(response, "untouched");
}

}  // namespace
}  // namespace keelstone::aitools
