#pragma once

// The command table: the 49 commands of the page, one row each, from one list. A row names the
// command, its JSON arguments, where its body runs, the text of a failed join and the body.

#include <span>
#include <string_view>

#include "ui/command_dispatcher.h"

namespace keelstone::ui {

struct CommandRow {
  std::string_view name;
  Runs runs;
  std::span<const ArgSpec> args;
  UiBody ui_body;      // kUi
  TaskBody task_body;  // kTask; a kPool row's own task, which awaits RunPoolRow (null: RunPoolRow alone)
  // kPool: the failed join's rejection: "{prefix} task panicked: {}" as text, or, with
  // `panic_as_elevation`, CtlError "elevation" with "elevation task panicked: {}".
  const char* panic_prefix;
  bool panic_as_elevation;
};

inline constexpr size_t kCommandCount = 49;

// The row of `name` (matched by length, then the whole name), or null.
const CommandRow* FindCommand(std::string_view name);
std::span<const CommandRow> AllCommands();

// The body that a pool row runs on the blocking pool; rows whose bodies belong to other parts of
// the program answer "{name}: not available in this build" until those are wired here. Tests
// replace a body to reach the join failures; a null body gives the row its own back.
PoolBody PoolBodyOf(std::string_view name);
void SetPoolBody(std::string_view name, PoolBody body);

// Runs a pool row's body on the blocking pool and turns a failed join into the row's text.
Task<Reply> RunPoolRow(const CommandRow& row, CommandContext ctx, Args args);

}  // namespace keelstone::ui
