// test-label: service
// The test program's verbs, run as a separate process the way the other tests and people use it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

std::string Tool(const std::string& arguments, int* status = nullptr) {
  const std::string command = std::string(OSTRIK_BINARY_DIR) + "/service/tools/ostrik-policy-tool " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  const int rc = pclose(pipe);
  if (status != nullptr) *status = WEXITSTATUS(rc);
  return out;
}

TEST(PolicyTool, Verbs) {
  EXPECT_EQ(Tool("pattern node.exe"), "**\\node.exe\n\n");
  EXPECT_EQ(Tool("pattern 'a*b*c*'"),
            "**\\a*b*c*\nhas more than 2 wildcards (**\\ is added in front of a name without a folder unless the name "
            "itself starts with **; ** counts as two)\n");
  EXPECT_EQ(Tool("prefilter claude-code=claude claude copilot=Copilot.exe gh=COPILOT.EXE"),
            "CLAUDE: claude-code,claude\nCOPILOT.EXE: copilot,gh\n");
  EXPECT_EQ(Tool("prefilter x=a,,b"), "prefilter_strings: empty string in entry 'x'\n");
  EXPECT_EQ(Tool("resolve 127.0.0.1"), "127.0.0.1: 127.0.0.1\n");
  EXPECT_EQ(Tool("starter").rfind("{\"version\":1,\"process_rules\":[],\"file_rules\":[{\"id\":\"deny-read-schtasks\"", 0), 0u);

  keelstone::test::TempDir dir;
  keelstone::test::WriteFile(dir / "p.json",
                             R"({"version":1,"network_rules":[{"id":"n","action":"deny","destinations":[{"host":"*.x"}]}]})");
  EXPECT_EQ(Tool("check-policy " + (dir / "p.json")),
            "deserialize: ok\nload-check: ok\nsave-check: network_rules[0] 'n'.destinations[0]: hostname contains "
            "wildcard '*' (not supported)\n");
  keelstone::test::WriteFile(dir / "bad.json", "{");
  EXPECT_EQ(Tool("check-policy " + (dir / "bad.json")), "deserialize: JSON parse error or root is not an object\n");
  keelstone::test::WriteFile(dir / "short.bin", "KSNP");
  int status = 0;
  EXPECT_EQ(Tool("validate net " + (dir / "short.bin"), &status), "1\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Tool("validate fs " + (dir / "short.bin")), "3\n");
}

}  // namespace
