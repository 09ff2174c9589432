// Version resources: the RT_VERSION resource of a PE image (the first name and language under
// the type), and VerQueryValueW's walk through its blocks. The block the caller gets holds the
// resource as stored (UTF-16), followed by room where string values are widened to this
// platform's WCHAR, each at a place of its own, so earlier answers stay valid.
#include <windows.h>
#include <winver.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "compat/win32/fault_injection.h"

namespace {

constexpr uint32_t kRtVersion = 16;
// Reading stops once the image passes this size, so at most one 64 KiB chunk beyond it is held,
// and that truncated image is still parsed.
constexpr size_t kLargestImage = 256u * 1024 * 1024;

// These little-endian reads yield 0 past the end of the buffer instead of failing, so a truncated
// header reads as zeros and is caught by the later checks on magic, counts or bounds.
uint16_t U16(const std::vector<uint8_t>& b, size_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
                                                    (static_cast<uint32_t>(b[at + 3]) << 24))
                            : 0;
}

std::optional<std::vector<uint8_t>> ReadWholeFile(LPCWSTR path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
      CloseHandle(file);
      return std::nullopt;
    }
    if (got == 0) break;
    data.insert(data.end(), chunk, chunk + got);
    if (data.size() > kLargestImage) break;
  }
  CloseHandle(file);
  return data;
}

struct Section {
  uint32_t virtual_address, virtual_size, raw_offset, raw_size;
};

// The RT_VERSION resource's bytes, or none (last error set).
std::optional<std::vector<uint8_t>> VersionResource(LPCWSTR path) {
  std::optional<std::vector<uint8_t>> image = ReadWholeFile(path);
  if (!image) return std::nullopt;
  const std::vector<uint8_t>& b = *image;
  auto bad = [] {
    SetLastError(ERROR_BAD_FORMAT);
    return std::optional<std::vector<uint8_t>>();
  };
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return bad();
  const uint32_t pe = U32(b, 0x3C);
  // The PE signature and the 20-byte file header must fit. The section count sits at offset 6 of
  // that header and the optional header's size at offset 20.
  if (static_cast<uint64_t>(pe) + 24 > b.size() || std::memcmp(&b[pe], "PE\0\0", 4) != 0) return bad();
  const uint16_t sections = U16(b, pe + 6);
  const uint16_t optional_size = U16(b, pe + 20);
  const size_t optional = pe + 24;
  const uint16_t magic = U16(b, optional);
  // Magic 0x20b selects the wider optional header, whose data directories start at 112 instead of
  // 96 with their count just before them. The resource directory is entry 2, at eight bytes per
  // entry.
  const size_t directories = optional + (magic == 0x20b ? 112 : 96);
  const uint32_t directory_count = U32(b, optional + (magic == 0x20b ? 108 : 92));
  if ((magic != 0x10b && magic != 0x20b) || directory_count < 3) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return std::nullopt;
  }
  const uint32_t resource_rva = U32(b, directories + 2 * 8);
  std::vector<Section> table;
  const size_t first_section = optional + optional_size;
  for (uint16_t i = 0; i < sections; ++i) {
    const size_t at = first_section + 40u * i;
    if (at + 40 > b.size()) return bad();
    table.push_back({U32(b, at + 12), U32(b, at + 8), U32(b, at + 20), U32(b, at + 16)});
  }
  // Maps an RVA to a file offset through the section holding it, and only within that section's
  // raw data; e.g. a section at RVA 0x2000 stored at 0x600 maps RVA 0x2010 to 0x610.
  auto offset_of = [&](uint32_t rva) -> std::optional<size_t> {
    for (const Section& s : table) {
      const uint32_t span = s.virtual_size > s.raw_size ? s.virtual_size : s.raw_size;
      if (rva >= s.virtual_address && rva - s.virtual_address < span && rva - s.virtual_address < s.raw_size) {
        return static_cast<size_t>(s.raw_offset) + (rva - s.virtual_address);
      }
    }
    return std::nullopt;
  };
  const std::optional<size_t> root = resource_rva == 0 ? std::nullopt : offset_of(resource_rva);
  if (!root) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return std::nullopt;
  }
  // Three levels: type, name, language. At the first level the entry with id RT_VERSION; below
  // it the first entry.
  size_t directory = *root;
  for (int level = 0; level < 3; ++level) {
    // Each directory has a 16-byte header whose last two u16 values count its named and id
    // entries. The 8-byte entries follow that header, each holding the name first and then the
    // offset.
    const uint16_t named = U16(b, directory + 12);
    const uint16_t ids = U16(b, directory + 14);
    const size_t count = static_cast<size_t>(named) + ids;
    std::optional<uint32_t> target;
    for (size_t i = 0; i < count; ++i) {
      const size_t entry = directory + 16 + 8 * i;
      if (entry + 8 > b.size()) return bad();
      const uint32_t name = U32(b, entry);
      if (level == 0 && name != kRtVersion) continue;
      target = U32(b, entry + 4);
      break;
    }
    if (!target) {
      SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
      return std::nullopt;
    }
    // The high bit of an entry's offset marks a subdirectory, and the rest of the offset is
    // relative to the resource root, not to the current directory.
    const bool subdirectory = (*target & 0x80000000u) != 0;
    const size_t next = *root + (*target & 0x7FFFFFFFu);
    if (level < 2) {
      if (!subdirectory || next + 16 > b.size()) return bad();
      directory = next;
      continue;
    }
    // The third level must point to a data entry holding an RVA and a size; that data must lie
    // inside the image and cover at least the 6-byte block header.
    if (subdirectory || next + 16 > b.size()) return bad();
    const uint32_t data_rva = U32(b, next);
    const uint32_t data_size = U32(b, next + 4);
    const std::optional<size_t> data = offset_of(data_rva);
    if (!data || *data + data_size > b.size() || data_size < 6) return bad();
    return std::vector<uint8_t>(b.begin() + static_cast<long>(*data), b.begin() + static_cast<long>(*data + data_size));
  }
  return bad();
}

size_t Align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// One block of the tree: [length, value length, type, key (UTF-16, NUL), pad, value, pad,
// children].
struct Block {
  size_t begin = 0, end = 0;
  std::u16string key;
  size_t value = 0;
  size_t value_length = 0;  // as stored: bytes for binary values, characters for text
  bool text = false;
  size_t children = 0;
};

// Returns offsets into `data`, with padding aligned relative to `at`. For a block at 0 keyed
// VS_VERSION_INFO (15 units), the key's NUL sits at 36, the value starts at Align4(38) = 40, and a
// 52-byte binary value puts the children at 92.
std::optional<Block> ReadBlock(const uint8_t* data, size_t limit, size_t at) {
  if (at + 6 > limit) return std::nullopt;
  auto u16 = [&](size_t p) { return static_cast<uint16_t>(data[p] | (data[p + 1] << 8)); };
  Block block;
  block.begin = at;
  const size_t length = u16(at);
  if (length < 6 || at + length > limit) return std::nullopt;
  block.end = at + length;
  block.value_length = u16(at + 2);
  block.text = u16(at + 4) == 1;
  size_t p = at + 6;
  while (p + 2 <= block.end && u16(p) != 0) {
    block.key.push_back(static_cast<char16_t>(u16(p)));
    p += 2;
  }
  if (p + 2 > block.end) return std::nullopt;
  p = Align4(p + 2 - at) + at;
  block.value = p;
  const size_t value_bytes = block.text ? block.value_length * 2 : block.value_length;
  if (block.value + value_bytes > block.end) return std::nullopt;
  block.children = Align4(block.value + value_bytes - at) + at;
  return block;
}

bool KeyEquals(const std::u16string& key, const std::wstring& part) {
  if (key.size() != part.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    wchar_t a = static_cast<wchar_t>(key[i]);
    wchar_t c = part[i];
    if (a >= L'A' && a <= L'Z') a = static_cast<wchar_t>(a - L'A' + L'a');
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (a != c) return false;
  }
  return true;
}

}  // namespace

// Sizes the block that VerQueryValueW needs, returning 0 with VersionResource's last error on
// failure. E.g. a 1000-byte resource with a 4-byte WCHAR needs 1000 + 500 * 4 + 4 = 3004 bytes.
extern "C" DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
  if (lpdwHandle != nullptr) *lpdwHandle = 0;
  if (lptstrFilename == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::optional<std::vector<uint8_t>> resource = VersionResource(lptstrFilename);
  if (!resource) return 0;
  // The resource, then room for every UTF-16 unit widened to a WCHAR.
  return static_cast<DWORD>(Align4(resource->size()) + resource->size() / 2 * sizeof(WCHAR) + sizeof(WCHAR));
}

extern "C" BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
  if (lptstrFilename == nullptr || lpData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::optional<std::vector<uint8_t>> resource = VersionResource(lptstrFilename);
  if (!resource) return FALSE;
  // The whole buffer is zeroed first, so the room behind the resource starts empty; a buffer
  // shorter than the resource gets a truncated copy.
  std::memset(lpData, 0, dwLen);
  std::memcpy(lpData, resource->data(), resource->size() < dwLen ? resource->size() : dwLen);
  return TRUE;
}

extern "C" BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, unsigned int* puLen) {
  if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr || puLen == nullptr) return FALSE;
  auto* data = static_cast<uint8_t*>(const_cast<void*>(pBlock));
  // The root block's own first u16, its length, bounds every read, and the widening room begins
  // right after that length rounded up to 4.
  const size_t limit = static_cast<size_t>(data[0] | (data[1] << 8));
  std::optional<Block> block = ReadBlock(data, limit, 0);
  if (!block) return FALSE;
  const std::wstring path(lpSubBlock);
  size_t at = 0;
  // Splits the path at backslashes and skips empty parts, so "\" or "" stays at the root and
  // returns the root's own value. Each part descends to the first child whose key matches.
  while (at < path.size()) {
    while (at < path.size() && path[at] == L'\\') ++at;
    if (at >= path.size()) break;
    size_t end = path.find(L'\\', at);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring part = path.substr(at, end - at);
    at = end;
    std::optional<Block> found;
    for (size_t child = block->children; child < block->end;) {
      std::optional<Block> candidate = ReadBlock(data, block->end, child);
      // A child that fails to parse ends the search among its siblings, so a malformed entry hides
      // any siblings that follow it.
      if (!candidate) break;
      if (KeyEquals(candidate->key, part)) {
        found = candidate;
        break;
      }
      child = Align4(candidate->end);
    }
    if (!found) return FALSE;
    block = found;
  }
  // A block whose value length is 0 fails the query even when its key was found.
  if (block->value_length == 0) return FALSE;
  if (!block->text) {
    *lplpBuffer = data + block->value;
    *puLen = static_cast<unsigned int>(block->value_length);
    return TRUE;
  }
  // Widened into the room behind the resource, at the place that matches the value's own.
  auto* wide = reinterpret_cast<WCHAR*>(data + Align4(limit)) + block->value / 2;
  for (size_t i = 0; i < block->value_length; ++i) {
    const size_t p = block->value + 2 * i;
    wide[i] = static_cast<WCHAR>(data[p] | (data[p + 1] << 8));
  }
  *lplpBuffer = wide;
  *puLen = static_cast<unsigned int>(block->value_length);
  return TRUE;
}
