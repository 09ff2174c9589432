// The headless shell's page bridge: the WebSocket /bridge of a running ostrik_ui, as the page
// uses it (invoke, emit, window operations, events), who may open it, and bad input.
// test-label: ui serial
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "ui/tests/ui_test_env.h"
#include "ui/tests/ws_test_client.h"

extern char** environ;

namespace keelstone::ui::test {
namespace {

// ostrik_ui with the headless shell; its output goes to a file in the prefix.
class Program {
 public:
  explicit Program(Prefix& prefix, const std::vector<std::string>& env_extra = {}) {
    out_ = prefix.Path() + "/ui.out";
    std::vector<std::string> env{"OSTRIK_WIN_ROOT=" + prefix.Path(), "OSTRIK_UI_SHELL=headless"};
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<std::string> all;
    for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
    all.insert(all.end(), env.begin(), env.end());
    std::vector<char*> ev;
    for (auto& e : all) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {const_cast<char*>(OSTRIK_UI), nullptr};
    posix_spawn(&pid_, OSTRIK_UI, &actions, nullptr, argv, ev.data());
    posix_spawn_file_actions_destroy(&actions);
    static const std::regex kAddress(R"(http://127\.0\.0\.1:(\d+)/index\.html\?token=([0-9a-f]+))");
    for (int i = 0; i < 2000 && port_ == 0; ++i) {
      std::ifstream in(out_);
      std::stringstream ss;
      ss << in.rdbuf();
      std::smatch m;
      const std::string text = ss.str();
      if (std::regex_search(text, m, kAddress)) {
        port_ = std::stoi(m[1]);
        token_ = m[2];
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  ~Program() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int Port() const { return port_; }
  const std::string& Token() const { return token_; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  std::string out_;
  int port_ = 0;
  std::string token_;
};

TEST(DesktopBridge, OnlyTheProgramsOwnPagesMayOpenIt) {
  Prefix prefix;
  Program ui(prefix);
  ASSERT_GT(ui.Port(), 0);
  const std::string good = "/bridge?token=" + ui.Token() + "&window=main";
  const struct {
    std::string target;
    std::string origin;
    int status;
  } cases[] = {
      {good, ui.Origin(), 101},
      {"/bridge?window=main", ui.Origin(), 403},
      {"/bridge?token=" + std::string(ui.Token().size(), 'a') + "&window=main", ui.Origin(), 403},
      {good, "", 403},
      {good, "http://evil.test", 403},
      {good, "http://localhost:" + std::to_string(ui.Port()), 403},
      {"/bridge?token=" + ui.Token() + "&window=other", ui.Origin(), 403},
      {"/index.html?token=" + ui.Token() + "&window=main", ui.Origin(), 403},
  };
  for (const auto& c : cases) {
    Socket s;
    EXPECT_EQ(s.Open(ui.Port(), c.target, c.origin), c.status) << c.target << " from " << c.origin;
  }
}

TEST(DesktopBridge, InvokesEventsAndWindowOperations) {
  Prefix prefix;
  Program ui(prefix);
  ASSERT_GT(ui.Port(), 0);
  Socket main_page, tray_page;
  ASSERT_EQ(main_page.Open(ui.Port(), "/bridge?token=" + ui.Token() + "&window=main", ui.Origin()), 101);
  ASSERT_EQ(tray_page.Open(ui.Port(), "/bridge?token=" + ui.Token() + "&window=tray", ui.Origin()), 101);

  const struct {
    const char* send;
    const char* reply;
  } cases[] = {
      {R"({"t":"invoke","id":1,"cmd":"tray_is_visible","args":{}})",
       R"({"t":"reply","id":1,"ok":{"visible":false,"seq":0,"was_red":false}})"},
      {R"({"t":"invoke","id":2,"cmd":"no_such_command"})", R"({"t":"reply","id":2,"err":"Command no_such_command not found"})"},
      {R"({"t":"invoke","id":3,"cmd":"open_settings_window","args":{"section":7}})",
       R"({"t":"reply","id":3,"err":"invalid args `section` for command `open_settings_window`: invalid type: integer `7`, expected a string"})"},
      {R"({"t":"window","id":4,"op":"is-maximized"})", R"({"t":"reply","id":4,"ok":false})"},
      {R"({"t":"window","id":5,"op":"toggle-maximize"})", R"({"t":"reply","id":5,"ok":null})"},
      {R"({"t":"window","id":6,"op":"is-maximized"})", R"({"t":"reply","id":6,"ok":true})"},
      {R"({"t":"window","id":7,"op":"minimize"})", R"({"t":"reply","id":7,"ok":null})"},
      {R"({"t":"window","id":8,"op":"start-drag"})", R"({"t":"reply","id":8,"ok":null})"},
      {R"({"t":"window","id":9,"op":"explode"})", R"({"t":"reply","id":9,"err":"unknown window operation: explode"})"},
      {R"({"t":"window","id":10,"op":"close"})", R"({"t":"reply","id":10,"ok":null})"},
  };
  for (const auto& c : cases) {
    main_page.Text(c.send);
    EXPECT_EQ(main_page.NextStarting("{\"t\":\"reply\""), c.reply) << c.send;
  }
  // A page's event reaches every page; the program's events do too.
  main_page.Text(R"({"t":"emit","event":"wsl-coverage","payload":{"on":true}})");
  EXPECT_EQ(tray_page.NextStarting("{\"t\":\"event\""), R"({"t":"event","event":"wsl-coverage","payload":{"on":true}})");
  main_page.Text(R"({"t":"invoke","id":11,"cmd":"open_settings_window","args":{"section":"about"}})");
  EXPECT_EQ(main_page.NextStarting("{\"t\":\"reply\""), R"({"t":"reply","id":11,"ok":null})");
  Socket settings_page;
  ASSERT_EQ(settings_page.Open(ui.Port(), "/bridge?token=" + ui.Token() + "&window=settings", ui.Origin()), 101);
  main_page.Text(R"({"t":"invoke","id":12,"cmd":"open_settings_window","args":{"section":"history"}})");
  EXPECT_EQ(settings_page.NextStarting("{\"t\":\"event\""),
            R"({"t":"event","event":"settings:navigate","payload":"history"})");
}

TEST(DesktopBridge, BadInputIsAnsweredOrIgnoredNeverFatal) {
  Prefix prefix;
  // The service takes a request and never answers, so a call stays in progress.
  PipeServer service(prefix, {"hang"});
  ASSERT_TRUE(service.Ready());
  Program ui(prefix);
  ASSERT_GT(ui.Port(), 0);
  Socket page;
  ASSERT_EQ(page.Open(ui.Port(), "/bridge?token=" + ui.Token() + "&window=main", ui.Origin()), 101);
  // Ignored: not JSON, not an object, unknown kinds, no id, bytes, a deep nesting.
  for (const std::string& junk : {std::string("not json"), std::string("[1,2]"), std::string(R"({"t":"dance","id":1})"),
                                  std::string(R"({"t":"invoke","cmd":"quit_app"})"),
                                  std::string(R"({"t":"invoke","id":-1,"cmd":"quit_app"})"),
                                  std::string(R"({"t":"emit","payload":1})"), std::string(300000, '[')}) {
    page.Text(junk);
  }
  page.SendFrame(0x2, "\x01\x02\x03");
  page.SendFrame(0x9, "are you there");
  EXPECT_EQ(page.Next(), "pong are you there");
  // A fragmented message is put together.
  page.SendFrame(0x1, R"({"t":"invoke","id":20,)", false);
  page.SendFrame(0x0, R"("cmd":"tray_is_visible"})");
  EXPECT_EQ(page.NextStarting("{\"t\":\"reply\""), R"({"t":"reply","id":20,"ok":{"visible":false,"seq":0,"was_red":false}})");
  // An id still in use is refused on its own; the first call keeps it (the poller holds the
  // service's one connection, so the status call waits on a busy pipe for seconds).
  ASSERT_TRUE(service.WaitForRequests(1));
  page.Text(R"({"t":"invoke","id":21,"cmd":"ctl_status"})");
  page.Text(R"({"t":"invoke","id":21,"cmd":"tray_is_visible"})");
  EXPECT_EQ(page.NextStarting("{\"t\":\"reply\""), R"({"t":"reply","id":21,"err":"request id 21 is already in use"})");
  // Over 16 MiB closes the socket with "too big"; the program goes on.
  page.Text(std::string((16u << 20) + 1, ' '));
  EXPECT_EQ(page.NextStarting("close"), "close 1009");
  Socket again;
  ASSERT_EQ(again.Open(ui.Port(), "/bridge?token=" + ui.Token() + "&window=main", ui.Origin()), 101);
  again.Text(R"({"t":"invoke","id":1,"cmd":"tray_is_visible"})");
  EXPECT_EQ(again.NextStarting("{\"t\":\"reply\""), R"({"t":"reply","id":1,"ok":{"visible":false,"seq":0,"was_red":false}})");
}

}  // namespace
}  // namespace keelstone::ui::test

namespace keelstone::ui::test {
namespace {

std::string RunCapture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// One request to the control endpoint, answered and closed by the program.
std::string ControlPost(int port, const std::string& token, const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string req = "POST /control?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// The embedded front end in a real browser against the real program: each of its three routes
// loads, opens its bridge and draws something that is not blank. The shots are kept in
// build/ui-screenshots/.
TEST(DesktopBridge, TheEmbeddedPageRendersInABrowser) {
  if (access("/usr/bin/chromium", X_OK) != 0 || RunCapture("command -v convert").empty()) {
    GTEST_SKIP() << "chromium or ImageMagick is not installed (scripts/install-deps installs them)";
  }
  Prefix prefix;
  Program ui(prefix);
  ASSERT_GT(ui.Port(), 0);
  const std::string folder = std::string(OSTRIK_BINARY_DIR) + "/ui-screenshots";
  std::filesystem::create_directories(folder);
  for (const std::string route : {"main", "settings", "tray"}) {
    const std::string shot = folder + "/ostrik_ui-headless-" + route + ".png";
    std::filesystem::remove(shot);
    const std::string url = "http://127.0.0.1:" + std::to_string(ui.Port()) + "/index.html?token=" + ui.Token() +
                            (route == "main" ? "" : "#" + route);
    // The browser's own sandbox needs privileges the test container lacks; it is switched off for
    // this run only. Without a service the main page waits out its first-run check (10 s of the
    // page's own time, which the browser lets pass at once) before it shows the workspace.
    RunCapture("timeout 60 /usr/bin/chromium --headless --no-sandbox --disable-gpu --window-size=880,600 "
               "--virtual-time-budget=15000 --screenshot=" + shot + " '" + url + "' 2>&1");
    ASSERT_TRUE(std::filesystem::exists(shot)) << route;
    // Decoded to PPM (P6) by ImageMagick; a blank shot has (almost) no spread of brightness.
    const std::string ppm = RunCapture("convert " + shot + " ppm:-");
    std::istringstream header(ppm);
    std::string magic;
    int width = 0, height = 0, maxval = 0;
    header >> magic >> width >> height >> maxval;
    ASSERT_EQ(magic, "P6") << route;
    ASSERT_EQ(maxval, 255) << route;
    const size_t start = static_cast<size_t>(header.tellg()) + 1;
    ASSERT_EQ(ppm.size() - start, static_cast<size_t>(width) * height * 3) << route;
    double sum = 0, sum_sq = 0;
    const size_t pixels = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < pixels; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(ppm.data() + start + i * 3);
      const double gray = (0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]) / 255.0;
      sum += gray;
      sum_sq += gray * gray;
    }
    const double mean = sum / pixels;
    const double deviation = std::sqrt(std::max(0.0, sum_sq / pixels - mean * mean));
    EXPECT_GT(deviation, 0.02) << "blank screenshot of " << route;
    // The page reached the program through its bridge, as the window of its route.
    EXPECT_NE(ControlPost(ui.Port(), ui.Token(), R"({"op":"log"})").find("bridge " + route + ": open"),
              std::string::npos)
        << route;
  }
}

}  // namespace
}  // namespace keelstone::ui::test
