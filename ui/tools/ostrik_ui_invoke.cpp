// ostrik-ui-invoke NAME [JSON] [--bytes] [--keep-ms T] [--with-sync-engine --delay-ms T]: runs
// one command of the desktop program through the dispatcher with a recording shell and prints
// what happened, one line each: events and shell operations as they occur, then "resolve JSON"
// (exit 0) or "reject JSON" (exit 1). The WSL sync engine's handle is always registered; with
// --with-sync-engine its task runs too, and the command is invoked T ms after it started.
// OSTRIK_UI_TIME_SCALE=F multiplies the WSL runs' time limits by F.
// A test program: built with the tests, never installed.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/wide_args.h"
#include "ui/app_handle.h"
#include "ui/command_dispatcher.h"
#include "ui/json/json.h"
#include "ui/tools/recording_shell.h"
#include "ui/wsl/wsl.h"
#include "ui/wsl_events/sync_engine.h"

using namespace keelstone::ui;

namespace {

class PrintingResponder : public Responder {
 public:
  PrintingResponder(RecordingShell* shell, std::atomic<int>* code) : shell_(shell), code_(code) {}
  void Resolve(std::string json) override { Finish("resolve " + json, 0); }
  void Reject(std::string json) override { Finish("reject " + json, 1); }

 private:
  void Finish(const std::string& line, int code) {
    shell_->Line(line);
    code_->store(code);
    shell_->Wake();
  }
  RecordingShell* shell_;
  std::atomic<int>* code_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: ostrik-ui-invoke NAME [JSON] [--bytes] [--keep-ms T] [--with-sync-engine --delay-ms T]\n");
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string name, payload_text = "{}";
  bool bytes = false, have_name = false;
  long keep_ms = 0, delay_ms = 0;
  bool with_sync_engine = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = keelstone::test::WideArgToUtf8(argv[i]);
    if (arg == "--bytes") {
      bytes = true;
    } else if (arg == "--keep-ms" && i + 1 < argc) {
      keep_ms = std::strtol(keelstone::test::WideArgToUtf8(argv[++i]).c_str(), nullptr, 10);
    } else if (arg == "--delay-ms" && i + 1 < argc) {
      delay_ms = std::strtol(keelstone::test::WideArgToUtf8(argv[++i]).c_str(), nullptr, 10);
    } else if (arg == "--with-sync-engine") {
      with_sync_engine = true;
    } else if (!have_name) {
      name = arg;
      have_name = true;
    } else {
      payload_text = arg;
    }
  }
  if (!have_name) return Usage();

  std::shared_ptr<rapidjson::Document> payload;
  if (!bytes) {
    payload = std::make_shared<rapidjson::Document>();
    std::string reason;
    if (!json::Parse(payload_text, payload.get(), &reason)) {
      std::fprintf(stderr, "ostrik-ui-invoke: payload is not JSON: %s\n", reason.c_str());
      return 2;
    }
  }

  // Tests on a loaded machine give the WSL runs more time than the program's own limits.
  if (const char* scale = std::getenv("OSTRIK_UI_TIME_SCALE")) {
    const double factor = std::strtod(scale, nullptr);
    if (factor > 0) keelstone::ui::wsl::ScaleTimeLimitsForTesting(factor);
  }
  RecordingShell shell(stdout);
  auto* runtime = new Runtime();  // left to the process's end: a tail may still be running
  AppHandle app(shell, *runtime);
  shell.Manage(keelstone::ui::sync_engine::SyncEngineHandle::create());
  if (with_sync_engine) {
    runtime->Spawn(keelstone::ui::sync_engine::run(app));
    if (delay_ms > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
      shell.RunMainLoop([&] { return std::chrono::steady_clock::now() >= until; }, std::chrono::milliseconds(10));
    }
  }
  std::atomic<int> code{-1};
  Invocation invocation{name, payload, "main", std::make_shared<PrintingResponder>(&shell, &code)};
  if (!invoke_handler(app, std::move(invocation))) {
    shell.Line("reject " + json::Quote("Command " + name + " not found"));
    std::fflush(stdout);
    std::_Exit(1);
  }
  shell.RunMainLoop([&] { return code.load() >= 0; }, std::chrono::milliseconds(50));
  if (keep_ms > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(keep_ms);
    shell.RunMainLoop([&] { return std::chrono::steady_clock::now() >= until; }, std::chrono::milliseconds(10));
  }
  std::fflush(stdout);
  std::_Exit(code.load());
}
