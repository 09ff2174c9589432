// The common item dialogs: the File Open and File Save dialog objects, the shell items of the
// chosen paths and, for the Open dialog, their array. The choice comes from the registered
// answerer or the prefix's answer file (file_dialogs.h); a Save answer without an extension gets
// the default extension, as the dialog adds it to a typed name. Every call is recorded in the
// prefix's ui log.
#include "compat/win32/file_dialogs.h"

#include <sys/stat.h>

#include <objbase.h>
#include <shobjidl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "compat/win32/com_apartments.h"
#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/shell_windows.h"
#include "compat/win32/text.h"

// The interface and class identifiers that QueryInterface and CoCreateInstance below compare
// against.
extern "C" const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
extern "C" const IID IID_IModalWindow = {0xb4db1657, 0x70d7, 0x485e, {0x8e, 0x3e, 0x6f, 0xcb, 0x5a, 0x5c, 0x18, 0x02}};
extern "C" const CLSID CLSID_FileOpenDialog = {0xDC1C5A9C, 0xE88A, 0x4dde, {0xA5, 0xA1, 0x60, 0xF8, 0x2A, 0x20, 0xAE, 0xF7}};
extern "C" const CLSID CLSID_FileSaveDialog = {0xC0B4E2F3, 0xBA21, 0x4773, {0x8D, 0xBA, 0x33, 0x5E, 0xC9, 0x46, 0xEB, 0x8B}};
extern "C" const IID IID_IFileDialog = {0x42f85136, 0xdb7e, 0x439c, {0x85, 0xf1, 0xe4, 0x07, 0x5d, 0x13, 0x5f, 0xc8}};
extern "C" const IID IID_IFileOpenDialog = {0xd57c7288, 0xd4ad, 0x4768, {0xbe, 0x02, 0x9d, 0x96, 0x95, 0x32, 0xd9, 0x60}};
extern "C" const IID IID_IFileSaveDialog = {0x84bccd23, 0x5fde, 0x4cdb, {0xae, 0xa4, 0xaf, 0x64, 0xb8, 0x3d, 0x78, 0xab}};
extern "C" const IID IID_IShellItem = {0x43826d1e, 0xe718, 0x42ee, {0xbc, 0x55, 0xa1, 0xe2, 0x61, 0xc3, 0x7b, 0xfe}};
extern "C" const IID IID_IShellItemArray = {0xb63ea76d, 0x1f85, 0x456f, {0xa1, 0x9c, 0x48, 0x15, 0x9e, 0xfa, 0x85, 0x8b}};

namespace keelstone::win32 {
namespace {

std::mutex answerer_mu;
std::function<FileDialogAnswer(const FileDialogRequest&)>& Answerer() {
  static auto* answerer = new std::function<FileDialogAnswer(const FileDialogRequest&)>();
  return *answerer;
}

// Builds one JSON object per call and appends it as one line to the ui log in its destructor; a
// temporary such as Record(...).Number(...) is logged at the end of its statement, a named one
// when it leaves scope. If the log cannot be opened the record is dropped without error.
class Record {
 public:
  explicit Record(const char* call) : w_(buf_) {
    w_.StartObject();
    w_.Key("call");
    w_.String(call);
  }
  Record& Text(const char* key, const std::wstring& value) {
    const std::string utf8 = ToUtf8(value);
    w_.Key(key);
    w_.String(utf8.c_str(), static_cast<rapidjson::SizeType>(utf8.size()));
    return *this;
  }
  Record& Number(const char* key, int64_t value) {
    w_.Key(key);
    w_.Int64(value);
    return *this;
  }
  ~Record() {
    w_.EndObject();
    const std::string path = UiShellLogPath();
    MakeDirectories(path.substr(0, path.rfind('/')));
    if (FILE* f = std::fopen(path.c_str(), "a")) {
      std::fprintf(f, "%s\n", buf_.GetString());
      std::fclose(f);
    }
  }

 private:
  rapidjson::StringBuffer buf_;
  rapidjson::Writer<rapidjson::StringBuffer> w_;
};

// With no answer file the stream is empty, which the parser turns into a cancelled answer.
FileDialogAnswer AnswerFromFile() {
  std::ifstream in(MachineRoot() + "/dialogs/answer");
  std::stringstream text;
  text << in.rdbuf();
  return ParseFileDialogAnswer(text.str());
}

// Only paths that resolve to PathKind::kFile and stat as a directory count, so a folder of any
// other path kind is never picked.
bool IsExistingFolder(const std::wstring& path) {
  const ResolvedPath resolved = ResolvePath(path);
  struct stat st;
  return resolved.kind == PathKind::kFile && stat(resolved.native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Turns an armed code for `name` into the HRESULT to return, and S_OK when nothing is armed.
HRESULT Injected(const std::string& name) {
  DWORD injected;
  return TakeInjectedFailure(name.c_str(), &injected) ? static_cast<HRESULT>(injected) : S_OK;
}

// A result object's reference count and IUnknown: it answers only `kOwn` (and IUnknown).
template <typename Derived, typename Interface, const IID& kOwn>
class ResultObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kOwn)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // The count starts at 1 for the creator; deletion goes through Derived so its private
  // destructor, reachable through the friend declaration, runs.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  ~ResultObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

class ShellItem final : public ResultObject<ShellItem, IShellItem, IID_IShellItem> {
 public:
  // `index`: the item's place in a result array (-1: the single result).
  ShellItem(std::wstring path, int index) : path_(std::move(path)), index_(index) {}
  // Every sigdn gets the stored path, sigdn is only logged. The copy comes from CoTaskMemAlloc,
  // for the caller to free with CoTaskMemFree.
  HRESULT STDMETHODCALLTYPE GetDisplayName(SIGDN sigdn, LPWSTR* name) override {
    Record("IShellItem::GetDisplayName").Number("sigdn", static_cast<int64_t>(static_cast<DWORD>(sigdn)));
    if (name == nullptr) return E_POINTER;
    *name = nullptr;
    if (HRESULT hr = Injected("IShellItem::GetDisplayName"); FAILED(hr)) return hr;
    // Array items can also fail one at a time under an indexed name such as
    // IShellItem::GetDisplayName(1); the single result, index -1, answers only to the plain name.
    if (index_ >= 0) {
      if (HRESULT hr = Injected("IShellItem::GetDisplayName(" + std::to_string(index_) + ")"); FAILED(hr)) return hr;
    }
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((path_.size() + 1) * sizeof(WCHAR)));
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::copy(path_.begin(), path_.end(), copy);
    copy[path_.size()] = L'\0';
    *name = copy;
    return S_OK;
  }

 private:
  friend class ResultObject<ShellItem, IShellItem, IID_IShellItem>;
  ~ShellItem() = default;
  std::wstring path_;
  int index_;
};

class ShellItemArray final : public ResultObject<ShellItemArray, IShellItemArray, IID_IShellItemArray> {
 public:
  explicit ShellItemArray(std::vector<std::wstring> paths) : paths_(std::move(paths)) {}
  // The record is written before the pointer check, so a call with null still appears in the log.
  HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
    Record("IShellItemArray::GetCount").Number("count", static_cast<int64_t>(paths_.size()));
    if (count == nullptr) return E_POINTER;
    if (HRESULT hr = Injected("IShellItemArray::GetCount"); FAILED(hr)) return hr;
    *count = static_cast<DWORD>(paths_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetItemAt(DWORD index, IShellItem** item) override {
    Record("IShellItemArray::GetItemAt").Number("index", index);
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    // Both injection names are tried before the range check, so an armed failure wins even for an
    // out-of-range index.
    if (HRESULT hr = Injected("IShellItemArray::GetItemAt"); FAILED(hr)) return hr;
    if (HRESULT hr = Injected("IShellItemArray::GetItemAt(" + std::to_string(index) + ")"); FAILED(hr)) return hr;
    if (index >= paths_.size()) return E_INVALIDARG;
    *item = new ShellItem(paths_[index], static_cast<int>(index));
    return S_OK;
  }

 private:
  friend class ResultObject<ShellItemArray, IShellItemArray, IID_IShellItemArray>;
  ~ShellItemArray() = default;
  std::vector<std::wstring> paths_;
};

// What both dialog objects share; `Interface` is IFileOpenDialog or IFileSaveDialog.
template <typename Interface, bool kSave>
class FileDialog : public Interface {
 public:
  // Besides its own interface the object answers IUnknown, IModalWindow and IFileDialog; only the
  // IFileDialog request can be made to fail, under the name QueryInterface(IFileDialog), and then
  // *out is left null.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    const IID& own = kSave ? IID_IFileSaveDialog : IID_IFileOpenDialog;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IModalWindow) || IsEqualIID(riid, IID_IFileDialog) ||
        IsEqualIID(riid, own)) {
      DWORD injected;
      if (IsEqualIID(riid, IID_IFileDialog) && TakeInjectedFailure("QueryInterface(IFileDialog)", &injected)) {
        *out = nullptr;
        return static_cast<HRESULT>(injected);
      }
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    // The final release is logged, so a test can check that the program let go of the dialog.
    if (left == 0) {
      Record("IFileDialog::Release").Number("final", 1);
      delete this;
    }
    return left;
  }
  // Only the first filter spec is kept, and it is stored before the injected failure is returned,
  // so a failed call still changes the request, unlike the setters below, which check first.
  HRESULT STDMETHODCALLTYPE SetFileTypes(UINT count, const COMDLG_FILTERSPEC* specs) override {
    Record r("IFileDialog::SetFileTypes");
    r.Number("count", count);
    if (count > 0 && specs != nullptr) {
      request_.filter_name = specs[0].pszName != nullptr ? specs[0].pszName : L"";
      request_.filter_spec = specs[0].pszSpec != nullptr ? specs[0].pszSpec : L"";
      r.Text("name", request_.filter_name).Text("spec", request_.filter_spec);
    }
    return Injected("IFileDialog::SetFileTypes");
  }
  HRESULT STDMETHODCALLTYPE SetOptions(FILEOPENDIALOGOPTIONS options) override {
    Record("IFileDialog::SetOptions").Number("options", options);
    if (HRESULT hr = Injected("IFileDialog::SetOptions"); FAILED(hr)) return hr;
    request_.options = options;
    return S_OK;
  }
  // The injected failure is checked before the null pointer, so an armed failure is reported even
  // for a null argument.
  HRESULT STDMETHODCALLTYPE GetOptions(FILEOPENDIALOGOPTIONS* options) override {
    Record("IFileDialog::GetOptions").Number("options", request_.options);
    if (HRESULT hr = Injected("IFileDialog::GetOptions"); FAILED(hr)) return hr;
    if (options == nullptr) return E_POINTER;
    *options = request_.options;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetFileName(LPCWSTR name) override {
    Record("IFileDialog::SetFileName").Text("name", name != nullptr ? name : L"");
    if (HRESULT hr = Injected("IFileDialog::SetFileName"); FAILED(hr)) return hr;
    request_.file_name = name != nullptr ? name : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetDefaultExtension(LPCWSTR extension) override {
    Record("IFileDialog::SetDefaultExtension").Text("extension", extension != nullptr ? extension : L"");
    if (HRESULT hr = Injected("IFileDialog::SetDefaultExtension"); FAILED(hr)) return hr;
    request_.default_extension = extension != nullptr ? extension : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Show(HWND owner) override {
    request_.owner = owner;
    Record("IFileDialog::Show")
        .Text("kind", kSave ? L"save" : L"open")
        .Number("owner", owner != nullptr ? 1 : 0)
        .Number("options", request_.options)
        .Text("file_name", request_.file_name)
        .Text("default_extension", request_.default_extension);
    // The answerer is copied under the lock and called after it is released, so an answerer may
    // itself call SetFileDialogAnswerer.
    std::function<FileDialogAnswer(const FileDialogRequest&)> answerer;
    {
      std::lock_guard<std::mutex> lock(answerer_mu);
      answerer = Answerer();
    }
    FileDialogAnswer answer = answerer ? answerer(request_) : AnswerFromFile();
    // A failed answer, including the cancelled result of an empty answer file, is returned as is,
    // and chosen_ keeps its earlier paths.
    if (FAILED(answer.result)) return answer.result;
    std::vector<std::wstring> chosen;
    for (std::wstring& path : answer.paths) {
      // A folder picker offers nothing else to choose.
      if ((request_.options & FOS_PICKFOLDERS) != 0 && !IsExistingFolder(path)) continue;
      // A name typed without an extension gets the default one.
      if (kSave && !request_.default_extension.empty()) {
        const size_t slash = path.find_last_of(L"\\/");
        const size_t dot = path.rfind(L'.');
        // An extension is added when the name has no dot or its last dot lies in a folder part:
        // with default extension txt, C:\docs\report and C:\v1.2\report both get .txt, while
        // C:\docs\report.csv is kept.
        if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) {
          path += L"." + request_.default_extension;
        }
      }
      chosen.push_back(std::move(path));
      // Only the first kept path is taken unless the Open dialog allows several; Save always takes
      // one.
      if ((request_.options & FOS_ALLOWMULTISELECT) == 0 || kSave) break;
    }
    // When the folder filter drops every path, the result is the same as a cancelled dialog.
    if (chosen.empty()) return HRESULT_FROM_WIN32(ERROR_CANCELLED);
    chosen_ = std::move(chosen);
    return S_OK;
  }
  // Hands out the first chosen path, also after a multiple selection.
  HRESULT STDMETHODCALLTYPE GetResult(IShellItem** item) override {
    Record("IFileDialog::GetResult");
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    if (HRESULT hr = Injected("IFileDialog::GetResult"); FAILED(hr)) return hr;
    if (chosen_.empty()) return E_UNEXPECTED;
    *item = new ShellItem(chosen_.front(), -1);
    return S_OK;
  }

 protected:
  virtual ~FileDialog() = default;
  // The paths of the last confirmed Show, in the order chosen.
  std::vector<std::wstring> chosen_;

 private:
  std::atomic<ULONG> refs_{1};
  // The options a new dialog starts with, as the system's dialogs report them: Open must find an
  // existing file, Save asks before overwriting; neither changes the working folder.
  FileDialogRequest request_{kSave, nullptr, kSave ? 0x880Au : 0x1808u, {}, {}, {}, {}};
};

class OpenDialog final : public FileDialog<IFileOpenDialog, false> {
 public:
  // The array gets its own copy of the chosen paths, so a later Show does not change it.
  HRESULT STDMETHODCALLTYPE GetResults(IShellItemArray** items) override {
    Record("IFileOpenDialog::GetResults");
    if (items == nullptr) return E_POINTER;
    *items = nullptr;
    if (HRESULT hr = Injected("IFileOpenDialog::GetResults"); FAILED(hr)) return hr;
    if (chosen_.empty()) return E_UNEXPECTED;
    *items = new ShellItemArray(chosen_);
    return S_OK;
  }
};

class SaveDialog final : public FileDialog<IFileSaveDialog, true> {};

}  // namespace

// An empty function makes Show read the answer file again.
void SetFileDialogAnswerer(std::function<FileDialogAnswer(const FileDialogRequest&)> answerer) {
  std::lock_guard<std::mutex> lock(answerer_mu);
  Answerer() = std::move(answerer);
}

// The first line decides the kind of answer: cancel gives a cancelled result, 0x and hex digits
// give that HRESULT as the failure, and otherwise every non-empty line is a path. Only the first
// line is checked for these, even when it is empty, so a later cancel line is taken as a path.
FileDialogAnswer ParseFileDialogAnswer(std::string_view text) {
  FileDialogAnswer answer;
  bool first = true;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (first && line == "cancel") break;
    if (first && line.size() > 2 && line[0] == '0' && (line[1] == 'x' || line[1] == 'X')) {
      answer.result = static_cast<HRESULT>(std::strtoul(std::string(line.substr(2)).c_str(), nullptr, 16));
      return answer;
    }
    first = false;
    if (!line.empty()) answer.paths.push_back(ToWide(std::string(line)));
  }
  // An answer with no path at all, such as an empty text, counts as cancelled.
  if (answer.paths.empty()) answer.result = HRESULT_FROM_WIN32(ERROR_CANCELLED);
  return answer;
}

}  // namespace keelstone::win32

// Checks run in this order: injected failure, COM initialised on this thread, no aggregation,
// in-process context; only the two dialog classes can be created.
extern "C" HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN outer, DWORD context, REFIID riid, LPVOID* ppv) {
  using namespace keelstone::win32;
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  DWORD injected;
  if (TakeInjectedFailure("CoCreateInstance", &injected)) return static_cast<HRESULT>(injected);
  if (ComInitCountOnThisThread() == 0) return CO_E_NOTINITIALIZED;
  if (outer != nullptr) return static_cast<HRESULT>(0x80040110L);  // CLASS_E_NOAGGREGATION
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  IUnknown* object = nullptr;
  if (IsEqualCLSID(rclsid, CLSID_FileOpenDialog)) {
    Record("CoCreateInstance").Text("class", L"FileOpenDialog");
    object = new OpenDialog();
  } else if (IsEqualCLSID(rclsid, CLSID_FileSaveDialog)) {
    Record("CoCreateInstance").Text("class", L"FileSaveDialog");
    object = new SaveDialog();
  } else {
    return REGDB_E_CLASSNOTREG;
  }
  // The new object holds one reference from its creation; QueryInterface adds the caller's and
  // Release drops the creation one, so a refused interface deletes the object and returns its
  // error with *ppv null.
  const HRESULT hr = object->QueryInterface(riid, ppv);
  object->Release();
  return hr;
}
