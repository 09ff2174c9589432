// test-label: service
// Host facts and protection state for the sync request: the SMBIOS reader against cut and
// malformed tables, the console user and its principal name, the organisation's privacy switch,
// and the protection planes; the last ones through the stand-in server over HTTPS.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/logon_sessions.h"
#include "compat/win32/machine_facts.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/sqlite_paths.h"
#include "service/host/orchestrator.h"
#include "service/host/orchestrator_host_facts.h"
#include "service/host/tests/cloud_machine.h"
#include "core/local_policy_json.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Concatenates the parts in the order given, so Join({kBios, SystemInfo(2, 4)}) puts the type 0
// structure ahead of the type 1 structure.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// The string's length decides what is copied, so a string built with an explicit length keeps its
// embedded NULs; this is how the double NUL that ends a string set reaches the table.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Raw data as GetSystemFirmwareTable gives it: the header, whose length is `length` (the table's
// own size when negative), then the table.
Bytes Raw(const Bytes& table, int64_t length = -1) {
  // The first four bytes stay as written here, and bytes 4 to 7 are overwritten below with the
  // 32-bit length.
  Bytes raw = {0, 3, 4, 0, 0, 0, 0, 0};
  // A negative length means the table's real size. Any other value goes in as given, so 0xFFFFFFFF
  // is declared while the table stays short.
  const uint32_t n = static_cast<uint32_t>(length < 0 ? static_cast<int64_t>(table.size()) : length);
  std::memcpy(raw.data() + 4, &n, sizeof(n));
  raw.insert(raw.end(), table.begin(), table.end());
  return raw;
}

// BIOS information (type 0) with one string, then system information (type 1) whose product
// name is string 2 and serial number string 4.
const Bytes kBios = Join({{0, 4, 0, 0}, Text(std::string("Vendor\0\0", 8))});
// Formatted part: byte 0 is type 1, byte 1 is the formatted length, index 5 holds the product
// string number and index 7 the serial string number. The default string set is Maker, Model Z,
// v1, SN-123, so string 2 is "Model Z" and string 4 is "SN-123".
Bytes SystemInfo(uint8_t product, uint8_t serial, uint8_t formatted = 8, const std::string& strings =
                                                                             std::string("Maker\0Model Z\0v1\0SN-123\0\0", 25)) {
  Bytes s = {1, formatted, 1, 0, 1, product, 3, serial};
  // A formatted length under 8 cuts the listed bytes; with 6, indices 6 and 7 are lost, including
  // the serial number's byte. A longer one pads with zeros, as in the 27-byte case.
  s.resize(formatted, 0);
  const Bytes text = Text(strings);
  // The string set comes straight after the formatted part, so a longer formatted part moves the
  // strings without changing their numbers.
  s.insert(s.end(), text.begin(), text.end());
  return s;
}

TEST(SmbiosReader, TablesWholeAndMalformed) {
  struct Case {
    const char* name;
    Bytes raw;
    bool ok;
    std::string serial, model;
  };
  // Shared by several cases: type 0, then type 1 naming product 2 and serial 4.
  const Bytes good = Join({kBios, SystemInfo(2, 4)});
  // Several cases still succeed with empty texts: string number 0 or a number past the set, for
  // example product 9 and serial 5 against four strings, leave the value empty without failing the
  // parse. Lengths and terminators that don't fit the data fail it.
  const Case cases[] = {
      {"whole", Raw(good), true, "SN-123", "Model Z"},
      {"type 1 first", Raw(SystemInfo(2, 4)), true, "SN-123", "Model Z"},
      {"trailing structures ignored", Raw(Join({good, {127, 4, 0, 0, 0, 0}})), true, "SN-123", "Model Z"},
      {"serial number 0", Raw(Join({kBios, SystemInfo(2, 0)})), true, "", "Model Z"},
      {"string number too high", Raw(Join({kBios, SystemInfo(9, 5)})), true, "", ""},
      {"empty string set", Raw(SystemInfo(1, 2, 8, std::string("\0\0", 2))), true, "", ""},
      {"longer formatted part", Raw(SystemInfo(2, 4, 27)), true, "SN-123", "Model Z"},
      {"no header", Bytes{0, 3, 4, 0}, false, "", ""},
      {"empty", Bytes{}, false, "", ""},
      {"length beyond the data", Raw(good, static_cast<int64_t>(good.size()) + 1), false, "", ""},
      {"length far beyond the data", Raw(good, 0xFFFFFFFF), false, "", ""},
      {"formatted length under 4", Raw(Join({{0, 3, 0, 0, 0, 0}, SystemInfo(2, 4)})), false, "", ""},
      {"formatted length 0", Raw(Join({{1, 0, 0, 0, 0, 0}})), false, "", ""},
      {"formatted length beyond the table", Raw(Bytes{0, 200, 0, 0, 0, 0}), false, "", ""},
      {"type 1 formatted length under 8", Raw(SystemInfo(2, 4, 6)), false, "", ""},
      {"no double NUL before type 1", Raw(Join({{0, 4, 0, 0}, Text("Vendor")})), false, "", ""},
      {"no double NUL in type 1", Raw(SystemInfo(2, 4, 8, "Maker")), false, "", ""},
      {"no type 1", Raw(Join({kBios, kBios})), false, "", ""},
  };
  // The outputs start as "unchanged", so a successful parse has to overwrite both, even with "".
  // After a failure their contents aren't checked.
  for (const Case& c : cases) {
    std::string serial = "unchanged", model = "unchanged";
    const bool ok = ParseSmbiosSystemInfo(c.raw.data(), c.raw.size(), &serial, &model);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(serial, c.serial) << c.name;
      EXPECT_EQ(model, c.model) << c.name;
    }
  }
  // A null buffer with size 0 and null outputs must give false.
  EXPECT_FALSE(ParseSmbiosSystemInfo(nullptr, 0, nullptr, nullptr));
}

TEST(SmbiosReader, ATableCutAnywhereFailsWithoutReadingPastIt) {
  const Bytes good = Join({kBios, SystemInfo(2, 4)});
  // Every prefix of the good table, from 0 bytes up to one byte short of the whole.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    // A cut table with a header that tells the truth, and one whose header claims the whole.
    const Bytes table(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    const Bytes honest = Raw(table);
    Bytes lying = Raw(good);
    // Keeps the 8 header bytes plus cut table bytes, while the header still gives the full table
    // length.
    lying.resize(8 + cut);
    std::string serial, model;
    // Each copy is on the heap with nothing after it, so a read past the end is caught by the
    // sanitiser builds.
    const auto honest_copy = std::make_unique<uint8_t[]>(honest.size());
    // The exact-size heap copy takes the place of the vector, whose capacity could leave readable
    // bytes past the end.
    std::memcpy(honest_copy.get(), honest.data(), honest.size());
    EXPECT_FALSE(ParseSmbiosSystemInfo(honest_copy.get(), honest.size(), &serial, &model)) << cut;
    EXPECT_FALSE(ParseSmbiosSystemInfo(lying.data(), lying.size(), &serial, &model)) << cut;
  }
  // Cut inside the header itself.
  const Bytes raw = Raw(good);
  // The header is 8 bytes, so any size from 0 to 7 must be refused before a length is read.
  for (size_t cut = 0; cut < 8; ++cut) {
    std::string serial, model;
    EXPECT_FALSE(ParseSmbiosSystemInfo(raw.data(), cut, &serial, &model)) << cut;
  }
}

TEST(SmbiosReader, StringNumbers) {
  const std::string set("one\0two\0\0", 9);
  const auto* p = reinterpret_cast<const uint8_t*>(set.data());
  // String numbers start at 1. Number 0 means no string and gives "".
  EXPECT_EQ(SmbiosString(p, p + set.size(), 0), "");
  EXPECT_EQ(SmbiosString(p, p + set.size(), 1), "one");
  EXPECT_EQ(SmbiosString(p, p + set.size(), 2), "two");
  // The set holds two strings, so 3 and 255 are past its end and give "".
  EXPECT_EQ(SmbiosString(p, p + set.size(), 3), "");
  EXPECT_EQ(SmbiosString(p, p + set.size(), 255), "");
  // Bytes as they are: no trimming, no conversion.
  const std::string raw(" \xC4 x\0\0", 6);
  const auto* q = reinterpret_cast<const uint8_t*>(raw.data());
  // The leading space and the byte 0xC4 come back unchanged.
  EXPECT_EQ(SmbiosString(q, q + raw.size(), 1), " \xC4 x");
}

TEST(HostInfo, PrivacySwitchFromAgentSettings) {
  // 100000 nested arrays under "a". The reader must still return the default, true, for this text.
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const struct {
    std::string text;
    bool report;
  } cases[] = {
      {"", true},
      {"not json", true},
      {"[]", true},
      {"{}", true},
      {"{\"report_console_user\":true}", true},
      {"{\"report_console_user\":false}", false},
      {"{\"report_console_user\":\"false\"}", true},
      {"{\"report_console_user\":0}", true},
      {"{\"report_console_user\":null}", true},
      {"{\"other\":{\"report_console_user\":false}}", true},
      {deep, true},
  };
  // Cut to 60 characters so a failing deep case doesn't print 200000 brackets.
  for (const auto& c : cases) EXPECT_EQ(ReadReportConsoleUser(c.text), c.report) << c.text.substr(0, 60);
}

TEST(HostInfo, MemoKeepsFailedLookupsAndAsksForNewLogons) {
  std::map<uint64_t, std::string> memo;
  int calls = 0;
  // The fetch counts its calls and returns "" for id 7, which models a failed lookup.
  auto fetch = [&calls](uint64_t id) {
    ++calls;
    return id == 7 ? std::string() : "u" + std::to_string(id) + "@corp";
  };
  EXPECT_EQ(MemoisedLogonUpn(&memo, 7, fetch), "");
  // The empty result for 7 is stored, so the second call is served from the memo. That keeps calls
  // at 1.
  EXPECT_EQ(MemoisedLogonUpn(&memo, 7, fetch), "");
  EXPECT_EQ(calls, 1);
  // Id 8 is fetched once, and the repeat call doesn't raise calls beyond 2.
  EXPECT_EQ(MemoisedLogonUpn(&memo, 8, fetch), "u8@corp");
  EXPECT_EQ(MemoisedLogonUpn(&memo, 8, fetch), "u8@corp");
  EXPECT_EQ(calls, 2);
  // Without a fetch function a miss stays a miss.
  EXPECT_EQ(MemoisedLogonUpn(&memo, 9, nullptr), "");
  EXPECT_EQ(memo.count(9), 0u);
}

TEST(HostInfo, Utf16Spans) {
  // The last character is outside the BMP, so with 16-bit wchar_t it takes a surrogate pair. The
  // length counts UTF-16 units, not characters.
  const std::wstring text = L"D\u00e9j\u00e0 \U0001F600";
  EXPECT_EQ(Utf16SpanToUtf8(text.data(), text.size()), "D\u00e9j\u00e0 \U0001F600");
  EXPECT_EQ(Utf16SpanToUtf8(text.data(), 1), "D");
  EXPECT_EQ(Utf16SpanToUtf8(nullptr, 3), "");
  EXPECT_EQ(Utf16SpanToUtf8(text.data(), 0), "");
  // A length above INT_MAX gives "" even though the pointer is valid.
  EXPECT_EQ(Utf16SpanToUtf8(text.data(), static_cast<size_t>(INT_MAX) + 1), "");
}

// The Windows calls over the stand-in's pinned logons and firmware table.
class HostInfoOnMachine : public ::testing::Test {
 protected:
  // The SQLite paths and the machine root point into the temporary prefix. The facts folder and
  // the program data folder are created there, so later writes land inside the temp directory.
  void SetUp() override {
    win32::UseWindowsPathsForSqlite();
    win32::SetMachineRootForTesting(prefix_.Path().string());
    std::filesystem::create_directories(win32::MachineFactsFolder());
    std::filesystem::create_directories(prefix_.Path() / "c" / "ProgramData" / "Ostrik");
  }
  // Logon overrides and injected failures live beyond one test, so they are cleared here and the
  // machine root is reset, to keep them out of later tests.
  void TearDown() override {
    win32::ClearLogonOverrides();
    win32::ClearInjectedFailures();
    win32::SetMachineRootForTesting("");
  }
  // Writes the table as the machine-facts file "smbios". The next test shows GetHardwareInfo
  // reading it.
  static void WriteSmbios(const Bytes& table) {
    test::WriteFile(win32::MachineFactsFile("smbios"), std::string(table.begin(), table.end()));
  }
  test::TempDir prefix_;
};

TEST_F(HostInfoOnMachine, ConsoleUserDomainLogonAndPrincipalName) {
  DWORD session = 0;
  // With this session value GetActiveConsoleSession reports that there is no console session.
  win32::SetActiveConsoleSession(0xFFFFFFFF);
  EXPECT_FALSE(GetActiveConsoleSession(&session));
  win32::SetActiveConsoleSession(2);
  ASSERT_TRUE(GetActiveConsoleSession(&session));
  EXPECT_EQ(session, 2u);

  // Each entry is user, domain and logon id. Session 3 has an empty domain, and no UPN is set for
  // its logon.
  win32::SetSessionLogon(2, {L"J\u00fcrgen", L"CORP", 0x500000123ull});
  win32::SetSessionLogon(3, {L"bob", L"", 0x77});
  win32::SetLogonUpn(0x500000123ull, L"j\u00fcrgen@corp.example");
  // The name is built as domain, backslash, user, and the UTF-16 text comes back as UTF-8.
  EXPECT_EQ(GetSessionUserName(2), "CORP\\J\u00fcrgen");
  EXPECT_EQ(GetSessionUserName(3), "bob");  // an empty domain: no backslash
  EXPECT_EQ(GetSessionUserName(4), "");     // no one logged on

  uint64_t id = 0;
  ASSERT_TRUE(GetSessionLogonId(2, &id));
  EXPECT_EQ(id, 0x500000123ull);
  // Session 4 has no logon, so no id is written and the call returns false.
  EXPECT_FALSE(GetSessionLogonId(4, &id));
  EXPECT_EQ(GetLogonUpn(id), "j\u00fcrgen@corp.example");
  EXPECT_EQ(GetLogonUpn(0x77), "");  // none by default
  // With LsaGetLogonSessionData failing, even a logon that has a UPN set gives "".
  win32::InjectFailure("LsaGetLogonSessionData", ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetLogonUpn(id), "");

  // A failing domain query leaves the name empty, as a failing user query does.
  win32::InjectFailure("WTSQuerySessionInformationW", ERROR_ACCESS_DENIED);
  // Session 2 has both user and domain set, so the empty name comes from the injected
  // WTSQuerySessionInformationW failure.
  EXPECT_EQ(GetSessionUserName(2), "");
  win32::InjectFailure("WTSQueryUserToken", ERROR_PRIVILEGE_NOT_HELD);
  // The logon id comes through the session's user token, so a failing WTSQueryUserToken makes it
  // fail.
  EXPECT_FALSE(GetSessionLogonId(2, &id));
}

TEST_F(HostInfoOnMachine, HardwareFromTheFirmwareTableAndBootTime) {
  WriteSmbios(Join({kBios, SystemInfo(2, 4)}));
  const HardwareInfo info = GetHardwareInfo();
  EXPECT_EQ(info.serial_number, "SN-123");
  EXPECT_EQ(info.model, "Model Z");
  // boot_time is seconds since the epoch, so it must be above zero and no later than now.
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_GT(info.boot_time, 0u);
  EXPECT_LE(info.boot_time, now);

  // A formatted length of 6 makes the parse fail. The texts come back empty, but the boot time is
  // still filled in.
  WriteSmbios(SystemInfo(2, 4, 6));  // unreadable: empty texts, the boot time still
  const HardwareInfo bad = GetHardwareInfo();
  EXPECT_EQ(bad.serial_number, "");
  EXPECT_EQ(bad.model, "");
  EXPECT_GT(bad.boot_time, 0u);
  win32::InjectFailure("GetSystemFirmwareTable", ERROR_NOT_FOUND);
  std::vector<uint8_t> raw;
  // With the firmware-table call failing, the raw read reports false.
  EXPECT_FALSE(ReadRawSmbios(&raw));
}

// The orchestrator's collection over a table of functions the test controls.
class HostFactsCollection : public HostInfoOnMachine {
 protected:
  // Answers and counters read by the callbacks installed in SetUp. Tests change these fields
  // between collections to steer the orchestrator.
  struct Calls {
    int hardware = 0;
    int upn = 0;
    std::vector<uint64_t> logon_ids;  // answered in turn, the last one repeated
    // Index of the next answer in logon_ids. Tests reset it when they replace the list.
    size_t next_logon = 0;
    bool console = true;
    std::string user = "CORP\\alice";
  };
  // Each HostInfoCallbacks member replaces one Windows query, so collections here touch neither
  // the firmware table nor the logon overrides.
  void SetUp() override {
    HostInfoOnMachine::SetUp();
    orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
    HostInfoCallbacks callbacks;
    callbacks.hardware = [this] {
      ++calls_.hardware;
      return HardwareInfo{"SN-9", "Model 9", 1700000000};
    };
    // Always reports session 1. Whether a console session exists is decided by calls_.console
    // alone.
    callbacks.console_session = [this](DWORD* session) {
      *session = 1;
      return calls_.console;
    };
    callbacks.user_name = [this](DWORD) { return calls_.user; };
    // An empty list means no logon id. Otherwise the index is clamped to the last entry, so {5, 6}
    // answers 5, then 6, then 6 for every later read.
    callbacks.logon_id = [this](DWORD, uint64_t* id) {
      if (calls_.logon_ids.empty()) return false;
      *id = calls_.logon_ids[std::min(calls_.next_logon++, calls_.logon_ids.size() - 1)];
      return true;
    };
    // Id 13 gives "" to model a failed lookup. Any other id gives "alice<id>@corp" and counts a
    // call.
    callbacks.logon_upn = [this](uint64_t id) {
      ++calls_.upn;
      return id == 13 ? std::string() : "alice" + std::to_string(id) + "@corp";
    };
    orchestrator_->SetHostInfoCallbacks(callbacks);
  }
  Calls calls_;
  std::unique_ptr<Orchestrator> orchestrator_;
};

TEST_F(HostFactsCollection, ConsoleUserAndPrincipalName) {
  calls_.logon_ids = {5};
  HostFacts facts = orchestrator_->CollectHostFacts();
  EXPECT_EQ(facts.console_user, "CORP\\alice");
  // Logon id 5 yields "alice5@corp" through the logon_upn callback.
  EXPECT_EQ(facts.console_user_upn, "alice5@corp");
  EXPECT_EQ(facts.serial_number, "SN-9");
  EXPECT_EQ(facts.model, "Model 9");
  EXPECT_EQ(facts.boot_time, 1700000000u);
  facts = orchestrator_->CollectHostFacts();
  EXPECT_EQ(facts.console_user_upn, "alice5@corp");
  // The second collection reuses the hardware answer and the memoised name, so neither callback
  // runs again.
  EXPECT_EQ(calls_.hardware, 1);  // once per process
  EXPECT_EQ(calls_.upn, 1);       // once per logon
}

TEST_F(HostFactsCollection, ALogonChangeBetweenTheQueriesDropsThePrincipalName) {
  // One collection reads the logon id twice. Here the reads give 5 and then 6, and with the ids
  // differing no name is looked up.
  calls_.logon_ids = {5, 6};
  const HostFacts facts = orchestrator_->CollectHostFacts();
  EXPECT_EQ(facts.console_user, "CORP\\alice");
  EXPECT_EQ(facts.console_user_upn, "");
  EXPECT_EQ(calls_.upn, 0);
  // The next request sees the new logon settled and names it.
  EXPECT_EQ(orchestrator_->CollectHostFacts().console_user_upn, "alice6@corp");
}

TEST_F(HostFactsCollection, AFailedLookupIsNotRetriedButANewLogonIsLookedUp) {
  calls_.logon_ids = {13};
  // Id 13 fails, and the empty answer is memoised for that logon.
  EXPECT_EQ(orchestrator_->CollectHostFacts().console_user_upn, "");
  EXPECT_EQ(orchestrator_->CollectHostFacts().console_user_upn, "");
  EXPECT_EQ(calls_.upn, 1);
  // A new id with the index reset means a new logon, which gets its own lookup.
  calls_.logon_ids = {14};
  calls_.next_logon = 0;
  EXPECT_EQ(orchestrator_->CollectHostFacts().console_user_upn, "alice14@corp");
  EXPECT_EQ(calls_.upn, 2);
}

TEST_F(HostFactsCollection, WhatLeavesTheConsoleUserOut) {
  calls_.logon_ids = {5};
  calls_.console = false;  // no one at the console
  // With no console session both names stay empty, while the hardware facts are still reported.
  HostFacts facts = orchestrator_->CollectHostFacts();
  EXPECT_EQ(facts.console_user, "");
  EXPECT_EQ(facts.console_user_upn, "");
  EXPECT_EQ(facts.model, "Model 9");

  calls_.console = true;
  calls_.user = "";  // a session without a user
  facts = orchestrator_->CollectHostFacts();
  EXPECT_EQ(facts.console_user, "");
  EXPECT_EQ(facts.console_user_upn, "");

  calls_.user = "alice";
  // With no logon id the user name is still reported, without a principal name and without a
  // lookup.
  calls_.logon_ids.clear();  // no logon id: the name without a principal name
  facts = orchestrator_->CollectHostFacts();
  EXPECT_EQ(facts.console_user, "alice");
  EXPECT_EQ(facts.console_user_upn, "");
  EXPECT_EQ(calls_.upn, 0);
}

TEST_F(HostFactsCollection, TheOrganisationsSwitchOffLeavesHardwareOnlyAndAPolicyWithoutSettingsKeepsIt) {
  calls_.logon_ids = {5};
  // The privacy switch comes from the synced agent settings and removes both console names while
  // hardware stays.
  orchestrator_->NoteSyncedAgentSettings("{\"report_console_user\":false}");
  HostFacts facts = orchestrator_->CollectHostFacts();
  EXPECT_EQ(facts.console_user, "");
  EXPECT_EQ(facts.console_user_upn, "");
  EXPECT_EQ(facts.serial_number, "SN-9");
  EXPECT_EQ(facts.boot_time, 1700000000u);
  // Empty settings text leaves the previous state, so the switch stays off.
  orchestrator_->NoteSyncedAgentSettings("");
  EXPECT_FALSE(orchestrator_->report_console_user());
  EXPECT_EQ(orchestrator_->CollectHostFacts().console_user, "");
  // "{}" is an object without the key, which reads as true and turns reporting back on.
  orchestrator_->NoteSyncedAgentSettings("{}");
  EXPECT_EQ(orchestrator_->CollectHostFacts().console_user, "CORP\\alice");
}

TEST_F(HostFactsCollection, WithoutAnOrchestratorEverythingIsEmpty) {
  HostFacts facts;
  facts.model = "x";
  // The static callbacks take the orchestrator as their second argument. With null, host facts are
  // reset to defaults, which clears the model set above.
  Orchestrator::HostFactsCallback(&facts, nullptr);
  EXPECT_EQ(facts.model, "");
  EXPECT_EQ(facts.boot_time, 0u);
  ProtectionReport report;
  Orchestrator::ProtectionCallback(&report, nullptr);
  // Every plane reports state 1 with no reason, and learning and break-glass are off.
  EXPECT_EQ(report.exec.state, 1);
  EXPECT_EQ(report.file.state, 1);
  EXPECT_EQ(report.network.state, 1);
  EXPECT_EQ(report.network.reason, "");
  EXPECT_FALSE(report.learning);
  EXPECT_FALSE(report.break_glass);
}

// Install states by service name, as the service control manager would answer them.
class FakeServiceControl final : public IServiceControl {
 public:
  // Install state answered for each of the three driver services. The test changes these between
  // cases.
  ServiceInstallState exec = ServiceInstallState::installed;
  ServiceInstallState fs = ServiceInstallState::installed;
  ServiceInstallState net = ServiceInstallState::installed;
  // Records every name passed to InstallState, so the test can check which service was asked.
  std::vector<std::wstring> asked;

  bool Exists(const wchar_t*) override { return true; }
  // Any name other than the three driver services is answered with error.
  ServiceInstallState InstallState(const wchar_t* name) override {
    asked.emplace_back(name);
    const std::wstring n = name;
    return n == L"ostrikex" ? exec : n == L"ostrikfs" ? fs : n == L"ostriknet" ? net : ServiceInstallState::error;
  }
  // Starting any service succeeds at once, and the current state is always 0.
  DWORD StartAndWait(const wchar_t*, DWORD) override { return ERROR_SUCCESS; }
  DWORD CurrentState(const wchar_t*) override { return 0; }
};

TEST_F(HostInfoOnMachine, ProtectionPlanesModeAndBreakGlass) {
  Orchestrator orchestrator(L"C:\\ProgramData\\Ostrik", nullptr);
  // Boot writes to stderr. The output is captured only to keep the test log quiet and is then
  // thrown away.
  testing::internal::CaptureStderr();
  ASSERT_EQ(orchestrator.Boot(), 0);
  testing::internal::GetCapturedStderr();

  // Without the service control every driver's facts stay "error".
  ProtectionReport report = orchestrator.BuildProtectionState();
  // No service control has been set yet, so the exec plane reports state 1 with driver_error.
  EXPECT_EQ(report.exec.state, 1);
  EXPECT_EQ(report.exec.reason, "driver_error");

  FakeServiceControl control;
  orchestrator.SetServiceControlForTesting(&control);
  // Asking for the net plane queries install state under its service name. queried stays false
  // because no driver client is attached.
  const auto facts = orchestrator.PlaneFacts(DriverId::net);
  EXPECT_EQ(facts.install, ServiceInstallState::installed);
  EXPECT_FALSE(facts.queried);  // no driver client: no device answered
  EXPECT_EQ(control.asked.back(), L"ostriknet");

  // A missing service gives state 2 with not_installed. Installed without a connected device gives
  // state 1 with driver_not_connected. An error install state gives state 1 with driver_error.
  struct Case {
    const char* name;
    ServiceInstallState exec, fs;
    int exec_state;
    const char* exec_reason;
    int file_state;
    const char* file_reason;
  } cases[] = {
      {"not installed", ServiceInstallState::missing, ServiceInstallState::installed, 2, "not_installed", 1,
       "driver_not_connected"},
      {"installed, device closed", ServiceInstallState::installed, ServiceInstallState::error, 1,
       "driver_not_connected", 1, "driver_error"},
  };
  for (const Case& c : cases) {
    control.exec = c.exec;
    control.fs = c.fs;
    report = orchestrator.BuildProtectionState();
    EXPECT_EQ(report.exec.state, c.exec_state) << c.name;
    EXPECT_EQ(report.exec.reason, c.exec_reason) << c.name;
    EXPECT_EQ(report.file.state, c.file_state) << c.name;
    EXPECT_EQ(report.file.reason, c.file_reason) << c.name;
    // The built-in starter groups carry network rules: the network plane is in use.
    EXPECT_EQ(report.network.state, 1) << c.name;
    EXPECT_FALSE(report.learning) << c.name;
    EXPECT_FALSE(report.break_glass) << c.name;
  }

  // A local policy without network rules and no organisation policy: not used, no reason.
  // Saved the way a user saves it, through set-local-policy.
  auto save = [&orchestrator](const applist::LocalPolicy& policy) {
    // Sends the policy through the same handler a user's request uses, wrapped in a body object.
    // It returns "" on success and the reply otherwise, so a failed assertion shows it.
    const std::string reply = orchestrator.HandleSetLocalPolicy(
        "{\"body\":" + applist::SerializeLocalPolicy(policy, applist::PolicyBuild::Service) + "}");
    // Success means the reply starts with {"ok":true,.
    return reply.find("{\"ok\":true,") == 0 ? std::string() : reply;
  };
  applist::LocalPolicy mine;
  // An empty local policy with no organisation policy leaves the network plane at state 3 with no
  // reason.
  ASSERT_EQ(save(mine), "");
  report = orchestrator.BuildProtectionState();
  EXPECT_EQ(report.network.state, 3);
  EXPECT_EQ(report.network.reason, "");
  // A disabled rule does not count either.
  applist::NetworkRule rule;
  rule.id = "r1";
  rule.enabled = false;
  applist::Destination destination;
  destination.kind = applist::Destination::Kind::ip;
  destination.value = "192.0.2.1";
  rule.destinations.push_back(destination);
  mine.network_rules.emplace_back(rule);
  ASSERT_EQ(save(mine), "");
  EXPECT_EQ(orchestrator.BuildProtectionState().network.state, 3);
  // Enabled, it puts the plane in use.
  std::get<applist::NetworkRule>(mine.network_rules[0]).enabled = true;
  ASSERT_EQ(save(mine), "");
  EXPECT_EQ(orchestrator.BuildProtectionState().network.state, 1);

  // Break-glass: learning and the flag, while the gate is off.
  orchestrator.ApplyOrgBreakGlassSetting("{\"break_glass_enabled\":true}");
  testing::internal::CaptureStderr();
  const std::string opened = orchestrator.HandleBreakGlass("{\"body\":{\"minutes\":5}}");
  testing::internal::GetCapturedStderr();
  ASSERT_NE(opened.find("\"ok\":true"), std::string::npos) << opened;
  // While break-glass is open the gate is off, and the report shows both learning and break_glass.
  EXPECT_FALSE(orchestrator.GateIsOn());
  report = orchestrator.BuildProtectionState();
  EXPECT_TRUE(report.learning);
  EXPECT_TRUE(report.break_glass);
  // The pointer to the local fake is cleared before Stop.
  orchestrator.SetServiceControlForTesting(nullptr);
  orchestrator.Stop();
}

// The whole road: the stand-in's firmware table and console logon, the orchestrator's sync loop
// and what the server receives.
// Resolves no host name, at once.
class NoNames : public RuleHostResolver {
 public:
  // Returns an empty map without resolving anything, so no rule host ever gets an address.
  HostAddressMap Resolve(const std::vector<applist::NetworkRule>&) override { return {}; }
};

class HostFactsOverHttps : public CloudMachineTest {
 protected:
  // The server and the agent_token file share the same token. The machine-facts table and console
  // session 1 with logon 0x3001 and its UPN are what the sync request should carry.
  void SetUp() override {
    CloudMachineTest::SetUp();
    server_->SetAgentToken("agent-7");
    test::WriteFile(Native("agent_token").string(), "agent-7");
    std::filesystem::create_directories(win32::MachineFactsFolder());
    const Bytes table = Join({kBios, SystemInfo(2, 4)});
    test::WriteFile(win32::MachineFactsFile("smbios"), std::string(table.begin(), table.end()));
    win32::SetActiveConsoleSession(1);
    win32::SetSessionLogon(1, {L"alice", L"CORP", 0x3001});
    win32::SetLogonUpn(0x3001, L"alice@corp.example");
  }
  void TearDown() override {
    // The orchestrator is destroyed first, while the server and the logon overrides it reads still
    // exist.
    orchestrator_.reset();
    win32::ClearLogonOverrides();
    CloudMachineTest::TearDown();
  }
  // extra is spliced inside the JSON object after interval_seconds, so it must begin with a comma.
  // The one-second interval keeps sync requests coming quickly.
  void Config(const std::string& extra) {
    test::WriteFile(Native("config.json").string(), "{\"server_url\":\"" + server_->BaseUrl() +
                                                        "\",\"pinned_spki_sha256_b64\":\"" + Pin() +
                                                        "\",\"interval_seconds\":1" + extra + "}");
  }
  void Start() {
    orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
    // Without drivers every sync tick re-runs the push: its name resolution must not wait on DNS.
    orchestrator_->SetRuleHostResolverForTesting(std::make_unique<NoNames>());
    testing::internal::CaptureStderr();
    EXPECT_EQ(orchestrator_->Start(), 0);
    testing::internal::GetCapturedStderr();
  }
  // Waits until the server has seen at least `count` sync requests; their bodies.
  std::vector<std::string> Syncs(size_t count) {
    // Polls every 50 ms, at most 400 times, so each wait is bounded at about 20 seconds. The
    // bodies are returned even if fewer than count arrived.
    for (int i = 0; i < 400 && server_->RequestsFor("/api/agent/sync-policy").size() < count; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    std::vector<std::string> bodies;
    for (const auto& r : server_->RequestsFor("/api/agent/sync-policy")) bodies.push_back(r.body);
    return bodies;
  }
  // Matches the member name with its quotes, so "console_user" doesn't match inside
  // "console_user_upn".
  static bool Has(const std::string& body, const std::string& member) {
    return body.find("\"" + member + "\"") != std::string::npos;
  }
  std::unique_ptr<Orchestrator> orchestrator_;
};

TEST_F(HostFactsOverHttps, TheRequestCarriesTheConsoleUserHardwareAndProtection) {
  Config("");
  Start();
  const std::vector<std::string> syncs = Syncs(1);
  ASSERT_GE(syncs.size(), 1u);
  const std::string& body = syncs[0];
  // The backslash in CORP\alice is escaped in the JSON and escaped again in the C++ literal.
  EXPECT_NE(body.find("\"console_user\":\"CORP\\\\alice\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"console_user_upn\":\"alice@corp.example\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"serial_number\":\"SN-123\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"model\":\"Model Z\""), std::string::npos) << body;
  EXPECT_TRUE(Has(body, "boot_time")) << body;
  EXPECT_TRUE(Has(body, "protection")) << body;
}

TEST_F(HostFactsOverHttps, TheSwitchOffSendsHardwareOnlyAndAPolicyWithoutSettingsDoesNotUndoIt) {
  Config("");
  // Policy version 1 turns the switch off. The first request can go out before this policy is
  // applied, which is why the checks start at index 1.
  server_->SetPolicy(1, "{\"agent_settings\":{\"report_console_user\":false}}");
  Start();
  // The first request may still name the user; every one after the policy arrived does not.
  std::vector<std::string> syncs = Syncs(3);
  ASSERT_GE(syncs.size(), 3u);
  for (size_t i = 1; i < syncs.size(); ++i) {
    EXPECT_FALSE(Has(syncs[i], "console_user")) << syncs[i];
    EXPECT_FALSE(Has(syncs[i], "console_user_upn")) << syncs[i];
    EXPECT_TRUE(Has(syncs[i], "serial_number")) << syncs[i];
    EXPECT_TRUE(Has(syncs[i], "model")) << syncs[i];
    EXPECT_TRUE(Has(syncs[i], "boot_time")) << syncs[i];
  }
  // A newer policy that leaves agent_settings out says nothing about privacy.
  server_->SetPolicy(2, "{\"process_acl\":{}}");
  const size_t before = syncs.size();
  syncs = Syncs(before + 3);
  ASSERT_GE(syncs.size(), before + 3);
  for (size_t i = before; i < syncs.size(); ++i) EXPECT_FALSE(Has(syncs[i], "console_user")) << syncs[i];
  EXPECT_FALSE(orchestrator_->report_console_user());
}

TEST_F(HostFactsOverHttps, SoloOrOfflineCollectNothing) {
  // Each entry is extra config text. One sets the solo edition with announcements off; the other
  // sets offline mode.
  for (const char* extra : {",\"edition\":\"solo\",\"announcements_check_enabled\":false", ",\"offline_mode\":true"}) {
    Config(extra);
    Start();
    // The smbios table and console logon from SetUp are in place, yet collection returns every
    // field empty or zero.
    const HostFacts facts = orchestrator_->CollectHostFacts();
    EXPECT_EQ(facts.console_user, "") << extra;
    EXPECT_EQ(facts.console_user_upn, "") << extra;
    EXPECT_EQ(facts.serial_number, "") << extra;
    EXPECT_EQ(facts.model, "") << extra;
    EXPECT_EQ(facts.boot_time, 0u) << extra;
    // Destroyed before the next config is written and a new orchestrator started.
    orchestrator_.reset();
  }
}

}  // namespace
}  // namespace keelstone::windows
