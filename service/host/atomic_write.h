#pragma once

// The service's way of replacing a file's content so that no reader ever sees a partial file:
// the content goes to "<path>.tmp", created exclusively and never through a reparse point, and
// is then moved over the target. Used by the local policy, the rule library and the install id.
// (The daemon's keelstone::AtomicWrite in core/ is a different routine and stays the daemon's.)

#include <string>

namespace keelstone::windows {

// False when any step fails; the temporary is then removed. A leftover temporary is deleted
// first, and when it cannot be deleted the write fails instead of reusing it.
bool AtomicWrite(const std::string& path, const std::string& content);

}  // namespace keelstone::windows
