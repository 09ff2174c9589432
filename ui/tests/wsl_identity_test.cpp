// The registry walk over the user's Lxss key: layouts of registrations, names that cannot be
// read, and a key that cannot be opened.
#include <windows.h>

#include <gtest/gtest.h>

#include "compat/win32/fault_injection.h"
#include "ui/tests/ui_test_env.h"
#include "ui/wsl_events/wsl_identity.h"
#include "ui/wsl_policy.h"

namespace keelstone::ui {
namespace {

// Registrations are the subkeys of this key under HKEY_CURRENT_USER, and the walk reads them
// there.
constexpr const wchar_t* kLxss = L"Software\\Microsoft\\Windows\\CurrentVersion\\Lxss";

// An empty sub opens or creates Lxss itself. A failed create is recorded as a test failure, but
// the key is still returned and may be null.
HKEY Create(const std::wstring& sub) {
  HKEY key = nullptr;
  const std::wstring path = sub.empty() ? std::wstring(kLxss) : std::wstring(kLxss) + L"\\" + sub;
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  return key;
}

// The byte count includes the terminating NUL. The type parameter lets a test store the same text
// as REG_EXPAND_SZ, which the walk does not accept as a name.
void SetText(HKEY key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
  EXPECT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
}

// One registration: `name` null leaves DistributionName out.
void Register(const std::wstring& key_name, const wchar_t* name, DWORD type = REG_SZ) {
  HKEY key = Create(key_name);
  if (name != nullptr) SetText(key, L"DistributionName", name, type);
  RegCloseKey(key);
}

class WslRegistry : public ::testing::Test {
 protected:
  // Clearing injected failures here keeps an injected RegOpenKeyExW error in one test from
  // reaching the next.
  void TearDown() override { win32::ClearInjectedFailures(); }
  test::Prefix prefix_;
};

// A missing Lxss key is a successful walk with both lists empty, and the lookup reports "not
// found" rather than a registry error.
TEST_F(WslRegistry, NoLxssKeyIsNoRegistration) {
  wsl_identity::EnumerateResult walk = wsl_identity::enumerate();
  ASSERT_TRUE(walk.ok) << walk.error;
  EXPECT_TRUE(walk.value.identities.empty());
  EXPECT_TRUE(walk.value.unnamed_keys.empty());
  auto lookup = wsl_policy::distro_for_guid("{0D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}");
  EXPECT_EQ(lookup.error, "distro not found or unnameable");
}

// Only subkeys named as a braced GUID of hex digits, in either case, are registrations. A missing
// brace, a missing dash, a non-hex digit or AppxInstallerCache puts the key in neither list. A
// registration lands in unnamed_keys when its name is REG_EXPAND_SZ, empty, absent or a DWORD.
TEST_F(WslRegistry, RegistrationLayouts) {
  Register(L"{0D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}", L"Ubuntu");
  Register(L"{1d7e8f2a-1b3c-4d5e-8f90-a1b2c3d4e5f6}", L"Debian \u00e9\U0001F600");
  Register(L"{2D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}", L"Expanded", REG_EXPAND_SZ);
  Register(L"{3D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}", L"");
  Register(L"{4D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}", nullptr);
  Register(L"5D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6", L"NoBraces");
  Register(L"{6D7E8F2A-1B3C-4D5E-8F90A1B2C3D4E5F6}", L"DashMissing");
  Register(L"{7D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5FX}", L"NotHex");
  Register(L"AppxInstallerCache", L"Other");
  {
    HKEY numbered = Create(L"{8D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}");
    DWORD value = 5;
    RegSetValueExW(numbered, L"DistributionName", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(numbered);
  }
  {
    // Text after the first NUL is not part of the name.
    HKEY nul = Create(L"{9D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}");
    // The explicit length keeps the embedded NUL and "junk" in the string. The byte count covers
    // all 11 characters with no trailing NUL, so the walk must stop the name at the first NUL.
    const std::wstring value(L"Alpine\0junk", 11);
    RegSetValueExW(nul, L"DistributionName", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.data()),
                   static_cast<DWORD>(value.size() * sizeof(WCHAR)));
    RegCloseKey(nul);
  }
  HKEY lxss = Create(L"");
  // DefaultDistribution is a value on Lxss, not a subkey, so it adds no registration.
  SetText(lxss, L"DefaultDistribution", L"{0D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}");
  RegCloseKey(lxss);

  wsl_identity::EnumerateResult walk = wsl_identity::enumerate();
  ASSERT_TRUE(walk.ok) << walk.error;
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& i : walk.value.identities) named.emplace_back(i.guid, i.name);
  const std::vector<std::pair<std::string, std::string>> want_named = {
      {"{0D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}", "Ubuntu"},
      {"{1d7e8f2a-1b3c-4d5e-8f90-a1b2c3d4e5f6}", "Debian \xC3\xA9\xF0\x9F\x98\x80"},
      {"{9D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}", "Alpine"},
  };
  EXPECT_EQ(named, want_named);
  const std::vector<std::string> want_unnamed = {
      "{2D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}", "{3D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}",
      "{4D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}", "{8D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}"};
  EXPECT_EQ(walk.value.unnamed_keys, want_unnamed);
  // guid_for_name matches the name case-insensitively, so "ubuntu" finds "Ubuntu", unlike the
  // exact GUID lookups below.
  EXPECT_EQ(wsl_identity::guid_for_name(walk.value.identities, "ubuntu"), "{0D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}");

  // The page's identifier is compared byte for byte.
  EXPECT_EQ(wsl_policy::distro_for_guid("{0D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}").value, "Ubuntu");
  EXPECT_EQ(wsl_policy::distro_for_guid("{0d7e8f2a-1b3c-4d5e-8f90-a1b2c3d4e5f6}").error,
            "distro not found or unnameable");
  // A registration that is present but unnamed is reported exactly like one that does not exist.
  EXPECT_EQ(wsl_policy::distro_for_guid("{2D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}").error,
            "distro not found or unnameable");
}

TEST_F(WslRegistry, AnLxssKeyThatCannotBeOpened) {
  Register(L"{0D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}", L"Ubuntu");
  win32::InjectFailure("RegOpenKeyExW", ERROR_ACCESS_DENIED);
  wsl_identity::EnumerateResult walk = wsl_identity::enumerate();
  EXPECT_FALSE(walk.ok);
  EXPECT_EQ(walk.error, "RegOpenKeyExW(Lxss) failed: WIN32_ERROR(5)");
  win32::InjectFailure("RegOpenKeyExW", ERROR_ACCESS_DENIED);
  // get_posture passes the walk's registry error through unchanged instead of reporting the
  // distribution as missing.
  EXPECT_EQ(wsl_policy::get_posture("{0D7E8F2A-1B3C-4D5E-8F90-A1B2C3D4E5F6}").error,
            "RegOpenKeyExW(Lxss) failed: WIN32_ERROR(5)");
}

}  // namespace
}  // namespace keelstone::ui
