#include "compat/win32/sqlite_paths.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <string>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {

namespace {

sqlite3_vfs* base_vfs = nullptr;
sqlite3_vfs windows_paths_vfs;

bool LooksLikeWindowsPath(const char* name) {
  if (name == nullptr) return false;
  const bool drive = ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
                     name[1] == ':' && (name[2] == '\\' || name[2] == '/');
  return drive || name[0] == '\\';
}

// SQLite asks for the full name before it opens a database and derives the journal's names
// from it, so translating here is enough for every file of the database.
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (LooksLikeWindowsPath(name)) {
    ResolvedPath resolved = ResolvePath(ToWide(name));
    if (resolved.kind != PathKind::kFile) return SQLITE_CANTOPEN;
    return base_vfs->xFullPathname(base_vfs, resolved.native.c_str(), size, out);
  }
  return base_vfs->xFullPathname(base_vfs, name, size, out);
}

}  // namespace

void UseWindowsPathsForSqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    base_vfs = sqlite3_vfs_find(nullptr);
    if (base_vfs == nullptr) return;
    windows_paths_vfs = *base_vfs;
    windows_paths_vfs.pNext = nullptr;
    windows_paths_vfs.zName = "ostrik-win32-paths";
    windows_paths_vfs.xFullPathname = FullPathname;
    sqlite3_vfs_register(&windows_paths_vfs, 1);
  });
}

}  // namespace keelstone::win32
