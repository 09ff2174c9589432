// test-label: ui tsan
// The engine's loop, immediate syncs, the status command, the read API and forget_distro at once,
// over a registered, stopped distribution with a mirror (no distribution runs), for the
// ThreadSanitizer run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "compat/win32/sqlite_paths.h"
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

}  // namespace
}  // namespace keelstone::ui::sync_engine
