// test-label: service
// ostrik-aitools-scan as a process on the fixture machine: it prints the golden body, and with
// --post the stand-in records that very body.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "service/aitools/tests/scan_machine.h"
#include "tests/support/child_process.h"
#include "tests/support/mgmt_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace keelstone::aitools {
namespace {

// The tool binary built next to the tests.
const std::string kTool = std::string(OSTRIK_BINARY_DIR) + "/service/ostrik-aitools-scan";
constexpr char kInstance[] = "3f1c2a9e-0000-4000-8000-000000000001";

class aitools_ScanTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // The test is skipped, with the reason, when the fixture machine cannot be built.
    if (!machine_.Build(testing::ScanFixtureDir() + "/machine.json", &why)) GTEST_SKIP() << why;
    golden_ = keelstone::test::ReadFile(testing::ScanFixtureDir() + "/golden_body.json");
  }
  keelstone::test::ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    // OSTRIK_WIN_ROOT points the tool at the fixture machine's root.
    return keelstone::test::RunProcess(args, {{"OSTRIK_WIN_ROOT", machine_.Root()}});
  }

  testing::ScanMachine machine_;
  std::string golden_;
};

TEST_F(aitools_ScanTool, PrintsTheGoldenBody) {
  const auto run = Run({"--instance", kInstance, "--seq", "1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, golden_);
}

TEST_F(aitools_ScanTool, PostedBodyIsThePrintedOne) {
  keelstone::test::TempDir certs_dir;
  keelstone::test::TestCertificates certs(certs_dir.Path().string());
  std::filesystem::create_directories(machine_.Root() + "/trust");
  keelstone::test::WriteFile(machine_.Root() + "/trust/roots.pem", keelstone::test::ReadFile(certs.CaFile()));
  keelstone::test::MgmtStandin server(certs.Server());
  ASSERT_TRUE(server.Start());
  // The key pin of the server certificate is passed as well as the trusted root.
  const auto run = Run({"--instance", kInstance, "--seq", "1", "--post", server.BaseUrl(), "--token",
                        server.AgentToken(), "--pin", keelstone::test::PublicKeyPin(certs.Server().cert_file)});
  EXPECT_EQ(run.status, 0) << run.err;
  // After the body, stdout carries the HTTP status line.
  EXPECT_EQ(run.out, golden_ + "http 200\n");
  const auto recorded = server.RequestsFor("/api/agent/ai-tools");
  ASSERT_EQ(recorded.size(), 1u);
  // The tool prints a newline after the body that is not part of the posted request.
  EXPECT_EQ(recorded[0].body + "\n", golden_);

  // A wrong token is answered 401 and said so.
  const auto refused = Run({"--post", server.BaseUrl(), "--token", "wrong", "--pin",
                            keelstone::test::PublicKeyPin(certs.Server().cert_file)});
  // A refused upload gives exit status 1.
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("http 401\n"), std::string::npos);
}

TEST_F(aitools_ScanTool, UsageErrors) {
  // A non-numeric or missing --seq, an unknown flag and a missing --instance value each give exit
  // status 2.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--seq", "x"}, {"--seq"}, {"--bogus"}, {"--instance"}}) {
    EXPECT_EQ(Run(args).status, 2);
  }
}

}  // namespace
}  // namespace keelstone::aitools
