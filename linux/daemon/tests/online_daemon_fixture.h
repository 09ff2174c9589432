#pragma once

// A real ostrikd (the test build with its scriptable backend) talking to the management-server
// stand-in on loopback, with its configuration, store and token in a folder of the test's own.
// The store is seeded and inspected through its own SQLite connection while the daemon is not
// running (or, read-only, while it runs: the store is in WAL mode).

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "core/event_record.h"
#include "core/sentrion_config.h"
#include "tests/support/child_process.h"
#include "tests/support/mgmt_standin.h"
#include "tests/support/temp_dir.h"

namespace keelstone::test {

inline const std::string kOnlineTestDaemon = std::string(OSTRIK_BINARY_DIR) + "/linux/daemon/ostrikd-test";
inline constexpr const char* kSyncPath = "/api/agent/sync-policy";
inline constexpr const char* kEventsPath = "/api/agent/report-events";

// A sync reply that offers long polling and carries nothing else: the daemon's next pass comes
// after at most two seconds.
inline ScriptedReply QuickLongPollReply(const std::string& extra_members = "") {
  return ScriptedReply::Json(200, "{\"status\":\"ok\",\"long_poll\":{\"max_wait\":10}" + extra_members + "}");
}

// The "events" array of a report-events body (empty when the body is not one).
inline std::vector<std::string> ReportedTargetPaths(const std::string& body) {
  std::vector<std::string> paths;
  rapidjson::Document doc;
  doc.Parse(body.c_str(), body.size());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("events") || !doc["events"].IsArray()) return paths;
  for (const auto& event : doc["events"].GetArray()) {
    if (event.IsObject() && event.HasMember("target_path") && event["target_path"].IsString()) {
      paths.emplace_back(event["target_path"].GetString());
    } else {
      paths.emplace_back();
    }
  }
  return paths;
}

class OnlineDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Path() / "state");
    ASSERT_TRUE(standin_.Start());
  }

  std::string Db() const { return dir_ / "state/ostrik.db"; }
  std::string TokenPath() const { return dir_ / "state/agent_token"; }
  std::string SocketPath() const { return dir_ / "state/ostrik.sock"; }
  std::string ConfPath() const { return dir_ / "ostrikd.conf"; }

  void WriteConfig(const std::string& server_url, const std::string& extra = "") {
    WriteFile(ConfPath(), "server_url=" + server_url + "\ndb_path=" + Db() + "\nsocket_path=" + SocketPath() +
                              "\nstate_dir=" + (dir_ / "state") + "\ntoken_path=" + TokenPath() + "\n" + extra);
  }

  // An agent token the stand-in accepts (or any other text), as enrolment would leave it.
  void WriteToken(const std::string& token) {
    WriteFile(TokenPath(), token + "\n");
    chmod(TokenPath().c_str(), 0600);
  }

  ChildProcess::Environment Env() const {
    return {
        {"NOTIFY_SOCKET", std::nullopt},
        {"WATCHDOG_USEC", std::nullopt},
        {"OSTRIKD_TEST_LOCK_PATH", dir_ / "run/ostrikd.lock"},
        {"OSTRIKD_FAKE_STATE", "0"},
        {"KEELSTONE_INSTALL_TOKEN", std::nullopt},
    };
  }

  std::unique_ptr<ChildProcess> StartDaemon(const std::vector<std::string>& extra_args = {},
                                            const ChildProcess::Environment& extra_env = {}) {
    std::vector<std::string> argv{kOnlineTestDaemon, "--config", ConfPath()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    ChildProcess::Environment env = Env();
    for (const auto& [key, value] : extra_env) env[key] = value;
    return std::make_unique<ChildProcess>(argv, env);
  }

  // Runs `fill` on the store while no daemon holds it.
  void WithStore(const std::function<void(SentrionConfig&)>& fill) {
    SentrionConfig store;
    ASSERT_EQ(store.Init(Db()), 0);
    fill(store);
    store.Close();
  }

  // A cached organisation policy with these agent settings, as a daemon that synced before would
  // have left it; the daemon starts with them.
  void SeedAgentSettings(const std::string& agent_settings_json, int version = 1) {
    WithStore([&](SentrionConfig& store) {
      ASSERT_EQ(store.SaveCachedPolicy("", "", agent_settings_json.c_str(), "", version), 0);
    });
  }

  static EventRecord Event(const std::string& target_path, int uploaded = 0) {
    EventRecord record;
    record.event_type = "file_access";
    record.timestamp = "2026-06-01T10:00:00Z";
    record.action = "denied";
    record.source = "org_policy";
    record.parent_path = "/usr/bin/agent";
    record.target_path = target_path;
    record.uploaded = uploaded;
    return record;
  }

  // One integer from a query on the store (read-only connection); -1 on failure.
  int64_t QueryInt(const std::string& sql) const {
    sqlite3* db = nullptr;
    int64_t value = -1;
    if (sqlite3_open_v2(Db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        value = sqlite3_column_int64(statement, 0);
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
  }

  // Upload state of each stored event by target path.
  std::map<std::string, int> UploadStates() const {
    std::map<std::string, int> states;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(Db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT target_path, uploaded FROM event", -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
          const unsigned char* path = sqlite3_column_text(statement, 0);
          states[path == nullptr ? "" : reinterpret_cast<const char*>(path)] = sqlite3_column_int(statement, 1);
        }
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return states;
  }

  // One request on the daemon's control socket; its reply, or empty when nobody answered.
  std::string CtlRequest(const std::string& request) const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    SocketPath().copy(addr.sun_path, sizeof addr.sun_path - 1);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      shutdown(fd, SHUT_WR);
      char buffer[4096];
      for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
  }

  // Polls `done` every 50 ms until it holds or `timeout` passes.
  static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  static size_t CountOf(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
  }

  TempDir dir_;
  MgmtStandin standin_;
};

}  // namespace keelstone::test
