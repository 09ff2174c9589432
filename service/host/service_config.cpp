/*
 * Reads config.json into a ServiceConfig and mirrors the effective settings into the
 * SentrionConfig store. LoadServiceConfig resets the loaded members, reads the file through
 * ReadFileToString, parses it with rapidjson and copies each recognised key of the right JSON
 * type. ApplyEditionDefaults then adjusts edition, offline mode, working mode and audit upload
 * together. Values reach the store only after those rules pass, and a stored allow_unprotected_wsl
 * choice overrides the file's.
 */
#include "service/host/service_config.h"

#include <windows.h>

#include <cstdio>

#include "core/edition_defaults.h"
#include "core/sentrion_config.h"
#include "rapidjson/document.h"
#include "service/host/program_data.h"

namespace keelstone::windows {

namespace {

// A failed store write is only reported on stderr; loading goes on and can still return 0.
void SetConfigOrLog(SentrionConfig* store, const char* key, const std::string& value) {
  const int rc = store->SetConfig(key, value);
  if (rc != 0) {
    std::fprintf(stderr, "orchestrator: SetConfig(%s=%s) failed rc=%d -- ctl-status will report stale/empty value\n",
                 key, value.c_str(), rc);
  }
}

}  // namespace

// Only the members that a load rewrites are reset here; server_url, the pin, allow_empty_pin and
// both intervals keep their previous values when their key is absent or has the wrong type.
void ServiceConfig::ResetLoadedMembers() {
  audit_upload = false;
  edition = Edition::Fleet;
  announcements_url = kDefaultAnnouncementsUrlWindows;
  announcements_check_enabled = true;
  usage_ping_enabled = true;
  allow_unprotected_wsl = true;
  offline_mode = false;
  offline_mode_conf.reset();
  working_mode = 0;
  working_mode_set = false;
}

bool ReadFileToString(const std::wstring& path, std::string* out, size_t limit) {
  out->clear();
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    // A failed read ends the loop the same way as end of file: whatever was read stays in out, and
    // true is still returned.
    if (!ReadFile(file, buffer, sizeof(buffer), &got, nullptr) || got == 0) break;
    out->append(buffer, got);
    // The check runs after each append, so the string can exceed the limit by up to 4096 bytes:
    // with the default limit of 262143 it can reach 266239 bytes.
    if (out->size() > limit) break;
  }
  CloseHandle(file);
  return true;
}

int LoadServiceConfig(const std::wstring& path, ServiceConfig* config, SentrionConfig* store, bool* ctl_only) {
  // ctl_only starts true and is cleared only once the text parses as a JSON object, so each early
  // return reports ctl-only mode.
  if (ctl_only != nullptr) *ctl_only = true;
  config->ResetLoadedMembers();
  std::string text;
  // An empty file counts as missing: the defaults stay and 0 is returned, because ctl-only mode is
  // not an error.
  if (!ReadFileToString(path, &text) || text.empty()) {
    std::fprintf(stderr,
                 "orchestrator: config.json missing or unreadable at '%ls'. Sync loop will not start; ctl remains "
                 "available for diagnostics.\n",
                 path.c_str());
    return 0;
  }
  // Iterative parsing: deeply nested input is a parse error or a plain document, never a deep
  // recursion.
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    std::fprintf(stderr, "orchestrator: config.json parse error \u2014 starting in ctl-only mode\n");
    return 0;
  }
  if (ctl_only != nullptr) *ctl_only = false;
  // Returns the member's value or null, so each key below is skipped when absent; a key of the
  // wrong type is skipped too unless its branch handles that case.
  auto member = [&](const char* key) -> const rapidjson::Value* {
    auto it = doc.FindMember(key);
    return it == doc.MemberEnd() ? nullptr : &it->value;
  };
  if (auto* v = member("server_url"); v && v->IsString()) {
    config->server_url.assign(v->GetString(), v->GetStringLength());
    config->server_url_wide = Utf8ToWide(config->server_url);
  }
  if (auto* v = member("pinned_spki_sha256_b64"); v && v->IsString()) {
    config->pinned_spki_sha256_b64.assign(v->GetString(), v->GetStringLength());
  }
  if (auto* v = member("allow_empty_pin"); v && v->IsBool()) config->allow_empty_pin = v->GetBool();
  if (auto* v = member("interval_seconds"); v && v->IsInt()) config->interval_seconds = v->GetInt();
  if (auto* v = member("applist_sweep_interval_seconds"); v && v->IsInt()) {
    // A negative value becomes 60, while 0 and positive values are kept: -5 gives 60, and 0 stays
    // 0.
    config->applist_sweep_interval_seconds = v->GetInt() < 0 ? 60 : v->GetInt();
  }
  if (auto* v = member("audit_upload"); v && v->IsBool()) config->audit_upload = v->GetBool();
  if (auto* v = member("announcements_url"); v && v->IsString()) {
    config->announcements_url.assign(v->GetString(), v->GetStringLength());
  }
  if (auto* v = member("announcements_check_enabled")) {
    if (v->IsBool()) {
      config->announcements_check_enabled = v->GetBool();
    } else {
      std::fprintf(stderr,
                   "[orchestrator] config: announcements_check_enabled must be a JSON boolean; ignoring (update check "
                   "stays ON)\n");
      // A non-boolean value leaves the check on, the value the reset already gave it.
      config->announcements_check_enabled = true;
    }
  }
  if (auto* v = member("usage_ping_enabled")) {
    if (v->IsBool()) {
      config->usage_ping_enabled = v->GetBool();
    } else {
      std::fprintf(stderr,
                   "[orchestrator] config: usage_ping_enabled must be a JSON boolean; treating as false (usage ping "
                   "OFF)\n");
      // Unlike the announcements check, a non-boolean value here turns the ping off.
      config->usage_ping_enabled = false;
    }
  }
  if (auto* v = member("allow_unprotected_wsl"); v && v->IsBool()) config->allow_unprotected_wsl = v->GetBool();
  if (auto* v = member("edition"); v && v->IsString()) {
    std::string error;
    Edition edition = Edition::Fleet;
    if (ParseEdition(std::string(v->GetString(), v->GetStringLength()), edition, error)) {
      config->edition = edition;
    } else {
      std::fprintf(stderr, "orchestrator: config.json edition parse error: %s -- defaulting to fleet\n", error.c_str());
      // An edition string that fails to parse falls back to Fleet; an absent key already left
      // Fleet from the reset.
      config->edition = Edition::Fleet;
    }
  }
  if (auto* v = member("offline_mode"); v && v->IsBool()) {
    config->offline_mode = v->GetBool();
    // offline_mode_conf holds a value only when the file set offline_mode explicitly; otherwise it
    // stays empty from the reset, which lets the edition rules tell an explicit choice from a
    // default.
    config->offline_mode_conf = v->GetBool();
  }
  if (auto* v = member("working_mode"); v && v->IsInt()) {
    config->working_mode = v->GetInt();
    config->working_mode_set = true;
  }

  // The view points at the config's own members, so ApplyEditionDefaults may rewrite them in place
  // before they are mirrored into the store.
  EditionConfigView view;
  view.edition = &config->edition;
  view.offline_mode_explicit = &config->offline_mode_conf;
  view.working_mode_set = &config->working_mode_set;
  view.offline_mode = &config->offline_mode;
  view.local_policy_audit_upload = &config->audit_upload;
  view.working_mode = &config->working_mode;
  std::string error;
  if (!ApplyEditionDefaults(view, error)) {
    std::fprintf(stderr,
                 "orchestrator: ApplyEditionDefaults rejected the operator's config: edition=%s + offline_mode_conf "
                 "explicitly set is a Solo-SKU contradiction (Solo forces offline_mode=true; an explicit false would "
                 "silently start sync and leak local events). Refusing to start sync paths. Fix config.json then "
                 "restart the service.\n",
                 EditionToString(config->edition));
    // Only this rejection makes the load fail; the store is left untouched because mirroring comes
    // after.
    return -1;
  }
  if (store != nullptr) {
    SetConfigOrLog(store, "edition", EditionToString(config->edition));
    SetConfigOrLog(store, "offline_mode", config->offline_mode ? "1" : "0");
    SetConfigOrLog(store, "audit_upload", config->audit_upload ? "1" : "0");
    SetConfigOrLog(store, "working_mode", std::to_string(config->working_mode));
    // The allow/block-unprotected-wsl verbs persist their choice in the store; it wins.
    std::string stored;
    if (store->GetConfig("allow_unprotected_wsl", stored) == 0 && !stored.empty()) {
      // Any non-empty stored value other than "0" means allowed, and the line below writes it back
      // as "1" or "0", so a stored "yes" becomes "1".
      config->allow_unprotected_wsl = stored != "0";
    }
    SetConfigOrLog(store, "allow_unprotected_wsl", config->allow_unprotected_wsl ? "1" : "0");
  }
  // SEAM: the update checker (ConstructUpdateChecker) is built here once the updater lands.
  return 0;
}

}  // namespace keelstone::windows
