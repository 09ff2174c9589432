#pragma once

// How the common item dialogs of the stand-in (CoCreateInstance of the File Open and Save
// dialogs, shobjidl.h) get their answer: the shell in use registers an answerer (a real chooser
// in the GTK form, a queue in the headless form); without one the answer is read from
// <prefix>/dialogs/answer: "cancel" (or no file), an HRESULT in hexadecimal ("0x80004005"), or
// the chosen paths, one a line. As the system's dialogs do, a dialog without multiple selection
// takes only the first path, and one that picks folders only the paths of existing folders (none
// left: the user cancelled). Every call on a dialog and its results is recorded in the prefix's
// ui log (shell_windows.h). Besides the named function failures of fault_injection.h, the item
// calls fail for one index too: "IShellItemArray::GetItemAt(1)", "IShellItem::GetDisplayName(1)".

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace keelstone::win32 {

struct FileDialogRequest {
  bool save = false;
  HWND owner = nullptr;
  DWORD options = 0;
  std::wstring file_name;          // Save: the suggested name
  std::wstring default_extension;  // without the dot
  std::wstring filter_name, filter_spec;
};

struct FileDialogAnswer {
  HRESULT result = S_OK;            // HRESULT_FROM_WIN32(ERROR_CANCELLED) when the user cancelled
  std::vector<std::wstring> paths;  // the chosen file-system paths
};

// Reads an answer as the answer file holds it: "cancel" (or nothing), an HRESULT as 0x... on the
// first line, or one chosen path a line.
FileDialogAnswer ParseFileDialogAnswer(std::string_view text);

// Replaces the answerer (an empty function restores the answer file).
void SetFileDialogAnswerer(std::function<FileDialogAnswer(const FileDialogRequest&)> answerer);

}  // namespace keelstone::win32
