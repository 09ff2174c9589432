/*
 * Decides whether the values of an MCP server entry hold a written-out credential rather than a
 * placeholder such as ${NAME} or ${env:NAME}. The placeholder tests accept a bare reference,
 * optionally after a Bearer, Basic or Token scheme or a header name. The URL tests look at
 * user-info and at query parameter names. ScanArgv marks URL and placeholder arguments; the rest
 * of a command line goes to windows::RedactArgvChain, and any change it makes counts as a secret.
 * ServerHasLiteralSecret chooses the checks for a local or a remote server.
 */
#include "service/aitools/literal_secret.h"

#include <utility>

namespace keelstone::aitools {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) { return IsAsciiLetter(c) || IsDigit(c) || c == '_' || c == '.' || c == '-'; }
// Only space, tab and line feed separate arguments; a carriage return stays inside one.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool AllNameChars(std::string_view text) {
  for (const char c : text) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// Only the text is folded, so lower_prefix must already be lowercase ASCII.
bool StartsWithFolded(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    if (LowerAscii(text[i]) != lower_prefix[i]) return false;
  }
  return true;
}

// Splits at '-', '.', '_' and where a lowercase letter is followed by an uppercase one. For
// example, "apiKey_ID" gives "api", "key", "id", because "ID" has no lowercase-to-uppercase step.
// Adjacent separators give empty words.
std::vector<std::string> NameWords(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '-' || c == '.' || c == '_') {
      words.push_back(std::move(word));
      word.clear();
      continue;
    }
    if (c >= 'A' && c <= 'Z' && i > 0 && name[i - 1] >= 'a' && name[i - 1] <= 'z') {
      words.push_back(std::move(word));
      word.clear();
    }
    word.push_back(LowerAscii(c));
  }
  words.push_back(std::move(word));
  return words;
}

// Where the URL's authority ends: the first '/', '?' or '#' after "://" (or the end).
bool SplitAuthority(std::string_view url, size_t& begin, size_t& end) {
  // "://" is not checked to follow a valid scheme; it may appear anywhere in the text.
  if (url.size() < 3) return false;
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  begin = scheme_end + 3;
  end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  return true;
}

// The service's redaction is the judge of a command line: whatever it would change holds a secret.
bool RedactArgvChainDiffers(const std::string& text) { return windows::RedactArgvChain(text) != text; }

}  // namespace

// Accepts ${NAME}, ${env:NAME} and ${NAME:-}. For "${env:API_KEY}", the content "env:API_KEY"
// loses "env:" and "API_KEY" passes. "${X:-dflt}" fails because the ':' is not a name character.
// "${}" and "${env:}" fail because nothing is left.
bool IsEnvPlaceholder(std::string_view text) {
  if (text.size() < 4 || text.substr(0, 2) != "${" || text.back() != '}') return false;
  std::string_view content = text.substr(2, text.size() - 3);
  if (content.size() >= 4 && content.substr(0, 4) == "env:") content.remove_prefix(4);
  if (content.size() >= 2 && content.substr(content.size() - 2) == ":-") content.remove_suffix(2);
  return !content.empty() && AllNameChars(content);
}

// At most one scheme prefix is stripped, and it is matched case-insensitively, so "BEARER ${T}"
// passes and "Bearer Bearer ${T}" does not.
bool IsSchemePlaceholder(std::string_view text) {
  for (const std::string_view prefix : {"bearer ", "basic ", "token "}) {
    if (StartsWithFolded(text, prefix)) {
      text.remove_prefix(prefix.size());
      break;
    }
  }
  return IsEnvPlaceholder(text);
}

bool IsHeaderPlaceholder(std::string_view text) {
  const size_t colon = text.find(':');
  // The header name is taken up to the first colon; a leading colon or a missing colon is
  // rejected.
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view name = text.substr(0, colon);
  if (!AllNameChars(name) || ContainsKnownSecretToken(name)) return false;
  size_t i = colon + 1;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return IsSchemePlaceholder(text.substr(i));
}

bool IsPlainOptionName(std::string_view text) {
  // One leading '/' is dropped, so "/name" is judged like "name".
  if (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return !text.empty() && AllNameChars(text) && !ContainsKnownSecretToken(text);
}

// Whole words only: "authorName" splits into "author" and "name" and does not match "auth";
// "x-auth-token" does.
bool HasNameWord(std::string_view name, std::string_view word) {
  for (const std::string& w : NameWords(name)) {
    if (w == word) return true;
  }
  return false;
}

bool IsSecretOrAuthName(std::string_view name) { return IsSecretKeyName(name) || HasNameWord(name, "auth"); }

bool IsUrlArgument(std::string_view text) {
  if (text.empty() || !IsAsciiLetter(text[0])) return false;
  size_t i = 1;
  while (i < text.size() && (IsAsciiLetter(text[i]) || IsDigit(text[i]) || text[i] == '+' || text[i] == '.' ||
                             text[i] == '-')) {
    ++i;
  }
  if (text.substr(i, 3) != "://") return false;
  return text.find_first_of("\t\n \"'") == std::string_view::npos;
}

bool QueryHasLiteralSecret(std::string_view query) {
  size_t start = 0;
  // Using <= also visits the empty piece after a trailing '&'. Parameters with no '=' or an empty
  // value, and placeholder values, are skipped.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view parameter = query.substr(start, end - start);
    const size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && equals + 1 < parameter.size() &&
        !IsEnvPlaceholder(parameter.substr(equals + 1))) {
      // The name is judged after percent-decoding, so an encoded name is compared in its decoded
      // form.
      const std::string name = PercentDecode(parameter.substr(0, equals));
      if (IsSecretKeyName(name) || HasNameWord(name, "auth")) return true;
    }
    start = end + 1;
  }
  return false;
}

bool UrlHasLiteralSecret(std::string_view url) {
  size_t begin = 0;
  size_t end = 0;
  if (!SplitAuthority(url, begin, end)) return false;
  const std::string_view authority = url.substr(begin, end - begin);
  const size_t at = authority.rfind('@');
  // The last '@' ends the user-info, so an '@' inside a password stays in the user-info.
  if (!authority.empty() && at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    size_t split = std::string_view::npos;
    bool in_span = false;
    // The first ':' outside a ${...} span splits user from password, so "${env:U}:${P}" splits
    // after the first reference and not inside it.
    for (size_t i = 0; i < user_info.size(); ++i) {
      if (!in_span && user_info.substr(i, 2) == "${") {
        in_span = true;
        // This skips the '{' as well.
        ++i;
      } else if (in_span && user_info[i] == '}') {
        in_span = false;
      } else if (!in_span && user_info[i] == ':') {
        split = i;
        break;
      }
    }
    const std::string_view user = user_info.substr(0, split);
    const std::string_view password =
        split == std::string_view::npos ? std::string_view() : user_info.substr(split + 1);
    // Any non-empty user or password that is not a placeholder counts, whatever its name.
    if ((!user.empty() && !IsEnvPlaceholder(user)) || (!password.empty() && !IsEnvPlaceholder(password))) {
      return true;
    }
  }
  if (end < url.size()) {
    const size_t hash = url.find('#', end);
    const size_t question = url.find('?', end);
    // A query is read only when '?' comes before any '#'; a '?' inside the fragment is ignored.
    if (question != std::string_view::npos && (hash == std::string_view::npos || hash > question)) {
      const size_t query_end = hash == std::string_view::npos ? url.size() : hash;
      return QueryHasLiteralSecret(url.substr(question + 1, query_end - question - 1));
    }
  }
  return false;
}

// Gives host and port with the user-info removed, or empty when there is no "://".
std::string UrlAuthority(std::string_view url) {
  size_t begin = 0;
  size_t end = 0;
  if (!SplitAuthority(url, begin, end)) return {};
  std::string_view authority = url.substr(begin, end - begin);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

bool UrlServerHasLiteralSecret(std::string_view url) {
  return UrlHasLiteralSecret(url) || ContainsKnownSecretToken(UrlAuthority(url));
}

// Splits the way a POSIX shell would. Quotes are removed from text, and a backslash takes the next
// byte literally except inside single quotes; a final lone backslash is kept. start and end are
// raw byte offsets, so `a "b c"` gives "a" at [0,1) and "b c" at [2,7). An unclosed quote runs to
// the end.
std::vector<CommandLineArgument> SplitCommandLine(std::string_view text) {
  std::vector<CommandLineArgument> arguments;
  size_t i = 0;
  for (;;) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size()) break;
    CommandLineArgument argument;
    argument.start = i;
    char quote = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (quote == 0 && IsBlank(c)) break;
      if (c == '\\' && quote != '\'' && i + 1 < text.size()) {
        argument.text.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      if (quote == 0 && (c == '\'' || c == '"')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else {
        argument.text.push_back(c);
      }
      ++i;
    }
    argument.end = i;
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

// argv[0] is the command; it seeds the stack and is never marked. The stack holds candidates for
// the flag that a following whole placeholder belongs to. For example, in ["cmd", "--token",
// "Bearer ${T}"] index 2 is a placeholder, so index 1, a bare flag without '=', is marked and
// popped as well.
ArgvScan ScanArgv(const std::vector<std::string>& argv) {
  ArgvScan scan;
  scan.marked.assign(argv.size(), false);
  std::vector<size_t> stack = {0};
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string_view a = argv[i];
    const size_t equals = a.find('=');
    const bool plain_option = equals != std::string_view::npos && IsPlainOptionName(a.substr(0, equals));
    const std::string_view after = equals == std::string_view::npos ? std::string_view() : a.substr(equals + 1);

    std::string_view url;
    bool has_url = false;
    if (IsUrlArgument(a)) {
      url = a;
      has_url = true;
    } else if (plain_option && IsUrlArgument(after)) {
      url = after;
      has_url = true;
    }
    if (has_url) {
      // A URL is always marked, because its credentials are judged here and not by redaction.
      if (UrlHasLiteralSecret(url) || ContainsKnownSecretToken(url)) scan.literal = true;
      scan.marked[i] = true;
      stack.push_back(i);
      continue;
    }

    const bool whole_placeholder = IsSchemePlaceholder(a) || IsHeaderPlaceholder(a);
    const bool value_placeholder = plain_option && (IsSchemePlaceholder(after) || IsHeaderPlaceholder(after));
    if (whole_placeholder || value_placeholder) {
      scan.marked[i] = true;
      // A size of at least 2 keeps the command at index 0 from ever being popped.
      if (whole_placeholder && stack.size() >= 2) {
        const std::string& top = argv[stack.back()];
        if (!top.empty() && top.front() == '-' && top.find('=') == std::string::npos) {
          scan.marked[stack.back()] = true;
          stack.pop_back();
        }
      }
      continue;
    }
    stack.push_back(i);
  }
  return scan;
}

// The unmarked arguments are rejoined with single spaces, so their original quoting is lost before
// redaction judges them.
bool ArgvHasLiteralSecret(std::string_view command, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(command);
  argv.insert(argv.end(), args.begin(), args.end());
  const ArgvScan scan = ScanArgv(argv);
  if (scan.literal) return true;
  std::string joined;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (scan.marked[i]) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined += argv[i];
  }
  return RedactArgvChainDiffers(joined);
}

// The marked arguments are cut out of the raw text by their offsets, and the separators and
// quoting around them stay verbatim. This probe, not a rejoined argv, is what redaction judges.
bool CommandLineHasLiteralSecret(std::string_view text) {
  const std::vector<CommandLineArgument> arguments = SplitCommandLine(text);
  std::vector<std::string> argv;
  argv.reserve(arguments.size());
  for (const CommandLineArgument& argument : arguments) argv.push_back(argument.text);
  const ArgvScan scan = ScanArgv(argv);
  if (scan.literal) return true;
  std::string probe;
  size_t copied = 0;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (!scan.marked[i]) continue;
    probe.append(text.substr(copied, arguments[i].start - copied));
    copied = arguments[i].end;
  }
  probe.append(text.substr(copied));
  return RedactArgvChainDiffers(probe);
}

bool EnvEntryHasLiteralSecret(std::string_view name, std::string_view value) {
  // An empty or placeholder value never counts. Otherwise a secret-like or auth name, or a known
  // token in the value, makes it literal.
  if (value.empty() || IsSchemePlaceholder(value)) return false;
  return IsSecretOrAuthName(name) || ContainsKnownSecretToken(value);
}

// Nameless values such as header values count whenever they are written out and are not a
// placeholder.
bool WrittenValueHasLiteralSecret(std::string_view value) { return !value.empty() && !IsSchemePlaceholder(value); }

bool ServerHasLiteralSecret(const McpSecretInputs& inputs) {
  // Local servers are judged by env and command line; remote servers by headers, client secret,
  // URL and headers helper.
  if (!inputs.remote) {
    for (const auto& [name, value] : inputs.env) {
      if (EnvEntryHasLiteralSecret(name, value)) return true;
    }
    return ArgvHasLiteralSecret(inputs.command, inputs.args);
  }
  // Header values are judged without their names: any written-out header may carry a credential.
  for (const std::string& value : inputs.header_values) {
    if (WrittenValueHasLiteralSecret(value)) return true;
  }
  // The client secret is not judged for claude_code entries, and the headers helper is not judged
  // for cursor entries.
  if (inputs.tool != Tool::claude_code && WrittenValueHasLiteralSecret(inputs.client_secret)) return true;
  if (UrlServerHasLiteralSecret(inputs.url)) return true;
  return inputs.tool != Tool::cursor && CommandLineHasLiteralSecret(inputs.headers_helper);
}

}  // namespace keelstone::aitools
