// The page pull and the engine against test distributions: a scripted control tool for the
// replies the real daemon never gives, and the real daemon over event stores seeded with
// ostrik-seed-events.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <sqlite3.h>

#include "compat/win32/sqlite_paths.h"
#include "ui/json/json.h"
#include "ui/tests/wsl_test_env.h"
#include "ui/wsl/text.h"
#include "ui/wsl/wsl.h"
#include "ui/wsl_events/commands.h"
#include "ui/wsl_events/read_api.h"
#include "ui/wsl_events/sync_engine.h"

namespace keelstone::ui::sync_engine {
namespace {

using namespace std::chrono_literals;
using test::RunCapture;
using test::ShellQuote;
using test::WslMachine;


// A control tool that serves files: `status` prints /etc/script/status; the Nth `get-events`
// prints /etc/script/N.out (or /etc/script/page.out) with N.err on standard error and exits with
// N.code (0 when absent).
constexpr const char* kScriptedCtl = R"(#!/bin/sh
d=/etc/script
if [ "$1" = status ]; then cat $d/status; exit 0; fi
n=$(( $(cat $d/count 2>/dev/null || echo 0) + 1 ))
echo $n > $d/count
f=$d/$n; [ -f $f.out ] || f=$d/page
[ -f $f.out ] && cat $f.out
[ -f $f.err ] && cat $f.err >&2
exit $(cat $f.code 2>/dev/null || echo 0)
)";

constexpr const char* kSupportedStatus = R"({"ok":true,"ctl_verbs":["status","get_events","get_events_after_id"]})";

std::string Events(const std::string& gen, int64_t first, int64_t last, bool more, int64_t max_allocated = -1) {
  std::string events;
  for (int64_t id = first; id <= last; ++id) {
    if (!events.empty()) events += ",";
    events += "{\"id\":" + std::to_string(id) + ",\"timestamp\":\"2024-05-01T10:00:00Z\",\"event_type\":\"x\"}";
  }
  return "{\"events\":[" + events + "],\"db_generation\":\"" + gen + "\",\"min_available_id\":1,\"max_allocated_id\":" +
         std::to_string(max_allocated >= 0 ? max_allocated : last) + ",\"has_more\":" + (more ? "true" : "false") +
         "}";
}

// Each test gets a fresh WslMachine and is skipped with the reason DistroSupport gives. SQLite is
// switched to Windows paths and LOCALAPPDATA points at a fixed user folder, so the mirror store
// opens under the machine's c/Users/tester tree. WslEngine::MirrorHostPath builds its path from
// that same tree.
class WslPull : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty string means the distributions can run; any other text is the reason for the skip.
    const std::string reason = WslMachine::DistroSupport();
    if (!reason.empty()) GTEST_SKIP() << reason;
    machine_ = std::make_unique<WslMachine>();
    keelstone::win32::UseWindowsPathsForSqlite();
    setenv("LOCALAPPDATA", "C:\\Users\\tester\\AppData\\Local", 1);
  }
  // Both variables are cleared here as well as in the tests. The engine test sets
  // OSTRIK_FAKE_WSL_ON_RUN part way through, and a failed assertion there would otherwise leave
  // every later wsl run blocked.
  void TearDown() override {
    unsetenv("LOCALAPPDATA");
    unsetenv("OSTRIK_FAKE_WSL_ON_RUN");
    machine_.reset();
  }
  // Running `true` as root is enough to boot the distribution. A non-zero exit fails the test at
  // once, with the name in the message.
  void Start(const std::string& name) {
    int status = 0;
    machine_->Wsl("-d " + ShellQuote(name) + " -u root -e true", &status);
    ASSERT_EQ(status, 0) << name;
  }
  // A distribution "Scripted" whose control tool answers from `files` (name -> content).
  void Script(const std::map<std::string, std::string>& files, bool with_tool = true,
              const std::string& name = "Scripted") {
    // Every scripted distribution shares the fixture's one guid, so Store, Status and the mirror
    // path all find it. With with_tool false there is no /usr/bin/ostrikctl, which is how
    // ProbeOutcomes gets a distribution without an agent.
    machine_->Add(name, "--guid '" + guid_ + "'");
    if (with_tool) machine_->PutFile(guid_, "/usr/bin/ostrikctl", kScriptedCtl, 0755);
    // The status file is written even without the tool, so restoring the tool later is enough to
    // get a supported agent.
    machine_->PutFile(guid_, "/etc/script/status", kSupportedStatus);
    for (const auto& [file, content] : files) machine_->PutFile(guid_, "/etc/script/" + file, content);
    Start(name);
  }
  // Each call opens the mirror for guid_ again. The store is then moved into the pull, which hands
  // it back in PullResult::store.
  MirrorStore Store() {
    auto store = open_store(guid_);
    EXPECT_TRUE(store.ok()) << store.error;
    return std::move(*store.value);
  }
  // The support state and failure count go in as given; the result carries the updated ones, which
  // the tests feed into the next pull.
  PullResult Pull(AgentSupport support = AgentSupport::kUnknown, uint8_t failures = 0) {
    return pull_distro_page(Store(), "Scripted", support, failures, 1000);
  }
  // Every run of the tool's pull verb leaves one "get-events" in the argv log, so the count of
  // matches is the number of page requests.
  size_t GetEventsRuns() {
    const std::string log = machine_->ArgvLog();
    size_t n = 0;
    for (size_t at = log.find("get-events"); at != std::string::npos; at = log.find("get-events", at + 1)) ++n;
    return n;
  }

  std::unique_ptr<WslMachine> machine_;
  // Registration, the file layer, the store and the engine's status map are all keyed by this one
  // guid.
  std::string guid_ = "{00000000-0000-0000-0000-0000000000BB}";
};

TEST_F(WslPull, ProbeOutcomes) {
  // Without the tool, the probe reports no agent, and the result remembers kNoAgent as the support
  // state.
  Script({}, /*with_tool=*/false);
  PullResult r = Pull();
  EXPECT_EQ(r.outcome.kind, PullOutcome::kNoAgent);
  EXPECT_EQ(r.support, AgentSupport::kNoAgent);
  // Known to have no agent: nothing runs.
  const std::string before = machine_->ArgvLog();
  // The argv log taken before these two pulls is compared after them. An unchanged log shows that
  // a known kNoAgent or kUnsupported answers without starting any wsl command.
  r = Pull(AgentSupport::kNoAgent);
  EXPECT_EQ(r.outcome.kind, PullOutcome::kNoAgent);
  r = Pull(AgentSupport::kUnsupported);
  EXPECT_EQ(r.outcome.kind, PullOutcome::kUnsupportedAgent);
  EXPECT_EQ(machine_->ArgvLog(), before);
  EXPECT_EQ(GetEventsRuns(), 0u);

  // A file put in the layer of a running distribution may stay unseen: it is put there stopped.
  int stopped = 0;
  // The exit status of --terminate is not checked. Only the stopped state matters for the file put
  // that follows.
  machine_->Wsl("--terminate Scripted", &stopped);
  machine_->PutFile(guid_, "/usr/bin/ostrikctl", kScriptedCtl, 0755);
  Start("Scripted");
  struct Case {
    const char* status;
    PullOutcome::Kind kind;
    AgentSupport support;
  };
  // Three status replies count as unsupported: a verb list without get_events_after_id, no list at
  // all, and a list given as a string. An unparsable reply is a failure that leaves the support
  // unknown. None of the four sets a message.
  const Case cases[] = {
      {R"({"ok":true,"ctl_verbs":["get_events"]})", PullOutcome::kUnsupportedAgent, AgentSupport::kUnsupported},
      {R"({"ok":true})", PullOutcome::kUnsupportedAgent, AgentSupport::kUnsupported},
      {R"({"ok":true,"ctl_verbs":"get_events_after_id"})", PullOutcome::kUnsupportedAgent, AgentSupport::kUnsupported},
      {"not json", PullOutcome::kFailed, AgentSupport::kUnknown},
  };
  for (const Case& c : cases) {
    int status = 0;
    // The status is rewritten inside the running distribution. printf '%s' writes it without a
    // newline and without reading % or backslashes in it. The inner quote protects the status, and
    // the outer quote protects the whole command given to sh -c.
    machine_->Wsl("-d Scripted -u root -e /bin/sh -c " + ShellQuote("printf '%s' " + ShellQuote(c.status) +
                                                                   " > /etc/script/status"),
                  &status);
    ASSERT_EQ(status, 0);
    // The default kUnknown makes every case probe again instead of reusing the previous answer.
    r = Pull();
    EXPECT_EQ(r.outcome.message, "") << c.status;
    EXPECT_EQ(r.outcome.kind, c.kind) << c.status;
    EXPECT_EQ(r.support, c.support) << c.status;
  }
}

TEST_F(WslPull, PagesAreStoredAndTheCursorAsked) {
  // The first reply (ids 1-500, has_more) ends at 500, so the second request must ask after id 500
  // with the limit 500. That reply ends the pass at 510.
  Script({{"1.out", Events("G", 1, 500, true)}, {"2.out", Events("G", 501, 510, false)}});
  PullResult r = Pull();
  EXPECT_EQ(r.outcome.kind, PullOutcome::kCaughtUp) << r.outcome.message;
  EXPECT_EQ(r.support, AgentSupport::kSupported);
  EXPECT_NE(machine_->ArgvLog().find(R"("get-events","--after-id","500","--limit","500"])"), std::string::npos) << machine_->ArgvLog();
  EXPECT_EQ(*r.store.read_cursor("G").value, std::optional<int64_t>(510));
  auto rows = r.store.read_recent(1);
  ASSERT_EQ(rows.value->size(), 1u);
  // The stored payload lists its keys in a different order from the reply, so it is written from
  // the parsed event, not copied as text.
  EXPECT_EQ(rows.value->front().payload, R"({"event_type":"x","id":510,"timestamp":"2024-05-01T10:00:00Z"})");
}

TEST_F(WslPull, PageChecksAndTheFailureCounter) {
  // Each case below completes this header with an events array, except the ones that replace the
  // whole reply or print only to standard error.
  const std::string head = R"({"db_generation":"G","min_available_id":1,"max_allocated_id":9,"has_more":false,)";
  struct Case {
    std::string out, err;
    int code;
    std::string message;
  };
  // The six cases are: an id that is not an integer; a repeated id; a reply without
  // min_available_id and has_more, taken as an agent that cannot sync by id; an error object on
  // standard error with exit 1; plain standard error text, passed on as it is; and a deeply nested
  // reply that does not parse.
  const Case cases[] = {
      {head + R"("events":[{"id":7.5,"timestamp":"t"}]})", "", 0, "get_events event missing integer id"},
      {head + R"("events":[{"id":3,"timestamp":"t"},{"id":3,"timestamp":"t"}]})", "", 0,
       "get_events page ids not strictly ascending: 3 followed by 3"},
      {R"({"db_generation":"G","max_allocated_id":9,"events":[]})", "", 0, "agent does not support after_id sync"},
      {"", R"({"ok":false,"error":"query_failed"})", 1, "query_failed"},
      {"", "keelstone-ctl: connect failed\n", 1, "keelstone-ctl: connect failed\n"},
      {std::string(100'000, '['), "", 0, "invalid get_events response JSON: ..."},
  };
  uint8_t failures = 0;
  AgentSupport support = AgentSupport::kSupported;
  Script({});
  int n = 0;
  // The files are numbered 1 to 6 to match the tool's run counter, so the Nth pull below gets case
  // N.
  for (const Case& c : cases) {
    ++n;
    machine_->PutFile(guid_, "/etc/script/" + std::to_string(n) + ".out", c.out);
    machine_->PutFile(guid_, "/etc/script/" + std::to_string(n) + ".err", c.err);
    machine_->PutFile(guid_, "/etc/script/" + std::to_string(n) + ".code", std::to_string(c.code));
  }
  n = 0;
  for (const Case& c : cases) {
    ++n;
    // A kUnknown from the previous pull is replaced by kSupported, so every case is fed to an
    // agent already known as supported.
    PullResult r = Pull(support == AgentSupport::kUnknown ? AgentSupport::kSupported : support, failures);
    ASSERT_EQ(r.outcome.kind, PullOutcome::kFailed) << c.message;
    test::ExpectOutcome(r.outcome.message, c.message, c.message);
    // Each pull gets the count the previous one returned, so the Nth failure reports N; the first
    // case returns 1.
    EXPECT_EQ(r.failures, n) << c.message;
    // The two malformed pages keep kSupported. From the third case on, the result is kUnknown even
    // though each pull was given kSupported.
    EXPECT_EQ(r.support, n >= 3 ? AgentSupport::kUnknown : AgentSupport::kSupported) << c.message;
    // No failing page leaves any event in the mirror.
    EXPECT_TRUE(r.store.read_recent(10).value->empty());
    failures = r.failures;
    support = r.support;
  }
}

TEST_F(WslPull, FlappingGenerations) {
  // Every reply names a new generation and says has_more. The pass goes on through the switches
  // until it gives up with the message checked below.
  Script({{"1.out", Events("A", 1, 2, true)},
          {"2.out", Events("B", 1, 2, true)},
          {"3.out", Events("C", 1, 2, true)},
          {"4.out", Events("D", 1, 2, true)}});
  PullResult r = Pull();
  EXPECT_EQ(r.outcome.message, "agent history resetting repeatedly");
  // The store ends with C as its current generation, not the fourth reply's D.
  EXPECT_EQ(*r.store.current_generation().value, std::optional<std::string>("C"));
  auto markers = r.store.read_markers();
  ASSERT_EQ(markers.value->size(), 2u);
  EXPECT_EQ((*markers.value)[1].kind, "generation_reset");
  // Page 1 of A was stored; the pages after the switches were dropped.
  EXPECT_EQ(r.store.read_recent(10).value->size(), 2u);
  // The request after A's page asks after id 2, A's last stored id.
  EXPECT_NE(machine_->ArgvLog().find(R"("--after-id","2",)"), std::string::npos);
}

TEST_F(WslPull, TwentyPagesThenTheRestNextPass) {
  std::map<std::string, std::string> files;
  // Page i holds ids 10i-9 to 10i. Only page 21 says has_more is false.
  for (int i = 1; i <= 21; ++i) {
    files[std::to_string(i) + ".out"] = Events("G", (i - 1) * 10 + 1, i * 10, i < 21);
  }
  Script(files);
  PullResult r = Pull();
  // One pass takes 20 pages, so it stops at cursor 200 and reports that it is still catching up.
  EXPECT_EQ(r.outcome.kind, PullOutcome::kCatchingUp);
  EXPECT_EQ(*r.store.read_cursor("G").value, std::optional<int64_t>(200));
  // The run counter in the distribution carries on, so the next pass gets page 21 (ids 201-210),
  // using the store, support and failure count handed back.
  r = pull_distro_page(std::move(r.store), "Scripted", r.support, r.failures, 1000);
  EXPECT_EQ(r.outcome.kind, PullOutcome::kCaughtUp);
  EXPECT_EQ(*r.store.read_cursor("G").value, std::optional<int64_t>(210));
}

// The engine over the scripted tool: live, read back, stopped, and syncs requested by the page.
TEST_F(WslPull, TheEngineSyncsLiveThenStoppedAndAnswersSyncNow) {
  // The first run returns ids 1-3. Every later run falls back to page.out, an empty page whose
  // max_allocated_id is 3, which means nothing is newer than the cursor.
  Script({{"1.out", Events("G", 1, 3, false)}, {"page.out", Events("G", 1, 0, false, 3)}});
  test::CapturingShell shell;
  Runtime rt;
  AppHandle app(shell, rt);
  auto handle = SyncEngineHandle::create();
  shell.Manage(handle);
  // run_pass is wrapped in a coroutine returning Task<int>, so test::Await can drive it on rt
  // until the pass ends.
  auto pass = [&] {
    auto body = [](AppHandle a, std::shared_ptr<SyncEngineHandle> h) -> Task<int> {
      Task<void> running = run_pass(a, h);
      co_await std::move(running);
      co_return 0;
    };
    test::Await(rt, body(app, handle));
  };
  // The payload is parsed into a shared document and given to invoke_handler with a
  // KeepingResponder. Wait returns the reply text, such as "resolve {...}".
  auto invoke = [&](const std::string& name, const std::string& payload) {
    auto doc = std::make_shared<rapidjson::Document>();
    doc->Parse(payload.c_str());
    auto responder = std::make_shared<test::KeepingResponder>();
    EXPECT_TRUE(invoke_handler(app, Invocation{name, doc, "main", responder}));
    return responder->Wait();
  };
  // The engine's state is read under its mutex because passes run on other threads here.
  // operator[] yields a default status for a guid that has none.
  auto status = [&] {
    std::lock_guard<std::mutex> lock(handle->mutex());
    return handle->state().statuses[guid_];
  };
  pass();
  DistroSyncStatus live = status();
  EXPECT_EQ(live.state, "live");
  EXPECT_EQ(live.name, "Scripted");
  ASSERT_TRUE(live.last_synced.has_value());
  ASSERT_FALSE(shell.Lines().empty());
  // The last line sent to the shell is the status event, and it must show the distribution live.
  EXPECT_NE(shell.Lines().back().find("\"state\":\"live\""), std::string::npos);
  const std::string events = invoke("get_wsl_events", "{}");
  // The first listed event is id 3, the newest of the three pulled.
  EXPECT_NE(events.find("\"events\":[{\"gen\":\"G\",\"id\":3,"), std::string::npos) << events;

  // Stopped: the status keeps its time; the agent is probed again when it runs next.
  int stopped = 0;
  machine_->Wsl("--terminate Scripted", &stopped);
  pass();
  EXPECT_EQ(status().state, "stopped");
  EXPECT_EQ(status().last_synced, live.last_synced);
  {
    std::lock_guard<std::mutex> lock(handle->mutex());
    // A stopped distribution loses its agent_support entry, so the next pass probes again.
    EXPECT_EQ(handle->state().agent_support.count(guid_), 0u);
  }

  // wsl_sync_now while the loop syncs the distribution: the loop holds it through the launcher.
  Start("Scripted");
  // The fake wsl runs this snippet on each run. It touches started and then waits until go exists,
  // which holds the pass in the middle of a sync.
  const std::string started = machine_->Path() + "/started", go = machine_->Path() + "/go";
  setenv("OSTRIK_FAKE_WSL_ON_RUN",
         ("touch " + ShellQuote(started) + "; while [ ! -f " + ShellQuote(go) + " ]; do sleep 0.05; done").c_str(), 1);
  auto looping = std::async(std::launch::async, pass);
  bool held = false;
  // The wait is up to 1200 × 50 ms, one minute, for the blocked run to show itself.
  for (int i = 0; i < 1200 && !held; ++i) {
    held = std::filesystem::exists(started);
    if (!held) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(held);
  EXPECT_EQ(invoke("wsl_sync_now", "{\"guid\":\"" + guid_ + "\"}"), "resolve {\"kind\":\"already_syncing\"}");
  // Creating go releases the blocked run. get() waits for the pass and rethrows anything it threw.
  std::ofstream(go).close();
  looping.get();
  // The variable is cleared before the requested sync so that its runs do not block.
  unsetenv("OSTRIK_FAKE_WSL_ON_RUN");
  EXPECT_EQ(status().state, "live");

  // Requested when nothing runs: started, and always notified, even with nothing changed.
  const size_t sent = shell.Lines().size();
  EXPECT_EQ(invoke("wsl_sync_now", "{\"guid\":\"" + guid_ + "\"}"), "resolve {\"kind\":\"started\"}");
  bool notified = false;
  for (int i = 0; i < 1200 && !notified; ++i) {
    {
      std::lock_guard<std::mutex> lock(handle->mutex());
      notified = shell.Lines().size() > sent && handle->state().in_flight.empty();
    }
    if (!notified) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(notified);
  // wsl_sync_status answers with an array holding this distribution's status JSON alone.
  EXPECT_EQ(invoke("wsl_sync_status", "{}"), "resolve [" + status().ToJson() + "]");
}

// The engine's passes over the scripted tool, in the process of the test.
class WslEngine : public WslPull {
 protected:
  void SetUp() override {
    WslPull::SetUp();
    // A skipped base setup leaves machine_ unset, so the handle is not created.
    if (IsSkipped()) return;
    handle_ = SyncEngineHandle::create();
    shell_.Manage(handle_);
  }
  void Pass() {
    auto body = [](AppHandle a, std::shared_ptr<SyncEngineHandle> h) -> Task<int> {
      Task<void> running = run_pass(a, h);
      co_await std::move(running);
      co_return 0;
    };
    test::Await(rt_, body(app_, handle_));
  }
  // find is used instead of operator[] so that a distribution with no status reads as nullopt, as
  // the case-mismatch test needs.
  std::optional<DistroSyncStatus> Status() {
    std::lock_guard<std::mutex> lock(handle_->mutex());
    auto it = handle_->state().statuses.find(guid_);
    if (it == handle_->state().statuses.end()) return std::nullopt;
    return it->second;
  }
  // The mirror file sits under the LOCALAPPDATA tree set in SetUp, named from the guid through
  // guid_from_key_name.
  std::string MirrorHostPath() {
    return machine_->Path() + "/c/Users/tester/AppData/Local/Ostrik/wsl-events/" +
           wsl_identity::guid_from_key_name(guid_) + ".db";
  }
  // Needles are matched against the JSON argv log, so a fragment such as "--after-id","7" counts
  // the requests made after that id.
  size_t Count(const std::string& needle) {
    const std::string log = machine_->ArgvLog();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  test::CapturingShell shell_;
  Runtime rt_;
  // app_ is declared after shell_ and rt_, so both are constructed before app_ takes them.
  AppHandle app_{shell_, rt_};
  std::shared_ptr<SyncEngineHandle> handle_;
};

// A mirror written before the database refused a second current generation: the engine's first
// open keeps the generation synced last and goes on from its cursor, without a reset.
TEST_F(WslEngine, AnOldMirrorWithTwoCurrentRowsGoesOnFromTheNewest) {
  // The parent folders are made first so that sqlite3_open can create the file.
  std::filesystem::create_directories(std::filesystem::path(MirrorHostPath()).parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(MirrorHostPath().c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  // This schema puts no uniqueness on is_current, so both rows can be current. B has cursor 7 and
  // last_synced 200; A has cursor 5 and last_synced 100.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE sync_state (db_generation TEXT PRIMARY KEY, cursor INTEGER NOT NULL,"
                         " last_synced INTEGER, is_current INTEGER NOT NULL DEFAULT 1);"
                         "INSERT INTO sync_state VALUES ('B', 7, 200, 1), ('A', 5, 100, 1);",
                         nullptr, nullptr, &message),
            SQLITE_OK)
      << (message ? message : "");
  // The database is closed before the distribution starts, so the engine opens the file alone.
  sqlite3_close(db);
  Script({{"page.out", Events("B", 8, 9, false)}});
  Pass();
  ASSERT_TRUE(Status().has_value());
  EXPECT_EQ(Status()->state, "live") << Status()->error.value_or("");
  EXPECT_EQ(Count(R"("--after-id","7")"), 1u) << machine_->ArgvLog();
  // Neither a fresh start after 0 nor A's cursor of 5 is ever asked for.
  EXPECT_EQ(Count(R"("--after-id","0")") + Count(R"("--after-id","5")"), 0u) << machine_->ArgvLog();
  auto store = open_store(guid_);
  ASSERT_TRUE(store.ok()) << store.error;
  EXPECT_EQ(*store.value->current_generation().value, std::optional<std::string>("B"));
  EXPECT_EQ(*store.value->read_cursor("B").value, std::optional<int64_t>(9));
  EXPECT_TRUE(store.value->read_markers().value->empty());
}

// A reply of exactly 8 MiB is read; one byte more is refused whole, and the status says so while
// keeping the last sync's time.
TEST_F(WslEngine, AReplyOfEightMiBIsReadAndOneByteMoreIsRefused) {
  // The cap is 8 << 20 = 8,388,608 bytes.
  const size_t cap = 8u << 20;
  std::string fits = Events("G", 1, 2, true);
  // Trailing spaces keep the JSON valid while padding it to exactly the cap. The over-cap reply
  // gets one byte more.
  fits.resize(cap, ' ');
  std::string over = Events("G", 3, 4, false);
  over.resize(cap + 1, ' ');
  // 3.out is the same ids 3-4 at normal size, served to the retry.
  Script({{"1.out", fits}, {"2.out", over}, {"3.out", Events("G", 3, 4, false)}});
  Pass();
  ASSERT_TRUE(Status().has_value());
  EXPECT_EQ(Status()->state, "error");
  EXPECT_EQ(Status()->error, std::optional<std::string>("response too large"));
  // The first page was stored, so the refused one is asked for again from there.
  auto store = open_store(guid_);
  ASSERT_TRUE(store.ok()) << store.error;
  // The store opened here stays open across the next pass. The final cursor check below reads that
  // pass's write through it.
  EXPECT_EQ(*store.value->read_cursor("G").value, std::optional<int64_t>(2));
  Pass();
  EXPECT_EQ(Status()->state, "live");
  EXPECT_EQ(Status()->error, std::nullopt);
  // After-id 2 is asked for twice: once for the refused reply and once for the retry.
  EXPECT_EQ(Count(R"("--after-id","2")"), 2u) << machine_->ArgvLog();
  EXPECT_EQ(*store.value->read_cursor("G").value, std::optional<int64_t>(4));
}

// wsl.exe lists the running distribution as Ubuntu while it is registered as ubuntu: it is
// synced (names are looked up without case), but every result is dropped, since the check after
// the pull compares names byte for byte. It never gets a status, and its agent is probed again
// on every pass.
TEST_F(WslEngine, ARunningNamePrintedInAnotherCaseIsSyncedButDiscarded) {
  Script({{"page.out", Events("G", 1, 3, false)}}, true, "ubuntu");
  std::string printed;
  // A NUL follows each character, the UTF-16LE form wsl.exe prints its listing in. "Ubuntu\r\n"
  // becomes 16 bytes.
  for (char c : std::string("Ubuntu\r\n")) printed += std::string{c, '\0'};
  // The fake wsl.exe serves this file as the list of running distributions, and the next file as
  // its exit code.
  machine_->prefix().File("wsl/listing-running", printed);
  machine_->prefix().File("wsl/listing-running.exit", "0");
  Pass();
  Pass();
  // Each of the two passes probes with /bin/sh and then pulls, both times under the printed name
  // Ubuntu.
  EXPECT_EQ(Count(R"(["-d","Ubuntu","-u","root","-e","/bin/sh")"), 2u) << machine_->ArgvLog();
  EXPECT_EQ(Count(R"(["-d","Ubuntu","-u","root","-e","/usr/bin/ostrikctl","get-events")"), 2u);
  EXPECT_FALSE(Status().has_value());
  {
    std::lock_guard<std::mutex> lock(handle_->mutex());
    EXPECT_TRUE(handle_->state().agent_support.empty());
    EXPECT_TRUE(handle_->state().in_flight.empty());
  }
  // Across both passes the shell gets one event, and its status list is empty.
  EXPECT_EQ(shell_.Lines(), std::vector<std::string>{"event ostrik://wsl-sync []"});
  // The pulled events are in the mirror all the same.
  auto store = open_store(guid_);
  ASSERT_TRUE(store.ok()) << store.error;
  EXPECT_EQ(store.value->read_recent(10).value->size(), 3u);
}

// ---- The real daemon ----

class WslMirror : public WslPull {
 protected:
  void SetUp() override {
    WslPull::SetUp();
  }
  // The daemon's database is reached from the host through the distribution's layer, where the
  // seed tool can write it.
  std::string Db() { return machine_->Layer(guid_) + "/var/lib/ostrik/ostrik.db"; }
  // The seed tool gets the database path and the given arguments. The tests call it only while the
  // distribution is stopped.
  std::string Seed(const std::string& args) {
    int status = 0;
    std::string out = RunCapture(std::string(OSTRIK_SEED_EVENTS) + " " + ShellQuote(Db()) + " " + args, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }
  void Agent() {
    machine_->Add("Scripted", "--guid '" + guid_ + "'");
    machine_->InstallAgent(guid_);
  }
  // The distribution is booted, then the status verb is polled up to 600 × 50 ms, 30 s, until the
  // daemon answers with exit 0.
  void Boot() {
    Start("Scripted");
    for (int i = 0; i < 600; ++i) {
      int status = -1;
      machine_->Wsl("-d Scripted -u root -e /usr/bin/ostrikctl status >/dev/null 2>&1", &status);
      if (status == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the daemon never answered";
  }
  // The exit status of --terminate is not checked.
  void Stop() {
    int status = 0;
    machine_->Wsl("--terminate Scripted", &status);
  }
};

TEST_F(WslMirror, PullsPurgesAndGenerationsFromTheRealDaemon) {
  Agent();
  Seed("--count 600");
  Boot();
  PullResult r = Pull();
  ASSERT_EQ(r.outcome.kind, PullOutcome::kCaughtUp) << r.outcome.message;
  const std::string log = machine_->ArgvLog();
  // 600 seeded events take two requests of limit 500, after 0 and after 500, ending at cursor 600.
  EXPECT_NE(log.find(R"("get-events","--after-id","0","--limit","500"])"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("get-events","--after-id","500","--limit","500"])"), std::string::npos) << log;
  auto gen = r.store.current_generation();
  ASSERT_TRUE(gen.value->has_value());
  EXPECT_EQ(*r.store.read_cursor(**gen.value).value, std::optional<int64_t>(600));

  // A purged range inside new events: a marker before 603 with 2 missing.
  Stop();
  // Ten more ids, 601-610, are added and 601-602 deleted. The first id that arrives is then 603,
  // so the marker sits before 603 with 2 missing.
  Seed("--count 10 --delete-ids 601-602");
  Boot();
  // Each later pull takes back the store, support and failures from the one before. The last
  // argument grows with every call: 2000, 3000, 4000.
  r = pull_distro_page(std::move(r.store), "Scripted", r.support, r.failures, 2000);
  ASSERT_EQ(r.outcome.kind, PullOutcome::kCaughtUp) << r.outcome.message;
  auto markers = r.store.read_markers();
  ASSERT_EQ(markers.value->size(), 1u);
  EXPECT_EQ(markers.value->back().before_id, 603);
  EXPECT_EQ(markers.value->back().missing_count, std::optional<int64_t>(2));

  // A purged tail: a marker after the last id, the cursor there.
  Stop();
  // Ids 611-620 are added and all deleted. No event is newest, the cursor moves to 620, and a
  // marker before 621 counts 10 missing.
  Seed("--count 10 --delete-ids 611-620");
  Boot();
  r = pull_distro_page(std::move(r.store), "Scripted", r.support, r.failures, 3000);
  ASSERT_EQ(r.outcome.kind, PullOutcome::kCaughtUp) << r.outcome.message;
  EXPECT_FALSE(r.outcome.newest.has_value());
  EXPECT_EQ(*r.store.read_cursor(**gen.value).value, std::optional<int64_t>(620));
  markers = r.store.read_markers();
  EXPECT_EQ(markers.value->back().before_id, 621);
  EXPECT_EQ(markers.value->back().missing_count, std::optional<int64_t>(10));

  // A new database: a generation_reset marker, and ids asked for from 0 again.
  Stop();
  // A new generation with 5 events gives a different current generation, a generation_reset
  // marker, and a cursor of 5 counted from 0.
  Seed("--new-generation --count 5");
  Boot();
  r = pull_distro_page(std::move(r.store), "Scripted", r.support, r.failures, 4000);
  ASSERT_EQ(r.outcome.kind, PullOutcome::kCaughtUp) << r.outcome.message;
  EXPECT_NE(*r.store.current_generation().value, *gen.value);
  markers = r.store.read_markers();
  EXPECT_EQ(markers.value->back().kind, "generation_reset");
  EXPECT_EQ(*r.store.read_cursor(**r.store.current_generation().value).value, std::optional<int64_t>(5));
}

TEST_F(WslMirror, InvokeWithTheEngineShowsTheNewest500) {
  Agent();
  Seed("--count 1200");
  Boot();
  const std::string live = "\"guid\":\"" + guid_ + "\",\"name\":\"Scripted\",\"state\":\"live\"";
  // The engine needs a few passes to catch up with 1,200 rows; a slow machine gets longer
  // delays (the mirror keeps what an earlier run pulled).
  std::string out;
  size_t event_at = std::string::npos;
  // Each attempt runs the invoke tool with the engine for a longer delay: 5 s, then 15 s, then 45
  // s. It stops at the first output whose wsl-sync event starts with this live status.
  for (int delay_ms : {5000, 15000, 45000}) {
    int status = 0;
    out = RunCapture(std::string(OSTRIK_UI_INVOKE) + " get_wsl_events --with-sync-engine --delay-ms " +
                         std::to_string(delay_ms),
                     &status);
    event_at = out.find("event ostrik://wsl-sync [{" + live);
    if (event_at != std::string::npos) break;
  }
  ASSERT_NE(event_at, std::string::npos) << out.substr(0, 2000);
  const size_t resolve_at = out.find("resolve ");
  ASSERT_NE(resolve_at, std::string::npos) << out;
  rapidjson::Document doc;
  std::string reason;
  // The reply starts after the 8 characters of "resolve ".
  ASSERT_TRUE(json::Parse(out.substr(resolve_at + 8), &doc, &reason)) << reason;
  ASSERT_TRUE(doc.IsArray() && doc.Size() == 1u) << out.substr(resolve_at, 300);
  const auto& record = doc[0];
  EXPECT_EQ(std::string(record["sync"]["state"].GetString()), "live");
  EXPECT_EQ(record["markers"].Size(), 0u);
  ASSERT_EQ(record["events"].Size(), 500u);
  // Events come newest first, so 500 of them run from 1200 down to 1200 - 499 = 701.
  EXPECT_EQ(record["events"][0]["id"].GetInt64(), 1200);
  EXPECT_EQ(record["events"][499]["id"].GetInt64(), 701);
  EXPECT_TRUE(record["readError"].IsNull());
}

}  // namespace
}  // namespace keelstone::ui::sync_engine
