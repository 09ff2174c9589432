#pragma once

// Handles of files and folders in the machine prefix, and of the standard streams.

#include <string>
#include <vector>

#include "compat/win32/handle_table.h"

namespace keelstone::win32 {

class FileObject : public HandleObject {
 public:
  FileObject(int fd, std::string native, bool write_through, bool delete_on_close, bool link_only)
      : fd_(fd),
        native_(std::move(native)),
        write_through_(write_through),
        delete_on_close_(delete_on_close),
        link_only_(link_only) {}
  ~FileObject() override;
  HandleKind Kind() const override { return HandleKind::kFile; }
  DWORD Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override;
  DWORD Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override;
  DWORD Flush() override;
  DWORD Cancel(OVERLAPPED*) override { return ERROR_NOT_FOUND; }
  void OnClose() override;

  int fd() const { return fd_; }
  const std::string& native() const { return native_; }
  // The second descriptor that holds the open's share-mode locks, closed with the handle.
  void set_share_lock_fd(int fd) { share_lock_fd_ = fd; }
  // Opened without following a final symbolic link, which then is the object itself.
  bool link_only() const { return link_only_; }

  // A folder's listing by GetFileInformationByHandleEx: the names taken at the restart (".",
  // ".." and the entries), and the next one to hand out. Used by one thread at a time.
  struct Listing {
    bool started = false;
    std::vector<std::string> names;
    size_t next = 0;
  };
  Listing& listing() { return listing_; }

 private:
  int fd_;
  std::string native_;
  bool write_through_;
  bool delete_on_close_;
  bool link_only_;
  int share_lock_fd_ = -1;
  Listing listing_;
};

// Standard input, output and error: never closed by CloseHandle.
class StdStreamObject : public HandleObject {
 public:
  explicit StdStreamObject(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  HandleKind Kind() const override { return HandleKind::kStdStream; }
  DWORD Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override;
  DWORD Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override;
  DWORD Flush() override { return ERROR_SUCCESS; }

 private:
  int fd_;
};

// The Windows path of an opened file ("C:\\..."), for the facts the prefix records by path.
std::wstring WindowsPathOf(const FileObject& file);

// Opens a file or folder for CreateFileW (pipes and devices are routed elsewhere).
HANDLE OpenFileHandle(const std::string& native, DWORD access, DWORD share_mode, DWORD disposition,
                      DWORD flags, LPSECURITY_ATTRIBUTES security);

}  // namespace keelstone::win32
