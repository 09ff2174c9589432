// test-label: daemon
#include <string>

#include <gtest/gtest.h>

#include "linux/daemon/config_parser.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

// ParseFile reads only from a path, so the text is written to a temporary file first.
keelstone_config::ConfMap ParseText(const std::string& text) {
  test::TempDir dir;
  test::WriteFile(dir / "c.conf", text);
  return keelstone_config::ParseFile(dir / "c.conf");
}

TEST(ConfigParser, LineRules) {
  const auto conf = ParseText(
      "server_url = https://a.example   # the server\n"
      "  token_path\t=\t/x/y=z\t\n"
      "no equals here\n"
      " = orphan value\n"
      "empty=\n"
      "quoted=\"a b\"\n"
      "hash=abc#def\n"
      "#commented=1\n"
      "crlf=value\r\n"
      "server_url=https://second.example\n"
      "last=no newline");
  // A later duplicate key replaces the earlier value.
  EXPECT_EQ(conf.at("server_url"), "https://second.example");
  // Key and value are trimmed of spaces and tabs, and only the first '=' splits the line.
  EXPECT_EQ(conf.at("token_path"), "/x/y=z");
  EXPECT_EQ(conf.at("empty"), "");
  // Quotes are kept as part of the value.
  EXPECT_EQ(conf.at("quoted"), "\"a b\"");
  // '#' starts a comment even with no space before it.
  EXPECT_EQ(conf.at("hash"), "abc");
  // Only "\n" ends a line, so the '\r' of a CRLF line stays in the value.
  EXPECT_EQ(conf.at("crlf"), "value\r");
  EXPECT_EQ(conf.at("last"), "no newline");
  EXPECT_EQ(conf.count("commented"), 0u);
  EXPECT_EQ(conf.count(""), 0u);
  // Seven keys remain: server_url, token_path, empty, quoted, hash, crlf and last. A line without
  // '=' is dropped, and so is one with an empty key.
  EXPECT_EQ(conf.size(), 7u);
}

TEST(ConfigParser, FirstCommentWinsOverLaterHashAndKeysAreCaseSensitive) {
  const auto conf = ParseText("a=1 # x=2\nA=3\n");
  EXPECT_EQ(conf.at("a"), "1");
  EXPECT_EQ(conf.at("A"), "3");
}

TEST(ConfigParser, MissingAndCommentOnlyFilesAreEmpty) {
  EXPECT_TRUE(keelstone_config::ParseFile("/nonexistent/ostrikd.conf").empty());
  EXPECT_TRUE(ParseText("# only\n#comments\n").empty());
  EXPECT_TRUE(ParseText("").empty());
}

TEST(ConfigParser, Booleans) {
  // Matching ignores case and surrounding whitespace; "on", "y" and "2" are not accepted.
  for (const char* t : {"1", "true", "TRUE", "yes", " Yes\t"}) EXPECT_TRUE(keelstone_config::ParseBoolField(t)) << t;
  for (const char* f : {"0", "on", "", "y", "2", "false", "true!"}) {
    EXPECT_FALSE(keelstone_config::ParseBoolField(f)) << f;
  }
}

TEST(ConfigParser, FillAppliesDefaultsRangesAndTokenPrecedence) {
  DaemonConfig c;
  // An empty map gives every default; 10485760 is 10 MiB.
  FillDaemonConfigFromMap({}, "", c);
  EXPECT_EQ(c.token_path, "/var/lib/ostrik/agent_token");
  EXPECT_EQ(c.db_path, "/var/lib/ostrik/ostrik.db");
  EXPECT_EQ(c.socket_path, "/var/run/ostrik/ostrik.sock");
  EXPECT_EQ(c.log_max_bytes, 10485760u);
  EXPECT_EQ(c.log_keep, 5);
  EXPECT_EQ(c.install_id_path, "/var/lib/ostrik/install_id");

  DaemonConfig d;
  FillDaemonConfigFromMap({{"token_path", ""},
                           {"socket_path", ""},
                           {"log_max_bytes", "0"},
                           {"log_keep", "-1"},
                           {"install_token", ""},
                           {"bootstrap_token", "old"}},
                          "", d);
  // An empty token_path falls back to its default, but an empty socket_path is kept as empty.
  EXPECT_EQ(d.token_path, "/var/lib/ostrik/agent_token");
  EXPECT_EQ(d.socket_path, "");
  EXPECT_EQ(d.log_max_bytes, 10485760u);
  // 0 bytes and -1 kept files are out of range, so both go back to their defaults.
  EXPECT_EQ(d.log_keep, 5);
  // An empty install_token falls back to bootstrap_token.
  EXPECT_EQ(d.install_token, "old");

  DaemonConfig e;
  FillDaemonConfigFromMap({{"log_max_bytes", "4096"}, {"log_keep", "0"}, {"install_token", "file"}}, "", e);
  EXPECT_EQ(e.log_max_bytes, 4096u);
  // log_keep accepts 0, but log_max_bytes does not.
  EXPECT_EQ(e.log_keep, 0);
  EXPECT_EQ(e.install_token, "file");

  DaemonConfig f;
  FillDaemonConfigFromMap({{"install_token", "file"}}, "cli", f);
  // A non-empty second argument wins over install_token from the file.
  EXPECT_EQ(f.install_token, "cli");
}

}  // namespace
}  // namespace keelstone
