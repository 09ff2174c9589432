#pragma once

// SQLite on the machine prefix: Windows code opens its database by a Windows path
// ("C:\ProgramData\Ostrik\ostrik.db"), which SQLite's Windows build takes as it is. Here a
// default VFS wraps SQLite's own and translates such names into the prefix, as the file
// functions do; other names pass unchanged. Programs written as Windows code get it from their
// entry (wmain_entry.cpp); tests that run Windows code in-process call it themselves.

namespace keelstone::win32 {

// Registers the translating VFS as SQLite's default (once; later calls do nothing).
void UseWindowsPathsForSqlite();

}  // namespace keelstone::win32
