// The sync engine's passes and the read API over real mirror files in a machine prefix, with the
// test wsl.exe and registrations of its own (no distribution has to run for these).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "compat/win32/fault_injection.h"
#include "compat/win32/sqlite_paths.h"
#include "ui/tests/wsl_test_env.h"
#include "ui/wsl/text.h"
#include "ui/wsl_events/commands.h"
#include "ui/wsl_events/read_api.h"
#include "ui/wsl_events/sync_engine.h"

namespace keelstone::ui::sync_engine {
namespace {

using test::WslMachine;

// Builds a braced guid whose last group is n in twelve digits, e.g. Guid(1) is
// {abcdef00-0000-0000-0000-000000000001}. `upper` changes only the case of the hex letters.
std::string Guid(int n, bool upper = false) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, upper ? "{ABCDEF00-0000-0000-0000-%012d}" : "{abcdef00-0000-0000-0000-%012d}", n);
  return buffer;
}

// Fixture with the test launcher and SQLite using Windows paths. LOCALAPPDATA is fixed under one
// user, and the engine handle is managed by a capturing shell whose emitted events the tests read
// back.
class SyncEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<WslMachine>();
    keelstone::win32::UseWindowsPathsForSqlite();
    setenv("LOCALAPPDATA", "C:\\Users\\tester\\AppData\\Local", 1);
    handle_ = SyncEngineHandle::create();
    // Registering the handle with the shell lets commands dispatched through app_ reach this
    // engine.
    shell_.Manage(handle_);
    // The running listing, empty and successful even with no distribution registered (the
    // launcher itself fails its listings then).
    std::filesystem::create_directories(machine_->Path() + "/wsl");
    // The listing file gives the test launcher's output for the running listing, and its .exit
    // companion gives the exit code.
    machine_->prefix().File("wsl/listing-running", "");
    machine_->prefix().File("wsl/listing-running.exit", "0");
  }
  void TearDown() override {
    // Injected failures and LOCALAPPDATA are cleared so the next test starts from defaults.
    keelstone::win32::ClearInjectedFailures();
    unsetenv("LOCALAPPDATA");
    machine_.reset();
  }
  // The mirror folder as seen through the machine prefix: LOCALAPPDATA mapped under c/ plus the
  // store's subfolder.
  std::string Folder() { return machine_->Path() + "/c/Users/tester/AppData/Local/Ostrik/wsl-events"; }
  std::wstring Dir() { return *mirror_store::store_dir().value; }
  // A mirror for `guid` that was last synced at `last`.
  void MakeMirror(const std::string& guid, int64_t last, int events = 0) {
    // Opens the mirror file for `guid` and marks generation G current. It then appends `events`
    // rows with ids from 1, whose timestamps come from the id, and passes `last` as the
    // last-synced time.
    auto store = MirrorStore::open(mirror_store::store_file_name(Dir(), guid));
    ASSERT_TRUE(store.ok()) << store.error;
    ASSERT_EQ(store.value->mark_current_generation("G"), "");
    std::vector<MirroredEvent> rows;
    for (int i = 1; i <= events; ++i) {
      char ts[32];
      // i / 60 % 60 gives minutes and i % 60 seconds, e.g. i = 75 gives 10:01:15Z.
      std::snprintf(ts, sizeof ts, "2024-05-01T10:%02d:%02dZ", i / 60 % 60, i % 60);
      rows.push_back({"G", i, ts, "{\"id\":" + std::to_string(i) + "}"});
    }
    ASSERT_EQ(store.value->append_page("G", rows, events, last), "");
  }
  void Pass() {
    // Wraps run_pass in a Task<int> so that test::Await can drive one whole pass to its end on
    // rt_.
    auto pass = [](AppHandle app, std::shared_ptr<SyncEngineHandle> handle) -> Task<int> {
      Task<void> running = run_pass(app, handle);
      co_await std::move(running);
      co_return 0;
    };
    test::Await(rt_, pass(app_, handle_));
  }
  // Copies the statuses under the handle's mutex so a check never reads the map while a pass
  // writes it.
  std::map<std::string, DistroSyncStatus> Statuses() {
    std::lock_guard<std::mutex> lock(handle_->mutex());
    return handle_->state().statuses;
  }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& line : shell_.Lines()) out.push_back(line);
    return out;
  }
  // Parses the payload, dispatches the named command as from "main", and blocks until the
  // responder answers with "resolve …" or "reject …".
  std::string Invoke(const std::string& name, const std::string& payload = "{}") {
    auto doc = std::make_shared<rapidjson::Document>();
    doc->Parse(payload.c_str());
    auto responder = std::make_shared<test::KeepingResponder>();
    EXPECT_TRUE(invoke_handler(app_, Invocation{name, doc, "main", responder}));
    return responder->Wait();
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(Folder() + "/" + name); }

  std::unique_ptr<WslMachine> machine_;
  test::CapturingShell shell_;
  Runtime rt_;
  AppHandle app_{shell_, rt_};
  std::shared_ptr<SyncEngineHandle> handle_;
};

// Two passes, one event: the first sends the empty list and the second, with nothing changed,
// sends nothing. The first also creates the folder.
TEST_F(SyncEngine, TheFirstPassSendsAnEmptyListOnce) {
  Pass();
  Pass();
  EXPECT_EQ(Events(), std::vector<std::string>{"event ostrik://wsl-sync []"});
  EXPECT_TRUE(std::filesystem::is_directory(Folder()));
  EXPECT_EQ(Invoke("wsl_sync_status"), "resolve []");
}

// A running listing that exits 1 ends the pass before anything else. No event is sent and
// pass_count stays 0.
TEST_F(SyncEngine, AFailedListingEndsThePassBeforeMaintenance) {
  machine_->prefix().File("wsl/listing-running", "");
  machine_->prefix().File("wsl/listing-running.exit", "1");
  Pass();
  EXPECT_TRUE(Events().empty());
  std::lock_guard<std::mutex> lock(handle_->mutex());
  EXPECT_EQ(handle_->state().pass_count, 0u);
}

// Only Debian shows, as stopped with lastSynced 1234 read from its mirror. NoMirror has no mirror
// file, and the third is the utility distribution. The guid keeps its upper case in the output.
TEST_F(SyncEngine, StoppedDistributionsShowTheirMirrorsTime) {
  machine_->Add("Debian", "--guid '" + Guid(1, true) + "'");
  machine_->Add("NoMirror", "--guid '" + Guid(2) + "'");
  machine_->Add("docker-desktop", "--guid '" + Guid(3) + "'");
  MakeMirror(Guid(1, true), 1234);
  MakeMirror(Guid(3), 99);
  Pass();
  const std::string debian =
      "{\"guid\":\"" + Guid(1, true) + "\",\"name\":\"Debian\",\"state\":\"stopped\",\"lastSynced\":1234,"
      "\"error\":null,\"skew\":false}";
  EXPECT_EQ(Events(), std::vector<std::string>{"event ostrik://wsl-sync [" + debian + "]"});
  EXPECT_EQ(Invoke("wsl_sync_status"), "resolve [" + debian + "]");
  // A kept status is not read from the mirror again; nothing changed, nothing is sent.
  MakeMirror(Guid(1, true), 5555);
  Pass();
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(Statuses()[Guid(1, true)].last_synced, std::optional<int64_t>(1234));
  // The utility distribution's mirror is no one's: it goes as a stray file on the second pass.
  EXPECT_FALSE(Exists(wsl_identity::guid_from_key_name(Guid(3)) + ".db"));
}

// The first pass makes the folder before the files are written, so each file is first seen by the
// next pass and removed by the one after. Only lower-case .db mirrors count; their -wal and -shm
// go with them. An orphan x.db-wal, UP.DB and foo.txt stay.
TEST_F(SyncEngine, StrayFilesGoOnTheirSecondPassWithTheirCompanions) {
  Pass();
  for (const char* name : {"foo.db", "foo.db-wal", "foo.db-shm", "foo.txt", "x.db-wal", "UP.DB"}) {
    std::ofstream(Folder() + "/" + name) << "x";
  }
  Pass();
  EXPECT_TRUE(Exists("foo.db"));
  Pass();
  for (const char* name : {"foo.db", "foo.db-wal", "foo.db-shm"}) EXPECT_FALSE(Exists(name)) << name;
  for (const char* name : {"foo.txt", "x.db-wal", "UP.DB"}) EXPECT_TRUE(Exists(name)) << name;
}

// The guid is unregistered while a claim is held, as a running sync would hold it. For as long as
// the claim lives, neither the file nor the status goes. After release, the first pass still keeps
// the file and the second deletes it, drops the status and sends an empty list.
TEST_F(SyncEngine, AnUnregisteredDistributionKeepsItsMirrorWhileASyncOfItRuns) {
  const std::string guid = Guid(4);
  const std::string file = wsl_identity::guid_from_key_name(guid) + ".db";
  machine_->Add("Gone", "--guid '" + guid + "'");
  MakeMirror(guid, 10);
  Pass();
  ASSERT_EQ(Statuses().count(guid), 1u);
  machine_->Tool("remove '" + guid + "'");
  std::optional<SyncClaim> claim = handle_->try_claim(guid);
  ASSERT_TRUE(claim.has_value());
  for (int i = 0; i < 3; ++i) Pass();
  EXPECT_TRUE(Exists(file));
  EXPECT_EQ(Statuses().count(guid), 1u);
  claim.reset();
  Pass();
  EXPECT_TRUE(Exists(file));
  Pass();
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(Statuses().count(guid), 0u);
  EXPECT_EQ(Events().back(), "event ostrik://wsl-sync []");
}

// Gone, back, gone: the distribution is never missing on two passes in a row, because its
// reappearance restarts the count, so the mirror survives.
TEST_F(SyncEngine, AReRegistrationWithinOnePassKeepsTheMirror) {
  const std::string guid = Guid(5);
  machine_->Add("Back", "--guid '" + guid + "'");
  MakeMirror(guid, 10);
  Pass();
  machine_->Tool("remove '" + guid + "'");
  Pass();
  machine_->Add("Back", "--guid '" + guid + "'");
  Pass();
  machine_->Tool("remove '" + guid + "'");
  Pass();
  EXPECT_TRUE(Exists(wsl_identity::guid_from_key_name(guid) + ".db"));
}

// Every DeleteFileW fails (count -1), yet six passes print the stuck file's message once. Once the
// failure is cleared, two passes delete it and the reported set empties.
TEST_F(SyncEngine, AnUndeletableMirrorIsReportedOnceWhileItFails) {
  Pass();
  std::ofstream(Folder() + "/stuck.db") << "x";
  keelstone::win32::InjectFailure("DeleteFileW", ERROR_SHARING_VIOLATION, -1);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 6; ++i) Pass();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("wsl_events: failed to delete mirror (stuck.db): remove "), 0u) << err;
  // Exactly one newline means exactly one message over the six passes.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  keelstone::win32::ClearInjectedFailures();
  Pass();
  Pass();
  EXPECT_FALSE(Exists("stuck.db"));
  std::lock_guard<std::mutex> lock(handle_->mutex());
  EXPECT_TRUE(handle_->state().delete_failures_reported.empty());
}

// The first pass sweeps the old rows, the second does not, and pass_count is then 2. Starting a
// pass at 719 does not sweep, and the pass after it, at 720, does.
TEST_F(SyncEngine, TheSweepRunsAtTheFirstMaintenanceAndEvery720th) {
  const std::string guid = Guid(6);
  machine_->Add("Old", "--guid '" + guid + "'");
  MakeMirror(guid, 1, 5);  // stored at 1970 + 1 s: older than seven days
  // Reopens the mirror and counts up to 100 recent rows.
  auto rows = [&] {
    auto store = MirrorStore::open(mirror_store::store_file_name(Dir(), guid));
    return store.value->read_recent(100).value->size();
  };
  Pass();
  EXPECT_EQ(rows(), 0u);
  MakeMirror(guid, 1, 5);
  Pass();  // pass_count 1: no sweep
  EXPECT_EQ(rows(), 5u);
  {
    std::lock_guard<std::mutex> lock(handle_->mutex());
    EXPECT_EQ(handle_->state().pass_count, 2u);
    handle_->state().pass_count = 719;
  }
  Pass();
  EXPECT_EQ(rows(), 5u);
  Pass();  // the 720th after the first
  EXPECT_EQ(rows(), 0u);
}

// The utility distribution, an unknown guid and the right guid in the wrong case all get "unknown
// distro". With a claim held on the exact guid, the answer is already_syncing and the preset agent
// support is left in place.
TEST_F(SyncEngine, SyncNowRefusals) {
  machine_->Add("docker-desktop", "--guid '" + Guid(7) + "'");
  machine_->Add("Ubuntu", "--guid '" + Guid(8) + "'");
  EXPECT_EQ(Invoke("wsl_sync_now", "{\"guid\":\"" + Guid(7) + "\"}"), "reject \"unknown distro\"");
  EXPECT_EQ(Invoke("wsl_sync_now", "{\"guid\":\"{nope}\"}"), "reject \"unknown distro\"");
  // The guid must match exactly, letter case included.
  EXPECT_EQ(Invoke("wsl_sync_now", "{\"guid\":\"" + Guid(8, true) + "\"}"), "reject \"unknown distro\"");
  std::optional<SyncClaim> claim = handle_->try_claim(Guid(8));
  {
    std::lock_guard<std::mutex> lock(handle_->mutex());
    handle_->state().agent_support[Guid(8)] = {AgentSupport::kSupported, 0};
  }
  EXPECT_EQ(Invoke("wsl_sync_now", "{\"guid\":\"" + Guid(8) + "\"}"), "resolve {\"kind\":\"already_syncing\"}");
  std::lock_guard<std::mutex> lock(handle_->mutex());
  EXPECT_EQ(handle_->state().agent_support.count(Guid(8)), 1u);
}

// forget_distro on a guid with no entry changes nothing; on "{A}" it removes that entry.
TEST_F(SyncEngine, ForgetDistroDropsTheAgentSupport) {
  {
    std::lock_guard<std::mutex> lock(handle_->mutex());
    handle_->state().agent_support["{A}"] = {AgentSupport::kNoAgent, 0};
  }
  SyncEngineHandle::forget_distro(app_, "{B}");
  SyncEngineHandle::forget_distro(app_, "{A}");
  std::lock_guard<std::mutex> lock(handle_->mutex());
  EXPECT_TRUE(handle_->state().agent_support.empty());
}

// The engine's own task on the test clock. The running listing is a named pipe, so every pass
// waits in its listing until the test answers it: a pass "takes" as long as the test moves the
// clock meanwhile. A pass of 12 s from 0 s: the next starts at once (12 s), the one after at
// 15 s, never in a burst.
TEST_F(SyncEngine, APassOfTwelveSecondsIsFollowedAtOnceThenAtFifteen) {
  using namespace std::chrono_literals;
  // The listing becomes a FIFO, so the launcher's read blocks until the test opens and closes the
  // write end, which gives an empty listing.
  const std::string fifo = machine_->Path() + "/wsl/listing-running";
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  auto clock = std::make_shared<TestClock>();
  // The engine's task never ends: it stays parked on this clock's timer after the test, so the
  // clock is kept for the life of the process.
  static auto* kept = new std::vector<std::shared_ptr<TestClock>>();
  kept->push_back(clock);
  // A runtime on the test clock, so the engine's timer waits only end when the test calls Advance.
  Runtime rt(Runtime::Options::WithClock(clock));
  AppHandle app(shell_, rt);
  const auto start = clock->Now();
  // Counts "--running" in the argv log, i.e. the running listings asked for so far.
  auto listings = [&] {
    const std::string log = machine_->ArgvLog();
    size_t n = 0;
    for (size_t at = log.find("\"--running\""); at != std::string::npos; at = log.find("\"--running\"", at + 1)) ++n;
    return n;
  };
  // Answers the listing of pass `n` (empty) once that pass has asked for it. The launcher of the
  // pass before has ended by then, so the pipe's reader is this pass's.
  auto answer = [&](size_t n) {
    // Polls up to 1200 × 50 ms = 60 s for pass n's listing request.
    for (int i = 0; i < 1200 && listings() < n; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(listings(), n);
    int fd = -1;
    for (int i = 0; i < 1200 && fd < 0; ++i) {
      // A write-only non-blocking open of a FIFO fails while no reader has it open, so the loop
      // retries until the launcher opens it. Closing at once gives that reader end of file.
      fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(fd, 0) << "pass " << n << " never read its listing";
    close(fd);
  };
  // Starts the engine's endless loop on the clocked runtime.
  rt.Spawn(run(app));
  // Pass 1 at 0 s; it lasts until 12 s.
  answer(1);
  // Advancing while pass 1 still waits makes that pass take 12 s of clock time.
  clock->Advance(12s);
  // Pass 2 at once, the clock standing at 12 s.
  answer(2);
  EXPECT_EQ(clock->Now() - start, 12s);
  // Then the task sleeps on its timer: nothing at 14 s, pass 3 at 15 s.
  ASSERT_TRUE(clock->WaitForPending(1, std::chrono::milliseconds(60000)));
  clock->Advance(2s);
  EXPECT_EQ(clock->Pending(), 1u);
  EXPECT_EQ(listings(), 2u);
  clock->Advance(1s);
  answer(3);
  ASSERT_TRUE(clock->WaitForPending(1, std::chrono::milliseconds(60000)));
  EXPECT_EQ(listings(), 3u);
  // Only the first pass had something new to say.
  EXPECT_EQ(Events(), std::vector<std::string>{"event ostrik://wsl-sync []"});
}

// ---- The read API ----

TEST_F(SyncEngine, ReadApiOrderKeysAndFailures) {
  // Podman's machine is registered and has a mirror but is absent from the expected order.
  // Statuses are set by hand: error for kali, live for Ubuntu, stopped for alpine, none for
  // Debian.
  machine_->Add("Ubuntu", "--guid '" + Guid(11, true) + "'");
  machine_->Add("alpine", "--guid '" + Guid(12) + "'");
  machine_->Add("Debian", "--guid '" + Guid(13) + "'");
  machine_->Add("kali", "--guid '" + Guid(14) + "'");
  machine_->Add("podman-machine-default", "--guid '" + Guid(15) + "'");
  for (int n : {11, 12, 13, 14, 15}) MakeMirror(Guid(n, n == 11), 10, 2);
  MakeMirror("{zz-unknown}", 10, 1);
  // A file named as a mirror but not a database becomes an entry with a read error, no name and no
  // rows.
  std::ofstream(Folder() + "/" + wsl_identity::guid_from_key_name(Guid(16)) + ".db") << "not a database at all";
  // These names are not lower-case .db mirrors and do not appear.
  for (const char* name : {"a.db-wal", "b.DB", "c.json"}) std::ofstream(Folder() + "/" + name) << "x";
  {
    std::lock_guard<std::mutex> lock(handle_->mutex());
    auto& s = handle_->state().statuses;
    s[Guid(11, true)] = {Guid(11, true), "Ubuntu", "live", 10, std::nullopt, false};
    s[Guid(12)] = {Guid(12), "alpine", "stopped", 10, std::nullopt, false};
    s[Guid(14)] = {Guid(14), "kali", "error", 10, "boom", false};
    s["{zz-unknown}"] = {"{zz-unknown}", "x", "stopped", std::nullopt, std::nullopt, false};
  }
  auto read = read_api::read_all_distros(handle_, 500);
  ASSERT_TRUE(read.ok()) << read.error;
  std::vector<std::string> order;
  for (const auto& r : *read.value) order.push_back(r.name.value_or(r.guid));
  // Expected order: error, live, stopped, a registered distribution without status, the unreadable
  // file, then the store whose guid is not registered.
  EXPECT_EQ(order, (std::vector<std::string>{"kali", "Ubuntu", "alpine", "Debian", Guid(16), "{zz-unknown}"}));
  const auto& ubuntu = (*read.value)[1];
  EXPECT_EQ(ubuntu.guid, Guid(11, true));
  ASSERT_EQ(ubuntu.events.size(), 2u);
  // Events come back newest first: id 2 before id 1.
  EXPECT_EQ(ubuntu.events[0].id, 2);
  const auto& broken = (*read.value)[4];
  EXPECT_FALSE(broken.name.has_value());
  ASSERT_TRUE(broken.read_error.has_value());
  EXPECT_TRUE(broken.events.empty() && broken.markers.empty());
  const auto& unknown = (*read.value)[5];
  EXPECT_FALSE(unknown.name.has_value());
  ASSERT_TRUE(unknown.sync.has_value());
  EXPECT_EQ(unknown.events.size(), 1u);

  // Through the command: the record's JSON, and limitPerDistro 0 keeps the markers.
  {
    auto store = MirrorStore::open(mirror_store::store_file_name(Dir(), Guid(13)));
    // A purged marker before id 3 with 2 missing. limitPerDistro 0 returns no events but still
    // returns this marker.
    ASSERT_EQ(store.value->record_marker({"G", 3, "purged", 2}, 5), "");
  }
  const std::string zero = Invoke("get_wsl_events", "{\"limitPerDistro\":0}");
  const std::string debian = "{\"guid\":\"" + Guid(13) +
                             "\",\"name\":\"Debian\",\"sync\":null,\"events\":[],\"markers\":[{\"gen\":\"G\","
                             "\"beforeId\":3,\"kind\":\"purged\",\"missingCount\":2}],\"readError\":null}";
  EXPECT_NE(zero.find(debian), std::string::npos) << zero;
  const std::string full = Invoke("get_wsl_events");
  EXPECT_NE(full.find("{\"guid\":\"" + Guid(11, true) +
                      "\",\"name\":\"Ubuntu\",\"sync\":{\"guid\":\"" + Guid(11, true) +
                      "\",\"name\":\"Ubuntu\",\"state\":\"live\",\"lastSynced\":10,\"error\":null,\"skew\":false},"
                      "\"events\":[{\"gen\":\"G\",\"id\":2,\"ts\":\"2024-05-01T10:00:02Z\",\"payload\":\"{\\\"id\\\":2}\"},"
                      "{\"gen\":\"G\",\"id\":1,\"ts\":\"2024-05-01T10:00:01Z\",\"payload\":\"{\\\"id\\\":1}\"}],"
                      "\"markers\":[],\"readError\":null}"),
            std::string::npos)
      << full;
  // The read API never creates or changes a store.
  EXPECT_FALSE(Exists("c.db"));
}

// 2000 events, 700 markers and a limit of 500. Events come back newest first, 2000 down to 1501;
// markers come back as the latest 500 in ascending order, before ids 201 to 700.
TEST_F(SyncEngine, ReadApiLimitsEventsAndMarkers) {
  machine_->Add("Big", "--guid '" + Guid(20) + "'");
  MakeMirror(Guid(20), 10, 2000);
  {
    auto store = MirrorStore::open(mirror_store::store_file_name(Dir(), Guid(20)));
    for (int i = 1; i <= 700; ++i) ASSERT_EQ(store.value->record_marker({"G", i, "purged", 1}, i), "");
  }
  auto read = read_api::read_all_distros(handle_, 500);
  ASSERT_TRUE(read.ok()) << read.error;
  ASSERT_EQ(read.value->size(), 1u);
  const auto& r = read.value->front();
  ASSERT_EQ(r.events.size(), 500u);
  EXPECT_EQ(r.events.front().id, 2000);
  EXPECT_EQ(r.events.back().id, 1501);
  ASSERT_EQ(r.markers.size(), 500u);
  EXPECT_EQ(r.markers.front().before_id, 201);
  EXPECT_EQ(r.markers.back().before_id, 700);
}

// With no stores the command resolves an empty list and still creates the folder. Without
// LOCALAPPDATA it rejects with that text.
TEST_F(SyncEngine, ReadApiWithoutStoresIsEmptyAndMakesTheFolder) {
  EXPECT_EQ(Invoke("get_wsl_events"), "resolve []");
  EXPECT_TRUE(std::filesystem::is_directory(Folder()));
  unsetenv("LOCALAPPDATA");
  EXPECT_EQ(Invoke("get_wsl_events"), "reject \"LOCALAPPDATA not set\"");
}

}  // namespace
}  // namespace keelstone::ui::sync_engine
