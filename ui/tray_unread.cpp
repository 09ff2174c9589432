#include "ui/tray_unread.h"

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "ui/ipc/commands.h"

namespace ipc_filters = keelstone::ui::ipc::commands;

namespace keelstone::ui::tray_unread {
namespace {

constexpr size_t kMaxStateFile = 1 << 20;  // the file holds one small object
constexpr unsigned kMaxDepth = 64;

// rapidjson's DOM parse recurses per nesting level; outside JSON is first checked to stay within
// kMaxDepth, so a hostile reply or state file cannot exhaust the stack.
bool WithinDepth(std::string_view text) {
  unsigned depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

bool ParseBounded(std::string_view text, rapidjson::Document* doc) {
  if (!WithinDepth(text)) return false;
  doc->Parse(text.data(), text.size());
  return !doc->HasParseError();
}

// A JSON integer that fits a signed 64-bit value.
std::optional<int64_t> AsI64(const rapidjson::Value& v) {
  if (v.IsInt64()) return v.GetInt64();
  return std::nullopt;  // fractions, larger integers, other types
}

}  // namespace

TrayAlert TrayAlert::load(std::optional<std::filesystem::path> path) {
  TrayAlert alert;
  alert.state_file_ = std::move(path);
  if (!alert.state_file_) return alert;
  std::ifstream in(*alert.state_file_, std::ios::binary);
  if (!in) return alert;
  std::string text;
  text.resize(kMaxStateFile + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxStateFile) return alert;
  rapidjson::Document doc;
  if (!ParseBounded(text, &doc) || !doc.IsObject()) return alert;
  auto it = doc.FindMember("high_water");
  if (it != doc.MemberEnd()) alert.high_water_ = AsI64(it->value);
  return alert;
}

TrayAlert::TrayAlert(const TrayAlert& other) {
  std::lock_guard<std::mutex> lock(other.mu_);
  state_file_ = other.state_file_;
  high_water_ = other.high_water_;
  newest_ = other.newest_;
  epoch_ = other.epoch_;
  wsl_alert_ = other.wsl_alert_;
  applied_ = other.applied_;
}

uint64_t TrayAlert::epoch() const {
  std::lock_guard<std::mutex> lock(mu_);
  return epoch_;
}

std::optional<int64_t> TrayAlert::high_water() const {
  std::lock_guard<std::mutex> lock(mu_);
  return high_water_;
}

std::optional<int64_t> TrayAlert::newest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return newest_;
}

void TrayAlert::observe_latest(uint64_t epoch, Observation observation) {
  std::lock_guard<std::mutex> lock(mu_);
  if (epoch != epoch_ || observation.kind == Observation::kNoAnswer) return;
  if (observation.kind == Observation::kNone) {
    const bool changed = high_water_ != 0;
    high_water_ = 0;
    newest_ = 0;
    if (changed) save(0);
    return;
  }
  const int64_t id = observation.id;
  if (!high_water_ || id < *high_water_) {
    // The first observation counts everything before it as seen; an id going backwards means a
    // new store, whose ids start again.
    high_water_ = id;
    newest_ = id;
    save(id);
    return;
  }
  newest_ = id;
}

bool TrayAlert::acknowledge(Observation observation) {
  std::lock_guard<std::mutex> lock(mu_);
  ++epoch_;
  std::optional<int64_t> seen;
  if (observation.kind == Observation::kId) seen = observation.id;
  else if (observation.kind == Observation::kNone) seen = 0;
  else seen = newest_;
  if (!seen) return false;
  const bool unread = high_water_ && *high_water_ < *seen;
  const bool changed = high_water_ != *seen;
  high_water_ = *seen;
  newest_ = *seen;
  if (changed) save(*seen);
  return unread;
}

void TrayAlert::set_wsl_alert(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  wsl_alert_ = on;
}

bool TrayAlert::red() const {
  return wsl_alert_ || (high_water_ && newest_ && *high_water_ < *newest_);
}

std::optional<IconLevel> TrayAlert::take_icon_change() {
  std::lock_guard<std::mutex> lock(mu_);
  const IconLevel level = red() ? IconLevel::kRed : IconLevel::kNormal;
  if (applied_ == level) return std::nullopt;
  applied_ = level;
  return level;
}

void TrayAlert::forget_applied_level() {
  std::lock_guard<std::mutex> lock(mu_);
  applied_.reset();
}

void TrayAlert::save(int64_t mark) {
  if (!state_file_) return;
  const std::filesystem::path& file = *state_file_;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    std::fprintf(stderr, "tray-state.json write failed: %s\n", ec.message().c_str());
    return;
  }
  const std::filesystem::path tmp =
      file.parent_path() / (file.filename().string() + "." + std::to_string(GetCurrentProcessId()) + ".tmp");
  const std::string text = "{\"high_water\":" + std::to_string(mark) + "}";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out || !out.flush()) {
      const int err = errno;
      std::fprintf(stderr, "tray-state.json write failed: %s\n",
                   std::error_code(err != 0 ? err : EIO, std::generic_category()).message().c_str());
      return;
    }
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) std::fprintf(stderr, "tray-state.json write failed: %s\n", ec.message().c_str());
}

rapidjson::Document denied_events_request() {
  ipc_filters::GetEventsFilters filters;
  filters.limit = 1;
  filters.action = "denied";
  filters.significant = true;
  return ipc_filters::get_events_args(filters);
}

Observation newest_id_from_reply(std::string_view body_json) {
  rapidjson::Document doc;
  if (!ParseBounded(body_json, &doc) || !doc.IsObject()) return Observation::NoAnswer();
  auto error = doc.FindMember("error");
  if (error != doc.MemberEnd() && error->value.IsString() && error->value.GetStringLength() > 0) {
    return Observation::NoAnswer();
  }
  auto events = doc.FindMember("events");
  if (events == doc.MemberEnd() || !events->value.IsArray()) return Observation::NoAnswer();
  if (events->value.Empty()) return Observation::None();
  const rapidjson::Value& first = events->value[0];
  if (!first.IsObject()) return Observation::NoAnswer();
  auto id = first.FindMember("id");
  if (id == first.MemberEnd()) return Observation::NoAnswer();
  const std::optional<int64_t> value = AsI64(id->value);
  return value ? Observation::Id(*value) : Observation::NoAnswer();
}

std::filesystem::path state_file_in(const std::filesystem::path& data_folder) {
  return data_folder / "tray-state.json";
}

}  // namespace keelstone::ui::tray_unread
