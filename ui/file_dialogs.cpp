/*
 * Shows the system's Open or Save file dialog through COM, modal to the shell window's native
 * handle, and turns the chosen item into a UTF-8 path. RunDialog creates the dialog class for the
 * mode and adds options to the ones the dialog already has. It then applies the shared JSON filter
 * and, in Save mode, the suggested name, before show_and_get_path displays the dialog. The
 * ComUninitializer is declared before every ComPtr, so it is destroyed after all of them. Each
 * failing step ends the call with its API name and HRESULT text, and a cancel is an ok outcome
 * with no path.
 */
#include "ui/file_dialogs.h"

#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include "ui/com_objects.h"
#include "ui/ipc/os_error_text.h"
#include "ui/onboarding_fs.h"
#include "ui/wsl/text.h"

namespace keelstone::ui {
namespace {

using ipc::HresultText;

// The outcome of a failed step: not ok and no path, with the given error text.
DialogOutcome Fail(std::string text) { return DialogOutcome{false, std::nullopt, std::move(text)}; }

// A single filter entry; the count of 1 passed to SetFileTypes must match the length of this
// array.
const COMDLG_FILTERSPEC kRulesFilter[] = {{L"Ostrik rules (*.json)", L"*.json"}};

// Gives nothing on success, or else the failing call's name with its HRESULT text. The default
// extension is given without a dot.
std::optional<std::string> apply_rules_filter(IFileDialog* dialog) {
  HRESULT hr = dialog->SetFileTypes(1, kRulesFilter);
  if (FAILED(hr)) return "SetFileTypes: " + HresultText(hr);
  hr = dialog->SetDefaultExtension(L"json");
  if (FAILED(hr)) return "SetDefaultExtension: " + HresultText(hr);
  return std::nullopt;
}

DialogOutcome show_and_get_path(IFileDialog* dialog, HWND owner) {
  HRESULT hr = dialog->Show(owner);
  // A cancel is tested before FAILED because it is a failure code too; it yields the default
  // outcome, which is ok with no path.
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return DialogOutcome{};
  if (FAILED(hr)) return Fail("file dialog: " + HresultText(hr));
  ComPtr<IShellItem> item;
  hr = dialog->GetResult(item.Out());
  if (FAILED(hr)) return Fail("GetResult: " + HresultText(hr));
  PWSTR name = nullptr;
  // Asks for the file-system path; the string is allocated by COM, copied at once and freed with
  // CoTaskMemFree whether or not it was null.
  hr = item->GetDisplayName(SIGDN_FILESYSPATH, &name);
  if (FAILED(hr)) return Fail("GetDisplayName: " + HresultText(hr));
  const std::wstring wide = name != nullptr ? std::wstring(name) : std::wstring();
  CoTaskMemFree(name);
  const std::string path = wsl::text::Narrow(wide);
  // The narrowed text is built first so that the refusal can show it; a path that is not valid
  // UTF-16 is never handed on.
  if (!wsl::text::IsValidWide(wide)) return Fail("path is not valid UTF-16: " + path);
  return DialogOutcome{true, path, {}};
}

// The steps both dialogs share; `save` adds the Save options and the suggested name.
DialogOutcome RunDialog(ShellWindow* window, bool save, const std::string& suggested_name) {
  HWND owner = window != nullptr ? static_cast<HWND>(window->NativeHandle()) : nullptr;
  // A null window, or one with no native handle, ends the call before COM is initialised.
  if (owner == nullptr) return Fail("window handle: the window has no native handle");
  std::string error;
  if (!onboarding_fs::ensure_com_initialized(&error)) return Fail(error);
  ComUninitializer com;
  HRESULT hr;
  ComPtr<IFileDialog> dialog;
  if (save) {
    ComPtr<IFileSaveDialog> created;
    hr = CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog, created.OutVoid());
    if (FAILED(hr)) return Fail("CoCreateInstance(FileSaveDialog): " + HresultText(hr));
    // The dialog's own default options are read and kept; Save mode adds a file-system-only
    // restriction and a prompt before overwriting an existing file.
    FILEOPENDIALOGOPTIONS options = 0;
    hr = created->GetOptions(&options);
    if (FAILED(hr)) return Fail("GetOptions: " + HresultText(hr));
    hr = created->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_OVERWRITEPROMPT);
    if (FAILED(hr)) return Fail("SetOptions: " + HresultText(hr));
    hr = created->QueryInterface(IID_IFileDialog, dialog.OutVoid());
  } else {
    ComPtr<IFileOpenDialog> created;
    hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog, created.OutVoid());
    if (FAILED(hr)) return Fail("CoCreateInstance(FileOpenDialog): " + HresultText(hr));
    FILEOPENDIALOGOPTIONS options = 0;
    hr = created->GetOptions(&options);
    if (FAILED(hr)) return Fail("GetOptions: " + HresultText(hr));
    // Open mode requires the chosen path to exist, instead of prompting on overwrite.
    hr = created->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    if (FAILED(hr)) return Fail("SetOptions: " + HresultText(hr));
    hr = created->QueryInterface(IID_IFileDialog, dialog.OutVoid());
  }
  // Both branches end by asking for the shared IFileDialog interface, and its HRESULT is checked
  // once here.
  if (FAILED(hr)) return Fail("IFileDialog: " + HresultText(hr));
  if (auto failure = apply_rules_filter(dialog.Get())) return Fail(std::move(*failure));
  if (save) {
    // The suggested name is widened from UTF-8 and set only in Save mode; pick_rules_file passes
    // an empty name that is never used.
    const std::wstring name = wsl::text::Widen(suggested_name);
    hr = dialog->SetFileName(name.c_str());
    if (FAILED(hr)) return Fail("SetFileName: " + HresultText(hr));
  }
  return show_and_get_path(dialog.Get(), owner);
}

}  // namespace

namespace file_dialogs {

DialogOutcome pick_rules_file(ShellWindow* window) { return RunDialog(window, false, {}); }

DialogOutcome save_rules_file(ShellWindow* window, const std::string& suggested_name) {
  return RunDialog(window, true, suggested_name);
}

}  // namespace file_dialogs
}  // namespace keelstone::ui
