// Feeds any bytes to the redaction functions. Besides crashes and sanitizer findings it checks
// the properties that hold for every input: the chain keeps its separators and a line cut short
// keeps its marker.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/recording/secret_redaction.h"

using namespace keelstone::windows;

namespace {

size_t CountSeparators(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += c == '\x01';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string chain = RedactArgvChain(text);
  if (CountSeparators(chain) != CountSeparators(text)) std::abort();
  constexpr std::string_view kMarker = " \xE2\x80\xA6";
  std::string line = RedactCommandLine(text);
  if (text.size() > 3 && text.ends_with(kMarker) && !line.ends_with(kMarker)) std::abort();
  (void)ContainsKnownSecretToken(text);
  (void)IsSecretKeyName(text);
  (void)IsAuthScheme(text);
  (void)PercentDecode(text);
  return 0;
}
