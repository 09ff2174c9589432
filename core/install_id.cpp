/*
 * Produces and keeps a per-install identifier. Random bytes from the operating system become a
 * lower-case version-4 UUID. GetOrCreateInstallId returns the id already stored at a path when
 * IsValidInstallId accepts it, and otherwise generates a new one and writes it through
 * AtomicWrite. The validator accepts exactly the text the generator prints, so a stored id reads
 * back unchanged.
 */
#include "core/install_id.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/atomic_write.h"

namespace keelstone {

namespace {

bool RandomBytes(unsigned char* bytes, size_t size) {
#ifdef _WIN32
  return BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
#else
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t have = 0;
  // read may return fewer bytes than asked, so it loops; end of file or an error fails the whole
  // call.
  while (have < size) {
    const ssize_t got = read(fd, bytes + have, size - have);
    if (got <= 0) {
      close(fd);
      return false;
    }
    have += static_cast<size_t>(got);
  }
  close(fd);
  return true;
#endif
}

}  // namespace

bool GenerateRandomUuidV4(std::string& out) {
  out.clear();
  unsigned char bytes[16];
  if (!RandomBytes(bytes, sizeof bytes)) return false;
  // Sets the version nibble to 4 (e.g. 0xA7 becomes 0x47), so the text has "4" at position 14.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // Sets the top two bits to 10 (e.g. 0xF3 becomes 0xB3), giving 8, 9, a or b at position 19.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  snprintf(text, sizeof text,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
           bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
           bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  out.assign(text, 36);
  return true;
}

bool IsValidInstallId(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
  }
  if (text[14] != '4') return false;
  const char variant = text[19];
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

std::string GetOrCreateInstallId(const std::string& path) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (IsValidInstallId(content)) return content;
    }
  }
  std::string id;
  if (!GenerateRandomUuidV4(id)) return std::string();
  if (!AtomicWrite(path, id)) return std::string();
  return id;
}

}  // namespace keelstone
