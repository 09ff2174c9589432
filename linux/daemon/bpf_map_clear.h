#pragma once

// Emptying a kernel hash map in place, key by key, with a bound per pass.
namespace keelstone {

// Keys one pass visits at most (cleared plus skipped).
inline constexpr int kMapClearBound = 65536;

struct MapClearResult {
  int cleared = 0;
  int skipped = 0;  // deletions that failed with anything but ENOENT
};

// Deletes the keys of the map `fd` (a missing map, fd < 0, is a no-op), logging the first failed
// deletion and, when anything was visited, "BPF: LABEL cleared=N skipped=M".
MapClearResult ClearMap(int fd, const char* label);

}  // namespace keelstone
