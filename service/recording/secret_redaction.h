// Removes credentials from command lines, argument chains and URLs before events leave the
// machine, and tells the AI-tool scanner whether a text holds a known token or a key names a
// secret. Pure text functions on byte strings: no state, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace keelstone::windows {

// What every recognised secret becomes.
inline constexpr std::string_view kRedactedText = "[REDACTED]";

// Each 0x01-separated command line through RedactCommandLine, joined again with 0x01.
std::string RedactArgvChain(std::string_view chain);

// RedactSecrets, keeping a trailing truncation marker (" \xE2\x80\xA6") after the result.
std::string RedactCommandLine(std::string_view line);

// The six passes in order: URL user info, known tokens, URL query values, JSON string members,
// bearer credentials, command-line options.
std::string RedactSecrets(std::string_view text);

// True when the text holds a token of a known issuer or a JSON Web Token.
bool ContainsKnownSecretToken(std::string_view text);

// True when one word of the name is a secret word (token, password, ...) or its last word is
// "key". Words break at "-", "." and "_" and where an upper-case letter follows a lower-case one.
bool IsSecretKeyName(std::string_view name);

// True for the authentication scheme words (bearer, basic, ...), ignoring quotes, commas and
// ASCII case.
bool IsAuthScheme(std::string_view word);

// "%XX" (either case) becomes that byte; any other "%" stays; "+" stays.
std::string PercentDecode(std::string_view text);

// The single passes, exposed for their tests.
std::string RedactUrlUserInfo(std::string_view text);
std::string RedactKnownTokens(std::string_view text);
std::string RedactUrlQuery(std::string_view text);
std::string RedactJsonMembers(std::string_view text);
std::string RedactBearer(std::string_view text);
std::string RedactCommandLineTokens(std::string_view text);

}  // namespace keelstone::windows
