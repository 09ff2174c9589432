// test-label: daemon
// The organisation's process and file rule sets: what each loader accepts and refuses (with its
// exact line), the limits, the access words, and the order in which rules answer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linux/daemon/file_acl.h"
#include "linux/daemon/process_acl.h"

namespace {

// The outcome of one load: whether LoadFromJSON accepted the text, and everything it wrote to
// stderr meanwhile.
struct Loaded {
  bool ok;
  std::string log;
};

template <typename Acl>
Loaded Load(Acl& acl, const std::string& json) {
  // Capturing stderr lets the tests compare the loaders' log lines exactly, with an empty string
  // meaning nothing was printed.
  testing::internal::CaptureStderr();
  const bool ok = acl.LoadFromJSON(json);
  return {ok, testing::internal::GetCapturedStderr()};
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  // Joins items with commas and no spaces, so {"a","b"} gives "a,b". An empty list gives an empty
  // string, which ProcessDoc and FileDoc turn into an empty rules array.
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

// Children are passed as ready-made JSON text from Child or written by hand, so malformed children
// reach the loader unchanged.
std::string ProcessRule(int id, const std::string& parent, const std::vector<std::string>& children) {
  return R"({"id":)" + std::to_string(id) + R"(,"parent":{"path":")" + parent + R"("},"allowed_children":[)" +
         Join(children) + "]}";
}

std::string Child(const std::string& path) { return R"({"path":")" + path + R"("})"; }

std::string ProcessDoc(const std::vector<std::string>& rules) { return R"({"rules":[)" + Join(rules) + "]}"; }

// Repeat(ok_rule, 201) yields 201 comma-separated copies, used to probe each count limit one step
// past its edge.
std::string Repeat(const std::string& item, size_t count) { return Join(std::vector<std::string>(count, item)); }

// A pattern of `bytes` bytes holding `stars` stars.
std::string Pattern(size_t bytes, size_t stars) {
  // bytes must be at least stars + 1, or the size_t subtraction wraps. For example, Pattern(20, 9)
  // is a slash, nine stars and ten letters.
  std::string p = "/" + std::string(stars, '*');
  return p + std::string(bytes - p.size(), 'a');
}

TEST(ProcessAcl, LoaderAcceptsAndRefusesWholeDocuments) {
  const std::string ok_rule = ProcessRule(1, "/usr/bin/bash", {Child("/usr/bin/ls")});
  // Each case pairs a whole document with the exact stderr it should produce. The limits shown are
  // 200 rules, 50 children per rule, and 512 bytes with at most 8 stars per pattern, with question
  // marks not counted. An empty path is refused, and a child that is not an object with a string
  // path or signer has no match fields.
  const struct {
    std::string json;
    std::string log;  // empty: accepted
  } cases[] = {
      {R"({"rules":[]})", ""},
      {"", "Error: process_acl: JSON parse error\n"},
      {R"({"rules":[]} x)", "Error: process_acl: JSON parse error\n"},
      {"[]", "Error: process_acl: missing 'rules' array\n"},
      {R"({"rules":{}})", "Error: process_acl: missing 'rules' array\n"},
      {R"({"rules":[)" + Repeat(ok_rule, 200) + "]}", ""},
      {R"({"rules":[)" + Repeat(ok_rule, 201) + "]}", "Error: process_acl: 201 rules exceeds limit 200, rejecting\n"},
      {ProcessDoc({ProcessRule(7, "/p", std::vector<std::string>(50, Child("/c")))}), ""},
      {ProcessDoc({ProcessRule(7, "/p", std::vector<std::string>(51, Child("/c")))}),
       "Error: process_acl: rule 7 has 51 children (limit 50), rejecting\n"},
      {ProcessDoc({ProcessRule(3, Pattern(512, 8), {})}), ""},
      {ProcessDoc({ProcessRule(3, Pattern(513, 0), {})}),
       "Error: process_acl: rule 3 invalid parent path pattern, rejecting\n"},
      {ProcessDoc({ProcessRule(3, Pattern(20, 9), {})}),
       "Error: process_acl: rule 3 invalid parent path pattern, rejecting\n"},
      {ProcessDoc({ProcessRule(3, "/??????????", {})}), ""},  // '?' is not counted
      {ProcessDoc({ProcessRule(3, "", {})}), "Error: process_acl: rule 3 invalid parent path pattern, rejecting\n"},
      {ProcessDoc({ProcessRule(4, "/p", {Child(Pattern(512, 8))})}), ""},
      {ProcessDoc({ProcessRule(4, "/p", {Child("/c"), Child(Pattern(513, 0))})}),
       "Error: process_acl: rule 4 child 1 invalid path, rejecting\n"},
      {ProcessDoc({ProcessRule(4, "/p", {Child("")})}), "Error: process_acl: rule 4 child 0 invalid path, rejecting\n"},
      {ProcessDoc({ProcessRule(4, "/p", {R"({"path":5})"})}),
       "Error: process_acl: rule 4 child 0 has no match fields, rejecting\n"},
      {ProcessDoc({ProcessRule(4, "/p", {"7"})}), "Error: process_acl: rule 4 child 0 has no match fields, rejecting\n"},
      {ProcessDoc({ProcessRule(4, "/p", {R"({"signer":"Acme"})"})}), ""},
      {ProcessDoc({R"({"id":9,"allowed_children":[]})"}), "Error: process_acl: rule 9 missing parent object, rejecting\n"},
      {ProcessDoc({R"({"id":9,"parent":"x","allowed_children":[]})"}),
       "Error: process_acl: rule 9 missing parent object, rejecting\n"},
      {ProcessDoc({"5"}), "Error: process_acl: rule 0 missing parent object, rejecting\n"},
      {ProcessDoc({R"({"id":9,"parent":{"path":1},"allowed_children":[]})"}),
       "Error: process_acl: rule 9 parent missing path, rejecting\n"},
      {ProcessDoc({R"({"id":9,"parent":{"path":"/p"}})"}),
       "Error: process_acl: rule 9 missing allowed_children, rejecting\n"},
      {ProcessDoc({R"({"id":"9","parent":{"path":"/p"},"allowed_children":{}})"}),
       "Error: process_acl: rule 0 missing allowed_children, rejecting\n"},
      {ProcessDoc({R"({"id":2147483648,"parent":{"path":"/p"}})"}),
       "Error: process_acl: rule 0 missing allowed_children, rejecting\n"},
      {ProcessDoc({R"({"id":1.5,"parent":{"path":"/p"}})"}),
       "Error: process_acl: rule 0 missing allowed_children, rejecting\n"},
  };
  // A fresh set is used for each case, so every verdict stands alone. Accepted text is kept
  // verbatim by RawJSON, and any refusal leaves RawJSON empty.
  for (const auto& c : cases) {
    CProcessACL acl;
    const Loaded loaded = Load(acl, c.json);
    // An id that is a string, a fraction or above the int32 range is reported as rule 0. The
    // loader names only the first fault it reaches, such as a missing or non-array
    // allowed_children.
    EXPECT_EQ(loaded.ok, c.log.empty()) << c.json.substr(0, 200);
    EXPECT_EQ(loaded.log, c.log) << c.json.substr(0, 200);
    EXPECT_EQ(acl.RawJSON(), c.log.empty() ? c.json : "");
  }
}

TEST(ProcessAcl, ARejectedDocumentLeavesTheRulesInForce) {
  CProcessACL acl;
  const std::string first = ProcessDoc({ProcessRule(5, "/usr/bin/bash", {Child("/usr/bin/ls")})});
  ASSERT_TRUE(acl.LoadFromJSON(first));
  const AclWriterStats before = acl.WriterStats();
  // An empty parent path makes rule 6 invalid, so the whole update is refused rather than applied
  // in part.
  EXPECT_FALSE(Load(acl, ProcessDoc({ProcessRule(6, "", {})})).ok);
  EXPECT_EQ(acl.RawJSON(), first);
  EXPECT_EQ(acl.RuleCount(), 1u);
  // A refused document adds no writer acquisition.
  EXPECT_EQ(acl.WriterStats().acquisitions, before.acquisitions);
  // Rule 5's parent matches but /usr/bin/id is not among its children, so the miss still names
  // rule 5.
  const ProcessACLResult r = acl.Evaluate("/usr/bin/bash", nullptr, "/usr/bin/id", nullptr, nullptr);
  EXPECT_TRUE(r.parent_matched);
  EXPECT_FALSE(r.child_allowed);
  EXPECT_EQ(r.rule_id, 5);
  // An empty rule list is a document too: it clears the rules.
  ASSERT_TRUE(acl.LoadFromJSON(R"({"rules":[]})"));
  EXPECT_FALSE(acl.Evaluate("/usr/bin/bash", nullptr, "/usr/bin/id", nullptr, nullptr).parent_matched);
}

TEST(ProcessAcl, EvaluateTakesRulesInDocumentOrder) {
  CProcessACL acl;
  // Rule order decides the answers. Rule 0 answers first for ls, and rule 11 covers every /usr/bin
  // parent, zsh included. Rule 13 is switched off by a false enabled flag, and without that its
  // "*" child would allow every child of bash. Rule 14 stays on because the string "no" does not
  // disable it. Rule 15 needs a parent signer.
  ASSERT_TRUE(acl.LoadFromJSON(ProcessDoc({
      R"({"id":0,"parent":{"path":"/usr/bin/bash"},"allowed_children":[{"path":"/usr/bin/ls"}]})",
      ProcessRule(11, "/usr/bin/*", {Child("/usr/bin/git"), R"({"signer":"Acme"})"}),
      ProcessRule(12, "/usr/bin/bash", {Child("/usr/bin/cat")}),
      R"({"id":13,"enabled":false,"parent":{"path":"/usr/bin/bash"},"allowed_children":[{"path":"*"}]})",
      R"({"id":14,"enabled":"no","parent":{"path":"/opt/*"},"allowed_children":[]})",
      R"({"id":15,"parent":{"path":"/usr/bin/zsh","signer":"Acme"},"allowed_children":[{"path":"*"}]})",
  })));
  const struct {
    const char* parent;
    const char* child;
    bool matched;
    bool allowed;
    int32_t id;
    // signer_used is true in every row that reached rule 11, the only rule with a signer child. It
    // is false where rule 0 answered first or where no /usr/bin parent was given.
    bool signer_used;
  } cases[] = {
      {"/usr/bin/bash", "/usr/bin/ls", true, true, 0, false},      // first rule allows
      {"/usr/bin/bash", "/usr/bin/git", true, true, 11, true},     // second rule allows
      {"/usr/bin/bash", "/usr/bin/cat", true, true, 12, true},     // third rule allows
      {"/usr/bin/bash", "/usr/bin/id", true, false, 11, true},     // first non-zero id named
      {"/usr/bin/bash", "/usr/bin/Git", true, false, 11, true},    // case-sensitive
      {"/usr/bin/bash", nullptr, true, false, 11, true},           // no child path matches nothing
      {"/opt/tool", "/usr/bin/ls", true, false, 14, false},        // enabled "no" stays enabled
      {"/usr/bin/zsh", "/usr/bin/ls", true, false, 11, true},      // signer rule never matches unsigned
      {"/sbin/init", "/usr/bin/ls", false, false, 0, false},
      {nullptr, "/usr/bin/ls", false, false, 0, false},
  };
  // The misses show that a parent match without a child grant names the first non-zero rule id met
  // (11), not the last rule tried.
  for (const auto& c : cases) {
    const ProcessACLResult r = acl.Evaluate(c.parent, nullptr, c.child, nullptr, nullptr);
    const std::string label = std::string(c.parent ? c.parent : "(null)") + " -> " + (c.child ? c.child : "(null)");
    EXPECT_EQ(r.parent_matched, c.matched) << label;
    EXPECT_EQ(r.child_allowed, c.allowed) << label;
    EXPECT_EQ(r.rule_id, c.id) << label;
    EXPECT_EQ(r.child_signer_used, c.signer_used) << label;
  }
  // Signers compare ignoring case, hashes exactly.
  EXPECT_TRUE(acl.Evaluate("/usr/bin/zsh", "acme", "/x", nullptr, nullptr).child_allowed);
  EXPECT_TRUE(acl.Evaluate("/usr/bin/bash", nullptr, "/x", nullptr, "ACME").child_allowed);
  // Both '?' and '*' count as wildcards, while an empty or null path has none.
  EXPECT_TRUE(PathHasWildcard("/a/?"));
  EXPECT_TRUE(PathHasWildcard("*"));
  EXPECT_FALSE(PathHasWildcard("/a/b"));
  EXPECT_FALSE(PathHasWildcard(""));
  EXPECT_FALSE(PathHasWildcard(nullptr));
}

TEST(ProcessAcl, ReplaceFromExchangesBothSets) {
  CProcessACL a;
  CProcessACL b;
  const std::string doc = ProcessDoc({ProcessRule(1, "/p", {})});
  ASSERT_TRUE(a.LoadFromJSON(doc));
  // ReplaceFrom moves a's set into b and leaves a empty, both its text and its rules.
  b.ReplaceFrom(a);
  EXPECT_EQ(b.RawJSON(), doc);
  EXPECT_EQ(a.RawJSON(), "");
  EXPECT_EQ(a.RuleCount(), 0u);
  // Clear empties both the rules and the stored text.
  b.Clear();
  EXPECT_EQ(b.RuleCount(), 0u);
  EXPECT_EQ(b.RawJSON(), "");
}

TEST(FileAcl, ParseAccessMode) {
  const struct {
    const char* text;
    uint8_t bits;
  } cases[] = {
      {"r", 1},           {"w", 2},        {"rw", 3},           {"truncate", 16}, {"r,w", 3},
      {"r w", 3},         {"delete,rename", 12}, {" r", 1},     {"r,", 1},        {",,w", 2},
      {"r\tw\n", 3},      {"R", 0},        {"rw,delete", 0},    {"read", 0},      {"", 0},
      {",", 0},           {nullptr, 0},    {"r,write", 0},      {"r, w ,delete", 7},
  };
  // In this table r is 1, w is 2, delete is 4, rename is 8 and truncate is 16. Tokens split on
  // commas and whitespace, and empty tokens are ignored. "rw" is accepted only as the whole text,
  // so "rw,delete" gives 0, and any unknown or upper-case token, or no token at all, also gives 0.
  for (const auto& c : cases) EXPECT_EQ(CFileACL::ParseAccessMode(c.text), c.bits) << (c.text ? c.text : "(null)");
}

// Appends the allowed or denied list text after the process object, or nothing when lists is
// empty, so rules with neither list can be built.
std::string FileRule(int id, const std::string& process, const std::string& lists) {
  return R"({"id":)" + std::to_string(id) + R"(,"process":{"path":")" + process + R"("})" +
         (lists.empty() ? "" : "," + lists) + "}";
}

std::string Entry(const std::string& path, const std::string& access) {
  return R"({"path":")" + path + R"(","access":")" + access + R"("})";
}

// head is placed verbatim before the rules key, so a non-empty head must end in a comma.
std::string FileDoc(const std::vector<std::string>& rules, const std::string& head = "") {
  return "{" + head + R"("rules":[)" + Join(rules) + "]}";
}

TEST(FileAcl, LoaderAcceptsAndRefusesWholeDocuments) {
  const std::string allow_one = R"("allowed_paths":[)" + Entry("/tmp/*", "r") + "]";
  const std::string ok_rule = FileRule(1, "/usr/bin/agent", allow_one);
  const struct {
    std::string json;
    std::string log;
    // Unlike the process loader, a non-string default_action passes silently. The limits are 200
    // rules and 200 path entries per rule, and a rule needs at least one non-empty list. An entry
    // with an unknown access token is dropped with plain log lines, and the document is still
    // accepted.
    bool ok;
  } cases[] = {
      {FileDoc({}), "", true},
      {"nope", "Error: file_acl: JSON parse error\n", false},
      {FileDoc({}, R"("default_action":"block",)"), "Error: file_acl: invalid default_action 'block'\n", false},
      {FileDoc({}, R"("default_action":3,)"), "", true},
      {"[]", "Error: file_acl: missing 'rules' array\n", false},
      {FileDoc({std::vector<std::string>(200, ok_rule)}), "", true},
      {FileDoc({std::vector<std::string>(201, ok_rule)}), "Error: file_acl: 201 rules exceeds limit 200\n", false},
      {FileDoc({R"({"id":4})"}), "Error: file_acl: rule 4 missing process object\n", false},
      {FileDoc({R"({"id":4,"process":{}})"}), "Error: file_acl: rule 4 process missing path\n", false},
      {FileDoc({FileRule(4, Pattern(513, 0), allow_one)}), "Error: file_acl: rule 4 invalid process path\n", false},
      {FileDoc({FileRule(4, Pattern(512, 8), allow_one)}), "", true},
      {FileDoc({FileRule(4, "/p", R"("allowed_paths":{})")}), "Error: file_acl: rule 4 allowed_paths is not an array\n",
       false},
      {FileDoc({FileRule(4, "/p", R"("denied_paths":"x")")}), "Error: file_acl: rule 4 denied_paths is not an array\n",
       false},
      {FileDoc({FileRule(4, "/p", "")}), "Error: file_acl: rule 4 has neither allowed_paths nor denied_paths\n", false},
      {FileDoc({FileRule(4, "/p", R"("allowed_paths":[],"denied_paths":[])")}),
       "Error: file_acl: rule 4 has neither allowed_paths nor denied_paths\n", false},
      {FileDoc({FileRule(4, "/p", R"("denied_paths":[)" + Entry("/etc/*", "w") + "]")}), "", true},
      {FileDoc({FileRule(4, "/p", R"("denied_paths":[)" + Repeat(Entry("/e", "r"), 200) + "]")}), "", true},
      {FileDoc({FileRule(4, "/p", R"("denied_paths":[)" + Repeat(Entry("/e", "r"), 201) + "]")}),
       "Error: file_acl: rule 4 exceeds 200 paths per rule (allow=0 deny=201)\n", false},
      {FileDoc({FileRule(4, "/p", R"("allowed_paths":[{"access":"r"}])")}),
       "Error: file_acl: rule 4 allowed_paths 0 missing path\n", false},
      {FileDoc({FileRule(4, "/p", R"("denied_paths":[)" + Entry("/a", "r") + "," + Entry(Pattern(20, 9), "r") + "]")}),
       "Error: file_acl: rule 4 denied_paths 1 invalid pattern\n", false},
      {FileDoc({FileRule(4, "/p", R"("allowed_paths":[{"path":"/a","access":1}])")}),
       "Error: file_acl: rule 4 allowed_paths 0 missing access\n", false},
      {FileDoc({ok_rule, FileRule(5, "/p", R"("allowed_paths":[)" + Entry("/a", "r,write") + "]")}),
       "file_acl: rule 5 allowed_paths 0 dropped (unknown access 'r,write')\n"
       "file_acl: rule 5 dropped (all path entries had unknown access tokens)\n"
       "file_acl: policy loaded with forward-compat skips: 1 path entries and 1 rules dropped (unknown access "
       "tokens)\n",
       true},
  };
  for (const auto& c : cases) {
    CFileACL acl;
    const Loaded loaded = Load(acl, c.json);
    EXPECT_EQ(loaded.ok, c.ok) << c.json.substr(0, 200);
    EXPECT_EQ(loaded.log, c.log) << c.json.substr(0, 200);
    // The generation is 1 after one accepted load and stays 0 when the only load was refused.
    EXPECT_EQ(acl.GetGeneration(), c.ok ? 1u : 0u);
  }
}

TEST(FileAcl, AnUpdateThatWouldDropEveryRuleIsRefusedWhileRulesAreHeld) {
  // Its only entry uses the unknown token execute, so loading this document drops every one of its
  // rules.
  const std::string unreadable =
      FileDoc({FileRule(8, "/p", R"("allowed_paths":[)" + Entry("/a", "execute") + "]")}, R"("default_action":"log",)");
  {
    // Nothing held yet: taken, with no rules and its default action.
    CFileACL acl;
    EXPECT_TRUE(Load(acl, unreadable).ok);
    EXPECT_EQ(acl.RuleCount(), 0u);
    // The default action still comes from the document even though no rule survives.
    EXPECT_EQ(acl.DefaultAction(), "log");
    EXPECT_EQ(acl.LastDroppedEntries(), 1);
    EXPECT_EQ(acl.LastDroppedRules(), 1);
  }
  CFileACL acl;
  const std::string held = FileDoc({FileRule(2, "/p", R"("allowed_paths":[)" + Entry("/a", "r") + "]")});
  ASSERT_TRUE(acl.LoadFromJSON(held));
  // With a rule already held, the same document is refused, so the held rules are not swapped for
  // none.
  const Loaded refused = Load(acl, unreadable);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.log.find("file_acl: REFUSING policy update — all 1 rules would be dropped due to 1 unknown "
                             "access tokens; keeping cached policy (this agent is out of date vs server). Update "
                             "operator-facing alert expected.\n"),
            std::string::npos)
      << refused.log;
  // Only the dropped counters change.
  EXPECT_EQ(acl.RawJSON(), held);
  EXPECT_EQ(acl.RuleCount(), 1u);
  // "deny" is what is reported for a held document that names no default_action.
  EXPECT_EQ(acl.DefaultAction(), "deny");
  EXPECT_EQ(acl.GetGeneration(), 1u);
  EXPECT_EQ(acl.LastDroppedEntries(), 1);
  EXPECT_EQ(acl.LastDroppedRules(), 1);
  // A plain rejection changes nothing, not even the counters.
  EXPECT_FALSE(Load(acl, "{").ok);
  EXPECT_EQ(acl.LastDroppedEntries(), 1);
}

// A shared set for the evaluation tests: rule 0 grants read on /work, and rule 21 mixes grants
// with a read deny on /work/secret*. Rule 22 denies writes under /etc, rule 23 is disabled, and
// rule 24 applies only to /usr/bin/edit* processes.
class FileAclEvaluate : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(acl_.LoadFromJSON(FileDoc({
        FileRule(0, "/usr/bin/agent", R"("allowed_paths":[)" + Entry("/work/*", "r") + "]"),
        FileRule(21, "/usr/bin/agent",
                 R"("allowed_paths":[)" + Entry("/work/*", "rw") + "," + Entry("/home/*", "r,w,delete") +
                     R"(],"denied_paths":[)" + Entry("/work/secret*", "r") + "]"),
        FileRule(22, "/usr/bin/agent", R"("denied_paths":[)" + Entry("/etc/*", "w") + "]"),
        R"({"id":23,"enabled":false,"process":{"path":"*"},"denied_paths":[)" + Entry("*", "r") + "]}",
        FileRule(24, "/usr/bin/edit*", R"("allowed_paths":[)" + Entry("/etc/*", "r") + "]"),
    }, R"("default_action":"log",)")));
  }
  CFileACL acl_;
};

TEST_F(FileAclEvaluate, AllowedEntriesNeedEveryRequestedBit) {
  const struct {
    const char* process;
    const char* path;
    uint8_t access;
    bool matched;
    bool hit;
    int32_t id;
  } cases[] = {
      {"/usr/bin/agent", "/work/a", 1, true, true, 0},     // first rule grants
      {"/usr/bin/agent", "/work/a", 3, true, true, 21},    // "r" does not, "rw" does
      {"/usr/bin/agent", "/home/a", 3, true, true, 21},    // r, w and delete grant rw
      {"/usr/bin/agent", "/home/a", 8, true, false, 21},   // miss names the first non-zero id
      {"/usr/bin/agent", "/tmp/a", 1, true, false, 21},
      {"/usr/bin/other", "/work/a", 1, false, false, 0},
      {nullptr, "/work/a", 1, false, false, 0},
      {"/usr/bin/agent", nullptr, 1, false, false, 0},
  };
  // An allow entry must cover every requested bit. Rule 0's "r" covers access 1 but not 3, so
  // access 3 falls to rule 21. The /home entry's r,w,delete (7) covers 3 but not 8.
  for (const auto& c : cases) {
    const FileACLResult r = acl_.Evaluate(c.process, c.path, c.access);
    EXPECT_EQ(r.matched, c.matched) << (c.path ? c.path : "") << " " << int(c.access);
    EXPECT_EQ(r.hit, c.hit) << (c.path ? c.path : "") << " " << int(c.access);
    EXPECT_EQ(r.rule_id, c.id) << (c.path ? c.path : "") << " " << int(c.access);
  }
}

TEST_F(FileAclEvaluate, DeniedEntriesCoverAnyRequestedBit) {
  const struct {
    const char* path;
    uint8_t access;
    bool denied;
    bool allowed;
    int32_t deny_id;
    int32_t allow_id;
  } cases[] = {
      {"/work/secret.txt", 1, true, true, 21, 0},   // an earlier allow is reported beside the deny
      {"/work/secret.txt", 3, true, true, 21, 21},  // read-write hits the read deny
      {"/work/secret.txt", 2, false, true, 0, 21},  // a write is not a read
      {"/etc/passwd", 3, true, false, 22, 0},       // read-write hits the write deny
      {"/etc/passwd", 1, false, false, 0, 0},
      {"/work/a", 1, false, true, 0, 0},
  };
  // A deny entry hits when it shares any bit with the request. The read deny on /work/secret*
  // catches 1 and 3 but not 2, and the write deny on /etc catches 3 but not 1. first_rule_id is 21
  // throughout, the first non-zero id, and EvaluateDenied must agree with the denied flag.
  for (const auto& c : cases) {
    const FileACLDecision d = acl_.EvaluateDenyThenAllow("/usr/bin/agent", c.path, c.access);
    const std::string label = std::string(c.path) + " " + std::to_string(c.access);
    EXPECT_TRUE(d.process_matched) << label;
    EXPECT_EQ(d.denied, c.denied) << label;
    EXPECT_EQ(d.allowed, c.allowed) << label;
    EXPECT_EQ(d.deny_rule_id, c.deny_id) << label;
    EXPECT_EQ(d.allow_rule_id, c.allow_id) << label;
    EXPECT_EQ(d.first_rule_id, 21) << label;
    EXPECT_EQ(d.default_action, FileDefaultAction::kLog) << label;
    const FileACLResult denied = acl_.EvaluateDenied("/usr/bin/agent", c.path, c.access);
    EXPECT_EQ(denied.hit, c.denied) << label;
  }
  // Rule 24 matches the editor but only grants, so a write to /etc/passwd is not denied. /bin/sh
  // matches nothing because rule 23, whose process pattern is "*", is disabled.
  EXPECT_FALSE(acl_.EvaluateDenyThenAllow("/usr/bin/editor", "/etc/passwd", 2).denied);
  EXPECT_FALSE(acl_.EvaluateDenyThenAllow("/bin/sh", "/etc/passwd", 2).process_matched);

  // The pair check puts the denied side in path and the other side in other_path. Here the
  // destination /etc/x hits rule 22's write deny.
  const FileACLPairResult to_etc = acl_.EvaluateDenyThenAllowPair("/usr/bin/agent", "/work/a", "/etc/x", 2);
  EXPECT_TRUE(to_etc.denied);
  EXPECT_EQ(to_etc.path, "/etc/x");
  EXPECT_EQ(to_etc.other_path, "/work/a");
  EXPECT_EQ(to_etc.rule_id, 22);
  EXPECT_EQ(to_etc.generation, 1u);
  // When neither side is denied, other_path holds the destination, and rule 21 grants the write on
  // both sides.
  const FileACLPairResult within = acl_.EvaluateDenyThenAllowPair("/usr/bin/agent", "/work/a", "/home/b", 2);
  EXPECT_FALSE(within.denied);
  EXPECT_EQ(within.other_path, "/home/b");
  EXPECT_TRUE(within.source_allowed);
  EXPECT_TRUE(within.destination_allowed);

  // MatchesProcess gives the id of the first matching rule, 0 here, and writes 0 when no rule
  // matches.
  int id = -1;
  EXPECT_TRUE(acl_.MatchesProcess("/usr/bin/agent", &id));
  EXPECT_EQ(id, 0);
  EXPECT_FALSE(acl_.MatchesProcess("/bin/sh", &id));
  EXPECT_EQ(id, 0);
  // Clear counts as a new generation and resets the default action to deny.
  acl_.Clear();
  EXPECT_EQ(acl_.GetGeneration(), 2u);
  EXPECT_EQ(acl_.DefaultAction(), "deny");
}

}  // namespace
