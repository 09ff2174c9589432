#pragma once

#include <cstdint>

// FNV-1a over at most the first 64 bytes of a path. The eBPF programs compute the same hash
// to key their maps, so basis, prime and bound must never change on one side alone.
uint32_t HashPath(const char* path);
