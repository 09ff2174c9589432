// test-label: driver
// Image paths and identities of processes of the machine: the "\??\" form of drive paths, UNC
// paths kept, short (8.3) names expanded to the long form, and the identity of the image file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "compat/wdk/kernel_sim.h"
#include "driver/common/ks_image.h"
#include "tests/support/temp_dir.h"

namespace keelstone::wdk {
namespace {

class ImageTest : public ::testing::Test {
 protected:
  // The machine root points at the temporary directory. The file created under it is what the
  // tests reach as C:\Program Files\LongToolName\agent.exe, and it holds the 12 bytes of "twelve
  // bytes".
  void SetUp() override {
    ResetMachine();
    SetMachineRoot(root_.Path().string());
    std::filesystem::create_directories(root_.Path() / "c" / "Program Files" / "LongToolName");
    std::ofstream(root_.Path() / "c" / "Program Files" / "LongToolName" / "agent.exe") << "twelve bytes";
  }
  void TearDown() override {
    // The leak check comes before the reset, while the pool bookkeeping still shows this test's
    // allocations.
    EXPECT_TRUE(LivePoolAllocations("").empty());
    ResetMachine();
  }
  // Runs the routine on the process as the drivers do, at PASSIVE_LEVEL.
  std::u16string ImageOf(uint64_t pid, FileIdentity* identity, NTSTATUS* path_status = nullptr) {
    std::u16string out;
    RunAsDriver("", [&] {
      PEPROCESS process = nullptr;
      ASSERT_EQ(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(pid), &process), STATUS_SUCCESS);
      WCHAR buffer[300];
      ULONG length = 0;
      // With a status pointer, the path-only query runs and its status is reported. Otherwise
      // KsGetProcessImage also fills the identity, and its status is not checked.
      if (path_status) {
        *path_status = KsQueryProcessImagePath(process, buffer, 300, &length);
      } else {
        KsGetProcessImage(process, buffer, 300, &length, identity);
      }
      // The length is in WCHAR units, not bytes.
      out.assign(buffer, buffer + length);
      ObDereferenceObject(process);
    });
    return out;
  }
  keelstone::test::TempDir root_;
};

TEST_F(ImageTest, DrivePathsGetTheNtPrefixAndUncPathsStayAsTheyAre) {
  ProcessSpec drive;
  drive.nt_image = u"\\??\\C:\\Program Files\\LongToolName\\agent.exe";
  uint64_t pid = CreateProcess(drive).pid;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(ImageOf(pid, nullptr, &status), u"\\??\\C:\\Program Files\\LongToolName\\agent.exe");
  EXPECT_EQ(status, STATUS_SUCCESS);

  ProcessSpec unc;
  unc.nt_image = u"\\Device\\Mup\\server\\share\\x.exe";
  unc.win32_image = u"\\\\server\\share\\x.exe";
  uint64_t unc_pid = CreateProcess(unc).pid;
  // For a UNC image, the result is the Win32 form, not the "\Device\Mup" form.
  EXPECT_EQ(ImageOf(unc_pid, nullptr, &status), u"\\\\server\\share\\x.exe");
}

TEST_F(ImageTest, AShortNameIsExpandedAndTheIdentityIsTheImageFiles) {
  ProcessSpec spec;
  // The short components are resolved against the file created in SetUp.
  spec.nt_image = u"\\??\\C:\\PROGRA~1\\LONGTO~1\\agent.exe";
  uint64_t pid = CreateProcess(spec).pid;
  FileIdentity identity{};
  EXPECT_EQ(ImageOf(pid, &identity), u"\\??\\C:\\Program Files\\LongToolName\\agent.exe");
  // The size comes from the image file itself: the 12 bytes written in SetUp.
  EXPECT_EQ(identity.file_size, 12u);
  EXPECT_NE(identity.last_write_time, 0u);
  EXPECT_NE(identity.volume_serial_number, 0u);
}

TEST_F(ImageTest, WithoutAnImageFileThePathStaysAndTheIdentityIsZero) {
  ProcessSpec spec;
  spec.nt_image = u"\\??\\C:\\Gone\\missing.exe";
  uint64_t pid = CreateProcess(spec).pid;
  FileIdentity identity{};
  // The size is preset to 99, so the test can see the identity being zeroed instead of left as it
  // was.
  identity.file_size = 99;
  EXPECT_EQ(ImageOf(pid, &identity), u"\\??\\C:\\Gone\\missing.exe");
  EXPECT_EQ(identity.file_size, 0u);
}

TEST_F(ImageTest, ExpandShortImagePathOnlyForShortDrivePaths) {
  RunAsDriver("", [&] {
    std::u16string path = u"\\??\\C:\\PROGRA~1\\LONGTO~1\\agent.exe";
    UNICODE_STRING name;
    name.Buffer = path.data();
    // UNICODE_STRING lengths are in bytes, two per unit.
    name.Length = name.MaximumLength = static_cast<USHORT>(path.size() * 2);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK io;
    HANDLE handle = nullptr;
    ASSERT_EQ(ZwOpenFile(&handle, SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io, FILE_SHARE_READ,
                         FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE),
              STATUS_SUCCESS);
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, reinterpret_cast<PVOID*>(&file), nullptr),
              STATUS_SUCCESS);
    // The handle is closed once the file object is referenced. The object itself is kept until the
    // dereference at the end.
    ZwClose(handle);
    WCHAR buffer[260] = {};
    std::copy(path.begin(), path.end(), buffer);
    ULONG length = static_cast<ULONG>(path.size());
    // The path is rewritten in place within the 260-unit buffer, and `length` is updated to the
    // long form's size.
    EXPECT_TRUE(KsExpandShortImagePath(file, buffer, 260, &length));
    EXPECT_EQ(std::u16string(buffer, buffer + length), u"\\??\\C:\\Program Files\\LongToolName\\agent.exe");
    // A long path, a path without a drive, or too little room: unchanged.
    EXPECT_FALSE(KsExpandShortImagePath(file, buffer, 260, &length));
    std::u16string unc = u"\\\\srv\\PROGRA~1\\a.exe";
    std::copy(unc.begin(), unc.end(), buffer);
    length = static_cast<ULONG>(unc.size());
    EXPECT_FALSE(KsExpandShortImagePath(file, buffer, 260, &length));
    std::copy(path.begin(), path.end(), buffer);
    length = static_cast<ULONG>(path.size());
    // The capacity given equals the short path's length, which leaves no room for the longer form.
    EXPECT_FALSE(KsExpandShortImagePath(file, buffer, length, &length));
    ObDereferenceObject(file);
  });
}

}  // namespace
}  // namespace keelstone::wdk
