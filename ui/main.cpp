// ostrik_ui: the desktop program's entry. One instance per session; the web-view runtime must be
// present; the shell's context is made on a thread with a large stack; then the shell's event loop
// runs on the main thread until the program is asked to exit.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ui/app_handle.h"
#include "ui/runtime/runtime.h"
#include "ui/setup_app.h"
#include "ui/single_instance.h"
#include "ui/shell/windows/web_view.h"
#include "ui/shell/windows/win_shell.h"
#include "ui/webview_probe.h"

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "ui/shell/linux/headless/headless_shell.h"
#include "ui/shell/linux/loopback_web_view.h"
#ifdef OSTRIK_UI_HAVE_GTK
#include "ui/shell/linux/gtk/gtk_shell.h"
#endif
#endif

namespace keelstone::ui::main {
namespace {

constexpr size_t kContextStack = 8388608;

std::string Narrow(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 1), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

[[noreturn]] void Fatal(const std::string& text, int code) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(code);
}

struct ContextJob {
  DesktopShell* shell;
  std::string error;
  bool ok = false;
};

void RunContextJob(ContextJob* job) {
  try {
    job->ok = job->shell->PrepareContext(&job->error);
  } catch (const std::exception& e) {
    job->error = e.what();
  }
}

#ifdef _WIN32
DWORD WINAPI MakeContext(LPVOID arg) {
  RunContextJob(static_cast<ContextJob*>(arg));
  return 0;
}

// The context on a thread with a large stack, joined before the loop runs.
void PrepareOnLargeStack(ContextJob* job) {
  HANDLE thread = CreateThread(nullptr, kContextStack, MakeContext, job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) Fatal("unable to create thread with 8MiB stack", 101);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}
#else
void* MakeContext(void* arg) {
  RunContextJob(static_cast<ContextJob*>(arg));
  return nullptr;
}

void PrepareOnLargeStack(ContextJob* job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t context_thread;
  if (pthread_create(&context_thread, &attr, MakeContext, job) != 0) {
    Fatal("unable to create thread with 8MiB stack", 101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(context_thread, nullptr);
}

// The end of the session reaches a Linux desktop program as SIGTERM or SIGHUP. Libraries may have
// started threads before the entry runs, so the signals are not masked: a handler (whichever
// thread takes the signal) writes to a pipe, and one thread turns each into the session-end
// messages to every window on the main thread.
int session_end_pipe[2] = {-1, -1};

void OnSessionEndSignal(int sig) {
  const char byte = static_cast<char>(sig);
  const ssize_t n = write(session_end_pipe[1], &byte, 1);
  (void)n;
}

void StartSignalThread(DesktopShell* shell) {
  if (pipe2(session_end_pipe, O_CLOEXEC) != 0) return;
  std::thread([shell] {
    for (;;) {
      char byte;
      const ssize_t n = read(session_end_pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      shell->RunOnMainThread([shell] { shell->Logoff(); });
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = OnSessionEndSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}
#endif

int Run(const std::vector<std::string>& args) {
  const bool tray_mode = is_tray_mode(args);
  std::optional<HANDLE> show_event = acquire_single_instance(tray_mode);

  const WebView2Probe probe = probe_webview2_runtime();
  if (probe.kind == WebView2Probe::kNotInstalled) {
    std::fprintf(stderr, "WebView2 runtime not installed; showing fallback dialog\n");
    show_webview2_missing_dialog();
    std::fflush(stderr);
    return 1;
  }
  if (probe.kind == WebView2Probe::kInconclusive) std::fprintf(stderr, "%s\n", inconclusive_line(probe.hr).c_str());

  std::unique_ptr<DesktopShell> shell;
#ifdef _WIN32
  shell = std::make_unique<WinShell>(MakeWebView2Host());
#else
  const char* which = std::getenv("OSTRIK_UI_SHELL");
  const std::string form = which != nullptr && *which != '\0' ? which : "gtk";
  if (form == "gtk") {
#ifdef OSTRIK_UI_HAVE_GTK
    shell = std::make_unique<GtkShell>();
#else
    std::fprintf(stderr, "ostrik_ui: the GTK shell is not part of this build (GTK3, WebKitGTK 4.1 or the "
                         "app indicator library was missing when it was configured); using the headless shell\n");
#endif
  } else if (form == "windows") {
    // The Windows form on the Win32 stand-in, its pages served over loopback.
    shell = std::make_unique<WinShell>(std::make_unique<LoopbackWebViewHost>());
  } else if (form != "headless") {
    Fatal("ostrik_ui: unknown OSTRIK_UI_SHELL \"" + form + "\" (gtk, headless or windows)", 2);
  }
  if (!shell) shell = std::make_unique<HeadlessShell>();
#endif

  ContextJob job{shell.get(), {}, false};
  PrepareOnLargeStack(&job);
  if (!job.ok) Fatal("creating the generated application context panicked: " + job.error, 101);
  std::string start_error;
  if (!shell->Start(&start_error)) Fatal("error while running Ostrik UI: " + start_error, 101);

#ifndef _WIN32
  StartSignalThread(shell.get());
#endif
  auto runtime = std::make_unique<Runtime>();
  const AppHandle app(*shell, *runtime);
  shell->SetApp(app);
  std::string error;
  if (!setup_app(app, show_event, args, &error)) Fatal("error while running Ostrik UI: " + error, 101);
  const int code = shell->Run();
  // The answer to a page's quit_app is still on its way out.
  shell->Shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  // Background tasks (the poller, waiters) run for the life of the process; end it here.
  std::_Exit(code);
}

}  // namespace
}  // namespace keelstone::ui::main

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(keelstone::ui::main::Narrow(argv[i]));
  return keelstone::ui::main::Run(args);
}
