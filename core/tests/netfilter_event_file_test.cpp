/*
 * Checks ParseNetfilterJson, which turns one JSON object from an event file into an EventRecord,
 * along with NetfilterRuleHash. A table of malformed inputs fixes the error text for each refusal
 * and shows that a refused parse leaves the record as it was. The Parse helper surrounds member
 * text with the uuid member, leading bytes, whitespace and a trailing newline, then expects
 * success with the error string unchanged. The remaining tests pin down the prefix-to-source
 * split, action renaming, which port, pid and host values are kept, and how a rule id is derived.
 */
#include "core/netfilter_event_file.h"

#include <string>

#include <gtest/gtest.h>

namespace keelstone::netfilter {
namespace {

const std::string kUuid = R"("sysext_event_uuid":"u-1")";

TEST(NetfilterEventFile, RefusalsInTheOrderOfTheTests) {
  // Whole-text checks come first. Empty or blank text, a non-object, content after the object, an
  // unfinished object, and a NUL byte followed by more text all count as invalid JSON.
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid JSON object"},
      {"   ", "invalid JSON object"},
      {"[1]", "invalid JSON object"},
      {R"({"event_type":"x",)" + kUuid + "} {}", "invalid JSON object"},
      {R"({"event_type":"x" )", "invalid JSON object"},
      {R"({"event_type":"x",)" + kUuid + "}" + std::string(1, '\0') + "junk", "invalid JSON object"},
      {"{" + kUuid + "}", "missing event_type"},
      {R"({"event_type":"",)" + kUuid + "}", "missing event_type"},
      {R"({"event_type":5,)" + kUuid + "}", "missing event_type"},
      {R"({})", "missing event_type"},
      {R"({"event_type":"x"})", "missing or empty sysext_event_uuid"},
      {R"({"event_type":"x","sysext_event_uuid":""})", "missing or empty sysext_event_uuid"},
  };
  // A non-string event_type counts as missing, like an empty one. With both members absent,
  // event_type is reported, so it is checked before the uuid.
  for (const auto& [text, message] : cases) {
    EventRecord record;
    record.event_type = "untouched";
    std::string error;
    EXPECT_FALSE(ParseNetfilterJson(text, record, error)) << text;
    EXPECT_EQ(error, message) << text;
    EXPECT_EQ(record.event_type, "untouched");
  }
}

EventRecord Parse(const std::string& members) {
  EventRecord record;
  std::string error = "untouched";
  EXPECT_TRUE(ParseNetfilterJson("\xEF\xBB\xBF {" + kUuid + "," + members + "}\n", record, error)) << members;
  EXPECT_EQ(error, "untouched");
  return record;
}

TEST(NetfilterEventFile, OriginPrefixAndAction) {
  struct Case {
    std::string type, action, want_type, want_source, want_action;
  } cases[] = {
      {"local_network_flow", "allow", "network_flow", "local_network_flow", "logged"},
      {"org_network_flow", "deny", "network_flow", "org_network_flow", "denied"},
      {"local_", "implicit_allow_log", "", "local_", "logged"},
      {"localnet", "Allow", "localnet", "", "Allow"},
      {"network_flow", "", "network_flow", "", ""},
  };
  // A local_ or org_ prefix moves into source and is stripped from event_type, even when nothing
  // follows it. allow and implicit_allow_log become logged and deny becomes denied. Anything else,
  // including "Allow", is kept as given.
  for (const auto& c : cases) {
    const EventRecord r = Parse(R"("event_type":")" + c.type + R"(","action":")" + c.action + "\"");
    EXPECT_EQ(r.event_type, c.want_type);
    EXPECT_EQ(r.source, c.want_source);
    EXPECT_EQ(r.action, c.want_action);
    EXPECT_EQ(r.sysext_event_uuid, "u-1");
    // Every parsed record gets a 20-character timestamp even though the input carries none.
    EXPECT_EQ(r.timestamp.size(), 20u);
  }
}

TEST(NetfilterEventFile, TargetPidAndHostRules) {
  const std::string base = R"("event_type":"flow","remote_ip":"93.184.216.34","proto":"tcp",)";
  struct Case {
    std::string members;
    std::string target;
  } targets[] = {
      {R"("remote_port":443)", "93.184.216.34:443/tcp"},
      {R"("remote_port":0)", ""},
      {R"("remote_port":"443")", ""},
      {R"("remote_port":65536)", ""},
      {R"("remote_port":-3)", ""},
      {R"("remote_port":4.5)", ""},
      {R"("remote_port":443,"remote_port":80)", "93.184.216.34:443/tcp"},
  };
  // A target is built as ip:port/proto only when the port is a JSON integer from 1 to 65535. With
  // a repeated key, the first value wins.
  for (const auto& c : targets) EXPECT_EQ(Parse(base + c.members).target_path, c.target) << c.members;
  // An IPv6 address is joined to the port without brackets.
  EXPECT_EQ(Parse(R"("event_type":"f","remote_ip":"2001:db8::1","proto":"udp","remote_port":53)").target_path,
            "2001:db8::1:53/udp");
  EXPECT_EQ(Parse(R"("event_type":"f","remote_ip":"","proto":"udp","remote_port":53)").target_path, "");

  const std::pair<std::string, int32_t> pids[] = {{"4294967295", -1}, {"17", 17}, {"-1", 0},
                                                 {"4294967296", 0}, {"1.5", 0},   {"\"9\"", 0}};
  // source_pid is read as an unsigned 32-bit number stored in int32_t, so 4294967295 becomes -1.
  // Negative, larger, fractional or quoted values give 0.
  for (const auto& [value, pid] : pids) {
    EXPECT_EQ(Parse(R"("event_type":"f","source_pid":)" + value).pid, pid) << value;
  }

  const std::pair<std::string, std::string> hosts[] = {
      {R"("remote_ip":"93.184.216.34","remote_host":"example.com")", "example.com"},
      {R"("remote_ip":"::1","remote_host":"example.com")", ""},
      {R"("remote_ip":"127.0.0.1","remote_host":"example.com")", ""},
      {R"("remote_ip":"127","remote_host":"example.com")", "example.com"},
      {R"("remote_ip":"10.0.0.1","remote_host":"10.0.0.1")", ""},
      {R"("remote_ip":"10.0.0.1","remote_host":"a:b")", ""},
      {R"("remote_ip":"10.0.0.1","remote_host":"my_host-1")", "my_host-1"},
      {R"("remote_ip":"10.0.0.1","remote_host":")" + std::string(256, 'a') + "\"", ""},
      {R"("remote_ip":"10.0.0.1","remote_host":")" + std::string(255, 'a') + "\"", std::string(255, 'a')},
  };
  for (const auto& [members, host] : hosts) {
    EXPECT_EQ(Parse(R"("event_type":"f",)" + members).remote_host, host) << members;
  }
}

TEST(NetfilterEventFile, RuleIdIsTheLow31BitsOfTheStandardStringHash) {
  // The platform's string hash is this same function: the filter and the agent agree on ids.
  for (const std::string s : {"", "a", "rule-1234", "exactly8", "a longer rule identifier of 33 b"}) {
    EXPECT_EQ(NetfilterRuleHash(s), std::hash<std::string>{}(s)) << s;
  }
  const EventRecord allow = Parse(R"("event_type":"f","action":"allow","matched_rule_id":"rule-7")");
  // Only an allow action sets rule_id, masked to the low 31 bits so the value stays non-negative.
  // implicit_allow_log and deny leave rule_id at 0.
  EXPECT_EQ(allow.rule_id, static_cast<int32_t>(std::hash<std::string>{}("rule-7") & 0x7FFFFFFF));
  EXPECT_NE(allow.rule_id, 0);
  EXPECT_EQ(allow.matched_rule_id, "rule-7");
  EXPECT_EQ(Parse(R"("event_type":"f","action":"implicit_allow_log","matched_rule_id":"rule-7")").rule_id, 0);
  EXPECT_EQ(Parse(R"("event_type":"f","action":"deny")").rule_id, 0);
}

}  // namespace
}  // namespace keelstone::netfilter
