// test-label: service
// The command line of ostrikctl: every flag check and verb rule in order, the built bodies, and
// the payload readers and check on real files of a machine prefix.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "compat/win32/machine_prefix.h"
#include "ctl/ctl_args.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::ctl::CtlArgs;
using keelstone::ctl::IsWellFormedJsonObject;
using keelstone::ctl::ParseCtlArgs;

// Puts a program path in front as argv[0] and ends the pointer array with a null, as a real
// command line has. The count passed leaves that null out. The pointers borrow from `args`, which
// lives until ParseCtlArgs returns.
CtlArgs Parse(std::vector<std::wstring> args) {
  args.insert(args.begin(), L"C:\\Program Files\\Ostrik\\ostrikctl.exe");
  std::vector<const wchar_t*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return ParseCtlArgs(static_cast<int>(args.size()), argv.data());
}

// What one parse came to: "help", "error <code>: <message>", or the request's verb and body.
std::string Outcome(const CtlArgs& a) {
  // Help is checked before error, so a parse that both asked for help and failed shows as "help".
  // "verified" follows any body: set-local-policy with a hash and a file comes out as
  // "set-local-policy verified".
  if (a.show_help) return "help";
  if (a.is_error) return "error " + std::to_string(a.exit_code) + ": " + a.error_message;
  std::string out = a.verb;
  if (a.has_body) out += " body " + a.body;
  if (a.verified_read) out += " verified";
  return out;
}

// One table case: the arguments after the program path, and the text Outcome must give for them.
struct Row {
  std::vector<std::wstring> args;
  std::string outcome;
};

// Checks every row, not stopping at the first mismatch, so one run lists all the rows that differ.
void RunTable(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    std::string shown;
    // Builds a label for a failing row by narrowing each wide character to a char, so it is exact
    // only for ASCII arguments; it never feeds the comparison.
    for (const auto& a : row.args) shown += " [" + std::string(a.begin(), a.end()) + "]";
    EXPECT_EQ(Outcome(Parse(row.args)), row.outcome) << shown;
  }
}

// The rows show that a help flag ends parsing only when it comes before any bad argument: "--help
// --bogus" is help, but "status --bogus --help" fails on "--bogus". Verbs match case-sensitively
// ("Status" is unknown). Every usage error here has exit code 2.
TEST(ParseCtlArgs, VerbAndHelp) {
  RunTable({
      {{}, "error 2: no verb specified"},
      {{L"--help"}, "help"},
      {{L"-h"}, "help"},
      {{L"/?"}, "help"},
      {{L"--help", L"--bogus"}, "help"},
      {{L""}, "error 2: verb is empty"},
      {{L"Status"}, "error 2: unknown verb 'Status'"},
      {{L"--stdin"}, "error 2: unknown verb '--stdin'"},
      {{L"status"}, "status"},
      {{L"status", L"--help"}, "help"},
      {{L"status", L"-h", L"--bogus"}, "help"},
      {{L"status", L"--bogus", L"--help"}, "error 2: unknown argument '--bogus'"},
      {{L"status", L"--File", L"x"}, "error 2: unknown argument '--File'"},
      {{L"status", L"--file=x"}, "error 2: unknown argument '--file=x'"},
      // A flag's value is taken whatever it looks like, help flags included.
      {{L"status", L"--expected-hash", L"--help"}, "error 2: --expected-hash must be a hex string ([0-9a-fA-F]+)"},
      {{L"tail-events"}, "tail-events"},
      {{L"rule-library-ack-notice"}, "rule-library-ack-notice body {}"},
      // An argument that is not valid text converts to empty text.
      {{L"status", std::wstring(1, static_cast<wchar_t>(0xD800))}, "error 2: unknown argument ''"},
  });
}

// Each row trips one check, and the order shows which check fires first. "--stdin --file C:\a" and
// "--file C:\a --stdin" both report mutual exclusion. 2147483647 is accepted and 2147483648 is out
// of range, even with many leading zeros. Yet "--days 0365" is refused, while "--days 007" is
// accepted in the next test.
TEST(ParseCtlArgs, EveryFlagCheckInOrder) {
  RunTable({
      {{L"status", L"--file"}, "error 2: --file requires a path argument"},
      {{L"status", L"--file", L"C:\\a", L"--file", L"C:\\b"}, "error 2: --file specified more than once"},
      {{L"status", L"--stdin", L"--file", L"C:\\a"}, "error 2: --file and --stdin are mutually exclusive"},
      {{L"status", L"--file", L""}, "error 2: --file path is empty"},
      {{L"status", L"--stdin", L"--stdin"}, "error 2: --stdin specified more than once"},
      {{L"status", L"--file", L"C:\\a", L"--stdin"}, "error 2: --file and --stdin are mutually exclusive"},
      {{L"status", L"--expected-hash"}, "error 2: --expected-hash requires a hex argument"},
      {{L"status", L"--expected-hash", L"ab", L"--expected-hash", L"cd"},
       "error 2: --expected-hash specified more than once"},
      {{L"status", L"--expected-hash", L""}, "error 2: --expected-hash value is empty"},
      {{L"status", L"--expected-hash", L"abg"}, "error 2: --expected-hash must be a hex string ([0-9a-fA-F]+)"},
      {{L"status", L"--expected-hash", L"aBc9"}, "status"},
      {{L"status", L"--expected-version"}, "error 2: --expected-version requires an integer argument"},
      {{L"status", L"--expected-version", L"1", L"--expected-version", L"1"},
       "error 2: --expected-version specified more than once"},
      {{L"status", L"--expected-version", L""}, "error 2: --expected-version value is empty"},
      {{L"status", L"--expected-version", L"-1"}, "error 2: --expected-version must be a non-negative integer"},
      {{L"status", L"--expected-version", L"+1"}, "error 2: --expected-version must be a non-negative integer"},
      {{L"status", L"--expected-version", L"99999999999x"}, "error 2: --expected-version must be a non-negative integer"},
      {{L"status", L"--expected-version", L"2147483648"}, "error 2: --expected-version out of range (exceeds INT_MAX)"},
      {{L"status", L"--expected-version", L"99999999999999999999999"},
       "error 2: --expected-version out of range (exceeds INT_MAX)"},
      {{L"status", L"--expected-version", L"2147483647"}, "status"},
      {{L"status", L"--expected-version", L"0000000000002147483647"}, "status"},
      {{L"status", L"--runner"}, "error 2: --runner is only valid with install-update"},
      {{L"status", L"--days", L"5"}, "error 2: --days is only valid with set-event-retention"},
      {{L"set-event-retention", L"--days"}, "error 2: --days requires an integer argument"},
      {{L"set-event-retention", L"--days", L"5", L"--days", L"6"}, "error 2: --days specified more than once"},
      {{L"set-event-retention", L"--days", L"0"}, "error 2: --days must be an integer from 1 to 365"},
      {{L"set-event-retention", L"--days", L"366"}, "error 2: --days must be an integer from 1 to 365"},
      {{L"set-event-retention", L"--days", L"0365"}, "error 2: --days must be an integer from 1 to 365"},
      {{L"set-event-retention", L"--days", L" 5"}, "error 2: --days must be an integer from 1 to 365"},
      {{L"set-event-retention", L"--days", L"+5"}, "error 2: --days must be an integer from 1 to 365"},
      {{L"set-event-retention", L"--days", L""}, "error 2: --days must be an integer from 1 to 365"},
      {{L"status", L"--update-check", L"on"}, "error 2: --update-check is only valid with set-update-settings"},
      {{L"status", L"--usage-ping", L"on"}, "error 2: --usage-ping is only valid with set-update-settings"},
      {{L"set-update-settings", L"--usage-ping"}, "error 2: --usage-ping requires on or off"},
      {{L"set-update-settings", L"--update-check", L"on", L"--update-check", L"on"},
       "error 2: --update-check specified more than once"},
      {{L"set-update-settings", L"--update-check", L"ON"}, "error 2: --update-check must be on or off"},
      {{L"status", L"--minutes", L"5"}, "error 2: --minutes is only valid with break-glass"},
      {{L"break-glass", L"--minutes"}, "error 2: --minutes requires an integer argument"},
      {{L"break-glass", L"--minutes", L"5", L"--minutes", L"5"}, "error 2: --minutes specified more than once"},
      {{L"break-glass", L"--minutes", L"0"}, "error 2: --minutes must be an integer from 1 to 240"},
      {{L"break-glass", L"--minutes", L"241"}, "error 2: --minutes must be an integer from 1 to 240"},
      {{L"status", L"--default", L"5"}, "error 2: --default is only valid with set-break-glass-settings"},
      {{L"set-break-glass-settings", L"--default"}, "error 2: --default requires an integer argument"},
      {{L"set-break-glass-settings", L"--default", L"5", L"--default", L"5"},
       "error 2: --default specified more than once"},
      {{L"set-break-glass-settings", L"--default", L"0"}, "error 2: --default must be an integer from 1 to 240"},
      {{L"status", L"--max", L"5"}, "error 2: --max is only valid with set-break-glass-settings"},
      {{L"set-break-glass-settings", L"--max"}, "error 2: --max requires an integer argument"},
      {{L"set-break-glass-settings", L"--max", L"5", L"--max", L"5"}, "error 2: --max specified more than once"},
      // The flag's own bound comes before the verb rules.
      {{L"set-break-glass-settings", L"--default", L"30", L"--max", L"4"},
       "error 2: --max must be an integer from 5 to 240"},
      {{L"status", L"--request", L"0123456789abcdef"},
       "error 2: --request is only valid with rule-library-get/fetch/add/remove/set-mode"},
      {{L"rule-library-fetch", L"--request"}, "error 2: --request requires a 16-hex-digit id"},
      {{L"rule-library-fetch", L"--request", L"0123456789abcdef", L"--request", L"0123456789abcdef"},
       "error 2: --request specified more than once"},
      {{L"rule-library-fetch", L"--request", L"0123456789ABCDEF"},
       "error 2: --request must be 16 lowercase hex characters"},
      {{L"rule-library-fetch", L"--request", L"0123456789abcde"},
       "error 2: --request must be 16 lowercase hex characters"},
      {{L"rule-library-get", L"--group", L"g"}, "error 2: --group is only valid with rule-library-add/remove/reset-preview"},
      {{L"rule-library-add", L"--group"}, "error 2: --group requires a group key"},
      {{L"rule-library-add", L"--group", L"a", L"--group", L"b"}, "error 2: --group specified more than once"},
      {{L"rule-library-add", L"--group", L"Dev_Tools"}, "error 2: --group must be 1-64 characters of [a-z0-9-]"},
      {{L"rule-library-add", L"--group", std::wstring(65, L'a')},
       "error 2: --group must be 1-64 characters of [a-z0-9-]"},
      {{L"rule-library-add", L"--mode", L"ignore"}, "error 2: --mode is only valid with rule-library-set-mode"},
      {{L"rule-library-set-mode", L"--mode"}, "error 2: --mode requires add_on, add_off or ignore"},
      {{L"rule-library-set-mode", L"--mode", L"ignore", L"--mode", L"ignore"},
       "error 2: --mode specified more than once"},
      {{L"rule-library-set-mode", L"--mode", L"Ignore"}, "error 2: --mode must be add_on, add_off or ignore"},
      {{L"rule-library-add", L"--include-edited"}, "error 2: --include-edited is only valid with rule-library-remove"},
      {{L"rule-library-remove", L"--include-edited", L"--include-edited"},
       "error 2: --include-edited specified more than once"},
  });
}

TEST(ParseCtlArgs, VerbRulesAndBuiltBodies) {
  // The only form --request accepts: 16 lowercase hex digits, as the previous test's refusals of
  // upper case and of 15 digits show.
  const std::wstring id = L"0123456789abcdef";
  // Bodies use a fixed key order whatever the flag order: "--max 30 --default 30" still gives
  // default_minutes before max_minutes. Numbers are rewritten without leading zeros ("007" becomes
  // 7). Flag-only verbs refuse any payload flag, including --expected-hash and --expected-version.
  RunTable({
      {{L"break-glass"}, "break-glass"},
      {{L"break-glass", L"--minutes", L"240"}, "break-glass body {\"minutes\":240}"},
      {{L"break-glass", L"--minutes", L"007"}, "break-glass body {\"minutes\":7}"},
      {{L"break-glass", L"--minutes", L"5", L"--stdin"}, "error 2: break-glass takes --minutes, not a payload"},
      {{L"set-break-glass-settings", L"--default", L"30"},
       "error 2: set-break-glass-settings requires --default D --max M"},
      {{L"set-break-glass-settings", L"--default", L"30", L"--max", L"60", L"--file", L"C:\\p"},
       "error 2: set-break-glass-settings takes --default/--max, not a payload"},
      {{L"set-break-glass-settings", L"--default", L"30", L"--max", L"15"}, "error 2: --default cannot exceed --max"},
      {{L"set-break-glass-settings", L"--max", L"30", L"--default", L"30"},
       "set-break-glass-settings body {\"default_minutes\":30,\"max_minutes\":30}"},
      {{L"set-event-retention"}, "error 2: set-event-retention requires --days N"},
      {{L"set-event-retention", L"--stdin", L"--days", L"7"}, "error 2: set-event-retention takes --days, not a payload"},
      {{L"set-event-retention", L"--days", L"007"}, "set-event-retention body {\"days\":7}"},
      {{L"set-update-settings", L"--update-check", L"on"},
       "error 2: set-update-settings requires --update-check on|off and --usage-ping on|off"},
      {{L"set-update-settings", L"--update-check", L"on", L"--usage-ping", L"off", L"--stdin"},
       "error 2: set-update-settings takes flags, not a payload"},
      {{L"set-update-settings", L"--usage-ping", L"off", L"--update-check", L"on"},
       "set-update-settings body {\"update_check_enabled\":true,\"usage_ping_enabled\":false}"},
      {{L"rule-library-get"}, "rule-library-get body {}"},
      {{L"rule-library-get", L"--request", id}, "rule-library-get body {\"request_id\":\"0123456789abcdef\"}"},
      {{L"rule-library-get", L"--expected-hash", L"ab"}, "error 2: rule-library-get takes flags, not a payload"},
      {{L"rule-library-get", L"--expected-version", L"3"}, "error 2: rule-library-get takes flags, not a payload"},
      {{L"rule-library-add", L"--stdin"}, "error 2: rule-library-add takes flags, not a payload"},
      {{L"rule-library-fetch"}, "error 2: rule-library-fetch requires --request <16 hex>"},
      {{L"rule-library-add", L"--group", L"dev"}, "error 2: rule-library-add requires --request <16 hex>"},
      {{L"rule-library-remove", L"--request", id}, "error 2: rule-library-remove requires --group <key>"},
      {{L"rule-library-reset-preview"}, "error 2: rule-library-reset-preview requires --group <key>"},
      {{L"rule-library-set-mode", L"--request", id},
       "error 2: rule-library-set-mode requires --mode add_on|add_off|ignore"},
      {{L"rule-library-remove", L"--include-edited", L"--group", L"dev-tools", L"--request", id},
       "rule-library-remove body {\"request_id\":\"0123456789abcdef\",\"group\":\"dev-tools\",\"include_edited\":true}"},
      {{L"rule-library-set-mode", L"--mode", L"add_off", L"--request", id},
       "rule-library-set-mode body {\"request_id\":\"0123456789abcdef\",\"mode\":\"add_off\"}"},
      {{L"rule-library-reset-preview", L"--group", L"g-1"}, "rule-library-reset-preview body {\"group\":\"g-1\"}"},
      {{L"set-local-policy", L"--file", L"C:\\missing.json"},
       "error 2: set-local-policy --file requires --expected-hash (the elevated reader verifies content integrity)"},
      // With the hash nothing is read while parsing: the file need not exist.
      {{L"set-local-policy", L"--expected-hash", L"AB", L"--file", L"C:\\missing.json"}, "set-local-policy verified"},
      {{L"install-update", L"--runner"}, "install-update"},
  });
  // Checks the parsed fields directly. The path keeps its non-ASCII wide text. The hash keeps its
  // case ("Ab01"), because case is folded only when VerifyPolicyFileElevated compares it. "0042"
  // becomes 42. has_body stays false because the body is filled only after the elevated verified
  // read.
  CtlArgs a = Parse({L"set-local-policy", L"--file", L"C:\\p\u00e9.json", L"--expected-hash", L"Ab01",
                     L"--expected-version", L"0042"});
  EXPECT_EQ(a.policy_file_path, L"C:\\p\u00e9.json");
  EXPECT_EQ(a.expected_hash, "Ab01");
  EXPECT_TRUE(a.has_expected_version);
  EXPECT_EQ(a.expected_version, 42);
  EXPECT_FALSE(a.has_body);
}

// Points the machine root at a temporary folder, so that "C:\name" arguments resolve to files
// under its "c" subfolder. SetUp creates that subfolder. TearDown clears the override so no later
// test reads from this folder.
class PayloadFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    ASSERT_TRUE(keelstone::win32::MakeDirectories(Native("")));
  }
  void TearDown() override { keelstone::win32::SetMachineRootForTesting(""); }
  // The host path where a file named in the tests as "C:\<name>" lands: the "c" subfolder of the
  // temporary folder.
  std::string Native(const std::string& name) const { return (dir_.Path() / "c" / name).string(); }
  void Write(const std::string& name, const std::string& bytes) { keelstone::test::WriteFile(Native(name), bytes); }

  keelstone::test::TempDir dir_;
};

// Builds a JSON object exactly `total` bytes long. The head is 8 bytes and the tail 2, so
// Padded(1048576) holds 1048566 'x' characters. `total` must be at least 10, or the unsigned
// subtraction wraps.
std::string Padded(size_t total) {
  const std::string head = "{\"pad\":\"";
  const std::string tail = "\"}";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

// Payload files are read whole or not at all. 1048576 bytes is accepted and 1048577 refused with
// code 7. A symbolic link is refused as a reparse point even though it leads to a good file.
// "C:\OK.JSON" finds ok.json, so the name lookup ignores case. Read failures give 7, while bytes
// that read fine but are not a JSON object give 8.
TEST_F(PayloadFiles, FilesAreReadWholeOrRefused) {
  Write("ok.json", "{\"limit\":5}\n");
  Write("empty.json", "");
  Write("array.json", "[1]");
  Write("limit.json", Padded(1048576));
  Write("over.json", Padded(1048577));
  // The link is made with the host's own call, with ok.json as its target. This makes the
  // "link.json" row prove that the link itself is refused.
  ASSERT_EQ(symlink(Native("ok.json").c_str(), Native("link.json").c_str()), 0);
  RunTable({
      {{L"get-events", L"--file", L"C:\\ok.json"}, "get-events body {\"limit\":5}\n"},
      {{L"get-events", L"--file", L"C:\\OK.JSON"}, "get-events body {\"limit\":5}\n"},
      {{L"status", L"--file", L"C:\\empty.json"}, "error 8: payload bytes are not a well-formed JSON object"},
      {{L"status", L"--file", L"C:\\array.json"}, "error 8: payload bytes are not a well-formed JSON object"},
      {{L"status", L"--file", L"C:\\over.json"},
       "error 7: --file read failed: payload too large (1048577 bytes > 1048576 limit)"},
      {{L"status", L"--file", L"C:\\link.json"},
       "error 7: --file read failed: path is a reparse point (symlink/junction); refused"},
      {{L"status", L"--file", L"C:\\nope.json"}, "error 7: --file read failed: CreateFileW failed (err=2) for C:\\nope.json"},
  });
  // The file at the limit is checked outside the table: its 1 MiB body would be part of the
  // outcome text, so only its size is compared.
  CtlArgs limit = Parse({L"status", L"--file", L"C:\\limit.json"});
  EXPECT_FALSE(limit.is_error) << limit.error_message;
  EXPECT_EQ(limit.body.size(), 1048576u);
  // A long path is cut with the message, not written past it.
  const std::wstring long_name = L"C:\\" + std::wstring(400, L'n');
  CtlArgs cut = Parse({L"status", L"--file", long_name});
  EXPECT_EQ(cut.exit_code, 7);
  // The message keeps the 20-character prefix plus 255 characters of the rest, 275 in all, however
  // long the path is.
  EXPECT_EQ(cut.error_message.size(), std::string("--file read failed: ").size() + 255);
}

// Only strict JSON passes, with exactly one top-level object and nothing but JSON white space
// around it. A byte-order mark, form feed, comments, trailing commas, leading zeros, NaN, single
// quotes, raw control or NUL bytes and invalid UTF-8 are all refused. A 30-digit integer is
// accepted, but 1e400 is not. 100000 nested arrays pass, while 100000 unclosed braces fail.
TEST(IsWellFormedJsonObject, AcceptsExactlyOneObject) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The NUL cases pass an explicit length, so the embedded zero byte stays part of the text under
  // test.
  const std::vector<Case> cases = {
      {"{}", true},
      {" \t\r\n{\"a\":[1,2.5e3,-0,true,null,\"\\u00e9\"]} \n", true},
      {"{\"n\":123456789012345678901234567890}", true},
      // Beyond the range of a double: the service's parser refuses it too, so it is not sent.
      {"{\"n\":1e400}", false},
      {"{\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + "}", true},
      {"{\"k\":\"caf\xC3\xA9\"}", true},
      {"", false},
      {" ", false},
      {"[]", false},
      {"\"{}\"", false},
      {"null", false},
      {"{} {}", false},
      {"{}x", false},
      {"{\"a\":1,}", false},
      {"{/*c*/}", false},
      {"{\"a\":NaN}", false},
      {"{\"a\":01}", false},
      {"{'a':1}", false},
      {std::string("{}\0", 3), false},
      {std::string("{\"a\":\"\0\"}", 9), false},
      {"{\"a\":\"\x01\"}", false},
      {"{\"a\":\"\xff\"}", false},
      {"\xEF\xBB\xBF{}", false},
      {std::string(100000, '{'), false},
      {"{\f}", false},
  };
  // Only the first 60 characters label a failure, which keeps the 100000-character cases readable.
  for (const Case& c : cases) EXPECT_EQ(IsWellFormedJsonObject(c.text), c.ok) << c.text.substr(0, 60);
}

}  // namespace
