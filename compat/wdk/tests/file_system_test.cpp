// test-label: wdk tsan
// The machine's file system as drivers see it: volumes over the prefix, case-insensitive opens
// by NT path, file identity and names, and the image files of processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "compat/wdk/kernel_sim.h"
#include "tests/support/temp_dir.h"

namespace keelstone::wdk {
namespace {

class FileSystemTest : public ::testing::Test {
 protected:
  // ResetMachine runs before SetMachineRoot so that no volume, process or notify routine from an
  // earlier test remains. The eight-byte file "MZ agent" goes under the root's "c" directory, and
  // the tests reach that directory as C:. Its size is later checked as EndOfFile 8.
  void SetUp() override {
    ResetMachine();
    SetMachineRoot(root_.Path().string());
    std::filesystem::create_directories(root_.Path() / "c" / "Tools");
    test::WriteFile((root_.Path() / "c" / "Tools" / "Agent.exe").string(), "MZ agent");
  }
  // Resetting again here means handles or notify routines left by a failing test cannot reach the
  // next test.
  void TearDown() override { ResetMachine(); }

  // Builds a counted UNICODE_STRING directly over the caller's u16string, so that string must
  // outlive the call. Length is in bytes: a 30-character path gives 60. OBJ_CASE_INSENSITIVE lets
  // mixed-case paths match the on-disk names. The default FILE_NON_DIRECTORY_FILE makes an open of
  // a directory fail, and passing 0 drops that restriction.
  NTSTATUS Open(const std::u16string& path, HANDLE* handle, ULONG options = FILE_NON_DIRECTORY_FILE) {
    UNICODE_STRING name;
    name.Buffer = const_cast<char16_t*>(path.data());
    name.Length = name.MaximumLength = static_cast<USHORT>(path.size() * 2);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    return ZwOpenFile(handle, SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &iosb,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      FILE_SYNCHRONOUS_IO_NONALERT | options);
  }

  // Takes a reference on the file object behind the handle, and the caller must release it with
  // ObDereferenceObject. If the lookup fails, the EXPECT records the failure and the returned
  // pointer stays null.
  PFILE_OBJECT FileOf(HANDLE handle) {
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object, nullptr), STATUS_SUCCESS);
    return static_cast<PFILE_OBJECT>(object);
  }

  test::TempDir root_;
};

// Reaches one file through three names of the same volume: the drive letter, the device name and
// the volume GUID path. The letter case of the first name also differs from the case on disk.
TEST_F(FileSystemTest, OpensByEveryNameOfTheVolumeIgnoringCase) {
  HANDLE a;
  HANDLE b;
  HANDLE c;
  ASSERT_EQ(Open(u"\\??\\C:\\tools\\AGENT.exe", &a), STATUS_SUCCESS);
  ASSERT_EQ(Open(u"\\Device\\HarddiskVolume2\\Tools\\Agent.exe", &b), STATUS_SUCCESS);
  ASSERT_EQ(Open(u"\\??\\Volume{4b534e45-0000-4000-8000-000000000002}\\Tools\\Agent.exe", &c), STATUS_SUCCESS);
  PFILE_OBJECT fa = FileOf(a);
  PFILE_OBJECT fb = FileOf(b);
  // The same file: same file-system context and section pointers.
  EXPECT_EQ(fa->FsContext, fb->FsContext);
  EXPECT_EQ(fa->SectionObjectPointer, fb->SectionObjectPointer);

  FILE_STANDARD_INFORMATION standard;
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(ZwQueryInformationFile(a, &iosb, &standard, sizeof standard, FileStandardInformation), STATUS_SUCCESS);
  // 8 is the length of "MZ agent".
  EXPECT_EQ(standard.EndOfFile.QuadPart, 8);
  FILE_ID_INFORMATION id;
  ASSERT_EQ(ZwQueryInformationFile(a, &iosb, &id, sizeof id, FileIdInformation), STATUS_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat((root_.Path() / "c" / "Tools" / "Agent.exe").c_str(), &st), 0);
  // File identity comes from the host's stat: VolumeSerialNumber is st_dev, and the first eight
  // bytes of the 128-bit FileId are the inode number.
  EXPECT_EQ(id.VolumeSerialNumber, static_cast<ULONGLONG>(st.st_dev));
  uint64_t inode;
  std::memcpy(&inode, id.FileId.Identifier, sizeof inode);
  EXPECT_EQ(inode, static_cast<uint64_t>(st.st_ino));
  FILE_BASIC_INFORMATION basic;
  ASSERT_EQ(ZwQueryInformationFile(a, &iosb, &basic, sizeof basic, FileBasicInformation), STATUS_SUCCESS);
  // Unix mtime becomes 100-ns ticks: seconds times 10^7 plus nanoseconds divided by 100, offset by
  // kFileTimeUnixEpoch. For example, 2 s and 300 ns gives kFileTimeUnixEpoch + 20000003.
  EXPECT_EQ(basic.LastWriteTime.QuadPart,
            kFileTimeUnixEpoch + static_cast<int64_t>(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100);

  // The long name from the volume root, in the file's own case.
  unsigned char buffer[128];
  // The name is relative to the volume root, with no device prefix. It also comes back as
  // "Tools\Agent.exe" although the open spelled it "tools\AGENT.exe".
  ASSERT_EQ(ZwQueryInformationFile(a, &iosb, buffer, sizeof buffer, FileNormalizedNameInformation), STATUS_SUCCESS);
  auto* name = reinterpret_cast<PFILE_NAME_INFORMATION>(buffer);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(name->FileName), name->FileNameLength / 2),
            u"\\Tools\\Agent.exe");
  // A 10-byte buffer holds the 4-byte FileNameLength and only three of the name's 16 characters,
  // so the query reports STATUS_BUFFER_OVERFLOW.
  EXPECT_EQ(ZwQueryInformationFile(a, &iosb, buffer, 10, FileNormalizedNameInformation), STATUS_BUFFER_OVERFLOW);

  // Only a and b were passed to FileOf, so only their references are released; all three handles
  // are closed.
  ObDereferenceObject(fa);
  ObDereferenceObject(fb);
  for (HANDLE h : {a, b, c}) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

// A missing leaf gives NAME_NOT_FOUND. A missing intermediate directory, or a drive letter with no
// volume, gives PATH_NOT_FOUND. A directory opened with FILE_NON_DIRECTORY_FILE gives
// FILE_IS_A_DIRECTORY.
TEST_F(FileSystemTest, FailuresCarryTheStatusesDriversExpect) {
  HANDLE h;
  EXPECT_EQ(Open(u"\\??\\C:\\Tools\\missing.exe", &h), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Open(u"\\??\\C:\\NoFolder\\x.exe", &h), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(Open(u"\\??\\D:\\x.exe", &h), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(Open(u"\\??\\C:\\Tools", &h), STATUS_FILE_IS_A_DIRECTORY);
  // With options 0 a directory is acceptable, so only the path decides. The two ".." components
  // climb above the volume root, and the expected status is NAME_NOT_FOUND.
  EXPECT_EQ(Open(u"\\??\\C:\\Tools\\..\\..\\etc", &h, 0), STATUS_OBJECT_NAME_NOT_FOUND);
}

// The handle opened before the replacement keeps reporting the old 8 bytes. A new open sees the 16
// bytes of "MZ a newer agent" and a different FsContext, so identity follows the file and not its
// path.
TEST_F(FileSystemTest, AReplacedFileIsANewIdentityWhileOldHandlesKeepTheirs) {
  HANDLE before;
  ASSERT_EQ(Open(u"\\??\\C:\\Tools\\Agent.exe", &before), STATUS_SUCCESS);
  std::string path = (root_.Path() / "c" / "Tools" / "Agent.exe").string();
  // Writing a sibling file and renaming it over the path swaps the directory entry, while the old
  // inode stays alive behind the "before" handle.
  test::WriteFile(path + ".new", "MZ a newer agent");
  std::filesystem::rename(path + ".new", path);
  HANDLE after;
  ASSERT_EQ(Open(u"\\??\\C:\\Tools\\Agent.exe", &after), STATUS_SUCCESS);
  FILE_STANDARD_INFORMATION old_info;
  FILE_STANDARD_INFORMATION new_info;
  IO_STATUS_BLOCK iosb;
  ZwQueryInformationFile(before, &iosb, &old_info, sizeof old_info, FileStandardInformation);
  ZwQueryInformationFile(after, &iosb, &new_info, sizeof new_info, FileStandardInformation);
  EXPECT_EQ(old_info.EndOfFile.QuadPart, 8);
  EXPECT_EQ(new_info.EndOfFile.QuadPart, 16);
  PFILE_OBJECT old_file = FileOf(before);
  PFILE_OBJECT new_file = FileOf(after);
  EXPECT_NE(old_file->FsContext, new_file->FsContext);
  ObDereferenceObject(old_file);
  ObDereferenceObject(new_file);
  ZwClose(before);
  ZwClose(after);
}

// The notify routine has no context argument, so the file object it sees is kept in a global. Exit
// notifications pass a null info and leave the recorded value unchanged.
PFILE_OBJECT g_seen_image = nullptr;
VOID RecordImage(PEPROCESS, HANDLE, PPS_CREATE_NOTIFY_INFO info) {
  if (info) g_seen_image = info->FileObject;
}

// The create notification carries the image's file object. PsReferenceProcessFilePointer must
// return that same object, and its FileName is volume-relative and in on-disk case although the
// spec wrote "agent.exe".
TEST_F(FileSystemTest, ProcessesCarryTheirImageFile) {
  ASSERT_EQ(PsSetCreateProcessNotifyRoutineEx(RecordImage, FALSE), STATUS_SUCCESS);
  ProcessSpec spec;
  spec.nt_image = u"\\??\\C:\\Tools\\agent.exe";
  CreateProcessResult created = CreateProcess(spec);
  ASSERT_EQ(created.status, STATUS_SUCCESS);
  ASSERT_NE(g_seen_image, nullptr);

  UNICODE_STRING routine;
  RtlInitUnicodeString(&routine, u"PsReferenceProcessFilePointer");
  // The routine is resolved by name through MmGetSystemRoutineAddress, and the test requires it to
  // be found.
  auto reference = reinterpret_cast<NTSTATUS (*)(PEPROCESS, PFILE_OBJECT*)>(MmGetSystemRoutineAddress(&routine));
  ASSERT_NE(reference, nullptr);
  PEPROCESS process;
  ASSERT_EQ(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(created.pid), &process), STATUS_SUCCESS);
  PFILE_OBJECT image = nullptr;
  ASSERT_EQ(reference(process, &image), STATUS_SUCCESS);
  EXPECT_EQ(image, g_seen_image);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(image->FileName.Buffer), image->FileName.Length / 2),
            u"\\Tools\\Agent.exe");
  // Both the file-pointer call and PsLookupProcessByProcessId took references, and both are
  // released here.
  ObDereferenceObject(image);
  ObDereferenceObject(process);

  // An image the file system does not have: no file object.
  spec.nt_image = u"\\??\\C:\\Tools\\ghost.exe";
  // The non-null marker makes the next EXPECT prove that the callback ran and stored null, rather
  // than leaving the old value in place.
  g_seen_image = reinterpret_cast<PFILE_OBJECT>(1);
  ASSERT_EQ(CreateProcess(spec).status, STATUS_SUCCESS);
  EXPECT_EQ(g_seen_image, nullptr);
  // TRUE removes the routine registered at the start of the test.
  EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(RecordImage, TRUE), STATUS_SUCCESS);
}

std::vector<std::pair<bool, std::u16string>> g_volume_events;
// An Event that equals GUID_DEVICE_INTERFACE_ARRIVAL is recorded as true, and any other event is
// recorded as false, together with the interface's symbolic link name.
NTSTATUS RecordVolume(PVOID notification, PVOID context) {
  auto* change = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(notification);
  bool arrival = std::memcmp(&change->Event, &GUID_DEVICE_INTERFACE_ARRIVAL, sizeof(GUID)) == 0;
  g_volume_events.emplace_back(arrival, std::u16string(reinterpret_cast<char16_t*>(change->SymbolicLinkName->Buffer),
                                                       change->SymbolicLinkName->Length / 2));
  return STATUS_SUCCESS;
}

// With INCLUDE_EXISTING_INTERFACES, registration delivers one arrival for each volume already
// present before it returns; here that is only the C: volume's GUID path. Two raised changes then
// make 3 events, and after unregistering a further arrival adds none.
TEST_F(FileSystemTest, VolumeInterfaceNotificationsIncludeExistingVolumes) {
  g_volume_events.clear();
  PVOID entry = nullptr;
  ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                           PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
                                           const_cast<GUID*>(&GUID_DEVINTERFACE_VOLUME), nullptr,
                                           RecordVolume, nullptr, &entry),
            STATUS_SUCCESS);
  ASSERT_EQ(g_volume_events.size(), 1u);
  EXPECT_TRUE(g_volume_events[0].first);
  EXPECT_EQ(g_volume_events[0].second, u"\\??\\Volume{4b534e45-0000-4000-8000-000000000002}");
  VolumeSpec usb;
  usb.nt_name = u"\\Device\\HarddiskVolume5";
  usb.guid_path = u"\\??\\Volume{4b534e45-0000-4000-8000-000000000005}";
  RaiseVolumeInterfaceChange(usb, true);
  RaiseVolumeInterfaceChange(usb, false);
  ASSERT_EQ(g_volume_events.size(), 3u);
  EXPECT_FALSE(g_volume_events[2].first);
  EXPECT_EQ(IoUnregisterPlugPlayNotificationEx(entry), STATUS_SUCCESS);
  RaiseVolumeInterfaceChange(usb, true);
  EXPECT_EQ(g_volume_events.size(), 3u);

  // The injected status becomes the result of the next registration call.
  InjectFailure("IoRegisterPlugPlayNotification", STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0,
                                           const_cast<GUID*>(&GUID_DEVINTERFACE_VOLUME), nullptr,
                                           RecordVolume, nullptr, &entry),
            STATUS_INSUFFICIENT_RESOURCES);
}

}  // namespace
}  // namespace keelstone::wdk
