// Feeds any bytes to what the scan's service side reads from outside: the agent settings whose
// "ai_tool_scan" switches the scan, the server's answer that a not-accepted line quotes, and
// registry string data (the policy value and the requirements path). Besides crashes and sanitizer
// findings it checks that a log line never carries a control byte and quotes at most 200 bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "service/aitools/ai_tools_upload.h"
#include "service/aitools/scan_scheduler.h"
#include "service/aitools/win_scan.h"
#include "service/aitools/win_path.h"

using namespace keelstone::aitools;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)AiToolScanEnabled(text.c_str());  // up to the first NUL, as the service hands it over

  const std::string line = AiToolsNotAcceptedLine(7, 500, text);
  const std::string head = "ai-tools: report 7 not accepted (http 500";
  const std::string tail = "); retrying at the next scan";
  if (line.compare(0, head.size(), head) != 0) std::abort();
  if (line.size() > head.size() + 2 + kMaxResponseDetailBytes + tail.size()) std::abort();
  for (char c : line) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) std::abort();
  }
  (void)IsAiToolsWarning(text);

  const std::vector<uint8_t> bytes(data, data + size);
  if (const auto utf8 = RegistryTextToUtf8(bytes)) {
    const WinPath path = ParseWinPath(*utf8);
    if (path.kind == WinPathKind::drive && (path.drive < 'A' || path.drive > 'Z')) std::abort();
  }
  return 0;
}
