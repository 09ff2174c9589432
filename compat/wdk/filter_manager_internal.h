// Internals of the Filter Manager stand-in shared by its units and the driver registry.
#pragma once

#include <string>
#include <vector>

#include "compat/wdk/io_internal.h"

namespace keelstone::wdk {

// Asked before a driver's unload routine runs: its filter's FilterUnload callback. A refusal
// stops an unload that is not mandatory.
NTSTATUS AskFilterUnload(LoadedDriver* driver, bool mandatory);
// Drops the filters a driver left registered, and counts the names and work items it left;
// adds a line per kind to `problems`.
void CollectFilterLeftovers(LoadedDriver* driver, std::vector<std::string>* problems);
void ResetFilterManager();

}  // namespace keelstone::wdk
