// test-label: service
// The policy tool's release verbs (version, newer, manifest), run as a separate process the way
// scripts use them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

std::string Tool(const std::string& arguments) {
  const std::string command = "OSTRIK_TEST_RELEASE_PREFIX=https://rel.example/ " + std::string(OSTRIK_BINARY_DIR) +
                              "/service/tools/ostrik-policy-tool " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  pclose(pipe);
  return out;
}

TEST(ReleaseToolVerbs, VersionNewerAndManifest) {
  const struct {
    const char* arguments;
    const char* out;
  } cases[] = {
      {"version 1.0.47", "ok 1 0 47\n"},
      {"version 2147483647.0.007", "ok 2147483647 0 7\n"},
      {"version 2147483648.0.0", "invalid\n"},
      {"version 1.0", "invalid\n"},
      {"version 1.0.47.0", "invalid\n"},
      {"version ' 1.0.47'", "invalid\n"},
      {"version -1.0.0", "invalid\n"},
      {"version ''", "invalid\n"},
      {"newer 1.0.48 1.0.47", "true\n"},
      {"newer 1.0.47 1.0.47", "false\n"},
      {"newer 1.10.0 1.9.9", "true\n"},
      {"newer 2.0 1.0.0", "false\n"},
      {"newer 1.0.0 junk", "false\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tool(c.arguments), c.out) << c.arguments;

  keelstone::test::TempDir dir;
  keelstone::test::WriteFile(dir / "ok.json",
                             R"({"msi_url":"https://rel.example/m.msi","msi_sha256":"aa","min_windows_build":"19045",)"
                             R"("publisher_cn":"P","bundle_url":"https://rel.example/b.exe","bundle_sha256":"bb",)"
                             R"("driver_msi_version":"1.2.3"})");
  EXPECT_EQ(Tool("manifest " + (dir / "ok.json")),
            "ok\nmsi_url=https://rel.example/m.msi\nmsi_sha256=aa\nmin_windows_build=19045\npublisher_cn=P\n"
            "release_notes_url=\nbundle_url=https://rel.example/b.exe\nbundle_sha256=bb\ndriver_msi_version=1.2.3\n"
            "min_driver_msi_version=\n");
  keelstone::test::WriteFile(dir / "other.json",
                             R"({"msi_url":"https://rel.example/m.msi","msi_sha256":"aa","min_windows_build":"19045",)"
                             R"("publisher_cn":"P","bundle_url":"https://other/b.exe","bundle_sha256":"bb",)"
                             R"("driver_msi_version":"1.2.3"})");
  EXPECT_EQ(Tool("manifest " + (dir / "other.json")), "invalid\n");
  keelstone::test::WriteFile(dir / "bad.json", "{");
  EXPECT_EQ(Tool("manifest " + (dir / "bad.json")), "invalid\n");
}

}  // namespace
