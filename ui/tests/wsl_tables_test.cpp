// The WSL integration's pure rules, as tables: output decoding, listing lines, the verbose listing,
// utility distributions, the status classification, registration names, reply errors, the write's
// refusal forms and the command line's quoting.
#include <gtest/gtest.h>

#include <shellapi.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ui/wsl/inventory.h"
#include "ui/wsl/wsl.h"
#include "ui/wsl_events/sync_engine.h"
#include "ui/wsl_events/wsl_identity.h"
#include "ui/wsl_policy.h"

namespace keelstone::ui {
namespace {

// Builds a byte string from small integers, each narrowed to char, so values above 0x7F can be
// written as plain numbers.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Writes each UTF-16 code unit low byte first, so u"a" becomes 61 00. A character outside the
// basic plane takes two units, and mark prefixes the FF FE byte-order mark.
std::string Utf16(const std::u16string& text, bool mark = false) {
  std::string out = mark ? Bytes({0xFF, 0xFE}) : "";
  for (char16_t u : text) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// decode_output reads bytes as UTF-16LE when they start with FF FE or hold a NUL in their first 64
// bytes (positions 0..63); otherwise it reads them as UTF-8. Any malformed part becomes U+FFFD (EF
// BF BD). A lone surrogate gives one, a truncated sequence gives one, and a surrogate encoded in
// UTF-8 gives one per byte, so three. In UTF-16, an odd trailing byte is dropped.
TEST(WslText, DecodeOutput) {
  // 100 'a' bytes with the first NUL at index 64, just past the window, so the text must stay
  // UTF-8 unchanged.
  std::string nul_at_64(100, 'a');
  nul_at_64[64] = '\0';
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"marked UTF-16LE", Bytes({0xFF, 0xFE, 0x61, 0x00, 0x62, 0x00}), "ab"},
      {"unmarked UTF-16LE (NUL in the first 64 bytes)", Bytes({0x61, 0x00, 0x62, 0x00}), "ab"},
      {"first NUL at position 64 stays UTF-8", nul_at_64, nul_at_64},
      {"odd byte count loses the last byte", Bytes({0x61, 0x00, 0x62}), "a"},
      {"lone high surrogate", Utf16(u"x") + Bytes({0x00, 0xD8}) + Utf16(u"y"), "x\xEF\xBF\xBDy"},
      {"lone low surrogate", Utf16(u"x") + Bytes({0x00, 0xDC}), "x\xEF\xBF\xBD"},
      {"surrogate pair", Utf16(u"\U0001F600", true), "\xF0\x9F\x98\x80"},
      {"a mark alone", Bytes({0xFF, 0xFE}), ""},
      {"empty", "", ""},
      {"UTF-8 kept", "Ubuntu \xE2\x80\x94 ok\n", "Ubuntu \xE2\x80\x94 ok\n"},
      {"invalid UTF-8 replaced per sequence", "a\xFF" "b\xE2\x80" "c", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},
      {"a surrogate encoded in UTF-8 is invalid", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated four-byte sequence at the end", "x\xF0\x9F\x98", "x\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(wsl::decode_output(c.bytes), c.text) << c.label;
}

// name_lines splits on LF, taking one CR before it as part of the separator. It then trims blanks,
// including no-break and ideographic spaces, and drops a leading "*" marker. A line that was blank
// from the start is skipped, but a marker with only blanks after it still yields an empty name. In
// "a\r\r\n" the leftover CR is trimmed as a blank.
TEST(WslText, NameLines) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"CRLF lines, marker and empty line", "Ubuntu\r\n* Debian \r\n\r\n", {"Ubuntu", "Debian"}},
      {"a lone marker gives one empty name", "*", {""}},
      {"marker then blanks", "*   \n", {""}},
      {"no final newline", "a\nb", {"a", "b"}},
      {"blank lines skipped", "\n \t\n\r\n", {}},
      {"Unicode blanks trimmed", "\xC2\xA0" "Alpine\xE3\x80\x80\n", {"Alpine"}},
      {"inner blanks kept", "My Distro\n", {"My Distro"}},
      {"only one CR belongs to the separator", "a\r\r\n", {"a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wsl::name_lines(c.text), c.names) << c.label;
}

// parse_listing takes the last word that reads as a number from 0 to 255 (a leading plus allowed)
// as the version, the word before it as the state, and all earlier words joined by single spaces
// as the name. "Gen 3 Running 2" thus yields name "Gen 3". A line with no name before the state,
// such as the header or "Running 2 x", gives no entry. Only "running", in any case, counts as
// running.
TEST(WslInventory, ListingParse) {
  struct Entry {
    std::string name;
    bool running;
    int version;
  };
  struct Case {
    const char* label;
    std::string text;
    std::vector<Entry> entries;
  };
  const Case cases[] = {
      {"header, default marker, padded columns",
       "  NAME      STATE           VERSION\r\n* Ubuntu    Running         2\r\n  Debian    Stopped         2\r\n",
       {{"Ubuntu", true, 2}, {"Debian", false, 2}}},
      {"a name of two words with two blanks", "  My  Distro   Running   2\n", {{"My Distro", true, 2}}},
      {"words after the version", "Ubuntu Running 2 extra\n", {{"Ubuntu", true, 2}}},
      {"two words are too few", "Ubuntu 2\n", {}},
      {"version as the second word", "Running 2 x\n", {}},
      {"plus sign and other states", "A Installing +2\nB RUNNING 1\n", {{"A", false, 2}, {"B", true, 1}}},
      {"versions out of range", "A Running 256\nB Running -1\nC Running +\n", {}},
      {"255 and 0 qualify", "A Stopped 255\nB Stopped 0\n", {{"A", false, 255}, {"B", false, 0}}},
      {"the last number wins", "Gen 3 Running 2\n", {{"Gen 3", true, 2}}},
      {"tabs and Unicode blanks separate words", "\tX\xC2\xA0Running\t2\n", {{"X", true, 2}}},
  };
  for (const Case& c : cases) {
    std::vector<wsl::ListingEntry> got = wsl::parse_listing(c.text);
    ASSERT_EQ(got.size(), c.entries.size()) << c.label;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.entries[i].name) << c.label;
      EXPECT_EQ(got[i].running, c.entries[i].running) << c.label;
      EXPECT_EQ(got[i].version, c.entries[i].version) << c.label;
    }
  }
}

// The name must match a utility name whole, ignoring ASCII case; a longer name or one with a
// prefix, like "my-podman-machine", does not qualify.
TEST(WslInventory, UtilityDistributions) {
  const std::pair<const char*, bool> cases[] = {
      {"docker-desktop", true},          {"docker-desktop-data", true}, {"Docker-Desktop", true},
      {"rancher-desktop", true},         {"RANCHER-DESKTOP-DATA", true}, {"podman-machine-default", true},
      {"Podman-Machine", true},          {"docker-desktop-extra", false}, {"my-podman-machine", false},
      {"", false},                       {"Ubuntu", false},
  };
  for (const auto& [name, utility] : cases) EXPECT_EQ(wsl::is_utility_distro(name), utility) << name;
}

// classify_status_reply reads the agent's status JSON. A boolean false enforcement_active with a
// non-empty text setup_reason reports that reason; with any other reason it asks for a WSL
// restart. A failed_closed file_hooks state asks for a restart too. Otherwise file_hooks, when
// present, decides, and break_glass counts only as boolean true. working_mode 1 is enforcing, 0
// monitoring, and anything else unknown. Without file_hooks, effective_posture is matched
// case-sensitively. A missing or non-string value, a non-object reply or unparsable bytes all give
// "unreadable".
TEST(WslInventory, StatusClassification) {
  using enum wsl::DistroState;
  struct Case {
    std::string reply;
    wsl::DistroState state;
    std::string reason;
  };
  const Case cases[] = {
      {R"({"enforcement_active":false,"setup_reason":"enforcement_unavailable","effective_posture":"enforcing"})",
       kUnprotected, "Ostrik installed but inactive: enforcement_unavailable"},
      {R"({"enforcement_active":true,"setup_reason":"x","effective_posture":"enforcing"})", kProtected,
       "Ostrik enforcing"},
      {R"({"enforcement_active":true,"file_hooks":{"state":"failed_closed"},"effective_posture":"enforcing"})",
       kUnprotected, "Installed \u2014 restart WSL to activate"},
      {R"({"enforcement_active":false,"setup_reason":""})", kUnprotected, "Installed \u2014 restart WSL to activate"},
      {R"({"enforcement_active":false,"setup_reason":7})", kUnprotected, "Installed \u2014 restart WSL to activate"},
      {R"({"enforcement_active":"false","effective_posture":"enforcing"})", kProtected, "Ostrik enforcing"},
      {R"({"effective_posture":"observing","break_glass":true})", kObserving, "break-glass active \u2014 logging only"},
      {R"({"effective_posture":"observing","break_glass":"yes"})", kObserving,
       "observing \u2014 policy has no blocking rules"},
      {R"({"effective_posture":"Enforcing"})", kUnprotected, "Ostrik status unrecognized: Enforcing"},
      {R"({"effective_posture":1})", kUnprotected, "Ostrik status unreadable"},
      {R"({})", kUnprotected, "Ostrik status unreadable"},
      {R"({"file_hooks":{"state":"degraded"}})", kObserving, "Installed \u2014 monitoring (a non-critical hook is off)"},
      {R"({"file_hooks":{"state":"enforcing"},"break_glass":true,"working_mode":1})", kObserving,
       "break-glass active \u2014 logging only"},
      {R"({"file_hooks":{"state":"enforcing_kernel_limited"},"working_mode":1})", kProtected, "Ostrik enforcing"},
      {R"({"file_hooks":{"state":"enforcing"},"working_mode":0})", kObserving,
       "Installed \u2014 monitoring only, not blocking"},
      {R"({"file_hooks":{"state":"enforcing"},"working_mode":1.0})", kObserving,
       "Installed \u2014 hooks attached, enforcement mode unknown"},
      {R"({"file_hooks":{"state":"enforcing"},"working_mode":2})", kObserving,
       "Installed \u2014 hooks attached, enforcement mode unknown"},
      {R"({"file_hooks":{"state":"paused"}})", kUnprotected, "Ostrik status unrecognized: paused"},
      {R"({"file_hooks":"enforcing"})", kUnprotected, "Ostrik status unreadable"},
      {"[1,2]", kUnprotected, "Ostrik status unreadable"},
      {"42", kUnprotected, "Ostrik status unreadable"},
      {"not json", kUnprotected, "Ostrik status unreadable"},
      {std::string(100'000, '['), kUnprotected, "Ostrik status unreadable"},
      {"{\"effective_posture\":\"enforcing\"}\xFF", kUnprotected, "Ostrik status unreadable"},
  };
  for (const Case& c : cases) {
    wsl::Verdict v = wsl::classify_status_reply(c.reply);
    EXPECT_EQ(wsl::StateName(v.state), wsl::StateName(c.state)) << c.reply.substr(0, 80);
    EXPECT_EQ(v.reason, c.reason) << c.reply.substr(0, 80);
  }
  // ToJson escapes the quotes in the name and keeps the em dash as raw UTF-8 bytes.
  wsl::DistroStatus status{"My \"Distro\"", 2, true, kObserving, "x \u2014 y"};
  EXPECT_EQ(status.ToJson(),
            "{\"name\":\"My \\\"Distro\\\"\",\"version\":2,\"running\":true,\"state\":\"observing\",\"reason\":\"x \u2014 y\"}");
}

// classify_entry calls the probe only for a running version-2 entry. Version 1 is unsupported
// whether running or not, any other entry that is not running is stopped (version 0 included), and
// a running version 3 is unprotected without a probe.
TEST(WslInventory, EntryClassification) {
  using enum wsl::DistroState;
  struct Case {
    int version;
    bool running;
    wsl::DistroState state;
    std::string reason;
    bool probed;
  };
  const Case cases[] = {
      {2, true, kProtected, "probed", true},
      {2, false, kStopped, "not running", false},
      {1, true, kUnsupported, "WSL1 \u2014 no BPF_LSM kernel", false},
      {1, false, kUnsupported, "WSL1 \u2014 no BPF_LSM kernel", false},
      {3, true, kUnprotected, "not probed", false},
      {0, false, kStopped, "not running", false},
  };
  for (const Case& c : cases) {
    bool probed = false;
    // The probe records its call, so each case can check whether classification needed it.
    wsl::Verdict v = wsl::classify_entry(static_cast<uint8_t>(c.version), c.running, [&probed] {
      probed = true;
      return wsl::Verdict{wsl::DistroState::kProtected, "probed"};
    });
    EXPECT_EQ(wsl::StateName(v.state), wsl::StateName(c.state)) << c.version << c.running;
    EXPECT_EQ(v.reason, c.reason) << c.version << c.running;
    EXPECT_EQ(probed, c.probed) << c.version << c.running;
  }
}

// A key name must be a braced GUID of hex groups 8-4-4-4-12 in either case; a missing brace, a
// moved hyphen, a short group, a non-hex digit or parentheses fail. guid_from_key_name drops the
// braces and lowercases.
TEST(WslIdentity, KeyNamesAndNames) {
  const std::pair<const char*, bool> keys[] = {
      {"{0D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}", true},
      {"{0d7e8f2a-1b3c-4d5e-8f90-a1b2c3d4e5f6}", true},
      {"0D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6", false},
      {"{0D7E8F2A-1B3C-4D5E-8F90A-1B2C3D4E5F6}", false},
      {"{0D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F}", false},
      {"{0D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5FG}", false},
      {"(0D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6)", false},
      {"", false},
  };
  for (const auto& [key, ok] : keys) EXPECT_EQ(wsl_identity::IsGuidKeyName(key), ok) << key;
  EXPECT_EQ(wsl_identity::guid_from_key_name("{0D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}"),
            "0d7e8f2a-1b3c-4d5e-8f90-a1b2c3d4e5f6");
  EXPECT_EQ(wsl_identity::guid_from_key_name("{0d7e8f2a-1b3c-4d5e-8f90-a1b2c3d4e5f6}"),
            "0d7e8f2a-1b3c-4d5e-8f90-a1b2c3d4e5f6");

  // guid_for_name matches names whole, folding only ASCII case. So "UBUNTU" finds {A},
  // "\xC3\xA4rger" does not find "\xC3\x84rger", and a prefix finds nothing. Two names equal under
  // folding make the lookup ambiguous, so it returns nothing.
  const std::vector<wsl_identity::DistroIdentity> one = {{"{A}", "Ubuntu"}, {"{B}", "\xC3\x84rger"}};
  const std::vector<wsl_identity::DistroIdentity> twins = {{"{A}", "Ubuntu"}, {"{B}", "ubuntu"}};
  EXPECT_EQ(wsl_identity::guid_for_name(one, "UBUNTU"), "{A}");
  EXPECT_EQ(wsl_identity::guid_for_name(one, "\xC3\x84rger"), "{B}");
  EXPECT_EQ(wsl_identity::guid_for_name(one, "\xC3\xA4rger"), std::nullopt);  // only ASCII folds
  EXPECT_EQ(wsl_identity::guid_for_name(one, "Ubunt"), std::nullopt);
  EXPECT_EQ(wsl_identity::guid_for_name(twins, "Ubuntu"), std::nullopt);
}

// reply_error first decodes the bytes like process output, so marked UTF-16 and invalid bytes are
// handled. A JSON object whose "error" is text yields that text. A non-text "error" is
// reserialized compactly with sorted keys. Any other parsable JSON comes back as its text with
// surrounding whitespace trimmed, key order kept. Text that does not parse, including 100,000 open
// brackets, comes back unchanged, trailing newline and all.
TEST(WslReplies, ReplyError) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ok":false,"error":"query_failed"})", "query_failed"},
      {R"(  {"error":{"b":1,"a":[true]}} )", R"({"a":[true],"b":1})"},
      {" {\"ok\":false,\"code\":\"E\"}\n", "{\"ok\":false,\"code\":\"E\"}"},
      {R"({"ok":true})", R"({"ok":true})"},
      {R"({"ok":"false"})", R"({"ok":"false"})"},
      {"[\"error\"]", "[\"error\"]"},
      {"keelstone-ctl: cannot connect\n", "keelstone-ctl: cannot connect\n"},
      {Utf16(u"Fehler", true), "Fehler"},
      {"\xFF{\"error\":\"x\"}", "\xEF\xBF\xBD{\"error\":\"x\"}"},
      {std::string(100'000, '['), std::string(100'000, '[')},
      {"", ""},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(sync_engine::reply_error(bytes), text) << bytes.substr(0, 60);
}

// ReadWriteRun turns a finished set-local-policy run into a result. An stdout overflow outranks
// exit 0, and a missing exit code means a time-out. On exit 0, stdout must be JSON with ok true
// and a version that fits in int64. Only text rejected_patterns are kept, while rejected_rule_ids
// pass through whatever their type. On failure, stderr is read: E_VERSION_CONFLICT with an integer
// current_version is a conflict, and another text code with boolean ok false is rejected with its
// text error or "". Everything else falls back to reply_error's text.
TEST(WslReplies, WriteOutcomes) {
  struct Case {
    const char* label;
    std::string out;
    std::string err;
    std::optional<int32_t> code;
    bool overflow;
    std::string result;
  };
  const Case cases[] = {
      {"applied, texts only", R"({"ok":true,"version":8,"rejected_patterns":["a",1,"b",null]})", "", 0, false,
       R"({"kind":"applied","version":8,"rejectedPatterns":["a","b"]})"},
      {"applied with rule ids of any type", R"({"ok":true,"version":-3,"rejected_rule_ids":"x"})", "", 0, false,
       R"({"kind":"applied","version":-3,"rejectedPatterns":[],"rejectedRuleIds":"x"})"},
      {"overflow wins over exit 0", R"({"ok":true,"version":1})", "", 0, true,
       R"({"kind":"spawn_failed","message":"response too large"})"},
      {"time-out", "", "", std::nullopt, false, R"({"kind":"spawn_failed","message":"timed out"})"},
      {"not JSON", "{", "", 0, false, "{\"kind\":\"spawn_failed\",\"message\":\"invalid set-local-policy response JSON: ..."},
      {"ok missing", R"({"version":1})", "", 0, false,
       R"({"kind":"spawn_failed","message":"set-local-policy response missing ok:true"})"},
      {"fractional version", R"({"ok":true,"version":1.5})", "", 0, false,
       R"({"kind":"spawn_failed","message":"set-local-policy response missing version"})"},
      {"version past 64 bits", R"({"ok":true,"version":9223372036854775808})", "", 0, false,
       R"({"kind":"spawn_failed","message":"set-local-policy response missing version"})"},
      {"version conflict", "", " {\"ok\":false,\"code\":\"E_VERSION_CONFLICT\",\"current_version\":12}\n", 1, false,
       R"({"kind":"version_conflict","currentVersion":12})"},
      {"conflict with a fractional version gives the error text", "",
       R"({"ok":false,"code":"E_VERSION_CONFLICT","current_version":12.5,"error":"stale"})", 1, false,
       R"({"kind":"spawn_failed","message":"stale"})"},
      {"conflict without error text gives the whole refusal", "",
       R"({"ok":false,"code":"E_VERSION_CONFLICT","current_version":"12"})", 1, false,
       R"({"kind":"spawn_failed","message":"{\"ok\":false,\"code\":\"E_VERSION_CONFLICT\",\"current_version\":\"12\"}"})"},
      {"other code", "", R"({"ok":false,"code":"E_RULE_INVALID","error":"bad rule"})", 1, false,
       R"({"kind":"rejected","code":"E_RULE_INVALID","error":"bad rule"})"},
      {"other code without a text error", "", R"({"ok":false,"code":"E_X","error":{"k":1}})", 1, false,
       R"({"kind":"rejected","code":"E_X","error":""})"},
      {"no ok", "", R"({"code":"E_X","error":"e"})", 1, false, R"({"kind":"spawn_failed","message":"e"})"},
      {"code not a text", "", R"({"ok":false,"code":5,"error":"e"})", 1, false,
       R"({"kind":"spawn_failed","message":"e"})"},
      {"plain text", "", "keelstone-ctl: no daemon\n", 1, false,
       R"({"kind":"spawn_failed","message":"keelstone-ctl: no daemon\n"})"},
  };
  for (const Case& c : cases) {
    runner::RunOutput output;
    output.stdout_bytes = c.out;
    output.stderr_bytes = c.err;
    output.exit_code = c.code;
    output.stdout_overflow = c.overflow;
    const std::string got = wsl_policy::ReadWriteRun(output).serialize();
    // A wanted result ending in "..." is compared only up to that point, since the JSON parser's
    // error detail follows it.
    if (c.result.size() > 3 && c.result.compare(c.result.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(got.substr(0, c.result.size() - 3), c.result.substr(0, c.result.size() - 3)) << c.label;
    } else {
      EXPECT_EQ(got, c.result) << c.label;
    }
  }
}

// The policy text is checked before any registration is read.
TEST(WslReplies, PolicyTextRefusedFirst) {
  // An array and a quoted string parse as JSON but are refused as non-objects; 100,000 open
  // brackets are reported as invalid JSON.
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", "policy_json must be a JSON object"},
      {"\"x\"", "policy_json must be a JSON object"},
      {"not json", "policy_json is not valid JSON: ..."},
      {std::string(100'000, '['), "policy_json is not valid JSON: ..."},
  };
  for (const auto& [text, error] : cases) {
    auto out = wsl_policy::set_local_policy("{A}", text, 1);
    ASSERT_FALSE(out.ok);
    // As above, a trailing "..." marks the parser detail, which is not compared.
    if (error.ends_with("...")) {
      EXPECT_EQ(out.error.substr(0, error.size() - 3), error.substr(0, error.size() - 3));
    } else {
      EXPECT_EQ(out.error, error);
    }
  }
}

// wsl_command runs System32\wsl.exe under SystemRoot, falling back to C:\Windows when the variable
// is unset, and gives the child a null stdin.
TEST(WslCommands, ShapeAndQuoting) {
  unsetenv("SystemRoot");
  wsl::Command list = wsl::wsl_command({"-l", "-v"});
  EXPECT_EQ(list.program, L"C:\\Windows\\System32\\wsl.exe");
  EXPECT_EQ(list.creation_flags, static_cast<DWORD>(0x08000000));
  EXPECT_EQ(list.in, wsl::Stdio::kNull);
  // WslPath reads SystemRoot on each call, so the change shows at once; it is unset again so later
  // code sees the fallback.
  setenv("SystemRoot", "D:\\Win", 1);
  EXPECT_EQ(wsl::WslPath(), L"D:\\Win\\System32\\wsl.exe");
  unsetenv("SystemRoot");

  // sh_command runs the text as root through /bin/sh -c in the named distribution, with the
  // 57-character kShPrefix placed in front of the script.
  EXPECT_EQ(wsl::kShPrefix.size(), 57u);
  wsl::Command sh = wsl::sh_command("My Distro", "id -u");
  const std::vector<std::string> want = {"-d", "My Distro", "-u",      "root",
                                         "-e", "/bin/sh",   "-c",      std::string(wsl::kShPrefix) + "id -u"};
  EXPECT_EQ(sh.args, want);

  // Every argument comes back whole from the splitter the started program uses.
  const std::vector<std::string> args = {"plain",      "two words",  "",          "q\"uote",     "\"",
                                         "back\\slash", "end\\",     "end\\\\",   "\\\"both\\\\\"", "tab\there",
                                         "a\\\\\"b c", "\xC3\xA9t\xC3\xA9", "new\nline", "  "};
  // A program path with a space, plus arguments with quotes, backslash runs before quotes and at
  // the end, tabs, newlines, empty and blank-only texts, and UTF-8, must all survive CommandLineOf
  // followed by CommandLineToArgvW.
  wsl::Command command;
  command.program = L"C:\\Program Files\\x.exe";
  command.args = args;
  const std::wstring line = wsl::CommandLineOf(command);
  int count = 0;
  LPWSTR* split = CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(split, nullptr);
  // The split count includes the program itself as element 0, hence one more than the arguments.
  ASSERT_EQ(count, static_cast<int>(args.size() + 1));
  EXPECT_EQ(std::wstring(split[0]), L"C:\\Program Files\\x.exe");
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(wsl::Narrow(split[i + 1]), args[i]) << args[i];
  // CommandLineToArgvW returns one allocation that is released with LocalFree.
  LocalFree(split);
  EXPECT_EQ(wsl::QuoteArgument(L"plain"), L"plain");
  // A blank forces quoting, and the trailing backslash is doubled so that it does not escape the
  // closing quote.
  EXPECT_EQ(wsl::QuoteArgument(L"a b\\"), L"\"a b\\\\\"");
  // The exit code is read as a signed 32-bit value, so 0xFFFFFFFF prints as -1.
  EXPECT_EQ(wsl::ExitText(0xFFFFFFFFu), "exit Some(-1)");
  EXPECT_EQ(wsl::ExitText(1), "exit Some(1)");
}

}  // namespace
}  // namespace keelstone::ui

namespace keelstone::ui {
namespace {

// Splits on commas, spaces, newlines and tabs into a set. The appended space flushes the last
// word, and empty pieces between separators are skipped.
std::set<std::string> Words(const std::string& text) {
  std::set<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if (c == ',' || c == ' ' || c == '\n' || c == '\t') {
      if (!word.empty()) out.insert(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

// The test distributions' root file system holds exactly the agent package's runtime
// dependencies, so the built agent runs in it as the installed package would.
TEST(WslTestRoot, PackagesAreTheAgentsDepends) {
  // Keeps the text after "Depends:" (8 characters) of the last such line in the control template;
  // a missing line leaves it empty and fails below.
  std::ifstream control(std::string(OSTRIK_SOURCE_DIR) + "/packaging/debian/control.in");
  std::string line, depends;
  while (std::getline(control, line)) {
    if (line.rfind("Depends:", 0) == 0) depends = line.substr(8);
  }
  ASSERT_FALSE(depends.empty());
  // Collects the package list, skipping empty lines and lines starting with '#'.
  std::ifstream list(std::string(OSTRIK_SOURCE_DIR) + "/tests/support/fake_wsl/rootfs-packages");
  std::string packages;
  while (std::getline(list, line)) {
    if (!line.empty() && line[0] != '#') packages += line + "\n";
  }
  // Comparing as sets ignores order, separators and repeats, so only the package words themselves
  // must match.
  EXPECT_EQ(Words(packages), Words(depends));
}

}  // namespace
}  // namespace keelstone::ui
