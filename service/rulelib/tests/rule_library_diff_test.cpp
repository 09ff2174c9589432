// test-label: service
#include "service/rulelib/rule_library_diff.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/rulelib/canonical_rule_json.h"

namespace keelstone::rule_library {
namespace {

// The text carries enabled and source, and the canonical form drops both, so entries differing
// only in enabled differ in text but share a canonical form, while a different app changes the
// canonical form and counts as an edit.
RuleEntry Rule(const std::string& id, const std::string& app = "a.exe", bool enabled = true) {
  RuleEntry entry;
  entry.id = id;
  entry.text = "{\"id\":\"" + id + "\",\"app\":\"" + app + "\",\"action\":\"deny\",\"enabled\":" +
               (enabled ? "true" : "false") + ",\"source\":\"vendor\"}";
  entry.canonical = CanonicalRuleJson(entry.text);
  entry.enabled = enabled;
  return entry;
}

// Groups default to process_rules, so most helpers here touch only that list.
CatalogGroup Group(const std::string& key, std::vector<RuleEntry> rules,
                   RuleList list = RuleList::process_rules) {
  CatalogGroup group;
  group.key = key;
  group.label = "Label " + key;
  group.list = list;
  group.rules = std::move(rules);
  return group;
}

RuleCatalog Catalog(std::vector<CatalogGroup> groups) {
  RuleCatalog catalog;
  catalog.groups = std::move(groups);
  return catalog;
}

std::vector<std::string> Ids(const std::vector<RuleEntry>& list) {
  std::vector<std::string> ids;
  for (const RuleEntry& entry : list) ids.push_back(entry.id);
  return ids;
}

// Only the process_rules list is set; the other lists stay empty.
PolicyRuleSet Processes(std::vector<RuleEntry> entries) {
  PolicyRuleSet rules;
  rules[RuleList::process_rules] = std::move(entries);
  return rules;
}

// Passes while the process list holds at most count entries, otherwise reports "too many"; count
// is captured by value, so the returned check outlives this call.
LimitCheck AtMost(size_t count) {
  return [count](const PolicyRuleSet& rules, std::string& message) {
    if (rules[RuleList::process_rules].size() <= count) return true;
    message = "too many";
    return false;
  };
}

// Group a holds a1 and a2, group b holds b1, all enabled process rules.
const RuleCatalog kTwo = Catalog({Group("a", {Rule("a1"), Rule("a2")}), Group("b", {Rule("b1")})});

// DiffGroup sets added when any of the group's ids appears in the same list, missing to the count
// of its rules absent there, and edited to present entries whose canonical form differs; in these
// cases differs is set only when added with something missing or edited. The placeholder with an
// empty id matches nothing.
TEST(RuleLibraryDiffTest, DiffGroup) {
  const CatalogGroup three = Group("g", {Rule("g1"), Rule("g2"), Rule("g3")});
  struct Case {
    const char* name;
    PolicyRuleSet rules;
    bool added, differs;
    uint64_t missing;
    std::vector<std::string> edited;
  } cases[] = {
      {"absent", Processes({Rule("user")}), false, false, 3, {}},
      {"one of three", Processes({Rule("g2")}), true, true, 2, {}},
      {"all, enabled and source differ only", Processes({Rule("g1", "a.exe", false), Rule("g2"), Rule("g3")}), true, false, 0, {}},
      {"one edited", Processes({Rule("g1"), Rule("g2", "b.exe"), Rule("g3")}), true, true, 0, {"g2"}},
      {"placeholder never belongs", Processes({RuleEntry{"", "{}", "{}", true}}), false, false, 3, {}},
  };
  for (const Case& c : cases) {
    const GroupDiff diff = DiffGroup(three, c.rules);
    EXPECT_EQ(diff.key, "g");
    EXPECT_EQ(diff.added, c.added) << c.name;
    EXPECT_EQ(diff.differs, c.differs) << c.name;
    EXPECT_EQ(diff.missing, c.missing) << c.name;
    EXPECT_EQ(Ids(diff.edited), c.edited) << c.name;
  }
  // A rule of another list with the same id does not count.
  PolicyRuleSet other;
  // g1 in file_rules does not make a process_rules group added: matching is per list.
  other[RuleList::file_rules] = {Rule("g1")};
  EXPECT_FALSE(DiffGroup(three, other).added);
  // One diff per catalogue group in catalogue order, so index 1 is group b, added through b1.
  EXPECT_EQ(DiffAllGroups(kTwo, Processes({Rule("b1")})).size(), 2u);
  EXPECT_TRUE(DiffAllGroups(kTwo, Processes({Rule("b1")}))[1].added);
}

TEST(RuleLibraryDiffTest, AddRemoveReset) {
  const ProcessedSet none;
  // The group's rules go in ahead of the user's entry, and their list/id keys are recorded as
  // processed.
  GroupEditResult r = AddGroup(kTwo, Processes({Rule("user")}), none, "a", {});
  EXPECT_EQ(r.status, GroupEditStatus::ok);
  EXPECT_EQ(Ids(r.rules[RuleList::process_rules]), (std::vector<std::string>{"a1", "a2", "user"}));
  EXPECT_EQ(r.processed, (ProcessedSet{"process_rules/a1", "process_rules/a2"}));

  EXPECT_EQ(AddGroup(kTwo, r.rules, none, "a", {}).status, GroupEditStatus::already_added);
  EXPECT_EQ(AddGroup(kTwo, r.rules, none, "zz", {}).status, GroupEditStatus::unknown_group);
  // a's two rules plus the user's make 3, over the limit of 2, so the call refuses, passes on the
  // check's message and returns the rules as given.
  r = AddGroup(kTwo, Processes({Rule("user")}), none, "a", AtMost(2));
  EXPECT_EQ(r.status, GroupEditStatus::over_capacity);
  EXPECT_EQ(r.message, "too many");
  EXPECT_EQ(Ids(r.rules[RuleList::process_rules]), (std::vector<std::string>{"user"}));

  // x and y belong to the user, a1 matches the catalogue and a2 has been edited to b.exe.
  const PolicyRuleSet edited = Processes({Rule("x"), Rule("a2", "b.exe"), Rule("y"), Rule("a1")});
  const ProcessedSet seen{"process_rules/a1"};
  // Removing a group with an edited member needs the confirm flag set.
  EXPECT_EQ(RemoveGroup(kTwo, edited, seen, "a", false).status, GroupEditStatus::edited_needs_confirm);
  // With confirmation, both of a's rules go wherever they sit and the processed set comes back
  // unchanged, which keeps a removed group from being re-added by ApplyModeToNewGroups.
  r = RemoveGroup(kTwo, edited, seen, "a", true);
  EXPECT_EQ(r.status, GroupEditStatus::ok);
  EXPECT_EQ(Ids(r.rules[RuleList::process_rules]), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.processed, seen);
  // b1 is absent from edited, so group b counts as not added.
  EXPECT_EQ(RemoveGroup(kTwo, edited, seen, "b", false).status, GroupEditStatus::not_added);
  EXPECT_EQ(RemoveGroup(kTwo, edited, seen, "q", false).status, GroupEditStatus::unknown_group);

  // Reset: the edited entry keeps its place and its off state, the missing rule comes in before
  // the group's first entry.
  const RuleCatalog three = Catalog({Group("g", {Rule("g1"), Rule("g2"), Rule("g3")})});
  const PolicyRuleSet drifted = Processes({Rule("u"), Rule("g2", "z.exe", false), Rule("g3")});
  // g1 is missing and comes in before the group's first present entry g2, giving u, g1, g2, g3; g2
  // gets its catalogue content back yet stays off.
  r = ResetGroup(three, drifted, "g", {});
  ASSERT_EQ(r.status, GroupEditStatus::ok);
  EXPECT_EQ(Ids(r.rules[RuleList::process_rules]), (std::vector<std::string>{"u", "g1", "g2", "g3"}));
  EXPECT_FALSE(r.rules[RuleList::process_rules][2].enabled);
  EXPECT_EQ(r.rules[RuleList::process_rules][2].canonical, Rule("g2").canonical);
  EXPECT_NE(r.rules[RuleList::process_rules][2].text.find("\"enabled\":false"), std::string::npos);
  // Reset records no processed keys.
  EXPECT_TRUE(r.processed.empty());
  EXPECT_EQ(ResetGroup(three, Processes({Rule("g1"), Rule("g2"), Rule("g3")}), "g", {}).status,
            GroupEditStatus::not_differing);
  EXPECT_EQ(ResetGroup(three, Processes({}), "g", {}).status, GroupEditStatus::not_added);
  // The reset list would hold four entries, one over the limit of 3.
  r = ResetGroup(three, drifted, "g", AtMost(3));
  EXPECT_EQ(r.status, GroupEditStatus::over_capacity);
  EXPECT_EQ(r.message, "too many");
  // All present entries off: the missing ones come in off.
  r = ResetGroup(three, Processes({Rule("g3", "a.exe", false)}), "g", {});
  for (const RuleEntry& entry : r.rules[RuleList::process_rules]) EXPECT_FALSE(entry.enabled) << entry.id;
  // Unknown status values name as "internal".
  EXPECT_STREQ(GroupEditStatusName(static_cast<GroupEditStatus>(42)), "internal");
}

// ApplyModeToNewGroups brings in groups whose keys are not yet processed, as the mode says, and
// records their keys.
TEST(RuleLibraryDiffTest, ApplyModeToNewGroups) {
  const ProcessedSet none;
  const PolicyRuleSet user = Processes({Rule("user")});
  struct ModeCase {
    RuleLibraryMode mode;
    std::vector<std::string> ids;
    bool enabled;
  } modes[] = {
      {RuleLibraryMode::add_on, {"a1", "a2", "b1", "user"}, true},
      {RuleLibraryMode::add_off, {"a1", "a2", "b1", "user"}, false},
      {RuleLibraryMode::ignore, {"user"}, true},
  };
  // add_on and add_off both place new rules before the user's entry, add_off with "enabled":false
  // in their text; ignore leaves the rules alone but still marks every key processed, so a later
  // call with those keys finds nothing new, as the last case shows.
  for (const ModeCase& m : modes) {
    const NewGroupsResult r = ApplyModeToNewGroups(kTwo, user, none, m.mode, {});
    EXPECT_EQ(Ids(r.rules[RuleList::process_rules]), m.ids);
    for (const RuleEntry& entry : r.rules[RuleList::process_rules]) {
      if (entry.id == "user") continue;
      EXPECT_EQ(entry.enabled, m.enabled);
      EXPECT_EQ(entry.text.find("\"enabled\":false") != std::string::npos, !m.enabled);
    }
    EXPECT_EQ(r.processed, (ProcessedSet{"process_rules/a1", "process_rules/a2", "process_rules/b1"}));
    EXPECT_EQ(r.changed, m.mode != RuleLibraryMode::ignore);
    EXPECT_EQ(r.added_labels.size(), m.mode == RuleLibraryMode::ignore ? 0u : 2u);
  }

  // A removed group is not re-added: its new rule is only marked processed.
  const RuleCatalog grown = Catalog({Group("a", {Rule("a1"), Rule("a2"), Rule("a3")})});
  // a1 and a2 are processed but absent from the rules, so group a was removed; a3 is only recorded
  // as processed.
  NewGroupsResult r = ApplyModeToNewGroups(grown, user, {"process_rules/a1", "process_rules/a2"},
                                           RuleLibraryMode::add_on, {});
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.processed.count("process_rules/a3"), 1u);

  // A new rule of an all-off group comes in off, before the group's first entry.
  r = ApplyModeToNewGroups(grown, Processes({Rule("user"), Rule("a2", "a.exe", false), Rule("a1", "a.exe", false)}),
                           {"process_rules/a1", "process_rules/a2"}, RuleLibraryMode::add_on, {});
  // a3 goes before the group's first entry a2 and comes in off, since both present members are
  // off.
  EXPECT_EQ(Ids(r.rules[RuleList::process_rules]), (std::vector<std::string>{"user", "a3", "a2", "a1"}));
  EXPECT_FALSE(r.rules[RuleList::process_rules][1].enabled);

  // A refused group keeps its keys unprocessed while later groups are still tried.
  const RuleCatalog big_then_small =
      Catalog({Group("big", {Rule("x1"), Rule("x2"), Rule("x3")}), Group("small", {Rule("s1")})});
  // big needs three rules against a limit of two and is refused with its keys left unprocessed;
  // small then fits, two entries in all.
  r = ApplyModeToNewGroups(big_then_small, user, none, RuleLibraryMode::add_on, AtMost(2));
  EXPECT_EQ(r.refused_labels, (std::vector<std::string>{"Label big"}));
  EXPECT_EQ(r.added_labels, (std::vector<std::string>{"Label small"}));
  EXPECT_EQ(r.processed, (ProcessedSet{"process_rules/s1"}));
  EXPECT_EQ(Ids(r.rules[RuleList::process_rules]), (std::vector<std::string>{"s1", "user"}));

  // Nothing new: unchanged.
  r = ApplyModeToNewGroups(kTwo, user, {"process_rules/a1", "process_rules/a2", "process_rules/b1"},
                           RuleLibraryMode::add_on, {});
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.processed.size(), 3u);
}

TEST(RuleLibraryDiffTest, BuildingBlocks) {
  RuleEntry entry = Rule("w");
  // Turning an entry off rewrites enabled in its text but keeps the canonical form.
  RuleEntry off = WithEnabled(entry, false);
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.canonical, entry.canonical);
  EXPECT_NE(off.text.find("\"enabled\":false"), std::string::npos);
  RuleEntry bare{"b", "{\"id\":\"b\"}", "{\"id\":\"b\"}", true};
  // Text without an enabled member gets one appended at its end.
  EXPECT_EQ(WithEnabled(bare, false).text, "{\"id\":\"b\",\"enabled\":false}");
  RuleEntry broken{"c", "not json", "not json", true};
  // Text that is not JSON comes back unchanged.
  EXPECT_EQ(WithEnabled(broken, false).text, "not json");
  EXPECT_EQ(WithEnabled(entry, true).text, entry.text);

  std::vector<RuleEntry> list = {Rule("1"), Rule("2")};
  // A position past the end appends; position 1 inserts the new entries in their given order
  // before the old second entry.
  InsertEntriesAt(list, 99, {Rule("3")});
  InsertEntriesAt(list, 1, {Rule("x"), Rule("y")});
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"1", "x", "y", "2", "3"}));
  EXPECT_TRUE(RuleListsEqual(list, list));
  std::vector<RuleEntry> other = list;
  other[2] = WithEnabled(other[2], false);
  // Lists that differ only in one entry's enabled state are unequal, so equality looks beyond the
  // canonical form.
  EXPECT_FALSE(RuleListsEqual(list, other));
}

}  // namespace
}  // namespace keelstone::rule_library
