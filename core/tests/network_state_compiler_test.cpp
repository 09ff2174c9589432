/*
 * Checks that NetworkStateCompiler::Compile turns merged network rules, resolved host addresses
 * and a watch-app snapshot into one exact JSON text. It also checks that the host extractors pick
 * the names the resolver is asked for. The golden test runs the extractor, the resolver and the
 * compiler in the daemon's order. Its expected ipset is therefore built from whatever the system
 * resolver returns for localhost, not from fixed addresses.
 */
#include "core/network_state_compiler.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "core/hostname_resolver.h"
#include "core/network_rule_host_set.h"

namespace keelstone::applist {
namespace {

// Builds a destination whose ports default to zero and protocol to any. The zero/zero pair is what
// the expected texts print for a destination given no ports.
Destination Dest(Destination::Kind kind, const std::string& value, int lo = 0, int hi = 0,
                 Destination::Proto proto = Destination::Proto::any) {
  Destination d;
  d.kind = kind;
  d.value = value;
  d.port_lo = lo;
  d.port_hi = hi;
  d.proto = proto;
  return d;
}

// With no rules, no default action and no watched apps, the document keeps the version and both
// arrays but leaves out default_action altogether.
TEST(NetworkStateCompiler, EmptyInputs) {
  EXPECT_EQ(NetworkStateCompiler::Compile(MergedNetworkRules{}, {}, WatchAppListSnapshot{}, 1),
            "{\"version\":1,\"rules\":[],\"watchAppList\":[]}");
}

TEST(NetworkStateCompiler, GoldenDocumentWithRealResolution) {
  using K = Destination::Kind;
  using P = Destination::Proto;
  NetworkRule org;
  org.id = "org-1";
  org.action = RuleAction::deny;
  // The expected text lists these in another order: the cidr first, then the two localhost hosts
  // with proto any before udp, then the unresolved host, then the ip.
  org.source = AppListSource::org;
  org.destinations = {Dest(K::ip, "192.0.2.1"), Dest(K::host, "localhost", 443, 443, P::udp),
                      Dest(K::cidr, "10.0.0.0/8"), Dest(K::host, "localhost", 443, 443, P::any),
                      Dest(K::host, "nonexistent.invalid")};
  NetworkRule local;
  // This rule tests the defaults and the escaping with an empty id, a disabled rule and a value
  // holding a quote and a newline. Its action is never set and prints as allow, and the quote and
  // newline come out escaped.
  local.id = "";
  local.enabled = false;
  local.no_event = true;
  local.match_loopback = true;
  local.source = AppListSource::vendor;
  local.destinations = {Dest(K::unset, "odd\"\n")};

  MergedNetworkRules merged;
  merged.default_action = "deny";
  merged.rules = {org, local};

  // Resolve through the real system resolver, as the daemon does.
  SystemDnsResolver dns;
  HostnameResolver resolver(&dns, nullptr);
  // SetHosts must come before ResolveNow so the resolver knows which names to look up. The at()
  // below throws if the result has no localhost key, which fails the test.
  resolver.SetHosts(ExtractHostsFromRules(merged.rules));
  const auto resolved = resolver.ResolveNow();
  std::vector<std::string> localhost;
  for (const auto& ip : resolved.at("localhost")) localhost.push_back("\"" + ip.text + "\"");
  ASSERT_FALSE(localhost.empty());
  // Sorting the quoted texts gives the same order as sorting the bare addresses. Each one shares
  // the leading quote, and the closing quote sorts below every digit, dot, colon and letter. The
  // compiler's ipset is expected in that byte order.
  std::sort(localhost.begin(), localhost.end());
  std::string ipset;
  for (const auto& t : localhost) ipset += (ipset.empty() ? "" : ",") + t;

  WatchAppListSnapshot snapshot;
  auto add = [&](uint32_t pid, uint32_t cookie, const char* root) {
    WatchAppEntry e;
    e.pid = pid;
    e.task_cookie = cookie;
    e.ancestor_root = root;
    // Entries are keyed by pid and cookie, and the expected list is ordered by pid, then cookie.
    // So (3,1) comes before (3,5) though it was added later, and pid 4294967295 is printed as an
    // unsigned number.
    snapshot.entries[WatchEntryKey(pid, cookie)] = e;
  };
  add(7, 9, "claude");
  add(3, 5, "codex");
  add(3, 1, "codex");
  add(4294967295u, 0, "cursor");

  const std::string expected =
      "{\"version\":42,\"default_action\":\"deny\",\"rules\":["
      "{\"id\":\"org-1\",\"action\":\"deny\",\"no_event\":false,\"match_loopback\":false,\"enabled\":true,"
      "\"rule_id_hash\":\"" +
      [] {
        // Computes the 32-bit FNV-1a hash of the id and prints it as eight lowercase hex digits.
        // For the empty id the loop never runs, which is why the second rule expects the starting
        // value 811c9dc5.
        uint32_t h = 2166136261u;
        for (unsigned char c : std::string("org-1")) h = (h ^ c) * 16777619u;
        char buf[9];
        snprintf(buf, sizeof buf, "%08x", h);
        return std::string(buf);
      }() +
      "\",\"source\":\"org\",\"destinations\":["
      "{\"kind\":\"cidr\",\"value\":\"10.0.0.0/8\",\"port_lo\":0,\"port_hi\":0,\"proto\":\"any\"},"
      "{\"kind\":\"host\",\"value\":\"localhost\",\"ipset\":[" +
      ipset +
      "],\"port_lo\":443,\"port_hi\":443,\"proto\":\"any\"},"
      "{\"kind\":\"host\",\"value\":\"localhost\",\"ipset\":[" +
      ipset +
      "],\"port_lo\":443,\"port_hi\":443,\"proto\":\"udp\"},"
      "{\"kind\":\"host\",\"value\":\"nonexistent.invalid\",\"ipset\":[],\"port_lo\":0,\"port_hi\":0,\"proto\":\"any\"},"
      "{\"kind\":\"ip\",\"value\":\"192.0.2.1\",\"port_lo\":0,\"port_hi\":0,\"proto\":\"any\"}]},"
      "{\"id\":\"\",\"action\":\"allow\",\"no_event\":true,\"match_loopback\":true,\"enabled\":false,"
      "\"rule_id_hash\":\"811c9dc5\",\"source\":\"local\",\"destinations\":["
      "{\"kind\":\"unset\",\"value\":\"odd\\\"\\n\",\"port_lo\":0,\"port_hi\":0,\"proto\":\"any\"}]}],"
      "\"watchAppList\":[{\"pid\":3,\"task_cookie\":1,\"ancestor_root\":\"codex\"},"
      "{\"pid\":3,\"task_cookie\":5,\"ancestor_root\":\"codex\"},"
      "{\"pid\":7,\"task_cookie\":9,\"ancestor_root\":\"claude\"},"
      "{\"pid\":4294967295,\"task_cookie\":0,\"ancestor_root\":\"cursor\"}]}";
  EXPECT_EQ(NetworkStateCompiler::Compile(merged, resolved, snapshot, 42), expected);
}

TEST(NetworkStateCompiler, IpsetIsSortedByBytesWithDuplicatesAndExactHostLookup) {
  NetworkRule rule;
  rule.id = "r";
  // The two hosts differ only in case. The resolved map is looked up by the exact text, so only
  // the lowercase one finds its addresses.
  rule.destinations = {Dest(Destination::Kind::host, "Example.com"), Dest(Destination::Kind::host, "example.com")};
  MergedNetworkRules merged;
  merged.rules = {rule};
  std::map<std::string, std::vector<Ip>> resolved = {
      {"example.com", {{"10.0.0.2", 2}, {"10.0.0.10", 2}, {"10.0.0.2", 2}}}};
  const std::string doc = NetworkStateCompiler::Compile(merged, resolved, WatchAppListSnapshot{}, 0);
  EXPECT_NE(doc.find("\"value\":\"Example.com\",\"ipset\":[]"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"value\":\"example.com\",\"ipset\":[\"10.0.0.10\",\"10.0.0.2\",\"10.0.0.2\"]"),
            std::string::npos)
      << doc;
}

TEST(NetworkRuleHostSet, HostsOnceInByteOrderCaseKept) {
  NetworkRule a, b;
  // The empty host and the cidr are dropped. B.example and b.example are both kept because names
  // are compared byte for byte, and the set puts capitals first.
  a.destinations = {Dest(Destination::Kind::host, "B.example"), Dest(Destination::Kind::host, ""),
                    Dest(Destination::Kind::cidr, "10.0.0.0/8")};
  // Hosts of a disabled rule are still extracted.
  b.enabled = false;
  b.destinations = {Dest(Destination::Kind::host, "b.example"), Dest(Destination::Kind::host, "B.example")};
  EXPECT_EQ(ExtractHostsFromRules({a, b}), (std::set<std::string>{"B.example", "b.example"}));
  LocalPolicy policy;
  // An empty slot adds no hosts, so the policy form gives the same set as the rule form.
  policy.network_rules.push_back(LocalPolicy::NetworkSlot{});
  policy.network_rules.push_back(b);
  EXPECT_EQ(ExtractHostsFromPolicy(policy), (std::set<std::string>{"B.example", "b.example"}));
}

}  // namespace
}  // namespace keelstone::applist
