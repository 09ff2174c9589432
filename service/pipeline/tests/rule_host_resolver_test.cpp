// test-label: service
#include "service/pipeline/rule_host_resolver.h"

#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include <string>
#include <vector>

namespace keelstone::windows {
namespace {

using applist::Destination;
using applist::Ip;
using applist::NetworkRule;

// Every rule gets the id "r"; only each destination's kind and value are set.
NetworkRule Rule(std::vector<std::pair<Destination::Kind, std::string>> destinations, bool enabled = true) {
  NetworkRule rule;
  rule.id = "r";
  rule.enabled = enabled;
  for (auto& [kind, value] : destinations) {
    Destination destination;
    destination.kind = kind;
    destination.value = value;
    rule.destinations.push_back(destination);
  }
  return rule;
}

constexpr auto kHost = Destination::Kind::host;

// The map is keyed by the literal host name. Names with '*' or '?', empty names, and cidr or ip
// destinations are left out, but disabled rules are included. That gives 3 keys. A name that fails
// to resolve maps to an empty list.
TEST(RuleHostResolver, ResolvesEachDistinctLiteralNameOnce) {
  const std::vector<NetworkRule> rules = {
      Rule({{kHost, "nowhere.invalid"}, {kHost, "localhost"}, {Destination::Kind::cidr, "10.0.0.0/8"}}),
      Rule({{kHost, "nowhere.invalid"}, {kHost, "*.example.com"}, {kHost, "a?.example.com"}, {kHost, ""}}),
      Rule({{kHost, "127.0.0.1"}, {Destination::Kind::ip, "10.0.0.1"}}, /*enabled=*/false),
  };
  // Standard error is captured so the resolver's log lines can be counted.
  testing::internal::CaptureStderr();
  RuleHostResolver resolver;
  const HostAddressMap map = resolver.Resolve(rules);
  const std::string log = testing::internal::GetCapturedStderr();

  ASSERT_EQ(map.size(), 3u);
  EXPECT_TRUE(map.at("nowhere.invalid").empty());
  ASSERT_FALSE(map.at("localhost").empty());
  // localhost may answer with IPv4 and IPv6 addresses, so each answer is checked for a byte count
  // that matches its family.
  for (const Ip& ip : map.at("localhost")) {
    EXPECT_TRUE((ip.family == 4 && ip.bytes.size() == 4) || (ip.family == 6 && ip.bytes.size() == 16));
  }
  // The disabled rule's literal name is resolved too.
  ASSERT_EQ(map.at("127.0.0.1").size(), 1u);
  EXPECT_EQ(FormatIpAddress(map.at("127.0.0.1")[0]), "127.0.0.1");
  // One failure line for the name two rules share.
  const std::string line = "hostname_resolver_v1a: getaddrinfo(nowhere.invalid) failed rc=";
  const size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("example.com"), std::string::npos) << log;
}

// The answer is empty, and the only log line names the text before the NUL with rc EAI_NONAME,
// even though "localhost" alone would resolve.
TEST(RuleHostResolver, NameWithNulIsNeverLookedUp) {
  testing::internal::CaptureStderr();
  const auto answers = ResolveHostname(std::string("localhost\0.evil", 15));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(log, "hostname_resolver_v1a: getaddrinfo(localhost) failed rc=" + std::to_string(EAI_NONAME) + "\n");
}

// Family 4 needs exactly 4 bytes and family 6 exactly 16. Any other count, or any other family,
// gives an empty string.
TEST(RuleHostResolver, FormatIpAddressNeedsTheRightByteCount) {
  struct Case {
    Ip ip;
    std::string text;
  } cases[] = {
      {Ip{"", 4, {192, 168, 0, 1}}, "192.168.0.1"},
      {Ip{"", 6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, "2001:db8::1"},
      {Ip{"", 4, std::vector<uint8_t>(16, 1)}, ""},
      {Ip{"", 6, {1, 2, 3, 4}}, ""},
      {Ip{"", 5, {1, 2, 3, 4}}, ""},
      {Ip{"", 4, {}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatIpAddress(c.ip), c.text);
}

// An empty input returns the 64-bit FNV offset basis unchanged; "a" is one xor-and-multiply step
// from it.
TEST(RuleHostResolver, HashIsFnv1a) {
  EXPECT_EQ(HostNameHash{}(""), static_cast<size_t>(14695981039346656037ULL));
  EXPECT_EQ(HostNameHash{}("a"), static_cast<size_t>(0xaf63dc4c8601ec8cULL));
}

}  // namespace
}  // namespace keelstone::windows
