#include "linux/daemon/tests/verb_client.h"

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace keelstone::test {

using namespace std::chrono_literals;

namespace {

int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string AskSocket(const std::string& socket_path, const std::string& request) {
  const int fd = Connect(socket_path);
  if (fd < 0) return "<connect failed>";
  const std::string line = request + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

bool VerbDaemon::Start(const Options& options) {
  std::filesystem::create_directories(dir_.Path() / "state");
  std::filesystem::create_directories(dir_.Path() / "run");
  const std::string conf = dir_ / "ostrikd.conf";
  WriteFile(conf, std::string("offline_mode=") + (options.offline ? "1" : "0") + "\ndb_path=" + DbPath() +
                      "\nsocket_path=" + SocketPath() + "\nstate_dir=" + (dir_ / "state") +
                      "\ntoken_path=" + (dir_ / "state/agent_token") + "\n" + options.extra_conf);
  const ChildProcess::Environment env = {
      {"NOTIFY_SOCKET", std::nullopt},
      {"WATCHDOG_USEC", std::nullopt},
      {"OSTRIKD_TEST_LOCK_PATH", dir_ / "run/ostrikd.lock"},
      {"OSTRIKD_FAKE_STATE", options.fake_state},
      {"KEELSTONE_INSTALL_TOKEN", std::nullopt},
  };
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{std::string(OSTRIK_BINARY_DIR) + "/linux/daemon/ostrikd-test", "--config", conf}, env);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = Connect(SocketPath());
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (!process_->Running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

ProcessResult VerbDaemon::Ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {std::string(OSTRIK_BINARY_DIR) + "/linux/ctl/keelstone-ctl", "--socket",
                                   SocketPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, {}, 20s);
}

std::vector<std::string> EventRows(const std::string& db_path) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT event_type, source, action, target_path, uploaded FROM event ORDER BY id",
                         -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < 5; ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        if (i != 0) row += "|";
        row += text != nullptr ? reinterpret_cast<const char*>(text) : "";
      }
      rows.push_back(row);
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

std::vector<std::string> EventRowsWhenAtLeast(const std::string& db_path, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::vector<std::string> rows = EventRows(db_path);
  while (rows.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    rows = EventRows(db_path);
  }
  return rows;
}

}  // namespace keelstone::test
