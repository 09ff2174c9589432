#pragma once

// Share modes of open files, across every process of the machine prefix. Each open of a regular
// file holds shared open-file-description locks far beyond any file's data: one byte for each
// kind of access it has (read, write, delete) and one for each kind of sharing it refuses. A new
// open, a delete or a move tests the opposite bytes, so it fails with ERROR_SHARING_VIOLATION
// exactly when Windows would. The locks go away with the descriptor, so a process that dies
// holds nothing.

#include <windows.h>

#include <string>

namespace keelstone::win32 {

enum ShareAccess : unsigned { kShareAccessRead = 1, kShareAccessWrite = 2, kShareAccessDelete = 4 };

// The access kinds (ShareAccess bits) a CreateFileW access mask asks for.
unsigned ShareAccessOf(DWORD desired_access);

// Records an open of `fd` with `access` kinds and `share_mode` (FILE_SHARE_*). Answers the
// descriptor that holds the locks (fd itself, a second descriptor of the same file to be closed
// with it, or -1 when the file cannot carry locks); ERROR_SHARING_VIOLATION when another open
// conflicts.
DWORD AcquireShareLocks(int fd, int open_flags, unsigned access, DWORD share_mode, int* lock_fd);

// ERROR_SHARING_VIOLATION when an open of `native` refuses to share one of `access`'s kinds,
// else ERROR_SUCCESS (also when the file cannot be opened to look).
DWORD CheckSharing(const std::string& native, unsigned access);

}  // namespace keelstone::win32
