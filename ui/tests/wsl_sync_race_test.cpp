// test-label: ui tsan
// The engine's loop, immediate syncs, the status command, the read API and forget_distro at once,
// over a registered, stopped distribution with a mirror (no distribution runs), for the
// ThreadSanitizer run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "compat/win32/sqlite_paths.h"
#include "ui/command_dispatcher.h"
#include "ui/tests/wsl_test_env.h"
#include "ui/wsl_events/read_api.h"
#include "ui/wsl_events/sync_engine.h"

namespace keelstone::ui::sync_engine {
namespace {

TEST(SyncEngineRace, LoopCommandsReadsAndForgetsAtOnce) {
  test::WslMachine machine;
  keelstone::win32::UseWindowsPathsForSqlite();
  setenv("LOCALAPPDATA", "C:\\Users\\racer\\AppData\\Local", 1);
  const std::string guid = "{abcdef00-0000-0000-0000-000000000031}";
  machine.Add("Still", "--guid '" + guid + "'");
  {
    auto store = open_store(guid);
    ASSERT_TRUE(store.ok()) << store.error;
    ASSERT_EQ(store.value->mark_current_generation("G"), "");
    ASSERT_EQ(store.value->append_page("G", {{"G", 1, "2024-05-01T10:00:00Z", "{}"}}, 1, 5), "");
  }
  std::filesystem::create_directories(machine.Path() + "/wsl");
  machine.prefix().File("wsl/listing-running", "");
  machine.prefix().File("wsl/listing-running.exit", "0");
  test::CapturingShell shell;
  Runtime rt;
  AppHandle app(shell, rt);
  auto handle = SyncEngineHandle::create();
  shell.Manage(handle);
  auto pass = [](AppHandle a, std::shared_ptr<SyncEngineHandle> h) -> Task<int> {
    Task<void> running = run_pass(a, h);
    co_await std::move(running);
    co_return 0;
  };

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // The loop's passes, one after another as the loop runs them.
    for (int i = 0; i < 6; ++i) test::Await(rt, pass(app, handle));
  });
  threads.emplace_back([&] {
    while (!stop) {
      std::optional<SyncClaim> claim = handle->try_claim(guid);
      SyncEngineHandle::forget_distro(app, guid);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      auto read = read_api::read_all_distros(handle, 10);
      EXPECT_TRUE(read.ok()) << read.error;
      std::lock_guard<std::mutex> lock(handle->mutex());
      (void)sorted_status_list(handle->state().statuses);
    }
  });
  threads[0].join();
  stop = true;
  threads[1].join();
  threads[2].join();
  // The stopped distribution's status came from its mirror (a pass alone makes sure of it).
  test::Await(rt, pass(app, handle));
  std::lock_guard<std::mutex> lock(handle->mutex());
  auto it = handle->state().statuses.find(guid);
  ASSERT_NE(it, handle->state().statuses.end());
  EXPECT_EQ(it->second.last_synced, std::optional<int64_t>(5));
  unsetenv("LOCALAPPDATA");
}

// Page requests for one distribution at once, through the command table: they race only on the
// claim. The started sync is held in the launcher until every request has its answer, so exactly
// one is started and the others are already_syncing; once it ends the distribution is free.
TEST(SyncEngineRace, SyncNowRequestsForOneDistributionStartOneSync) {
  using namespace std::chrono_literals;
  const std::string reason = test::WslMachine::DistroSupport();
  if (!reason.empty()) GTEST_SKIP() << reason;
  test::WslMachine machine;
  keelstone::win32::UseWindowsPathsForSqlite();
  setenv("LOCALAPPDATA", "C:\\Users\\racer\\AppData\\Local", 1);
  const std::string guid = "{abcdef00-0000-0000-0000-000000000032}";
  machine.Add("Racer", "--guid '" + guid + "'");
  const std::string held = machine.Path() + "/held", go = machine.Path() + "/go";
  setenv("OSTRIK_FAKE_WSL_ON_RUN",
         ("touch " + test::ShellQuote(held) + "; while [ ! -f " + test::ShellQuote(go) + " ]; do sleep 0.05; done").c_str(),
         1);
  test::CapturingShell shell;
  Runtime rt;
  AppHandle app(shell, rt);
  auto handle = SyncEngineHandle::create();
  shell.Manage(handle);

  constexpr int kRequests = 8;
  std::vector<std::shared_ptr<test::KeepingResponder>> responders;
  for (int i = 0; i < kRequests; ++i) responders.push_back(std::make_shared<test::KeepingResponder>());
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      auto payload = std::make_shared<rapidjson::Document>();
      payload->Parse(("{\"guid\":\"" + guid + "\"}").c_str());
      ready.fetch_add(1);
      while (ready.load() < kRequests) std::this_thread::yield();
      EXPECT_TRUE(invoke_handler(app, Invocation{"wsl_sync_now", payload, "main", responders[static_cast<size_t>(i)]}));
    });
  }
  for (auto& t : threads) t.join();
  int started = 0, already = 0;
  for (auto& r : responders) {
    const std::string answer = r->Wait();
    if (answer == "resolve {\"kind\":\"started\"}") ++started;
    if (answer == "resolve {\"kind\":\"already_syncing\"}") ++already;
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(already, kRequests - 1);
  // The sync reached the launcher and held the distribution all along; let it end.
  bool was_held = false;
  for (int i = 0; i < 1200 && !was_held; ++i) {
    was_held = std::filesystem::exists(held);
    if (!was_held) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(was_held);
  std::ofstream(go).close();
  bool freed = false;
  for (int i = 0; i < 1200 && !freed; ++i) {
    {
      std::lock_guard<std::mutex> lock(handle->mutex());
      freed = handle->state().in_flight.empty() && handle->state().statuses.count(guid) == 1;
    }
    if (!freed) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(freed);
  {
    // The one sync recorded its outcome under the registered name (whatever the probe found).
    std::lock_guard<std::mutex> lock(handle->mutex());
    EXPECT_EQ(handle->state().statuses[guid].name, "Racer");
  }
  unsetenv("OSTRIK_FAKE_WSL_ON_RUN");
  unsetenv("LOCALAPPDATA");
}

}  // namespace
}  // namespace keelstone::ui::sync_engine
