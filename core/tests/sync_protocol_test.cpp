// test-label: cloud
#include "core/sync_protocol.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/sync_timing.h"

namespace keelstone {
namespace {

// The nine identity and version keys are written even when empty or zero, followed by the default
// capability; the default of every optional member leaves that member out.
constexpr char kDefaultBody[] =
    "{\"device_uid\":\"\",\"policy_version\":0,\"override_version\":0,\"hostname\":\"\",\"os\":\"\","
    "\"os_version\":\"\",\"arch\":\"\",\"ip\":\"\",\"agent_version\":\"\","
    "\"policy_capabilities\":[\"network_acl_slot_v1\"]}";

// ToJSON also sets the two *_sent flags, which are false here because both embedded texts are
// empty.
TEST(SyncPolicyRequest, DefaultWritesTheNineKeysAndTheCapability) {
  SyncPolicyRequest request;
  EXPECT_EQ(request.ToJSON(), kDefaultBody);
  EXPECT_FALSE(request.last_update_result_sent);
  EXPECT_FALSE(request.raw_pull_result_sent);
}

// Fixes the full key order. Embedded texts are rewritten compactly, and the self-update fields are
// grouped because self_update_version is nonzero. installed_artifact_id 0 is dropped while
// pending_event_count 0 is kept, and both flags turn true.
TEST(SyncPolicyRequest, GoldenLinuxDaemonRequest) {
  SyncPolicyRequest r;
  r.device_uid = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
  r.policy_version = 7;
  r.override_version = 2;
  r.hostname = "dev-box";
  r.os = "Linux";
  r.os_version = "6.1.0-18-amd64";
  r.arch = "x86_64";
  r.ip = "192.0.2.10,2001:db8::1";
  r.agent_version = "1.1.0";
  r.last_update_result = "{ \"ok\" : true, \"version\" : \"1.1.0\" }";
  r.raw_pull_result = "{\"request_uid\":\"rp-1\",\"status\":\"done\",\"rows\":12}";
  r.bpf_health =
      "{\"tier\":\"full\",\"exhaustion\":{\"pid_monitored\":0},\"capacity\":{\"pid_monitored\":4096}}";
  r.self_update_version = 1;
  r.install_method = "dpkg";
  r.verifier = "gpgv";
  r.keyring_gen = 1;
  r.rollback_protocol = "dual-artifact";
  r.installed_artifact_id = 0;
  r.pending_event_count = 0;
  r.pending_rollup_count = 3;
  r.wait_seconds = 30;
  EXPECT_EQ(r.ToJSON(),
            "{\"device_uid\":\"6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f\",\"policy_version\":7,"
            "\"override_version\":2,\"hostname\":\"dev-box\",\"os\":\"Linux\","
            "\"os_version\":\"6.1.0-18-amd64\",\"arch\":\"x86_64\","
            "\"ip\":\"192.0.2.10,2001:db8::1\",\"agent_version\":\"1.1.0\","
            "\"last_update_result\":{\"ok\":true,\"version\":\"1.1.0\"},"
            "\"raw_pull_result\":{\"request_uid\":\"rp-1\",\"status\":\"done\",\"rows\":12},"
            "\"bpf_health\":{\"tier\":\"full\",\"exhaustion\":{\"pid_monitored\":0},"
            "\"capacity\":{\"pid_monitored\":4096}},"
            "\"self_update_capabilities\":{\"version\":1,\"install_method\":\"dpkg\","
            "\"verifier\":\"gpgv\",\"keyring_gen\":1,\"rollback_protocol\":\"dual-artifact\"},"
            "\"policy_capabilities\":[\"network_acl_slot_v1\"],\"pending_event_count\":0,"
            "\"pending_rollup_count\":3,\"wait_seconds\":30}");
  EXPECT_TRUE(r.last_update_result_sent);
  EXPECT_TRUE(r.raw_pull_result_sent);
}

// override_version 0 and the empty ip stay because they are among the nine fixed keys;
// instance_id, protection, the console user fields and boot_time come after wait_seconds.
TEST(SyncPolicyRequest, GoldenWindowsServiceRequest) {
  SyncPolicyRequest r;
  r.device_uid = "dev-1";
  r.policy_version = 3;
  r.hostname = "WS01.corp.example";
  r.os = "windows";
  r.os_version = "10.0";
  r.arch = "x86_64";
  r.agent_version = "2.4.1";
  r.instance_id = "inst-9";
  ProtectionReport p;
  // State codes here: 0 is on with no reason, 1 with an empty reason is off with reason other, and
  // 2 is not_available with its given reason.
  p.exec = {0, ""};
  p.file = {1, ""};
  p.network = {2, "not_installed"};
  p.learning = true;
  p.break_glass = false;
  r.protection = p;
  // Leading and trailing whitespace is trimmed and the backslash is doubled; serial_number and
  // model trim to empty and are left out of the body.
  r.console_user = "  CORP\\alice\t";
  r.console_user_upn = "alice@corp.example";
  r.serial_number = "\n";
  r.model = "   ";
  r.boot_time = 1765950000;
  r.wait_seconds = 10;
  EXPECT_EQ(r.ToJSON(),
            "{\"device_uid\":\"dev-1\",\"policy_version\":3,\"override_version\":0,"
            "\"hostname\":\"WS01.corp.example\",\"os\":\"windows\",\"os_version\":\"10.0\","
            "\"arch\":\"x86_64\",\"ip\":\"\",\"agent_version\":\"2.4.1\","
            "\"policy_capabilities\":[\"network_acl_slot_v1\"],\"wait_seconds\":10,"
            "\"instance_id\":\"inst-9\",\"protection\":{\"planes\":{"
            "\"exec\":{\"state\":\"on\"},\"file\":{\"state\":\"off\",\"reason\":\"other\"},"
            "\"network\":{\"state\":\"not_available\",\"reason\":\"not_installed\"}},"
            "\"mode\":\"learning\",\"break_glass\":false},"
            "\"console_user\":\"CORP\\\\alice\",\"console_user_upn\":\"alice@corp.example\","
            "\"boot_time\":1765950000}");
}

// Code 3 maps to not_used and code 7 to off, and neither writes the given reason; code 1 with a
// nonempty reason keeps it instead of other. With learning unset, mode is enforce.
TEST(SyncPolicyRequest, PlaneStatesAndReasons) {
  SyncPolicyRequest r;
  ProtectionReport p;
  p.exec = {3, "ignored"};
  p.file = {7, "ignored"};
  p.network = {1, "driver_error"};
  r.protection = p;
  const std::string body = r.ToJSON();
  EXPECT_NE(body.find("\"exec\":{\"state\":\"not_used\"}"), std::string::npos) << body;
  EXPECT_NE(body.find("\"file\":{\"state\":\"off\"}"), std::string::npos) << body;
  EXPECT_NE(body.find("\"network\":{\"state\":\"off\",\"reason\":\"driver_error\"}"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\"mode\":\"enforce\""), std::string::npos);
}

// last_update_result may be any one JSON value, but raw_pull_result must be an object, so [] is
// refused. Blank text, an unfinished object and trailing text are refused too; a refused text is
// left out and its flag is false.
TEST(SyncPolicyRequest, EmbeddedTextsAreSentOnlyWhenTheyParse) {
  struct Case {
    const char* last_update_result;
    const char* raw_pull_result;
    bool update_sent;
    bool pull_sent;
    const char* expect_fragment;
  } cases[] = {
      {"42", "", true, false, "\"last_update_result\":42,"},
      {"   ", "[]", false, false, "\"agent_version\":\"\",\"policy_capabilities\""},
      {"{\"ok\":", "{\"a\":1} x", false, false, "\"agent_version\":\"\",\"policy_capabilities\""},
      {"\"done\"", "{ \"b\" : [1, 2] }", true, true,
       "\"last_update_result\":\"done\",\"raw_pull_result\":{\"b\":[1,2]},"},
  };
  for (const auto& c : cases) {
    SyncPolicyRequest r;
    r.last_update_result = c.last_update_result;
    r.raw_pull_result = c.raw_pull_result;
    r.bpf_health = "[1]";  // not an object: never sent
    const std::string body = r.ToJSON();
    EXPECT_EQ(r.last_update_result_sent, c.update_sent) << c.last_update_result;
    EXPECT_EQ(r.raw_pull_result_sent, c.pull_sent) << c.raw_pull_result;
    EXPECT_NE(body.find(c.expect_fragment), std::string::npos) << body;
    EXPECT_EQ(body.find("bpf_health"), std::string::npos);
  }
  // The flags describe the last call only.
  SyncPolicyRequest r;
  r.last_update_result = "1";
  r.ToJSON();
  EXPECT_TRUE(r.last_update_result_sent);
  r.last_update_result = "";
  r.ToJSON();
  EXPECT_FALSE(r.last_update_result_sent);
}

// Traced: an empty capability list drops its key, installed_artifact_id 1 is written,
// pending_event_count -1 and wait_seconds -5 are dropped, pending_rollup_count 0 is kept, and
// self_update_version 0 drops the whole self-update group.
TEST(SyncPolicyRequest, CountsAndIdentifiersFollowTheirOmissionRules) {
  SyncPolicyRequest r;
  r.policy_capabilities.clear();
  r.installed_artifact_id = 1;
  r.pending_event_count = -1;
  r.pending_rollup_count = 0;
  r.wait_seconds = -5;
  r.self_update_version = 0;
  const std::string body = r.ToJSON();
  EXPECT_NE(body.find("\"agent_version\":\"\",\"installed_artifact_id\":1,\"pending_rollup_count\":0}"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("policy_capabilities"), std::string::npos);
  EXPECT_EQ(body.find("pending_event_count"), std::string::npos);
  EXPECT_EQ(body.find("wait_seconds"), std::string::npos);
}

TEST(SyncPolicyRequest, StringsAreEscapedAndCutAtNul) {
  SyncPolicyRequest r;
  r.hostname = std::string("a\"b\\c\td\x01\x1f\xc3\xa9/", 12);
  // The embedded NUL ends the value, so only three of the seven bytes are written.
  r.device_uid = std::string("abc\0def", 7);
  const std::string body = r.ToJSON();
  EXPECT_NE(body.find("\"hostname\":\"a\\\"b\\\\c\\td\\u0001\\u001F\xc3\xa9/\""), std::string::npos)
      << body;
  EXPECT_NE(body.find("\"device_uid\":\"abc\""), std::string::npos) << body;
}

// Refused: blank input, a non-object top level, an unfinished object, a second value, a trailing
// comma and a comment. The preset status and has_policy show that members are reset even when
// parsing fails.
TEST(SyncPolicyResponse, RejectsWhatIsNotAnObjectAndKeepsOnlyDefaults) {
  for (const char* text : {"", "   ", "[]", "null", "42", "{", "{} {}", "{\"a\":1,}", "/*c*/{}"}) {
    SyncPolicyResponse r;
    r.status = 5;
    r.has_policy = true;
    EXPECT_FALSE(r.ParseFromJSON(text)) << text;
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.has_policy);
  }
  SyncPolicyResponse r;
  EXPECT_FALSE(r.ParseFromJSON(nullptr));
  // Whitespace around the object, CR and LF included, is accepted.
  EXPECT_TRUE(r.ParseFromJSON(" \r\n{}\t"));
  EXPECT_FALSE(r.has_policy);
  EXPECT_FALSE(r.has_override);
}

// Nested parts are kept as compact JSON text, including an empty file_acl and a network_acl that
// holds null.
TEST(SyncPolicyResponse, ReadsEveryPart) {
  SyncPolicyResponse r;
  ASSERT_TRUE(r.ParseFromJSON(R"({
    "status": 3,
    "policy": {"version": 12, "process_acl": {"rules": [ 1, 2 ]}, "file_acl": {},
               "agent_settings": {"heartbeat_interval": 45}, "network_acl": {"x": null}},
    "override": {"version": 4, "policy_json": {"event_retention_days": 7}},
    "agent_update": {"target_version": "1.2.0", "download_url": "https://d/x.deb",
      "sha256": "ab", "size_bytes": 18446744073709551615, "jitter_seconds": 30,
      "target_artifact_id": 9, "sig_url": "https://d/x.sig", "previous_artifact_id": 8,
      "previous_version": "1.1.0", "previous_url": "https://d/p.deb",
      "previous_sig_url": "https://d/p.sig", "previous_sha256": "cd",
      "previous_size_bytes": 1500},
    "raw_pull": {"request_uid": "rp", "from": "2026-01-01T00:00:00Z", "to": "2026-01-02T00:00:00Z"},
    "last_update_result_stored": false,
    "raw_pull_result_stored": true,
    "long_poll": {"max_wait": 25}
  })"));
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.has_policy);
  EXPECT_EQ(r.policy_version, 12);
  EXPECT_EQ(r.process_acl, "{\"rules\":[1,2]}");
  EXPECT_EQ(r.file_acl, "{}");
  EXPECT_EQ(r.agent_settings, "{\"heartbeat_interval\":45}");
  EXPECT_EQ(r.network_acl, "{\"x\":null}");
  EXPECT_TRUE(r.has_override);
  EXPECT_EQ(r.override_version, 4);
  EXPECT_EQ(r.override_json, "{\"event_retention_days\":7}");
  EXPECT_TRUE(r.has_agent_update);
  EXPECT_EQ(r.target_version, "1.2.0");
  EXPECT_EQ(r.download_url, "https://d/x.deb");
  EXPECT_EQ(r.sha256, "ab");
  EXPECT_EQ(r.size_bytes, -1);  // 2^64-1 keeps its bits
  EXPECT_EQ(r.jitter_seconds, 30);
  EXPECT_EQ(r.target_artifact_id, 9);
  EXPECT_EQ(r.sig_url, "https://d/x.sig");
  EXPECT_EQ(r.previous_artifact_id, 8);
  EXPECT_EQ(r.previous_version, "1.1.0");
  EXPECT_EQ(r.previous_url, "https://d/p.deb");
  EXPECT_EQ(r.previous_sig_url, "https://d/p.sig");
  EXPECT_EQ(r.previous_sha256, "cd");
  EXPECT_EQ(r.previous_size_bytes, 1500);
  // Present because request_uid, from and to are all given; an empty to turns it false, as the
  // next test shows.
  EXPECT_TRUE(r.has_raw_pull);
  EXPECT_EQ(r.raw_pull_request_uid, "rp");
  // Each stored flag has a has_ companion, so an explicit false can be told apart from an absent
  // member.
  EXPECT_TRUE(r.has_last_update_result_stored);
  EXPECT_FALSE(r.last_update_result_stored);
  EXPECT_TRUE(r.has_raw_pull_result_stored);
  EXPECT_TRUE(r.raw_pull_result_stored);
  EXPECT_TRUE(r.has_long_poll);
  EXPECT_EQ(r.long_poll_max_wait, 25);
}

// A member of the wrong type counts as missing while its siblings are still read: string status
// and version, string process_acl, 1500.0 and 1e1 where integers are expected, and a numeric
// sha256. An empty override still sets has_override.
TEST(SyncPolicyResponse, MembersOfTheWrongTypeCountAsAbsent) {
  SyncPolicyResponse r;
  ASSERT_TRUE(r.ParseFromJSON(
      R"({"status":"ok","policy":{"version":"3","process_acl":"{}","file_acl":{"a":1}},)"
      R"("override":{},"agent_update":{"size_bytes":1500.0,"jitter_seconds":1e1,"sha256":5},)"
      R"("raw_pull":{"request_uid":"r","from":"f","to":""},"last_update_result_stored":1,)"
      R"("long_poll":{"max_wait":"30"}})"));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.has_policy);
  EXPECT_EQ(r.policy_version, 0);
  EXPECT_EQ(r.process_acl, "");
  EXPECT_EQ(r.file_acl, "{\"a\":1}");
  EXPECT_TRUE(r.has_override);
  EXPECT_EQ(r.override_version, 0);
  EXPECT_EQ(r.override_json, "");
  EXPECT_TRUE(r.has_agent_update);
  EXPECT_EQ(r.size_bytes, 0);
  EXPECT_EQ(r.jitter_seconds, 0);
  EXPECT_EQ(r.sha256, "");
  // With an empty to, has_raw_pull stays false even though request_uid and from are stored, so
  // callers check the flag first.
  EXPECT_FALSE(r.has_raw_pull);
  EXPECT_EQ(r.raw_pull_request_uid, "r");
  EXPECT_EQ(r.raw_pull_from, "f");
  EXPECT_FALSE(r.has_last_update_result_stored);
  EXPECT_FALSE(r.last_update_result_stored);
  EXPECT_FALSE(r.has_long_poll);

  // max_wait 0 does not set has_long_poll, and 2147483648, one above INT32_MAX, does not fit
  // status.
  ASSERT_TRUE(r.ParseFromJSON(R"({"long_poll":{"max_wait":0},"status":2147483648})"));
  EXPECT_FALSE(r.has_long_poll);
  EXPECT_EQ(r.status, 0);
}

// When a key repeats, the first value wins; an escaped NUL cuts the string and drops what follows
// it.
TEST(SyncPolicyResponse, FirstOfTwoEqualKeysCountsAndStringsStopAtNul) {
  SyncPolicyResponse r;
  ASSERT_TRUE(r.ParseFromJSON(
      R"({"status":1,"status":2,"agent_update":{"target_version":"1.0\u0000evil"}})"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.target_version, "1.0");
}

// Depth is bounded: 100000 nested arrays fail the whole response, while 100 parse. The stored size
// 206 is the 5 bytes of {"a":, the 200 brackets and the closing brace.
TEST(SyncPolicyResponse, DeepNestingDoesNotParse) {
  std::string deep = "{\"policy\":{\"process_acl\":";
  deep += std::string(100000, '[');
  deep += std::string(100000, ']');
  deep += "}}";
  SyncPolicyResponse r;
  EXPECT_FALSE(r.ParseFromJSON(deep.c_str()));

  std::string fine = "{\"policy\":{\"process_acl\":{\"a\":" + std::string(100, '[') +
                     std::string(100, ']') + "}}}";
  ASSERT_TRUE(r.ParseFromJSON(fine.c_str()));
  EXPECT_EQ(r.process_acl.size(), 206u);
}

// 0.5e309 and 1e400 exceed the largest finite double, about 1.8e308, while 1.5e308 fits. In a
// request, an embedded text past that limit is dropped and its flag stays false.
TEST(SyncPolicyResponse, NumbersBeyondADoubleDoNotParse) {
  // Written back they would leave the stored part without a value.
  SyncPolicyResponse r;
  EXPECT_FALSE(r.ParseFromJSON("{\"policy\":{\"process_acl\":{\"n\":0.5e309}}}"));
  EXPECT_FALSE(r.ParseFromJSON("{\"status\":1e400}"));
  EXPECT_TRUE(r.ParseFromJSON("{\"policy\":{\"process_acl\":{\"n\":1.5e308}}}"));
  SyncPolicyRequest q;
  q.last_update_result = "{\"x\":-0.5e309}";
  EXPECT_EQ(q.ToJSON().find("last_update_result"), std::string::npos);
  EXPECT_FALSE(q.last_update_result_sent);
}

// Only a positive integer in range is returned; negative, fractional, quoted, 4294967296, missing,
// non-object, empty, unfinished and null input all give 0.
TEST(ParseHeartbeatIntervalSeconds, Cases) {
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"{\"heartbeat_interval\": -5}", 0}, {"{\"heartbeat_interval\": 45}", 45},
      {"{\"heartbeat_interval\": 45.5}", 0}, {"[1]", 0}, {"", 0}, {"{", 0},
      {"{\"heartbeat_interval\": \"60\"}", 0}, {"{\"heartbeat_interval\": 4294967296}", 0},
      {"{}", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHeartbeatIntervalSeconds(c.text), c.expected) << c.text;
  EXPECT_EQ(ParseHeartbeatIntervalSeconds(nullptr), 0);
}

TEST(SyncTiming, LongPollWaitAndTimeout) {
  // Clamped to 10..50: -5 and 0 give 10, and 51 gives 50.
  const std::pair<int32_t, int32_t> waits[] = {{-5, 10}, {0, 10}, {10, 10}, {30, 30}, {50, 50}, {51, 50}};
  for (auto [in, out] : waits) EXPECT_EQ(LongPollWaitSeconds(in), out) << in;
  // Gives 30 for a wait of 0 or less, otherwise the wait plus 20 in 64 bits, so INT32_MAX does not
  // overflow: 1 gives 21 and 50 gives 70.
  const std::pair<int32_t, int64_t> timeouts[] = {{-1, 30}, {0, 30}, {1, 21}, {50, 70},
                                                  {INT32_MAX, int64_t{INT32_MAX} + 20}};
  for (auto [in, out] : timeouts) EXPECT_EQ(SyncHttpTimeoutSeconds(in), out) << in;
}

// Ladder: no failures gives 0, then 30, 120 and 600 s, and counts from 4 up to INT64_MAX stay at
// 1800. A since equal to the window still backs off, while 3601 past 3600 gives 0.
TEST(SyncTiming, FailureBackoffLadderAndWindow) {
  struct Case {
    int64_t failures, since, window;
    uint32_t seconds;
  } cases[] = {{0, 0, 3600, 0},    {-1, 0, 3600, 0},   {1, 0, 3600, 30},     {2, 10, 3600, 120},
               {3, 3600, 3600, 600}, {4, 0, 3600, 1800}, {INT64_MAX, 0, 3600, 1800}, {9, 3601, 3600, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(FailureBackoffSeconds(c.failures, c.since, c.window), c.seconds) << c.failures << " " << c.since;
  }
}

// Arguments here: a result (0 success, -4 aborted, other negatives failures), a long-poll flag, a
// pending flag, the interval in seconds, a count and a random draw.
TEST(SyncTiming, NextSyncDelay) {
  // Aborted: at once, whatever else.
  EXPECT_EQ(NextSyncDelayMs(-4, true, true, 60, 0, 12345), 0);
  EXPECT_EQ(NextSyncDelayMs(-4, false, false, 0, 9, 0), 0);
  // Plain success: a full interval.
  EXPECT_EQ(NextSyncDelayMs(0, false, false, 60, 0, 777), 60000);
  // Long polls follow each other quickly while policies do not keep arriving.
  EXPECT_EQ(NextSyncDelayMs(0, true, false, 60, 0, 5000), 5000 % 2001);
  EXPECT_EQ(NextSyncDelayMs(0, true, false, 60, 1, 2000), 2000);
  EXPECT_EQ(NextSyncDelayMs(0, true, false, 60, 2, 5000), 60000);
  // Failures and pending policies: jittered between a second and the interval.
  for (uint32_t draw : {0u, 1u, 59000u, 59001u, 4294967295u}) {
    const int64_t d = NextSyncDelayMs(-1, true, false, 60, 0, draw);
    EXPECT_EQ(d, 1000 + draw % 59001u);
    EXPECT_GE(d, 1000);
    EXPECT_LE(d, 60000);
    EXPECT_EQ(NextSyncDelayMs(0, false, true, 60, 0, draw), d);
    EXPECT_EQ(NextSyncDelayMs(-3, false, false, 60, 0, draw), d);
  }
  // An interval of 0 or less counts as one second.
  EXPECT_EQ(NextSyncDelayMs(-2, false, false, 0, 0, 987654), 1000);
  EXPECT_EQ(NextSyncDelayMs(0, false, false, -7, 0, 987654), 1000);
  EXPECT_EQ(NextSyncDelayMs(0, false, false, 86400, 0, 1), 86400000);
}

// Repeated calls for one identifier change within 100 tries, so the clock is part of the mix.
TEST(SyncTiming, JitterSeedMixesIdentifierAndClock) {
  EXPECT_NE(JitterSeed("device-a"), JitterSeed("device-b"));
  const uint32_t first = JitterSeed("device-a");
  uint32_t later = first;
  for (int i = 0; i < 100 && later == first; ++i) later = JitterSeed("device-a");
  EXPECT_NE(first, later);
}

}  // namespace
}  // namespace keelstone
