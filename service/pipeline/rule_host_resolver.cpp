/*
 * Turns the host names in network rules into IP addresses through the system resolver
 * (getaddrinfo) for the network blob compiler. ResolveNetworkRuleHosts gathers the distinct
 * literal host names, calls ResolveHostname for each, and stores every result, empty or not, in a
 * map keyed with the FNV-1a HostNameHash. Failures are written to stderr, and the affected name
 * maps to an empty list. RuleHostResolver wraps the free function behind a virtual method so that
 * another resolver can be substituted.
 */
#include "service/pipeline/rule_host_resolver.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <set>

namespace keelstone::windows {
namespace {

using applist::Destination;
using applist::Ip;

void ReportFailure(const std::string& name, int rc) {
  std::fprintf(stderr, "hostname_resolver_v1a: getaddrinfo(%s) failed rc=%d\n", name.c_str(), rc);
}

}  // namespace

size_t HostNameHash::operator()(const std::string& name) const noexcept {
  // These are the standard 64-bit FNV-1a offset basis and prime. Each byte is XORed in before the
  // multiply, which is what makes this variant FNV-1a.
  uint64_t hash = 14695981039346656037ULL;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return static_cast<size_t>(hash);
}

HostAddressMap ResolveNetworkRuleHosts(const std::vector<applist::NetworkRule>& rules) {
  std::set<std::string> names;
  for (const auto& rule : rules) {
    for (const auto& destination : rule.destinations) {
      if (destination.kind != Destination::Kind::host || destination.value.empty()) continue;
      // A name holding '*' or '?' is a pattern rather than a host, so it gets no map entry at all.
      if (destination.value.find_first_of("*?") != std::string::npos) continue;
      // The std::set removes duplicates, so a name used by several rules is resolved only once, in
      // sorted order.
      names.insert(destination.value);
    }
  }
  HostAddressMap map(8);
  map.max_load_factor(1.0f);
  // Every gathered name gets a map entry even when resolution fails, so a missing key means the
  // name was never gathered.
  for (const auto& name : names) map[name] = ResolveHostname(name);
  return map;
}

std::vector<Ip> ResolveHostname(const std::string& name) {
  std::vector<Ip> out;
  // getaddrinfo would resolve only the text before a NUL, and the compiler would then give those
  // addresses to the whole name.
  if (name.find('\0') != std::string::npos) {
    // No lookup is made for such a name. EAI_NONAME is reported so that the log line reads like
    // any other failed lookup.
    ReportFailure(name, EAI_NONAME);
    return out;
  }
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_flags = 0;
  // AF_UNSPEC asks for both IPv4 and IPv6 answers. The stream/TCP hints keep an address from being
  // returned again for other socket types.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* answers = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &answers);
  if (rc != 0) {
    ReportFailure(name, rc);
    return out;
  }
  for (const addrinfo* answer = answers; answer != nullptr; answer = answer->ai_next) {
    if (answer->ai_addr == nullptr) continue;
    // The 16- and 28-byte minimums are the sizes of sockaddr_in and sockaddr_in6. The memcpy then
    // reads the full structure without relying on the alignment of ai_addr.
    if (answer->ai_family == AF_INET && answer->ai_addrlen >= 16) {
      sockaddr_in v4;
      std::memcpy(&v4, answer->ai_addr, sizeof v4);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&v4.sin_addr);
      out.push_back(Ip{std::string(), 4, std::vector<uint8_t>(bytes, bytes + 4)});
    } else if (answer->ai_family == AF_INET6 && answer->ai_addrlen >= 28) {
      sockaddr_in6 v6;
      std::memcpy(&v6, answer->ai_addr, sizeof v6);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&v6.sin6_addr);
      out.push_back(Ip{std::string(), 6, std::vector<uint8_t>(bytes, bytes + 16)});
    }
  }
  // The list is freed only on the success path. When getaddrinfo fails, no list was allocated.
  freeaddrinfo(answers);
  return out;
}

std::string FormatIpAddress(const Ip& ip) {
  if (ip.family == 4 && ip.bytes.size() == 4) {
    // This buffer, and the 65-byte one below, are larger than the longest text inet_ntop writes
    // for its family.
    char buffer[22] = {};
    in_addr address;
    std::memcpy(&address, ip.bytes.data(), 4);
    return inet_ntop(AF_INET, &address, buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
  }
  if (ip.family == 6 && ip.bytes.size() == 16) {
    char buffer[65] = {};
    in6_addr address;
    std::memcpy(&address, ip.bytes.data(), 16);
    return inet_ntop(AF_INET6, &address, buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
  }
  return std::string();
}

HostAddressMap RuleHostResolver::Resolve(const std::vector<applist::NetworkRule>& rules) {
  // The base class adds nothing beyond the free function. An override can return a fixed map
  // without using the system resolver.
  return ResolveNetworkRuleHosts(rules);
}

}  // namespace keelstone::windows
