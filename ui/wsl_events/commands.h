#pragma once

// The page's commands of the WSL event mirror: wsl_sync_now, wsl_sync_status, get_wsl_events.

#include <string_view>
#include <utility>
#include <vector>

#include "ui/command_dispatcher.h"

namespace keelstone::ui::wsl_events {

// The blocking parts, by command name (wsl_sync_now: the registry walk and its checks, which
// answer the registered name as a JSON string).
std::vector<std::pair<std::string_view, PoolBody>> CommandBodies();

Task<Reply> wsl_sync_now(CommandContext ctx, Args args);
Task<Reply> wsl_sync_status(CommandContext ctx, Args args);
Task<Reply> get_wsl_events(CommandContext ctx, Args args);

}  // namespace keelstone::ui::wsl_events
