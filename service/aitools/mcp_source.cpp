/*
 * Works out where an MCP server's code comes from, either from a launcher command and its
 * arguments or from a remote URL, and yields the unknown source whenever any part has an
 * unexpected shape. SourceFromCommand reduces the command to its base name and drops a ".exe" or
 * ".cmd" extension. It then dispatches on npx/bunx, uvx, pipx and docker/podman, checking the
 * package or image argument with the matching shape checker. Any other program becomes a binary
 * source. Every accepted identifier, URL ones included, passes through MakeMcpSource as the last
 * gate. No state is shared between calls.
 */
#include "service/aitools/mcp_source.h"

#include <algorithm>
#include <initializer_list>

#include "service/aitools/literal_secret.h"

namespace keelstone::aitools {

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Lowercase only, since image path components and npm names may not contain capitals.
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool OneOf(std::string_view text, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

// One to five ASCII digits: "8080" passes, while "" and "123456" fail.
bool IsPort(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return false;
  return std::all_of(digits.begin(), digits.end(), IsDigit);
}

// The identifier argument of a package launcher: present, not an option, no reference.
bool UsablePackageArgument(const std::vector<std::string>& args, size_t index) {
  // An index past the end fails, e.g. "npx -y" with nothing after the flags.
  if (index >= args.size()) return false;
  const std::string& argument = args[index];
  return !argument.empty() && argument.front() != '-' && !ContainsPlaceholderMarker(argument);
}

// One path component of an image name: runs of a-z0-9 joined by '.', '_', "__" or '-'+.
bool IsImageComponent(std::string_view component) {
  // Each separator must be followed by a letter or digit. So "foo__bar" and "a--b" pass, but
  // "foo___bar" fails (a third '_' follows the "__" separator), and "a." and "a..b" fail too.
  size_t i = 0;
  const size_t n = component.size();
  if (n == 0 || !IsLowerAlnum(component[0])) return false;
  while (i < n) {
    while (i < n && IsLowerAlnum(component[i])) ++i;
    // A component that ends on a letter or digit run is complete.
    if (i == n) return true;
    const size_t separator = i;
    if (component[i] == '.') {
      ++i;
    } else if (component[i] == '_') {
      ++i;
      if (i < n && component[i] == '_') ++i;
    } else if (component[i] == '-') {
      while (i < n && component[i] == '-') ++i;
    } else {
      return false;
    }
    // Rejects a separator at the end or directly followed by another non-alphanumeric byte.
    if (i == separator || i == n || !IsLowerAlnum(component[i])) return false;
  }
  return true;
}

// Flags that stand alone and consume no following argument.
const std::initializer_list<std::string_view> kDockerFlags = {
    "-i", "-t", "-it", "-ti", "-d", "--rm", "--interactive", "--tty", "--detach", "--init", "--read-only", "-q",
    "--quiet"};
// Options whose value is the next argument, or follows '=' in the "--name=value" form.
const std::initializer_list<std::string_view> kDockerOptions = {
    "-e",  "--env",     "--env-file", "-v", "--volume", "--mount",    "--name", "--network", "--net",   "-p",
    "--publish", "-w", "--workdir",  "-u", "--user",   "--platform", "--pull", "-l",        "--label", "--add-host"};

}  // namespace

// The final gate for every source: any failed check returns a default McpSource, whose kind is
// unknown and whose identifier is empty.
McpSource MakeMcpSource(SourceKind kind, std::string_view identifier) {
  if (kind == SourceKind::unknown || identifier.empty() || !IsPrintableUtf8(identifier, kMaxSourceBytes) ||
      ContainsPlaceholderMarker(identifier) || ContainsKnownSecretToken(identifier)) {
    return McpSource{};
  }
  return McpSource{kind, std::string(identifier)};
}

std::string_view CommandBaseName(std::string_view command) {
  // Both separators are searched, so "C:\tools\npx.cmd" and "/usr/bin/npx" both give their last
  // component.
  const size_t slash = command.find_last_of("/\\");
  return slash == std::string_view::npos ? command : command.substr(slash + 1);
}

std::string_view StripLauncherExtension(std::string_view name) {
  // A name of four bytes or fewer is kept whole, so ".exe" alone is not reduced to an empty name.
  if (name.size() <= 4) return name;
  // The extension is compared case-insensitively, but the returned name keeps its original case.
  const std::string extension = LowercaseAscii(name.substr(name.size() - 4));
  if (extension == ".exe" || extension == ".cmd") name.remove_suffix(4);
  return name;
}

bool ConsistsOf(std::string_view text, std::string_view extra) {
  for (const char c : text) {
    // A NUL byte fails regardless of what `extra` contains.
    if (c == '\0') return false;
    if (!IsAlnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool ContainsPlaceholderMarker(std::string_view text) { return text.find("${") != std::string_view::npos; }

std::string LowercaseAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsValidNpmNamePart(std::string_view text) {
  // The first byte must be a lowercase letter or digit; later bytes may also be '.', '_' or '-'.
  if (text.empty() || !IsLowerAlnum(text[0])) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return IsLowerAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool IsValidNpmSpec(std::string_view text) {
  if (!text.empty() && text.front() == '@') {
    const size_t slash = text.find('/');
    // slash - 1 is the scope's length; "@/x" gives an empty scope and fails.
    if (slash == std::string_view::npos || !IsValidNpmNamePart(text.substr(1, slash - 1))) return false;
    text.remove_prefix(slash + 1);
  }
  const size_t at = text.find('@');
  // With no '@', substr(0, npos) checks the whole remaining text as the name.
  if (!IsValidNpmNamePart(text.substr(0, at))) return false;
  if (at == std::string_view::npos) return true;
  const std::string_view version = text.substr(at + 1);
  // Unlike the name, the version may contain uppercase letters and '+'.
  return !version.empty() && ConsistsOf(version, ".+-");
}

// Only an exact "==" pin is understood. In "pkg>=1.0" the '>' stays in the name and fails
// ConsistsOf.
bool IsValidPypiSpec(std::string_view text) {
  const size_t equals = text.find("==");
  const std::string_view name = text.substr(0, equals);
  // The name must begin and end with a letter or digit, so "-pkg" and "pkg." fail.
  if (name.empty() || !ConsistsOf(name, "._-") || !IsAlnum(name.front()) || !IsAlnum(name.back())) return false;
  if (equals == std::string_view::npos) return true;
  const std::string_view version = text.substr(equals + 2);
  return !version.empty() && ConsistsOf(version, ".+!_-");
}

bool IsValidRegistryHost(std::string_view host) {
  // The first colon starts the port, so "host:1:2" fails because "1:2" is not all digits.
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!IsPort(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  size_t start = 0;
  // Using <= makes an empty host or a trailing dot yield an empty label, which fails. For example,
  // "example.com." fails on its final label.
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.front() == '-' || label.back() == '-' || !ConsistsOf(label, "-")) return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::string> NormalizeImageReference(std::string_view reference) {
  const size_t at = reference.find('@');
  if (at != std::string_view::npos) {
    const std::string_view digest = reference.substr(at + 1);
    // A digest is exactly "sha256:" followed by 64 lowercase hex digits, 71 bytes in all.
    if (digest.size() != 71 || digest.substr(0, 7) != "sha256:" ||
        digest.substr(7).find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      return std::nullopt;
    }
    reference = reference.substr(0, at);
  }
  const size_t last_slash = reference.rfind('/');
  // The tag colon is searched only after the last slash, so a registry port is not taken for a
  // tag. Trace "localhost:5000/app:1.0": the colon at 18 is found, giving tag "1.0" and name
  // "localhost:5000/app".
  const size_t colon = reference.find(':', last_slash == std::string_view::npos ? 0 : last_slash);
  std::string_view name = reference;
  if (colon != std::string_view::npos) {
    const std::string_view tag = reference.substr(colon + 1);
    // A tag has 1 to 128 bytes, does not start with '.' or '-', and holds only letters, digits,
    // '_', '.' and '-'.
    if (tag.empty() || tag.size() > 128 || tag.front() == '.' || tag.front() == '-' || !ConsistsOf(tag, "_.-")) {
      return std::nullopt;
    }
    name = reference.substr(0, colon);
  }
  std::vector<std::string_view> components;
  size_t start = 0;
  // Empty names, leading slashes and doubled slashes produce empty components, which
  // IsImageComponent rejects.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    components.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  size_t first = 0;
  // The first component counts as a registry host only if more components follow and it holds '.'
  // or ':' or is "localhost". For example, "library/nginx" checks both parts as image components.
  if (components.size() >= 2 && (components[0].find_first_of(".:") != std::string_view::npos ||
                                 components[0] == "localhost")) {
    if (!IsValidRegistryHost(components[0])) return std::nullopt;
    first = 1;
  }
  for (size_t i = first; i < components.size(); ++i) {
    if (!IsImageComponent(components[i])) return std::nullopt;
  }
  // The tag is kept and the digest dropped: "app:1@sha256:<64 hex>" gives "app:1".
  return std::string(reference);
}

std::optional<std::string> DockerRunImage(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "run") return std::nullopt;
  // The image must be the last argument, so a command or arguments after the image make every
  // earlier position unparseable.
  const size_t last = args.size() - 1;
  size_t i = 1;
  while (i < last) {
    const std::string_view a = args[i];
    if (OneOf(a, kDockerFlags)) {
      i += 1;
    } else if (OneOf(a, kDockerOptions)) {
      // An option's value may not be the last argument, which is reserved for the image. For
      // example, ["run", "-e", "X"] gives none.
      if (i + 1 >= last) return std::nullopt;
      i += 2;
    } else if (a.substr(0, 2) == "--" && a.find('=') != std::string_view::npos) {
      // The "--opt=value" form is accepted only for a known option name.
      if (!OneOf(a.substr(0, a.find('=')), kDockerOptions)) return std::nullopt;
      i += 1;
    } else {
      // Unknown flags, attached short values like "-eFOO" and positional arguments all give none.
      return std::nullopt;
    }
  }
  const std::string& image = args[last];
  if (image.empty() || image.front() == '-' || ContainsPlaceholderMarker(image)) return std::nullopt;
  return NormalizeImageReference(image);
}

McpSource SourceFromCommand(std::string_view command, const std::vector<std::string>& args) {
  // The full command may also contain path characters such as '/', '\', ':', '~' and '%'.
  if (command.empty() || !ConsistsOf(command, "._+-/\\:~%")) return McpSource{};
  const std::string_view base = CommandBaseName(command);
  // The base name is limited to 128 bytes of letters, digits and "._+-".
  if (base.empty() || base.size() > 128 || !ConsistsOf(base, "._+-")) return McpSource{};
  const std::string_view program = StripLauncherExtension(base);
  if (program == "npx" || program == "bunx") {
    size_t i = 0;
    while (i < args.size() && OneOf(args[i], {"-y", "--yes", "-q", "--quiet"})) ++i;
    if (!UsablePackageArgument(args, i) || !IsValidNpmSpec(args[i])) return McpSource{};
    return MakeMcpSource(SourceKind::npm, args[i]);
  }
  if (program == "uvx") {
    // uvx must have the package as its first argument; no flags are skipped.
    if (!UsablePackageArgument(args, 0) || !IsValidPypiSpec(args[0])) return McpSource{};
    return MakeMcpSource(SourceKind::pypi, args[0]);
  }
  if (program == "pipx") {
    // Only the form "pipx run <package>" is recognised.
    if (args.empty() || args[0] != "run" || !UsablePackageArgument(args, 1) || !IsValidPypiSpec(args[1])) {
      return McpSource{};
    }
    return MakeMcpSource(SourceKind::pypi, args[1]);
  }
  if (program == "docker" || program == "podman") {
    const std::optional<std::string> image = DockerRunImage(args);
    if (!image) return McpSource{};
    return MakeMcpSource(SourceKind::container, *image);
  }
  // The identifier is the base name with its extension, e.g. "server.exe", not the stripped
  // program name.
  return MakeMcpSource(SourceKind::binary, base);
}

// A loose shape check: one or more hex digits, ':' or '.', with at least one ':'. It may be
// followed by "%zone", where the zone uses letters, digits and "._-".
bool IsIpv6Literal(std::string_view text) {
  const size_t percent = text.find('%');
  const std::string_view address = text.substr(0, percent);
  if (address.empty() || address.find(':') == std::string_view::npos ||
      address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
    return false;
  }
  if (percent == std::string_view::npos) return true;
  const std::string_view zone = text.substr(percent + 1);
  return !zone.empty() && ConsistsOf(zone, "._-");
}

bool IsValidHostPort(std::string_view text) {
  if (text.empty()) return false;
  size_t i = 0;
  // Trace "[::1]:8080": the close bracket is at 4, "::1" passes IsIpv6Literal, i becomes 5, and
  // ":8080" is a valid port.
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || !IsIpv6Literal(text.substr(1, close - 1))) return false;
    i = close + 1;
  } else {
    // std::min maps a missing colon (npos) to the end, so "example.com" takes the whole text as
    // host.
    i = std::min(text.find(':'), text.size());
    const std::string_view host = text.substr(0, i);
    if (host.empty() || !ConsistsOf(host, ".-")) return false;
  }
  if (i == text.size()) return true;
  // Anything after the host other than ":port" fails, e.g. "[::1]x".
  return text[i] == ':' && IsPort(text.substr(i + 1));
}

McpSource SourceFromUrl(std::string_view url) {
  if (url.size() < 3) return McpSource{};
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return McpSource{};
  // The authority ends at the first '/', '?' or '#' after "://", or at the end of the URL.
  size_t authority_end = url.find_first_of("/?#", scheme_end + 3);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  // Only the scheme and authority are checked for "${", because the path and query never reach the
  // identifier.
  if (ContainsPlaceholderMarker(url.substr(0, authority_end))) return McpSource{};
  const std::string scheme = LowercaseAscii(url.substr(0, scheme_end));
  if (!OneOf(scheme, {"http", "https", "ws", "wss"})) return McpSource{};
  const std::string host = UrlAuthority(url);
  if (!IsValidHostPort(host) || ContainsKnownSecretToken(host)) return McpSource{};
  return MakeMcpSource(SourceKind::url, scheme + "://" + LowercaseAscii(host));
}

}  // namespace keelstone::aitools
