// test-label: service
#include "service/pipeline/policy_validation_win.h"

#include <gtest/gtest.h>

#include <string>

namespace keelstone::windows {
namespace {

using applist::Destination;
using applist::FileRule;
using applist::LocalPolicy;
using applist::NetworkRule;
using applist::ProcessRule;

const std::string kBareNote = "**\\ is added in front of a name without a folder unless the name itself starts with **";
const std::string kDriveNote = "\\??\\ is added in front of a drive path";
const std::string kUncNote = "\\\\server\\share is read as \\??\\UNC\\server\\share";

std::string Repeat(const std::string& piece, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(DriverPatternForms, NormalizeDriverPath) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"C:\\x\\y.exe", "\\??\\C:\\x\\y.exe"},
      {"z:\\", "\\??\\z:\\"},
      {"\\\\server\\share\\a", "\\??\\UNC\\server\\share\\a"},
      {"\\\\?\\C:\\x\\y.exe", "\\??\\C:\\x\\y.exe"},
      {"\\\\?\\uNc\\srv\\s", "\\??\\uNc\\srv\\s"},
      {"\\\\?\\Volume{1}\\x", "\\\\?\\Volume{1}\\x"},
      {"\\\\?\\", "\\\\?\\"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      {"\\??\\C:\\x", "\\??\\C:\\x"},
      {"C:/x/y", "C:/x/y"},
      {"rel\\x", "rel\\x"},
      {"1:\\x", "1:\\x"},
      {"C:", "C:"},
      {"", ""},
  };
  // The input is streamed after each check so that a failure names the case.
  for (const auto& c : cases) EXPECT_EQ(NormalizeDriverPath(c.in), c.out) << c.in;
}

TEST(DriverPatternForms, NormalizeDriverPattern) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"node.exe", "**\\node.exe"},
      {"**", "**"},
      {"**node.exe", "**\\**node.exe"},    // four stars in all
      {"***node.exe", "***node.exe"},      // the prefixed form would hold five
      {"?**x", "**\\?**x"},
      {"a**b", "**\\a**b"},                // no leading run: always prefixed
      {"*", "**\\*"},
      {"C:\\tools\\*.exe", "\\??\\C:\\tools\\*.exe"},
      {"", ""},
  };
  // The input is streamed after each check so that a failure names the case.
  for (const auto& c : cases) EXPECT_EQ(NormalizeDriverPattern(c.in), c.out) << c.in;
  // A leading run whose prefixed form is too long keeps the name as written.
  const std::string long_name = "**" + Repeat("a", 256);
  EXPECT_EQ(NormalizeDriverPattern(long_name), long_name);
}

// TruncateAtNul keeps the text before the first NUL. CountStars counts every '*', so "**a*" gives
// 3. IsBareFileName rejects empty text and any ':' or '/' but allows spaces. HasLeadingDoubleStar
// looks for ** only inside the leading run of ? and *.
TEST(DriverPatternForms, Primitives) {
  EXPECT_EQ(TruncateAtNul(std::string("ab\0cd", 5)), "ab");
  EXPECT_EQ(TruncateAtNul("abc"), "abc");
  EXPECT_EQ(CountStars("**a*"), 3u);
  EXPECT_FALSE(IsBareFileName(""));
  EXPECT_FALSE(IsBareFileName("a:b"));
  EXPECT_FALSE(IsBareFileName("a/b"));
  EXPECT_TRUE(IsBareFileName("a b.exe"));
  EXPECT_FALSE(HasLeadingDoubleStar("*"));
  EXPECT_FALSE(HasLeadingDoubleStar("x**"));
  EXPECT_TRUE(HasLeadingDoubleStar("?*?**x"));
  // Four-byte UTF-8 sequences count as two units, two- and three-byte ones as one.
  EXPECT_EQ(Utf16Length("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 5u);
  // The length limit is 259 units and the wildcard limit is four stars, so five stars fail even
  // though the text is short.
  EXPECT_TRUE(FitsDriverPatternLimits(Repeat("a", 259)));
  EXPECT_FALSE(FitsDriverPatternLimits(Repeat("a", 260)));
  EXPECT_FALSE(FitsDriverPatternLimits("*****"));
}

TEST(DriverPatternForms, DescribeDriverPatternProblems) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const std::string accent = "\xC3\xA9";          // one unit
  struct Case {
    std::string pattern;
    std::string problem;
  } cases[] = {
      {"node.exe", ""},
      {"", ""},
      {"a*b*c*", "has more than 2 wildcards (" + kBareNote + "; ** counts as two)"},
      {"C:\\a*b*c*", ""},
      {"C:\\**\\a*b*c*", "has more than 4 wildcards (** counts as two)"},
      {"***x", ""},  // kept as written, three stars
      {"C:\\" + Repeat("a", 252), ""},  // 255 units, 259 in the drivers' form
      {"C:\\" + Repeat("a", 253), "is longer than 255 UTF-16 units (" + kDriveNote + "; the limit is 259)"},
      {Repeat("a", 256), ""},
      {Repeat("a", 257), "is longer than 256 UTF-16 units (" + kBareNote + "; the limit is 259)"},
      {"\\\\" + Repeat("s", 251), ""},
      {"\\\\" + Repeat("s", 252), "is longer than 253 UTF-16 units (" + kUncNote + "; the limit is 259)"},
      {"\\\\." + Repeat("d", 257), "is longer than 259 UTF-16 units"},
      {"rel\\" + Repeat("a", 256), "is longer than 259 UTF-16 units"},
      {"rel\\" + Repeat("a", 255), ""},
      {"C:\\" + Repeat(emoji, 126), ""},  // 3 + 252 = 255 units
      {"C:\\" + Repeat(emoji, 126) + "a", "is longer than 255 UTF-16 units (" + kDriveNote + "; the limit is 259)"},
      {"C:\\" + Repeat(accent, 252), ""},
      // Only the text before a NUL is measured.
      {std::string("node.exe\0", 9) + Repeat("*", 9), ""},
      // Wildcards are reported before length.
      {"rel\\" + Repeat("a", 300) + "*****", "has more than 4 wildcards (** counts as two)"},
  };
  // The failure shows only the input's byte size, since several inputs are hundreds of bytes long
  // or hold a NUL.
  for (const auto& c : cases) EXPECT_EQ(DescribeDriverPatternProblems(c.pattern), c.problem) << c.pattern.size();
}

// Only id and app are set; every other field keeps its default.
ProcessRule Process(const std::string& id, const std::string& app) {
  ProcessRule rule;
  rule.id = id;
  rule.app = app;
  return rule;
}

// Only id and path are set; every other field keeps its default.
FileRule File(const std::string& id, const std::string& path) {
  FileRule rule;
  rule.id = id;
  rule.path = path;
  return rule;
}

// The rule gets exactly one destination. Ports default to 0/0, which the save-time message calls
// "any port".
NetworkRule Net(const std::string& id, Destination::Kind kind, const std::string& value, int32_t lo = 0,
                int32_t hi = 0) {
  NetworkRule rule;
  rule.id = id;
  Destination destination;
  destination.kind = kind;
  destination.value = value;
  destination.port_lo = lo;
  destination.port_hi = hi;
  rule.destinations.push_back(destination);
  return rule;
}

constexpr auto kHost = Destination::Kind::host;

// The load and save texts are the exact error each validator should write. An empty text means
// that validator should return true.
struct PolicyCase {
  const char* name;
  LocalPolicy policy;
  std::string load;  // empty: passes the load-time check
  std::string save;  // empty: passes the save-time check
};

// Every case starts at version 3 before its fill runs, so only the negative-version case tests the
// version check. The two validators agree on structural errors such as empty ids, globs or values,
// missing destinations and inverted ranges. Only the save check rejects half-open ports, '*' in
// hosts, NUL bytes, bad CIDRs and driver-pattern problems.
std::vector<PolicyCase> Cases() {
  std::vector<PolicyCase> cases;
  // fill is a generic lambda that edits the fresh policy in place before it is moved into the
  // list.
  auto add = [&](const char* name, auto fill, std::string load, std::string save) {
    LocalPolicy policy;
    policy.version = 3;
    fill(policy);
    cases.push_back({name, std::move(policy), std::move(load), std::move(save)});
  };
  add("empty", [](LocalPolicy&) {}, "", "");
  add("negative version", [](LocalPolicy& p) { p.version = -1; }, "version must be >= 0", "version must be >= 0");
  add("slot counts in the index",
      [](LocalPolicy& p) {
        // The default slot at index 0 raises no error, so the first failure is reported at index
        // 1. The index counts slots, not only real rules.
        p.process_rules.emplace_back(LocalPolicy::ProcessSlot{});
        p.process_rules.emplace_back(Process("", "x.exe"));
      },
      "process_rules[1].id is empty", "process_rules[1].id is empty");
  add("empty app", [](LocalPolicy& p) { p.process_rules.emplace_back(Process("p", "")); },
      "process_rules[0] 'p': app glob is empty", "process_rules[0] 'p': app glob is empty");
  add("process list before file list",
      [](LocalPolicy& p) {
        // This file rule also has an empty id, but the expected text names the process rule, so
        // process rules are checked first.
        p.file_rules.emplace_back(File("", "C:\\x"));
        p.process_rules.emplace_back(Process("p", ""));
      },
      "process_rules[0] 'p': app glob is empty", "process_rules[0] 'p': app glob is empty");
  add("file slot then empty id",
      [](LocalPolicy& p) {
        // The default slot at index 0 raises no error, so the first failure is reported at index
        // 1.
        p.file_rules.emplace_back(LocalPolicy::FileSlot{});
        p.file_rules.emplace_back(File("", "C:\\x"));
      },
      "file_rules[1].id is empty", "file_rules[1].id is empty");
  add("empty path", [](LocalPolicy& p) { p.file_rules.emplace_back(File("f", "")); },
      "file_rules[0] 'f': path glob is empty", "file_rules[0] 'f': path glob is empty");
  add("empty network id", [](LocalPolicy& p) { p.network_rules.emplace_back(Net("", kHost, "x")); },
      "network_rules[0].id is empty", "network_rules[0].id is empty");
  add("no destinations",
      [](LocalPolicy& p) {
        NetworkRule rule = Net("n", kHost, "x");
        rule.destinations.clear();
        p.network_rules.emplace_back(rule);
      },
      "network_rules[0] 'n': destinations must be non-empty", "network_rules[0] 'n': destinations must be non-empty");
  add("empty value",
      [](LocalPolicy& p) {
        NetworkRule rule = Net("n", kHost, "x");
        // The aggregate fields go in this order: kind, value, port_lo, port_hi, proto.
        rule.destinations.push_back(Destination{Destination::Kind::host, "", 0, 0, Destination::Proto::any});
        p.network_rules.emplace_back(rule);
      },
      "network_rules[0] 'n'.destinations[1]: value is empty", "network_rules[0] 'n'.destinations[1]: value is empty");
  add("inverted port range", [](LocalPolicy& p) { p.network_rules.emplace_back(Net("n", kHost, "x", 443, 0)); },
      "network_rules[0] 'n'.destinations[0]: port range inverted (lo > hi)",
      "network_rules[0] 'n'.destinations[0]: port range inverted (lo > hi)");
  // Port 0 with 443 passes at load time but fails at save time. The next case shows that 0/0 and
  // 1-65535 both pass.
  add("half-open port range", [](LocalPolicy& p) { p.network_rules.emplace_back(Net("n", kHost, "x", 0, 443)); }, "",
      "network_rules[0] 'n'.destinations[0]: port range mixes 0 (any) with a real port; use 0/0 for any port or "
      "1-65535 for a real range");
  add("any port and a real range",
      [](LocalPolicy& p) {
        p.network_rules.emplace_back(Net("a", kHost, "x", 0, 0));
        p.network_rules.emplace_back(Net("b", kHost, "x", 1, 65535));
      },
      "", "");
  // '?' in a hostname passes both checks; only '*' is refused, and only at save time.
  add("host with ?", [](LocalPolicy& p) { p.network_rules.emplace_back(Net("n", kHost, "a?.example")); }, "", "");
  add("host with *", [](LocalPolicy& p) { p.network_rules.emplace_back(Net("n", kHost, "*.example")); }, "",
      "network_rules[0] 'n'.destinations[0]: hostname contains wildcard '*' (not supported)");
  add("NUL in host", [](LocalPolicy& p) { p.network_rules.emplace_back(Net("n", kHost, std::string("a\0b", 3))); },
      "",
      "network_rules[0] 'n'.destinations[0]: text contains a NUL byte (the drivers stop reading a pattern at it)");
  add("bad cidr", [](LocalPolicy& p) { p.network_rules.emplace_back(Net("n", Destination::Kind::cidr, "10.0.0.0/33")); },
      "", "network_rules[0] 'n'.destinations[0]: IPv4 Cidr prefix > 32: 10.0.0.0/33");
  add("NUL in app", [](LocalPolicy& p) { p.process_rules.emplace_back(Process("p", std::string("a.exe\0", 6))); }, "",
      "process_rules[0] 'p': text contains a NUL byte (the drivers stop reading a pattern at it)");
  add("three stars in a bare app name",
      [](LocalPolicy& p) {
        // The default slot at index 0 raises no error, so the first failure is reported at index
        // 1.
        p.process_rules.emplace_back(LocalPolicy::ProcessSlot{});
        // A bare name is allowed 2 stars, and this one has 3.
        p.process_rules.emplace_back(Process("p", "a*b*c*"));
      },
      "", "process_rules[1] 'p': app has more than 2 wildcards (" + kBareNote + "; ** counts as two)");
  // The path is 3 + 253 = 256 units, one over the 255 allowed for a drive path.
  add("long file path", [](LocalPolicy& p) { p.file_rules.emplace_back(File("f", "C:\\" + Repeat("a", 253))); }, "",
      "file_rules[0] 'f': path is longer than 255 UTF-16 units (" + kDriveNote + "; the limit is 259)");
  add("NUL in path", [](LocalPolicy& p) { p.file_rules.emplace_back(File("f", std::string("C:\\\0", 4))); }, "",
      "file_rules[0] 'f': text contains a NUL byte (the drivers stop reading a pattern at it)");
  add("patterns before destinations",
      [](LocalPolicy& p) {
        // This '*' host would fail by itself, but the file rule's five stars are reported instead.
        // So the save check reviews patterns before destinations.
        p.network_rules.emplace_back(Net("n", kHost, "*.x"));
        p.file_rules.emplace_back(File("f", "*****"));
      },
      "", "file_rules[0] 'f': path has more than 4 wildcards (** counts as two)");
  return cases;
}

TEST(WindowsPolicyValidation, LoadAndSaveTexts) {
  for (const auto& c : Cases()) {
    // Presetting "stale" proves that each validator overwrites the error on success as well as on
    // failure.
    std::string error = "stale";
    EXPECT_EQ(ValidateLocalPolicyWin(c.policy, error), c.load.empty()) << c.name;
    EXPECT_EQ(error, c.load) << c.name;
    error = "stale";
    EXPECT_EQ(ValidateLocalPolicyForSaveWin(c.policy, error), c.save.empty()) << c.name;
    EXPECT_EQ(error, c.save) << c.name;
  }
}

}  // namespace
}  // namespace keelstone::windows
