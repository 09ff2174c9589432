// What the drivers' test blob builders share: little-endian field access into a blob being
// written, the UTF-16LE string pool of the exec and file-system policy formats, and the prefilter
// table all three formats end with.
#ifndef OSTRIK_DRIVER_TESTS_KS_BLOB_BYTES_H
#define OSTRIK_DRIVER_TESTS_KS_BLOB_BYTES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace keelstone::drvtest {

inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
inline uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// A blob's bytes with field access, for the builders' blobs that tests poke afterwards.
struct BlobBytes {
  std::vector<uint8_t> bytes;
  void Put32(size_t at, uint32_t v) { drvtest::Put32(bytes, at, v); }
  void Put16(size_t at, uint16_t v) { drvtest::Put16(bytes, at, v); }
  uint32_t Get32(size_t at) const { return drvtest::Get32(bytes, at); }
};

// The string pool: UTF-16LE units, starting with a zero unit so that no string sits at offset 0.
class StringPool {
 public:
  // The byte offset of `s`, stored with a NUL unit after it when `nul`.
  uint32_t Add(const std::u16string& s, bool nul) {
    uint32_t at = static_cast<uint32_t>(bytes_.size());
    for (char16_t c : s) {
      bytes_.push_back(static_cast<uint8_t>(c & 0xFF));
      bytes_.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (nul) bytes_.insert(bytes_.end(), {0, 0});
    return at;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_ = std::vector<uint8_t>(2, 0);
};

// The prefilter table at `at`: per string, 8 bytes of pool offset and length in units.
inline void PutPrefilterRows(std::vector<uint8_t>& b, size_t at, const std::vector<uint32_t>& offsets,
                             const std::vector<uint32_t>& units) {
  for (size_t i = 0; i < offsets.size(); ++i) {
    Put32(b, at + 8 * i, offsets[i]);
    Put32(b, at + 8 * i + 4, units[i]);
  }
}

}  // namespace keelstone::drvtest

#endif
