// test-label: wdk
// The Filter Manager stand-in with a minimal minifilter written here: registration checks,
// attachment by file system, the unload gate (plain and mandatory), and what an unload reports
// when a filter, a name or a generic work item is left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "compat/wdk/filter_manager_sim.h"
#include "compat/wdk/include/fltKernel.h"
#include "compat/wdk/kernel_sim.h"
#include "tests/support/temp_dir.h"

namespace keelstone::wdk {
namespace {

// What the test minifilter does; set before each load.
struct Behaviour {
  // unregister_at_unload false makes Unload skip FltUnregisterFilter. keep_a_name keeps the first
  // name object unreleased, and leak_work_item allocates a generic work item and drops it.
  // last_unload_flags starts nonzero, so the later check for 0 passes only if FilterUnload wrote
  // it.
  bool unregister_at_unload = true;
  bool keep_a_name = false;
  bool leak_work_item = false;
  NTSTATUS unload_answer = STATUS_SUCCESS;
  FLT_FILTER_UNLOAD_FLAGS last_unload_flags = 0xFFFF;
  std::vector<std::u16string> names;  // what the pre-create saw
};
// SetUp resets this before each test, and the test changes it before calling LoadDriver.
Behaviour g_behaviour;
PFLT_FILTER g_filter = nullptr;
// The one name object PreCreate does not release, so the unload report can count it.
PFLT_FILE_NAME_INFORMATION g_kept = nullptr;

// Checks that FltGetFileSystemType agrees with the type passed in, then attaches only to NTFS. Any
// other type gets STATUS_FLT_DO_NOT_ATTACH, which is why the FAT32 volume gets no instance.
NTSTATUS Setup(PCFLT_RELATED_OBJECTS objects, FLT_INSTANCE_SETUP_FLAGS, DEVICE_TYPE, FLT_FILESYSTEM_TYPE type) {
  FLT_FILESYSTEM_TYPE asked = FLT_FSTYPE_UNKNOWN;
  EXPECT_EQ(FltGetFileSystemType(objects->Instance, &asked), STATUS_SUCCESS);
  EXPECT_EQ(asked, type);
  return type == FLT_FSTYPE_NTFS ? STATUS_SUCCESS : STATUS_FLT_DO_NOT_ATTACH;
}

// Records the flags and returns the configured answer. A failure status vetoes a plain unload.
NTSTATUS FilterUnload(FLT_FILTER_UNLOAD_FLAGS flags) {
  g_behaviour.last_unload_flags = flags;
  return g_behaviour.unload_answer;
}

// Queries the normalized name and parses it so that Stream is filled, then records the full name
// and the stream. If the query fails, for example on a missing directory, nothing is recorded.
// Returning NO_CALLBACK means no post-operation is needed.
FLT_PREOP_CALLBACK_STATUS PreCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS, PVOID*) {
  PFLT_FILE_NAME_INFORMATION name = nullptr;
  if (NT_SUCCESS(FltGetFileNameInformation(data, FLT_FILE_NAME_NORMALIZED | FLT_FILE_NAME_QUERY_DEFAULT, &name))) {
    EXPECT_EQ(FltParseFileNameInformation(name), STATUS_SUCCESS);
    g_behaviour.names.emplace_back(reinterpret_cast<const char16_t*>(name->Name.Buffer), name->Name.Length / 2);
    g_behaviour.names.emplace_back(reinterpret_cast<const char16_t*>(name->Stream.Buffer), name->Stream.Length / 2);
    if (g_behaviour.keep_a_name && !g_kept) {
      g_kept = name;
    } else {
      FltReleaseFileNameInformation(name);
    }
  }
  return FLT_PREOP_SUCCESS_NO_CALLBACK;
}

// The table ends at IRP_MJ_OPERATION_END, and only creates are filtered.
const FLT_OPERATION_REGISTRATION kOperations[] = {
    {IRP_MJ_CREATE, 0, PreCreate, nullptr, nullptr},
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr},
};

FLT_REGISTRATION Registration() {
  FLT_REGISTRATION r{};
  r.Size = sizeof r;
  r.Version = FLT_REGISTRATION_VERSION;
  r.OperationRegistration = kOperations;
  r.FilterUnloadCallback = FilterUnload;
  r.InstanceSetupCallback = Setup;
  return r;
}

// Skipping the unregister leaves the filter registered, which the unload report then counts.
void Unload(PDRIVER_OBJECT) {
  if (g_behaviour.unregister_at_unload && g_filter) FltUnregisterFilter(g_filter);
  g_filter = nullptr;
}

// The order is register, then optionally leak a work item, then start filtering. A failed start
// unregisters the filter, so a failed load leaves no instance behind.
NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverUnload = Unload;
  FLT_REGISTRATION registration = Registration();
  NTSTATUS status = FltRegisterFilter(driver, &registration, &g_filter);
  if (!NT_SUCCESS(status)) return status;
  if (g_behaviour.leak_work_item) (void)FltAllocateGenericWorkItem();
  status = FltStartFiltering(g_filter);
  if (!NT_SUCCESS(status)) FltUnregisterFilter(g_filter);
  return status;
}

class FilterManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetMachine();
    g_behaviour = Behaviour();
    g_kept = nullptr;
    std::filesystem::create_directories(root_.Path() / "c" / "dir");
    SetMachineRoot(root_.Path().string());
  }
  // A shutdown unload is mandatory, so it succeeds even when FilterUnload would veto a plain
  // unload.
  void TearDown() override {
    if (DriverLoaded("kfilter")) ShutdownUnloadDriver("kfilter", false);
    ResetMachine();
  }
  test::TempDir root_;
};

// Filter names use the device path, not the drive letter, and the ":ads" stream parses out as
// Stream. The file on disk is created without the stream suffix. The missing directory gives no
// name, and the unknown Q: drive never reaches the filter, so the count stays at 2.
TEST_F(FilterManagerTest, AttachesToNtfsAndNamesFilesByTheirDevice) {
  ASSERT_EQ(LoadDriver("kfilter", Entry), STATUS_SUCCESS);
  VolumeSpec fat;
  fat.nt_name = u"\\Device\\HarddiskVolume4";
  fat.dos_name = u"F:";
  fat.fs_type = u"FAT32";
  fat.native_root = root_.Path().string();
  MountVolume(fat);
  std::vector<FilterInstanceInfo> instances = FilterInstances();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].filter, "kfilter");
  EXPECT_EQ(instances[0].volume, u"\\Device\\HarddiskVolume2");

  FileOperation open;
  open.pid = 4;
  open.path = u"\\??\\c:\\dir\\new.txt:ads";
  open.disposition = FILE_CREATE;
  EXPECT_EQ(RunFileOperation(open), STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(root_.Path() / "c" / "dir" / "new.txt"));
  open.path = u"\\??\\C:\\missing\\x.txt";
  EXPECT_EQ(RunFileOperation(open), STATUS_OBJECT_PATH_NOT_FOUND);
  // Both entries come from the one successful create: the full name and its stream.
  ASSERT_EQ(g_behaviour.names.size(), 2u);
  EXPECT_EQ(g_behaviour.names[0], u"\\Device\\HarddiskVolume2\\dir\\new.txt:ads");
  EXPECT_EQ(g_behaviour.names[1], u":ads");
  open.path = u"\\??\\Q:\\x.txt";
  EXPECT_EQ(RunFileOperation(open), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(g_behaviour.names.size(), 2u);
}

// Any Version other than FLT_REGISTRATION_VERSION makes FltRegisterFilter fail with
// STATUS_INVALID_PARAMETER, and that becomes the load's status.
TEST_F(FilterManagerTest, RegistrationChecksItsVersionAndInjectedFailures) {
  auto entry = [](PDRIVER_OBJECT driver, PUNICODE_STRING) -> NTSTATUS {
    FLT_REGISTRATION registration = Registration();
    registration.Version = 0x0202;
    PFLT_FILTER filter = nullptr;
    return FltRegisterFilter(driver, &registration, &filter);
  };
  EXPECT_EQ(LoadDriver("kfilter", entry), STATUS_INVALID_PARAMETER);
  // The injected FltStartFiltering failure becomes the load status, and Entry's unregister leaves
  // no instance.
  InjectFailure("FltStartFiltering", STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(LoadDriver("kfilter", Entry), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(FilterInstances().empty());
}

// A plain unload calls FilterUnload with flags 0, and its DO_NOT_DETACH answer becomes the
// unload's status while the driver stays loaded. A shutdown passes FLTFL_FILTER_UNLOAD_MANDATORY,
// goes through, and is clean because Unload unregistered the filter.
TEST_F(FilterManagerTest, FilterUnloadRefusesAPlainUnloadButNotAShutdown) {
  ASSERT_EQ(LoadDriver("kfilter", Entry), STATUS_SUCCESS);
  g_behaviour.unload_answer = STATUS_FLT_DO_NOT_DETACH;
  EXPECT_EQ(UnloadDriver("kfilter").status, STATUS_FLT_DO_NOT_DETACH);
  EXPECT_EQ(g_behaviour.last_unload_flags, 0u);
  EXPECT_TRUE(DriverLoaded("kfilter"));
  UnloadReport report = ShutdownUnloadDriver("kfilter", false);
  EXPECT_EQ(g_behaviour.last_unload_flags, static_cast<ULONG>(FLTFL_FILTER_UNLOAD_MANDATORY));
  EXPECT_TRUE(report.Clean()) << report.Text();
  EXPECT_FALSE(DriverLoaded("kfilter"));
}

// The filter leaves three things behind, and the report lists one line for each in a fixed order.
// The instances are gone even though the filter was never unregistered.
TEST_F(FilterManagerTest, AnUnloadReportsWhatTheFilterLeftBehind) {
  g_behaviour.unregister_at_unload = false;
  g_behaviour.keep_a_name = true;
  g_behaviour.leak_work_item = true;
  ASSERT_EQ(LoadDriver("kfilter", Entry), STATUS_SUCCESS);
  FileOperation open;
  open.pid = 4;
  open.path = u"\\??\\C:\\dir";
  EXPECT_EQ(RunFileOperation(open), STATUS_SUCCESS);
  EXPECT_EQ(LiveFileNameInformation("kfilter"), 1u);
  UnloadReport report = UnloadDriver("kfilter");
  EXPECT_EQ(report.Text(),
            "1 filter(s) still registered\n1 file name information object(s) not released\n"
            "1 generic work item(s) not freed\n");
  EXPECT_TRUE(FilterInstances().empty());
}

}  // namespace
}  // namespace keelstone::wdk
