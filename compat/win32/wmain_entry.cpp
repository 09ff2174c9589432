// The Linux entry of a program written as Windows code: converts the UTF-8 arguments to wide
// text and calls the program's wmain. Databases opened by Windows paths land in the prefix.
#include <windows.h>

#include <string>
#include <vector>

#include "compat/win32/sqlite_paths.h"
#include "compat/win32/text.h"

int wmain(int argc, wchar_t** argv);

int main(int argc, char** argv) {
  keelstone::win32::UseWindowsPathsForSqlite();
  std::vector<std::wstring> wide;
  wide.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) wide.push_back(keelstone::win32::ToWide(argv[i]));
  std::vector<wchar_t*> pointers;
  for (auto& w : wide) pointers.push_back(w.data());
  pointers.push_back(nullptr);
  return wmain(argc, pointers.data());
}
