#pragma once

#include <string>

namespace keelstone {

// Why a folder must not hold the daemon's state, or empty when it may: the folder must be owned
// by root or the daemon's user and not be writable by group or others, as the control socket's
// folder must, because whoever can write it can plant the files the daemon trusts (its database,
// its local policy) or links in their place. A path that does not name an existing folder is
// not judged here: opening the files in it fails on its own.
std::string StateFolderRefusal(const std::string& folder);

// Checks the folder of `db_path` (the database, the failure state and the local policy file)
// and `state_dir`; logs "Error: refusing state folder PATH: REASON" for the first refused one
// and returns false then.
bool StateFoldersTrusted(const std::string& db_path, const std::string& state_dir);

}  // namespace keelstone
