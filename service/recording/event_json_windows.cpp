/*
 * Returns the Windows form of the event options, with command lines passed through
 * RedactCommandLine.
 */
#include "service/recording/event_json_windows.h"

#include "service/recording/secret_redaction.h"

namespace keelstone::windows {

EventJsonOptions WindowsEventJsonOptions() {
  EventJsonOptions options;
  options.windows = true;
  options.redact_command_line = [](const std::string& line) { return RedactCommandLine(line); };
  return options;
}

}  // namespace keelstone::windows
