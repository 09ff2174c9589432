// ostrik-policy-tool: runs the service's policy side by hand and in tests (never installed).
//   starter                      the serialised built-in starter groups
//   check-policy FILE            deserialize:, load-check:, save-check: lines (ok or the text)
//   pattern TEXT                 the drivers' form, then the problem text (empty line when none)
//   prefilter NAME[=ALT,...]...  one "TEXT: name,name" line per group, or the error
//   resolve HOST...              "HOST: ADDRESS" for each answer
//   validate net|exec|fs FILE    the blob validator's code
//   compile POLICY.json OUTDIR [--agent NAME[=ALT,...]]... [--no-prefilter] [--wsl] [--no-loopback]
//           [--default-action N] [--resolve HOST=ADDR]...
//                                net.bin, exec.bin and fs.bin as the policy pusher compiles them
//                                (observe floor and placeholder on), one line per blob
//   push POLICY.json [--agent NAME[=ALT,...]]... [--wsl]
//                                pushes the policy to the drivers of the machine (OSTRIK_WIN_ROOT on
//                                the stand-in) as the policy pusher does and prints its report
//   decode exec|fs|net FILE [--v1]
//                                decodes a file of raw driver event records with a fresh scope
//                                tracker and prints one JSON object per submitted event
//   version TEXT                 "ok MAJOR MINOR PATCH" or "invalid"
//   newer A B                    "true" when A is a newer release version than B, else "false"
//   manifest FILE                a release manifest: "ok" and its nine fields, one "name=value"
//                                line each, or "invalid"
//   image-facts --trust N --subject S --thumbprint T --path P
//                                the 376-byte facts value the service sends the drivers, in hex;
//                                its truncation lines go to stderr
//   image-facts --decode HEX     trust, subject and thumbprint as read from a driver's value

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "core/local_policy_json.h"
#include "core/sentrion_config.h"
#include "driver/include/ks_abi.h"
#include "service/drivers/driver_client.h"
#include "service/drivers/driver_event_decoding.h"
#include "service/drivers/policy_pusher.h"
#include "service/host/dotted_version.h"
#include "service/host/update_check.h"
#include "service/pipeline/blob_validation.h"
#include "service/pipeline/builtin_starter_groups.h"
#include "service/pipeline/exec_policy_compiler.h"
#include "service/pipeline/fs_policy_compiler.h"
#include "service/pipeline/net_policy_compiler.h"
#include "service/pipeline/policy_validation_win.h"
#include "service/pipeline/prefilter_table.h"
#include "service/pipeline/rule_host_resolver.h"
#include "service/recording/enforce_producer_wire.h"
#include "service/tracking/image_facts_worker.h"
#include "service/tracking/utf16_text.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

using namespace keelstone;

// Converts a NUL-terminated UTF-16 argument to UTF-8. The size query counts the terminator, so a
// length of 1 (empty text) or 0 (failed conversion) both give an empty string. The final resize
// drops the terminator that the second call wrote.
std::string Narrow(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return std::string();
  std::string out(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  out.resize(static_cast<size_t>(length - 1));
  return out;
}

// Every handler returns this value for bad arguments, so exit status 2 always means a usage error.
int Usage() {
  std::fputs("usage: ostrik-policy-tool starter | check-policy FILE | pattern TEXT | "
             "prefilter NAME[=ALT,...]... | resolve HOST... | validate net|exec|fs FILE | "
             "compile POLICY.json OUTDIR [--agent NAME[=ALT,...]]... [--no-prefilter] [--wsl] [--no-loopback] "
             "[--default-action N] [--resolve HOST=ADDR]... | push POLICY.json [--agent NAME[=ALT,...]]... [--wsl] | decode exec|fs|net FILE [--v1] | "
             "version TEXT | newer A B | manifest FILE | "
             "image-facts --trust N --subject S --thumbprint T --path P | image-facts --decode HEX\n",
             stderr);
  return 2;
}

// Binary mode reads blobs and record files byte for byte, with no newline translation. The
// function prints its own error, so callers only need to return 1.
bool ReadWhole(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "policy_tool: cannot read '%s'\n", path.c_str());
    return false;
  }
  text.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return true;
}

// The file is read before the kind is checked, so an unreadable file reports 1 even when the kind
// is also wrong. The printed code is the validator's own value; any nonzero code gives exit 1.
int Validate(const std::string& kind, const std::string& path) {
  std::string text;
  if (!ReadWhole(path, text)) return 1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int code = 0;
  if (kind == "net") {
    code = windows::ValidateNetPolicyBlob(bytes, text.size());
  } else if (kind == "exec") {
    code = windows::ValidateExecPolicyBlob(bytes, text.size());
  } else if (kind == "fs") {
    code = windows::ValidateFsPolicyBlob(bytes, text.size());
  } else {
    return Usage();
  }
  std::printf("%d\n", code);
  return code == 0 ? 0 : 1;
}

// A deserialize failure stops here. After that, both checks always run and each prints its own
// line, reusing the same error string. The exit status is 0 only when both pass.
int CheckPolicy(const std::string& path) {
  std::string text;
  if (!ReadWhole(path, text)) return 1;
  applist::LocalPolicy policy;
  std::string error;
  if (!applist::DeserializeLocalPolicy(text, policy, error, applist::PolicyBuild::Service)) {
    std::printf("deserialize: %s\n", error.c_str());
    return 1;
  }
  std::printf("deserialize: ok\n");
  const bool load = windows::ValidateLocalPolicyWin(policy, error);
  std::printf("load-check: %s\n", load ? "ok" : error.c_str());
  const bool save = windows::ValidateLocalPolicyForSaveWin(policy, error);
  std::printf("save-check: %s\n", save ? "ok" : error.c_str());
  return load && save ? 0 : 1;
}

// Splits at the first '='. For example, "tool=ab,cd" gives name "tool" and prefilter strings "ab"
// and "cd". Without '=', substr(0, npos) keeps the whole spec as the name, with no alternatives.
// Text after '=' that is empty adds none, and getline adds no empty string for a trailing comma.
applist::AppListEntry AgentEntry(const std::string& spec) {
  applist::AppListEntry entry;
  const size_t equals = spec.find('=');
  entry.name = spec.substr(0, equals);
  if (equals != std::string::npos) {
    std::stringstream alternatives(spec.substr(equals + 1));
    std::string alternative;
    while (std::getline(alternatives, alternative, ',')) entry.prefilter_strings.push_back(alternative);
  }
  return entry;
}

int Prefilter(const std::vector<std::string>& specs) {
  std::vector<applist::AppListEntry> entries;
  for (const auto& spec : specs) entries.push_back(AgentEntry(spec));
  std::string error;
  const windows::PrefilterTable table = windows::BuildPrefilterTable(entries, error);
  if (!table.valid) {
    std::printf("%s\n", error.c_str());
    return 1;
  }
  for (const auto& group : table.groups) {
    // The group text is copied element by element into a std::string for printing.
    std::string line(group.text.begin(), group.text.end());
    line += ":";
    // The first name is preceded by a space and later ones by a comma. For example, names a and b
    // give "TEXT: a,b".
    for (size_t i = 0; i < group.names.size(); ++i) line += (i == 0 ? " " : ",") + group.names[i];
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

// One "<name>: ..." line; the blob is written only when the compile succeeded.
bool Report(const char* name, const windows::CompiledPolicyBlob& result, const std::string& outdir) {
  // When the compile failed, no file is written or truncated; a capacity failure is marked with "
  // (capacity)".
  if (result.error) {
    std::printf("%s: error %s%s\n", name, result.error->c_str(), result.capacity_failure ? " (capacity)" : "");
    return false;
  }
  const std::string path = outdir + "/" + name + ".bin";
  // The blob goes to OUTDIR/NAME.bin and replaces any earlier file of that name.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(result.blob.data()), static_cast<std::streamsize>(result.blob.size()));
  out.close();
  // The stream is checked after close, so errors that surface only when the buffer is flushed are
  // caught too.
  if (!out) {
    std::fprintf(stderr, "policy_tool: cannot write '%s'\n", path.c_str());
    return false;
  }
  std::string extra;
  // Only one note is added: a twin error takes precedence over twins_omitted.
  if (!result.twin_error.empty()) {
    extra = " twin_error: " + result.twin_error;
  } else if (result.twins_omitted) {
    extra = " twins_omitted";
  }
  std::printf("%s: ok %zu bytes%s\n", name, result.blob.size(), extra.c_str());
  return true;
}

// Parses "HOST=ADDR", splitting at the first '='. The address text is widened char by char, so
// only ASCII text converts as written. IPv4 is tried first, then IPv6. Repeating --resolve for the
// same host appends to its list, so one host can map to several addresses.
bool ParseResolve(const std::string& spec, windows::HostAddressMap& resolved) {
  const size_t equals = spec.find('=');
  if (equals == std::string::npos) return false;
  const std::string narrow = spec.substr(equals + 1);
  const std::wstring address(narrow.begin(), narrow.end());
  applist::Ip ip;
  uint8_t bytes[16];
  if (InetPtonW(AF_INET, address.c_str(), bytes) == 1) {
    ip.family = 4;
    ip.bytes.assign(bytes, bytes + 4);
  } else if (InetPtonW(AF_INET6, address.c_str(), bytes) == 1) {
    ip.family = 6;
    ip.bytes.assign(bytes, bytes + 16);
  } else {
    return false;
  }
  resolved[spec.substr(0, equals)].push_back(std::move(ip));
  return true;
}

// The caller guarantees at least two arguments, so args[0] and args[1] exist; options start at
// index 2.
int Compile(const std::vector<std::string>& args) {
  const std::string& policy_path = args[0];
  const std::string& outdir = args[1];
  std::vector<applist::AppListEntry> agents;
  bool use_prefilter = true;
  bool wsl = false;
  bool loopback = true;
  uint8_t default_action = KS_VERDICT_LOG;
  windows::HostAddressMap resolved;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& option = args[i];
    const bool has_value = i + 1 < args.size();
    if (option == "--agent" && has_value) {
      agents.push_back(AgentEntry(args[++i]));
    } else if (option == "--no-prefilter") {
      use_prefilter = false;
    } else if (option == "--wsl") {
      wsl = true;
    } else if (option == "--no-loopback") {
      loopback = false;
    } else if (option == "--default-action" && has_value) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(args[++i].c_str(), &end, 10);
      // The value has to fit the uint8_t action. An empty value, trailing text such as "3x" (end
      // points at 'x'), or anything above 255 is a usage error.
      if (end == nullptr || *end != '\0' || args[i].empty() || value > 255) return Usage();
      default_action = static_cast<uint8_t>(value);
    } else if (option == "--resolve" && has_value) {
      if (!ParseResolve(args[++i], resolved)) return Usage();
    } else {
      return Usage();
    }
  }
  std::string text;
  if (!ReadWhole(policy_path, text)) return 1;
  applist::LocalPolicy policy;
  std::string error;
  if (!applist::DeserializeLocalPolicy(text, policy, error, applist::PolicyBuild::Service)) {
    std::printf("deserialize: %s\n", error.c_str());
    return 1;
  }
  // Without --agent, an empty table marked valid is used, so the compile goes ahead with no
  // prefilter groups; --no-prefilter passes a null table instead.
  windows::PrefilterTable table;
  table.valid = true;
  if (!agents.empty()) {
    table = windows::BuildPrefilterTable(agents, error);
    if (!table.valid) {
      std::printf("%s\n", error.c_str());
      return 1;
    }
  }
  const windows::PrefilterTable* prefilter = use_prefilter ? &table : nullptr;
  std::vector<applist::NetworkRule> net_rules;
  // Each rule list holds variants. Only entries holding the concrete rule type are compiled;
  // entries of any other alternative are skipped.
  for (const auto& entry : policy.network_rules) {
    if (const auto* rule = std::get_if<applist::NetworkRule>(&entry)) net_rules.push_back(*rule);
  }
  std::vector<applist::ProcessRule> exec_rules;
  for (const auto& entry : policy.process_rules) {
    if (const auto* rule = std::get_if<applist::ProcessRule>(&entry)) exec_rules.push_back(*rule);
  }
  std::vector<applist::FileRule> fs_rules;
  for (const auto& entry : policy.file_rules) {
    if (const auto* rule = std::get_if<applist::FileRule>(&entry)) fs_rules.push_back(*rule);
  }
  bool ok = Report("net", windows::CompileNetPolicyBlob(net_rules, resolved, default_action, loopback, prefilter, true),
                   outdir);
  // Report is evaluated before "&& ok", so all three blobs are compiled and reported even after
  // one fails; the exit status is 1 if any of them failed.
  ok = Report("exec", windows::CompileExecPolicy(exec_rules, wsl, prefilter, true), outdir) && ok;
  ok = Report("fs", windows::CompileFsPolicy(fs_rules, prefilter, true), outdir) && ok;
  return ok ? 0 : 1;
}

// The local network rules stand for the merged ones, with the network default action 2.
int Push(const std::vector<std::string>& args) {
  std::vector<applist::AppListEntry> agents;
  bool wsl = false;
  // args[0] is the policy path, since the caller requires at least one argument; options start
  // after it.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--agent" && i + 1 < args.size()) {
      agents.push_back(AgentEntry(args[++i]));
    } else if (args[i] == "--wsl") {
      wsl = true;
    } else {
      return Usage();
    }
  }
  std::string text;
  if (!ReadWhole(args[0], text)) return 1;
  applist::LocalPolicy policy;
  std::string error;
  if (!applist::DeserializeLocalPolicy(text, policy, error, applist::PolicyBuild::Service)) {
    std::printf("deserialize: %s\n", error.c_str());
    return 1;
  }
  windows::PrefilterTable table;
  table.valid = true;
  if (!agents.empty()) {
    table = windows::BuildPrefilterTable(agents, error);
    if (!table.valid) {
      std::printf("%s\n", error.c_str());
      return 1;
    }
  }
  std::vector<applist::NetworkRule> net_rules;
  for (const auto& entry : policy.network_rules) {
    if (const auto* rule = std::get_if<applist::NetworkRule>(&entry)) net_rules.push_back(*rule);
  }
  // Winsock is started only for the host resolution of the network rules and is cleaned up again
  // before the drivers are opened.
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    std::fputs("policy_tool: WSAStartup failed\n", stderr);
    return 1;
  }
  windows::RuleHostResolver resolver;
  const windows::HostAddressMap resolved = resolver.Resolve(net_rules);
  WSACleanup();
  windows::DriverClient client;
  client.Open();
  windows::PolicyPusher pusher(&client);
  // Unlike compile, the prefilter table is always passed here, and the default network action is
  // fixed to KS_VERDICT_LOG.
  const windows::PolicyPushResult result =
      pusher.Push(policy, agents, resolved, wsl, net_rules, KS_VERDICT_LOG, nullptr, &table);
  std::printf("%s\n", windows::PushResultJson(result).c_str());
  // The report is printed in full whatever the outcome; the exit status is 0 only when AllOk holds
  // for the result.
  return result.AllOk() ? 0 : 1;
}

// Every host is tried, and each answer prints on its own line. A host with no answers makes the
// exit status 1, but the remaining hosts are still resolved.
int Resolve(const std::vector<std::string>& hosts) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    std::fputs("policy_tool: WSAStartup failed\n", stderr);
    return 1;
  }
  int status = 0;
  for (const auto& host : hosts) {
    const auto answers = windows::ResolveHostname(host);
    if (answers.empty()) status = 1;
    for (const auto& ip : answers) std::printf("%s: %s\n", host.c_str(), windows::FormatIpAddress(ip).c_str());
  }
  WSACleanup();
  return status;
}

// Prints every event the decoders submit, in submission order.
class JsonLineSink : public windows::EventStreamSink {
 public:
  // The JSON is built without the lock, and only the printf is guarded. If events are submitted
  // from more than one thread, each line is still printed whole.
  void BroadcastEvent(const EventRecord& e) override {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    auto text = [&](const char* key, const std::string& value) {
      w.Key(key);
      // The explicit length keeps strings that contain NUL bytes whole.
      w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    };
    auto number = [&](const char* key, int64_t value) {
      w.Key(key);
      w.Int64(value);
    };
    text("event_type", e.event_type);
    text("timestamp", e.timestamp);
    number("pid", e.pid);
    number("ppid", e.ppid);
    number("uid", e.uid);
    text("parent_path", e.parent_path);
    text("target_path", e.target_path);
    text("target_sha256", e.target_sha256);
    text("access_mode", e.access_mode);
    number("rule_id", e.rule_id);
    text("action", e.action);
    number("working_mode", e.working_mode);
    text("source", e.source);
    text("secondary_path", e.secondary_path);
    text("argv_chain", e.argv_chain);
    text("matched_rule_id", e.matched_rule_id);
    text("ancestor_chain", e.ancestor_chain);
    text("owner_sid", e.owner_sid);
    text("remote_host", e.remote_host);
    text("attribution_source", e.attribution_source);
    number("repeat_count", e.repeat_count);
    w.EndObject();
    std::lock_guard<std::mutex> lock(mutex_);
    std::printf("%s\n", buffer.GetString());
  }

 private:
  std::mutex mutex_;
};

int Decode(const std::vector<std::string>& args) {
  // Accepts exactly "KIND FILE" or "KIND FILE --v1"; any other count or third argument is a usage
  // error.
  if (args.size() < 2 || args.size() > 3 || (args.size() == 3 && args[2] != "--v1")) return Usage();
  windows::DriverId driver;
  if (args[0] == "exec") {
    driver = windows::DriverId::exec;
  } else if (args[0] == "fs") {
    driver = windows::DriverId::fs;
  } else if (args[0] == "net") {
    driver = windows::DriverId::net;
  } else {
    return Usage();
  }
  std::string bytes;
  if (!ReadWhole(args[1], bytes)) return 1;
  // The producer stores what it is given: a throw-away store beside the other temporary files.
  std::error_code ec;
  // The process id in the directory name keeps concurrent runs from sharing a store. The
  // error_code overloads throw nothing; a bad path shows up as a failed store.Init.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path(ec) / ("ostrik-decode-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir, ec);
  {
    SentrionConfig store;
    if (store.Init((dir / "events.db").string()) != 0) {
      std::fprintf(stderr, "policy_tool: cannot open a temporary event store\n");
      std::filesystem::remove_all(dir, ec);
      return 1;
    }
    windows::EventCoalescer::Config coalescing;
    coalescing.enabled = false;
    windows::EnforceProducerWire wire(&store, 100000, EventStoreRetentionOverride{}, 7, coalescing);
    JsonLineSink sink;
    // The sink is attached before decoding and detached before Shutdown, while it is still alive,
    // so the wire never holds a pointer to a destroyed sink.
    wire.SetStreamSink(&sink);
    windows::ScopeRecordTracker tracker;
    windows::DecodeContext context;
    context.producer = &wire;
    context.tracker = &tracker;
    // The v2 record layout is the default; a trailing --v1 switches it off.
    context.events_v2 = args.size() == 2;
    windows::DecodeDriverRecords(driver, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), context);
    wire.SetStreamSink(nullptr);
    wire.Shutdown();
  }
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace

// Only an unreadable file gives exit 1; a manifest that does not parse prints "invalid" and still
// exits 0. On success the nine fields print in a fixed order.
int Manifest(const std::string& path) {
  std::string text;
  if (!ReadWhole(path, text)) return 1;
  windows::ReleaseManifest m;
  if (!windows::ParseReleaseManifest(text, m)) {
    std::printf("invalid\n");
    return 0;
  }
  std::printf("ok\nmsi_url=%s\nmsi_sha256=%s\nmin_windows_build=%s\npublisher_cn=%s\nrelease_notes_url=%s\n"
              "bundle_url=%s\nbundle_sha256=%s\ndriver_msi_version=%s\nmin_driver_msi_version=%s\n",
              m.msi_url.c_str(), m.msi_sha256.c_str(), m.min_windows_build.c_str(), m.publisher_cn.c_str(),
              m.release_notes_url.c_str(), m.bundle_url.c_str(), m.bundle_sha256.c_str(), m.driver_msi_version.c_str(),
              m.min_driver_msi_version.c_str());
  return 0;
}

namespace {

// Returns the value of one hex digit, of either case, or -1 for any other char.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int ImageFactsVerb(const std::vector<std::string>& args, const std::vector<std::wstring>& wide_args) {
  // Decode form: the hex is written raw into the struct, in memory order, two digits per byte with
  // the high nibble first. For example, "1f" gives 31, and 376 bytes take 752 digits.
  if (args.size() == 2 && args[0] == "--decode") {
    const std::string& hex = args[1];
    ImageFacts value{};
    if (hex.size() != 2 * sizeof value) {
      std::fprintf(stderr, "policy_tool: --decode needs %zu hex digits\n", 2 * sizeof value);
      return 2;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(&value);
    for (size_t i = 0; i < sizeof value; ++i) {
      const int high = HexDigit(hex[2 * i]);
      const int low = HexDigit(hex[2 * i + 1]);
      // A non-hex digit is a usage error; a wrong length also returns 2, but with its own message.
      if (high < 0 || low < 0) return Usage();
      bytes[i] = static_cast<uint8_t>(high * 16 + low);
    }
    const windows::MeasuredImageFacts facts = windows::ImageFactsFromDriver(value);
    std::printf("trust=%u\nsubject=%s\nthumbprint=%s\n", static_cast<unsigned>(facts.trust_status),
                facts.signer_subject.c_str(), facts.signer_thumbprint.c_str());
    return 0;
  }
  // Encode form: options come in pairs, so an odd count is a usage error. Trust defaults to 0, and
  // an omitted subject, thumbprint or path stays empty.
  windows::MeasuredImageFacts facts;
  facts.trust_status = 0;
  std::u16string path;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return Usage();
    const std::string& option = args[i];
    const std::string& value = args[++i];
    if (option == "--trust") {
      char* end = nullptr;
      const unsigned long trust = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || end == nullptr || *end != '\0' || trust > 255) return Usage();
      facts.trust_status = static_cast<uint8_t>(trust);
    } else if (option == "--subject") {
      facts.signer_subject = value;
    } else if (option == "--thumbprint") {
      facts.signer_thumbprint = value;
    } else if (option == "--path") {
      // The path is taken from the original wide argument at the same index. Both vectors start at
      // argv[2], so wide_args[i] matches args[i], and the UTF-16 text does not pass through the
      // UTF-8 copy.
      path = windows::WideToUtf16(wide_args[i]);
    } else {
      return Usage();
    }
  }
  const ImageFacts value = windows::PackImageFacts(facts, path);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  // The bytes print as lowercase hex in memory order, the same layout that --decode reads back.
  for (size_t i = 0; i < sizeof value; ++i) std::printf("%02x", bytes[i]);
  std::printf("\n");
  return 0;
}

}  // namespace

// Each verb is matched together with its argument count, so a known verb with the wrong count
// falls through to usage. decode checks its own count.
int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return Usage();
  const std::string verb = Narrow(argv[1]);
  std::vector<std::string> args;
  // Every argument is converted to UTF-8 up front; image-facts alone rebuilds wide copies for its
  // path.
  for (int i = 2; i < argc; ++i) args.push_back(Narrow(argv[i]));
  if (verb == "starter" && args.empty()) {
    std::printf("%s\n",
                applist::SerializeLocalPolicy(windows::BuiltinStarterGroups(), applist::PolicyBuild::Service).c_str());
    return 0;
  }
  if (verb == "check-policy" && args.size() == 1) return CheckPolicy(args[0]);
  if (verb == "pattern" && args.size() == 1) {
    std::printf("%s\n%s\n", windows::NormalizeDriverPattern(args[0]).c_str(),
                windows::DescribeDriverPatternProblems(args[0]).c_str());
    return 0;
  }
  if (verb == "prefilter" && !args.empty()) return Prefilter(args);
  if (verb == "resolve" && !args.empty()) return Resolve(args);
  if (verb == "validate" && args.size() == 2) return Validate(args[0], args[1]);
  if (verb == "compile" && args.size() >= 2) return Compile(args);
  if (verb == "push" && !args.empty()) return Push(args);
  if (verb == "decode") return Decode(args);
  if (verb == "version" && args.size() == 1) {
    DottedVersion v;
    if (ParseDottedVersion(args[0], v)) {
      std::printf("ok %d %d %d\n", v.major, v.minor, v.patch);
    } else {
      std::printf("invalid\n");
    }
    return 0;
  }
  if (verb == "newer" && args.size() == 2) {
    std::printf("%s\n", IsVersionNewer(args[0], args[1]) ? "true" : "false");
    return 0;
  }
  if (verb == "manifest" && args.size() == 1) return Manifest(args[0]);
  if (verb == "image-facts" && !args.empty()) {
    std::vector<std::wstring> wide_args;
    for (int i = 2; i < argc; ++i) wide_args.emplace_back(argv[i]);
    return ImageFactsVerb(args, wide_args);
  }
  return Usage();
}
