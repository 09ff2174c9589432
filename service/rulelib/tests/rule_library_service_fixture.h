#pragma once

// A rule-library service over a temporary machine prefix: the state file in
// C:\ProgramData\Ostrik, the local policy in a real store beside it, the catalogue served over
// HTTPS by the management-server stand-in.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "compat/win32/machine_prefix.h"
#include "service/rulelib/rule_library_service.h"
#include "service/rulelib/tests/rule_library_test_support.h"
#include "tests/support/mgmt_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace keelstone::rule_library::test {

inline constexpr char kCatalogPath[] = "/api/solo/rule-library-windows";
inline constexpr char kStatePath[] = "C:\\ProgramData\\Ostrik\\rule_library.json";
inline constexpr char kPolicyPath[] = "C:\\ProgramData\\Ostrik\\local_policy.json";
// A fixed clock, so fetched_at in the state file and in replies can be compared exactly.
inline constexpr char kNow[] = "2026-12-17T10:00:00Z";

// The body is pasted in unescaped, so tests can also send malformed bodies.
inline std::string Request(const std::string& body) {
  return "{\"cmd\":\"rule-library\",\"body\":" + body + "}";
}

// Produces sixteen zero-padded lowercase hex digits, so Id(100) is 0000000000000064; the buffer
// holds them plus the terminator.
inline std::string Id(int n) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016x", n);
  return text;
}

class RuleLibraryServiceFixture : public ::testing::Test {
 protected:
  // Certificates are made once per suite: openssl is slow.
  static void SetUpTestSuite() {
    // Held through static raw pointers so the certificates live across every test in the suite,
    // and freed in TearDownTestSuite.
    cert_dir_ = new keelstone::test::TempDir();
    certs_ = new keelstone::test::TestCertificates(cert_dir_->Path().string());
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete cert_dir_;
    certs_ = nullptr;
    cert_dir_ = nullptr;
  }

  void SetUp() override {
    win32::SetMachineRootForTesting(prefix_.Path().string());
    folder_ = prefix_.Path() / "c" / "ProgramData" / "Ostrik";
    std::filesystem::create_directories(folder_);
    roots_ = certs_->CaFile();
    policy_ = std::make_unique<StorePolicyHooks>(kPolicyPath);
    server_ = std::make_unique<keelstone::test::MgmtStandin>(certs_->Server());
    ASSERT_TRUE(server_->Start());
  }

  // The service goes first, while the server and the machine prefix its jobs use still exist.
  void TearDown() override {
    service_.reset();
    server_->Stop();
    win32::SetMachineRootForTesting("");
  }

  RuleLibraryDeps Deps() {
    RuleLibraryDeps deps;
    deps.state_path = kStatePath;
    deps.limits = [this](const PolicyRuleSet& rules, std::string& message) {
      return windows::rule_library_win::CheckRuleLimits(rules, reserve_, message);
    };
    deps.catalog_url = server_->Url(kCatalogPath);
    deps.client_version = "1.0.47";
    deps.user_agent = "Ostrik/1.0.47 (windows)";
    deps.enabled = [this] { return enabled_; };
    deps.get_local_policy = [this] { return policy_->Get(); };
    deps.set_local_policy = [this](const std::string& request) { return policy_->Set(request); };
    deps.fetch = [this](const CatalogFetchOptions& options, std::string& body, std::string& detail) {
      CatalogFetchOptions with_roots = options;
      with_roots.ca_file = roots_;
      return FetchCatalog(with_roots, body, detail);
    };
    deps.clock = [] { return std::string(kNow); };
    deps.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_.push_back(line);
    };
    return deps;
  }

  // Replaces any previous service; LoadState is called before any request, so a state file already
  // on disk is used from the first reply.
  RuleLibraryService& Start(RuleLibraryJobWorker::Seams seams = {}) {
    service_ = std::make_unique<RuleLibraryService>(Deps(), std::move(seams));
    service_->LoadState();
    return *service_;
  }

  void Serve(const std::string& catalog) {
    server_->SetReply(kCatalogPath, keelstone::test::ScriptedReply::Json(200, catalog));
  }

  // Waits until rule-library-get reports the job done; its "job" object then.
  std::string WaitDone(const std::string& id) {
    // Needs both state done and busy false; on timeout it records a failure and returns the last
    // full reply instead of only the job part.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string reply;
    while (std::chrono::steady_clock::now() < deadline) {
      reply = service_->HandleGet(Request("{\"request_id\":\"" + id + "\"}"));
      const size_t at = reply.find("\"job\":");
      if (at != std::string::npos && reply.find("\"state\":\"done\"", at) != std::string::npos &&
          reply.find("\"busy\":false") != std::string::npos) {
        return reply.substr(at);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "job " << id << " not done: " << reply;
    return reply;
  }

  std::string RunJob(const std::string& reply_expected_prefix, std::string (RuleLibraryService::*handler)(const std::string&),
                     const std::string& id, const std::string& extra = "") {
    // Calls the handler through its member pointer; only the reply's prefix is checked before
    // waiting.
    const std::string reply =
        (service_.get()->*handler)(Request("{\"request_id\":\"" + id + "\"" + extra + "}"));
    EXPECT_EQ(reply.rfind(reply_expected_prefix, 0), 0u) << reply;
    return WaitDone(id);
  }

  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }

  std::string StateFile() {
    std::string text;
    EXPECT_TRUE(service_->ReadStateFile(text));
    return text;
  }

  keelstone::test::TempDir prefix_;
  std::filesystem::path folder_;
  static inline keelstone::test::TempDir* cert_dir_ = nullptr;
  static inline keelstone::test::TestCertificates* certs_ = nullptr;
  std::string roots_;
  std::unique_ptr<StorePolicyHooks> policy_;
  std::unique_ptr<keelstone::test::MgmtStandin> server_;
  std::unique_ptr<RuleLibraryService> service_;
  bool enabled_ = true;
  bool reserve_ = false;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

}  // namespace keelstone::rule_library::test
