// test-label: service
// The built-in Windows agent rows and the identity verdict per trust status.
#include "service/tracking/known_agent_identities.h"

#include <gtest/gtest.h>

#include "service/pipeline/prefilter_table.h"

namespace keelstone::windows {
namespace {

const char kSubjectA[] =
    "CN=\"Anthropic, PBC\", O=\"Anthropic, PBC\", L=San Francisco, S=California, C=US, SERIALNUMBER=4860621, "
    "OID.2.5.4.15=Private Organization, OID.1.3.6.1.4.1.311.60.2.1.2=Delaware, OID.1.3.6.1.4.1.311.60.2.1.3=US";
const char kSubjectB[] = "CN=\"Anysphere, Inc.\", O=\"Anysphere, Inc.\", L=San Francisco, S=California, C=US";
const char kSubjectC[] = "CN=\"OpenAI OpCo, LLC\", O=\"OpenAI OpCo, LLC\", L=San Francisco, S=California, C=US";
const char kSubjectD[] = "CN=\"GitHub, Inc.\", O=\"GitHub, Inc.\", L=San Francisco, S=California, C=US";

// The expected list is compared row by row in order, so the bundled order and every field the
// lambda sets must match exactly; fields the lambda leaves at their defaults are checked directly
// in the loop instead.
TEST(KnownAgentIdentities, SixBuiltInRowsByteForByte) {
  using applist::AppListEntry;
  using applist::WindowsBlock;
  auto row = [](const char* name, std::optional<std::string> display, WindowsBlock windows,
                std::vector<std::string> prefilter) {
    AppListEntry e;
    e.name = name;
    e.display_name = std::move(display);
    e.windows = std::move(windows);
    e.prefilter_strings = std::move(prefilter);
    return e;
  };
  const std::vector<AppListEntry> expected = {
      row("claude", std::nullopt, {kSubjectA, "", "Claude"}, {}),
      row("claude-code", std::nullopt, {kSubjectA, "", "Claude Code"}, {"claude"}),
      row("cursor", std::nullopt, {kSubjectB, "", ""}, {}),
      row("codex", std::nullopt, {kSubjectC, "", ""}, {}),
      row("antigravity", "Antigravity", {"", "", ""}, {}),
      row("copilot", "GitHub Copilot", {kSubjectD, "", ""}, {"\\copilot.exe", "\\copilot-runtime.exe"}),
  };
  const std::vector<AppListEntry> rows = applist::GetBundledInitAppList();
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // Streaming the row name labels which row failed.
    EXPECT_EQ(rows[i], expected[i]) << rows[i].name;
    EXPECT_TRUE(rows[i].enabled);
    EXPECT_FALSE(rows[i].block);
    EXPECT_FALSE(rows[i].macos);
  }
  std::string error;
  // The bundled rows must also give a valid prefilter table; the error text is printed only when
  // they do not.
  EXPECT_TRUE(BuildPrefilterTable(rows, error).valid) << error;
}

// In these cases a verdict is a code and a row name: status 0 with a subject matching an enabled
// row gives 0 and that row's name, and any other status 0 gives 1. Status 1 gives 3 for a
// candidate naming an enabled row with a non-empty subject, and 2 otherwise. Status 2 gives 3 and
// status 3 gives 4.
TEST(KnownAgentIdentities, VerdictPerTrustStatus) {
  const std::vector<applist::AppListEntry> table = applist::GetBundledInitAppList();
  std::vector<applist::AppListEntry> copilot_disabled = table;
  // Index 5 is the sixth bundled row, the last in the order the first test fixes.
  copilot_disabled[5].enabled = false;
  std::vector<applist::AppListEntry> pinned = table;
  // Pinning a thumbprint on the first row makes the caller's "XX" fail it, so the second row,
  // which shares that subject, is chosen instead.
  pinned[0].windows->signer_thumbprint = "AB";
  struct Case {
    const char* name;
    uint8_t status;
    std::string subject;
    std::string thumbprint;
    const std::vector<applist::AppListEntry>* agents;
    std::vector<std::string> candidates;
    IdentityVerdict verdict;
  };
  // The first case shows that a subject shared by two rows resolves to the earlier row even when
  // the candidate names the later one.
  const std::vector<Case> cases = {
      {"subject A is always the first row", 0, kSubjectA, "XX", &table, {"claude-code"}, {0, "claude"}},
      {"pinned thumbprint must match", 0, kSubjectA, "XX", &pinned, {}, {0, "claude-code"}},
      {"signed by cursor's publisher", 0, kSubjectB, "", &table, {}, {0, "cursor"}},
      {"letter case differs", 0, "cn=\"GitHub, Inc.\", O=\"GitHub, Inc.\", L=San Francisco, S=California, C=US",
       "", &table, {}, {1, ""}},
      {"antigravity's empty subject never verifies", 0, "CN=Google LLC", "", &table, {"antigravity"}, {1, ""}},
      {"disabled row does not verify", 0, kSubjectD, "", &copilot_disabled, {}, {1, ""}},
      {"empty table, signed", 0, kSubjectA, "", nullptr, {}, {1, ""}},
      {"unsigned under copilot's name", 1, "", "", &table, {"copilot"}, {3, ""}},
      {"unsigned, no candidates", 1, "", "", &table, {}, {2, ""}},
      {"unsigned under antigravity's name", 1, "", "", &table, {"antigravity"}, {2, ""}},
      {"unsigned under a disabled row's name", 1, "", "", &copilot_disabled, {"copilot"}, {2, ""}},
      {"invalid signature", 2, "", "", &table, {}, {3, ""}},
      {"undetermined", 3, "", "", &table, {"claude"}, {4, ""}},
  };
  const std::vector<applist::AppListEntry> empty;
  for (const Case& c : cases) {
    // A null agents pointer is passed as the empty vector.
    EXPECT_EQ(MatchKnownAgentIdentity(c.status, c.subject, c.thumbprint, c.agents ? *c.agents : empty, c.candidates),
              c.verdict)
        << c.name;
  }
}

}  // namespace
}  // namespace keelstone::windows
