#pragma once

// The blocking bodies of the WSL commands of the command table.

#include <string_view>
#include <utility>
#include <vector>

#include "ui/command_dispatcher.h"

namespace keelstone::ui::wsl {

std::vector<std::pair<std::string_view, PoolBody>> CommandBodies();

}  // namespace keelstone::ui::wsl
