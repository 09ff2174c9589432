// test-label: service
#include "service/aitools/literal_secret.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keelstone::aitools {
namespace {

constexpr char kGithubToken[] = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";

struct TextCase {
  std::string text;
  bool expected;
};

TEST(aitools_LiteralSecret, PlaceholderGrammar) {
  const std::vector<TextCase> env = {
      {"${GITHUB_TOKEN}", true},       {"${env:GITHUB_TOKEN}", true}, {"${GITHUB_TOKEN:-}", true},
      {"${env:GITHUB_TOKEN:-}", true}, {"${a.b-c_d}", true},          {"${GITHUB_TOKEN:-none}", false},
      {"$GITHUB_TOKEN", false},        {"${}", false},                {"${env:}", false},
      {"${:-}", false},                {"${A}}", false},              {"${A B}", false},
      {"x${A}", false},                {"${A", false},
  };
  for (const auto& c : env) EXPECT_EQ(IsEnvPlaceholder(c.text), c.expected) << c.text;

  const std::vector<TextCase> scheme = {
      {"${TOKEN}", true},         {"Bearer ${TOKEN}", true},  {"BASIC ${TOKEN}", true},
      {"token ${TOKEN}", true},   {"Bearer  ${TOKEN}", false}, {"Bearer${TOKEN}", false},
      {"Digest ${TOKEN}", false}, {"Bearer abc", false},
  };
  for (const auto& c : scheme) EXPECT_EQ(IsSchemePlaceholder(c.text), c.expected) << c.text;

  const std::vector<TextCase> header = {
      {"Authorization: Bearer ${API_TOKEN}", true},
      {"X-Key:\t${API_KEY}", true},
      {"X-Key:${API_KEY}", true},
      {": ${API_KEY}", false},
      {"X Key: ${API_KEY}", false},
      {std::string(kGithubToken) + ": ${API_KEY}", false},
      {"Authorization: Bearer secret", false},
      {"no colon", false},
  };
  for (const auto& c : header) EXPECT_EQ(IsHeaderPlaceholder(c.text), c.expected) << c.text;

  const std::vector<TextCase> option = {
      {"--api-key", true}, {"/token", true},  {"//token", false}, {"", false},
      {"/", false},        {"a b", false},    {kGithubToken, false},
  };
  for (const auto& c : option) EXPECT_EQ(IsPlainOptionName(c.text), c.expected) << c.text;
}

TEST(aitools_LiteralSecret, NameWords) {
  EXPECT_TRUE(HasNameWord("X-Auth-Token", "auth"));
  EXPECT_TRUE(HasNameWord("clientSecret", "secret"));
  EXPECT_TRUE(HasNameWord("OAUTH_TOKEN", "oauth"));
  EXPECT_FALSE(HasNameWord("OAUTH_TOKEN", "auth"));
  EXPECT_FALSE(HasNameWord("author", "auth"));
  EXPECT_TRUE(IsSecretOrAuthName("X_AUTH_MODE"));
  EXPECT_TRUE(IsSecretOrAuthName("GITHUB_TOKEN"));
  EXPECT_FALSE(IsSecretOrAuthName("DEBUG"));
}

TEST(aitools_LiteralSecret, Urls) {
  const std::vector<TextCase> url_argument = {
      {"https://example.com/x", true}, {"git+ssh://host", true}, {"a1.-+://x", true},
      {"1http://x", false},            {"http:/x", false},       {"http://a b", false},
      {"http://a'b", false},           {"://x", false},
  };
  for (const auto& c : url_argument) EXPECT_EQ(IsUrlArgument(c.text), c.expected) << c.text;

  const std::vector<TextCase> url = {
      {"https://user@example.com", true},
      {"https://user:pw@example.com", true},
      {"https://${USER}:${PASS}@example.com", false},
      {"https://${A:-}:x@example.com", true},
      {"https://${USER}@example.com/a@b", false},
      {"https://example.com/a@b", false},
      {"https://example.com/?page=2&oauth_state=x", false},
      {"https://example.com/?auth_mode=1", true},
      {"https://example.com/?token=", false},
      {"https://example.com/?%74oken=abc", true},
      {"https://example.com/?token=${TOKEN}", false},
      {"https://example.com/#frag?token=abc", false},
      {"https://example.com?token=abc#x", true},
      {"https://example.com/x?a=1&api_key=v", true},
      {"ab", false},
      {"no scheme", false},
  };
  for (const auto& c : url) EXPECT_EQ(UrlHasLiteralSecret(c.text), c.expected) << c.text;

  EXPECT_EQ(UrlAuthority("https://u:p@Host:8080/path?q"), "Host:8080");
  EXPECT_EQ(UrlAuthority("https://a@b@host#x"), "host");
  EXPECT_EQ(UrlAuthority("nothing"), "");
  EXPECT_TRUE(UrlServerHasLiteralSecret(std::string("https://") + kGithubToken + ".example.com/"));
  EXPECT_FALSE(UrlServerHasLiteralSecret("https://api.example.com/" + std::string(kGithubToken).substr(0, 4)));
}

TEST(aitools_LiteralSecret, SplitCommandLineKeepsOffsets) {
  const std::string text = " run \"a b\" 'c\\d' e\\ f \"\" g\"h'i\"\t\\";
  const auto args = SplitCommandLine(text);
  std::vector<std::string> texts;
  for (const auto& a : args) texts.push_back(a.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"run", "a b", "c\\d", "e f", "", "gh'i", "\\"}));
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0].start, 1u);
  EXPECT_EQ(args[0].end, 4u);
  EXPECT_EQ(text.substr(args[1].start, args[1].end - args[1].start), "\"a b\"");
  EXPECT_EQ(text.substr(args[4].start, args[4].end - args[4].start), "\"\"");
  EXPECT_EQ(args[6].end, text.size());
  EXPECT_TRUE(SplitCommandLine(" \t\n").empty());
  // An unclosed quote runs to the end.
  EXPECT_EQ(SplitCommandLine("a 'b c")[1].text, "b c");
}

TEST(aitools_LiteralSecret, ScanArgvMarksOptionsWithTheirPlaceholders) {
  const ArgvScan option_then_placeholder = ScanArgv({"server", "--api-key", "${API_KEY}", "--verbose"});
  EXPECT_EQ(option_then_placeholder.marked, (std::vector<bool>{false, true, true, false}));
  EXPECT_FALSE(option_then_placeholder.literal);
  EXPECT_EQ(ScanArgv({"server", "--api-key=${API_KEY}"}).marked, (std::vector<bool>{false, true}));
  // The option is taken only when it holds no '='.
  EXPECT_EQ(ScanArgv({"server", "--a=b", "${X}"}).marked, (std::vector<bool>{false, false, true}));
  // The program itself is never taken as an option.
  EXPECT_EQ(ScanArgv({"-x", "${X}"}).marked, (std::vector<bool>{false, true}));
  const ArgvScan urls = ScanArgv({"server", "--url=https://u:p@host", "https://host/ok"});
  EXPECT_EQ(urls.marked, (std::vector<bool>{false, true, true}));
  EXPECT_TRUE(urls.literal);
  EXPECT_FALSE(ScanArgv({"server", "https://host/?page=1"}).literal);
  EXPECT_TRUE(ScanArgv({}).marked.empty());
}

TEST(aitools_LiteralSecret, ArgvAndCommandLines) {
  EXPECT_FALSE(ArgvHasLiteralSecret("server", {"--api-key", "${API_KEY}"}));
  EXPECT_FALSE(ArgvHasLiteralSecret("server", {"--api-key=${API_KEY}"}));
  EXPECT_TRUE(ArgvHasLiteralSecret("server", {"--api-key", "abc123"}));
  EXPECT_TRUE(ArgvHasLiteralSecret("server", {"--verbose", kGithubToken}));
  EXPECT_FALSE(ArgvHasLiteralSecret("server", {"--verbose", "--port", "8080"}));
  EXPECT_TRUE(ArgvHasLiteralSecret(kGithubToken, {}));
  EXPECT_FALSE(ArgvHasLiteralSecret("server", {}));
  EXPECT_TRUE(ArgvHasLiteralSecret("server", {"https://user:pw@host"}));

  EXPECT_FALSE(CommandLineHasLiteralSecret(""));
  EXPECT_FALSE(CommandLineHasLiteralSecret("helper --token ${TOKEN}"));
  EXPECT_FALSE(CommandLineHasLiteralSecret("helper \"--token\" '${TOKEN}' --out x"));
  EXPECT_TRUE(CommandLineHasLiteralSecret("helper --token abc123"));
  EXPECT_TRUE(CommandLineHasLiteralSecret("helper https://user:pw@host"));
  EXPECT_TRUE(CommandLineHasLiteralSecret(std::string("echo ") + kGithubToken));
}

}  // namespace
}  // namespace keelstone::aitools

namespace keelstone::aitools {
namespace {

TEST(aitools_LiteralSecret, RulesPerKindOfServer) {
  const auto stdio = [](std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> args) {
    McpSecretInputs inputs;
    inputs.env = std::move(env);
    inputs.command = "server";
    inputs.args = std::move(args);
    return inputs;
  };
  EXPECT_TRUE(ServerHasLiteralSecret(stdio({{"GITHUB_TOKEN", "abc"}}, {})));
  EXPECT_FALSE(ServerHasLiteralSecret(stdio({{"GITHUB_TOKEN", "${GITHUB_TOKEN}"}, {"DEBUG", "1"}}, {})));
  EXPECT_FALSE(ServerHasLiteralSecret(stdio({{"GITHUB_TOKEN", ""}}, {})));
  EXPECT_TRUE(ServerHasLiteralSecret(stdio({{"DEBUG", kGithubToken}}, {})));
  EXPECT_TRUE(ServerHasLiteralSecret(stdio({{"X_AUTH_MODE", "strict"}}, {})));
  // No entry qualified: the command line is judged next.
  EXPECT_TRUE(ServerHasLiteralSecret(stdio({{"DEBUG", "1"}}, {"--api-key", "abc123"})));
  EXPECT_FALSE(ServerHasLiteralSecret(stdio({{"DEBUG", "1"}}, {"--api-key", "${KEY}"})));

  const auto remote = [](Tool tool) {
    McpSecretInputs inputs;
    inputs.tool = tool;
    inputs.remote = true;
    inputs.url = "https://mcp.example.com/sse";
    return inputs;
  };
  for (const Tool tool : {Tool::claude_code, Tool::codex, Tool::cursor}) {
    McpSecretInputs clean = remote(tool);
    clean.header_values = {"Bearer ${TOKEN}"};
    clean.client_secret = "${SECRET}";
    EXPECT_FALSE(ServerHasLiteralSecret(clean)) << ToolName(tool);
    McpSecretInputs version = remote(tool);
    version.header_values = {"2"};  // X-Api-Version: 2 is judged as any header value
    EXPECT_TRUE(ServerHasLiteralSecret(version)) << ToolName(tool);
    McpSecretInputs url = remote(tool);
    url.url = "https://user:pw@mcp.example.com/";
    EXPECT_TRUE(ServerHasLiteralSecret(url)) << ToolName(tool);
  }
  // Client secrets count for Cursor and Codex; Claude Code has none to examine.
  McpSecretInputs secret = remote(Tool::cursor);
  secret.client_secret = "s3cr3t";
  EXPECT_TRUE(ServerHasLiteralSecret(secret));
  secret.tool = Tool::codex;
  EXPECT_TRUE(ServerHasLiteralSecret(secret));
  secret.tool = Tool::claude_code;
  EXPECT_FALSE(ServerHasLiteralSecret(secret));
  // Header helpers count for Claude Code and Codex; Cursor has none to examine.
  McpSecretInputs helper = remote(Tool::claude_code);
  helper.headers_helper = "get-headers --token abc123";
  EXPECT_TRUE(ServerHasLiteralSecret(helper));
  helper.tool = Tool::codex;
  EXPECT_TRUE(ServerHasLiteralSecret(helper));
  helper.tool = Tool::cursor;
  EXPECT_FALSE(ServerHasLiteralSecret(helper));
}

}  // namespace
}  // namespace keelstone::aitools
