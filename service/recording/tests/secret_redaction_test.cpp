// test-label: service
#include "service/recording/secret_redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace keelstone::windows {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

using Pass = std::string (*)(std::string_view);

void ExpectTable(Pass pass, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(pass(c.input), c.expected) << "input: " << c.input;
}

const std::string R = "[REDACTED]";
const std::string kMarker = " \xE2\x80\xA6";

TEST(SecretRedaction, UrlUserInfo) {
  ExpectTable(RedactUrlUserInfo, {
      {"https://user:pw@host/p", "https://" + R + "@host/p"},
      {"https://@host/p", "https://@host/p"},
      {"https://a@b@c@host", "https://" + R + "@host"},
      {"https://host/p@q", "https://host/p@q"},
      {"x https://u:p@h y ftp://v@w", "x https://" + R + "@h y ftp://" + R + "@w"},
      {"https://u:p@", "https://" + R + "@"},
      {"://", "://"},
  });
}

TEST(SecretRedaction, KnownTokens) {
  const std::string body19(19, 'a');
  const std::string body20(20, 'a');
  ExpectTable(RedactKnownTokens, {
      {"ghp_" + body19, "ghp_" + body19},
      {"ghp_" + body20, R},
      {"ghp_" + body20 + "-rest", R + "-rest"},
      {"xghp_" + body20, "xghp_" + body20},
      {"9ghp_" + body20, "9ghp_" + body20},
      {"key=ghp_" + body20, "key=" + R},
      {"/ghp_" + body20, "/" + R},
      {"github_pat_" + body20 + "_x-y", R},
      {"glpat-" + std::string(16, 'z'), R},
      {"sk-" + std::string(20, 'q'), R},
      {"xoxb-1234567890 xoxs-123456789", R + " xoxs-123456789"},
      {"AKIA" + std::string(16, 'Q'), R},
      {"AKIA" + std::string(16, 'q'), "AKIA" + std::string(16, 'q')},
      {"ASIA" + std::string(16, '7'), R},
      {"AIza" + std::string(35, '_'), R},
      {"npm_" + std::string(36, 'N'), R},
      {"npm_" + std::string(35, 'N'), "npm_" + std::string(35, 'N')},
      // Directly after a redaction a token may start although a digit precedes its end.
      {"ghp_" + body20 + "," + "ghp_" + body20, R + "," + R},
      // JSON Web Tokens: 19 bytes stay, 20 go.
      {"eyJhbGci.payload.sig", R},
      {"eyJhbGc.payload.sig", "eyJhbGc.payload.sig"},
      {"eyJhbGciOiJIUzI1NiJ9", "eyJhbGciOiJIUzI1NiJ9"},
      {"eyJa..b", "eyJa..b"},
      {"Bearer eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl", "Bearer " + R},
      {"", ""},
  });
}

TEST(SecretRedaction, UrlQuery) {
  ExpectTable(RedactUrlQuery, {
      {"https://h/p?access_token=abc&next=1", "https://h/p?access_token=" + R + "&next=1"},
      {"https://h/p?page=2&api_key=zz", "https://h/p?page=2&api_key=" + R},
      {"https://h/p?token=", "https://h/p?token="},
      {"https://h/p#sig=xyz", "https://h/p#sig=" + R},
      {"https://h/p?X-Amz-Signature=ab%20cd other", "https://h/p?X-Amz-Signature=" + R + " other"},
      {"https://h/p?pass%77ord=x", "https://h/p?pass%77ord=" + R},
      {"https://h/p?keyboard=x", "https://h/p?keyboard=x"},
      {"?token", "?token"},
      {"a?token=v\x01" "b", "a?token=" + R + "\x01" "b"},
  });
}

TEST(SecretRedaction, JsonMembers) {
  ExpectTable(RedactJsonMembers, {
      {R"({"password":"hunter2","user":"me"})", R"({"password":")" + R + R"(","user":"me"})"},
      {R"({"password" : "a\"b", "n":1})", R"({"password" : ")" + R + R"(", "n":1})"},
      {R"({"password":12})", R"({"password":12})"},
      {R"({"password":""})", R"({"password":""})"},
      {R"({"passkey":"x"})", R"({"passkey":"x"})"},
      {R"({"pass_key":"x"})", R"({"pass_key":")" + R + R"("})"},
      {R"(-d {\"apiKey\":\"s3cr\\\"et\",\"a\":\"b\"})",
       R"(-d {\"apiKey\":\")" + R + R"(\",\"a\":\"b\"})"},
      {"{\"token\":\"abc\x01next", "{\"token\":\"" + R + "\x01next"},
      {"{\"token\":\"abc", "{\"token\":\"" + R},
      {"\"", "\""},
      {"\"token\\", "\"token\\"},
  });
}

TEST(SecretRedaction, Bearer) {
  ExpectTable(RedactBearer, {
      {"Bearer abcdefgh", "Bearer " + R},
      {"bearer:abcdefgh", "bearer:abcdefgh"},
      {"Bearer abcdefg", "Bearer abcdefg"},
      {"BEARER  abcdefgh'x", "BEARER  " + R + "'x"},
      {"xbearer abcdefgh", "xbearer abcdefgh"},
      {"\"Bearer\tabcdefgh\"", "\"Bearer\t" + R + "\""},
      {"bearer", "bearer"},
  });
}

TEST(SecretRedaction, CommandLineTokens) {
  ExpectTable(RedactCommandLineTokens, {
      {"tool --password hunter2 next", "tool --password " + R + " next"},
      {"tool --password -x", "tool --password " + R},
      {"tool --password --verbose", "tool --password --verbose"},
      {"tool --password=hunter2", "tool --password=" + R},
      {"tool --password=", "tool --password="},
      {"tool password=hunter2", "tool password=" + R},
      {"tool /apikey=abc", "tool /apikey=" + R},
      {"curl -u admin:pw x", "curl -u " + R + " x"},
      {"curl -u admin x", "curl -u admin x"},
      {"curl --user=me:pw", "curl --user=" + R},
      {"curl --proxy-user me:pw", "curl --proxy-user " + R},
      {"curl -H Authorization: Bearer cred", "curl -H Authorization: " + R + " " + R},
      {"curl -H \"Authorization: Bearer cred\"", "curl -H \"Authorization: " + R + "\""},
      {"curl --header=Authorization:xyz", "curl --header=Authorization:" + R},
      {"run \"--password word\" tail", "run \"--password " + R + "\" tail"},
      {"run '--token t' x", "run '--token " + R + "' x"},
      {"git -c http.extraheader=v", "git -c http.extraheader=" + R},
      {"tool --token", "tool --token"},
      {"unbalanced \"--password x", "unbalanced \"--password " + R},
      {"stray \\ back\\slash ' --token", "stray \\ back\\slash ' --token"},
      {"  a\tb  ", "  a\tb  "},
      {"keyboard=1 monkey: 2", "keyboard=1 monkey: 2"},
  });
}

TEST(SecretRedaction, CommandLineAndChain) {
  const std::string token = "ghp_" + std::string(30, 'x');
  EXPECT_EQ(RedactArgvChain(""), "");
  EXPECT_EQ(RedactArgvChain("\x01"), "\x01");
  EXPECT_EQ(RedactArgvChain("a\x01\x01" "b"), "a\x01\x01" "b");
  EXPECT_EQ(RedactArgvChain("x --token " + token + "\x01" "y -p=" + token),
            "x --token " + R + "\x01" "y -p=" + R);
  EXPECT_EQ(RedactCommandLine("x --password hunter2" + kMarker), "x --password " + R + kMarker);
  EXPECT_EQ(RedactCommandLine(kMarker), kMarker);
  EXPECT_EQ(RedactCommandLine("x " + token + kMarker), "x " + R + kMarker);
  EXPECT_EQ(RedactSecrets("curl https://u:p@h/?token=abc -H 'Authorization: Bearer abcdefgh'"),
            "curl https://" + R + "@h/?token=" + R + " -H 'Authorization: " + R + "'");
}

TEST(SecretRedaction, KeyNamesSchemesAndDecoding) {
  for (const char* name : {"apiKey", "x-api-key", "private_key", "APIKEY", "core.extraheader",
                           "X-Amz-Signature", "KEY", "pass_key", "access_token", "Cookie"}) {
    EXPECT_TRUE(IsSecretKeyName(name)) << name;
  }
  for (const char* name : {"", "keyboard", "monkey", "path", "passkey", "keyId", "---", "key_id"}) {
    EXPECT_FALSE(IsSecretKeyName(name)) << name;
  }
  for (const char* word : {"Bearer", "\"basic\"", "NTLM,", "'token'", "Negotiate"}) {
    EXPECT_TRUE(IsAuthScheme(word)) << word;
  }
  for (const char* word : {"", "bear", "Bearer:", "oauth"}) EXPECT_FALSE(IsAuthScheme(word)) << word;
  EXPECT_EQ(PercentDecode("a%41%6a%zz%4+%"), "aAj%zz%4+%");
  EXPECT_EQ(PercentDecode("%2"), "%2");
  EXPECT_TRUE(ContainsKnownSecretToken("export K=sk-" + std::string(24, 'a')));
  EXPECT_TRUE(ContainsKnownSecretToken("eyJhbGciOi.eyJzdWIi.c2ln"));
  EXPECT_FALSE(ContainsKnownSecretToken("sk-short"));
  EXPECT_FALSE(ContainsKnownSecretToken(""));
}

// Long hostile lines go through in one pass each; a quadratic scan would not finish here.
TEST(SecretRedaction, LongHostileInputs) {
  std::string jwt_heads;
  for (int i = 0; i < 100000; ++i) jwt_heads += "eyJ-";
  EXPECT_EQ(RedactSecrets(jwt_heads), jwt_heads);
  std::string quotes(400000, '"');
  EXPECT_EQ(RedactSecrets(quotes), quotes);
  std::string members;
  for (int i = 0; i < 50000; ++i) members += "\"token\\\\\\";
  EXPECT_EQ(RedactJsonMembers(members), members);
  std::string queries;
  for (int i = 0; i < 100000; ++i) queries += "?a=";
  EXPECT_EQ(RedactSecrets(queries), queries);
  std::string urls;
  for (int i = 0; i < 50000; ++i) urls += "://a@";
  EXPECT_FALSE(RedactSecrets(urls).empty());
}

}  // namespace
}  // namespace keelstone::windows
