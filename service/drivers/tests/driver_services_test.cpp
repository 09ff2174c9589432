// test-label: service
#include "service/drivers/driver_services.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/service_control_manager.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

// This status is the one that makes the counter retry with a bigger buffer: the growth trace below
// shows the next size it asks for after each one.
constexpr HRESULT kShort = static_cast<HRESULT>(0x8007007Au);
// This status ends the enumeration; the scripted API also returns it once its script is used up.
constexpr HRESULT kNoMore = static_cast<HRESULT>(0x80070103u);
constexpr HRESULT kDenied = static_cast<HRESULT>(0x80070005u);

// Answers FindFirst and FindNext from a script of (result, size asked for) pairs and records the
// buffer sizes it was given.
class ScriptedFilterApi final : public IFilterInstanceApi {
 public:
  // One scripted answer: the status to return and the size written back through the returned
  // pointer, which the counter treats as the size it needs.
  struct Step {
    HRESULT result;
    DWORD needed = 0;
  };
  std::deque<Step> script;
  HRESULT close_result = 0;
  std::vector<DWORD> sizes;
  int closes = 0;

  // Hands out a fixed find handle that FindNext checks, so a counter that passes any other handle
  // fails the test; only information class 0 is accepted.
  HRESULT FindFirst(const wchar_t*, int information_class, void*, DWORD size, DWORD* returned, HANDLE* find) override {
    EXPECT_EQ(information_class, 0);
    *find = reinterpret_cast<HANDLE>(0x55);
    return Next(size, returned);
  }
  HRESULT FindNext(HANDLE find, int, void*, DWORD size, DWORD* returned) override {
    EXPECT_EQ(find, reinterpret_cast<HANDLE>(0x55));
    return Next(size, returned);
  }
  HRESULT FindClose(HANDLE) override {
    ++closes;
    return close_result;
  }

 private:
  // The size is recorded before the script is checked, so the call that finds the script empty
  // still shows in sizes. That call returns the end status and leaves *returned as it was.
  HRESULT Next(DWORD size, DWORD* returned) {
    sizes.push_back(size);
    if (script.empty()) return kNoMore;
    const Step step = script.front();
    script.pop_front();
    *returned = step.needed;
    return step.result;
  }
};

// A count of nullopt means the enumeration failed. The closes column shows that the handle is
// closed only after FindFirst succeeds, and that a failing close still turns the whole result into
// nullopt. Eight size retries in a row are allowed and a ninth fails, whether they follow
// FindFirst or FindNext.
TEST(CountFilterInstances, Table) {
  using Steps = std::deque<ScriptedFilterApi::Step>;
  struct Case {
    const char* name;
    Steps script;
    HRESULT close_result;
    std::optional<uint32_t> count;
    int closes;
  } const cases[] = {
      {"none", {{kNoMore}}, 0, 0u, 0},
      {"three", {{0}, {0}, {0}, {kNoMore}}, 0, 3u, 1},
      {"first fails", {{kDenied}}, 0, std::nullopt, 0},
      {"next fails", {{0}, {kDenied}}, 0, std::nullopt, 1},
      {"close fails", {{0}, {kNoMore}}, kDenied, std::nullopt, 1},
      {"grown once", {{kShort, 5000}, {0}, {kNoMore}}, 0, 1u, 1},
      {"eight enlargements", {{kShort}, {kShort}, {kShort}, {kShort}, {kShort}, {kShort}, {kShort}, {kShort}, {0},
                              {kNoMore}},
       0, 1u, 1},
      {"nine on first", {{kShort}, {kShort}, {kShort}, {kShort}, {kShort}, {kShort}, {kShort}, {kShort}, {kShort}},
       0, std::nullopt, 0},
      {"nine on next", {{0}, {kShort}, {kShort}, {kShort}, {kShort}, {kShort}, {kShort}, {kShort}, {kShort}, {kShort}},
       0, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    ScriptedFilterApi api;
    api.script = c.script;
    api.close_result = c.close_result;
    EXPECT_EQ(CountFilterInstances(&api, L"ostrikfs"), c.count) << c.name;
    EXPECT_EQ(api.closes, c.closes) << c.name;
  }
  // Growth: to the size asked for when larger, else twice the current size.
  ScriptedFilterApi api;
  // Trace: the first call uses 1024. A needed size of 5000 gives 5000. A needed size of 10 is
  // smaller, so the buffer doubles to 10000, and that call succeeds. FindNext keeps 10000. A
  // needed size of 0 doubles it to 20000, and the end status stops the loop with one instance.
  api.script = {{kShort, 5000}, {kShort, 10}, {0}, {kShort, 0}, {kNoMore}};
  EXPECT_EQ(CountFilterInstances(&api, L"ostrikfs"), 1u);
  EXPECT_EQ(api.sizes, (std::vector<DWORD>{1024, 5000, 10000, 10000, 20000}));
  // A null API or a null name gives nullopt instead of a count.
  EXPECT_EQ(CountFilterInstances(nullptr, L"ostrikfs"), std::nullopt);
  EXPECT_EQ(CountFilterInstances(&api, nullptr), std::nullopt);
}

// Service names missing from states report state 0 and install state missing; every CurrentState
// call appends its name to asked, so the test can see the order and the number of queries.
class ScriptedServices final : public IServiceControl {
 public:
  std::map<std::wstring, DWORD> states;
  std::vector<std::wstring> asked;
  bool Exists(const wchar_t* name) override { return states.count(name) != 0; }
  ServiceInstallState InstallState(const wchar_t* name) override {
    return Exists(name) ? ServiceInstallState::installed : ServiceInstallState::missing;
  }
  DWORD StartAndWait(const wchar_t*, DWORD) override { return 0; }
  DWORD CurrentState(const wchar_t* name) override {
    asked.push_back(name);
    return Exists(name) ? states[name] : 0;
  }
};

// The query order ostrikex then ostrikfs, and no query for ostriknet, shows that the check returns
// at the first stop-pending driver. Erasing ostriknet later makes it report 0, which does not
// count as pending.
TEST(DriverServices, StopPending) {
  ScriptedServices services;
  services.states = {{L"ostrikex", SERVICE_RUNNING}, {L"ostrikfs", SERVICE_STOP_PENDING},
                     {L"ostriknet", SERVICE_STOP_PENDING}};
  EXPECT_TRUE(AnyDriverStopPending(services));
  EXPECT_EQ(services.asked, (std::vector<std::wstring>{L"ostrikex", L"ostrikfs"}));
  services.states[L"ostrikfs"] = SERVICE_RUNNING;
  services.states.erase(L"ostriknet");
  EXPECT_FALSE(AnyDriverStopPending(services));
}

// Win32ServiceControl over scripted stand-in services: each start takes the next start result,
// each status query the next state.
TEST(Win32ServiceControl, StartAndWaitAgainstScriptedServices) {
  keelstone::test::TempDir root;
  win32::SetMachineRootForTesting(root.Path().string());
  struct Case {
    const char* name;
    std::vector<DWORD> starts;
    std::vector<DWORD> states;
    DWORD timeout;
    DWORD result;
    int queries;
  } const cases[] = {
      {"runs at once", {0}, {SERVICE_RUNNING}, 30000, 0, 1},
      {"already running", {ERROR_SERVICE_ALREADY_RUNNING}, {SERVICE_RUNNING}, 30000, 0, 1},
      {"after two polls", {0}, {SERVICE_START_PENDING, SERVICE_START_PENDING, SERVICE_RUNNING}, 30000, 0, 3},
      {"timeout 0", {0}, {SERVICE_START_PENDING}, 0, ERROR_SERVICE_REQUEST_TIMEOUT, 1},
      {"timeout 400", {0}, {SERVICE_START_PENDING}, 400, ERROR_SERVICE_REQUEST_TIMEOUT, 3},
      {"start refused", {ERROR_SERVICE_DISABLED}, {SERVICE_STOPPED}, 30000, ERROR_SERVICE_DISABLED, 0},
  };
  // One control serves every case. Each case registers a new scripted service under the same name
  // and unregisters it afterwards, so no start or state answers carry over to the next case.
  Win32ServiceControl control;
  for (const auto& c : cases) {
    auto service = std::make_shared<win32::ScriptedService>(c.starts, c.states);
    win32::RegisterStandInService(L"scripted", service);
    EXPECT_EQ(control.StartAndWait(L"scripted", c.timeout), c.result) << c.name;
    EXPECT_EQ(service->query_calls(), c.queries) << c.name;
    win32::UnregisterStandInService(L"scripted");
  }
  auto stopping = std::make_shared<win32::ScriptedService>(std::vector<DWORD>{0},
                                                             std::vector<DWORD>{SERVICE_STOP_PENDING});
  win32::RegisterStandInService(L"ostrikfs", stopping);
  EXPECT_TRUE(AnyDriverStopPending(control));
  EXPECT_EQ(control.CurrentState(L"ostrikfs"), static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(control.InstallState(L"never-registered"), ServiceInstallState::missing);
  win32::ClearStandInServices();
  win32::SetMachineRootForTesting("");
}

// The table shows the order of checks: a missing install wins even when the driver is started,
// then an install error, then a lost connection, and only then the started state. An unknown
// started state counts as driver_error.
TEST(ProtectionPlanes, Table) {
  using S = ServiceInstallState;
  using T = StartedState;
  struct Case {
    PlaneFacts facts;
    ProtectionPlaneState state;
    const char* word;
  } const cases[] = {
      {{S::missing, true, T::started}, {2, "not_installed"}, "not_available"},
      {{S::error, true, T::started}, {1, "driver_error"}, "off"},
      {{S::installed, false, T::started}, {1, "driver_not_connected"}, "off"},
      {{S::installed, true, T::started}, {0, ""}, "on"},
      {{S::installed, true, T::not_started}, {1, "driver_stopped"}, "off"},
      {{S::installed, true, T::unknown}, {1, "driver_error"}, "off"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlaneStateFrom(c.facts), c.state) << c.state.reason;
    EXPECT_STREQ(PlaneWord(PlaneStateFrom(c.facts)), c.word);
  }
  const PlaneFacts on{S::installed, true, T::started};
  const PlaneFacts stopped{S::installed, true, T::not_started};
  // In this call the network plane is not_used (code 3) even though its facts say stopped; in the
  // next call, with different flags, it takes the stopped state from its facts.
  ProtectionPlanes planes = BuildProtectionPlanes(on, stopped, stopped, false, true, false);
  EXPECT_EQ(planes.exec, (ProtectionPlaneState{0, ""}));
  EXPECT_EQ(planes.file, (ProtectionPlaneState{1, "driver_stopped"}));
  EXPECT_EQ(planes.network, (ProtectionPlaneState{3, ""}));
  EXPECT_STREQ(PlaneWord(planes.network), "not_used");
  EXPECT_FALSE(planes.learning);
  planes = BuildProtectionPlanes(on, on, stopped, true, true, true);
  EXPECT_EQ(planes.network, (ProtectionPlaneState{1, "driver_stopped"}));
  EXPECT_TRUE(planes.learning);
  EXPECT_TRUE(planes.break_glass);
  EXPECT_TRUE(BuildProtectionPlanes(on, on, on, true, false, false).learning);
}

}  // namespace
}  // namespace keelstone::windows
