#pragma once

#include <string>

namespace keelstone {

// Replaces the target's content through "<target>.tmp" (mode 0600, never through a symbolic
// link), fsync and rename, then flushes the folder. Readers see the old or the new file, never a
// mix. Callers serialise writes to one target, since they share the temporary name.
bool AtomicWrite(const std::string& target, const std::string& content);

}  // namespace keelstone
