// The machine's file system: volumes over folders of the prefix, files opened by NT path, and the
// file information queries the drivers make. A file's identity is that of the Linux inode it
// was opened on (size, last write, device as volume serial, inode as file id).
#include <vector>
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

#include "compat/wdk/io_internal.h"
#include "driver/common/upcase_table.h"

namespace keelstone::wdk {
namespace {

// One per inode, so that every open of the same file shares FsContext and section pointers.
struct FileNode {
  // Shared by every FILE_OBJECT opened on this inode; its address stays fixed because std::map
  // nodes do not move on insert.
  SECTION_OBJECT_POINTERS section{};
};

// Private state of one open, found through g_files by its FILE_OBJECT and freed by the release
// callback that OpenFileObject registers.
struct FileBlock {
  int fd = -1;  // O_PATH descriptor of the opened inode
  std::string native;
  std::u16string name;  // from the volume root, "\dir\file"
};

// Guards g_volumes, g_nodes and g_files; it is not held while ResolveInFolder reads the disk.
std::mutex g_mutex;
std::vector<VolumeSpec> g_volumes;
// Nodes are never erased, not even by ResetFileSystem, so an FsContext stays valid after its last
// open closes, and a later open of the same inode gets the same one.
std::map<std::pair<dev_t, ino_t>, FileNode> g_nodes;  // entries never move
std::map<PFILE_OBJECT, FileBlock*> g_files;

// Folds ASCII A–Z only; every other character must match exactly.
std::u16string Lower(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

bool StartsWithFolded(const std::u16string& text, const std::u16string& prefix) {
  return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == Lower(prefix);
}

// Splits an NT path into its volume and the rest ("\dir\file").
bool SplitVolume(const std::u16string& path, VolumeSpec* volume, std::u16string* rest) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const VolumeSpec& v : g_volumes) {
    std::vector<std::u16string> prefixes = {v.nt_name};
    if (!v.dos_name.empty()) {
      prefixes.push_back(u"\\??\\" + v.dos_name);
      prefixes.push_back(u"\\DosDevices\\" + v.dos_name);
      prefixes.push_back(u"\\GLOBAL??\\" + v.dos_name);
    }
    if (!v.guid_path.empty()) prefixes.push_back(v.guid_path);
    for (const auto& prefix : prefixes) {
      if (!StartsWithFolded(path, prefix)) continue;
      std::u16string tail = path.substr(prefix.size());
      if (!tail.empty() && tail[0] != u'\\') continue;
      *volume = v;
      *rest = tail.empty() ? u"\\" : tail;
      return true;
    }
  }
  return false;
}

// Finds each component in its folder, exactly or else ignoring case.
// The 8.3 name NTFS generates for a name that is not 8.3 already: up to six characters of the
// upper-cased base without spaces and dots, "~N", and up to three characters of the extension;
// N counts up, in name order, among the folder's entries that share the rest. Empty for names
// that are valid short names themselves.
std::map<std::u16string, std::string> ShortNamesOf(const std::string& folder) {
  // Names are sorted bytewise before numbering, so the ~N a name gets depends only on the folder's
  // contents, not on readdir order.
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::map<std::u16string, std::string> shorts;
  std::map<std::u16string, int> used;
  for (const std::string& name : names) {
    std::u16string wide = Utf8ToUtf16(name);
    size_t dot = wide.rfind(u'.');
    std::u16string base = dot == std::u16string::npos ? wide : wide.substr(0, dot);
    std::u16string ext = dot == std::u16string::npos ? u"" : wide.substr(dot + 1);
    // Example: "readme.txt" counts as short and is skipped, while "Program Files" (it has a space)
    // becomes stem "PROGRA" with no extension, giving "PROGRA~1".
    bool already_short = base.size() <= 8 && ext.size() <= 3 && base.find(u' ') == std::u16string::npos &&
                         base.find(u'.') == std::u16string::npos && !base.empty();
    if (already_short) continue;
    std::u16string stem;
    for (char16_t c : base) {
      if (c == u' ' || c == u'.') continue;
      if (stem.size() < 6) stem += static_cast<char16_t>(KsUpcaseChar(c));
    }
    std::u16string tail;
    for (char16_t c : ext) {
      if (c != u' ' && tail.size() < 3) tail += static_cast<char16_t>(KsUpcaseChar(c));
    }
    std::u16string key = stem + u"|" + tail;
    // The counter is kept per stem and extension, so "Long File A.txt" and "Long File B.txt"
    // become LONGFI~1.TXT and LONGFI~2.TXT in sorted order.
    int n = ++used[key];
    std::string digits = std::to_string(n);
    std::u16string short_name = stem + u"~" + Utf8ToUtf16(digits) + (tail.empty() ? u"" : u"." + tail);
    shorts[short_name] = name;
  }
  return shorts;
}

// Walks rest one component at a time from root. Each component is tried exactly with lstat, then
// by an ASCII-case-insensitive scan that takes the first readdir match, then, if it holds '~', as
// a generated short name. Empty components from doubled or trailing separators are skipped, so "\"
// resolves to root itself. A ".." component fails with parent_missing false.
bool ResolveInFolder(const std::string& root, const std::u16string& rest, std::string* native,
                     bool* parent_missing) {
  std::string path = root;
  // Index 1 skips the leading separator that SplitVolume always leaves on rest.
  size_t start = 1;
  *parent_missing = false;
  while (start <= rest.size()) {
    size_t end = rest.find(u'\\', start);
    if (end == std::u16string::npos) end = rest.size();
    std::u16string component = rest.substr(start, end - start);
    bool last = end == rest.size();
    start = end + 1;
    if (component.empty()) continue;
    if (component == u"..") return false;
    std::string name = Utf16ToUtf8(component.data(), component.size());
    struct stat st;
    std::string candidate = path + "/" + name;
    if (lstat(candidate.c_str(), &st) != 0) {
      candidate.clear();
      if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
          if (Lower(Utf8ToUtf16(entry->d_name)) == Lower(component)) {
            candidate = path + "/" + entry->d_name;
            break;
          }
        }
        closedir(dir);
      }
      if (candidate.empty() && component.find(u'~') != std::u16string::npos) {
        std::u16string wanted;
        for (char16_t c : component) wanted += static_cast<char16_t>(KsUpcaseChar(c));
        auto shorts = ShortNamesOf(path);
        auto it = shorts.find(wanted);
        if (it != shorts.end()) candidate = path + "/" + it->second;
      }
      if (candidate.empty()) {
        *parent_missing = !last;
        return false;
      }
    }
    path = candidate;
  }
  *native = path;
  return true;
}

// FILETIME counts 100 ns units; tv_sec 1 and tv_nsec 500 give kFileTimeUnixEpoch + 10000000 + 5,
// and the sub-100 ns remainder is dropped.
int64_t FileTimeOf(const timespec& ts) {
  return kFileTimeUnixEpoch + static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

// Null when the handle is not a file handle or when its object has no entry in g_files.
FileBlock* BlockOfHandle(HANDLE handle) {
  auto* file = static_cast<PFILE_OBJECT>(ObjectOfHandle(handle, ObjectKind::kFile));
  if (!file) return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_files.find(file);
  return it == g_files.end() ? nullptr : it->second;
}

}  // namespace

// Registers C: over root/c with a fixed NT name and GUID path; calling it again replaces that
// volume's spec through AddVolume.
void SetMachineRoot(const std::string& root) {
  VolumeSpec c;
  c.nt_name = u"\\Device\\HarddiskVolume2";
  c.dos_name = u"C:";
  c.guid_path = u"\\??\\Volume{4b534e45-0000-4000-8000-000000000002}";
  c.native_root = root + "/c";
  AddVolume(c);
}

// A volume whose NT name matches, ignoring ASCII case, is replaced in place and keeps its position
// in SplitVolume's search order.
void AddVolume(const VolumeSpec& volume) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (VolumeSpec& v : g_volumes) {
    if (Lower(v.nt_name) == Lower(volume.nt_name)) {
      v = volume;
      return;
    }
  }
  g_volumes.push_back(volume);
}

void RemoveVolume(const std::u16string& nt_name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_volumes.erase(std::remove_if(g_volumes.begin(), g_volumes.end(),
                                 [&](const VolumeSpec& v) { return Lower(v.nt_name) == Lower(nt_name); }),
                  g_volumes.end());
}

std::vector<VolumeSpec> Volumes() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_volumes;
}

// Empty when the path names no volume or when any component fails to resolve.
std::string NativePathOf(const std::u16string& nt_path) {
  VolumeSpec volume;
  std::u16string rest;
  if (!SplitVolume(nt_path, &volume, &rest)) return {};
  std::string native;
  bool parent_missing = false;
  if (!ResolveInFolder(volume.native_root, rest, &native, &parent_missing)) return {};
  return native;
}

// Resolves the path, pins the inode with an O_PATH descriptor, checks the directory options and
// builds a FILE_OBJECT with its FileBlock. No volume or a missing parent gives
// STATUS_OBJECT_PATH_NOT_FOUND; a missing last component or a failed open gives
// STATUS_OBJECT_NAME_NOT_FOUND.
PFILE_OBJECT OpenFileObject(const std::u16string& nt_path, ULONG options, NTSTATUS* status) {
  VolumeSpec volume;
  std::u16string rest;
  if (!SplitVolume(nt_path, &volume, &rest)) {
    *status = STATUS_OBJECT_PATH_NOT_FOUND;
    return nullptr;
  }
  std::string native;
  bool parent_missing = false;
  if (!ResolveInFolder(volume.native_root, rest, &native, &parent_missing)) {
    *status = parent_missing ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_OBJECT_NAME_NOT_FOUND;
    return nullptr;
  }
  int fd = open(native.c_str(), O_PATH | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    *status = STATUS_OBJECT_NAME_NOT_FOUND;
    return nullptr;
  }
  bool directory = S_ISDIR(st.st_mode);
  if ((options & FILE_NON_DIRECTORY_FILE) && directory) {
    close(fd);
    *status = STATUS_FILE_IS_A_DIRECTORY;
    return nullptr;
  }
  if ((options & FILE_DIRECTORY_FILE) && !directory) {
    close(fd);
    *status = STATUS_NOT_A_DIRECTORY;
    return nullptr;
  }
  auto* block = new FileBlock();
  block->fd = fd;
  block->native = native;
  // The name keeps the on-disk spelling that ResolveInFolder found: root "/m/c" and native
  // "/m/c/Windows/x.sys" give "\Windows\x.sys", and the root itself gives "\".
  std::string relative = native.substr(volume.native_root.size());
  for (char& c : relative) {
    if (c == '/') c = '\\';
  }
  block->name = Utf8ToUtf16(relative.empty() ? "\\" : relative);
  auto* file = new FILE_OBJECT();
  file->Type = 5;
  file->Size = sizeof(FILE_OBJECT);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Keyed by device and inode, so hard links and repeated opens share FsContext and
    // SectionObjectPointer.
    FileNode& node = g_nodes[{st.st_dev, st.st_ino}];
    file->FsContext = &node;
    file->SectionObjectPointer = &node.section;
    g_files[file] = block;
  }
  // FileName points into block->name and lasts as long as the block.
  file->FileName.Buffer = reinterpret_cast<PWSTR>(block->name.data());
  file->FileName.Length = static_cast<USHORT>(block->name.size() * 2);
  file->FileName.MaximumLength = file->FileName.Length;
  file->ReadAccess = TRUE;
  // On release, the entry leaves g_files under the lock before the descriptor is closed and both
  // objects are deleted.
  RegisterObject(file, ObjectKind::kFile, [file, block] {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_files.erase(file);
    }
    close(block->fd);
    delete block;
    delete file;
  });
  *status = STATUS_SUCCESS;
  return file;
}

// Clears only the volume list; open files and inode nodes stay.
void ResetFileSystem() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_volumes.clear();
}

}  // namespace keelstone::wdk

using namespace keelstone::wdk;

extern "C" {

// The handle is nulled first, so every failure leaves it null. An injected failure returns before
// the arguments are checked and leaves ioStatusBlock alone.
NTSTATUS ZwOpenFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess,
                    POBJECT_ATTRIBUTES objectAttributes, PIO_STATUS_BLOCK ioStatusBlock,
                    ULONG shareAccess, ULONG openOptions) {
  RequireBelowDispatch("ZwOpenFile");
  *fileHandle = nullptr;
  if (auto failure = TakeInjectedFailure("ZwOpenFile")) return *failure;
  if (!objectAttributes || !objectAttributes->ObjectName) return STATUS_INVALID_PARAMETER;
  NTSTATUS status;
  PFILE_OBJECT file = OpenFileObject(FromUnicodeString(objectAttributes->ObjectName), openOptions, &status);
  if (ioStatusBlock) {
    ioStatusBlock->Status = status;
    ioStatusBlock->Information = NT_SUCCESS(status) ? FILE_OPENED : 0;
  }
  if (!file) return status;
  *fileHandle = CreateKernelHandle(file, desiredAccess);
  return STATUS_SUCCESS;
}

// Every call runs fstat again, so the answers follow the inode's current state. Errors returned
// before the switch completes leave ioStatusBlock untouched.
NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatusBlock,
                                PVOID fileInformation, ULONG length,
                                FILE_INFORMATION_CLASS fileInformationClass) {
  RequireBelowDispatch("ZwQueryInformationFile");
  if (auto failure = TakeInjectedFailure("ZwQueryInformationFile")) return *failure;
  FileBlock* block = BlockOfHandle(fileHandle);
  if (!block) return STATUS_INVALID_HANDLE;
  struct stat st;
  if (fstat(block->fd, &st) != 0) return STATUS_UNSUCCESSFUL;
  ULONG written = 0;
  NTSTATUS status = STATUS_SUCCESS;
  switch (fileInformationClass) {
    case FileBasicInformation: {
      if (length < sizeof(FILE_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      auto* info = static_cast<PFILE_BASIC_INFORMATION>(fileInformation);
      std::memset(info, 0, sizeof *info);
      // No birth time is read; creation time and change time both come from st_ctim.
      info->CreationTime.QuadPart = FileTimeOf(st.st_ctim);
      info->LastAccessTime.QuadPart = FileTimeOf(st.st_atim);
      info->LastWriteTime.QuadPart = FileTimeOf(st.st_mtim);
      info->ChangeTime.QuadPart = FileTimeOf(st.st_ctim);
      // Only the directory attribute or the archive attribute is ever reported.
      info->FileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
      written = sizeof *info;
      break;
    }
    case FileStandardInformation: {
      if (length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      auto* info = static_cast<PFILE_STANDARD_INFORMATION>(fileInformation);
      std::memset(info, 0, sizeof *info);
      // st_blocks counts 512-byte units.
      info->AllocationSize.QuadPart = static_cast<LONGLONG>(st.st_blocks) * 512;
      info->EndOfFile.QuadPart = st.st_size;
      info->NumberOfLinks = static_cast<ULONG>(st.st_nlink);
      info->Directory = S_ISDIR(st.st_mode) ? TRUE : FALSE;
      written = sizeof *info;
      break;
    }
    case FileIdInformation: {
      if (length < sizeof(FILE_ID_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      auto* info = static_cast<PFILE_ID_INFORMATION>(fileInformation);
      std::memset(info, 0, sizeof *info);
      info->VolumeSerialNumber = static_cast<ULONGLONG>(st.st_dev);
      uint64_t inode = static_cast<uint64_t>(st.st_ino);
      // The 64-bit inode fills the first eight bytes of the identifier; the rest stays zero from
      // the memset.
      std::memcpy(info->FileId.Identifier, &inode, sizeof inode);
      written = sizeof *info;
      break;
    }
    case FileNormalizedNameInformation: {
      // Only the header must fit, and the name is cut to whole UTF-16 units. Example: a buffer of
      // header plus 10 bytes, for a 16-byte name, copies five units, sets FileNameLength to 16 and
      // returns STATUS_BUFFER_OVERFLOW with Information set to header plus 10.
      ULONG needed = static_cast<ULONG>(offsetof(FILE_NAME_INFORMATION, FileName) + block->name.size() * 2);
      if (length < offsetof(FILE_NAME_INFORMATION, FileName)) return STATUS_INFO_LENGTH_MISMATCH;
      auto* info = static_cast<PFILE_NAME_INFORMATION>(fileInformation);
      info->FileNameLength = static_cast<ULONG>(block->name.size() * 2);
      size_t room = (length - offsetof(FILE_NAME_INFORMATION, FileName)) / 2;
      size_t units = std::min(room, block->name.size());
      std::memcpy(info->FileName, block->name.data(), units * 2);
      written = static_cast<ULONG>(offsetof(FILE_NAME_INFORMATION, FileName) + units * 2);
      if (written < needed) status = STATUS_BUFFER_OVERFLOW;
      break;
    }
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
  if (ioStatusBlock) {
    ioStatusBlock->Status = status;
    ioStatusBlock->Information = written;
  }
  return status;
}

}  // extern "C"
