// Window handles of the Linux shells, their subclass chains, message boxes, ShellExecuteW and
// ShellExecuteExW; the windows CreateWindowExW makes, each thread's message queue, the monitor,
// menus, icons and the notification area.
#include "compat/win32/shell_windows.h"

#include <shellapi.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <deque>
#include <fstream>
#include <optional>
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

// One installed subclass. The pair (proc, id) identifies it in SetWindowSubclass and
// RemoveWindowSubclass, and ref is handed back to proc on every call.
struct Subclass {
  SUBCLASSPROC proc;
  UINT_PTR id;
  DWORD_PTR ref;
};

// The state behind one handle. It is held by shared_ptr, so a chain call already running keeps it
// alive after the handle is erased from Windows(). Its fields and chain are read and written under
// Mu().
struct Window {
  WindowProcedure procedure;
  std::vector<Subclass> chain;  // installed order; the newest runs first
  // CreateWindowExW's windows: the owning thread (messages sent from other threads run there),
  // the styles and the rectangle in physical pixels. 0 for the Linux shells' windows, whose
  // messages run on the caller's thread.
  DWORD thread = 0;
  // The WS_VISIBLE, WS_MINIMIZE and WS_MAXIMIZE bits here are what IsWindowVisible, IsIconic and
  // IsZoomed read. ShowWindow changes them, and SetWindowLongPtrW(GWL_STYLE) can replace the whole
  // word without sending any message.
  DWORD style = 0;
  DWORD ex_style = 0;
  // Left/top/right/bottom, set by CreateWindowExW, SetWindowPos and ShowWindow's maximize and
  // restore.
  RECT rect{};
  RECT restore{};  // the rectangle before maximizing
  bool restore_maximized = false;  // minimized from maximized: a restore maximizes again
  LONG_PTR user_data = 0;
  bool message_only = false;
};

// A single mutex guards the window map, every Window, the queue map and UserState; each
// ThreadQueue has its own mutex besides. Window and subclass procedures are called only after it
// is released, so they can call back into these functions on the same thread without deadlocking.
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
// Allocated with new and never deleted, so calls made while other statics or thread_local objects
// are being destroyed still find the map.
std::map<HWND, std::shared_ptr<Window>>& Windows() {
  static auto* windows = new std::map<HWND, std::shared_ptr<Window>>();
  return *windows;
}
// Window handles start here and grow by 0x10 per registration, so a handle value is not handed out
// twice. Menus and icons count from their own bases in UserState.
uintptr_t next_window = 0x10000;

// The position in a chain that DefSubclassProc continues from, per thread and nested call.
struct Frame {
  HWND hwnd;
  std::shared_ptr<Window> window;
  size_t below;  // subclasses [0, below) are still to run
};
// Holds one frame per subclass call now running on this thread. RunFrom pushes before the call and
// pops after, so a nested send on the same thread gets its own position. DefSubclassProc reads
// only the top frame.
thread_local std::vector<Frame> frames;

// Copies the shared_ptr out under the lock and returns null for an unknown handle. The caller may
// use the Window after the lock is released.
std::shared_ptr<Window> Find(HWND hwnd) {
  std::lock_guard<std::mutex> lock(Mu());
  auto it = Windows().find(hwnd);
  return it == Windows().end() ? nullptr : it->second;
}

// Runs the subclass at index below-1 and records below-1, so a DefSubclassProc from inside it
// continues with the next older one. At 0 it calls the window procedure, or answers 0 when there
// is none. Example with A, B, C installed in that order: RunFrom(3) calls C; C's DefSubclassProc
// calls RunFrom(2), which calls B, then A, then the procedure.
LRESULT RunFrom(HWND hwnd, const std::shared_ptr<Window>& window, size_t below, UINT msg, WPARAM wp, LPARAM lp) {
  if (below == 0) return window->procedure ? window->procedure(hwnd, msg, wp, lp) : 0;
  Subclass sub;
  {
    std::lock_guard<std::mutex> lock(Mu());
    // A subclass may be removed while an outer one runs, so below can exceed the chain. For
    // example, below=3 with 2 left runs chain[1].
    if (below > window->chain.size()) below = window->chain.size();
    if (below == 0) return window->procedure ? window->procedure(hwnd, msg, wp, lp) : 0;
    // This copies the entry, so the call still has valid values if the chain changes while it
    // runs.
    sub = window->chain[below - 1];
  }
  frames.push_back(Frame{hwnd, window, below - 1});
  const LRESULT result = sub.proc(hwnd, msg, wp, lp, sub.id, sub.ref);
  frames.pop_back();
  return result;
}

// Creates the logs folder on every call, appends one JSON object per line, and drops the line
// without error if the file cannot be opened.
void AppendLog(const rapidjson::StringBuffer& line) {
  const std::string folder = MachineRoot() + "/logs";
  MakeDirectories(folder);
  FILE* f = std::fopen(UiShellLogPath().c_str(), "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", line.GetString());
  std::fclose(f);
}

}  // namespace

// Leaves thread and style at 0. SendMessageW therefore runs this window's messages on the caller's
// thread, and PostMessageW refuses it.
HWND RegisterShellWindow(WindowProcedure procedure) {
  std::lock_guard<std::mutex> lock(Mu());
  HWND hwnd = reinterpret_cast<HWND>(next_window);
  next_window += 0x10;
  auto window = std::make_shared<Window>();
  window->procedure = std::move(procedure);
  Windows()[hwnd] = std::move(window);
  return hwnd;
}

// A chain call already under way keeps its Window through the shared_ptr held in its Frame.
void UnregisterShellWindow(HWND hwnd) {
  std::lock_guard<std::mutex> lock(Mu());
  Windows().erase(hwnd);
}

std::string UiShellLogPath() { return MachineRoot() + "/logs/ui-shell.log"; }

}  // namespace keelstone::win32

using namespace keelstone::win32;

// Fails with ERROR_INVALID_WINDOW_HANDLE for an unknown handle or a null procedure. A new pair is
// appended at the end of the chain, so it runs before all earlier ones.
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

// Removes the first entry matching (proc, id). When nothing matches, it returns FALSE without
// setting the last error.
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

// If this thread is not inside a chain call for this window, it calls the window procedure
// directly and skips every subclass. Otherwise it continues below the innermost frame.
extern "C" LRESULT WINAPI DefSubclassProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (frames.empty() || frames.back().hwnd != hWnd) {
    auto window = Find(hWnd);
    return window && window->procedure ? window->procedure(hWnd, uMsg, wParam, lParam) : 0;
  }
  // The frame is copied because RunFrom pushes onto frames, which can reallocate the vector and
  // invalidate a reference to back().
  const Frame frame = frames.back();
  return RunFrom(hWnd, frame.window, frame.below, uMsg, wParam, lParam);
}

namespace keelstone::win32 {
namespace {

// A message sent from another thread, run by the owner's message loop.
struct SentCall {
  // The sender keeps a shared_ptr and waits until done. The owner thread writes result and done
  // under the target queue's mutex.
  HWND hwnd;
  UINT msg;
  WPARAM wp;
  LPARAM lp;
  LRESULT result = 0;
  bool done = false;
};

// Holds either a posted MSG, with sent left null, or a call sent from another thread.
struct QueueItem {
  MSG msg{};
  std::shared_ptr<SentCall> sent;
};

// One cv serves both sides: the owner waits on it for items, and senders wait on it for done. This
// is why every signal uses notify_all.
struct ThreadQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<QueueItem> items;
  bool ended = false;  // its thread has exited
};

// Keyed by thread id and never destroyed, for the same reason as Windows().
std::map<DWORD, std::shared_ptr<ThreadQueue>>& Queues() {
  static auto* queues = new std::map<DWORD, std::shared_ptr<ThreadQueue>>();
  return *queues;
}

// When a thread with a queue exits, messages still waiting for it are answered 0, as a send to a
// thread that has ended returns.
struct QueueOwner {
  // It is thread_local, so the destructor runs at thread exit. It erases the map entry first, so
  // later sends find no queue. It then sets ended, so Push refuses further items. Pending sent
  // calls are marked done with their result left at 0, which wakes their senders.
  DWORD thread = 0;
  std::shared_ptr<ThreadQueue> queue;
  ~QueueOwner() {
    if (!queue) return;
    {
      std::lock_guard<std::mutex> lock(Mu());
      Queues().erase(thread);
    }
    std::lock_guard<std::mutex> lock(queue->mu);
    queue->ended = true;
    for (QueueItem& item : queue->items) {
      if (item.sent) item.sent->done = true;
    }
    queue->items.clear();
    queue->cv.notify_all();
  }
};
// Filled only when a queue is created on its own thread.
thread_local QueueOwner queue_owner;

// The thread's queue; made on first use by its own thread, as Windows makes it.
std::shared_ptr<ThreadQueue> QueueOf(DWORD thread, bool create) {
  // With create false it only looks up and returns null when no queue exists. Every creating call
  // in this file passes the current thread's id, so queue_owner is always set for the queues it
  // makes.
  std::lock_guard<std::mutex> lock(Mu());
  auto it = Queues().find(thread);
  if (it != Queues().end()) return it->second;
  if (!create) return nullptr;
  auto queue = std::make_shared<ThreadQueue>();
  Queues()[thread] = queue;
  if (thread == GetCurrentThreadId()) {
    queue_owner.thread = thread;
    queue_owner.queue = queue;
  }
  return queue;
}

// False when the queue's thread has ended.
bool Push(const std::shared_ptr<ThreadQueue>& queue, QueueItem item) {
  // The ended check and the push happen under the same lock, so nothing is queued after QueueOwner
  // has drained the queue.
  std::lock_guard<std::mutex> lock(queue->mu);
  if (queue->ended) return false;
  queue->items.push_back(std::move(item));
  queue->cv.notify_all();
  return true;
}

// Starts at the newest subclass. The chain size is read under Mu() and clamped again in RunFrom.
LRESULT RunChain(HWND hwnd, const std::shared_ptr<Window>& window, UINT msg, WPARAM wp, LPARAM lp) {
  size_t top;
  {
    std::lock_guard<std::mutex> lock(Mu());
    top = window->chain.size();
  }
  return RunFrom(hwnd, window, top, msg, wp, lp);
}

struct Menu {
  // Pairs of command id and label, in the order AppendMenuW added them.
  std::vector<std::pair<UINT_PTR, std::wstring>> items;
};
struct Icon {
  int width;
  int height;
  // Holds width*height*4 bytes copied from CreateIcon's colour bits.
  std::vector<BYTE> bgra;
};
// All of it is guarded by Mu(). SetDisplay(nullptr) empties display; after that the monitor
// functions return null or FALSE and DPI falls back to USER_DEFAULT_SCREEN_DPI. Each
// TrackPopupMenu consumes one label from menu_choices, and menus_shown keeps the labels of every
// menu tracked.
struct UserState {
  std::map<std::wstring, WNDCLASSEXW> classes;
  // Each successful RegisterClassExW returns the current value and then increments it.
  ATOM next_atom = 0xC000;
  HWND foreground = nullptr;
  std::optional<Display> display = Display{};
  std::map<HMENU, Menu> menus;
  uintptr_t next_menu = 0x20000;
  std::map<HICON, Icon> icons;
  uintptr_t next_icon = 0x30000;
  std::vector<NotifyIcon> notify_icons;
  std::deque<std::string> menu_choices;
  std::vector<std::vector<std::string>> menus_shown;
};
UserState& User() {
  static auto* state = new UserState();
  return *state;
}
// The only monitor handle handed out, and the only one GetMonitorInfoW accepts.
const HMONITOR kMonitor = reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(0x7000));

bool Intersects(const RECT& a, const RECT& b) {
  // The comparisons are strict, so rectangles that only share an edge do not intersect. For
  // {0,0,10,10} and {10,0,20,10}, 10 < 10 fails and the result is false.
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace

void SetDisplay(const Display* display) {
  std::lock_guard<std::mutex> lock(Mu());
  if (display != nullptr) {
    User().display = *display;
  } else {
    User().display.reset();
  }
}

std::vector<NotifyIcon> NotifyIcons() {
  std::lock_guard<std::mutex> lock(Mu());
  return User().notify_icons;
}

// Copies the pixels under the lock. It returns false for an unknown icon and leaves the outputs
// untouched.
bool IconPixels(HICON icon, std::vector<BYTE>* bgra, int* width, int* height) {
  std::lock_guard<std::mutex> lock(Mu());
  auto it = User().icons.find(icon);
  if (it == User().icons.end()) return false;
  *bgra = it->second.bgra;
  *width = it->second.width;
  *height = it->second.height;
  return true;
}

// Queues a label in FIFO order. A label that matches no item is still consumed by the next
// TrackPopupMenu, and nothing is chosen.
void ArmMenuChoice(const std::string& label) {
  std::lock_guard<std::mutex> lock(Mu());
  User().menu_choices.push_back(label);
}

std::vector<std::vector<std::string>> MenusShown() {
  std::lock_guard<std::mutex> lock(Mu());
  return User().menus_shown;
}

}  // namespace keelstone::win32

// Windows from RegisterShellWindow (owner 0) and the caller's own windows run the chain at once.
// For another thread's window, the call is queued for that thread's GetMessageW and this thread
// blocks. The answer is 0 when the owner has no queue or has exited.
extern "C" LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto window = Find(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  const DWORD owner = window->thread;
  if (owner == 0 || owner == GetCurrentThreadId()) return RunChain(hWnd, window, Msg, wParam, lParam);
  // Another thread's window: its message loop runs the call, and the caller waits for the answer.
  auto queue = QueueOf(owner, false);
  if (!queue) return 0;
  auto call = std::make_shared<SentCall>(SentCall{hWnd, Msg, wParam, lParam});
  QueueItem item;
  item.sent = call;
  if (!Push(queue, std::move(item))) return 0;
  std::unique_lock<std::mutex> lock(queue->mu);
  // done can also be set by QueueOwner's destructor, which leaves result at 0.
  queue->cv.wait(lock, [&] { return call->done; });
  return call->result;
}

// Shows nothing. It appends a JSON record such as
// {"call":"MessageBoxW","caption":…,"text":…,"type":…,"answer":1} and answers IDOK whatever the
// buttons in uType.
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

// Starts nothing and only appends the request to the log. Callers treat a return above 32 as
// success; the injected failure returns 2, which is in the failure range.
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

// Accepts open, which is the default when lpVerb is null, and runas. For runas it appends a
// tab-separated prompt line and reads the first word of uac/answer. "no" fails with
// ERROR_CANCELLED. "no-handle" succeeds without starting a process. Anything else, including a
// missing file, starts the process as open does.
extern "C" BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo) {
  using namespace keelstone::win32;
  if (FailInjected("ShellExecuteExW")) return FALSE;
  if (pExecInfo == nullptr || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW) || pExecInfo->lpFile == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Cleared first, so every failure path and the no-handle path leave hProcess null.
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
    // If the answer file is missing, answer stays empty and the process is started.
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
  // The file is quoted so a path with spaces stays one argument. For example, C:\a b\x.exe with -q
  // gives "C:\a b\x.exe" -q.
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
  // With SEE_MASK_NOCLOSEPROCESS the caller receives the process handle and must close it.
  // Otherwise it is closed here.
  if (pExecInfo->fMask & SEE_MASK_NOCLOSEPROCESS) {
    pExecInfo->hProcess = info.hProcess;
  } else {
    CloseHandle(info.hProcess);
  }
  pExecInfo->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));
  return TRUE;
}

// The message loop of a thread: messages sent from other threads run as they arrive, posted ones
// are returned in order; WM_QUIT ends the loop.
extern "C" BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND, UINT, UINT) {
  // The filter arguments are ignored. Calls sent from other threads run inside this loop, which
  // then keeps waiting; only a posted item returns. The thread's queue is created on its first
  // call.
  auto queue = QueueOf(GetCurrentThreadId(), true);
  for (;;) {
    QueueItem item;
    {
      std::unique_lock<std::mutex> lock(queue->mu);
      queue->cv.wait(lock, [&] { return !queue->items.empty(); });
      item = std::move(queue->items.front());
      queue->items.pop_front();
    }
    if (!item.sent) {
      *lpMsg = item.msg;
      return lpMsg->message == WM_QUIT ? FALSE : TRUE;
    }
    auto window = Find(item.sent->hwnd);
    const LRESULT result =
        window ? RunChain(item.sent->hwnd, window, item.sent->msg, item.sent->wp, item.sent->lp) : 0;
    // Result and done are written under the queue mutex that the sender's wait predicate reads.
    // notify_all wakes it even when other threads also wait on this cv.
    std::lock_guard<std::mutex> lock(queue->mu);
    item.sent->result = result;
    item.sent->done = true;
    queue->cv.notify_all();
  }
}

// Does nothing and returns FALSE, so no character messages are generated.
extern "C" BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

extern "C" LRESULT WINAPI DispatchMessageW(const MSG* lpMsg) {
  // Thread messages, WM_QUIT included, have no window and are not dispatched. A window's chain
  // runs on the calling thread whichever thread owns it.
  if (lpMsg == nullptr || lpMsg->hwnd == nullptr) return 0;
  auto window = Find(lpMsg->hwnd);
  return window ? RunChain(lpMsg->hwnd, window, lpMsg->message, lpMsg->wParam, lpMsg->lParam) : 0;
}

extern "C" BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // A null hWnd posts to the caller's own queue and creates it if needed. A window target must
  // come from CreateWindowExW, and its thread's queue must already exist and not have ended.
  DWORD thread = GetCurrentThreadId();
  if (hWnd != nullptr) {
    auto window = Find(hWnd);
    if (!window || window->thread == 0) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    thread = window->thread;
  }
  auto queue = QueueOf(thread, hWnd == nullptr);
  if (!queue) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  QueueItem item;
  item.msg.hwnd = hWnd;
  item.msg.message = Msg;
  item.msg.wParam = wParam;
  item.msg.lParam = lParam;
  if (!Push(queue, std::move(item))) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

extern "C" void WINAPI PostQuitMessage(int nExitCode) {
  QueueItem item;
  item.msg.message = WM_QUIT;
  item.msg.wParam = static_cast<WPARAM>(nExitCode);
  // Push's result is ignored. GetMessageW returns FALSE on reaching this item, with the exit code
  // in wParam.
  Push(QueueOf(GetCurrentThreadId(), true), std::move(item));
}

extern "C" ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpWndClass) {
  if (FailInjected("RegisterClassExW")) return 0;
  // Needs a class name and a procedure. The whole WNDCLASSEXW is stored under the name, so only
  // the name is used to find the class later.
  if (lpWndClass == nullptr || lpWndClass->cbSize != sizeof(WNDCLASSEXW) || lpWndClass->lpszClassName == nullptr ||
      lpWndClass->lpfnWndProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> lock(Mu());
  // emplace does not replace an existing entry, so registering a name twice fails with
  // ERROR_CLASS_ALREADY_EXISTS.
  if (!User().classes.emplace(lpWndClass->lpszClassName, *lpWndClass).second) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  return User().next_atom++;
}

extern "C" HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle,
                                       int X, int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                                       HINSTANCE hInstance, LPVOID lpParam) {
  if (FailInjected("CreateWindowExW")) return nullptr;
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> lock(Mu());
    auto it = lpClassName != nullptr ? User().classes.find(lpClassName) : User().classes.end();
    if (it == User().classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    proc = it->second.lpfnWndProc;
  }
  // The window gets the class procedure and an owner thread of the caller. WS_VISIBLE is held back
  // until the creation messages have succeeded. WM_NCCREATE answering 0, or WM_CREATE answering
  // -1, destroys the window and returns null.
  HWND hwnd = RegisterShellWindow([proc](HWND h, UINT m, WPARAM w, LPARAM l) { return proc(h, m, w, l); });
  auto window = Find(hwnd);
  {
    std::lock_guard<std::mutex> lock(Mu());
    window->thread = GetCurrentThreadId();
    window->style = dwStyle & ~static_cast<DWORD>(WS_VISIBLE);
    window->ex_style = dwExStyle;
    window->message_only = hWndParent == HWND_MESSAGE;
    // CW_USEDEFAULT becomes 0 for position and size. For example, X=CW_USEDEFAULT, Y=50 and
    // 800x600 give {0,50,800,650}.
    const LONG x = X == CW_USEDEFAULT ? 0 : X, y = Y == CW_USEDEFAULT ? 0 : Y;
    const LONG w = nWidth == CW_USEDEFAULT ? 0 : nWidth, h = nHeight == CW_USEDEFAULT ? 0 : nHeight;
    window->rect = RECT{x, y, x + w, y + h};
  }
  // Creates the owner's queue now, so SendMessageW and PostMessageW from other threads can reach
  // this window before its loop first calls GetMessageW.
  QueueOf(GetCurrentThreadId(), true);
  // Receives the arguments as passed, CW_USEDEFAULT included, not the adjusted rectangle.
  CREATESTRUCTW create{lpParam, hInstance, hMenu, hWndParent, nHeight, nWidth, Y, X, static_cast<LONG>(dwStyle),
                       lpWindowName, lpClassName, dwExStyle};
  if (!SendMessageW(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) ||
      SendMessageW(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
    // WM_DESTROY is still sent to the procedure before the handle is removed.
    DestroyWindow(hwnd);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // ShowWindow sets WS_VISIBLE; SW_SHOW sends no message.
  if (dwStyle & WS_VISIBLE) ShowWindow(hwnd, SW_SHOW);
  return hwnd;
}

extern "C" BOOL WINAPI DestroyWindow(HWND hWnd) {
  auto window = Find(hWnd);
  // Only the owning thread may destroy a window. The owner is the thread that called
  // CreateWindowExW, since RegisterShellWindow leaves it at 0.
  if (!window || window->thread != GetCurrentThreadId()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // WM_DESTROY runs while the handle is still registered, so the procedure can query it.
  // Foreground and notification icons are cleared afterwards.
  RunChain(hWnd, window, WM_DESTROY, 0, 0);
  std::lock_guard<std::mutex> lock(Mu());
  if (User().foreground == hWnd) User().foreground = nullptr;
  auto& icons = User().notify_icons;
  // erase returns the next iterator, so every icon belonging to this window is removed in one
  // pass.
  for (auto it = icons.begin(); it != icons.end();) it = it->hwnd == hWnd ? icons.erase(it) : it + 1;
  Windows().erase(hWnd);
  return TRUE;
}

extern "C" BOOL WINAPI IsWindow(HWND hWnd) { return Find(hWnd) ? TRUE : FALSE; }

// WM_NCCREATE answers TRUE so creation proceeds, and WM_CLOSE destroys the window. Every other
// message answers 0.
extern "C" LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
  switch (Msg) {
    case WM_NCCREATE:
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hWnd);
      return 0;
    default:
      return 0;
  }
}

extern "C" LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
  auto window = Find(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  std::lock_guard<std::mutex> lock(Mu());
  // Only three indexes exist here. Any other index answers 0 with ERROR_INVALID_INDEX, and 0 is
  // also a valid stored value.
  switch (nIndex) {
    case GWL_STYLE: return static_cast<LONG_PTR>(window->style);
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(window->ex_style);
    case GWLP_USERDATA: return window->user_data;
    default: SetLastError(ERROR_INVALID_INDEX); return 0;
  }
}

// Returns the previous value. Setting GWL_STYLE changes visibility and minimize/maximize bits
// directly, without WM_SIZE or any other message.
extern "C" LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  auto window = Find(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  std::lock_guard<std::mutex> lock(Mu());
  LONG_PTR old = 0;
  switch (nIndex) {
    case GWL_STYLE: old = window->style; window->style = static_cast<DWORD>(dwNewLong); break;
    case GWL_EXSTYLE: old = window->ex_style; window->ex_style = static_cast<DWORD>(dwNewLong); break;
    case GWLP_USERDATA: old = window->user_data; window->user_data = dwNewLong; break;
    default: SetLastError(ERROR_INVALID_INDEX); return 0;
  }
  return old;
}

// Shows, hides, minimizes, maximizes or restores; answers whether the window was visible.
extern "C" BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
  auto window = Find(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  bool was_visible, resized = false;
  RECT rect;
  {
    std::lock_guard<std::mutex> lock(Mu());
    DWORD& style = window->style;
    was_visible = (style & WS_VISIBLE) != 0;
    switch (nCmdShow) {
      case SW_HIDE:
        style &= ~static_cast<DWORD>(WS_VISIBLE);
        if (User().foreground == hWnd) User().foreground = nullptr;
        break;
      case SW_MINIMIZE:
        // The maximized state is recorded only on entering minimize, so a second minimize does not
        // lose it. Going from maximized to minimized sets restore_maximized and leaves rect
        // unchanged; SW_RESTORE then re-adds WS_MAXIMIZE without resizing.
        if (!(style & WS_MINIMIZE)) window->restore_maximized = (style & WS_MAXIMIZE) != 0;
        style = (style | WS_VISIBLE | WS_MINIMIZE) & ~static_cast<DWORD>(WS_MAXIMIZE);
        if (User().foreground == hWnd) User().foreground = nullptr;
        break;
      case SW_MAXIMIZE:
        if (!(style & WS_MAXIMIZE)) {
          // restore is saved only when entering maximize. rect becomes the work area, so 1920x1080
          // with a taskbar of 40 gives {0,0,1920,1040}. With no display, rect stays the same but
          // WM_SIZE is still sent.
          window->restore = window->rect;
          if (User().display) {
            const Display& d = *User().display;
            window->rect = RECT{0, 0, d.width, d.height - d.taskbar};
          }
          resized = true;
        }
        style = (style | WS_VISIBLE | WS_MAXIMIZE) & ~static_cast<DWORD>(WS_MINIMIZE);
        break;
      case SW_RESTORE:
      case SW_SHOWNORMAL:
        // Coming back from a minimize changes no rectangle and sends no WM_SIZE. Only leaving
        // maximize puts back the saved rectangle.
        if (style & WS_MINIMIZE) {
          style &= ~static_cast<DWORD>(WS_MINIMIZE);
          if (window->restore_maximized) style |= WS_MAXIMIZE;
        } else if (style & WS_MAXIMIZE) {
          style &= ~static_cast<DWORD>(WS_MAXIMIZE);
          window->rect = window->restore;
          resized = true;
        }
        style |= WS_VISIBLE;
        break;
      default:  // SW_SHOW and the rest: visible as it is
        style |= WS_VISIBLE;
        break;
    }
    rect = window->rect;
  }
  if (resized) {
    // The low word is the width and the high word the height, with wParam 0. For example,
    // 1920x1040 gives 0x04100780.
    SendMessageW(hWnd, WM_SIZE, 0,
                 static_cast<LPARAM>(((rect.bottom - rect.top) & 0xFFFF) << 16 | ((rect.right - rect.left) & 0xFFFF)));
  }
  return was_visible ? TRUE : FALSE;
}

namespace {
// Returns false for an unknown handle, so the three queries below answer FALSE for it.
bool HasStyle(HWND hWnd, DWORD bit) {
  auto window = Find(hWnd);
  if (!window) return false;
  std::lock_guard<std::mutex> lock(Mu());
  return (window->style & bit) != 0;
}
}  // namespace

extern "C" BOOL WINAPI IsWindowVisible(HWND hWnd) { return HasStyle(hWnd, WS_VISIBLE) ? TRUE : FALSE; }
extern "C" BOOL WINAPI IsIconic(HWND hWnd) { return HasStyle(hWnd, WS_MINIMIZE) ? TRUE : FALSE; }
extern "C" BOOL WINAPI IsZoomed(HWND hWnd) { return HasStyle(hWnd, WS_MAXIMIZE) ? TRUE : FALSE; }

// Activation moves: the window that loses it gets WM_ACTIVATE (WA_INACTIVE), the new one
// WM_ACTIVATE (WA_ACTIVE).
extern "C" BOOL WINAPI SetForegroundWindow(HWND hWnd) {
  // foreground changes before any message is sent. Reactivating the current window sends nothing.
  // The old handle is checked again because it may no longer be registered. Each lParam names the
  // other window.
  if (!Find(hWnd)) return FALSE;
  HWND old;
  {
    std::lock_guard<std::mutex> lock(Mu());
    old = User().foreground;
    User().foreground = hWnd;
  }
  if (old == hWnd) return TRUE;
  if (old != nullptr && Find(old)) SendMessageW(old, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(hWnd));
  SendMessageW(hWnd, WM_ACTIVATE, WA_ACTIVE, reinterpret_cast<LPARAM>(old));
  return TRUE;
}

extern "C" HWND WINAPI GetForegroundWindow(void) {
  std::lock_guard<std::mutex> lock(Mu());
  return User().foreground;
}

extern "C" BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
  auto window = Find(hWnd);
  // A null lpRect is reported with ERROR_INVALID_WINDOW_HANDLE too.
  if (!window || lpRect == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(Mu());
  *lpRect = window->rect;
  return TRUE;
}

extern "C" BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
  auto window = Find(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  bool resized = false;
  {
    std::lock_guard<std::mutex> lock(Mu());
    RECT& r = window->rect;
    // A move keeps the size, and a resize keeps left/top. For example, {10,10,110,60} with
    // SWP_NOMOVE and 200x50 becomes {10,10,210,60}. The width changed, so WM_SIZE gets 0x003200C8.
    if (!(uFlags & SWP_NOMOVE)) {
      const LONG w = r.right - r.left, h = r.bottom - r.top;
      r = RECT{X, Y, X + w, Y + h};
    }
    if (!(uFlags & SWP_NOSIZE)) {
      resized = cx != r.right - r.left || cy != r.bottom - r.top;
      r.right = r.left + cx;
      r.bottom = r.top + cy;
    }
    // Only HWND_TOPMOST changes the extended style; other insert-after values never clear
    // WS_EX_TOPMOST.
    if (!(uFlags & SWP_NOZORDER) && hWndInsertAfter == HWND_TOPMOST) window->ex_style |= WS_EX_TOPMOST;
  }
  if (resized) SendMessageW(hWnd, WM_SIZE, 0, static_cast<LPARAM>((cy & 0xFFFF) << 16 | (cx & 0xFFFF)));
  return TRUE;
}

extern "C" BOOL WINAPI ReleaseCapture(void) { return TRUE; }

extern "C" BOOL WINAPI GetCursorPos(LPPOINT lpPoint) {
  // The cursor is reported at the origin.
  if (lpPoint == nullptr) return FALSE;
  *lpPoint = POINT{0, 0};
  return TRUE;
}

extern "C" HMONITOR WINAPI MonitorFromWindow(HWND hwnd, DWORD dwFlags) {
  auto window = Find(hwnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(Mu());
  if (!User().display) return nullptr;
  const RECT screen{0, 0, User().display->width, User().display->height};
  RECT r = window->rect;
  // An empty rectangle is widened to one pixel so it can still intersect. For example, {0,0,0,0}
  // becomes {0,0,1,1}, which is on screen. Flags other than MONITOR_DEFAULTTONULL return kMonitor
  // even for a window entirely off screen.
  if (r.right == r.left) r.right = r.left + 1;
  if (r.bottom == r.top) r.bottom = r.top + 1;
  if (dwFlags == MONITOR_DEFAULTTONULL && !Intersects(r, screen)) return nullptr;
  return kMonitor;
}

extern "C" HMONITOR WINAPI MonitorFromPoint(POINT pt, DWORD dwFlags) {
  std::lock_guard<std::mutex> lock(Mu());
  if (!User().display) return nullptr;
  // The bounds are half-open, so x == width counts as outside.
  const bool inside = pt.x >= 0 && pt.y >= 0 && pt.x < User().display->width && pt.y < User().display->height;
  return inside || dwFlags != MONITOR_DEFAULTTONULL ? kMonitor : nullptr;
}

extern "C" BOOL WINAPI GetMonitorInfoW(HMONITOR hMonitor, LPMONITORINFO lpmi) {
  std::lock_guard<std::mutex> lock(Mu());
  // A larger cbSize is accepted, but only the MONITORINFO fields are filled.
  if (hMonitor != kMonitor || !User().display || lpmi == nullptr || lpmi->cbSize < sizeof(MONITORINFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const Display& d = *User().display;
  lpmi->rcMonitor = RECT{0, 0, d.width, d.height};
  lpmi->rcWork = RECT{0, 0, d.width, d.height - d.taskbar};
  lpmi->dwFlags = 1;  // the primary monitor
  return TRUE;
}

extern "C" UINT WINAPI GetDpiForWindow(HWND hwnd) {
  // Returns 0 for an unknown window. Otherwise it behaves like GetDpiForSystem.
  if (!Find(hwnd)) return 0;
  std::lock_guard<std::mutex> lock(Mu());
  return User().display ? User().display->dpi : USER_DEFAULT_SCREEN_DPI;
}

extern "C" UINT WINAPI GetDpiForSystem(void) {
  std::lock_guard<std::mutex> lock(Mu());
  return User().display ? User().display->dpi : USER_DEFAULT_SCREEN_DPI;
}

// Menu handles start at 0x20000 and grow by 0x10.
extern "C" HMENU WINAPI CreatePopupMenu(void) {
  if (FailInjected("CreatePopupMenu")) return nullptr;
  std::lock_guard<std::mutex> lock(Mu());
  HMENU menu = reinterpret_cast<HMENU>(User().next_menu);
  User().next_menu += 0x10;
  User().menus[menu] = Menu{};
  return menu;
}

extern "C" BOOL WINAPI AppendMenuW(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem) {
  if (FailInjected("AppendMenuW")) return FALSE;
  std::lock_guard<std::mutex> lock(Mu());
  auto it = User().menus.find(hMenu);
  // Only plain string items are accepted: uFlags must equal MF_STRING, so separators, popups and
  // any extra flag fail with ERROR_INVALID_PARAMETER.
  if (it == User().menus.end() || uFlags != MF_STRING || lpNewItem == nullptr) {
    SetLastError(it == User().menus.end() ? ERROR_INVALID_MENU_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  it->second.items.emplace_back(uIDNewItem, lpNewItem);
  return TRUE;
}

extern "C" BOOL WINAPI DestroyMenu(HMENU hMenu) {
  std::lock_guard<std::mutex> lock(Mu());
  if (User().menus.erase(hMenu) == 0) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// Shows nothing. It records the labels and takes the next armed choice; if several labels match,
// the last matching item's id wins. With TPM_RETURNCMD it returns that id, or 0 when nothing is
// chosen. Otherwise it posts WM_COMMAND to hWnd unless TPM_NONOTIFY is set.
extern "C" BOOL WINAPI TrackPopupMenu(HMENU hMenu, UINT uFlags, int, int, int, HWND hWnd, const RECT*) {
  UINT_PTR chosen = 0;
  {
    std::lock_guard<std::mutex> lock(Mu());
    auto it = User().menus.find(hMenu);
    if (it == User().menus.end() || !Windows().count(hWnd)) {
      SetLastError(it == User().menus.end() ? ERROR_INVALID_MENU_HANDLE : ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    std::vector<std::string> labels;
    for (const auto& [id, text] : it->second.items) labels.push_back(ToUtf8(text));
    User().menus_shown.push_back(labels);
    if (!User().menu_choices.empty()) {
      const std::string choice = User().menu_choices.front();
      User().menu_choices.pop_front();
      for (size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] == choice) chosen = it->second.items[i].first;
      }
    }
  }
  if (uFlags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
  if (chosen != 0 && !(uFlags & TPM_NONOTIFY)) PostMessageW(hWnd, WM_COMMAND, chosen, 0);
  return TRUE;
}

extern "C" HICON WINAPI CreateIcon(HINSTANCE, int nWidth, int nHeight, BYTE cPlanes, BYTE cBitsPixel,
                                   const BYTE* lpbANDbits, const BYTE* lpbXORbits) {
  if (FailInjected("CreateIcon")) return nullptr;
  // Accepts only one plane of 32-bit pixels, at most 256 on each side. The colour bits are copied
  // as BGRA, so 16x16 takes 1024 bytes. Icon handles start at 0x30000 and grow by 0x10.
  if (nWidth <= 0 || nHeight <= 0 || nWidth > 256 || nHeight > 256 || cPlanes != 1 || cBitsPixel != 32 ||
      lpbANDbits == nullptr || lpbXORbits == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Icon icon{nWidth, nHeight, {}};
  icon.bgra.assign(lpbXORbits, lpbXORbits + static_cast<size_t>(nWidth) * static_cast<size_t>(nHeight) * 4);
  std::lock_guard<std::mutex> lock(Mu());
  HICON handle = reinterpret_cast<HICON>(User().next_icon);
  User().next_icon += 0x10;
  User().icons[handle] = std::move(icon);
  return handle;
}

extern "C" BOOL WINAPI DestroyIcon(HICON hIcon) {
  std::lock_guard<std::mutex> lock(Mu());
  if (User().icons.erase(hIcon) == 0) {
    SetLastError(ERROR_INVALID_ICON_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// Icons are identified by (hWnd, uID). NIM_ADD needs a registered window and no existing entry
// with that pair. Only the fields named in uFlags are copied. NIM_ADD, NIM_MODIFY and NIM_DELETE
// fail without setting the last error.
extern "C" BOOL WINAPI Shell_NotifyIconW(DWORD dwMessage, PNOTIFYICONDATAW lpData) {
  if (FailInjected("Shell_NotifyIconW")) return FALSE;
  if (lpData == nullptr || lpData->cbSize != sizeof(NOTIFYICONDATAW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(Mu());
  auto& icons = User().notify_icons;
  auto it = icons.begin();
  while (it != icons.end() && !(it->hwnd == lpData->hWnd && it->id == lpData->uID)) ++it;
  auto apply = [lpData](NotifyIcon& icon) {
    if (lpData->uFlags & NIF_MESSAGE) icon.callback_message = lpData->uCallbackMessage;
    if (lpData->uFlags & NIF_ICON) icon.icon = lpData->hIcon;
    // szTip holds 128 characters, so the tip is cut at the first null or at 128 even without a
    // terminator.
    if (lpData->uFlags & NIF_TIP) icon.tip = ToUtf8(std::wstring(lpData->szTip, wcsnlen(lpData->szTip, 128)));
  };
  switch (dwMessage) {
    case NIM_ADD: {
      if (it != icons.end() || !Windows().count(lpData->hWnd)) return FALSE;
      NotifyIcon icon;
      icon.hwnd = lpData->hWnd;
      icon.id = lpData->uID;
      apply(icon);
      icons.push_back(icon);
      return TRUE;
    }
    case NIM_MODIFY:
      if (it == icons.end()) return FALSE;
      apply(*it);
      return TRUE;
    case NIM_DELETE:
      if (it == icons.end()) return FALSE;
      icons.erase(it);
      return TRUE;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
}

// Accepts any context and changes nothing; DPI answers come from the display set with SetDisplay.
extern "C" BOOL WINAPI SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT) { return TRUE; }
