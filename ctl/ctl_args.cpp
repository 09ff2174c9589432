// ParseCtlArgs: the verb, then its flags in any order. A flag that takes a value takes the next
// argument whatever it looks like; the first failed check ends parsing with its message.
#include "ctl/ctl_args.h"

#include <cstring>
#include <string_view>

#include "ctl/ctl_text.h"
#include "service/rulelib/rule_library_ids.h"

namespace keelstone::ctl {

// The nullptr at the end lets IsKnownVerb scan the array without a count; argv[1] must equal one
// of these texts exactly.
const char* const kVerbs[] = {
    "status",
    "policy-dump",
    "break-glass",
    "reload-vendor-defaults",
    "set-local-policy",
    "get-local-policy",
    "get-merged-policy",
    "disable-break-glass",
    "get-network-state",
    "get-events",
    "analyze-noise",
    "get-watch-applist",
    "get-break-glass-status",
    "tail-events",
    "install-update",
    "allow-unprotected-wsl",
    "block-unprotected-wsl",
    "set-event-retention",
    "delete-event-history",
    "set-break-glass-settings",
    "set-update-settings",
    "uninstalling",
    "rule-library-get",
    "rule-library-fetch",
    "rule-library-add",
    "rule-library-remove",
    "rule-library-set-mode",
    "rule-library-reset-preview",
    "rule-library-ack-notice",
    nullptr,
};

namespace {

bool IsKnownVerb(const std::string& verb) {
  for (const char* const* v = kVerbs; *v != nullptr; ++v) {
    if (verb == *v) return true;
  }
  return false;
}

// Compared on the wide text before any conversion; only these exact spellings count, so "-H" or
// "--HELP" fall through to the flag checks.
bool IsHelpFlag(const wchar_t* arg) {
  return std::wstring_view(arg) == L"--help" || std::wstring_view(arg) == L"-h" || std::wstring_view(arg) == L"/?";
}

// An empty text passes here; the caller rejects empty values before calling.
bool IsHex(const std::string& text) {
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// One to three decimal digits (no sign, no blanks) whose value lies in [low, high].
bool ParseSmallInt(const std::string& text, int low, int high, int* value) {
  // At most three digits keeps v at 999 or below, so it cannot overflow; leading zeros pass, and
  // "007" gives 7.
  if (text.empty() || text.size() > 3) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

// Exit code 2 for usage errors; payload read failures use 7 and a payload that is not a JSON
// object uses 8.
CtlArgs Error(int code, std::string message) {
  CtlArgs args;
  args.is_error = true;
  args.exit_code = code;
  args.error_message = std::move(message);
  return args;
}

CtlArgs Usage(std::string message) { return Error(2, std::move(message)); }

// show_help is the only field set; the caller sees no error and no verb.
CtlArgs Help() {
  CtlArgs args;
  args.show_help = true;
  return args;
}

// What the flags gathered, before the verb rules judge them together.
struct Flags {
  // Each bool records that its flag was seen and is paired with the value parsed for it, so
  // duplicates can be refused and the verb rules can check which flags are present.
  bool file = false;
  std::string file_utf8;
  std::wstring file_wide;
  bool stdin_payload = false;
  bool hash = false;
  std::string hash_text;
  bool version = false;
  int32_t version_value = 0;
  bool days = false;
  int days_value = 0;
  bool update_check = false;
  bool update_check_on = false;
  bool usage_ping = false;
  bool usage_ping_on = false;
  bool minutes = false;
  int minutes_value = 0;
  bool default_minutes = false;
  int default_value = 0;
  bool max_minutes = false;
  int max_value = 0;
  bool request = false;
  std::string request_id;
  bool group = false;
  std::string group_key;
  bool mode = false;
  std::string mode_name;
  bool include_edited = false;
};

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Members appear only for the flags given, in this fixed order, e.g.
// {"request_id":"…","group":"core"}. Values go in without escaping; each passed its rule_library
// check before it was stored in Flags.
std::string BuildRuleLibraryBody(const Flags& f) {
  std::string body = "{";
  auto member = [&body](const std::string& text) {
    // The body is just "{" until the first member, so every member after it gets a comma first.
    if (body.size() > 1) body += ',';
    body += text;
  };
  if (f.request) member("\"request_id\":\"" + f.request_id + "\"");
  if (f.group) member("\"group\":\"" + f.group_key + "\"");
  if (f.include_edited) member("\"include_edited\":true");
  if (f.mode) member("\"mode\":\"" + f.mode_name + "\"");
  body += '}';
  return body;
}

CtlArgs WithBody(CtlArgs args, std::string body) {
  args.body = std::move(body);
  args.has_body = true;
  return args;
}

}  // namespace

CtlArgs ParseCtlArgs(int argc, const wchar_t* const* argv) {
  // argv[0] is the program; the verb must be argv[1].
  if (argc < 2 || argv == nullptr) return Usage("no verb specified");
  if (IsHelpFlag(argv[1])) return Help();
  const std::string verb = WideArgToUtf8(argv[1]);
  if (verb.empty()) return Usage("verb is empty");
  if (!IsKnownVerb(verb)) return Usage("unknown verb '" + verb + "'");

  const bool rule_library = StartsWith(verb, "rule-library-");
  Flags f;
  // Flags start after the verb; a help flag anywhere among them wins over any earlier or later
  // error.
  for (int i = 2; i < argc; ++i) {
    if (IsHelpFlag(argv[i])) return Help();
    const std::string flag = WideArgToUtf8(argv[i]);
    // Computed before value() can advance i, and true only when an argument follows this flag.
    const bool has_value = i + 1 < argc;
    // The value of a flag that takes one, consumed only when the flag's checks reach it.
    auto value = [&]() {
      ++i;
      return WideArgToUtf8(argv[i]);
    };
    if (flag == "--file") {
      if (!has_value) return Usage("--file requires a path argument");
      if (f.file) return Usage("--file specified more than once");
      if (f.stdin_payload) return Usage("--file and --stdin are mutually exclusive");
      // The wide path is taken straight from argv, before value() moves i past it; it is what the
      // verified reader receives.
      f.file_wide = argv[i + 1];
      f.file_utf8 = value();
      if (f.file_utf8.empty()) return Usage("--file path is empty");
      f.file = true;
    } else if (flag == "--stdin") {
      if (f.stdin_payload) return Usage("--stdin specified more than once");
      if (f.file) return Usage("--file and --stdin are mutually exclusive");
      f.stdin_payload = true;
    } else if (flag == "--expected-hash") {
      if (!has_value) return Usage("--expected-hash requires a hex argument");
      if (f.hash) return Usage("--expected-hash specified more than once");
      f.hash_text = value();
      if (f.hash_text.empty()) return Usage("--expected-hash value is empty");
      if (!IsHex(f.hash_text)) return Usage("--expected-hash must be a hex string ([0-9a-fA-F]+)");
      f.hash = true;
    } else if (flag == "--expected-version") {
      if (!has_value) return Usage("--expected-version requires an integer argument");
      if (f.version) return Usage("--expected-version specified more than once");
      const std::string text = value();
      if (text.empty()) return Usage("--expected-version value is empty");
      // All digits are checked first, then summed with a range check at each step, so "2147483648"
      // is refused on its last digit and v never exceeds int64. Leading zeros pass.
      int64_t v = 0;
      for (char c : text) {
        if (c < '0' || c > '9') return Usage("--expected-version must be a non-negative integer");
      }
      for (char c : text) {
        v = v * 10 + (c - '0');
        if (v > 2147483647) return Usage("--expected-version out of range (exceeds INT_MAX)");
      }
      f.version = true;
      f.version_value = static_cast<int32_t>(v);
    } else if (flag == "--runner") {
      if (verb != "install-update") return Usage("--runner is only valid with install-update");
    } else if (flag == "--days") {
      if (verb != "set-event-retention") return Usage("--days is only valid with set-event-retention");
      if (!has_value) return Usage("--days requires an integer argument");
      if (f.days) return Usage("--days specified more than once");
      if (!ParseSmallInt(value(), 1, 365, &f.days_value)) return Usage("--days must be an integer from 1 to 365");
      f.days = true;
    } else if (flag == "--update-check" || flag == "--usage-ping") {
      if (verb != "set-update-settings") return Usage(flag + " is only valid with set-update-settings");
      if (!has_value) return Usage(flag + " requires on or off");
      // References chosen by the flag's name let one branch fill whichever pair it belongs to.
      bool& given = flag == "--update-check" ? f.update_check : f.usage_ping;
      bool& on = flag == "--update-check" ? f.update_check_on : f.usage_ping_on;
      if (given) return Usage(flag + " specified more than once");
      const std::string text = value();
      if (text != "on" && text != "off") return Usage(flag + " must be on or off");
      given = true;
      on = text == "on";
    } else if (flag == "--minutes") {
      if (verb != "break-glass") return Usage("--minutes is only valid with break-glass");
      if (!has_value) return Usage("--minutes requires an integer argument");
      if (f.minutes) return Usage("--minutes specified more than once");
      if (!ParseSmallInt(value(), 1, 240, &f.minutes_value)) return Usage("--minutes must be an integer from 1 to 240");
      f.minutes = true;
    } else if (flag == "--default") {
      if (verb != "set-break-glass-settings") return Usage("--default is only valid with set-break-glass-settings");
      if (!has_value) return Usage("--default requires an integer argument");
      if (f.default_minutes) return Usage("--default specified more than once");
      if (!ParseSmallInt(value(), 1, 240, &f.default_value)) return Usage("--default must be an integer from 1 to 240");
      f.default_minutes = true;
    } else if (flag == "--max") {
      if (verb != "set-break-glass-settings") return Usage("--max is only valid with set-break-glass-settings");
      if (!has_value) return Usage("--max requires an integer argument");
      if (f.max_minutes) return Usage("--max specified more than once");
      // The lower bound is 5, unlike --minutes and --default, which accept 1.
      if (!ParseSmallInt(value(), 5, 240, &f.max_value)) return Usage("--max must be an integer from 5 to 240");
      f.max_minutes = true;
    } else if (flag == "--request") {
      if (verb != "rule-library-get" && verb != "rule-library-fetch" && verb != "rule-library-add" &&
          verb != "rule-library-remove" && verb != "rule-library-set-mode") {
        return Usage("--request is only valid with rule-library-get/fetch/add/remove/set-mode");
      }
      if (!has_value) return Usage("--request requires a 16-hex-digit id");
      if (f.request) return Usage("--request specified more than once");
      f.request_id = value();
      if (!rule_library::IsValidRequestId(f.request_id)) return Usage("--request must be 16 lowercase hex characters");
      f.request = true;
    } else if (flag == "--group") {
      if (verb != "rule-library-add" && verb != "rule-library-remove" && verb != "rule-library-reset-preview") {
        return Usage("--group is only valid with rule-library-add/remove/reset-preview");
      }
      if (!has_value) return Usage("--group requires a group key");
      if (f.group) return Usage("--group specified more than once");
      f.group_key = value();
      if (!rule_library::IsValidGroupKey(f.group_key)) return Usage("--group must be 1-64 characters of [a-z0-9-]");
      f.group = true;
    } else if (flag == "--mode") {
      if (verb != "rule-library-set-mode") return Usage("--mode is only valid with rule-library-set-mode");
      if (!has_value) return Usage("--mode requires add_on, add_off or ignore");
      if (f.mode) return Usage("--mode specified more than once");
      // The parsed mode serves only to validate the text; the body carries the text itself.
      f.mode_name = value();
      rule_library::RuleLibraryMode mode;
      if (!rule_library::ParseRuleLibraryMode(f.mode_name, mode)) {
        return Usage("--mode must be add_on, add_off or ignore");
      }
      f.mode = true;
    } else if (flag == "--include-edited") {
      if (verb != "rule-library-remove") return Usage("--include-edited is only valid with rule-library-remove");
      if (f.include_edited) return Usage("--include-edited specified more than once");
      f.include_edited = true;
    } else {
      return Usage("unknown argument '" + flag + "'");
    }
  }

  CtlArgs args;
  args.verb = verb;
  args.expected_hash = f.hash_text;
  args.has_expected_version = f.version;
  args.expected_version = f.version_value;
  // --file and --stdin were kept exclusive above, so at most one payload source is set.
  const bool payload = f.file || f.stdin_payload;

  // break-glass without --minutes falls through to the payload handling at the end, where a
  // payload is optional.
  if (verb == "break-glass" && f.minutes) {
    if (payload) return Usage("break-glass takes --minutes, not a payload");
    return WithBody(std::move(args), "{\"minutes\":" + std::to_string(f.minutes_value) + "}");
  }
  if (verb == "set-break-glass-settings") {
    if (!f.default_minutes || !f.max_minutes) return Usage("set-break-glass-settings requires --default D --max M");
    if (payload) return Usage("set-break-glass-settings takes --default/--max, not a payload");
    // Example: --default 30 --max 20 is refused; --default 20 --max 20 passes.
    if (f.default_value > f.max_value) return Usage("--default cannot exceed --max");
    return WithBody(std::move(args), "{\"default_minutes\":" + std::to_string(f.default_value) +
                                         ",\"max_minutes\":" + std::to_string(f.max_value) + "}");
  }
  if (verb == "set-event-retention") {
    if (!f.days) return Usage("set-event-retention requires --days N");
    if (payload) return Usage("set-event-retention takes --days, not a payload");
    return WithBody(std::move(args), "{\"days\":" + std::to_string(f.days_value) + "}");
  }
  if (verb == "set-update-settings") {
    if (!f.update_check || !f.usage_ping) {
      return Usage("set-update-settings requires --update-check on|off and --usage-ping on|off");
    }
    if (payload) return Usage("set-update-settings takes flags, not a payload");
    return WithBody(std::move(args), std::string("{\"update_check_enabled\":") +
                                         (f.update_check_on ? "true" : "false") +
                                         ",\"usage_ping_enabled\":" + (f.usage_ping_on ? "true" : "false") + "}");
  }
  // A rule-library verb whose rules below are all met gets a body even with no flags, e.g.
  // rule-library-get alone sends "{}".
  if (rule_library) {
    if (payload || f.hash || f.version) return Usage(verb + " takes flags, not a payload");
    const bool needs_request = verb == "rule-library-fetch" || verb == "rule-library-add" ||
                               verb == "rule-library-remove" || verb == "rule-library-set-mode";
    if (needs_request && !f.request) return Usage(verb + " requires --request <16 hex>");
    const bool needs_group =
        verb == "rule-library-add" || verb == "rule-library-remove" || verb == "rule-library-reset-preview";
    if (needs_group && !f.group) return Usage(verb + " requires --group <key>");
    if (verb == "rule-library-set-mode" && !f.mode) {
      return Usage("rule-library-set-mode requires --mode add_on|add_off|ignore");
    }
    return WithBody(std::move(args), BuildRuleLibraryBody(f));
  }
  // The file is not read here: its path and the expected hash go to the elevated reader.
  // set-local-policy with --stdin instead falls through and is read below.
  if (verb == "set-local-policy" && f.file) {
    if (!f.hash) {
      return Usage("set-local-policy --file requires --expected-hash (the elevated reader verifies content integrity)");
    }
    args.verified_read = true;
    args.policy_file_path = f.file_wide;
    return args;
  }
  // Verbs with no payload return with has_body false, carrying only the verb, hash and version
  // fields.
  if (!payload) return args;
  std::string bytes;
  std::string reason;
  if (f.file && !ReadPayloadFile(f.file_utf8, &bytes, &reason)) return Error(7, "--file read failed: " + reason);
  if (f.stdin_payload && !ReadPayloadStdin(&bytes, &reason)) return Error(7, "--stdin read failed: " + reason);
  // Both read paths end here, so file and stdin bytes face the same JSON-object check before they
  // become the body.
  if (!IsWellFormedJsonObject(bytes)) return Error(8, "payload bytes are not a well-formed JSON object");
  return WithBody(std::move(args), std::move(bytes));
}

}  // namespace keelstone::ctl
