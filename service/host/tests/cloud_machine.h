// The set-up the service's cloud tests share: a fresh machine per test (program-data folder,
// registry, trusted roots holding the test CA) and the management-server stand-in on HTTPS with
// the test certificates, which a client pinned to Pin() trusts.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/sqlite_paths.h"
#include "tests/support/mgmt_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace keelstone::windows {

class CloudMachineTest : public ::testing::Test {
 protected:
  // Where the installer leaves the one-time install token.
  static constexpr wchar_t kInstallTokenKey[] = L"SOFTWARE\\Brantlow\\Ostrik";
  static constexpr wchar_t kInstallTokenValue[] = L"install_token";

  static void SetUpTestSuite() {
    certs_dir_ = new test::TempDir();
    certs_ = new test::TestCertificates(certs_dir_->Path().string());
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete certs_dir_;
    certs_ = nullptr;
    certs_dir_ = nullptr;
  }

  void SetUp() override {
    win32::UseWindowsPathsForSqlite();
    win32::SetMachineRootForTesting(prefix_.Path().string());
    std::filesystem::create_directories(prefix_.Path() / "trust");
    std::filesystem::create_directories(Native(""));
    test::WriteFile((prefix_.Path() / "trust" / "roots.pem").string(), test::ReadFile(certs_->CaFile()));
    server_ = std::make_unique<test::MgmtStandin>(certs_->Server());
    ASSERT_TRUE(server_->Start());
  }
  // A test's clients go before this: the stand-in's stop waits for their open connections.
  void TearDown() override {
    server_.reset();
    win32::ClearInjectedFailures();
    win32::SetMachineRootForTesting("");
  }

  // The Linux path of a file in the program-data folder.
  std::filesystem::path Native(const std::string& name) const {
    return prefix_.Path() / "c" / "ProgramData" / "Ostrik" / name;
  }
  static std::string Pin() { return test::PublicKeyPin(certs_->Server().cert_file); }

  static void SetInstallTokenValue(DWORD type, const void* data, DWORD bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInstallTokenKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, kInstallTokenValue, 0, type, static_cast<const BYTE*>(data), bytes),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static void SeedInstallToken(const std::wstring& token) {
    SetInstallTokenValue(REG_SZ, token.c_str(), static_cast<DWORD>((token.size() + 1) * sizeof(WCHAR)));
  }
  // The install token as stored, none when the value (or its key) is gone.
  static std::optional<std::wstring> InstallToken() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInstallTokenKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    DWORD type = 0;
    DWORD size = 0;
    std::optional<std::wstring> out;
    if (RegQueryValueExW(key, kInstallTokenValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      std::vector<WCHAR> data(size / sizeof(WCHAR) + 1, L'\0');
      RegQueryValueExW(key, kInstallTokenValue, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
      out = std::wstring(data.data());
    }
    RegCloseKey(key);
    return out;
  }

  inline static test::TempDir* certs_dir_ = nullptr;
  inline static test::TestCertificates* certs_ = nullptr;
  test::TempDir prefix_;
  std::unique_ptr<test::MgmtStandin> server_;
};

}  // namespace keelstone::windows
