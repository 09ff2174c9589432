// test-label: daemon
// Break-glass verbs of a running ostrikd through its socket and keelstone-ctl: every refusal
// with its exact reply, opening, replacing and closing with their audit events, the CLI window,
// the solo edition and a backend that is not enforcing.
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include "linux/daemon/tests/verb_client.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

using namespace std::chrono_literals;

// Exact reply to any opening or closing verb while the backend is not enforcing.
constexpr char kNotEnforcing[] = R"({"ok":false,"error":"enforcement not active - cannot engage break-glass"})";
// Reply when no window is open, both to a status query and to a set_break_glass that does not
// open; admin_enabled stays true.
constexpr char kClosed[] =
    R"({"ok":true,"status":{"enabled":false,"enabled_at_unix":0,"expires_at_unix":0,"justification":""},)"
    R"("admin_enabled":true})";

// Both arguments are raw JSON text that is pasted in unchanged, and an empty one leaves its field
// out. Example: Open("\"x\"", "60") gives
// {"cmd":"set_break_glass","enable":true,"justification":"x","ttl_seconds":60}.
std::string Open(const std::string& justification_json, const std::string& ttl_json) {
  std::string request = R"({"cmd":"set_break_glass","enable":true)";
  if (!justification_json.empty()) request += ",\"justification\":" + justification_json;
  if (!ttl_json.empty()) request += ",\"ttl_seconds\":" + ttl_json;
  return request + "}";
}

// Keeps only the event rows that begin with "break_glass"; rfind at position 0 works as a prefix
// test.
std::vector<std::string> AuditRows(const std::string& db, size_t expected = 0) {
  std::vector<std::string> rows;
  for (const std::string& row : test::EventRowsWhenAtLeast(db, expected)) {
    if (row.rfind("break_glass", 0) == 0) rows.push_back(row);
  }
  return rows;
}

TEST(BreakGlassVerbs, RefusalsEachWithTheirReply) {
  test::TempDir dir;
  test::VerbDaemon daemon(dir);
  ASSERT_TRUE(daemon.Start());
  // 1024 bytes is the largest accepted justification, and 1025 is one byte over.
  const std::string just_1024 = "\"" + std::string(1024, 'j') + "\"";
  const std::string just_1025 = "\"" + std::string(1025, 'j') + "\"";
  // Justification is checked before ttl: Open("", "60") fails on the justification and
  // Open("\"x\"", "") on the ttl. 4294967356 is 2^32 + 60, so a ttl cut to 32 bits would read as
  // 60.
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {Open("", "60"), R"({"ok":false,"code":"E_JUSTIFICATION_REQUIRED","error":"justification must be non-empty"})"},
      {Open("\"\"", "60"),
       R"({"ok":false,"code":"E_JUSTIFICATION_REQUIRED","error":"justification must be non-empty"})"},
      {Open("5", "60"), R"({"ok":false,"code":"E_JUSTIFICATION_REQUIRED","error":"justification must be non-empty"})"},
      {Open(just_1025, "60"),
       R"({"ok":false,"code":"E_JUSTIFICATION_TOO_LONG","error":"justification must be <= 1024 bytes"})"},
      {Open("\"x\"", ""), R"({"ok":false,"code":"E_TTL_OUT_OF_RANGE","error":"ttl_seconds must be int [60, 86400]"})"},
      {Open("\"x\"", "59"), R"({"ok":false,"code":"E_TTL_OUT_OF_RANGE","error":"ttl_seconds must be int [60, 86400]"})"},
      {Open("\"x\"", "86401"),
       R"({"ok":false,"code":"E_TTL_OUT_OF_RANGE","error":"ttl_seconds must be int [60, 86400]"})"},
      {Open("\"x\"", "60.5"),
       R"({"ok":false,"code":"E_TTL_OUT_OF_RANGE","error":"ttl_seconds must be int [60, 86400]"})"},
      {Open("\"x\"", "\"60\""),
       R"({"ok":false,"code":"E_TTL_OUT_OF_RANGE","error":"ttl_seconds must be int [60, 86400]"})"},
      {Open("\"x\"", "4294967356"),
       R"({"ok":false,"code":"E_TTL_OUT_OF_RANGE","error":"ttl_seconds must be int [60, 86400]"})"},
      // Only the JSON value true opens; these close an (inactive) window instead.
      {R"({"cmd":"set_break_glass","enable":1,"justification":"x","ttl_seconds":60})", kClosed},
      {R"({"cmd":"set_break_glass","enable":"true","justification":"x","ttl_seconds":60})", kClosed},
      {R"({"cmd":"set_break_glass"})", kClosed},
      {R"({"cmd":"disable_break_glass"})", R"({"ok":true,"enabled":false,"message":"Break-glass disabled"})"},
      {R"({"cmd":"get_break_glass_status"})", kClosed},
  };
  // substr keeps the failure message short for the 1025-byte request.
  for (const auto& c : cases) EXPECT_EQ(daemon.Ask(c.request), c.reply) << c.request.substr(0, 120);
  // No refusal writes an audit event, and neither does closing a window that was not open.
  EXPECT_TRUE(AuditRows(daemon.DbPath()).empty());

  // The longest justification opens a window.
  const std::string opened = daemon.Ask(Open(just_1024, "60"));
  // Only the prefix is fixed, because enabled_at_unix depends on the clock.
  EXPECT_EQ(opened.rfind(R"({"ok":true,"status":{"enabled":true,"enabled_at_unix":)", 0), 0u) << opened;
  EXPECT_NE(opened.find(R"("admin_enabled":true})"), std::string::npos);
}

TEST(BreakGlassVerbs, OpenReplaceCloseRecordAuditEvents) {
  test::TempDir dir;
  test::VerbDaemon daemon(dir);
  ASSERT_TRUE(daemon.Start());

  // The quotes in the justification test JSON escaping, both in the reply and in the audit
  // details.
  const test::ProcessResult first = daemon.Ctl({"set-break-glass", "--justification", "deploy \"fix\"",
                                                "--ttl-seconds", "600"});
  ASSERT_EQ(first.status, 0) << first.err;
  rapidjson::Document doc;
  doc.Parse(first.out.c_str());
  ASSERT_TRUE(doc.IsObject()) << first.out;
  const int64_t enabled_at = doc["status"]["enabled_at_unix"].GetInt64();
  const int64_t expires_at = doc["status"]["expires_at_unix"].GetInt64();
  EXPECT_EQ(expires_at - enabled_at, 600);
  EXPECT_EQ(first.out, R"({"ok":true,"status":{"enabled":true,"enabled_at_unix":)" + std::to_string(enabled_at) +
                           R"(,"expires_at_unix":)" + std::to_string(expires_at) +
                           R"(,"justification":"deploy \"fix\""},"admin_enabled":true})"
                           "\n");
  // The status verb returns exactly the text of the reply that opened the window.
  EXPECT_EQ(daemon.Ctl({"get-break-glass-status"}).out, first.out);
  // The status reflects the pause.
  const std::string status = daemon.Ask(R"({"cmd":"status"})");
  // The daemon status reports break_glass true while a window is open.
  EXPECT_NE(status.find(R"("break_glass":true,)"), std::string::npos) << status;

  // Replacing the window records a second opening.
  const std::string second = daemon.Ask(Open("\"again\"", "120"));
  // Opening while a window is open replaces it with the new justification and ttl.
  EXPECT_NE(second.find(R"("justification":"again"},"admin_enabled":true})"), std::string::npos) << second;
  const test::ProcessResult closed = daemon.Ctl({"set-break-glass", "--disable"});
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.out, std::string(kClosed) + "\n");

  // Three rows are expected: two openings and one close.
  const std::vector<std::string> rows = AuditRows(daemon.DbPath(), 3);
  ASSERT_EQ(rows.size(), 3u);
  const std::string details_first = R"({"enabled_at_unix":)" + std::to_string(enabled_at) + R"(,"expires_at_unix":)" +
                                    std::to_string(expires_at) + R"(,"ttl_seconds":600,"justification":"deploy \"fix\""})";
  // A row is pipe-separated. Its details hold both timestamps, the ttl of 600 and the
  // justification still escaped, and the row ends in 0.
  EXPECT_EQ(rows[0], "break_glass_activated|break_glass_activated|log|" + details_first + "|0");
  EXPECT_EQ(rows[1].rfind("break_glass_activated|break_glass_activated|log|{", 0), 0u);
  EXPECT_NE(rows[1].find(R"("ttl_seconds":120,"justification":"again"})"), std::string::npos) << rows[1];
  // The close row carries the details of the window it closed: ttl 120 and "again".
  EXPECT_EQ(rows[2].rfind("break_glass_disabled|break_glass_disabled|log|{", 0), 0u);
  EXPECT_NE(rows[2].find(R"("ttl_seconds":120,"justification":"again"})"), std::string::npos) << rows[2];

  // Closing again records nothing.
  EXPECT_EQ(daemon.Ask(R"({"cmd":"set_break_glass","enable":false})"), kClosed);
  // Closing an already closed window adds no row.
  EXPECT_EQ(AuditRows(daemon.DbPath()).size(), 3u);
}

TEST(BreakGlassVerbs, CliWindowOfEightHours) {
  test::TempDir dir;
  test::VerbDaemon daemon(dir);
  ASSERT_TRUE(daemon.Start());
  // break-glass takes no options here and opens a fixed window.
  const test::ProcessResult opened = daemon.Ctl({"break-glass"});
  ASSERT_EQ(opened.status, 0) << opened.err;
  rapidjson::Document doc;
  doc.Parse(opened.out.c_str());
  ASSERT_TRUE(doc.IsObject());
  const int64_t expires = doc["expires_at_unix"].GetInt64();
  EXPECT_EQ(opened.out,
            R"({"ok":true,"enabled":true,"expires_at_unix":)" + std::to_string(expires) +
                R"(,"message":"Break-glass enabled"})"
                "\n");
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // 28800 s is 8 hours; the 5 s margin covers the time between the daemon stamping the window and
  // this read of the clock.
  EXPECT_GE(expires, now + 28800 - 5);
  EXPECT_LE(expires, now + 28800);
  // This verb writes an audit row of a different shape from set_break_glass, with empty fields
  // around "activated".
  EXPECT_EQ(AuditRows(daemon.DbPath(), 1), std::vector<std::string>{"break_glass||activated||0"});

  const test::ProcessResult disabled = daemon.Ctl({"disable-break-glass"});
  EXPECT_EQ(disabled.out, "{\"ok\":true,\"enabled\":false,\"message\":\"Break-glass disabled\"}\n");
  EXPECT_EQ(daemon.Ask(R"({"cmd":"get_break_glass_status"})"), kClosed);
}

TEST(BreakGlassVerbs, SoloEditionRefusesAllThreeWriteVerbs) {
  test::TempDir dir;
  test::VerbDaemon daemon(dir);
  test::VerbDaemon::Options options;
  // The solo edition requires auth_ref for every write verb.
  options.extra_conf = "edition=solo\n";
  ASSERT_TRUE(daemon.Start(options));
  EXPECT_EQ(daemon.Ask(R"({"cmd":"break_glass"})"),
            R"({"ok":false,"code":"E_AUTH_REQUIRED","error":"break_glass on Solo requires set_break_glass with )"
            R"x(auth_ref (use the menu app)"})x");
  EXPECT_EQ(daemon.Ask(R"({"cmd":"disable_break_glass"})"),
            R"({"ok":false,"code":"E_AUTH_REQUIRED","error":"disable_break_glass on Solo requires set_break_glass )"
            R"x(with auth_ref (use the menu app)"})x");
  // Even with auth_ref the request is refused, because this platform cannot validate it.
  EXPECT_EQ(daemon.Ask(R"({"auth_ref":"aGk=","cmd":"set_break_glass","enable":true,"justification":"x","ttl_seconds":60})"),
            R"({"ok":false,"code":"E_AUTH_FAILED","error":"auth_ref validation not supported on this platform"})");
  // None of the refused requests opened a window.
  EXPECT_EQ(daemon.Ask(R"({"cmd":"get_break_glass_status"})"), kClosed);
}

TEST(BreakGlassVerbs, NotEnforcingRefusesOpeningAndClosing) {
  test::TempDir dir;
  test::VerbDaemon daemon(dir);
  test::VerbDaemon::Options options;
  options.fake_state = "1";  // set-up blocked
  ASSERT_TRUE(daemon.Start(options));
  // Closing is refused the same way as opening while the backend is not enforcing.
  for (const char* request : {R"({"cmd":"break_glass"})", R"({"cmd":"disable_break_glass"})",
                              R"({"cmd":"set_break_glass","enable":true,"justification":"x","ttl_seconds":60})",
                              R"({"cmd":"set_break_glass","enable":false})"}) {
    EXPECT_EQ(daemon.Ask(request), kNotEnforcing) << request;
  }
  const test::ProcessResult ctl = daemon.Ctl({"break-glass"});
  // The CLI exits with 1 and writes the daemon's refusal to stderr, not stdout.
  EXPECT_EQ(ctl.status, 1);
  EXPECT_EQ(ctl.err, std::string(kNotEnforcing) + "\n");
  // The status query still answers while the backend is not enforcing.
  EXPECT_EQ(daemon.Ask(R"({"cmd":"get_break_glass_status"})"), kClosed);
}

}  // namespace
}  // namespace keelstone
