#include "ui/wsl/inventory.h"

#include <optional>
#include <set>

#include "ui/json/json.h"
#include "ui/wsl/text.h"
#include "ui/wsl/wsl.h"

namespace keelstone::ui::wsl {
namespace {

// An unsigned decimal 0-255 with at most one leading "+".
std::optional<uint8_t> VersionWord(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty() || word.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

Verdict V(DistroState state, std::string reason) { return {state, std::move(reason)}; }

const rapidjson::Value* Member(const rapidjson::Value& v, const char* name) {
  if (!v.IsObject()) return nullptr;
  auto it = v.FindMember(name);
  return it == v.MemberEnd() ? nullptr : &it->value;
}

std::string Text(const rapidjson::Value& v) { return std::string(v.GetString(), v.GetStringLength()); }

}  // namespace

std::string_view StateName(DistroState state) {
  switch (state) {
    case DistroState::kProtected:
      return "protected";
    case DistroState::kObserving:
      return "observing";
    case DistroState::kUnprotected:
      return "unprotected";
    case DistroState::kStopped:
      return "stopped";
    case DistroState::kUnsupported:
      return "unsupported";
  }
  return "unsupported";
}

std::string DistroStatus::ToJson() const {
  return json::RecordWriter()
      .Field("name", name)
      .Field("version", static_cast<int64_t>(version))
      .Field("running", running)
      .Field("state", StateName(state))
      .Field("reason", reason)
      .Finish();
}

std::string InventoryJson(const std::vector<DistroStatus>& distros) {
  std::string out = "[";
  for (size_t i = 0; i < distros.size(); ++i) {
    if (i > 0) out += ",";
    out += distros[i].ToJson();
  }
  return out + "]";
}

std::vector<ListingEntry> parse_listing(std::string_view listing) {
  std::vector<ListingEntry> entries;
  for (std::string_view line : text::Lines(listing)) {
    std::string_view trimmed = text::TrimWhitespace(line);
    if (trimmed.empty()) continue;
    if (trimmed.front() == '*') trimmed = text::TrimWhitespace(trimmed.substr(1));
    std::vector<std::string_view> words = text::Words(trimmed);
    if (words.size() < 3) continue;
    size_t at = words.size();
    std::optional<uint8_t> version;
    while (at > 0) {
      --at;
      version = VersionWord(words[at]);
      if (version) break;
    }
    if (!version || at < 2) continue;
    ListingEntry entry;
    for (size_t i = 0; i + 1 < at; ++i) {
      if (i > 0) entry.name += ' ';
      entry.name += words[i];
    }
    entry.running = text::EqualsIgnoreAsciiCase(words[at - 1], "Running");
    entry.version = *version;
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool is_utility_distro(std::string_view name) {
  const std::string lower = text::AsciiLower(name);
  return lower == "docker-desktop" || lower == "docker-desktop-data" || lower == "rancher-desktop" ||
         lower == "rancher-desktop-data" || lower.rfind("podman-machine", 0) == 0;
}

Verdict classify_status_reply(std::string_view status_bytes) {
  rapidjson::Document reply;
  std::string reason;
  if (!json::Parse(text::Utf8Lossy(status_bytes), &reply, &reason)) {
    return V(DistroState::kUnprotected, "Ostrik status unreadable");
  }
  const rapidjson::Value* hooks = Member(reply, "file_hooks");
  const rapidjson::Value* hook_state = hooks != nullptr ? Member(*hooks, "state") : nullptr;
  if (hook_state != nullptr && !hook_state->IsString()) hook_state = nullptr;
  const bool failed_closed = hook_state != nullptr && Text(*hook_state) == "failed_closed";
  const rapidjson::Value* active = Member(reply, "enforcement_active");
  const bool inactive = failed_closed || (active != nullptr && active->IsFalse());
  const rapidjson::Value* glass = Member(reply, "break_glass");
  const bool break_glass = glass != nullptr && glass->IsTrue();

  if (inactive) {
    const rapidjson::Value* setup = Member(reply, "setup_reason");
    if (setup != nullptr && setup->IsString() && setup->GetStringLength() > 0) {
      return V(DistroState::kUnprotected, "Ostrik installed but inactive: " + Text(*setup));
    }
    return V(DistroState::kUnprotected, "Installed \u2014 restart WSL to activate");
  }
  const rapidjson::Value* posture = Member(reply, "effective_posture");
  if (posture != nullptr && posture->IsString()) {
    const std::string p = Text(*posture);
    if (p == "enforcing") return V(DistroState::kProtected, "Ostrik enforcing");
    if (p == "observing") {
      return break_glass ? V(DistroState::kObserving, "break-glass active \u2014 logging only")
                         : V(DistroState::kObserving, "observing \u2014 policy has no blocking rules");
    }
    return V(DistroState::kUnprotected, "Ostrik status unrecognized: " + p);
  }
  if (hook_state == nullptr) return V(DistroState::kUnprotected, "Ostrik status unreadable");
  const std::string state = Text(*hook_state);
  if (state == "degraded") return V(DistroState::kObserving, "Installed \u2014 monitoring (a non-critical hook is off)");
  if (state == "enforcing" || state == "enforcing_kernel_limited") {
    if (break_glass) return V(DistroState::kObserving, "break-glass active \u2014 logging only");
    const rapidjson::Value* mode = Member(reply, "working_mode");
    std::optional<int64_t> working = mode != nullptr ? json::AsInt64(*mode) : std::nullopt;
    if (working == 1) return V(DistroState::kProtected, "Ostrik enforcing");
    if (working == 0) return V(DistroState::kObserving, "Installed \u2014 monitoring only, not blocking");
    return V(DistroState::kObserving, "Installed \u2014 hooks attached, enforcement mode unknown");
  }
  return V(DistroState::kUnprotected, "Ostrik status unrecognized: " + state);
}

Verdict classify_entry(uint8_t version, bool running, const std::function<Verdict()>& probe) {
  if (version == 2 && running) return probe();
  if (version == 1) return V(DistroState::kUnsupported, "WSL1 \u2014 no BPF_LSM kernel");
  if (running) return V(DistroState::kUnprotected, "not probed");
  return V(DistroState::kStopped, "not running");
}

namespace {

Verdict Probe(const std::string& name) {
  WslRun installed =
      run_wsl(wsl_command({"-d", name, "-u", "root", "-e", "/bin/sh", "-c", "test -x /usr/bin/ostrikctl"}),
              Limits().probe);
  if (!installed.ok) return V(DistroState::kUnprotected, "Ostrik agent not installed");
  WslRun status = run_wsl(wsl_command({"-d", name, "-u", "root", "-e", "/usr/bin/ostrikctl", "status"}), Limits().probe);
  if (!status.ok) return V(DistroState::kUnprotected, "Ostrik status check failed: " + status.error);
  return classify_status_reply(status.bytes);
}

}  // namespace

InventoryResult inventory() {
  InventoryResult result;
  WslRun listing = run_wsl(wsl_command({"-l", "-v"}), Limits().listing);
  if (!listing.ok) {
    result.error = "wsl -l -v: " + listing.error;
    return result;
  }
  std::vector<ListingEntry> entries = parse_listing(decode_output(listing.bytes));
  std::optional<std::set<std::string>> running_names;
  WslRun running = run_wsl(wsl_command({"-l", "-q", "--running"}), Limits().listing);
  if (running.ok) {
    std::vector<std::string> names = name_lines(decode_output(running.bytes));
    running_names.emplace(names.begin(), names.end());
  }
  for (ListingEntry& entry : entries) {
    if (is_utility_distro(entry.name)) continue;
    const bool is_running = running_names ? running_names->count(entry.name) > 0 : entry.running;
    Verdict verdict = classify_entry(entry.version, is_running, [&entry] { return Probe(entry.name); });
    result.distros.push_back({std::move(entry.name), entry.version, is_running, verdict.state, std::move(verdict.reason)});
  }
  result.ok = true;
  return result;
}

}  // namespace keelstone::ui::wsl
