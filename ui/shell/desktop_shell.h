#pragma once

// What the program's entry needs of a shell form beyond the commands' view (shell.h): making its
// context, starting, running the main loop, and the end of the session.

#include <string>

#include "ui/app_handle.h"
#include "ui/shell/shell.h"

namespace keelstone::ui {

class DesktopShell : public Shell {
 public:
  // On the context thread (large stack): what needs no main thread.
  virtual bool PrepareContext(std::string* error) = 0;
  // On the main thread, before set-up: the windows and what serves them.
  virtual bool Start(std::string* error) = 0;
  virtual void SetApp(const AppHandle& app) = 0;
  // The main loop on the calling thread, until Exit; the exit code.
  virtual int Run() = 0;
  // After the loop: requests still being answered are finished.
  virtual void Shutdown() {}
  // The end of the session: WM_QUERYENDSESSION, then WM_ENDSESSION (TRUE) to every window.
  virtual void Logoff() = 0;
};

}  // namespace keelstone::ui
