#pragma once

// Little-endian writers for assembling a policy blob by hand from the format's field list, and a
// prefilter table from plain texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/pipeline/prefilter_table.h"

namespace keelstone::windows::test {

struct Bytes {
  std::vector<uint8_t> data;
  void U8(uint8_t v) { data.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  void Zero(size_t n) { data.insert(data.end(), n, 0); }
  // ASCII text as UTF-16LE units followed by one NUL unit.
  void Wide(const char* ascii) {
    for (const char* p = ascii; *p; ++p) U16(static_cast<uint8_t>(*p));
    U16(0);
  }
};

inline PrefilterTable Table(std::vector<std::u16string> texts) {
  PrefilterTable table;
  table.valid = true;
  for (auto& text : texts) table.groups.push_back(PrefilterGroup{std::move(text), {"x"}});
  return table;
}

}  // namespace keelstone::windows::test
