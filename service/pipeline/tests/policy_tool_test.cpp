// test-label: service
// The test program's verbs, run as a separate process the way the other tests and people use it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>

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

namespace {

// Raw net records as the driver writes them: an allowed v2 record, a meta record (tracked, a
// root: one agent_scoped event) and a stray partial byte.
TEST(PolicyTool, DecodeVerb) {
  std::string bytes(2 * 128 + 1, '\0');
  auto put = [&](size_t offset, const void* value, size_t size) { bytes.replace(offset, size, static_cast<const char*>(value), size); };
  const uint64_t time = 116444736000000000ull;
  const uint64_t pid = 77;
  const uint32_t v4 = 0x0A000001u;
  const uint16_t port = 443;
  put(0, &time, 8);
  put(8, &pid, 8);
  put(20, &v4, 4);
  put(40, &port, 2);
  bytes[42] = 6;
  bytes[43] = 4;
  put(128, &time, 8);
  put(136, &pid, 8);
  bytes[128 + 44] = 7;   // meta
  bytes[128 + 120] = 1;  // admitted as root
  keelstone::test::TempDir dir;
  keelstone::test::WriteFile(dir / "net.bin", bytes);
  int status = -1;
  const std::string out = Tool("decode net " + (dir / "net.bin"), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "{\"event_type\":\"network_allowed\",\"timestamp\":\"1970-01-01T00:00:00.000Z\",\"pid\":77,\"ppid\":0,"
            "\"uid\":0,\"parent_path\":\"\",\"target_path\":\"10.0.0.1:443\",\"target_sha256\":\"\",\"access_mode\":"
            "\"tcp\",\"rule_id\":0,\"action\":\"allowed\",\"working_mode\":1,\"source\":\"\",\"secondary_path\":\"\","
            "\"argv_chain\":\"\",\"matched_rule_id\":\"\",\"ancestor_chain\":\"\",\"owner_sid\":\"\",\"remote_host\":"
            "\"\",\"attribution_source\":\"\",\"repeat_count\":1}\n"
            "{\"event_type\":\"agent_scoped\",\"timestamp\":\"1970-01-01T00:00:00.000Z\",\"pid\":77,\"ppid\":0,"
            "\"uid\":0,\"parent_path\":\"\",\"target_path\":\"\",\"target_sha256\":\"\",\"access_mode\":\"\","
            "\"rule_id\":0,\"action\":\"scoped\",\"working_mode\":0,\"source\":\"\",\"secondary_path\":\"\","
            "\"argv_chain\":\"\",\"matched_rule_id\":\"\",\"ancestor_chain\":\"\",\"owner_sid\":\"\",\"remote_host\":"
            "\"\",\"attribution_source\":\"\",\"repeat_count\":1}\n");
  // Read as version 1 the same bytes are five 48-byte records (the stray byte is ignored).
  const std::string v1 = Tool("decode net " + (dir / "net.bin") + " --v1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::count(v1.begin(), v1.end(), '\n'), 5);
  Tool("decode disk " + (dir / "net.bin"), &status);
  EXPECT_EQ(status, 2);
}

// Both streams of one run: standard output, then what went to standard error.
std::pair<std::string, std::string> ToolWithErrors(const std::string& arguments) {
  keelstone::test::TempDir dir;
  const std::string errors = dir / "stderr.txt";
  const std::string out = Tool(arguments + " 2>" + errors + " #");
  return {out, keelstone::test::ReadFile(errors)};
}

TEST(PolicyTool, ImageFactsVerb) {
  // Offsets: trust, layout 1, six zeros, the subject at 8, the thumbprint at 328; 376 bytes in all.
  auto [hex, errors] = ToolWithErrors("image-facts --trust 0 --subject CN=A --thumbprint AB --path 'C:\\x.exe'");
  ASSERT_EQ(hex.size(), 2 * 376u + 1) << hex;
  EXPECT_EQ(hex.substr(0, 16), "0001000000000000");
  EXPECT_EQ(hex.substr(16, 10), "434e3d4100");  // "CN=A" and its NUL
  EXPECT_EQ(hex.substr(2 * 328, 6), "414200");   // "AB" and its NUL
  EXPECT_EQ(errors, "");
  EXPECT_EQ(Tool("image-facts --decode " + hex.substr(0, 2 * 376)), "trust=0\nsubject=CN=A\nthumbprint=AB\n");

  // A 400-byte subject and a 41-character thumbprint are cut, with one line each.
  std::tie(hex, errors) = ToolWithErrors("image-facts --trust 0 --subject " + std::string(400, 's') +
                                         " --thumbprint " + std::string(41, 'F') + " --path 'C:\\long.exe'");
  EXPECT_EQ(errors,
            "orchestrator: TRUNCATED Authenticode subject to 319 bytes (was 400) for C:\\long.exe -- attribution "
            "will degrade to unknown_publisher for this image\n"
            "orchestrator: TRUNCATED signer thumbprint to 40 bytes (was 41) for C:\\long.exe\n");
  EXPECT_EQ(hex.substr(2 * 8 + 2 * 318, 4), "7300");
  EXPECT_EQ(Tool("image-facts --decode " + hex.substr(0, 2 * 376)),
            "trust=0\nsubject=" + std::string(319, 's') + "\nthumbprint=" + std::string(40, 'F') + "\n");

  // A driver's trust above 3 reads as undetermined, without texts.
  std::tie(hex, errors) = ToolWithErrors("image-facts --trust 7 --subject CN=A --path x");
  EXPECT_EQ(Tool("image-facts --decode " + hex.substr(0, 2 * 376)), "trust=3\nsubject=\nthumbprint=\n");
  int status = 0;
  Tool("image-facts --decode 00", &status);
  EXPECT_EQ(status, 2);
}

}  // namespace
