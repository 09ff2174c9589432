// test-label: service
#include "service/aitools/mcp_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keelstone::aitools {
namespace {

constexpr char kDigest[] = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct CommandCase {
  std::string command;
  std::vector<std::string> args;
  SourceKind kind;
  std::string identifier;
};

TEST(aitools_McpSource, FromCommand) {
  const std::vector<CommandCase> cases = {
      {"npx", {"-y", "@scope/server@1.2.3"}, SourceKind::npm, "@scope/server@1.2.3"},
      {"npx", {"--yes", "-q", "--quiet", "server"}, SourceKind::npm, "server"},
      {"npx", {"-y", "--quiet"}, SourceKind::unknown, ""},
      {"npx", {"-p", "server"}, SourceKind::unknown, ""},
      {"npx", {"Server"}, SourceKind::unknown, ""},
      {"npx", {"@scope"}, SourceKind::unknown, ""},
      {"npx", {"server@"}, SourceKind::unknown, ""},
      {"npx", {"server${X}"}, SourceKind::unknown, ""},
      {"bunx", {"server@latest"}, SourceKind::npm, "server@latest"},
      {"npx.cmd", {"server"}, SourceKind::npm, "server"},
      {"npx.EXE", {"server"}, SourceKind::npm, "server"},
      {"NPX.CMD", {"server"}, SourceKind::binary, "NPX.CMD"},
      {"C:\\Program Files\\nodejs\\npx.cmd", {"server"}, SourceKind::unknown, ""},
      {"C:\\tools\\nodejs\\npx.cmd", {"server"}, SourceKind::npm, "server"},
      {"/usr/local/bin/npx", {"server"}, SourceKind::npm, "server"},
      {"my-server.exe", {}, SourceKind::binary, "my-server.exe"},
      {"~/bin/my_server", {"--port", "1"}, SourceKind::binary, "my_server"},
      {".exe", {}, SourceKind::binary, ".exe"},
      {"", {}, SourceKind::unknown, ""},
      {"bin/", {}, SourceKind::unknown, ""},
      {"uvx", {"example-server"}, SourceKind::pypi, "example-server"},
      {"uvx", {"example-server==1.0"}, SourceKind::pypi, "example-server==1.0"},
      {"uvx", {"-example"}, SourceKind::unknown, ""},
      {"uvx", {"example-"}, SourceKind::unknown, ""},
      {"uvx", {"example=="}, SourceKind::unknown, ""},
      {"pipx", {"run", "example-server==1.0"}, SourceKind::pypi, "example-server==1.0"},
      {"pipx", {"example-server"}, SourceKind::unknown, ""},
      {"pipx", {"run"}, SourceKind::unknown, ""},
      {"pipx", {"run", "${PKG}"}, SourceKind::unknown, ""},
      {"docker",
       {"run", "-i", "--rm", "-e", "GITHUB_TOKEN", "localhost:5000/org/server:1.0"},
       SourceKind::container,
       "localhost:5000/org/server:1.0"},
      {"docker", {"run", "-i", "--rm", "-e", "GITHUB_TOKEN", "localhost:5000/org/server:1.0", "stdio"},
       SourceKind::unknown, ""},
      {"podman", {"run", "--env=A=1", "ghcr.io/org/server"}, SourceKind::container, "ghcr.io/org/server"},
      {"docker", {"run", "--bogus=1", "server"}, SourceKind::unknown, ""},
      {"docker", {"run", "-e", "server"}, SourceKind::unknown, ""},
      {"docker", {"pull", "server"}, SourceKind::unknown, ""},
      {"docker", {"run", "org/Server"}, SourceKind::unknown, ""},
      {"docker", {"run", std::string("org/server@") + kDigest}, SourceKind::container, "org/server"},
      {"docker", {"run", "org/server@sha256:ABC"}, SourceKind::unknown, ""},
  };
  for (const CommandCase& c : cases) {
    const McpSource source = SourceFromCommand(c.command, c.args);
    EXPECT_EQ(source.kind, c.kind) << c.command << " " << (c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(source.identifier, c.identifier) << c.command;
  }
}

TEST(aitools_McpSource, ImageReferences) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"server", "server"},
      {"org/server:1.0", "org/server:1.0"},
      {"my.registry:443/a__b/c-d.e/f---g:v_1.2-x", "my.registry:443/a__b/c-d.e/f---g:v_1.2-x"},
      {std::string("server:1@") + kDigest, "server:1"},
      {"server:", std::nullopt},
      {"server:.x", std::nullopt},
      {"server:" + std::string(129, 'a'), std::nullopt},
      {"org//server", std::nullopt},
      {"org/server_", std::nullopt},
      {"org/a___b", std::nullopt},
      {"org/a..b", std::nullopt},
      {"-bad.host/x", std::nullopt},
      {"host:123456/x", std::nullopt},
      {"localhost/x", "localhost/x"},
      {"server@sha256:" + std::string(64, 'A'), std::nullopt},
  };
  for (const auto& [reference, expected] : cases) EXPECT_EQ(NormalizeImageReference(reference), expected) << reference;
}

TEST(aitools_McpSource, FromUrl) {
  const std::vector<std::pair<std::string, McpSource>> cases = {
      {"HTTPS://MCP.Example.COM:8443/Path?Q=1#F", {SourceKind::url, "https://mcp.example.com:8443"}},
      {"https://user:pw@mcp.example.com/x", {SourceKind::url, "https://mcp.example.com"}},
      {"wss://mcp.example.com", {SourceKind::url, "wss://mcp.example.com"}},
      {"ftp://mcp.example.com", {}},
      {"https://mcp.example.com:123456/", {}},
      {"https://mcp example.com/", {}},
      {"https://${HOST}/x", {}},
      {"https://mcp.example.com/${PATH}", {SourceKind::url, "https://mcp.example.com"}},
      {"https://[fe80::1%eth0]:8080/x", {SourceKind::url, "https://[fe80::1%eth0]:8080"}},
      {"https://[fe80::1%]/", {}},
      {"https://[::g]/", {}},
      {"https://[12.3]/", {}},
      {"https://ghp_abcdefghijklmnopqrstuvwxyz0123456789.example.com/", {}},
      {"https://", {}},
      {"x", {}},
  };
  for (const auto& [url, expected] : cases) {
    const McpSource source = SourceFromUrl(url);
    EXPECT_EQ(source.kind, expected.kind) << url;
    EXPECT_EQ(source.identifier, expected.identifier) << url;
  }
}

TEST(aitools_McpSource, MakeRefusesWhatCouldLeak) {
  EXPECT_EQ(MakeMcpSource(SourceKind::binary, "tool").identifier, "tool");
  for (const std::string& bad : {std::string(257, 'a'), std::string("a\x01"), std::string("ab${X}"),
                                 std::string("ghp_abcdefghijklmnopqrstuvwxyz0123456789"), std::string(),
                                 std::string("\xC3")}) {
    const McpSource source = MakeMcpSource(SourceKind::binary, bad);
    EXPECT_EQ(source.kind, SourceKind::unknown);
    EXPECT_EQ(source.identifier, "");
  }
  EXPECT_EQ(MakeMcpSource(SourceKind::unknown, "x").identifier, "");
  EXPECT_EQ(MakeMcpSource(SourceKind::binary, std::string(256, 'a')).kind, SourceKind::binary);
}

TEST(aitools_McpSource, Helpers) {
  EXPECT_EQ(CommandBaseName("a/b\\c"), "c");
  EXPECT_EQ(CommandBaseName("c"), "c");
  EXPECT_EQ(StripLauncherExtension("x.CmD"), "x");
  EXPECT_EQ(StripLauncherExtension(".exe"), ".exe");
  EXPECT_EQ(StripLauncherExtension("x.bat"), "x.bat");
  EXPECT_FALSE(ConsistsOf(std::string("a\0", 2), std::string("\0", 1)));
  EXPECT_TRUE(IsValidHostPort("a-b.c:1"));
  EXPECT_FALSE(IsValidHostPort("a:"));
  EXPECT_FALSE(IsValidHostPort(":80"));
  EXPECT_TRUE(IsValidRegistryHost("registry-1.docker.io:5000"));
  EXPECT_FALSE(IsValidRegistryHost("a..b"));
  EXPECT_TRUE(IsValidNpmSpec("@a/b"));
  EXPECT_FALSE(IsValidNpmSpec("@/b"));
  EXPECT_FALSE(IsValidNpmSpec("_b"));
  EXPECT_TRUE(IsValidPypiSpec("a"));
  EXPECT_FALSE(IsValidPypiSpec("a==1 2"));
}

}  // namespace
}  // namespace keelstone::aitools
