#pragma once

// The machine prefix: one folder that stands for a whole Windows computer, named by the
// environment variable OSTRIK_WIN_ROOT. Drive X: is the folder <root>/<x>/, named pipes are
// folders of sockets in <root>/pipe/, the registry lives in <root>/registry/. Paths are translated only by
// the file functions; text handed through other calls (pattern data in blobs) never is.

#include <windows.h>

#include <string>
#include <string_view>

namespace keelstone::win32 {

// The prefix folder: the testing override when set, else OSTRIK_WIN_ROOT, else
// /var/lib/ostrik-win.
std::string MachineRoot();
// Overrides the prefix for this process (empty: back to the environment).
void SetMachineRootForTesting(const std::string& root);
// The machine's trusted root certificates: one PEM file, <prefix>/trust/roots.pem. Signature
// checks trust it, and the service's HTTPS transfers hand it to libcurl in place of the system
// store that Windows would consult.
std::string TrustedRootsFile();

enum class PathKind { kFile, kPipe, kDevice, kInvalid };

struct ResolvedPath {
  PathKind kind = PathKind::kInvalid;
  std::string native;  // kFile: the Linux path (existing names in the case they have on disk)
  std::string native_as_given;  // kFile: the same with the final name as the caller spelt it
  std::wstring name;   // kPipe: the pipe name; kDevice: the device name
};

// Classifies and translates a Windows path: "C:\a\b" and "\a\b" (drive C:) become files under the
// prefix, whose names compare case-insensitively; "\\.\pipe\x" is a pipe, "\\.\x" a device,
// "\\?\" is stripped. ".." never climbs above the drive's root. Relative paths stay relative to
// the working folder.
ResolvedPath ResolvePath(std::wstring_view path);
// The Windows form ("C:\...") of a Linux path inside the prefix's drives; other paths unchanged.
std::wstring WindowsPathFromNative(const std::string& native);

// Folder of the named pipes, and the folder of one pipe name (case-insensitive), which holds one
// socket per process that serves instances of the pipe.
std::string PipeDirectory();
std::string PipeFolderPath(std::wstring_view pipe_name);

// Win32 error for an errno of a file operation on `native` (ENOENT becomes
// ERROR_PATH_NOT_FOUND when the parent folder is missing too).
DWORD Win32ErrorFromErrno(int err, const std::string& native = std::string());
// Creates a folder and its parents (mode 0755); true when it exists afterwards.
bool MakeDirectories(const std::string& native);

}  // namespace keelstone::win32
