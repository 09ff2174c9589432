/*
 * Serialises merged network rules, resolved host addresses and the watched-app snapshot into one
 * compact JSON document. Destinations, address lists and watched entries are sorted before
 * writing, and rules keep their merged order. As a result the same inputs always produce
 * byte-identical output.
 */
#include "core/network_state_compiler.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <tuple>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace keelstone::applist {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Also gives the text that destination sorting uses; any kind outside the three named ones prints
// and sorts as "unset".
const char* KindText(Destination::Kind kind) {
  switch (kind) {
    case Destination::Kind::host: return "host";
    case Destination::Kind::cidr: return "cidr";
    case Destination::Kind::ip: return "ip";
    default: return "unset";
  }
}

const char* ProtoText(Destination::Proto proto) {
  switch (proto) {
    case Destination::Proto::tcp: return "tcp";
    case Destination::Proto::udp: return "udp";
    default: return "any";
  }
}

// Kind and protocol compare by their texts, so the order is cidr, host, ip, unset and any, tcp,
// udp. std::string compares bytes as unsigned, a prefix first.
using DestinationKey = std::tuple<std::string, std::string, int32_t, int32_t, std::string>;

DestinationKey MakeKey(const Destination& d) {
  return {KindText(d.kind), d.value, d.port_lo, d.port_hi, ProtoText(d.proto)};
}

void PutString(Writer& w, const std::string& s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }

uint32_t Fnv1a(const std::string& bytes) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

template <typename W>
void EmitRule(W& w, const NetworkRule& rule, const std::map<std::string, std::vector<Ip>>& resolved) {
  w.StartObject();
  w.Key("id");
  PutString(w, rule.id);
  w.Key("action");
  // Anything other than allow prints as "deny", and any source other than org prints as "local".
  w.String(rule.action == RuleAction::allow ? "allow" : "deny");
  w.Key("no_event");
  w.Bool(rule.no_event);
  w.Key("match_loopback");
  w.Bool(rule.match_loopback);
  w.Key("enabled");
  w.Bool(rule.enabled);
  char hash[9];
  // Eight lowercase hex digits of the FNV-1a hash of the rule id; the 9th byte holds snprintf's
  // NUL.
  snprintf(hash, sizeof hash, "%08x", Fnv1a(rule.id));
  w.Key("rule_id_hash");
  w.String(hash);
  w.Key("source");
  w.String(rule.source == AppListSource::org ? "org" : "local");

  std::vector<size_t> order(rule.destinations.size());
  std::iota(order.begin(), order.end(), 0);
  // std::sort is not stable, but destinations with equal keys have the same kind, value, ports and
  // protocol, and so the same ipset. Their output is therefore the same in any order.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return MakeKey(rule.destinations[a]) < MakeKey(rule.destinations[b]);
  });
  w.Key("destinations");
  w.StartArray();
  for (size_t position : order) {
    const Destination& d = rule.destinations[position];
    w.StartObject();
    w.Key("kind");
    w.String(KindText(d.kind));
    w.Key("value");
    PutString(w, d.value);
    if (d.kind == Destination::Kind::host) {
      std::vector<std::string> texts;
      auto it = resolved.find(d.value);
      if (it != resolved.end()) {
        for (const auto& ip : it->second) texts.push_back(ip.text);
      }
      std::sort(texts.begin(), texts.end());
      w.Key("ipset");
      w.StartArray();
      for (const auto& t : texts) PutString(w, t);
      w.EndArray();
    }
    w.Key("port_lo");
    w.Int(d.port_lo);
    w.Key("port_hi");
    w.Int(d.port_hi);
    w.Key("proto");
    w.String(ProtoText(d.proto));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace

std::string NetworkStateCompiler::Compile(const MergedNetworkRules& merged,
                                          const std::map<std::string, std::vector<Ip>>& resolved,
                                          const WatchAppListSnapshot& snapshot, uint64_t version) {
  std::vector<const WatchAppEntry*> watched;
  watched.reserve(snapshot.entries.size());
  for (const auto& [key, entry] : snapshot.entries) watched.push_back(&entry);
  // Ordered by pid, then task_cookie; the snapshot's map key plays no part.
  std::sort(watched.begin(), watched.end(), [](const WatchAppEntry* a, const WatchAppEntry* b) {
    return std::tie(a->pid, a->task_cookie) < std::tie(b->pid, b->task_cookie);
  });

  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  w.Key("version");
  w.Uint64(version);
  // An empty default action omits the key rather than writing "".
  if (!merged.default_action.empty()) {
    w.Key("default_action");
    PutString(w, merged.default_action);
  }
  w.Key("rules");
  w.StartArray();
  for (const auto& rule : merged.rules) EmitRule(w, rule, resolved);
  w.EndArray();
  w.Key("watchAppList");
  w.StartArray();
  for (const WatchAppEntry* entry : watched) {
    w.StartObject();
    w.Key("pid");
    w.Uint(entry->pid);
    w.Key("task_cookie");
    w.Uint(entry->task_cookie);
    w.Key("ancestor_root");
    PutString(w, entry->ancestor_root);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace keelstone::applist
