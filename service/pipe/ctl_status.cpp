// The "status" verb: gathers the providers' results and writes the one status object.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>

#include "core/sentrion_config.h"
#include "service/host/break_glass.h"
#include "service/pipe/ctl_server.h"

namespace keelstone::windows {

// The status reply's "ctl_verbs" array lists these names in this order, and the header fixes the
// array size at 32, so the count there must change with the list.
const char* const kCtlVerbNames[32] = {
    "status",
    "policy-dump",
    "break-glass",
    "heartbeat-now",
    "reload-vendor-defaults",
    "get-local-policy",
    "set-local-policy",
    "get-merged-policy",
    "get-network-state",
    "get-events",
    "analyze-noise",
    "get-watch-applist",
    "get-break-glass-status",
    "disable-break-glass",
    "set-break-glass-settings",
    "tail-events",
    "get-update-info",
    "check-updates-now",
    "set-update-install-result",
    "allow-unprotected-wsl",
    "block-unprotected-wsl",
    "set-event-retention",
    "set-update-settings",
    "uninstalling",
    "delete-event-history",
    "rule-library-get",
    "rule-library-fetch",
    "rule-library-add",
    "rule-library-remove",
    "rule-library-set-mode",
    "rule-library-reset-preview",
    "rule-library-ack-notice",
};

std::optional<ProducerStatus> ReadProducerStatus(const EnforceProducerWire* producer) {
  // SEAM: the event producer's accessors (stored rows, effective caps, queue drops and the three
  // live counters) are read here once the event recording lands; until then no producer is ever
  // set, and the reply falls back to the store's values.
  (void)producer;
  // Returning nothing makes VerbStatus pass a null producer, so BuildStatusJson keeps the counters
  // parsed from the store and reports zero stored rows, max rows, retention days and queue drops.
  return std::nullopt;
}

// Reads the whole break-glass settings record and keeps only the two window lengths;
// BuildStatusJson calls this even when its store pointer is null.
BreakGlassMinutes LoadStatusBreakGlassMinutes(SentrionConfig* store) {
  const BreakGlassSettings settings = LoadBreakGlassSettings(store);
  return BreakGlassMinutes{settings.default_minutes, settings.max_minutes};
}

namespace {

// strtoll yields 0 for empty or non-numeric text and stops at the first non-digit, and negatives
// clamp to 0: "-5" gives 0, "12abc" gives 12, "" gives 0.
int64_t ParseCounter(const std::string& text) {
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  return value < 0 ? 0 : static_cast<int64_t>(value);
}

}  // namespace

std::string CtlServer::BuildStatusJson(SentrionConfig* store, const ProducerStatus* producer,
                                       const std::string& drivers, const EventStreamHub& hub,
                                       const std::string& admissions, const DaemonVitals* vitals,
                                       const UpdateFlags* flags) {
  // Every value starts empty, false, zero or -1, so a null store still produces a complete object
  // built from these defaults.
  std::string device_uid, edition, enrolled, last_sync_at, applist_block_unsupported, allow_wsl;
  std::string uncovered_text, bad_response_text, enforce_text;
  bool break_glass = false;
  int32_t pending_events = 0;
  int64_t window_seconds = -1;
  int32_t policy_version = 0;
  if (store != nullptr) {
    store->GetConfig("device_uid", device_uid);
    store->GetConfig("edition", edition);
    store->GetConfig("allow_unprotected_wsl", allow_wsl);
    store->GetConfig("applist_block_unsupported", applist_block_unsupported);
    store->GetConfig("enrolled", enrolled);
    store->GetConfig("last_sync_at", last_sync_at);
    store->GetConfig("uncovered_count", uncovered_text);
    store->GetConfig("bad_response_count", bad_response_text);
    store->GetConfig("enforce_count", enforce_text);
    // A nonzero return is a failed read; the flag is forced back to false instead of keeping
    // whatever the call left in it.
    if (store->GetBreakGlass(break_glass) != 0) break_glass = false;
    pending_events = store->PendingEventCount();
    store->DbInsertionWindowSeconds(window_seconds);
    std::string process_acl, file_acl, agent_settings, network_acl;
    bool has_network = false;
    // Only policy_version is used from this call; the four policy texts and the network flag land
    // in locals that are discarded.
    store->LoadCachedPolicy(process_acl, file_acl, agent_settings, network_acl, has_network, policy_version);
  }
  const BreakGlassMinutes minutes = LoadStatusBreakGlassMinutes(store);
  int64_t uncovered = ParseCounter(uncovered_text);
  int64_t bad_response = ParseCounter(bad_response_text);
  int64_t enforce = ParseCounter(enforce_text);
  int64_t stored_rows = 0, max_rows = 0, retention_days = 0;
  uint64_t queue_drops = 0;
  // When present, the producer's three live counters replace the values parsed from the store.
  if (producer != nullptr) {
    stored_rows = producer->stored_rows;
    max_rows = producer->max_rows;
    retention_days = producer->retention_days;
    queue_drops = producer->queue_drops;
    uncovered = producer->uncovered_count;
    bad_response = producer->bad_response_count;
    enforce = producer->enforce_count;
  }

  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  // The length is passed explicitly, so the whole std::string is written, embedded NULs included.
  auto str = [&w](const char* key, const std::string& value) {
    w.Key(key);
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  };
  auto boolean = [&w](const char* key, bool value) {
    w.Key(key);
    w.Bool(value);
  };
  // RawValue copies the text verbatim without checking it, so a hook that returns anything other
  // than a JSON object makes the whole reply malformed.
  auto raw = [&w](const char* key, const std::string& value) {
    w.Key(key);
    w.RawValue(value.data(), value.size(), rapidjson::kObjectType);
  };
  w.StartObject();
  str("service", "running");
  str("device_uid", device_uid);
  // An empty stored edition is reported as "fleet".
  str("edition", edition.empty() ? "fleet" : edition);
  // Only the exact text "1" counts as enrolled, while allow_unprotected_wsl below is true unless
  // the text is exactly "0", so an unset key reads as not enrolled but WSL allowed.
  boolean("enrolled", enrolled == "1");
  str("last_sync_at", last_sync_at);
  boolean("break_glass", break_glass);
  w.Key("break_glass_default_minutes");
  w.Int(minutes.default_minutes);
  w.Key("break_glass_max_minutes");
  w.Int(minutes.max_minutes);
  // These four keys appear only when the update-settings slot holds a flags provider and are
  // absent otherwise.
  if (flags != nullptr) {
    boolean("update_check_enabled", flags->update_check_enabled);
    boolean("usage_ping_enabled", flags->usage_ping_enabled);
    boolean("update_check_managed", flags->update_check_managed);
    boolean("usage_ping_managed", flags->usage_ping_managed);
  }
  str("applist_block_unsupported", applist_block_unsupported);
  boolean("allow_unprotected_wsl", allow_wsl != "0");
  w.Key("pending_events");
  w.Int(pending_events);
  // The flood test gets the row counts, which are both 0 without a producer, and the insertion
  // window, which stays -1 when the store is null or does not set it.
  boolean("db_flooded", DbFloodDetected(stored_rows, max_rows, window_seconds));
  w.Key("db_retention_window_seconds");
  w.Int64(window_seconds);
  w.Key("event_queue_drops");
  w.Uint64(queue_drops);
  w.Key("db_max_rows");
  w.Int64(max_rows);
  w.Key("db_retention_days_limit");
  w.Int64(retention_days);
  w.Key("policy_version");
  w.Int(policy_version);
  w.Key("uncovered_count");
  w.Int64(uncovered);
  w.Key("bad_response_count");
  w.Int64(bad_response);
  w.Key("enforce_count");
  w.Int64(enforce);
  str("daemon_version", "1.0.47");
  if (vitals != nullptr) {
    w.Key("pid");
    w.Uint(vitals->pid);
    w.Key("daemon_epoch_ns");
    w.Uint64(vitals->daemon_epoch_ns);
    // A negative count means unknown, so the key is left out rather than sent as -1.
    if (vitals->blocked_24h >= 0) {
      w.Key("blocked_24h");
      w.Int(vitals->blocked_24h);
    }
    if (vitals->logged_24h >= 0) {
      w.Key("logged_24h");
      w.Int(vitals->logged_24h);
    }
    if (vitals->local_policy_status != nullptr) str("local_policy_status", vitals->local_policy_status);
  }
  w.Key("ctl_verbs");
  w.StartArray();
  for (const char* verb : kCtlVerbNames) w.String(verb);
  w.EndArray();
  w.Key("tail_events_drops");
  w.Uint64(hub.TotalDrops());
  w.Key("tail_events_oversized_drops");
  w.Uint64(hub.oversized_drops());
  // Empty provider text omits the key; non-empty text is spliced in as a raw object.
  if (!drivers.empty()) raw("drivers", drivers);
  if (!admissions.empty()) raw("applist", admissions);
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Each provider that is set contributes its part, and an empty slot leaves its string empty or its
// pointer null, which drops the matching keys from the reply.
std::string CtlServer::VerbStatus() {
  std::string drivers;
  {
    // The drivers hook runs with its slot mutex held, so SetDriverStatusHook blocks until the call
    // returns; the other providers are copied out with Get and called unlocked.
    std::lock_guard<std::mutex> lock(drivers_status_.mutex());
    if (drivers_status_.callable()) drivers = drivers_status_.callable()();
  }
  std::string admissions;
  if (auto provider = admissions_status_.Get()) admissions = provider();
  std::optional<DaemonVitals> vitals;
  if (auto provider = vitals_.Get()) vitals = provider();
  std::optional<UpdateFlags> flags;
  // Get copies the whole UpdateSettingsHooks struct, and only its update_flags member is used
  // here.
  if (auto provider = update_settings_.Get().update_flags) flags = provider();
  const std::optional<ProducerStatus> producer = ReadProducerStatus(producer_.load());
  return BuildStatusJson(config_, producer ? &*producer : nullptr, drivers, hub_, admissions,
                         vitals ? &*vitals : nullptr, flags ? &*flags : nullptr);
}

}  // namespace keelstone::windows
