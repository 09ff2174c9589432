/*
 * Exercises the local policy schema: the defaults of LocalPolicy and its rule types, how slot
 * markers and the forms_owner pointer survive copy and move, and how PublishRuleForms builds one
 * RuleMatchForms per rule entry. It also covers the helpers behind those forms: FoldPath,
 * LiteralPieces and CompileRuleForms. Proc and File build minimal rules. SamplePolicy builds a
 * policy that mixes rules with slot markers in every list, so tests can check positions. Tests
 * share no state; each one builds its own policy.
 */
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "core/local_policy_schema.h"

namespace keelstone::applist {
namespace {

// Sets only id, app and action and leaves every other field at the defaults that
// DefaultsMatchTheEmptyDocument pins, so tests compare against known values.
ProcessRule Proc(const std::string& id, const std::string& app, RuleAction action = RuleAction::allow) {
  ProcessRule r;
  r.id = id;
  r.app = app;
  r.action = action;
  return r;
}

// enabled defaults to true, so only the disabled-rule case in PublishRuleForms has to pass it.
FileRule File(const std::string& id, const std::string& path, RuleAction action = RuleAction::allow,
              bool enabled = true) {
  FileRule r;
  r.id = id;
  r.path = path;
  r.action = action;
  r.enabled = enabled;
  return r;
}

TEST(LocalPolicy, DefaultsMatchTheEmptyDocument) {
  LocalPolicy p;
  EXPECT_EQ(p.version, 0);
  EXPECT_EQ(p.default_action, "log");
  EXPECT_TRUE(p.process_rules.empty());
  EXPECT_TRUE(p.file_rules.empty());
  EXPECT_TRUE(p.network_rules.empty());
  EXPECT_TRUE(p.agents.empty());
  EXPECT_TRUE(p.file_rule_forms.empty());
  EXPECT_TRUE(p.process_rule_forms.empty());
  EXPECT_EQ(p.forms_owner, nullptr);

  // A bare process rule applies to agent "*", is enabled, allows, sends events and counts as a
  // local rule, with no field set.
  ProcessRule pr;
  EXPECT_EQ(pr.agent, "*");
  EXPECT_EQ(pr.action, RuleAction::allow);
  EXPECT_TRUE(pr.enabled);
  EXPECT_FALSE(pr.no_event);
  EXPECT_EQ(pr.source, AppListSource::local);
  FileRule fr;
  EXPECT_EQ(fr.operation, FileOperation::any);
  EXPECT_EQ(fr.source, AppListSource::local);
  Destination d;
  EXPECT_EQ(d.kind, Destination::Kind::unset);
  EXPECT_EQ(d.proto, Destination::Proto::any);
  EXPECT_EQ(d.port_lo, 0);
  EXPECT_EQ(d.port_hi, 0);
  NetworkRule nr;
  EXPECT_FALSE(nr.match_loopback);
  EXPECT_EQ(nr.source, AppListSource::local);

  // Stored values of the enumerations are part of the persisted and wire forms.
  EXPECT_EQ(static_cast<int>(RuleAction::deny), 1);
  EXPECT_EQ(static_cast<int>(FileOperation::any), 2);
  EXPECT_EQ(static_cast<int>(Destination::Kind::ip), 3);
  EXPECT_EQ(static_cast<int>(Destination::Proto::udp), 1);
  EXPECT_EQ(static_cast<int>(AppListSource::local), 2);
}

// Version 7 policy with a slot marker between two process rules, at the front of the file list and
// at the end of the network list, so each variant alternative sits at a known index.
LocalPolicy SamplePolicy() {
  LocalPolicy p;
  p.version = 7;
  p.default_action = "deny";
  p.process_rules = {Proc("p1", "/usr/bin/*"), LocalPolicy::ProcessSlot{}, Proc("p2", "curl", RuleAction::deny)};
  p.file_rules = {LocalPolicy::FileSlot{}, File("f1", "/home/*/.ssh/**", RuleAction::deny)};
  NetworkRule n;
  n.id = "n1";
  // Aggregate order is kind, value, the two port bounds, then proto; setting both bounds to 443
  // describes the single port 443.
  n.destinations.push_back({Destination::Kind::host, "example.com", 443, 443, Destination::Proto::tcp});
  p.network_rules = {n, LocalPolicy::NetworkSlot{}};
  AppListEntry agent;
  agent.name = "myagent";
  agent.source = AppListSource::local;
  p.agents = {agent};
  return p;
}

// Copy must preserve which index holds a slot and which holds a rule in every list; the checks run
// on both objects through the same pointer loop.
TEST(LocalPolicy, SlotMarkersKeepTheirPositionThroughCopyAndMove) {
  LocalPolicy original = SamplePolicy();
  LocalPolicy copy = original;
  for (const LocalPolicy* p : {&original, &copy}) {
    ASSERT_EQ(p->process_rules.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<LocalPolicy::ProcessSlot>(p->process_rules[1]));
    EXPECT_EQ(std::get<ProcessRule>(p->process_rules[2]).id, "p2");
    EXPECT_TRUE(std::holds_alternative<LocalPolicy::FileSlot>(p->file_rules[0]));
    EXPECT_TRUE(std::holds_alternative<LocalPolicy::NetworkSlot>(p->network_rules[1]));
    EXPECT_EQ(std::get<NetworkRule>(p->network_rules[0]).destinations[0].value, "example.com");
  }

  // Move construction must carry every list and scalar across; the source lists are then required
  // to be empty.
  LocalPolicy moved = std::move(copy);
  EXPECT_EQ(moved.version, 7);
  EXPECT_EQ(moved.default_action, "deny");
  EXPECT_EQ(moved.process_rules, original.process_rules);
  EXPECT_EQ(moved.file_rules, original.file_rules);
  EXPECT_EQ(moved.network_rules, original.network_rules);
  EXPECT_EQ(moved.agents, original.agents);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is specified.
  EXPECT_TRUE(copy.process_rules.empty());
  EXPECT_TRUE(copy.file_rules.empty());
  EXPECT_TRUE(copy.network_rules.empty());
  EXPECT_TRUE(copy.agents.empty());

  // Move assignment into a default-built policy must behave like move construction.
  LocalPolicy assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.process_rules, original.process_rules);
  EXPECT_TRUE(moved.process_rules.empty());
}

// Copy and move keep forms_owner pointing at the object PublishRuleForms ran on, not at
// themselves. Comparing forms_owner with a policy's own address therefore shows whether its forms
// were published on it. Republishing on moved resets the pointer to moved.
TEST(LocalPolicy, CopiesNameTheObjectTheFormsWerePublishedOn) {
  LocalPolicy source = SamplePolicy();
  PublishRuleForms(source);
  EXPECT_EQ(source.forms_owner, &source);

  LocalPolicy copy = source;
  EXPECT_EQ(copy.forms_owner, &source);
  EXPECT_EQ(copy.file_rule_forms, source.file_rule_forms);
  LocalPolicy moved = std::move(copy);
  EXPECT_EQ(moved.forms_owner, &source);

  PublishRuleForms(moved);
  EXPECT_EQ(moved.forms_owner, &moved);
}

// The forms lists run parallel to the rule lists: file_rule_forms[i] belongs to file_rules[i]
// whether that entry is a rule, a slot marker or a disabled rule.
TEST(PublishRuleForms, OneFormPerEntryAndOnlyEnabledRulesCompiled) {
  LocalPolicy p = SamplePolicy();
  // Appended at index 2, after the leading slot marker and f1.
  p.file_rules.push_back(File("off", "/tmp/**", RuleAction::deny, /*enabled=*/false));
  PublishRuleForms(p);

  ASSERT_EQ(p.file_rule_forms.size(), p.file_rules.size());
  ASSERT_EQ(p.process_rule_forms.size(), p.process_rules.size());
  EXPECT_FALSE(p.file_rule_forms[0].compiled);  // slot marker
  EXPECT_TRUE(p.file_rule_forms[1].compiled);
  EXPECT_TRUE(p.file_rule_forms[1].deny_rule);
  EXPECT_EQ(p.file_rule_forms[1].pattern, "/home/*/.ssh/**");
  EXPECT_EQ(p.file_rule_forms[2], RuleMatchForms{});  // disabled: nothing built
  EXPECT_TRUE(p.process_rule_forms[0].compiled);
  EXPECT_FALSE(p.process_rule_forms[0].deny_rule);
  EXPECT_FALSE(p.process_rule_forms[1].compiled);
  EXPECT_TRUE(p.process_rule_forms[2].deny_rule);

  // Republishing after a change replaces the lists whole.
  p.file_rules.clear();
  // Only the file forms empty out; process forms are rebuilt with three entries, one per process
  // entry including the slot.
  PublishRuleForms(p);
  EXPECT_TRUE(p.file_rule_forms.empty());
  EXPECT_EQ(p.process_rule_forms.size(), 3u);
}

// Each row gives an input, a FoldVariant and the expected output. The loop also requires the
// result never to be longer than the input in bytes for any variant, including rows where a
// sequence expands into several letters.
TEST(FoldPath, Table) {
  struct Case {
    std::string in;
    FoldVariant variant;
    std::string out;
  } cases[] = {
      {"/Users/ADMIN/Stra\xC3\x9F" "e", FoldVariant::Folded, "/users/admin/strasse"},
      {"/Users/ADMIN/Stra\xC3\x9F" "e", FoldVariant::Canonical, "/Users/ADMIN/Stra\xC3\x9F" "e"},
      {"\xE2\x84\xAA", FoldVariant::Canonical, "K"},
      {"\xE2\x84\xAA", FoldVariant::Folded, "k"},
      {"\xE2\x84\xAA", FoldVariant::Hardened, "k"},
      {"a\xCD\xBE" "b", FoldVariant::Canonical, "a;b"},
      {"\xE1\xBF\xAF", FoldVariant::Canonical, "`"},
      {"\xC5\xBF", FoldVariant::Folded, "s"},
      {"\xE1\xBA\x9E", FoldVariant::Hardened, "ss"},
      {"\xEF\xAC\x80\xEF\xAC\x83\xEF\xAC\x86", FoldVariant::Folded, "ffffist"},
      {"\xEF\xAC\x83", FoldVariant::Canonical, "\xEF\xAC\x83"},
      // Zero-width joiner is removed under Hardened only; zero-width space stays everywhere.
      {"a\xE2\x80\x8D" "b", FoldVariant::Hardened, "ab"},
      {"a\xE2\x80\x8D" "b", FoldVariant::Folded, "a\xE2\x80\x8D" "b"},
      {"a\xE2\x80\x8B" "b", FoldVariant::Hardened, "a\xE2\x80\x8B" "b"},
      {"\xE2\x80\xAE\xE2\x81\xAF\xEF\xBB\xBF" "x", FoldVariant::Hardened, "x"},
      {"\xC4\xB1", FoldVariant::Hardened, "i"},
      {"\xC4\xB1", FoldVariant::Folded, "\xC4\xB1"},
      // Truncated and stray bytes pass through.
      {"ab\xC3", FoldVariant::Folded, "ab\xC3"},
      {"\xE2\x84", FoldVariant::Folded, "\xE2\x84"},
      {"\x9F\xC3", FoldVariant::Folded, "\x9F\xC3"},
      {std::string("A\0B", 3), FoldVariant::Folded, std::string("a\0b", 3)},
      {"", FoldVariant::Hardened, ""},
  };
  // The variant is printed as its number so a failing row shows which rendering broke.
  for (const Case& c : cases) {
    const std::string got = FoldPath(c.in, c.variant);
    EXPECT_EQ(got, c.out) << "variant " << int(c.variant);
    EXPECT_LE(got.size(), c.in.size());
  }
}

// LiteralPieces splits a glob at wildcards and returns the literal runs longest first, dropping a
// run found inside one already kept.
TEST(LiteralPieces, LongestFirstAndContainedRunsDropped) {
  // The runs are "/node_modules/", "/" and ".js". The lone "/" occurs inside the first run and is
  // dropped, leaving two pieces.
  auto pieces = LiteralPieces("/node_modules/**/*.js");
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].text, "/node_modules/");
  EXPECT_EQ(pieces[1].text, ".js");

  EXPECT_TRUE(LiteralPieces("").empty());
  // A pattern made only of wildcards has no literal run.
  EXPECT_TRUE(LiteralPieces("**?*").empty());
  // Runs are ab, ab and xyz. xyz is longest and comes first, then the first ab.
  pieces = LiteralPieces("ab*ab*xyz");
  ASSERT_EQ(pieces.size(), 2u);  // equal-length runs keep their order; the repeat is dropped
  EXPECT_EQ(pieces[0].text, "xyz");
  EXPECT_EQ(pieces[1].text, "ab");
  pieces = LiteralPieces("plain");
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].text, "plain");
}

// anchor is an offset into the piece's text chosen by byte rarity. A one-byte piece can only
// anchor at 0; the other expected offsets follow the ranking kept in the library.
TEST(LiteralPieces, AnchorIsTheRarestByteLaterOnTies) {
  EXPECT_EQ(LiteralPieces("abc")[0].anchor, 1u);
  EXPECT_EQ(LiteralPieces("ABC")[0].anchor, 2u);
  EXPECT_EQ(LiteralPieces("/./")[0].anchor, 1u);
  EXPECT_EQ(LiteralPieces("zq")[0].anchor, 0u);
  EXPECT_EQ(LiteralPieces("a")[0].anchor, 0u);
}

// Arguments are the pattern, whether the rule is enabled and whether it denies. A disabled rule
// yields default forms, even for a deny rule.
TEST(CompileRuleForms, FlagsAndRenderings) {
  RuleMatchForms off = CompileRuleForms("/tmp/x", false, true);
  EXPECT_EQ(off, RuleMatchForms{});

  // An allow rule gets raw, canonical and folded globs but no hardened glob. Of the three, only
  // the folded glob lowercases the pattern here.
  RuleMatchForms allow = CompileRuleForms("/Tmp/*.log", true, false);
  EXPECT_TRUE(allow.compiled);
  EXPECT_FALSE(allow.deny_rule);
  EXPECT_FALSE(allow.fold_unsafe);
  EXPECT_TRUE(allow.ascii_simple);
  EXPECT_EQ(allow.glob_raw, CompileSegGlob("/Tmp/*.log"));
  EXPECT_EQ(allow.glob_canonical, CompileSegGlob("/Tmp/*.log"));
  EXPECT_EQ(allow.glob_folded, CompileSegGlob("/tmp/*.log"));
  EXPECT_TRUE(allow.glob_hardened.tokens.empty());
  EXPECT_TRUE(allow.pieces_raw.empty());  // single stars only

  // A deny rule also gets hardened forms. The trailing multibyte sequence is removed only in the
  // hardened glob and pieces, and only the raw pieces keep the capital X.
  RuleMatchForms deny = CompileRuleForms("/home/**/X\xE2\x80\x8D", true, true);
  EXPECT_TRUE(deny.deny_rule);
  EXPECT_FALSE(deny.fold_unsafe);
  EXPECT_FALSE(deny.ascii_simple);
  EXPECT_EQ(deny.glob_hardened, CompileSegGlob("/home/**/x"));
  ASSERT_EQ(deny.pieces_hardened.size(), 2u);
  EXPECT_EQ(deny.pieces_hardened[0].text, "/home/");
  EXPECT_EQ(deny.pieces_hardened[1].text, "/x");
  EXPECT_EQ(deny.pieces_folded[1].text, "/x\xE2\x80\x8D");
  EXPECT_EQ(deny.pieces_raw[1].text, "/X\xE2\x80\x8D");

  // A pattern whose literal run is followed only by ** gets no raw pieces, while a ** between two
  // literals gives some.
  EXPECT_TRUE(CompileRuleForms("/home/**", true, true).pieces_raw.empty());
  EXPECT_FALSE(CompileRuleForms("a**b", true, false).pieces_raw.empty());

  // A ? wildcard makes the forms fold_unsafe and not ascii_simple. A well-formed non-ASCII
  // sequence only clears ascii_simple.
  RuleMatchForms q = CompileRuleForms("/tmp/?", true, false);
  EXPECT_TRUE(q.fold_unsafe);
  EXPECT_FALSE(q.ascii_simple);
  RuleMatchForms e = CompileRuleForms("/tmp/\xC3\xA9", true, false);
  EXPECT_FALSE(e.fold_unsafe);
  EXPECT_FALSE(e.ascii_simple);
  // An empty pattern still compiles, to a glob with no tokens, and counts as ASCII.
  RuleMatchForms empty = CompileRuleForms("", true, false);
  EXPECT_TRUE(empty.compiled);
  EXPECT_FALSE(empty.fold_unsafe);
  EXPECT_TRUE(empty.ascii_simple);
  EXPECT_TRUE(empty.glob_raw.tokens.empty());
}

// Every malformed UTF-8 sequence in the bad list makes a pattern fold_unsafe. Each well-formed
// two-, three- or four-byte sequence in the good list does not.
TEST(CompileRuleForms, MalformedUtf8IsFoldUnsafe) {
  const char* bad[] = {
      "\xC3",              // truncated
      "\xC0\x80",          // overlong two-byte lead
      "\xE0\x80\x80",      // overlong three-byte
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF0\x80\x80\x80",  // overlong four-byte
      "\x80",              // stray continuation
      "\xE2\x82x",         // bad continuation
  };
  // The pattern is streamed with the failure so the offending bytes appear in the message.
  for (const char* p : bad) EXPECT_TRUE(CompileRuleForms(p, true, false).fold_unsafe) << p;
  const char* good[] = {"\xC2\x80", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"};
  for (const char* p : good) EXPECT_FALSE(CompileRuleForms(p, true, false).fold_unsafe) << p;
}

}  // namespace
}  // namespace keelstone::applist
