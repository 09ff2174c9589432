// The update checker's construction and the four update verbs: get-update-info,
// check-updates-now, set-update-install-result and set-update-settings.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <ctime>

#include "service/host/installer_file_checks.h"
#include "service/host/installer_updater.h"
#include "service/host/orchestrator.h"
#include "service/host/program_data.h"
#include "service/host/update_check.h"

namespace keelstone::windows {
namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Window after the last check during which check-updates-now declines with recently_checked. It is
// seconds when time() supplies the clock.
constexpr int64_t kRecentCheckSeconds = 60;

// The word is inserted unescaped; every caller here passes a plain literal.
std::string ErrorReply(const char* word) { return std::string("{\"ok\":false,\"error\":\"") + word + "\"}"; }

std::string Finish(const rapidjson::StringBuffer& buffer) { return std::string(buffer.GetString(), buffer.GetSize()); }

// The request text as an object, after a UTF-8 byte-order mark; parsed without recursion so a
// deeply nested text cannot exhaust the stack. The body member must be an object.
const rapidjson::Value* RequestBody(const std::string& text, rapidjson::Document* doc) {
  size_t start = 0;
  // Skips a leading UTF-8 byte-order mark (EF BB BF) so a request written with one still parses; a
  // text shorter than three bytes is parsed whole.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    start = 3;
  }
  doc->Parse<rapidjson::kParseIterativeFlag>(text.data() + start, text.size() - start);
  // Null for a parse error, a non-object root, or a missing or non-object body; the verbs answer
  // invalid_request for each.
  if (doc->HasParseError() || !doc->IsObject()) return nullptr;
  const auto body = doc->FindMember("body");
  if (body == doc->MemberEnd() || !body->value.IsObject()) return nullptr;
  return &body->value;
}

// True only when the member exists and is a JSON boolean; a string "true" or a number leaves *out
// untouched and returns false.
bool ReadBool(const rapidjson::Value& object, const char* name, bool* out) {
  const auto it = object.FindMember(name);
  if (it == object.MemberEnd() || !it->value.IsBool()) return false;
  *out = it->value.GetBool();
  return true;
}

// The store's configuration rows, as the update settings read and write them.
class StoreRows : public ConfigRowStore {
 public:
  // Holds a borrowed pointer; each adapter lives only inside the call that builds it, so the store
  // must outlive that call.
  explicit StoreRows(SentrionConfig* store) : store_(store) {}
  int GetConfig(const std::string& key, std::string& value) override { return store_->GetConfig(key, value); }
  int SetConfig(const std::string& key, const std::string& value) override { return store_->SetConfig(key, value); }

 private:
  SentrionConfig* store_;
};

// The build number the system reports, 0 when it does not.
uint32_t OsBuildNumber() {
  using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
  // Resolved at run time; a missing module or export yields 0 instead of failing.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return 0;
  auto get_version = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (get_version == nullptr) return 0;
  RTL_OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  // A nonzero status means the structure was not filled, so 0 is reported.
  if (get_version(&info) != 0) return 0;
  return info.dwBuildNumber;
}

}  // namespace

void Orchestrator::ConstructUpdateChecker() {
  // Everything is cleared first, so a repeat call or a non-solo edition keeps nothing from an
  // earlier build and resets the check timing; updater_ goes before the objects it points at.
  updater_.reset();
  downloader_.reset();
  verifier_.reset();
  last_update_check_time_.store(0);
  update_check_running_.store(false);
  // Only the solo edition gets an updater; elsewhere GetUpdateInfoJson and HandleCheckUpdatesNow
  // see a null updater_ and answer not_applicable.
  if (config_.edition != Edition::Solo) return;

  announcements_url_ = config_.announcements_url;
  if (announcements_url_.size() < 8 || announcements_url_.compare(0, 8, "https://") != 0) {
    std::fprintf(stderr, "orchestrator: REFUSED non-https announcements_url override ('%s') \u2014 using default %s\n",
                 announcements_url_.c_str(), kDefaultAnnouncementsUrlWindows);
    announcements_url_ = kDefaultAnnouncementsUrlWindows;
  }

  const std::wstring updates = DataFilePath(program_data_dir_, L"updates");
  // An existing folder is not an error; any other failure is only logged and construction
  // continues.
  if (!CreateDirectoryW(updates.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    std::fprintf(stderr,
                 "orchestrator: CreateDirectoryW('%ls') failed (err=%lu) \u2014 auto-update artifact dir unavailable; "
                 "checker still constructed (download will fail-soft)\n",
                 updates.c_str(), static_cast<unsigned long>(GetLastError()));
  }

  StoreRows rows(store_.get());
  // Without a store the settings come only from the config defaults passed here; rows is built
  // either way but handed over only when store_ is set.
  update_settings_.Load(store_ ? &rows : nullptr, config_.announcements_check_enabled, config_.usage_ping_enabled);
  // Left empty when there is no data folder.
  install_id_path_ = program_data_dir_.empty() ? std::string() : WideToUtf8(program_data_dir_) + "\\install_id";

  const uint32_t os_build = OsBuildNumber();
  const std::string expected_publisher = ExpectedPublisherCn();
  InstallerUpdaterConfig updater_config;
  updater_config.current_version = kServiceVersion;
  updater_config.updates_folder = updates;
  updater_config.expected_publisher = expected_publisher;
  updater_config.os_build = os_build;
  // The updater receives a snapshot; later changes reach it through SetSettings in
  // HandleSetUpdateSettings.
  updater_config.settings = update_settings_.Get();
  updater_config.installed_driver_version = InstalledPackageVersion(Utf8ToWide(DriverUpgradeCode()));
  downloader_ = std::make_unique<CurlInstallerDownloader>();
  verifier_ = std::make_unique<AuthenticodeInstallerVerifier>(expected_publisher, os_build);
  // The updater keeps raw pointers to downloader_ and verifier_, so those two must live as long as
  // updater_.
  updater_ = std::make_unique<InstallerUpdater>(std::move(updater_config), downloader_.get(), verifier_.get());

  // A driver rename still queued for reboot marks the updater as waiting for a restart, before the
  // folder cleanup runs.
  if (HasPendingDriverRename(ReadPendingFileRenames())) updater_->MarkStagedRebootPending("pending_driver_rename");
  updater_->CleanupUpdatesFolder();
  std::fprintf(stderr, "orchestrator: update checker constructed \u2014 current=%s build=%lu check_enabled=%d publisher_cn=%s\n",
               kServiceVersion, static_cast<unsigned long>(os_build), update_settings_.Get().update_check_enabled ? 1 : 0,
               expected_publisher.empty() ? "(empty: fail-closed)" : expected_publisher.c_str());
}

void Orchestrator::NoteStagedDriverSwapAtBoot(IServiceControl* control) {
  if (!updater_) return;
  // Either signal alone is enough; with no service control only the marker is checked.
  const bool stop_pending = control != nullptr && AnyDriverStopPending(*control);
  const bool marker = IsDriverSwapPending();
  if (!stop_pending && !marker) return;
  std::fprintf(stderr, "orchestrator: staged driver swap detected at boot (stop_pending=%d marker=%d)\n",
               stop_pending ? 1 : 0, marker ? 1 : 0);
  updater_->MarkStagedRebootPending("pending_driver_swap");
}

UpdateFlags Orchestrator::CurrentUpdateFlags() const {
  const UpdateSettings s = update_settings_.Get();
  // All four flags come from one snapshot, so they agree with each other.
  return UpdateFlags{s.update_check_enabled, s.usage_ping_enabled, s.update_check_managed, s.usage_ping_managed};
}

std::string Orchestrator::GetUpdateInfoJson() {
  // Non-solo editions, or a start that built no updater, get this fixed reply.
  if (!updater_) return "{\"state\":\"not_applicable\"}";
  const UpdateInfo info = updater_->GetInfo();
  const bool ready = info.state == UpdaterState::kReady;
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("check_enabled");
  w.Bool(info.settings.update_check_enabled);
  w.Key("latest_version");
  w.String(info.latest_version.c_str(), static_cast<rapidjson::SizeType>(info.latest_version.size()));
  w.Key("current_version");
  w.String(info.current_version.c_str(), static_cast<rapidjson::SizeType>(info.current_version.size()));
  w.Key("state");
  w.String(UpdaterStateName(info.state));
  w.Key("failed_reason");
  w.String(info.failed_reason.c_str(), static_cast<rapidjson::SizeType>(info.failed_reason.size()));
  w.Key("release_notes_url");
  w.String(info.release_notes_url.c_str(), static_cast<rapidjson::SizeType>(info.release_notes_url.size()));
  // The installer path and driver package version appear only in the ready state; every other
  // field is always written, even when empty.
  if (ready) {
    w.Key("msi_path");
    w.String(info.msi_path.c_str(), static_cast<rapidjson::SizeType>(info.msi_path.size()));
    if (!info.driver_msi_version.empty()) {
      w.Key("driver_msi_version");
      w.String(info.driver_msi_version.c_str(), static_cast<rapidjson::SizeType>(info.driver_msi_version.size()));
    }
  }
  w.Key("msi_sha256");
  w.String(info.msi_sha256.c_str(), static_cast<rapidjson::SizeType>(info.msi_sha256.size()));
  w.Key("restart_expected");
  w.Bool(info.restart_expected);
  w.Key("min_driver_msi_version");
  w.String(info.min_driver_msi_version.c_str(), static_cast<rapidjson::SizeType>(info.min_driver_msi_version.size()));
  w.EndObject();
  return Finish(buffer);
}

std::string Orchestrator::HandleCheckUpdatesNow() {
  if (!updater_) return "{\"state\":\"not_applicable\"}";
  // A disabled check refuses before the running and recent guards are consulted.
  if (!update_settings_.Get().update_check_enabled) return ErrorReply("update_check_disabled");
  if (update_check_running_.load()) return "{\"ok\":true,\"queued\":false,\"already_running\":true}";
  const int64_t last = last_update_check_time_.load();
  // An injected tick clock, when set, replaces time().
  const int64_t now = tick_clock_ ? tick_clock_() : static_cast<int64_t>(std::time(nullptr));
  // A zero last time, or a clock that went backwards (now < last), counts as not recent. Example:
  // last 1000 and now 1030 give recently_checked, while now 1060 queues.
  if (last != 0 && now >= last && now - last < kRecentCheckSeconds) {
    return "{\"ok\":true,\"queued\":false,\"recently_checked\":true}";
  }
  // Clearing the stored time marks the check as due. When a wake event has been set, it is
  // signalled. A null handle skips the signal, and the request is still reported as queued.
  last_update_check_time_.store(0);
  if (HANDLE wake = tick_wake_event_.load()) SetEvent(wake);
  return "{\"ok\":true,\"queued\":true}";
}

std::string Orchestrator::HandleSetUpdateInstallResult(const std::string& request) {
  if (!updater_) return ErrorReply("not_applicable");
  rapidjson::Document doc;
  const rapidjson::Value* body = RequestBody(request, &doc);
  bool ok = false;
  // ok is mandatory and must be a boolean; reason is optional.
  if (body == nullptr || !ReadBool(*body, "ok", &ok)) return ErrorReply("invalid_request");
  std::string reason;
  const auto it = body->FindMember("reason");
  // A reason of any non-string type is ignored and recorded as empty.
  if (it != body->MemberEnd() && it->value.IsString()) reason.assign(it->value.GetString(), it->value.GetStringLength());
  updater_->RecordInstallResult(ok, reason);
  return "{\"ok\":true}";
}

std::string Orchestrator::HandleSetUpdateSettings(const std::string& request) {
  // Checked before parsing, so a non-solo edition answers managed_by_org even for a malformed
  // request.
  if (config_.edition != Edition::Solo) return ErrorReply("managed_by_org");
  rapidjson::Document doc;
  const rapidjson::Value* body = RequestBody(request, &doc);
  bool update_check = false;
  bool usage_ping = false;
  if (body == nullptr || !ReadBool(*body, "update_check_enabled", &update_check) ||
      !ReadBool(*body, "usage_ping_enabled", &usage_ping)) {
    return ErrorReply("invalid_request");
  }
  // Validation comes first, so a malformed request reports invalid_request even when the store is
  // absent.
  if (!store_) return ErrorReply("not_ready");
  UpdateSettings s;
  {
    // Held across the store write, the re-read and the push to the updater, so two setters cannot
    // leave the store and the updater with different values.
    std::lock_guard<std::mutex> lock(update_settings_mu_);
    StoreRows rows(store_.get());
    if (!update_settings_.Set(&rows, update_check, usage_ping)) return ErrorReply("persist_failed");
    // Read back after Set instead of echoing the request, so the reply shows what the settings
    // hold, the managed flags included.
    s = update_settings_.Get();
    if (updater_) updater_->SetSettings(s);
  }
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("ok");
  w.Bool(true);
  w.Key("update_check_enabled");
  w.Bool(s.update_check_enabled);
  w.Key("usage_ping_enabled");
  w.Bool(s.usage_ping_enabled);
  w.Key("update_check_managed");
  w.Bool(s.update_check_managed);
  w.Key("usage_ping_managed");
  w.Bool(s.usage_ping_managed);
  w.EndObject();
  return Finish(buffer);
}

}  // namespace keelstone::windows
