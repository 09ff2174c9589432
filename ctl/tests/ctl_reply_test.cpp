// test-label: service
// The request envelope ostrikctl writes and the judgement of the reply envelope it reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl/ctl_exchange.h"

namespace {

using keelstone::ctl::BuildRequestEnvelope;
using keelstone::ctl::CtlArgs;
using keelstone::ctl::ResponseExitCode;

// The envelope always starts with cmd, then adds body, expected_hash and expected_version in that
// order; body is added only when has_body is set, expected_hash only when non-empty, and
// expected_version only when has_expected_version is set.
TEST(BuildRequestEnvelope, MembersInOrderEachOnlyWhenGiven) {
  CtlArgs a;
  a.verb = "status";
  // A default CtlArgs carries no body, hash or version, so only the cmd member is written.
  EXPECT_EQ(BuildRequestEnvelope(a), "{\"cmd\":\"status\"}");
  a.verb = "set-local-policy";
  a.body = "{\"process_rules\":[]}";
  a.has_body = true;
  a.expected_hash = "ABcd01";
  // A version of 0 is still written because has_expected_version, not the value, decides whether
  // the member appears.
  a.has_expected_version = true;
  a.expected_version = 0;
  EXPECT_EQ(BuildRequestEnvelope(a),
            "{\"cmd\":\"set-local-policy\",\"body\":{\"process_rules\":[]},\"expected_hash\":\"ABcd01\","
            "\"expected_version\":0}");
  // A payload is inserted byte for byte, blanks and line feeds included.
  a.body = " {\"a\" : 1}\n";
  // Clearing the hash and the version flag drops both members, while body stays because has_body
  // is still true.
  a.expected_hash.clear();
  a.has_expected_version = false;
  EXPECT_EQ(BuildRequestEnvelope(a), "{\"cmd\":\"set-local-policy\",\"body\": {\"a\" : 1}\n}");
}

// The expected codes are 0 for success, 10 for a well-formed envelope with a nonzero status, 11
// for any malformed envelope, 12 when body.ok is the literal false, and 13 when body.ok is true
// and body.push.all_ok is the literal false.
TEST(ResponseExitCode, JudgesTheEnvelope) {
  struct Case {
    std::string reply;
    int code;
  };
  // Only an integer status from 0 through 4294967295 passes, so -1, 4294967296, 0.0 and "0" all
  // give 11. Both members are required, in any order. Surrounding whitespace is allowed, but
  // trailing bytes, a second value and embedded NULs are not. Nesting 500 deep passes and 600 deep
  // fails.
  const std::vector<Case> cases = {
      {"{\"status\":0,\"body\":{\"service\":\"running\"}}", 0},
      {"{\"status\":5,\"body\":{\"error\":\"elevation required\"}}", 10},
      {"{\"status\":50,\"body\":null}", 10},
      {"{\"status\":4294967295,\"body\":{}}", 10},
      {"{\"status\":0,\"body\":{\"ok\":false,\"code\":\"E_VERSION_CONFLICT\"}}", 12},
      {"{\"status\":0,\"body\":{\"ok\":true,\"push\":{\"all_ok\":false}}}", 13},
      {"{\"status\":0,\"body\":{\"ok\":true,\"push\":{\"all_ok\":true}}}", 0},
      // The push is looked at only when ok is true.
      {"{\"status\":0,\"body\":{\"ok\":false,\"push\":{\"all_ok\":false}}}", 12},
      {"{\"status\":0,\"body\":{\"push\":{\"all_ok\":false}}}", 0},
      {"{\"status\":0,\"body\":{\"ok\":\"false\"}}", 0},
      {"{\"status\":0,\"body\":{\"ok\":0}}", 0},
      {"{\"status\":0,\"body\":{\"ok\":true,\"push\":[{\"all_ok\":false}]}}", 0},
      {"{\"status\":0,\"body\":{\"ok\":true,\"push\":{\"all_ok\":0}}}", 0},
      {"{\"status\":0,\"body\":{\"ok\":true,\"push\":{}}}", 0},
      {"{\"status\":0,\"body\":[]}", 0},
      {"{\"status\":0,\"body\":null}", 0},
      {"{\"body\":{},\"status\":0}", 0},
      {" {\"status\":0,\"body\":1}\r\n", 0},
      {"{\"status\":-1,\"body\":{}}", 11},
      {"{\"status\":4294967296,\"body\":{}}", 11},
      {"{\"status\":0.0,\"body\":{}}", 11},
      {"{\"status\":\"0\",\"body\":{}}", 11},
      {"{\"status\":0}", 11},
      {"{\"body\":{}}", 11},
      {"{\"status\":0,\"body\":{}} x", 11},
      {"{\"status\":0,\"body\":{}}{}", 11},
      {"[{\"status\":0,\"body\":{}}]", 11},
      {"", 11},
      {"not json", 11},
      {"{\"status\":0,\"body\":{\"ok\":tr", 11},
      {std::string("{\"status\":0,\"body\":{}}\0", 23), 11},
      {std::string("{\"status\":0,\"body\":\"a\0b\"}", 25), 11},
      {std::string(100000, '['), 11},
      // Deeper than the compact printing of the body may walk.
      {"{\"status\":0,\"body\":" + std::string(600, '[') + std::string(600, ']') + "}", 11},
      {"{\"status\":0,\"body\":" + std::string(500, '[') + std::string(500, ']') + "}", 0},
  };
  // Only the first 80 bytes of each reply go into the failure message, because some replies are
  // 100000 bytes long.
  for (const Case& c : cases) EXPECT_EQ(ResponseExitCode(c.reply), c.code) << c.reply.substr(0, 80);
}

}  // namespace
