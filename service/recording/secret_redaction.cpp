/*
 * Strips credentials from text by running six scanners in a fixed order, each copying its input
 * byte by byte into a new string and putting kRedactedText in place of every span it recognises:
 * URL user info, known-issuer tokens and JWTs, secret query values, secret JSON string members,
 * bearer credentials, and command-line options. The command-line scanner splits text into
 * whitespace-separated tokens, keeping quoted runs together, and passes a NextToken state from one
 * token to the next, so an option that names a secret can redact the token after it.
 * RedactArgvChain splits a chain at 0x01 and sends each piece through RedactCommandLine, which
 * keeps a trailing truncation marker outside the scanners. Most end-of-value tests also stop at
 * 0x01, so a redacted span does not run into the next command line.
 */
#include "service/recording/secret_redaction.h"

#include <array>
#include <cstddef>

namespace keelstone::windows {
namespace {

// RedactCommandLine removes this marker from the end of a line before redaction and appends it
// again afterwards.
constexpr std::string_view kTruncationMarker = " \xE2\x80\xA6";
// Separates command lines in an argv chain; the query, URL authority, credential and JSON value
// scanners all end a span at this byte.
constexpr char kChainSeparator = '\x01';

// ASCII-only tests: bytes of 0x80 and above are never letters or digits, so a token may begin
// right after a multibyte UTF-8 character.
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c); }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
// Only tab, newline, carriage return and space; vertical tab and form feed count as ordinary token
// bytes.
bool IsWhitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool IsBase64Url(char c) { return IsAlnum(c) || c == '-' || c == '_'; }
// Option and JSON key names.
bool IsNameChar(char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_'; }

// The bytes a known token's body may hold; kUpperAlnum admits only A-Z and 0-9.
enum class TokenClass { kAlnum, kBase64Url, kUpperAlnum };

// Reports whether byte `c` belongs to the given body class.
bool InClass(TokenClass cls, char c) {
  switch (cls) {
    case TokenClass::kAlnum: return IsAlnum(c);
    case TokenClass::kBase64Url: return IsBase64Url(c);
    case TokenClass::kUpperAlnum: return IsUpper(c) || IsAsciiDigit(c);
  }
  // Reached only for a value outside the three enumerators.
  return false;
}

// A token is recognised when its prefix is followed by at least min_body bytes of body_class; the
// match then runs on over every further byte of that class.
struct KnownToken {
  std::string_view prefix;
  size_t min_body;
  TokenClass body_class;
};

// Issuers' published prefixes, tried in this order; the first that matches wins.
constexpr std::array<KnownToken, 17> kKnownTokens{{
    {"ghp_", 20, TokenClass::kAlnum},
    {"gho_", 20, TokenClass::kAlnum},
    {"ghu_", 20, TokenClass::kAlnum},
    {"ghs_", 20, TokenClass::kAlnum},
    {"ghr_", 20, TokenClass::kAlnum},
    {"github_pat_", 20, TokenClass::kBase64Url},
    {"glpat-", 16, TokenClass::kBase64Url},
    {"sk-", 20, TokenClass::kBase64Url},
    {"xoxb-", 10, TokenClass::kBase64Url},
    {"xoxa-", 10, TokenClass::kBase64Url},
    {"xoxp-", 10, TokenClass::kBase64Url},
    {"xoxr-", 10, TokenClass::kBase64Url},
    {"xoxs-", 10, TokenClass::kBase64Url},
    {"AKIA", 16, TokenClass::kUpperAlnum},
    {"ASIA", 16, TokenClass::kUpperAlnum},
    {"AIza", 35, TokenClass::kBase64Url},
    {"npm_", 36, TokenClass::kAlnum},
}};

// Compared by IsSecretKeyName against each whole lower-cased word of a name, so "tokens" or
// "passwords" do not match; "key" is handled separately, as the last word only.
constexpr std::array<std::string_view, 15> kSecretKeyWords{
    "token",  "secret", "password",      "passwd", "passphrase", "apikey", "credential",
    "credentials", "authorization", "cookie", "bearer", "pat", "sig", "signature",
    "extraheader"};

// After a secret header name such as "Authorization:", a redacted word from this list keeps the
// command-line pass redacting, so the credential that follows is covered too.
constexpr std::array<std::string_view, 6> kAuthSchemes{"bearer", "basic",     "digest",
                                                       "negotiate", "ntlm", "token"};

// Every encoded JWT header starts with the base64url form of `{"`.
constexpr std::string_view kJwtStart = "eyJ";
// Measured from the "eyJ" to the end of the third segment.
constexpr size_t kJwtMinLength = 20;

// Index of the first byte at or after `from` that fails `pred`, or text.size(); `from` itself when
// that byte already fails.
size_t RunOf(std::string_view text, size_t from, bool (*pred)(char)) {
  size_t i = from;
  while (i < text.size() && pred(text[i])) ++i;
  return i;
}

// Length of the JWT starting at `at`, or 0. `header_end` receives where the header run ended, so
// the caller need not look for another start inside it.
size_t JwtLengthAt(std::string_view text, size_t at, size_t& header_end) {
  // Set before the prefix test so that a position without "eyJ" makes the caller skip nothing.
  header_end = at;
  if (text.substr(at, kJwtStart.size()) != kJwtStart) return 0;
  size_t i = RunOf(text, at + kJwtStart.size(), IsBase64Url);
  // Any later "eyJ" inside this run ends its header at the same place and meets the same dots, so
  // it can only fail again; the caller uses this to avoid rescanning the run.
  header_end = i;
  // Two more segments, payload and signature, each a "." followed by at least one base64url byte.
  for (int segment = 0; segment < 2; ++segment) {
    if (i >= text.size() || text[i] != '.') return 0;
    size_t end = RunOf(text, i + 1, IsBase64Url);
    if (end == i + 1) return 0;
    i = end;
  }
  // For example, "eyJaaaaa.bbbbbbbb.ccc" is 8 + 9 + 4 = 21 bytes and is accepted; "eyJa.b.c" is
  // only 8 bytes and gives 0.
  return i - at >= kJwtMinLength ? i - at : 0;
}

// Length of the known-issuer token starting at `at`, or 0.
size_t KnownTokenLengthAt(std::string_view text, size_t at) {
  std::string_view rest = text.substr(at);
  // A row whose prefix matches but whose body is too short does not stop the search; later rows
  // are still tried. For example, "AKIA" followed by 16 upper-case letters or digits gives 20,
  // while "sk-abc" gives 0.
  for (const KnownToken& row : kKnownTokens) {
    if (rest.substr(0, row.prefix.size()) != row.prefix) continue;
    size_t i = row.prefix.size();
    while (i < rest.size() && InClass(row.body_class, rest[i])) ++i;
    if (i - row.prefix.size() >= row.min_body) return i;
  }
  return 0;
}

// '?' does not end a query value, but '&', '#', whitespace, either quote and the chain separator
// do.
bool IsQueryValueEnd(char c) {
  return c == '&' || c == '#' || IsWhitespace(c) || c == '"' || c == '\'' || c == kChainSeparator;
}

// '%' is allowed so that a percent-encoded name can be decoded before it is tested.
bool IsQueryNameChar(char c) { return IsBase64Url(c) || c == '.' || c == '%'; }

// The authority ends at the path, query or fragment, at whitespace, at a quote or at the chain
// separator; '@' and ':' stay inside it.
bool IsUrlAuthorityEnd(char c) {
  return c == kChainSeparator || IsWhitespace(c) || c == '"' || c == '#' || c == '\'' ||
         c == '/' || c == '?';
}

// Commas, semicolons and similar bytes belong to a bearer credential; only whitespace, quotes and
// the chain separator end it.
bool IsCredentialEnd(char c) {
  return IsWhitespace(c) || c == '"' || c == '\'' || c == kChainSeparator;
}

// Value of one hex digit in either case, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The command-line pass's state carried from one token to the next.
enum class NextToken { kAny, kSecretOptionValue, kSecretHeaderValue, kUserValue };

// Declared ahead because OptionToken re-tokenises quoted tokens that contain whitespace through
// it.
std::string CommandLineTokensAt(std::string_view text, int depth);

// Returns the token with its secret part redacted, or unchanged, and tells the caller through
// `next` how to treat the following token. `depth` limits the recursion: values after '=' are
// re-examined only below depth 2, and quoted tokens are re-tokenised only up to depth 1.
std::string OptionToken(std::string_view token, int depth, NextToken& next) {
  next = NextToken::kAny;
  std::string_view inner = token;
  char quote = 0;
  bool closed = false;
  // The closing quote is taken only when the token is at least two bytes long, so a lone quote is
  // not both opener and closer; an unclosed quote is restored at the front only.
  if (!inner.empty() && (inner[0] == '"' || inner[0] == '\'')) {
    quote = inner[0];
    inner.remove_prefix(1);
    if (token.size() >= 2 && token.back() == quote) {
      closed = true;
      inner.remove_suffix(1);
    }
  }
  auto wrap = [&](std::string_view body) {
    std::string out;
    out.reserve(body.size() + 2);
    if (quote != 0) out += quote;
    out += body;
    if (closed) out += quote;
    return out;
  };
  // Keeps the first `keep` bytes of the unquoted token and redacts the rest; for example,
  // "--password=hunter2" with keep 11 becomes "--password=[REDACTED]".
  auto keep_then_redact = [&](size_t keep) {
    std::string body(inner.substr(0, keep));
    body += kRedactedText;
    return wrap(body);
  };

  bool is_option = false;
  bool dash_option = false;
  size_t p = 0;
  // Any number of leading dashes opens an option; a '/' opens one too, but only a single byte is
  // skipped.
  if (!inner.empty() && inner[0] == '-') {
    is_option = dash_option = true;
    while (p < inner.size() && inner[p] == '-') ++p;
  } else if (!inner.empty() && inner[0] == '/') {
    is_option = true;
    p = 1;
  }
  size_t name_start = p;
  p = RunOf(inner, p, IsNameChar);
  std::string_view name = inner.substr(name_start, p - name_start);
  // The separator is whatever byte ends the name, not only '=' or ':'; a bare "--token" has none.
  bool has_separator = p < inner.size();
  char separator = has_separator ? inner[p] : 0;
  std::string_view value = has_separator ? inner.substr(p + 1) : std::string_view();

  // With no separator, "-u" or "--user" makes the caller look at the next token; "--user=alice:pw"
  // is redacted after the '=' here, while "--user=alice" falls through unchanged.
  if (is_option && (name == "u" || name == "user" || name == "proxy-user")) {
    if (!has_separator) {
      next = NextToken::kUserValue;
      return std::string(token);
    }
    if (separator == '=' && value.find(':') != std::string_view::npos) return keep_then_redact(p + 1);
  }

  // For a secret name, "password=x" is redacted after the '='. The quoted token "Authorization:
  // Bearer abc" keeps the spaces after the colon and becomes "Authorization: [REDACTED]" inside
  // its quotes. A bare "Authorization:" hands the work to the following tokens.
  if (!name.empty() && IsSecretKeyName(name)) {
    if (separator == '=' && !value.empty()) return keep_then_redact(p + 1);
    if (separator == ':') {
      size_t k = p + 1;
      while (k < inner.size() && (inner[k] == ' ' || inner[k] == '\t')) ++k;
      if (k < inner.size()) return keep_then_redact(k);
      next = NextToken::kSecretHeaderValue;
      return std::string(token);
    }
    // Only options do this: a bare word such as "token" does not make the next token secret.
    if (!has_separator && is_option) {
      next = NextToken::kSecretOptionValue;
      return std::string(token);
    }
  }

  // The value after '=' is examined as a token of its own. For example, "--config=password=x"
  // becomes "--config=password=[REDACTED]", and "--opt=--token" passes kSecretOptionValue to the
  // caller.
  if (dash_option && separator == '=' && !value.empty() && depth < 2) {
    NextToken nested_next = NextToken::kAny;
    std::string nested = OptionToken(value, depth + 1, nested_next);
    if (nested != value) {
      std::string body(inner.substr(0, p + 1));
      body += nested;
      return wrap(body);
    }
    // The nested state is passed on only when the nested call changed nothing.
    next = nested_next;
  }

  // A quoted token containing whitespace is re-tokenised as its own command line, so "\"--password
  // hunter2\"" becomes "\"--password [REDACTED]\"".
  if (quote != 0 && depth <= 1) {
    bool has_whitespace = false;
    for (char c : inner) has_whitespace = has_whitespace || IsWhitespace(c);
    if (has_whitespace) return wrap(CommandLineTokensAt(inner, depth + 1));
  }
  return std::string(token);
}

// Copies whitespace unchanged. A token runs to the next whitespace outside quotes; either quote
// character opens a quoted run that the same character closes, and an unclosed quote runs to the
// end of the text.
std::string CommandLineTokensAt(std::string_view text, int depth) {
  std::string out;
  out.reserve(text.size());
  NextToken state = NextToken::kAny;
  size_t i = 0;
  while (i < text.size()) {
    if (IsWhitespace(text[i])) {
      out += text[i++];
      continue;
    }
    size_t start = i;
    char quote = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (IsWhitespace(c)) {
        break;
      }
    }
    // Never empty: the loop reaches this point only at a non-whitespace byte, so token[0] is valid
    // below.
    std::string_view token = text.substr(start, i - start);

    // "-u alice:pw" becomes "-u [REDACTED]", while "-u alice" is kept; a token that starts with
    // '-' is treated as an option instead.
    if (state == NextToken::kUserValue) {
      state = NextToken::kAny;
      if (token[0] != '-' && token.find(':', 1) != std::string_view::npos) {
        out += kRedactedText;
        continue;
      }
    } else if (state == NextToken::kSecretOptionValue) {
      state = NextToken::kAny;
      if (!StartsWith(token, "--")) {
        out += kRedactedText;
        continue;
      }
    } else if (state == NextToken::kSecretHeaderValue) {
      if (token[0] != '-') {
        state = IsAuthScheme(token) ? NextToken::kSecretHeaderValue : NextToken::kAny;
        out += kRedactedText;
        continue;
      }
      state = NextToken::kAny;
    }
    // Reached when no earlier state redacted the token, so the token is still examined as an
    // option; OptionToken also sets the state for the token after it.
    out += OptionToken(token, depth, state);
  }
  return out;
}

}  // namespace

// Splits the name into words and tests each against kSecretKeyWords. For example, "X-Auth-Token"
// gives x, auth, token and is true; "apiKey" gives api, key and is true through the last-word
// rule; "keyboard" is false; an empty name is false.
bool IsSecretKeyName(std::string_view name) {
  std::string word;
  std::string last;
  bool any_secret = false;
  bool have_word = false;
  auto finish_word = [&] {
    if (word.empty()) return;
    for (std::string_view secret : kSecretKeyWords) any_secret = any_secret || word == secret;
    last = word;
    have_word = true;
    word.clear();
  };
  char previous = 0;
  for (char c : name) {
    if (c == '-' || c == '.' || c == '_') {
      finish_word();
    } else {
      // A split happens only at a lower-case to upper-case change, so "APIKey" stays the single
      // word "apikey", which is in the list.
      if (IsUpper(c) && IsLower(previous)) finish_word();
      word += ToLower(c);
    }
    previous = c;
  }
  finish_word();
  if (any_secret) return true;
  return have_word && last == "key";
}

// Quotes and commas are removed wherever they appear, so "\"Bearer," folds to "bearer"; an empty
// word matches nothing.
bool IsAuthScheme(std::string_view word) {
  std::string folded;
  folded.reserve(word.size());
  for (char c : word) {
    if (c == '"' || c == '\'' || c == ',') continue;
    folded += ToLower(c);
  }
  for (std::string_view scheme : kAuthSchemes) {
    if (folded == scheme) return true;
  }
  return false;
}

// Only a '%' followed by two hex digits is decoded; for example, "api%5Fkey" becomes "api_key".
// Any decoded byte value, including 0, is kept.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string RedactUrlUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t search = 0;
  while (true) {
    size_t scheme = text.find("://", search);
    if (scheme == std::string_view::npos) break;
    size_t start = scheme + 3;
    size_t end = start;
    size_t last_at = std::string_view::npos;
    for (; end < text.size() && !IsUrlAuthorityEnd(text[end]); ++end) {
      if (text[end] == '@' && end > start) last_at = end;
    }
    if (last_at != std::string_view::npos) {
      // `copied` marks how much of the input is already in `out`; the kept '@' and the rest are
      // copied later.
      out.append(text.substr(copied, start - copied));
      out += kRedactedText;
      copied = last_at;
    }
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

// A token may start at the beginning of the text, after a byte that is not a letter or digit, or
// straight after a previous redaction, so two adjacent tokens are both caught. A JWT is tried
// before the known prefixes.
std::string RedactKnownTokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_redaction = false;
  size_t jwt_scanned_to = 0;
  size_t i = 0;
  while (i < text.size()) {
    bool may_start = i == 0 || !IsAlnum(text[i - 1]) || after_redaction;
    after_redaction = false;
    if (may_start) {
      size_t length = 0;
      // Positions inside a failed JWT header run are not tried as JWT starts again, which keeps a
      // long "eyJ..." run from being rescanned from each of its bytes.
      if (i >= jwt_scanned_to) {
        size_t header_end = i;
        length = JwtLengthAt(text, i, header_end);
        if (length == 0) jwt_scanned_to = header_end;
      }
      if (length == 0) length = KnownTokenLengthAt(text, i);
      if (length != 0) {
        out += kRedactedText;
        i += length;
        after_redaction = true;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// After each '?', '&' or '#', reads a parameter name that must be followed by '='. When the
// decoded name is secret, the value is redacted up to its end byte; for example,
// "?access_token=abc&x=1" becomes "?access_token=[REDACTED]&x=1".
std::string RedactUrlQuery(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    out += c;
    ++i;
    if (c != '?' && c != '&' && c != '#') continue;
    size_t name_end = RunOf(text, i, IsQueryNameChar);
    if (name_end == i || name_end >= text.size() || text[name_end] != '=') continue;
    // The name first: scanning the values of ordinary parameters would make "?a=?a=..." quadratic.
    if (!IsSecretKeyName(PercentDecode(text.substr(i, name_end - i)))) continue;
    size_t value_end = name_end + 1;
    while (value_end < text.size() && !IsQueryValueEnd(text[value_end])) ++value_end;
    // An empty value leaves `i` at the name, so the name bytes are copied one at a time by the
    // following iterations.
    if (value_end == name_end + 1) continue;
    out.append(text.substr(i, name_end + 1 - i));
    out += kRedactedText;
    // Continues at the value's end byte, so a following '&' starts the next parameter.
    i = value_end;
  }
  return out;
}

// At each '"', tests for a secret key followed by ':' and a string value, and redacts only the
// value. Backslashes before the key's closing quote and before the value's opening quote let JSON
// escaped inside another string match too.
std::string RedactJsonMembers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    // A key, its closing quote after any backslashes, ":" and the value's opening quote.
    size_t key_end = RunOf(text, i + 1, IsNameChar);
    std::string_view key = text.substr(i + 1, key_end - i - 1);
    size_t j = key_end;
    while (j < text.size() && text[j] == '\\') ++j;
    bool member = !key.empty() && j < text.size() && text[j] == '"';
    size_t escapes = 0;
    if (member) {
      j = RunOf(text, j + 1, IsWhitespace);
      member = j < text.size() && text[j] == ':';
    }
    if (member) {
      j = RunOf(text, j + 1, IsWhitespace);
      size_t run_end = j;
      while (run_end < text.size() && text[run_end] == '\\') ++run_end;
      escapes = run_end - j;
      j = run_end;
      // The number of backslashes before the value's opening quote decides how the value's closing
      // quote is found below.
      member = j < text.size() && text[j] == '"' && IsSecretKeyName(key);
    }
    if (!member) {
      out += text[i++];
      continue;
    }
    size_t value_start = j + 1;
    size_t value_end = value_start;
    // Plain values step over each backslash pair and end at the first other '"'. A lone trailing
    // backslash can push value_end one past the end, which the next line clamps.
    if (escapes == 0) {
      while (value_end < text.size() && text[value_end] != '"' &&
             text[value_end] != kChainSeparator) {
        value_end += (text[value_end] == '\\') ? 2 : 1;
      }
      if (value_end > text.size()) value_end = text.size();
    } else {
      // Escaped values end at a quote preceded by exactly `escapes` backslashes, and value_end
      // backs off before them. For example, {\"token\":\"abc\"} becomes
      // {\"token\":\"[REDACTED]\"}.
      size_t backslashes = 0;
      size_t k = value_start;
      value_end = text.size();
      for (; k < text.size(); ++k) {
        char c = text[k];
        if (c == kChainSeparator) {
          value_end = k;
          break;
        }
        if (c == '"' && backslashes == escapes) {
          value_end = k - escapes;
          break;
        }
        backslashes = (c == '\\') ? backslashes + 1 : 0;
      }
    }
    // An empty string value is kept. As with any non-member, only the quote is copied and scanning
    // resumes at the next byte.
    if (value_end == value_start) {
      out += text[i++];
      continue;
    }
    out.append(text.substr(i, value_start - i));
    out += kRedactedText;
    i = value_end;
  }
  return out;
}

// Matches "bearer" in any case at a word start, followed by at least one space or tab, then a
// credential of eight bytes or more. For example, "Bearer abcdefgh1" becomes "Bearer [REDACTED]",
// while "bearer token" is kept because "token" is only five bytes.
std::string RedactBearer(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool may_start = i == 0 || !IsAlnum(text[i - 1]);
    if (may_start && i + 6 <= text.size()) {
      bool word = true;
      for (size_t k = 0; k < 6; ++k) word = word && ToLower(text[i + k]) == "bearer"[k];
      size_t j = i + 6;
      while (word && j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      if (word && j > i + 6) {
        size_t end = j;
        while (end < text.size() && !IsCredentialEnd(text[end])) ++end;
        if (end - j >= 8) {
          out.append(text.substr(i, j - i));
          out += kRedactedText;
          i = end;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

std::string RedactCommandLineTokens(std::string_view text) { return CommandLineTokensAt(text, 0); }

// Each pass scans the previous pass's output, so later passes see the spans already replaced as
// marker text; the command-line pass runs last.
std::string RedactSecrets(std::string_view text) {
  std::string s = RedactUrlUserInfo(text);
  s = RedactKnownTokens(s);
  s = RedactUrlQuery(s);
  s = RedactJsonMembers(s);
  s = RedactBearer(s);
  return RedactCommandLineTokens(s);
}

// Without this step, an unfinished JSON value such as {"token":"abcd followed by the marker would
// run to the end of the text and swallow the marker. With the marker set aside, the result ends in
// [REDACTED] followed by the marker.
std::string RedactCommandLine(std::string_view line) {
  if (line.size() > 3 && line.size() >= kTruncationMarker.size() &&
      line.substr(line.size() - kTruncationMarker.size()) == kTruncationMarker) {
    std::string out = RedactSecrets(line.substr(0, line.size() - kTruncationMarker.size()));
    out += kTruncationMarker;
    return out;
  }
  return RedactSecrets(line);
}

// Each separator is written back, so the output has as many 0x01 bytes as the input; empty pieces,
// including an empty chain, are passed through RedactCommandLine as empty lines.
std::string RedactArgvChain(std::string_view chain) {
  std::string out;
  out.reserve(chain.size());
  size_t start = 0;
  while (true) {
    size_t end = chain.find(kChainSeparator, start);
    if (end == std::string_view::npos) {
      out += RedactCommandLine(chain.substr(start));
      break;
    }
    out += RedactCommandLine(chain.substr(start, end - start));
    out += kChainSeparator;
    start = end + 1;
  }
  return out;
}

// Any change by the known-token pass means a JWT or a known-issuer token was found; this builds a
// full copy of the text to decide.
bool ContainsKnownSecretToken(std::string_view text) { return RedactKnownTokens(text) != text; }

}  // namespace keelstone::windows
