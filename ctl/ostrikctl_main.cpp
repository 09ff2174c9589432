// ostrikctl: sends one control request to the service's control pipe per run. The exit code is
// the answer; the text printed with it is for the person at the console.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ctl/ctl_args.h"
#include "ctl/ctl_exchange.h"
#include "ctl/ctl_text.h"
#include "ctl/install_update.h"
#include "ctl/policy_file_verify.h"

using namespace keelstone::ctl;

int wmain(int argc, wchar_t** argv) {
  // Libraries load from the system folder only: the tool runs elevated, sometimes from a folder
  // another account could write to, and must never pick up a library planted beside it.
  (void)SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  CtlArgs args = ParseCtlArgs(argc, argv);
  if (args.show_help) {
    std::fputs(kUsageText, stdout);
    return kExitOk;
  }
  if (args.is_error) {
    std::fprintf(stderr, "ostrikctl: %s\n", args.error_message.c_str());
    if (args.exit_code == kExitUsage) std::fputs(kUsageText, stderr);
    return args.exit_code;
  }
  if (args.verb == "install-update") {
    std::vector<std::string> rest;
    for (int i = 2; i < argc; ++i) rest.push_back(WideArgToUtf8(argv[i]));
    return RunInstallUpdate(rest);
  }
  if (args.verified_read) {
    // Complete before the pipe opens: a refused file never produces a connection.
    std::string bytes;
    const int verified = VerifyPolicyFileElevated(args.policy_file_path, args.expected_hash, &bytes);
    if (verified != 0) {
      std::fprintf(stderr, "ostrikctl: set-local-policy refused \xE2\x80\x94 %s\n", PolicyFileRefusalReason(verified));
      return kExitPolicyFileRefused;
    }
    if (!IsWellFormedJsonObject(bytes)) {
      std::fputs("ostrikctl: verified policy file is not a well-formed JSON object\n", stderr);
      return kExitNotJsonObject;
    }
    args.body = std::move(bytes);
  }
  return RunPipeExchange(args);
}
