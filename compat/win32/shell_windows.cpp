// Window handles of the Linux shells, their subclass chains, message boxes, ShellExecuteW and
// ShellExecuteExW.
#include "compat/win32/shell_windows.h"

#include <shellapi.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {
namespace {

struct Subclass {
  SUBCLASSPROC proc;
  UINT_PTR id;
  DWORD_PTR ref;
};

struct Window {
  WindowProcedure procedure;
  std::vector<Subclass> chain;  // installed order; the newest runs first
};

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::map<HWND, std::shared_ptr<Window>>& Windows() {
  static auto* windows = new std::map<HWND, std::shared_ptr<Window>>();
  return *windows;
}
uintptr_t next_window = 0x10000;

// The position in a chain that DefSubclassProc continues from, per thread and nested call.
struct Frame {
  HWND hwnd;
  std::shared_ptr<Window> window;
  size_t below;  // subclasses [0, below) are still to run
};
thread_local std::vector<Frame> frames;

std::shared_ptr<Window> Find(HWND hwnd) {
  std::lock_guard<std::mutex> lock(Mu());
  auto it = Windows().find(hwnd);
  return it == Windows().end() ? nullptr : it->second;
}

LRESULT RunFrom(HWND hwnd, const std::shared_ptr<Window>& window, size_t below, UINT msg, WPARAM wp, LPARAM lp) {
  if (below == 0) return window->procedure ? window->procedure(hwnd, msg, wp, lp) : 0;
  Subclass sub;
  {
    std::lock_guard<std::mutex> lock(Mu());
    if (below > window->chain.size()) below = window->chain.size();
    if (below == 0) return window->procedure ? window->procedure(hwnd, msg, wp, lp) : 0;
    sub = window->chain[below - 1];
  }
  frames.push_back(Frame{hwnd, window, below - 1});
  const LRESULT result = sub.proc(hwnd, msg, wp, lp, sub.id, sub.ref);
  frames.pop_back();
  return result;
}

void AppendLog(const rapidjson::StringBuffer& line) {
  const std::string folder = MachineRoot() + "/logs";
  MakeDirectories(folder);
  FILE* f = std::fopen(UiShellLogPath().c_str(), "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", line.GetString());
  std::fclose(f);
}

}  // namespace

HWND RegisterShellWindow(WindowProcedure procedure) {
  std::lock_guard<std::mutex> lock(Mu());
  HWND hwnd = reinterpret_cast<HWND>(next_window);
  next_window += 0x10;
  auto window = std::make_shared<Window>();
  window->procedure = std::move(procedure);
  Windows()[hwnd] = std::move(window);
  return hwnd;
}

void UnregisterShellWindow(HWND hwnd) {
  std::lock_guard<std::mutex> lock(Mu());
  Windows().erase(hwnd);
}

std::string UiShellLogPath() { return MachineRoot() + "/logs/ui-shell.log"; }

}  // namespace keelstone::win32

using namespace keelstone::win32;

extern "C" BOOL WINAPI SetWindowSubclass(HWND hWnd, SUBCLASSPROC pfnSubclass, UINT_PTR uIdSubclass, DWORD_PTR dwRefData) {
  if (FailInjected("SetWindowSubclass")) return FALSE;
  auto window = Find(hWnd);
  if (!window || pfnSubclass == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(Mu());
  for (Subclass& sub : window->chain) {
    if (sub.proc == pfnSubclass && sub.id == uIdSubclass) {
      sub.ref = dwRefData;  // as on Windows: the same pair only updates its reference data
      return TRUE;
    }
  }
  window->chain.push_back(Subclass{pfnSubclass, uIdSubclass, dwRefData});
  return TRUE;
}

extern "C" BOOL WINAPI RemoveWindowSubclass(HWND hWnd, SUBCLASSPROC pfnSubclass, UINT_PTR uIdSubclass) {
  auto window = Find(hWnd);
  if (!window) return FALSE;
  std::lock_guard<std::mutex> lock(Mu());
  for (auto it = window->chain.begin(); it != window->chain.end(); ++it) {
    if (it->proc == pfnSubclass && it->id == uIdSubclass) {
      window->chain.erase(it);
      return TRUE;
    }
  }
  return FALSE;
}

extern "C" LRESULT WINAPI DefSubclassProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (frames.empty() || frames.back().hwnd != hWnd) {
    auto window = Find(hWnd);
    return window && window->procedure ? window->procedure(hWnd, uMsg, wParam, lParam) : 0;
  }
  const Frame frame = frames.back();
  return RunFrom(hWnd, frame.window, frame.below, uMsg, wParam, lParam);
}

extern "C" LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto window = Find(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  size_t top;
  {
    std::lock_guard<std::mutex> lock(Mu());
    top = window->chain.size();
  }
  return RunFrom(hWnd, window, top, Msg, wParam, lParam);
}

extern "C" int WINAPI MessageBoxW(HWND, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  if (FailInjected("MessageBoxW")) return 0;
  const std::string caption = ToUtf8(lpCaption), text = ToUtf8(lpText);
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("call"); w.String("MessageBoxW");
  w.Key("caption"); w.String(caption.c_str(), static_cast<rapidjson::SizeType>(caption.size()));
  w.Key("text"); w.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
  w.Key("type"); w.Uint(uType);
  w.Key("answer"); w.Int(IDOK);
  w.EndObject();
  AppendLog(buf);
  return IDOK;
}

extern "C" HINSTANCE WINAPI ShellExecuteW(HWND, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                                          LPCWSTR, INT nShowCmd) {
  if (FailInjected("ShellExecuteW")) return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(2));
  const std::string verb = ToUtf8(lpOperation), file = ToUtf8(lpFile), params = ToUtf8(lpParameters);
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("call"); w.String("ShellExecuteW");
  w.Key("verb"); w.String(verb.c_str(), static_cast<rapidjson::SizeType>(verb.size()));
  w.Key("file"); w.String(file.c_str(), static_cast<rapidjson::SizeType>(file.size()));
  w.Key("parameters"); w.String(params.c_str(), static_cast<rapidjson::SizeType>(params.size()));
  w.Key("show"); w.Int(nShowCmd);
  w.EndObject();
  AppendLog(buf);
  return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));
}

extern "C" BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo) {
  using namespace keelstone::win32;
  if (FailInjected("ShellExecuteExW")) return FALSE;
  if (pExecInfo == nullptr || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW) || pExecInfo->lpFile == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pExecInfo->hProcess = nullptr;
  const std::wstring verb = pExecInfo->lpVerb != nullptr ? pExecInfo->lpVerb : L"open";
  if (verb != L"open" && verb != L"runas") {
    SetLastError(ERROR_NO_ASSOCIATION);
    return FALSE;
  }
  const std::wstring file = pExecInfo->lpFile;
  const std::wstring parameters = pExecInfo->lpParameters != nullptr ? pExecInfo->lpParameters : L"";
  if (verb == L"runas") {
    const std::string folder = MachineRoot() + "/uac";
    MakeDirectories(folder);
    if (FILE* f = std::fopen((folder + "/prompts.log").c_str(), "a")) {
      const std::string line = ToUtf8(file) + "\t" + ToUtf8(parameters) + "\t" +
                               ToUtf8(pExecInfo->lpDirectory != nullptr ? pExecInfo->lpDirectory : L"") + "\n";
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
    std::string answer;
    std::ifstream(folder + "/answer") >> answer;
    if (answer == "no") {
      SetLastError(ERROR_CANCELLED);
      return FALSE;
    }
    if (answer == "no-handle") {
      pExecInfo->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));
      return TRUE;
    }
  }
  std::wstring command_line = L"\"" + file + L"\"";
  if (!parameters.empty()) command_line += L" " + parameters;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(file.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, pExecInfo->lpDirectory,
                      &startup, &info)) {
    return FALSE;  // CreateProcessW's error stays the last error
  }
  CloseHandle(info.hThread);
  if (pExecInfo->fMask & SEE_MASK_NOCLOSEPROCESS) {
    pExecInfo->hProcess = info.hProcess;
  } else {
    CloseHandle(info.hProcess);
  }
  pExecInfo->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));
  return TRUE;
}
