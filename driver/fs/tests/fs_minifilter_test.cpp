// test-label: driver
// ostrikfs as a minifilter on the kernel stand-in: DriverEntry's order and undo, the volume map
// and instance callbacks, FilterUnload and manual detach, and the file decisions sent through
// the Filter Manager's operation simulator against real files under a machine prefix.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "compat/wdk/filter_manager_sim.h"
#include "compat/wdk/kernel_sim.h"
#include "driver/fs/fs_decision.h"
#include "driver/fs/fs_driver.h"
#include "driver/fs/fs_driver_entry.h"
#include "driver/fs/tests/fs_blob_builder.h"
#include "tests/support/temp_dir.h"

namespace keelstone::wdk {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = FileOperation::Kind;

constexpr NTSTATUS kDenied = STATUS_ACCESS_DENIED;
constexpr ACCESS_MASK kRead = 0x80000000;   // GENERIC_READ
constexpr ACCESS_MASK kWrite = 0x40000000;  // GENERIC_WRITE
// This image matches both the TOOLX prefilter and pattern 0 of TreePolicy; Arm spawns it as the
// agent.
const std::u16string kAgentImage = u"\\??\\C:\\tools\\TOOLX.exe";

// Turns a zero-terminated UTF-16 buffer of at most max units into ASCII for comparison. It stops
// at the first zero and writes '?' for any unit at or above 0x80.
template <typename Unit>
std::string Utf8(const Unit* text, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && text[i]; ++i) out += static_cast<char>(text[i] < 0x80 ? text[i] : '?');
  return out;
}

// Counts exact debug lines, trailing newline included.
size_t CountLines(const std::string& text) {
  size_t n = 0;
  for (const auto& line : DebugLines()) n += line.text == text;
  return n;
}

// The policy of most tests: tree-scoped rules over the agent's tree.
fstest::BlobSpec TreePolicy(uint8_t default_verdict = 0, uint8_t pending_verdict = 0) {
  // As the tests below show, default_verdict decides in-scope requests that no rule wins, and
  // pending_verdict decides requests from processes without a cache entry.
  fstest::BlobSpec spec;
  spec.default_verdict = default_verdict;
  spec.pending_verdict = pending_verdict;
  // Rules refer to these patterns by index: 0 is the agent image, 1 the secret folder, 2 any .env
  // file, and 3 the logged folder.
  spec.patterns = {u"**\\TOOLX*.EXE", u"**\\secret\\**", u"**\\.env", u"**\\logged\\**"};
  fstest::RuleSpec secret;
  secret.id = 5;
  secret.path_first = 1;
  secret.path_count = 1;
  secret.op_mask = KS_FS_OP_WRITE | KS_FS_OP_DELETE | KS_FS_OP_RENAME;
  secret.flags = KS_FS_RULE_TREE_SCOPED;
  // env and logged start as copies of the secret rule, so they keep its tree-scoped flag and its
  // single path pattern.
  fstest::RuleSpec env = secret;
  env.id = 9;
  env.path_first = 2;
  // An op_mask of 0 makes the rule cover every operation class, so even a plain open of a .env
  // file is refused.
  env.op_mask = 0;
  fstest::RuleSpec logged = secret;
  logged.id = 11;
  logged.path_first = 3;
  logged.op_mask = 0;
  // This rule lets the request through and only records it, with verdict 2 in the record.
  logged.verdict = KS_VERDICT_LOG;
  spec.rules = {secret, env, logged};
  spec.prefilters = {u"TOOLX"};
  return spec;
}

class FsMinifilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetMachine();
    std::filesystem::create_directories(root_.Path() / "c" / "data");
    std::filesystem::create_directories(root_.Path() / "c" / "secret");
    std::filesystem::create_directories(root_.Path() / "c" / "logged");
    std::filesystem::create_directories(root_.Path() / "e");
    test::WriteFile(root_ / "c/data/notes.txt", "original");
    test::WriteFile(root_ / "c/secret/key.txt", "key");
    SetMachineRoot(root_.Path().string());
    ASSERT_EQ(LoadDriver("ostrikfs", DriverEntry), STATUS_SUCCESS);
    OpenResult open = OpenDevice("\\\\.\\ostrikfs", GENERIC_READ | GENERIC_WRITE, SystemToken());
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    handle_ = open.handle;
  }
  void TearDown() override {
    SetWorkItemsManual(false);
    if (handle_) handle_->Close();
    if (DriverLoaded("ostrikfs")) {
      UnloadReport report = ShutdownUnloadDriver("ostrikfs", false);
      EXPECT_TRUE(report.Clean()) << report.Text();
    }
    ResetMachine();
  }
  IoResult Call(uint32_t code, const Bytes& input, uint32_t output) { return IoctlAndWait(*handle_, code, input, output); }
  // SET_POLICY queues a work item, so draining the work items lets the installed policy's
  // follow-up work finish before the test continues.
  void Push(const fstest::BlobSpec& spec) {
    ASSERT_EQ(Call(KS_FS_IOCTL_SET_POLICY, fstest::BuildBlob(spec).bytes, 0).status, STATUS_SUCCESS);
    DrainWorkItems();
  }
  void Start() { ASSERT_EQ(Call(KS_FS_IOCTL_START, {}, 0).status, STATUS_SUCCESS); }
  // Creates a process with the given creator pid and image and returns its pid; a child is made by
  // passing the agent's pid as creator.
  uint64_t Spawn(const std::u16string& image, uint64_t creator = 4) {
    ProcessSpec spec;
    spec.creator = creator;
    spec.nt_image = image;
    CreateProcessResult r = CreateProcess(spec);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    return r.pid;
  }
  // Policy, START, an agent (a root by the prefilter) and its child; earlier records dropped.
  void Arm(const fstest::BlobSpec& spec) {
    Push(spec);
    Start();
    agent_ = Spawn(kAgentImage);
    child_ = Spawn(u"\\??\\C:\\Windows\\cmd.exe", agent_);
    other_ = Spawn(u"\\??\\C:\\Windows\\notepad.exe");
    Records();
  }
  // Pops up to 256 records straight from the event ring in the driver's context, bypassing
  // GET_EVENTS, and trims the vector to the count returned.
  std::vector<FsEventRecord> Records() {
    std::vector<FsEventRecord> out(256);
    ULONG count = 0;
    RunAsDriver("ostrikfs", [&] { KsFsEventRingPop(out.data(), 256, &count); });
    out.resize(count);
    return out;
  }
  // The counters are 32-bit and start at byte 16 of the 76-byte statistics reply, so bucket 7
  // occupies bytes 44 to 47.
  uint32_t Bucket(size_t i) {
    IoResult r = Call(KS_FS_IOCTL_GET_STATS, {}, 76);
    uint32_t v = 0;
    std::memcpy(&v, r.output.data() + 16 + 4 * i, 4);
    return v;
  }
  FileOperation Op(Kind kind, uint64_t pid, const std::u16string& path) {
    FileOperation op;
    op.kind = kind;
    op.pid = pid;
    op.path = path;
    return op;
  }
  FileOperation Write(uint64_t pid, const std::u16string& path) {
    FileOperation op = Op(Kind::kOpen, pid, path);
    op.access = kWrite;
    op.disposition = FILE_OVERWRITE_IF;
    return op;
  }
  // Waits for the filter's work items, so post-operation work has finished before records are
  // read. It then requires that ostrikfs holds no file name information, which checks that every
  // operation released its names.
  NTSTATUS Run(const FileOperation& op) {
    NTSTATUS status = RunFileOperation(op);
    WaitFilterWorkItems();
    EXPECT_EQ(LiveFileNameInformation("ostrikfs"), 0u);
    return status;
  }
  // UNICODE_STRING lengths are in bytes and the buffer need not be terminated, so the length is
  // twice the unit count. aliases may be null when only the state matters.
  LONG Lookup(const std::u16string& volume, VolMapAliases* aliases) {
    LONG state = 0;
    UNICODE_STRING name;
    name.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t*>(volume.data()));
    name.Length = name.MaximumLength = static_cast<USHORT>(volume.size() * 2);
    RunAsDriver("ostrikfs", [&] { state = KsFsVolMapLookup(&name, aliases); });
    return state;
  }
  // Every test volume shares root_/e as its native root, so a file written there appears on each
  // of them.
  VolumeSpec Volume(const std::u16string& nt, const std::u16string& dos, const std::u16string& guid,
                    const std::u16string& fs = u"NTFS") {
    VolumeSpec v;
    v.nt_name = nt;
    v.dos_name = dos;
    v.guid_path = guid;
    v.fs_type = fs;
    v.native_root = (root_.Path() / "e").string();
    return v;
  }
  test::TempDir root_;
  std::shared_ptr<DeviceHandle> handle_;
  uint64_t agent_ = 0, child_ = 0, other_ = 0;
};

// ---- Start-up, unload and the volume map -------------------------------------------------------

TEST_F(FsMinifilterTest, DriverEntryLogsItsStepsInOrder) {
  // Other lines may come between the wanted ones: at advances only on the next wanted line, so the
  // check passes when all four appear in this order.
  std::vector<std::string> lines;
  for (const auto& line : DebugLines()) lines.push_back(line.text);
  std::vector<std::string> wanted = {
      "keelstone-fs: DriverEntry \xe2\x80\x94 v0.1\n",
      "keelstone-fs: vol_map: PnP volume interface arrival (InstanceSetup will handle vol_map registration)\n",
      "keelstone-fs: vol_map: registered \\Device\\HarddiskVolume2 as RESOLVED (2 aliases)\n",
      "keelstone-fs: DriverEntry \xe2\x80\x94 success\n"};
  size_t at = 0;
  for (const std::string& line : lines) {
    if (at < wanted.size() && line == wanted[at]) ++at;
  }
  EXPECT_EQ(at, wanted.size());
  // At load, the single NTFS volume gets one instance and a resolved map entry with two aliases:
  // its drive letter and its GUID path.
  ASSERT_EQ(FilterInstances().size(), 1u);
  VolMapAliases aliases{};
  EXPECT_EQ(Lookup(u"\\Device\\HarddiskVolume2", &aliases), KS_FS_VOL_RESOLVED);
  EXPECT_EQ(aliases.alias_count, 2u);
  EXPECT_EQ(Utf8(aliases.alias0, 64), "\\??\\C:");
  EXPECT_EQ(Utf8(aliases.alias1, 64), "\\??\\Volume{4b534e45-0000-4000-8000-000000000002}");
}

TEST_F(FsMinifilterTest, VolumesOfOtherFileSystemsGetNoInstance) {
  // FAT32 and exFAT volumes get neither an instance nor a map entry.
  MountVolume(Volume(u"\\Device\\HarddiskVolume5", u"F:", u"", u"FAT32"));
  MountVolume(Volume(u"\\Device\\HarddiskVolume6", u"G:", u"", u"exFAT"));
  std::vector<FilterInstanceInfo> instances = FilterInstances();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].volume, u"\\Device\\HarddiskVolume2");
  EXPECT_EQ(Lookup(u"\\Device\\HarddiskVolume5", nullptr), KS_FS_VOL_NONE);
  // Nothing of a policy reaches files there.
  Arm(TreePolicy());
  // The .env rule would refuse this write on C:, but on F: it passes with no record.
  test::WriteFile(root_ / "e/.env", "x");
  EXPECT_EQ(Run(Write(child_, u"\\??\\F:\\.env")), STATUS_SUCCESS);
  EXPECT_TRUE(Records().empty());
}

TEST_F(FsMinifilterTest, AliasesOfEachKindOfVolume) {
  // Each row mounts a volume after arming an injected failure and states the map state, the alias
  // count and the first alias it must end up with.
  struct Row {
    const char* what;
    VolumeSpec volume;
    std::function<void()> arm;
    LONG state;
    ULONG aliases;
    std::string alias0;
  } rows[] = {
      {"drive and GUID", Volume(u"\\Device\\HarddiskVolume7", u"E:", u"\\??\\Volume{00000000-0000-0000-0000-000000000007}"),
       [] {}, KS_FS_VOL_RESOLVED, 2, "\\??\\E:"},
      {"folder mount", Volume(u"\\Device\\HarddiskVolume8", u"", u"\\??\\Volume{00000000-0000-0000-0000-000000000008}"),
       [] {}, KS_FS_VOL_RESOLVED, 1, "\\??\\Volume{00000000-0000-0000-0000-000000000008}"},
      {"empty DOS name", Volume(u"\\Device\\HarddiskVolume9", u"E:", u"\\??\\Volume{00000000-0000-0000-0000-000000000009}"),
       [] { InjectFailure("IoVolumeDeviceToDosName:empty", 0); }, KS_FS_VOL_RESOLVED, 1,
       "\\??\\Volume{00000000-0000-0000-0000-000000000009}"},
      {"empty GUID path", Volume(u"\\Device\\HarddiskVolume10", u"E:", u"\\??\\Volume{00000000-0000-0000-0000-000000000010}"),
       [] { InjectFailure("IoVolumeDeviceToGuidPath:empty", 0); }, KS_FS_VOL_RESOLVED, 1, "\\??\\E:"},
      {"no aliases", Volume(u"\\Device\\HarddiskVolume11", u"", u""), [] {}, KS_FS_VOL_UNRESOLVED, 0, ""},
      {"no disk device", Volume(u"\\Device\\HarddiskVolume12", u"E:", u""),
       [] { InjectFailure("FltGetDiskDeviceObject", STATUS_UNSUCCESSFUL); }, KS_FS_VOL_UNRESOLVED, 0, ""},
      {"no volume name", Volume(u"\\Device\\HarddiskVolume13", u"E:", u""),
       [] { InjectFailure("FltGetVolumeName", STATUS_UNSUCCESSFUL); }, KS_FS_VOL_NONE, 0, ""},
      {"volume name over 127 units", Volume(u"\\Device\\" + std::u16string(130, u'v'), u"E:", u""), [] {},
       KS_FS_VOL_NONE, 0, ""},
  };
  // A drive letter plus a GUID path gives two aliases, drive first. A folder mount or an empty
  // drive name leaves only the GUID path. No aliases, or no disk device, gives UNRESOLVED. A
  // failed name query, or a name of 8 + 130 = 138 units (over the 127 allowed), leaves no entry at
  // all.
  for (const Row& row : rows) {
    ClearDebugLines();
    row.arm();
    MountVolume(row.volume);
    // Cleared right after the mount, so the failure affects only the mount and not the lookups or
    // the dismount.
    ClearInjectedFailures();
    VolMapAliases aliases{};
    EXPECT_EQ(Lookup(row.volume.nt_name, &aliases), row.state) << row.what;
    EXPECT_EQ(aliases.alias_count, row.aliases) << row.what;
    EXPECT_EQ(Utf8(aliases.alias0, 64), row.alias0) << row.what;
    size_t warned = CountLines(
        "keelstone-fs: InstanceSetup: vol_map registration did not resolve aliases (UNRESOLVED); write/delete/rename to "
        "this volume will be fail-closed. Attaching anyway.\n");
    // The fail-closed warning is logged for every row that does not end RESOLVED, including those
    // left without an entry.
    EXPECT_EQ(warned, row.state == KS_FS_VOL_RESOLVED ? 0u : 1u) << row.what;
    // Dismounting must remove the entry, so the next row starts from an unlisted name.
    EXPECT_EQ(DismountVolume(row.volume.nt_name), STATUS_SUCCESS) << row.what;
    EXPECT_EQ(Lookup(row.volume.nt_name, nullptr), KS_FS_VOL_NONE) << row.what;
  }
}

// A second arrival under the same NT name replaces the first, so the lookup sees the new drive
// letter.
TEST_F(FsMinifilterTest, ReattachingAVolumeReplacesItsEntry) {
  VolumeSpec v = Volume(u"\\Device\\HarddiskVolume7", u"E:", u"");
  MountVolume(v);
  v.dos_name = u"H:";
  MountVolume(v);  // a second arrival of the same name
  VolMapAliases aliases{};
  EXPECT_EQ(Lookup(v.nt_name, &aliases), KS_FS_VOL_RESOLVED);
  EXPECT_EQ(Utf8(aliases.alias0, 64), "\\??\\H:");
  // Only one entry is left: one removal empties the name.
  RunAsDriver("ostrikfs", [&] {
    // KsFsVolMapBucketOf takes a length in units, unlike UNICODE_STRING's byte length. Walking
    // that bucket's chain must find a single entry.
    ULONG bucket = KsFsVolMapBucketOf(reinterpret_cast<PCWSTR>(v.nt_name.data()), static_cast<ULONG>(v.nt_name.size()));
    size_t n = 0;
    for (VolMapEntry* e = g_KsFs.volumes.buckets[bucket].head; e; e = e->next) n++;
    EXPECT_EQ(n, 1u);
  });
}

// Each row translates an NT name through one alias into a buffer of capacity units, terminator
// included.
TEST_F(FsMinifilterTest, TranslationAndVolumePart) {
  struct Row {
    std::u16string name;
    std::u16string alias;
    ULONG capacity;
    std::string want;
  } rows[] = {
      {u"\\Device\\HarddiskVolume2\\dir\\f.txt", u"\\??\\C:", 260, "\\??\\C:\\dir\\f.txt"},
      {u"\\Device\\HarddiskVolume2\\dir\\f.txt", u"\\??\\C:", 10, "\\??\\C:\\di"},
      {u"\\Device\\HarddiskVolume2\\dir\\f.txt", u"\\??\\C:", 4, "\\??"},
      {u"\\Device\\HarddiskVolume2", u"\\??\\C:", 260, "\\Device\\HarddiskVolume2"},
      {u"\\Device\\X", u"\\??\\C:", 260, "\\Device\\X"},
      {u"\\Other\\Path\\x", u"\\??\\C:", 260, "\\Other\\Path\\x"},
      {u"\\Device\\HarddiskVolume2\\x", std::u16string(80, u'a'), 260, std::string(63, 'a') + "\\x"},
  };
  for (const Row& row : rows) {
    // Filled with 0xFFFF, so the check on out[n] proves the function wrote the terminator itself.
    std::vector<char16_t> out(row.capacity + 1, 0xFFFF);
    std::u16string alias = row.alias + u'\0';
    ULONG n = KsFsTranslateVolumePath(reinterpret_cast<PCWSTR>(row.name.data()), static_cast<ULONG>(row.name.size()),
                                      reinterpret_cast<PCWSTR>(alias.data()), out.data(), row.capacity);
    EXPECT_EQ(Utf8(out.data(), out.size()), row.want);
    EXPECT_EQ(n, row.want.size());
    EXPECT_EQ(out[n], 0u);
  }
  // Splits the \Device\<name> part off a full name; the part's unit count is its byte Length
  // divided by 2.
  auto split = [](const std::u16string& text, std::u16string* volume) {
    UNICODE_STRING name;
    name.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t*>(text.data()));
    name.Length = name.MaximumLength = static_cast<USHORT>(text.size() * 2);
    UNICODE_STRING part{};
    NTSTATUS status = KsFsSplitVolumeName(&name, &part);
    if (NT_SUCCESS(status)) volume->assign(reinterpret_cast<const char16_t*>(part.Buffer), part.Length / 2);
    return status;
  };
  std::u16string volume;
  EXPECT_EQ(split(u"\\Device\\HarddiskVolume2\\a\\b", &volume), STATUS_SUCCESS);
  EXPECT_EQ(volume, u"\\Device\\HarddiskVolume2");
  EXPECT_EQ(split(u"\\Device\\HarddiskVolume2", &volume), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(split(u"\\??\\C:\\a", &volume), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(split(u"\\Device\\", &volume), STATUS_OBJECT_NAME_INVALID);
}

TEST_F(FsMinifilterTest, FilterUnloadIsRefusedOnceAPolicyIsInstalled) {
  handle_->Close();
  handle_.reset();
  // Without a policy the unload is allowed and leaves nothing behind.
  UnloadReport report = UnloadDriver("ostrikfs");
  EXPECT_TRUE(report.Clean()) << report.Text();
  EXPECT_EQ(CountLines("keelstone-fs: KsFsFilterUnload: no policy loaded; allowing unload\n"), 1u);
  EXPECT_TRUE(FilterInstances().empty());

  ASSERT_EQ(LoadDriver("ostrikfs", DriverEntry), STATUS_SUCCESS);
  handle_ = OpenDevice("\\\\.\\ostrikfs", GENERIC_READ | GENERIC_WRITE, SystemToken()).handle;
  Push(TreePolicy());
  handle_->Close();
  handle_.reset();
  report = UnloadDriver("ostrikfs");
  EXPECT_EQ(report.status, STATUS_FLT_DO_NOT_DETACH);
  EXPECT_TRUE(DriverLoaded("ostrikfs"));
  EXPECT_EQ(CountLines("keelstone-fs: KsFsFilterUnload: policy still loaded; refusing unload (STATUS_FLT_DO_NOT_DETACH)\n"),
            1u);
  // Shutdown goes on whatever the filter answers.
  report = ShutdownUnloadDriver("ostrikfs", false);
  EXPECT_TRUE(report.Clean()) << report.Text();
  EXPECT_FALSE(DriverLoaded("ostrikfs"));
}

// While filtering is on, a manual detach is refused and the instance is kept. After STOP the
// detach succeeds and also removes the volume's map entry.
TEST_F(FsMinifilterTest, ManualDetachIsRefusedWhileFiltering) {
  Start();
  EXPECT_EQ(DetachFilterInstance("ostrikfs", u"\\Device\\HarddiskVolume2"), STATUS_FLT_DO_NOT_DETACH);
  EXPECT_EQ(FilterInstances().size(), 1u);
  ASSERT_EQ(Call(KS_FS_IOCTL_STOP, {}, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(DetachFilterInstance("ostrikfs", u"\\Device\\HarddiskVolume2"), STATUS_SUCCESS);
  EXPECT_TRUE(FilterInstances().empty());
  EXPECT_EQ(Lookup(u"\\Device\\HarddiskVolume2", nullptr), KS_FS_VOL_NONE);
}

// With work items manual, the second SET_POLICY leaves exactly one queued work item unrun, and a
// GET_EVENTS is pended before the unload starts.
TEST_F(FsMinifilterTest, UnloadWithQueuedRequestsAndAReevaluationInFlight) {
  Push(TreePolicy());
  SetWorkItemsManual(true);
  ASSERT_EQ(Call(KS_FS_IOCTL_SET_POLICY, fstest::BuildBlob(TreePolicy(2)).bytes, 0).status, STATUS_SUCCESS);
  ASSERT_EQ(PendingWorkItems(), 1u);
  IoResult first;
  std::atomic<bool> done{false};
  ASSERT_EQ(handle_->Ioctl(KS_FS_IOCTL_GET_EVENTS, {}, KS_FS_EVENT_V2_BYTES, 1,
                           [&](const IoResult& r) {
                             first = r;
                             done = true;
                           }),
            STATUS_PENDING);
  // The unload runs on its own thread because it blocks. The poll below waits up to 3000 × 10 ms,
  // that is 30 seconds, for it to become one waiter on the remove lock.
  std::thread unload([] { EXPECT_TRUE(ShutdownUnloadDriver("ostrikfs", true).Clean()); });
  for (int i = 0; i < 3000 && RemoveLockWaiters() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(RemoveLockWaiters(), 1u);
  // The queued request is cancelled while the unload is still waiting, before any work item has
  // run.
  for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done.load());
  EXPECT_EQ(first.status, STATUS_CANCELLED);
  while (PendingWorkItems() > 0) RunWorkItems(1);
  unload.join();
  EXPECT_FALSE(DriverLoaded("ostrikfs"));
  // Dropped without Close because the driver is gone, so TearDown finds no handle to close.
  handle_.reset();
}

// ---- Decisions ------------------------------------------------------------------------------------

TEST_F(FsMinifilterTest, Classification) {
  // KsFsClassifyCreate takes the disposition in the top byte of the options word, packed as
  // (disposition << 24) | options.
  struct CreateRow {
    ACCESS_MASK access;
    ULONG disposition;
    ULONG options;
    UCHAR want;
  } creates[] = {
      {0x02000000, FILE_OPEN, 0, 15},
      {kRead, FILE_OPEN, 0, 1},
      {kRead, FILE_SUPERSEDE, 0, 2},
      {kRead, FILE_OVERWRITE, 0, 2},
      {kRead | DELETE, FILE_OVERWRITE_IF, 0, 6},
      {FILE_APPEND_DATA, FILE_OPEN, 0, 2},
      {WRITE_DAC, FILE_OPEN_IF, 0, 2},
      {DELETE, FILE_OPEN, 0, 4},
      {kRead, FILE_OPEN, FILE_DELETE_ON_CLOSE, 4},
      {SYNCHRONIZE, FILE_CREATE, 0, 1},
  };
  // A read open gives 1. A read that supersedes or overwrites gives 2 only. DELETE adds 4, so
  // kRead | DELETE with FILE_OVERWRITE_IF gives 6, and FILE_DELETE_ON_CLOSE alone gives 4.
  // MAXIMUM_ALLOWED (0x02000000) gives all of 15. FILE_APPEND_DATA and WRITE_DAC count as writes.
  for (const CreateRow& row : creates) {
    EXPECT_EQ(KsFsClassifyCreate(row.access, (row.disposition << 24) | row.options), row.want) << std::hex << row.access;
  }
  // A 28-byte buffer shaped as a 20-byte header plus 8 bytes of name, with the name's byte length
  // stored at offset 16.
  std::vector<uint8_t> name(20 + 8, 0);
  uint32_t four = 8;
  std::memcpy(name.data() + 16, &four, 4);
  // overrun claims 10 name bytes, and 20 + 10 = 30 exceeds the 28 bytes provided.
  std::vector<uint8_t> overrun = name;
  uint32_t big = 10;
  std::memcpy(overrun.data() + 16, &big, 4);
  // huge claims 0xFFFFFFF0 name bytes, a length whose 32-bit sum with the 20-byte header would
  // wrap to 4.
  std::vector<uint8_t> huge = name;
  uint32_t wrap = 0xFFFFFFF0u;
  std::memcpy(huge.data() + 16, &wrap, 4);
  struct SetRow {
    ULONG info_class;
    const std::vector<uint8_t>* buffer;
    ULONG length;
    UCHAR want;
  } sets[] = {
      {10, &name, 28, 8},  {65, &name, 28, 8},     {11, &name, 28, 2},    {72, &name, 28, 2},
      {10, &name, 19, 0},  {10, &overrun, 28, 0}, {11, &huge, 28, 0},    {10, nullptr, 0, 0},
      {13, nullptr, 0, 4}, {64, &name, 1, 4},     {19, nullptr, 0, 2},   {20, nullptr, 0, 2},
      {40, nullptr, 0, 2}, {4, &name, 28, 0},     {0xFFFF, &name, 28, 0},
  };
  // Classes 10 and 65 give 8, and classes 11 and 72 give 2, when the buffer holds its whole name;
  // each gives 0 for a 19-byte buffer, an overrunning or wrapping length, or no buffer. Classes 13
  // and 64 give 4 whatever the buffer. Classes 19, 20 and 40 give 2 with no buffer. Classes 4 and
  // 0xFFFF give 0.
  for (const SetRow& row : sets) {
    EXPECT_EQ(KsFsClassifySetInfo(static_cast<FILE_INFORMATION_CLASS>(row.info_class),
                                  row.buffer ? row.buffer->data() : nullptr, row.length),
              row.want)
        << row.info_class << " " << row.length;
  }
}

// Each row runs one operation after Arm and states the status, the record kind (or -1 for none),
// its verdict and its rule id.
TEST_F(FsMinifilterTest, DecisionsThroughTheFilterManager) {
  Arm(TreePolicy());
  struct Row {
    const char* what;
    FileOperation op;
    NTSTATUS status;
    int kind;  // -1: no record
    uint8_t verdict;
    uint32_t rule;
  };
  auto kernel = Write(0, u"\\??\\C:\\secret\\key.txt");
  // Copies an operation, applies one change to the copy and returns it, so a row can vary a base
  // operation.
  auto with = [](FileOperation op, const std::function<void(FileOperation&)>& f) {
    f(op);
    return op;
  };
  std::vector<Row> rows = {
      {"tracked write denied", Write(child_, u"\\??\\C:\\secret\\key.txt"), kDenied, KS_FS_EVENT_DECISION, 1, 5},
      {"agent itself", Write(agent_, u"\\??\\C:\\secret\\key.txt"), kDenied, KS_FS_EVENT_DECISION, 1, 5},
      {"untracked write", Write(other_, u"\\??\\C:\\secret\\other.txt"), STATUS_SUCCESS, -1, 0, 0},
      {"kernel mode", with(Write(child_, u"\\??\\C:\\secret\\other.txt"), [](FileOperation& o) { o.kernel = true; }),
       STATUS_SUCCESS, -1, 0, 0},
      {"paging", with(Write(child_, u"\\??\\C:\\secret\\other.txt"), [](FileOperation& o) { o.paging = true; }),
       STATUS_SUCCESS, -1, 0, 0},
      {"no security context",
       with(Write(child_, u"\\??\\C:\\secret\\other.txt"), [](FileOperation& o) { o.no_security = true; }),
       STATUS_SUCCESS, -1, 0, 0},
      {"read of a write rule's path", Op(Kind::kOpen, child_, u"\\??\\C:\\secret\\key.txt"), STATUS_SUCCESS, -1, 0, 0},
      {"maximum allowed", with(Op(Kind::kOpen, child_, u"\\??\\C:\\secret\\key.txt"),
                               [](FileOperation& o) { o.access = 0x02000000; }),
       kDenied, KS_FS_EVENT_DECISION, 1, 5},
      {"any class on .env", Op(Kind::kOpen, child_, u"\\??\\C:\\data\\.env"), kDenied,
       KS_FS_EVENT_DECISION, 1, 9},
      {"logged write", Write(child_, u"\\??\\C:\\logged\\a.txt"), STATUS_SUCCESS, KS_FS_EVENT_DECISION, 2, 11},
      {"uncovered write", Write(child_, u"\\??\\C:\\data\\b.txt"), STATUS_SUCCESS, -1, 0, 0},
      {"delete", Op(Kind::kDelete, child_, u"\\??\\C:\\secret\\key.txt"), kDenied, KS_FS_EVENT_DECISION, 1, 5},
      {"stream of a denied file", Write(child_, u"\\??\\C:\\data\\.env:ads"), kDenied, KS_FS_EVENT_DECISION, 1, 9},
      {"GUID path", Write(child_, u"\\??\\Volume{4b534e45-0000-4000-8000-000000000002}\\secret\\key.txt"), kDenied,
       KS_FS_EVENT_DECISION, 1, 5},
      {"short rename buffer", with(Op(Kind::kRename, child_, u"\\??\\C:\\secret\\key.txt"),
                                   [](FileOperation& o) { o.info_buffer = std::vector<uint8_t>(10, 0); }),
       STATUS_INVALID_PARAMETER, -1, 0, 0},
      {"unknown class", with(Op(Kind::kSetInfo, child_, u"\\??\\C:\\secret\\key.txt"),
                             [](FileOperation& o) { o.info_class = 4; }),
       STATUS_SUCCESS, -1, 0, 0},
      {"end of file", with(Op(Kind::kSetInfo, child_, u"\\??\\C:\\secret\\key.txt"),
                           [](FileOperation& o) { o.info_class = 20; }),
       kDenied, KS_FS_EVENT_DECISION, 1, 5},
  };
  (void)kernel;
  // The child's kernel-mode, paging and no-security-context writes pass without a record. A read
  // of the secret file wins no write rule, but MAXIMUM_ALLOWED counts as every class and is
  // refused. A stream of .env and the volume's GUID path match as the plain name would. A 10-byte
  // rename buffer fails with STATUS_INVALID_PARAMETER and no record. Class 4 passes, while class
  // 20 is refused under rule 5.
  for (const Row& row : rows) {
    EXPECT_EQ(Run(row.op), row.status) << row.what;
    std::vector<FsEventRecord> records = Records();
    if (row.kind < 0) {
      EXPECT_TRUE(records.empty()) << row.what;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << row.what;
    EXPECT_EQ(records[0].kind, row.kind) << row.what;
    EXPECT_EQ(records[0].verdict, row.verdict) << row.what;
    EXPECT_EQ(records[0].rule_id, row.rule) << row.what;
    // The record names the process that made the request.
    EXPECT_EQ(records[0].pid, row.op.pid) << row.what;
  }
  // After every refused write and delete, the secret file still holds its original content.
  EXPECT_EQ(test::ReadFile(root_ / "c/secret/key.txt"), "key");
}

TEST_F(FsMinifilterTest, ARecordCarriesImageTargetAndEveryMatchingRule) {
  fstest::BlobSpec spec = TreePolicy();
  // A second rule (id 3) over the same path: it wins and is reported first.
  fstest::RuleSpec three = spec.rules[1];
  three.id = 3;
  spec.rules.push_back(three);
  Arm(spec);
  EXPECT_EQ(Run(Write(child_, u"\\??\\C:\\data\\.env")), kDenied);
  std::vector<FsEventRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rule_id, 3u);
  ASSERT_EQ(records[0].match_count, 2u);
  // match_indexes are positions in spec.rules, winner first: the new rule was appended at 3, and
  // the .env rule sits at 1.
  EXPECT_EQ(records[0].match_indexes[0], 3u);
  EXPECT_EQ(records[0].match_indexes[1], 1u);
  // path1 holds the requesting process's image and path2 the target.
  EXPECT_EQ(Utf8(records[0].path1, 260), "\\??\\C:\\Windows\\cmd.exe");
  EXPECT_EQ(Utf8(records[0].path2, 260), "\\??\\C:\\data\\.env");
  EXPECT_NE(records[0].sequence, 0u);
  EXPECT_EQ(records[0].flags & KS_FS_EVENT_FLAG_CUT, 0u);
}

TEST_F(FsMinifilterTest, DefaultVerdictDecidesInScopeRequestsNoRuleWins) {
  // The child's read wins no rule, so its record carries the default verdict LOG and rule id 0.
  // The same read by the untracked process leaves no record.
  Arm(TreePolicy(KS_VERDICT_LOG));
  // Tree-scoped rules put every request of the tree in scope; a read wins no write rule.
  EXPECT_EQ(Run(Op(Kind::kOpen, child_, u"\\??\\C:\\secret\\key.txt")), STATUS_SUCCESS);
  std::vector<FsEventRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].verdict, KS_VERDICT_LOG);
  EXPECT_EQ(records[0].rule_id, 0u);
  EXPECT_EQ(Run(Op(Kind::kOpen, other_, u"\\??\\C:\\secret\\key.txt")), STATUS_SUCCESS);
  EXPECT_TRUE(Records().empty());
}

TEST_F(FsMinifilterTest, CachedCreatorRulesMatchWhateverThePath) {
  fstest::BlobSpec spec = TreePolicy();
  fstest::RuleSpec cached;
  cached.id = 20;
  cached.creator_first = 0;
  cached.creator_count = 1;
  cached.path_first = 1;
  cached.path_count = 1;
  cached.op_mask = KS_FS_OP_WRITE;
  // With KS_FS_RULE_CREATOR_CACHED set, creator pattern 0 (the agent image) matches and the path
  // pattern does not limit the rule, so the agent's write to data\notes.txt is refused under rule
  // 20.
  cached.flags = KS_FS_RULE_CREATOR_CACHED;
  spec.rules.push_back(cached);
  Arm(spec);
  EXPECT_EQ(Run(Write(agent_, u"\\??\\C:\\data\\notes.txt")), kDenied);
  std::vector<FsEventRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rule_id, 20u);
  EXPECT_EQ(test::ReadFile(root_ / "c/data/notes.txt"), "original");
  // The child's image is not a creator match: only the tree rules apply to it.
  EXPECT_EQ(Run(Write(child_, u"\\??\\C:\\data\\notes.txt")), STATUS_SUCCESS);
}

TEST_F(FsMinifilterTest, PendingVerdictDecidesForAProcessWithoutCacheEntry) {
  // A creator rule (not tree-scoped) over TOOLX; the agent ran before START and the backfill's
  // listing failed, so it has no entry.
  fstest::BlobSpec spec = TreePolicy(0, KS_VERDICT_DENY);
  // The secret rule loses its tree-scoped flag and becomes a creator rule over pattern 0.
  spec.rules[0].flags = 0;
  spec.rules[0].creator_first = 0;
  spec.rules[0].creator_count = 1;
  // Spawned before the policy and START, so this process can only be learned through the backfill
  // at START.
  uint64_t early = Spawn(kAgentImage);
  Push(spec);
  // ZwQuerySystemInformation fails while START runs, so the backfill cannot list the early
  // process.
  InjectFailure("ZwQuerySystemInformation", STATUS_UNSUCCESSFUL, 0, 100);
  Start();
  ClearInjectedFailures();
  Records();
  // No rule covers notes.txt, so the pending verdict decides. The result is a PENDING record with
  // reason 2 and verdict 1, and the file is left unchanged.
  EXPECT_EQ(Run(Write(early, u"\\??\\C:\\data\\notes.txt")), kDenied);
  std::vector<FsEventRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, KS_FS_EVENT_PENDING);
  EXPECT_EQ(records[0].reason, 2u);
  EXPECT_EQ(records[0].verdict, 1u);
  EXPECT_EQ(test::ReadFile(root_ / "c/data/notes.txt"), "original");
  // A winner decides as usual.
  EXPECT_EQ(Run(Write(early, u"\\??\\C:\\secret\\key.txt")), kDenied);
  records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, KS_FS_EVENT_DECISION);
  EXPECT_EQ(records[0].rule_id, 5u);
}

// Each row names the injected name-query failure, the statistics bucket it must raise, the
// record's reason, the status the write returns and the verdict.
TEST_F(FsMinifilterTest, NameQueryFailuresFailClosedForProcessesInScope) {
  Arm(TreePolicy());
  struct Row {
    NTSTATUS failure;
    size_t bucket;
    uint8_t reason;
    NTSTATUS returned;
    uint8_t verdict;
  } rows[] = {
      {STATUS_OBJECT_PATH_NOT_FOUND, 0, 11, STATUS_OBJECT_PATH_NOT_FOUND, 2},
      {STATUS_OBJECT_NAME_NOT_FOUND, 1, 12, kDenied, 1},
      {STATUS_FLT_INVALID_NAME_REQUEST, 2, 6, kDenied, 1},
      {STATUS_FLT_NAME_CACHE_MISS, 3, 7, kDenied, 1},
      {STATUS_INSUFFICIENT_RESOURCES, 4, 6, kDenied, 1},
      {STATUS_NOT_SAME_DEVICE, 5, 8, kDenied, 1},
      {STATUS_ACCESS_DENIED, 6, 6, kDenied, 1},
      {STATUS_UNSUCCESSFUL, 7, 6, kDenied, 1},
  };
  // STATUS_OBJECT_PATH_NOT_FOUND counts in bucket 0 with reason 11 and is returned as is, with
  // verdict 2. Every other failure is refused with verdict 1. Insufficient resources, access
  // denied and STATUS_UNSUCCESSFUL share reason 6, and the last of these falls in bucket 7.
  for (const Row& row : rows) {
    FileOperation op = Write(child_, u"\\??\\C:\\data\\notes.txt");
    op.name_failure = row.failure;
    uint32_t before = Bucket(row.bucket);
    EXPECT_EQ(Run(op), row.returned) << std::hex << row.failure;
    EXPECT_EQ(Bucket(row.bucket), before + 1) << std::hex << row.failure;
    std::vector<FsEventRecord> records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, KS_FS_EVENT_NAME_INFO_FAILURE);
    EXPECT_EQ(records[0].reason, row.reason);
    EXPECT_EQ(records[0].verdict, row.verdict);
    // A read passes with a record of verdict 0; an untracked process passes silently.
    op.access = kRead;
    op.disposition = FILE_OPEN;
    EXPECT_EQ(Run(op), row.failure == STATUS_OBJECT_PATH_NOT_FOUND ? STATUS_SUCCESS : STATUS_SUCCESS);
    records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].verdict, 0u);
    op = Write(other_, u"\\??\\C:\\data\\notes.txt");
    op.name_failure = row.failure;
    EXPECT_EQ(Run(op), STATUS_SUCCESS);
    EXPECT_TRUE(Records().empty());
  }
  // 0xc0000001 is STATUS_UNSUCCESSFUL. Its row runs three operations (the child's write, its read,
  // and the untracked write), and each logs once.
  EXPECT_EQ(CountLines("keelstone-fs: name-info query failed with unclassified NTSTATUS 0xc0000001 (bucket 7)\n"), 3u);
  // A set-information source whose name fails is refused with STATUS_ACCESS_DENIED in every case.
  FileOperation del = Op(Kind::kDelete, child_, u"\\??\\C:\\data\\notes.txt");
  // Even STATUS_OBJECT_PATH_NOT_FOUND, which a create passes back unchanged, ends here as a denial
  // with verdict 1, and the file survives.
  del.name_failure = STATUS_OBJECT_PATH_NOT_FOUND;
  EXPECT_EQ(Run(del), kDenied);
  std::vector<FsEventRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].verdict, 1u);
  EXPECT_TRUE(std::filesystem::exists(root_.Path() / "c/data/notes.txt"));
}

// An untracked process's failures are still counted and logged. Twenty runs raise bucket 7 to 20
// but log only 16 lines; after STOP and START, one more run logs a 17th line.
TEST_F(FsMinifilterTest, UnclassifiedNameFailuresAreLoggedSixteenTimesPerStart) {
  Arm(TreePolicy());
  FileOperation op = Write(other_, u"\\??\\C:\\data\\notes.txt");
  op.name_failure = static_cast<NTSTATUS>(0xC0000999);
  const std::string line = "keelstone-fs: name-info query failed with unclassified NTSTATUS 0xc0000999 (bucket 7)\n";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Run(op), STATUS_SUCCESS);
  EXPECT_EQ(CountLines(line), 16u);
  EXPECT_EQ(Bucket(7), 20u);
  ASSERT_EQ(Call(KS_FS_IOCTL_STOP, {}, 0).status, STATUS_SUCCESS);
  Start();
  EXPECT_EQ(Run(op), STATUS_SUCCESS);
  EXPECT_EQ(CountLines(line), 17u);
}

TEST_F(FsMinifilterTest, UnresolvedVolumesFailClosed) {
  // A volume with neither a drive letter nor a GUID path maps as UNRESOLVED, so its files are
  // reached only through the device name.
  MountVolume(Volume(u"\\Device\\HarddiskVolume11", u"", u""));
  test::WriteFile(root_ / "e/f.txt", "f");
  Arm(TreePolicy());
  FileOperation write = Write(child_, u"\\Device\\HarddiskVolume11\\f.txt");
  // The write is refused with a VOLUME_UNRESOLVED record (reason 10, verdict 1), while a read
  // passes with verdict 0, and the file is unchanged.
  EXPECT_EQ(Run(write), kDenied);
  std::vector<FsEventRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, KS_FS_EVENT_VOLUME_UNRESOLVED);
  EXPECT_EQ(records[0].reason, 10u);
  EXPECT_EQ(records[0].verdict, 1u);
  EXPECT_EQ(Run(Op(Kind::kOpen, child_, u"\\Device\\HarddiskVolume11\\f.txt")), STATUS_SUCCESS);
  records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].verdict, 0u);
  EXPECT_EQ(test::ReadFile(root_ / "e/f.txt"), "f");
  // A volume attached without an entry (its name could not be read): reason 9.
  InjectFailure("FltGetVolumeName", STATUS_UNSUCCESSFUL);
  VolumeSpec nameless = Volume(u"\\Device\\HarddiskVolume12", u"J:", u"");
  MountVolume(nameless);
  EXPECT_EQ(Run(Write(child_, u"\\??\\J:\\f.txt")), kDenied);
  records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].reason, 9u);
}

TEST_F(FsMinifilterTest, RenamesAreDecidedOnBothNames) {
  Arm(TreePolicy());
  test::WriteFile(root_ / "c/data/a.txt", "a");
  // Destination matches a deny rule: one record, for the destination, flag bit 2.
  FileOperation rename = Op(Kind::kRename, child_, u"\\??\\C:\\data\\a.txt");
  // The destination matches the .env rule, giving one record for the destination alone, and a.txt
  // stays where it was.
  rename.to = u"\\??\\C:\\data\\.env";
  EXPECT_EQ(Run(rename), kDenied);
  std::vector<FsEventRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].flags & KS_FS_EVENT_FLAG_DESTINATION, KS_FS_EVENT_FLAG_DESTINATION);
  EXPECT_EQ(records[0].rule_id, 9u);
  EXPECT_EQ(Utf8(records[0].path2, 260), "\\??\\C:\\data\\.env");
  EXPECT_TRUE(std::filesystem::exists(root_.Path() / "c/data/a.txt"));
  // Both sides logged: two records with one sequence number.
  test::WriteFile(root_ / "c/logged/b.txt", "b");
  rename = Op(Kind::kRename, child_, u"\\??\\C:\\logged\\b.txt");
  // A name without a folder renames within the source's folder, so b.txt becomes logged\c.txt and
  // both names fall under the logged rule. The source's record comes first.
  rename.to = u"c.txt";
  EXPECT_EQ(Run(rename), STATUS_SUCCESS);
  records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].flags & KS_FS_EVENT_FLAG_DESTINATION, 0u);
  EXPECT_EQ(records[1].flags & KS_FS_EVENT_FLAG_DESTINATION, KS_FS_EVENT_FLAG_DESTINATION);
  EXPECT_EQ(records[0].sequence, records[1].sequence);
  EXPECT_TRUE(std::filesystem::exists(root_.Path() / "c/logged/c.txt"));
  // A destination whose name fails: a record with verdict 2, and the source alone decides.
  rename = Op(Kind::kRename, child_, u"\\??\\C:\\data\\a.txt");
  rename.to = u"d.txt";
  // A name cache miss gives reason 7, as for a failed create. The source, data\a.txt, wins no
  // rule, so the rename succeeds and a.txt becomes d.txt, which the next two steps use.
  rename.dest_failure = STATUS_FLT_NAME_CACHE_MISS;
  EXPECT_EQ(Run(rename), STATUS_SUCCESS);
  records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, KS_FS_EVENT_NAME_INFO_FAILURE);
  EXPECT_EQ(records[0].verdict, 2u);
  EXPECT_EQ(records[0].reason, 7u);
  // A rename to another, unresolved volume: the same, with the volume's status; the file system
  // then refuses to move a name across volumes.
  MountVolume(Volume(u"\\Device\\HarddiskVolume11", u"", u""));
  rename = Op(Kind::kRename, child_, u"\\??\\C:\\data\\d.txt");
  rename.to = u"\\Device\\HarddiskVolume11\\d.txt";
  // The record's reason is 6 here, not the 8 that a STATUS_NOT_SAME_DEVICE name failure gets in
  // the name-failure table.
  EXPECT_EQ(Run(rename), STATUS_NOT_SAME_DEVICE);
  records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, KS_FS_EVENT_NAME_INFO_FAILURE);
  EXPECT_EQ(records[0].verdict, 2u);
  EXPECT_EQ(records[0].reason, 6u);
  // Snapshot of bucket 7, to show that the link's name queries add no unclassified failure.
  uint32_t unclassified = Bucket(7);
  // A link whose destination lies under a denied folder of the same volume is refused.
  FileOperation link = Op(Kind::kLink, child_, u"\\??\\C:\\data\\d.txt");
  link.to = u"\\??\\C:\\secret\\d.txt";
  EXPECT_EQ(Run(link), kDenied);
  records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rule_id, 5u);
  // A link destination is judged as a write, so rule 5 applies and no file appears in the secret
  // folder.
  EXPECT_EQ(records[0].op, KS_FS_OP_WRITE);
  EXPECT_FALSE(std::filesystem::exists(root_.Path() / "c/secret/d.txt"));
  EXPECT_EQ(Bucket(7), unclassified);
}

TEST_F(FsMinifilterTest, LongPathsAreMatchedWholeAndCutOnlyInRecords) {
  Arm(TreePolicy());
  std::filesystem::path deep = root_.Path() / "c";
  std::u16string nt = u"\\??\\C:";
  for (int i = 0; i < 10; ++i) {
    std::string part(200, static_cast<char>('a' + i));
    deep /= part;
    nt += u"\\" + std::u16string(part.begin(), part.end());
  }
  std::filesystem::create_directories(deep);
  ASSERT_GT(nt.size(), 2000u);
  // The whole path is matched, so the .env rule still refuses. Only the record's path2 is cut, to
  // 259 units in its 260-unit field, with the CUT flag set.
  EXPECT_EQ(Run(Write(child_, nt + u"\\.env")), kDenied);
  std::vector<FsEventRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rule_id, 9u);
  EXPECT_EQ(records[0].flags & KS_FS_EVENT_FLAG_CUT, KS_FS_EVENT_FLAG_CUT);
  EXPECT_EQ(Utf8(records[0].path2, 260).size(), 259u);
  EXPECT_FALSE(std::filesystem::exists(deep / ".env"));
  // The same for a rename destination.
  FileOperation rename = Op(Kind::kRename, child_, u"\\??\\C:\\data\\notes.txt");
  rename.to = nt + u"\\.env";
  EXPECT_EQ(Run(rename), kDenied);
  records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].flags & (KS_FS_EVENT_FLAG_CUT | KS_FS_EVENT_FLAG_DESTINATION),
            KS_FS_EVENT_FLAG_CUT | KS_FS_EVENT_FLAG_DESTINATION);
  // A path buffer that cannot be had is a failed name for the decision, outside the buckets.
  InjectPoolFailure(0x4B73664E /* KsfN */);
  // Bucket 4 is the one that STATUS_INSUFFICIENT_RESOURCES name failures raise. It does not move,
  // yet the write is refused with a NAME_INFO_FAILURE record of reason 6.
  uint32_t before = Bucket(4);
  EXPECT_EQ(Run(Write(child_, u"\\??\\C:\\data\\notes.txt")), kDenied);
  EXPECT_EQ(Bucket(4), before);
  records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, KS_FS_EVENT_NAME_INFO_FAILURE);
  EXPECT_EQ(records[0].reason, 6u);
}

TEST_F(FsMinifilterTest, TunneledNamesAndEveryPostOperationRoute) {
  Arm(TreePolicy());
  // The logged rule records the create, and the tunneled short name adds a TUNNELING record with
  // the same sequence, whose path2 holds the tunneled name in the same folder.
  FileOperation create = Write(child_, u"\\??\\C:\\logged\\long name.txt");
  create.tunnel = u"LONGNA~1.TXT";
  EXPECT_EQ(Run(create), STATUS_SUCCESS);
  std::vector<FsEventRecord> records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, KS_FS_EVENT_DECISION);
  EXPECT_EQ(records[1].kind, KS_FS_EVENT_TUNNELING);
  EXPECT_EQ(records[1].sequence, records[0].sequence);
  EXPECT_EQ(Utf8(records[1].path2, 260), "\\??\\C:\\logged\\LONGNA~1.TXT");
  // The same name tunneled back: no record.
  create.tunnel = u"long name.txt";
  // When the tunneled name equals the requested one, only the decision record is left.
  EXPECT_EQ(Run(create), STATUS_SUCCESS);
  EXPECT_EQ(Records().size(), 1u);
  // Not safe to complete, draining, and both: no tunneling check, and every name is released
  // (Run checks), at DISPATCH_LEVEL through a generic work item.
  for (auto route : std::vector<std::function<void(FileOperation&)>>{
           [](FileOperation& o) { o.unsafe = true; }, [](FileOperation& o) { o.draining = true; },
           [](FileOperation& o) {
             o.unsafe = true;
             o.draining = true;
           }}) {
    // Each route runs a copy of the create with a different tunneled name, and still only the
    // decision record appears.
    FileOperation op = create;
    op.tunnel = u"OTHER~1.TXT";
    route(op);
    EXPECT_EQ(Run(op), STATUS_SUCCESS);
    records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, KS_FS_EVENT_DECISION);
  }
}

}  // namespace
}  // namespace keelstone::wdk
