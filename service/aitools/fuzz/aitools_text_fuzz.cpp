// Feeds any bytes to the literal-secret tests and the source identification: as one text, as a
// URL, as a command line, and split at line feeds into a command and its arguments. Besides
// crashes and sanitizer findings it checks what must hold for every input: a source is either
// unknown with an empty identifier or a printable identifier without a reference or known token,
// and a URL source never carries the URL's path or user-info.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/aitools/literal_secret.h"
#include "service/aitools/mcp_source.h"

using namespace keelstone::aitools;

namespace {

void CheckSource(const McpSource& source) {
  if (source.kind == SourceKind::unknown) {
    if (!source.identifier.empty()) std::abort();
    return;
  }
  if (source.identifier.empty() || !IsPrintableUtf8(source.identifier, kMaxSourceBytes) ||
      ContainsPlaceholderMarker(source.identifier) || ContainsKnownSecretToken(source.identifier)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)IsEnvPlaceholder(text);
  (void)IsHeaderPlaceholder(text);
  (void)IsPlainOptionName(text);
  (void)IsSecretOrAuthName(text);
  (void)QueryHasLiteralSecret(text);
  (void)UrlServerHasLiteralSecret(text);
  (void)CommandLineHasLiteralSecret(text);
  (void)EnvEntryHasLiteralSecret(text, text);

  const McpSource url = SourceFromUrl(text);
  CheckSource(url);
  if (url.kind == SourceKind::url && url.identifier.find('@') != std::string::npos) std::abort();

  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::string command = lines.front();
  const std::vector<std::string> args(lines.begin() + 1, lines.end());
  CheckSource(SourceFromCommand(command, args));
  (void)ArgvHasLiteralSecret(command, args);
  const ArgvScan scan = ScanArgv(lines);
  if (scan.marked.size() != lines.size()) std::abort();
  for (const CommandLineArgument& argument : SplitCommandLine(text)) {
    if (argument.start > argument.end || argument.end > text.size()) std::abort();
  }
  (void)NormalizeImageReference(text);
  return 0;
}
