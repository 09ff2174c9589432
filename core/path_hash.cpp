/*
 * Hashes at most the first 64 bytes of a NUL-terminated path with 32-bit FNV-1a.
 */
#include "core/path_hash.h"

uint32_t HashPath(const char* path) {
  constexpr uint32_t kOffsetBasis = 2166136261u;
  constexpr uint32_t kPrime = 16777619u;
  constexpr int kMaxBytes = 64;
  uint32_t hash = kOffsetBasis;
  // Null yields the offset basis, as an empty path does.
  if (path == nullptr) return hash;
  for (int i = 0; i < kMaxBytes && path[i] != '\0'; ++i) {
    hash ^= static_cast<unsigned char>(path[i]);
    hash *= kPrime;
  }
  return hash;
}
