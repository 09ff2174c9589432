#pragma once

// The page's command install_wsl_agent: the install on the blocking pool, then, after an
// Installed outcome, the sync engine forgets what it knew of the distribution's agent.

#include <string_view>
#include <utility>
#include <vector>

#include "ui/command_dispatcher.h"

namespace keelstone::ui::wsl_enroll {

// The blocking part: the install's outcome as JSON (it never fails).
std::vector<std::pair<std::string_view, PoolBody>> CommandBodies();

Task<Reply> install_wsl_agent(CommandContext ctx, Args args);

}  // namespace keelstone::ui::wsl_enroll
