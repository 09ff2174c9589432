/*
 * Replaces a file's content so that a reader sees either the old bytes or the new ones. The
 * content is written and flushed to a sibling ".tmp" file, which is then moved or swapped over the
 * target with write-through. Any failure once the temporary exists removes it and returns false.
 */
#include "service/host/atomic_write.h"

#include <windows.h>

#include "service/host/program_data.h"

namespace keelstone::windows {

bool AtomicWrite(const std::string& path, const std::string& content) {
  if (path.empty()) return false;
  const std::wstring target = Utf8ToWide(path);
  if (target.empty()) return false;
  const std::wstring temporary = target + L".tmp";
  DeleteFileW(temporary.c_str());

  // Exclusive creation: a leftover that could not be deleted, or a link planted at the name,
  // makes the write fail instead of writing through it.
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  auto fail = [&](bool close_first) {
    if (close_first) CloseHandle(file);
    DeleteFileW(temporary.c_str());
    return false;
  };
  BY_HANDLE_FILE_INFORMATION info;
  // With FILE_FLAG_OPEN_REPARSE_POINT the link itself is opened, so a reparse attribute here means
  // the name was a link, and nothing is written.
  if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return fail(true);
  }
  // The size bound keeps the whole remainder within a DWORD, so a single WriteFile call can
  // request all of it.
  if (content.size() > 0xFFFFFFFFull) return fail(true);
  size_t done = 0;
  while (done < content.size()) {
    const DWORD chunk = static_cast<DWORD>(content.size() - done);
    DWORD written = 0;
    // A write of zero bytes counts as a failure; otherwise the loop could spin forever without
    // progress.
    if (!WriteFile(file, content.data() + done, chunk, &written, nullptr) || written == 0) {
      return fail(true);
    }
    done += written;
  }
  const BOOL flushed = FlushFileBuffers(file);
  const BOOL closed = CloseHandle(file);
  // The handle is already closed at this point, so the cleanup must not close it a second time.
  if (!flushed || !closed) return fail(false);

  BOOL moved;
  // ReplaceFileW needs a target that exists, so a missing target is created by moving the
  // temporary into place instead.
  if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES) {
    moved = MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
  } else {
    moved = ReplaceFileW(target.c_str(), temporary.c_str(), nullptr, REPLACEFILE_WRITE_THROUGH,
                         nullptr, nullptr);
  }
  if (!moved) return fail(false);
  return true;
}

}  // namespace keelstone::windows
