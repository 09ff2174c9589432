// test-label: service
// The golden blobs of service/tests/golden: every case of cases.txt compiled again by
// `ostrik-policy-tool compile`, run as its own process, equal byte for byte to the stored files
// and accepted by the validators (the service's and, where built, the drivers').
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "service/pipeline/blob_validation.h"
#include "service/pipeline/tests/driver_validators.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

// The golden folder is found through the OSTRIK_SOURCE_DIR macro, so the stored cases, policies
// and blobs are read from there and not from the binary folder.
const std::string kGolden = std::string(OSTRIK_SOURCE_DIR) + "/service/tests/golden";

// Opened in binary mode so blob bytes come back unchanged; a file that cannot be opened yields an
// empty string, which the callers below treat as absent.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only the command's standard output is captured, so callers append "2>&1" when they need stderr
// too. The exit status from pclose is dropped, so these tests compare printed text only.
std::string Shell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  pclose(pipe);
  return out;
}

// One non-comment line of cases.txt: the case folder name, the policy file, then any extra tool
// options.
struct Case {
  std::string name, policy, options;
};

// The first two whitespace-separated words fill name and policy, and getline keeps the rest as
// options. For "basic p.json --no-prefilter" options becomes " --no-prefilter", leading space
// included, and is pasted as is into the command line.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  std::istringstream lines(ReadFile(kGolden + "/cases.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    Case c;
    words >> c.name >> c.policy;
    std::getline(words, c.options);
    cases.push_back(c);
  }
  return cases;
}

TEST(GoldenBlobs, CompileAgainEqualsTheStoredBytes) {
  const auto cases = Cases();
  // Without this, a missing or empty cases.txt would make the loop below run zero times and pass.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    keelstone::test::TempDir out;
    // The shell changes into the golden folder so relative policy names in cases.txt resolve, and
    // stderr is merged so stdout.txt pins both streams.
    const std::string stdout_text =
        Shell("cd " + kGolden + " && " + OSTRIK_BINARY_DIR + "/service/tools/ostrik-policy-tool compile " + c.policy +
            " " + out.Path().string() + " " + c.options + " 2>&1");
    EXPECT_EQ(stdout_text, ReadFile(kGolden + "/" + c.name + "/stdout.txt")) << c.name;
    for (const char* blob : {"net", "exec", "fs"}) {
      const std::string golden = ReadFile(kGolden + "/" + c.name + "/" + blob + ".bin");
      const std::string fresh = ReadFile(out / (std::string(blob) + ".bin"));
      // Stops this case if the stored blob is missing, since two empty strings would otherwise
      // compare equal.
      ASSERT_FALSE(golden.empty()) << c.name << " " << blob;
      EXPECT_EQ(fresh, golden) << c.name << " " << blob
                               << ": the compiler's output changed; if on purpose, run service/tests/golden/regenerate";
      // The validators check the stored bytes; the EXPECT_EQ just above ties the fresh output to
      // them.
      const auto* bytes = reinterpret_cast<const uint8_t*>(golden.data());
      const std::string kind = blob;
      if (kind == "net") {
        EXPECT_EQ(ValidateNetPolicyBlob(bytes, golden.size()), 0);
        // Returns an empty optional where that driver's validator is not built, and the check is
        // then skipped.
        const auto driver = test::NetDriverValidatorCode(bytes, golden.size());
        if (driver) {
          EXPECT_EQ(*driver, 0) << c.name;
        }
      }
      if (kind == "exec") {
        EXPECT_EQ(ValidateExecPolicyBlob(bytes, golden.size()), 0);
        const auto driver = test::ExecDriverValidatorCode(bytes, golden.size());
        if (driver) {
          EXPECT_EQ(*driver, 0) << c.name;
        }
      }
      if (kind == "fs") {
        EXPECT_EQ(ValidateFsPolicyBlob(bytes, golden.size()), 0);
        const auto driver = test::FsDriverValidatorCode(bytes, golden.size());
        if (driver) {
          EXPECT_EQ(*driver, 0) << c.name;
        }
      }
    }
  }
}

TEST(GoldenBlobs, ToolLinesForFailures) {
  keelstone::test::TempDir out;
  const std::string tool = std::string(OSTRIK_BINARY_DIR) + "/service/tools/ostrik-policy-tool";
  // With --no-prefilter, each of the three kinds prints its own refusal line on stdout, in the
  // order net, exec, fs.
  EXPECT_EQ(Shell(tool + " compile " + kGolden + "/mixed.json " + out.Path().string() + " --no-prefilter"),
            "net: error tree-scoped rules require wire v2 (driver lacks agent-tree support)\n"
            "exec: error tree-scoped rules require wire v2 (driver lacks agent-tree support)\n"
            "fs: error tree-scoped rules require wire v2 (driver lacks agent-tree support)\n");
  // A refused kind leaves no blob file, so reading it gives an empty string.
  EXPECT_TRUE(ReadFile(out / "net.bin").empty());

  // 201 file rules: a capacity failure; 161 rules with two interior "**" each: twins left out.
  std::string many = R"({"version":1,"file_rules":[)";
  // 201 copies of one rule, one over the cap of 200 that the expected line reports.
  for (int i = 0; i < 201; ++i) many += std::string(i ? "," : "") + R"({"id":"f","path":"C:\\x","operation":"read","action":"deny"})";
  many += "]}";
  keelstone::test::WriteFile(out / "many.json", many);
  // grep keeps only the fs line, because the net and exec kinds print lines of their own.
  EXPECT_EQ(Shell(tool + " compile " + (out / "many.json") + " " + out.Path().string() + " | grep '^fs'"),
            "fs: error rule_count exceeds cap (200) (capacity)\n");
  std::string twins = R"({"version":1,"file_rules":[)";
  for (int i = 0; i < 161; ++i) {
    twins += std::string(i ? "," : "") + R"({"id":"f","path":"C:\\a\\**\\b\\**\\c","operation":"read","action":"deny"})";
  }
  twins += "]}";
  keelstone::test::WriteFile(out / "twins.json", twins);
  // The exact byte count is pinned, so any change in how these paths compile shows up here along
  // with the twins_omitted flag.
  EXPECT_EQ(Shell(tool + " compile " + (out / "twins.json") + " " + out.Path().string() + " | grep '^fs'"),
            "fs: ok 7186 bytes twins_omitted\n");
  // The validate subcommand prints the validator's code, and 0 is the accepted value that the
  // Validate*Blob calls above also expect.
  EXPECT_EQ(Shell(tool + " validate fs " + (out / "fs.bin")), "0\n");
}

}  // namespace
}  // namespace keelstone::windows
