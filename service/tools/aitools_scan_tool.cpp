// ostrik-aitools-scan: runs one AI-tool scan of this machine (on the stand-in: the machine prefix
// named by OSTRIK_WIN_ROOT), prints the report body the service would upload and, with --post,
// uploads it and prints the HTTP status.
//
//   ostrik-aitools-scan [--instance ID] [--seq N]
//                       [--post SERVER_URL --token TOKEN (--pin SPKI_SHA256_B64 | --allow-empty-pin)]
//
// Exit status: 0 when the body was printed (and, with --post, the server answered 200), 1 when
// the upload was not accepted, 2 for a usage error.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "service/aitools/ai_tools_upload.h"
#include "service/aitools/scan_report.h"
#include "service/aitools/win_scan.h"
#include "service/aitools/win_path.h"
#include "service/host/http_client.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: ostrik-aitools-scan [--instance ID] [--seq N] [--post SERVER_URL --token TOKEN "
               "(--pin SPKI_SHA256_B64 | --allow-empty-pin)]\n");
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using namespace keelstone;
  aitools::ReportHeader header{"00000000-0000-0000-0000-000000000000", 1};
  std::string post_url, token;
  windows::HttpPinConfig pin;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = aitools::Utf16ToUtf8(argv[i]).value_or("");
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = aitools::Utf16ToUtf8(argv[++i]).value_or("");
      return true;
    };
    std::string text;
    if (arg == "--instance") {
      if (!value(&header.instance_id)) return Usage();
    } else if (arg == "--seq") {
      if (!value(&text)) return Usage();
      char* end = nullptr;
      header.scan_seq = std::strtoll(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0') return Usage();
    } else if (arg == "--post") {
      if (!value(&post_url)) return Usage();
    } else if (arg == "--token") {
      if (!value(&token)) return Usage();
    } else if (arg == "--pin") {
      if (!value(&pin.pinned_spki_sha256_b64)) return Usage();
    } else if (arg == "--allow-empty-pin") {
      pin.allow_empty_pin = true;
    } else {
      return Usage();
    }
  }

  aitools::ScanResult result = aitools::DefaultAiToolScan([] { return false; });
  aitools::TrimAiToolsReport(result, header, false, aitools::kAiToolsReportCap);
  const std::string body = aitools::SerializeAiToolsReport(result, header, false);
  std::printf("%s\n", body.c_str());
  if (post_url.empty()) return 0;

  std::unique_ptr<windows::IHttpClient> client = windows::LibcurlHttpClient::CreateQuickExit(pin);
  std::string response;
  const int status = aitools::PostAiToolsReport(client.get(), post_url, token, body, nullptr, &response);
  std::printf("http %d\n", status);
  return status == 200 ? 0 : 1;
}
