/*
 * Answers the first-run page's questions about the file system without changing anything. The
 * dialog path runs COM setup, the Open dialog and UTF-16 to UTF-8 conversion, then returns the
 * chosen paths. The existence test and the demo-file lookup both start from profile_dir. Each
 * command turns its helper's result into a JSON reply, or into error text for the page.
 */
#include "ui/onboarding_fs.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>

#include "ui/com_objects.h"
#include "ui/ipc/os_error_text.h"
#include "ui/json/json.h"
#include "ui/wsl/text.h"
#include "ui/wsl/wsl.h"

namespace keelstone::ui::onboarding_fs {
namespace {

using ipc::HresultText;

// The user pressed Cancel: HRESULT_FROM_WIN32(ERROR_CANCELLED).
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7L);
// Lets other processes keep reading, writing or deleting the object while its metadata is read.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Unicode scalar values of valid UTF-8 text: every byte that does not continue a sequence.
size_t ScalarCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Opens what `path` names, following links, only to read its metadata: files and folders alike.
wsl::UniqueHandle OpenForMetadata(const std::wstring& path) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. An access mask of 0 asks
  // only for the right to query metadata.
  return wsl::UniqueHandle(
      CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Counts as existing only if the object can be both opened and queried. A path that opens but
// whose information cannot be read answers false.
bool MetadataReadable(const std::string& path) {
  wsl::UniqueHandle handle = OpenForMetadata(wsl::text::Widen(path));
  if (!handle) return false;
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(handle.Get(), &info) != FALSE;
}

// The attributes of the object itself, a link not followed; nothing when it cannot be read.
std::optional<DWORD> OwnAttributes(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  // GetFileAttributesExW reports a link's own attributes, so the caller can see
  // FILE_ATTRIBUTE_REPARSE_POINT on it.
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return data.dwFileAttributes;
}

// The final path of what `path` names, links and junctions followed, in the "\\?\C:\..." form.
std::optional<std::wstring> FinalPath(const std::wstring& path) {
  wsl::UniqueHandle handle = OpenForMetadata(path);
  if (!handle) return std::nullopt;
  const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  DWORD size = GetFinalPathNameByHandleW(handle.Get(), nullptr, 0, flags);
  // The size asked for holds the NUL; a second answer as large means the name grew meanwhile.
  for (int attempt = 0; attempt < 3 && size > 0; ++attempt) {
    std::wstring buffer(size, L'\0');
    const DWORD got = GetFinalPathNameByHandleW(handle.Get(), buffer.data(), size, flags);
    // When got is smaller than size, the buffer was big enough and got leaves out the NUL.
    // Otherwise got is the new size needed, NUL included, and the next attempt uses it. After
    // three tries, or when the size is 0, the result is nothing.
    if (got == 0) return std::nullopt;
    if (got < size) {
      buffer.resize(got);
      return buffer;
    }
    size = got;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> profile_dir(std::string* error) {
  PWSTR raw = nullptr;
  // Memory from SHGetKnownFolderPath is freed with CoTaskMemFree on both success and failure. The
  // wide string is copied out before the free.
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &raw);
  const std::wstring wide = SUCCEEDED(hr) && raw != nullptr ? std::wstring(raw) : std::wstring();
  CoTaskMemFree(raw);
  if (FAILED(hr)) {
    *error = "SHGetKnownFolderPath(Profile): " + HresultText(hr);
    return std::nullopt;
  }
  // Checks for unpaired surrogates, so a path that cannot round-trip through UTF-8 is refused
  // rather than returned altered.
  if (!wsl::text::IsValidWide(wide)) {
    *error = "profile folder is not valid UTF-16: " + wsl::text::Narrow(wide);
    return std::nullopt;
  }
  return wsl::text::Narrow(wide);
}

bool ensure_com_initialized(std::string* error) {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (SUCCEEDED(hr)) return true;  // S_OK, or S_FALSE when already initialised in this model
  if (hr == RPC_E_CHANGED_MODE) {
    // Nothing was counted: the thread keeps its own apartment.
    *error = "picker unavailable on this thread";
  } else {
    // Prints the HRESULT as unpadded hex. For example, E_FAIL (0x80004005) gives "CoInitializeEx:
    // 0x80004005".
    char code[16];
    std::snprintf(code, sizeof(code), "%lX", static_cast<unsigned long>(static_cast<DWORD>(hr)));
    *error = std::string("CoInitializeEx: 0x") + code;
  }
  return false;
}

// Because of the character set, a component can never hold a separator, a colon or a wildcard.
// Since "." and ".." are also refused, a path built from these components cannot climb out of the
// folder it starts in.
bool is_safe_component(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  if (text.back() == ' ' || text.back() == '.') return false;
  for (char c : text) {
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != ' ' && c != '-' && c != '.' && c != '_') return false;
  }
  // The device check looks at the part before the first dot, with trailing blanks removed. For
  // example, "con .txt" gives the stem "con ", then "CON", so it is refused; "console" stays a
  // name.
  std::string_view stem = text.substr(0, text.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string upper = [&] {
    std::string s(stem);
    for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return s;
  }();
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return false;
  // COM0 to COM9 and LPT0 to LPT9 are devices; COM10 and longer stems are names.
  if (upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
      IsAsciiDigit(upper[3])) {
    return false;
  }
  return true;
}

PickOutcome pick_paths(ShellWindow* window, bool folders) {
  auto fail = [](std::string text) { return PickOutcome{false, {}, std::move(text)}; };
  // The dialog must be modal to a real window. Without a native handle, it fails before COM is
  // touched.
  HWND owner = window != nullptr ? static_cast<HWND>(window->NativeHandle()) : nullptr;
  if (owner == nullptr) return fail("window handle: the window has no native handle");
  std::string error;
  if (!ensure_com_initialized(&error)) return fail(error);
  ComUninitializer com;  // declared before the interfaces, so they are released first

  ComPtr<IFileOpenDialog> dialog;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                dialog.OutVoid());
  if (FAILED(hr)) return fail("CoCreateInstance(FileOpenDialog): " + HresultText(hr));
  FILEOPENDIALOGOPTIONS options = 0;
  hr = dialog->GetOptions(&options);
  if (FAILED(hr)) return fail("GetOptions: " + HresultText(hr));
  // FOS_FORCEFILESYSTEM limits the choice to items that have a file system path, which
  // SIGDN_FILESYSPATH below needs.
  options |= FOS_ALLOWMULTISELECT | FOS_FORCEFILESYSTEM;
  if (folders) options |= FOS_PICKFOLDERS;
  hr = dialog->SetOptions(options);
  if (FAILED(hr)) return fail("SetOptions: " + HresultText(hr));

  hr = dialog->Show(owner);
  // Cancel is not an error. The default PickOutcome is ok with no paths, so the page receives
  // "[]".
  if (hr == kCancelled) return PickOutcome{};
  if (FAILED(hr)) return fail("FileOpenDialog.Show: " + HresultText(hr));

  ComPtr<IShellItemArray> items;
  hr = dialog->GetResults(items.Out());
  if (FAILED(hr)) return fail("GetResults: " + HresultText(hr));
  DWORD count = 0;
  hr = items->GetCount(&count);
  if (FAILED(hr)) return fail("GetCount: " + HresultText(hr));
  PickOutcome outcome;
  for (DWORD i = 0; i < count; ++i) {
    const std::string index = std::to_string(i);
    ComPtr<IShellItem> item;
    hr = items->GetItemAt(i, item.Out());
    // Any failure partway through returns a fresh failure outcome. Paths collected so far are
    // dropped and never partly returned.
    if (FAILED(hr)) return fail("GetItemAt(" + index + "): " + HresultText(hr));
    PWSTR name = nullptr;
    hr = item->GetDisplayName(SIGDN_FILESYSPATH, &name);
    if (FAILED(hr)) {
      CoTaskMemFree(name);
      return fail("GetDisplayName(" + index + "): " + HresultText(hr));
    }
    const std::wstring wide = name != nullptr ? std::wstring(name) : std::wstring();
    CoTaskMemFree(name);
    const std::string path = wsl::text::Narrow(wide);
    if (!wsl::text::IsValidWide(wide)) return fail("path " + index + " is not valid UTF-16: " + path);
    outcome.paths.push_back(path);
  }
  return outcome;
}

std::vector<bool> paths_exist(const std::vector<std::string>& paths) {
  // Every answer starts as false, so entries that are skipped, too long, unsafe or beyond
  // kMaxCheckedPaths keep false and the list always has one answer per entry.
  std::vector<bool> answers(paths.size(), false);
  std::string error;
  const std::optional<std::string> profile = profile_dir(&error);
  if (!profile) return answers;
  for (size_t i = 0; i < paths.size() && i < kMaxCheckedPaths; ++i) {
    const std::string& entry = paths[i];
    if (entry.empty() || ScalarCount(entry) > kMaxPathChars) continue;
    std::string tested;
    // The drive form must be a letter, a colon, a backslash, then one safe component. "C:\dev" is
    // tested as is. "C:", "C:dev" and "C:\dev\src" are skipped, because a backslash is not a safe
    // character.
    if (entry.size() >= 2 && IsAsciiLetter(entry[0]) && entry[1] == ':') {
      // Only something directly under a drive's root, such as "C:\dev".
      if (entry.size() < 3 || entry[2] != '\\' || !is_safe_component(std::string_view(entry).substr(3))) continue;
      tested = entry;
    } else {
      // Relative to the profile folder; a forward slash is no separator and fails the check.
      tested = *profile;
      bool safe = true;
      size_t start = 0;
      // Each piece between backslashes is checked and appended. For example, "Documents\Projects"
      // becomes the profile folder plus "\Documents\Projects". An empty piece, from a leading,
      // doubled or trailing backslash, fails the check.
      while (safe) {
        const size_t end = entry.find('\\', start);
        const std::string_view piece =
            std::string_view(entry).substr(start, end == std::string::npos ? std::string::npos : end - start);
        safe = is_safe_component(piece);
        tested += '\\';
        tested += piece;
        if (end == std::string::npos) break;
        start = end + 1;
      }
      if (!safe) continue;
    }
    answers[i] = MetadataReadable(tested);
  }
  return answers;
}

std::optional<std::string> block_demo_file() {
  std::string error;
  const std::optional<std::string> profile = profile_dir(&error);
  if (!profile) return std::nullopt;
  const std::wstring profile_wide = wsl::text::Widen(*profile);
  const std::wstring ssh = profile_wide + L"\\.ssh";
  // OwnAttributes does not follow links, so a ".ssh" that is a junction or symbolic link is
  // refused here, even if it points at a folder.
  const std::optional<DWORD> ssh_attributes = OwnAttributes(ssh);
  if (!ssh_attributes || (*ssh_attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (*ssh_attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::nullopt;
  }
  const std::optional<DWORD> file_attributes = OwnAttributes(ssh + L"\\known_hosts");
  if (!file_attributes || (*file_attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return std::nullopt;
  }
  // Only the profile folder is resolved through its links, and the checked ".ssh\known_hosts" tail
  // is appended afterwards.
  const std::optional<std::wstring> resolved = FinalPath(profile_wide);
  if (!resolved) return std::nullopt;
  const std::wstring full = *resolved + L"\\.ssh\\known_hosts";
  if (!wsl::text::IsValidWide(full)) return std::nullopt;
  std::string text = wsl::text::Narrow(full);
  if (text.rfind("\\\\?\\", 0) == 0) text.erase(0, 4);
  return text;
}

Reply pick_paths_command(CommandContext& ctx, const Args& args) {
  const PickOutcome outcome = pick_paths(ctx.app.GetShell().Window(ctx.window_label), args.Bool("folders"));
  if (!outcome.ok) return Reply::Text(outcome.error);
  // Builds a JSON array of quoted paths. Two picks give ["C:\\a","C:\\b"] after json::Quote's
  // escaping.
  std::string out = "[";
  for (size_t i = 0; i < outcome.paths.size(); ++i) {
    if (i > 0) out += ',';
    out += json::Quote(outcome.paths[i]);
  }
  return Reply::Value(out + "]");
}

Reply user_profile_dir_command(CommandContext&, const Args&) {
  std::string error;
  const std::optional<std::string> profile = profile_dir(&error);
  // The page receives profile_dir's error text unchanged.
  if (!profile) return Reply::Text(error);
  return Reply::Value(json::Quote(*profile));
}

Task<Reply> paths_exist_command(CommandContext, Args args) {
  std::vector<std::string> paths;
  if (const rapidjson::Value* list = args.Find("paths"); list != nullptr && list->IsArray()) {
    paths.reserve(list->Size());
    for (const auto& entry : list->GetArray()) paths.emplace_back(entry.GetString(), entry.GetStringLength());
  }
  const std::vector<bool> answers = paths_exist(paths);
  std::string out;
  // Reserves six characters per answer, since "false," is the longest, plus the two brackets.
  out.reserve(answers.size() * 6 + 2);
  out += '[';
  for (size_t i = 0; i < answers.size(); ++i) {
    if (i > 0) out += ',';
    out += answers[i] ? "true" : "false";
  }
  out += ']';
  co_return Reply::Value(std::move(out));
}

Task<Reply> block_demo_file_command(CommandContext, Args) {
  const std::optional<std::string> path = block_demo_file();
  // When there is no demo file, the reply is JSON null rather than an error, so the page can tell
  // "not available" apart from a failure.
  co_return Reply::Value(path ? json::Quote(*path) : std::string("null"));
}

}  // namespace keelstone::ui::onboarding_fs
