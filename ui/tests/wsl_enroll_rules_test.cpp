// The agent install's pure rules as tables: staging paths, the Program Files rule, sha256sum's
// output, the boot command and its rewrite, the LSM list, the .wslconfig rebuild, the outcome JSON.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ui/wsl_enroll.h"

namespace keelstone::ui::wsl_enroll {
namespace {

// Read off the table, a path passes only when, after trimming surrounding whitespace (CR and LF
// too), it is absolute and lies strictly below /tmp, /var/tmp or /run. Its components must hold
// only letters, digits, "_", "-" and ".", and none may be empty, "." or "..". So a bare root, a
// trailing slash, a doubled slash, a space, ";" or a quote each refuse it.
TEST(WslEnrollRules, StagingPaths) {
  const struct {
    const char* path;
    bool safe;
  } cases[] = {
      {"/tmp/ostrik.AbC012xyZ9", true},
      {"  /tmp/ostrik.AbC012xyZ9\r\n", true},
      {"/var/tmp/x", true},
      {"/run/x", true},
      {"/tmp/a_b-c.d/e", true},
      {"", false},
      {"   ", false},
      {"/tmp/", false},
      {"/tmp", false},
      {"/run/", false},
      {"/var/tmp/", false},
      {"/tmp/../etc", false},
      {"/tmp/x/..", false},
      {"/home/user/x", false},
      {"/tmp/with space", false},
      {"/tmp/x;rm", false},
      {"/tmp/'x'", false},
      {"tmp/x", false},
      // An empty or "." component would let the path stand for the root folder itself.
      {"/tmp//", false},
      {"/tmp//x", false},
      {"/run/./", false},
      {"/tmp/./x", false},
      {"/tmp/.", false},
      {"/tmp/x/", false},
      {"/var/tmp//", false},
      {"//tmp/x", false},
  };
  // The brackets show leading and trailing whitespace in a failure message, which matters for the
  // trimmed and blank cases.
  for (const auto& c : cases) EXPECT_EQ(is_safe_staging_path(c.path), c.safe) << "[" << c.path << "]";
}

// A path is below a root when it starts with that root, compared case-insensitively. Because the
// root ends in a backslash, "Program Files Extra" does not match "Program Files\". A "." or ".."
// component refuses the path whether "\" or "/" separates it, but "..deb" is only a file name.
TEST(WslEnrollRules, ProgramFilesRule) {
  const std::vector<std::string> roots = {"C:\\Program Files\\", "C:\\Program Files (x86)\\"};
  const struct {
    const char* path;
    bool below;
  } cases[] = {
      {"C:\\Program Files\\Ostrik\\ostrik-agent.deb", true},
      {"c:\\PROGRAM FILES\\ostrik\\ostrik-agent.deb", true},
      {"C:\\Program Files (x86)\\Ostrik\\ostrik-agent.deb", true},
      {"C:\\Program Files Extra\\Ostrik\\ostrik-agent.deb", false},
      {"C:\\Users\\tester\\Ostrik\\ostrik-agent.deb", false},
      {"C:\\Program Files\\..\\Users\\tester\\ostrik-agent.deb", false},
      {"C:\\Program Files\\Ostrik\\..\\..\\Users\\x.deb", false},
      {"C:\\Program Files\\.\\Ostrik\\ostrik-agent.deb", false},
      {"C:\\Program Files\\Ostrik/../../Users/x.deb", false},
      {"C:\\Program Files\\Ostrik\\..deb", true},  // a name with dots is no dotted component
  };
  for (const auto& c : cases) EXPECT_EQ(is_below_program_files(c.path, roots), c.below) << c.path;
  // An empty root list makes every path fall outside, even one in the usual install folder.
  EXPECT_FALSE(is_below_program_files("C:\\Program Files\\Ostrik\\ostrik-agent.deb", {}));
}

// The three variables are read in this order. A root without a trailing backslash gets one, and an
// empty value is dropped, so the result here is C: then D:. The variables are process-wide, so
// they are unset again before the next check.
TEST(WslEnrollRules, ProgramFilesRootsFromTheEnvironment) {
  setenv("ProgramFiles", "C:\\Program Files", 1);
  setenv("ProgramW6432", "D:\\Apps\\", 1);
  setenv("ProgramFiles(x86)", "", 1);
  EXPECT_EQ(program_files_roots(), (std::vector<std::string>{"C:\\Program Files\\", "D:\\Apps\\"}));
  unsetenv("ProgramFiles");
  unsetenv("ProgramW6432");
  unsetenv("ProgramFiles(x86)");
  // With all three unset there is no built-in fallback root.
  EXPECT_TRUE(program_files_roots().empty());
}

// The digest is the first whitespace-separated token that is exactly 64 hex digits, returned in
// lower case. In the third case the "warning" line and a 63-digit token are passed over before the
// 64 b's are found. A 65-digit run, a non-hex letter such as g, or empty input yields nullopt.
TEST(WslEnrollRules, Sha256sumOutput) {
  const std::string lower(64, 'a');
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  EXPECT_EQ(parse_sha256sum(lower + "  /tmp/ostrik.x/agent.deb\n"), lower);
  EXPECT_EQ(parse_sha256sum(upper + "  /tmp/x/agent.deb\n"), std::string("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"));
  EXPECT_EQ(parse_sha256sum("warning\n" + std::string(63, 'a') + " " + std::string(64, 'b') + " f"), std::string(64, 'b'));
  EXPECT_EQ(parse_sha256sum(std::string(64, 'g') + " x"), std::nullopt);
  EXPECT_EQ(parse_sha256sum(std::string(65, 'a')), std::nullopt);
  EXPECT_EQ(parse_sha256sum(""), std::nullopt);
}

// Only a section whose header is "boot", in any case, counts; "[boots]" does not, and "[user]"
// closes it. Keys are trimmed and matched case-insensitively. Lines starting with "#" or ";" are
// skipped. The value is everything after the first "=", trimmed, so "a=b" survives. An empty value
// gives way to a later command, and a key without "=" gives none.
TEST(WslEnrollRules, BootCommand) {
  const struct {
    const char* conf;
    std::optional<std::string> command;
  } cases[] = {
      {"", std::nullopt},
      {"[boot]\ncommand=/usr/bin/foo\n", "/usr/bin/foo"},
      {"[BOOT]\r\n  Command  =  /usr/bin/foo --x  \r\n", "/usr/bin/foo --x"},
      {"[network]\ncommand=/other\n[boot]\n#command=/commented\n;command=/also\ncommand=/mine\n", "/mine"},
      {"[boot]\ncommand=\ncommand = /second\n", "/second"},
      {"[boot]\ncommand=\n", std::nullopt},
      {"[boot]\ncommand\n", std::nullopt},
      {"[boots]\ncommand=/x\n", std::nullopt},
      {"[boot]\n[user]\ncommand=/x\n", std::nullopt},
      {"[boot]\ncommand=a=b\n", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_boot_command(c.conf), c.command) << c.conf;
}

// The chosen command becomes command=sh -c '<command>; ostrikd --config /etc/ostrik/ostrik.conf',
// with each single quote written as '\'' so sh sees it literally. The rewritten key is lower case
// with no padding, and the line keeps its own CRLF. A file with no boot command yields nullopt. A
// last line without a break stays without one.
TEST(WslEnrollRules, BootCommandRewriteKeepsEveryByte) {
  const struct {
    const char* conf;
    std::optional<std::string> rewritten;
  } cases[] = {
      {"[user]\ndefault=me\n", std::nullopt},
      {"[boot]\ncommand=/usr/bin/foo\n",
       "[boot]\ncommand=sh -c '/usr/bin/foo; ostrikd --config /etc/ostrik/ostrik.conf'\n"},
      // Quotes, "&", "\" and "|" reach the file literally; only the quotes are escaped, for sh.
      {"[boot]\ncommand = echo 'a&b|c\\d' \"q\" > /x\n",
       "[boot]\ncommand=sh -c 'echo '\\''a&b|c\\d'\\'' \"q\" > /x; ostrikd --config /etc/ostrik/ostrik.conf'\n"},
      // Only the chosen line changes: the commented one, other sections and the breaks stay.
      {"# top\r\n[network]\r\ncommand=/net\r\n[Boot]\r\n#command=/old\r\n  COMMAND= /a  \r\nx=1",
       "# top\r\n[network]\r\ncommand=/net\r\n[Boot]\r\n#command=/old\r\n"
       "command=sh -c '/a; ostrikd --config /etc/ostrik/ostrik.conf'\r\nx=1"},
      // A command that starts the daemon already is wrapped again.
      {"[boot]\ncommand=sh -c 'x; ostrikd --config /etc/ostrik/ostrik.conf'",
       "[boot]\ncommand=sh -c 'sh -c '\\''x; ostrikd --config /etc/ostrik/ostrik.conf'\\''; ostrikd --config "
       "/etc/ostrik/ostrik.conf'"},
  };
  // The conf is streamed with a failure so the case that broke is visible.
  for (const auto& c : cases) EXPECT_EQ(rewrite_boot_command(c.conf), c.rewritten) << c.conf;
  // Bytes that are not UTF-8 elsewhere in the file stay as they are.
  EXPECT_EQ(rewrite_boot_command("#\xff\xfe\n[boot]\ncommand=/x\n"),
            std::string("#\xff\xfe\n[boot]\ncommand=sh -c '/x; ostrikd --config /etc/ostrik/ostrik.conf'\n"));
}

// The list is split on commas, each token is trimmed (a trailing newline too), and empty tokens
// are dropped. Going by the cases, a token may hold only lower-case letters, digits and "_", so
// "SELinux", "app-armor" and a quote are refused. The error quotes the bad token with its quote
// escaped. No tokens at all gives the empty-list error.
TEST(WslEnrollRules, LsmList) {
  EXPECT_EQ(parse_lsm_list("lockdown,capability,landlock,yama").names,
            (std::vector<std::string>{"lockdown", "capability", "landlock", "yama"}));
  EXPECT_EQ(parse_lsm_list(" a , ,b_2,\n").names, (std::vector<std::string>{"a", "b_2"}));
  EXPECT_EQ(parse_lsm_list("").error, "active LSM list is empty");
  EXPECT_EQ(parse_lsm_list(" , ,\n").error, "active LSM list is empty");
  EXPECT_EQ(parse_lsm_list("lockdown,SELinux").error, "invalid LSM token: \"SELinux\"");
  EXPECT_EQ(parse_lsm_list("lockdown,app-armor").error, "invalid LSM token: \"app-armor\"");
  EXPECT_EQ(parse_lsm_list("a,b\"c").error, "invalid LSM token: \"b\\\"c\"");
}

// Only the first [wsl2] section, header in any case, gets a kernelCommandLine. An existing lsm=
// value gains ",bpf" unless bpf is already listed. Of several lsm= entries the last is kept and
// the rest removed, so "lsm=a quiet lsm=b,c" becomes "quiet lsm=b,c,bpf". An empty lsm= is filled
// from the active list. "LSM=" in upper case is not recognised, so a new lsm= is appended. A new
// line follows the section's last line in the file's break style, and a file with no [wsl2] gets
// the section appended. A leading UTF-8 mark stays first.
TEST(WslEnrollRules, WslconfigRebuild) {
  const std::vector<std::string> active = {"lockdown", "capability", "landlock", "yama"};
  const struct {
    const char* old_text;
    const char* new_text;
  } cases[] = {
      {"", "\n[wsl2]\nkernelCommandLine=lsm=lockdown,capability,landlock,yama,bpf\n"},
      {"[wsl2]\nmemory=4GB\n", "[wsl2]\nmemory=4GB\n\nkernelCommandLine=lsm=lockdown,capability,landlock,yama,bpf"},
      {"[experimental]\nsparseVhd=true\n",
       "[experimental]\nsparseVhd=true\n\n[wsl2]\nkernelCommandLine=lsm=lockdown,capability,landlock,yama,bpf\n"},
      {"[wsl2]\nkernelCommandLine = quiet lsm=landlock,yama\nswap=0\n",
       "[wsl2]\nkernelCommandLine=quiet lsm=landlock,yama,bpf\nswap=0\n"},
      {"[wsl2]\nkernelCommandLine=lsm=a quiet lsm=b,c\n", "[wsl2]\nkernelCommandLine=quiet lsm=b,c,bpf\n"},
      {"[wsl2]\nkernelCommandLine=lsm= quiet\n",
       "[wsl2]\nkernelCommandLine=lsm=lockdown,capability,landlock,yama,bpf quiet\n"},
      {"[wsl2]\nkernelCommandLine=LSM=x\n",
       "[wsl2]\nkernelCommandLine=LSM=x lsm=lockdown,capability,landlock,yama,bpf\n"},
      {"[wsl2]\nkernelCommandLine=lsm=landlock,bpf\n", "[wsl2]\nkernelCommandLine=lsm=landlock,bpf\n"},
      {"[wsl2]\nkernelCommandLine = lsm=landlock,bpf\n", "[wsl2]\nkernelCommandLine=lsm=landlock,bpf\n"},
      {"[wsl2]\r\nmemory=4GB\r\n[x]\r\n",
       "[wsl2]\r\nmemory=4GB\r\nkernelCommandLine=lsm=lockdown,capability,landlock,yama,bpf\r\n[x]\r\n"},
      {"[wsl2]\n#kernelCommandLine=lsm=x\n[other]\nkernelCommandLine=lsm=y\n",
       "[wsl2]\n#kernelCommandLine=lsm=x\nkernelCommandLine=lsm=lockdown,capability,landlock,yama,bpf\n[other]\n"
       "kernelCommandLine=lsm=y\n"},
      // The first [wsl2] gets the line, built from the first one of any [wsl2]; later sections
      // are left alone.
      {"[WSL2]\nswap=0\n[wsl2]\nkernelCommandLine=lsm=z\n",
       "[WSL2]\nswap=0\nkernelCommandLine=lsm=z,bpf\n[wsl2]\nkernelCommandLine=lsm=z\n"},
      // A UTF-8 mark stays in front.
      {"\xEF\xBB\xBF[wsl2]\nkernelCommandLine=lsm=a\n", "\xEF\xBB\xBF[wsl2]\nkernelCommandLine=lsm=a,bpf\n"},
  };
  // Each expected output is fed back in, so every result must be a fixed point: bpf is never added
  // twice and no second line appears.
  for (const auto& c : cases) {
    EXPECT_EQ(rebuild_wslconfig(c.old_text, active), c.new_text) << c.old_text;
    // Running the edit again on its own output changes nothing.
    EXPECT_EQ(rebuild_wslconfig(c.new_text, active), c.new_text) << c.new_text;
  }
  // An active list that already holds bpf is written as is, without a second bpf.
  EXPECT_EQ(rebuild_wslconfig("", {"landlock", "bpf"}), "\n[wsl2]\nkernelCommandLine=lsm=landlock,bpf\n");
}

TEST(WslEnrollRules, OutcomeJson) {
  EXPECT_EQ(WslInstallOutcome::Installed(true).ToJson(), R"({"kind":"Installed","needs_restart":true})");
  EXPECT_EQ(WslInstallOutcome::Installed(false).ToJson(), R"({"kind":"Installed","needs_restart":false})");
  EXPECT_EQ(WslInstallOutcome::IntegrityFailed().ToJson(), R"({"kind":"IntegrityFailed"})");
  EXPECT_EQ(WslInstallOutcome::KernelUnsupported("k").ToJson(), R"({"kind":"KernelUnsupported","message":"k"})");
  EXPECT_EQ(WslInstallOutcome::PartialInstall("a\"b\n").ToJson(), R"({"kind":"PartialInstall","message":"a\"b\n"})");
  EXPECT_EQ(WslInstallOutcome::Error("e").ToJson(), R"({"kind":"Error","message":"e"})");
  EXPECT_EQ(QuotedDebug("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
}

}  // namespace
}  // namespace keelstone::ui::wsl_enroll
