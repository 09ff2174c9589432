/*
 * Validates a DNS query name and pulls the IP addresses out of a results string. Both work only on
 * the text they are given.
 */
#include "service/tracking/dns_answer.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

namespace keelstone::windows {

bool IsValidQueryName(std::wstring_view name) {
  // Only ASCII letters, digits and '-', '.' and '_' pass, so any non-ASCII unit is rejected.
  if (name.empty() || name.size() > kMaxQueryNameUnits) return false;
  for (wchar_t c : name) {
    bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
              c == L'-' || c == L'.' || c == L'_';
    if (!ok) return false;
  }
  return true;
}

std::vector<IpKey> ParseQueryResults(std::wstring_view results) {
  std::vector<IpKey> out;
  size_t start = 0;
  // Using <= lets the text after the last ';' form a final piece. An empty string gives one empty
  // piece, which is then skipped.
  while (start <= results.size()) {
    size_t end = results.find(L';', start);
    if (end == std::wstring_view::npos) end = results.size();
    std::wstring_view piece = results.substr(start, end - start);
    start = end + 1;
    while (!piece.empty() && piece.front() == L' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == L' ') piece.remove_suffix(1);
    if (piece.empty() || piece.substr(0, 5) == L"type:") continue;
    // The piece is copied into a wstring because InetPtonW needs a NUL-terminated string.
    std::wstring text(piece);
    uint8_t v6[16] = {};
    uint8_t v4[4] = {};
    // IPv6 is tried first. A dotted quad is not valid IPv6, so it falls through to the IPv4 parse.
    if (InetPtonW(AF_INET6, text.c_str(), v6) == 1) {
      out.push_back(IpKey::FromV6(v6));
    } else if (InetPtonW(AF_INET, text.c_str(), v4) == 1) {
      out.push_back(IpKey::FromV4(static_cast<uint32_t>(v4[0]) << 24 |
                                  static_cast<uint32_t>(v4[1]) << 16 |
                                  static_cast<uint32_t>(v4[2]) << 8 | v4[3]));
    }
  }
  return out;
}

}  // namespace keelstone::windows
