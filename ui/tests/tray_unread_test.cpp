// The tray's unread state: the mark and the newest denial through observations and
// acknowledgements, the icon level, tray-state.json (load, atomic save, failures), and the
// reading of get-events replies.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tests/support/temp_dir.h"
#include "ui/ipc/commands.h"
#include "ui/tray_unread.h"

namespace keelstone::ui::tray_unread {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Compact(const rapidjson::Value& v) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  v.Accept(w);
  return buf.GetString();
}

struct Step {
  enum Op { kObserve, kObserveStale, kAck, kWsl, kIcon } op;
  Observation obs{};
  bool flag = false;  // kAck: expected unread; kWsl: on
  std::optional<IconLevel> icon{};  // kIcon: expected change
};

Step Obs(Observation o) { return {Step::kObserve, o}; }
Step Stale(Observation o) { return {Step::kObserveStale, o}; }
Step Ack(Observation o, bool unread) { return {Step::kAck, o, unread}; }
Step Wsl(bool on) { return {Step::kWsl, {}, on}; }
Step Icon(std::optional<IconLevel> change) { return {Step::kIcon, {}, false, change}; }

struct Case {
  const char* name;
  std::optional<std::string> file;  // tray-state.json before loading
  std::vector<Step> steps;
  std::optional<int64_t> mark;
  std::optional<int64_t> newest;
  std::optional<std::string> file_after;  // nullopt: unchanged from `file`
};

const auto kRed = IconLevel::kRed;
const auto kNormal = IconLevel::kNormal;
const std::optional<IconLevel> kNoChange;

TEST(TrayAlert, ObservationsAcknowledgementsAndIconTable) {
  const Observation none = Observation::None(), no_answer = Observation::NoAnswer();
  const Case cases[] = {
      {"fresh start with 40 denials: the first poll marks them seen", std::nullopt,
       {Obs(Observation::Id(40)), Icon(kNormal)}, 40, 40, "{\"high_water\":40}"},
      {"a newer denial turns red, opening the popover acknowledges it", "{\"high_water\":40}",
       {Obs(Observation::Id(41)), Icon(kRed), Ack(Observation::Id(41), true), Icon(kNormal)}, 41, 41,
       "{\"high_water\":41}"},
      {"higher ids do not move the mark or save", "{\"high_water\":5}",
       {Obs(Observation::Id(9)), Obs(Observation::Id(12)), Icon(kRed), Icon(kNoChange)}, 5, 12, std::nullopt},
      {"history deleted: the mark becomes 0 and is saved; the next denial is red", "{\"high_water\":40}",
       {Obs(none), Icon(kNormal), Obs(Observation::Id(1)), Icon(kRed)}, 0, 1, "{\"high_water\":0}"},
      {"a new store restarting at 1 resets the mark without red", "{\"high_water\":500}",
       {Obs(Observation::Id(1)), Icon(kNormal)}, 1, 1, "{\"high_water\":1}"},
      {"an observation from before an acknowledgement is dropped", "{\"high_water\":3}",
       {Ack(Observation::Id(3), false), Stale(Observation::Id(9)), Icon(kNormal)}, 3, 3, std::nullopt},
      {"no answer changes nothing", "{\"high_water\":3}", {Obs(no_answer), Icon(kNormal)}, 3, std::nullopt,
       std::nullopt},
      {"service stopped: the acknowledgement takes the newest already known", "{\"high_water\":3}",
       {Obs(Observation::Id(8)), Ack(no_answer, true), Icon(kNormal)}, 8, 8, "{\"high_water\":8}"},
      {"no answer and nothing known: not unread, nothing changes", std::nullopt, {Ack(no_answer, false)},
       std::nullopt, std::nullopt, std::nullopt},
      {"an acknowledgement of none means id 0", "{\"high_water\":0}", {Ack(none, false)}, 0, 0, std::nullopt},
      {"the WSL alert keeps red through an acknowledgement until cleared", "{\"high_water\":2}",
       {Wsl(true), Icon(kRed), Ack(Observation::Id(2), false), Icon(kNoChange), Wsl(false), Icon(kNormal)}, 2, 2,
       std::nullopt},
      {"a fraction is no mark", "{\"high_water\":1.5}", {Obs(Observation::Id(7)), Icon(kNormal)}, 7, 7,
       "{\"high_water\":7}"},
      {"a string is no mark", "{\"high_water\":\"7\"}", {}, std::nullopt, std::nullopt, std::nullopt},
      {"beyond 64 bits is no mark", "{\"high_water\":9223372036854775808}", {}, std::nullopt, std::nullopt,
       std::nullopt},
      {"a negative mark is kept", "{\"high_water\":-4}", {Obs(Observation::Id(1)), Icon(kRed)}, -4, 1, std::nullopt},
      {"not JSON is no mark", "high_water=7", {}, std::nullopt, std::nullopt, std::nullopt},
      {"deep nesting is no mark", std::string(100000, '[') , {}, std::nullopt, std::nullopt, std::nullopt},
      {"the first icon refresh always applies", std::nullopt, {Icon(kNormal), Icon(kNoChange)}, std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keelstone::test::TempDir dir;
    const fs::path file = dir.Path() / "Roaming" / "com.brantlow.ostrik" / "tray-state.json";
    if (c.file) {
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << *c.file;
    }
    TrayAlert alert = TrayAlert::load(file);
    for (const Step& s : c.steps) {
      switch (s.op) {
        case Step::kObserve: alert.observe_latest(alert.epoch(), s.obs); break;
        case Step::kObserveStale: alert.observe_latest(alert.epoch() - 1, s.obs); break;
        case Step::kAck: EXPECT_EQ(alert.acknowledge(s.obs), s.flag); break;
        case Step::kWsl: alert.set_wsl_alert(s.flag); break;
        case Step::kIcon: EXPECT_EQ(alert.take_icon_change(), s.icon); break;
      }
    }
    EXPECT_EQ(alert.high_water(), c.mark);
    EXPECT_EQ(alert.newest(), c.newest);
    const std::optional<std::string> want = c.file_after ? c.file_after : c.file;
    if (want) {
      EXPECT_EQ(Read(file), *want);
    } else {
      EXPECT_FALSE(fs::exists(file));
    }
    // The save leaves no temporary file behind.
    if (fs::exists(file.parent_path())) {
      for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        EXPECT_EQ(entry.path().filename(), "tray-state.json");
      }
    }
  }
}

TEST(TrayAlert, WithoutAFolderTheStateIsKeptInMemory) {
  TrayAlert alert = TrayAlert::load(std::nullopt);
  alert.observe_latest(alert.epoch(), Observation::Id(4));
  alert.observe_latest(alert.epoch(), Observation::Id(6));
  EXPECT_EQ(alert.high_water(), 4);
  EXPECT_EQ(alert.take_icon_change(), kRed);
}

TEST(TrayAlert, AFailedSaveIsReportedAndTheMarkStaysInMemory) {
  keelstone::test::TempDir dir;
  // The data folder's place is taken by a file: the folder cannot be made.
  std::ofstream(dir.Path() / "blocked") << "x";
  TrayAlert alert = TrayAlert::load(dir.Path() / "blocked" / "tray-state.json");
  testing::internal::CaptureStderr();
  alert.observe_latest(alert.epoch(), Observation::Id(12));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("tray-state.json write failed: ", 0), 0u) << err;
  EXPECT_EQ(alert.high_water(), 12);

  // A folder that cannot be written: the old file stays.
  if (geteuid() != 0) {
    const fs::path folder = dir.Path() / "ro";
    fs::create_directories(folder);
    std::ofstream(folder / "tray-state.json") << "{\"high_water\":1}";
    chmod(folder.c_str(), 0555);
    TrayAlert ro = TrayAlert::load(folder / "tray-state.json");
    testing::internal::CaptureStderr();
    ro.observe_latest(ro.epoch(), Observation::Id(0));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("tray-state.json write failed: "), std::string::npos);
    EXPECT_EQ(Read(folder / "tray-state.json"), "{\"high_water\":1}");
    chmod(folder.c_str(), 0755);
  }
}

TEST(TrayUnread, NewestIdFromReplyTable) {
  const struct {
    const char* body;
    Observation want;
  } cases[] = {
      {R"({"events":[{"id":41},{"id":40}]})", Observation::Id(41)},
      {R"({"events":[]})", Observation::None()},
      {R"({"events":[{"id":0}]})", Observation::Id(0)},
      {R"({"events":[{"id":-3}]})", Observation::Id(-3)},
      {R"({"events":[{"id":9223372036854775807}]})", Observation::Id(INT64_MAX)},
      {R"({"events":[{"id":9223372036854775808}]})", Observation::NoAnswer()},
      {R"({"events":[{"id":1.5}]})", Observation::NoAnswer()},
      {R"({"events":[{"id":"7"}]})", Observation::NoAnswer()},
      {R"({"events":[{}]})", Observation::NoAnswer()},
      {R"({"events":[7]})", Observation::NoAnswer()},
      {R"({"events":{}})", Observation::NoAnswer()},
      {R"({"error":"store closed","events":[{"id":3}]})", Observation::NoAnswer()},
      {R"({"error":"","events":[{"id":3}]})", Observation::Id(3)},
      {R"({"error":5,"events":[]})", Observation::None()},
      {R"([{"id":3}])", Observation::NoAnswer()},
      {"null", Observation::NoAnswer()},
      {"", Observation::NoAnswer()},
      {"{\"events\":[{\"id\":3}]", Observation::NoAnswer()},
  };
  for (const auto& c : cases) EXPECT_EQ(newest_id_from_reply(c.body), c.want) << c.body;
  // Any depth is answered, never by recursing into it.
  const std::string deep = "{\"events\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_EQ(newest_id_from_reply(deep), Observation::NoAnswer());
}

TEST(TrayUnread, TheTraysRequestAndTheEventQueryMembers) {
  EXPECT_EQ(Compact(denied_events_request()), R"({"limit":1,"action":"denied","significant":true})");

  using ipc::commands::GetEventsFilters;
  GetEventsFilters all;
  all.limit = -1;
  all.offset = 2147483647;
  all.event_type = "file";
  all.action = "allowed";
  all.since_timestamp = "2026-12-17T00:00:00Z";
  all.significant = false;
  all.before_id = INT64_MIN;
  const struct {
    GetEventsFilters filters;
    const char* want;
  } cases[] = {
      {GetEventsFilters{}, "{}"},
      {all, R"({"limit":-1,"offset":2147483647,"event_type":"file","action":"allowed",)"
            R"("since_timestamp":"2026-12-17T00:00:00Z","significant":false,"before_id":-9223372036854775808})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(ipc::commands::get_events_args(c.filters)), c.want);
}

}  // namespace
}  // namespace keelstone::ui::tray_unread
