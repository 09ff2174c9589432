// The orchestrator's ends of image facts: the scope hook the event pump calls for every meta record,
// the image-facts worker's result (push to the drivers, cache, attribute), and the attribution of an
// image against the published agent catalogue, recorded once per change of verdict.
#include <windows.h>

#include <cstdio>
#include <ctime>

#include "core/json_text.h"
#include "core/platform_posix.h"
#include "service/host/orchestrator.h"
#include "service/tracking/capacity_recovery_worker.h"
#include "service/tracking/image_facts_worker.h"
#include "service/tracking/known_agent_identities.h"
#include "service/tracking/utf16_text.h"

namespace keelstone::windows {

namespace {

// Order in which PushImageFacts offers a measured result to the drivers: exec, then fs, then net.
// A failed push to one driver is logged and the loop still goes on to the next.
constexpr DriverId kPushOrder[kDriverCount] = {DriverId::exec, DriverId::fs, DriverId::net};

// The two words an attribution is stored under: event_type becomes the event's kind and action its
// short verdict word.
struct VerdictWords {
  const char* event_type;
  const char* action;
};

// Each of the four named verdict codes has its own pair of words. Any other code falls to the
// indeterminate pair, so an unexpected value still yields a recordable event.
VerdictWords WordsOf(uint8_t verdict) {
  switch (verdict) {
    case kIdentityVerified:
      return {"agent_verified", "verified"};
    case kIdentityUnknownPublisher:
      return {"agent_unknown_publisher", "unknown"};
    case kIdentityUnsigned:
      return {"unsigned_agent_match", "unsigned"};
    case kIdentityInvalid:
      return {"agent_signature_invalid", "invalid"};
    default:
      return {"agent_verification_indeterminate", "indeterminate"};
  }
}

// The current time as FormatTimeUTC writes it into a 64-byte buffer. It is empty when formatting
// fails, and the event is then stored with an empty timestamp.
std::string NowUtc() {
  char buffer[64];
  if (FormatTimeUTC(static_cast<int64_t>(std::time(nullptr)), buffer, sizeof buffer)) return buffer;
  return std::string();
}

// Paths come from the drivers and may hold unpaired surrogates: the wide form never fails.
std::wstring WidePath(const std::u16string& path) { return Utf16ToWide(path); }

}  // namespace

// The worker being replaced is stopped first, so it is no longer running when the assignment
// destroys it.
void Orchestrator::SetImageFactsWorkerForTesting(std::unique_ptr<ImageFactsWorker> worker) {
  if (image_facts_worker_) image_facts_worker_->Stop();
  image_facts_worker_ = std::move(worker);
}

// As with the image-facts worker, the outgoing capacity worker is stopped before it is replaced.
void Orchestrator::SetCapacityWorkerForTesting(std::unique_ptr<CapacityRecoveryWorker> worker) {
  if (capacity_worker_) capacity_worker_->Stop();
  capacity_worker_ = std::move(worker);
}

// The event pump calls this for each meta record. It counts the admission outcome and wakes the
// capacity worker on a refusal. It then queues the image for measurement, or attributes it from
// cached facts or facts the driver holds. A record with no image path stops after the counting.
void Orchestrator::QueryImageFacts(const AgentScopeRecord& record, const ScopeDecision& decision) {
  // Outcome codes 1, 2 and 3 each bump their own counter; any other value is counted nowhere.
  switch (decision.outcome) {
    case 1:
      admissions_root_.fetch_add(1);
      break;
    case 2:
      admissions_child_.fetch_add(1);
      break;
    case 3:
      capacity_events_.fetch_add(1);
      break;
    default:
      break;
  }
  // This runs before the empty-path check, so a refused record wakes the capacity worker even when
  // it carries no image path.
  if (decision.not_admitted && capacity_worker_) capacity_worker_->Trigger();
  if (record.image_path.empty()) return;

  // The key combines HashUpcasedPath of the path with the file identity the record carries. Two
  // different files seen at one path therefore get separate cache entries.
  ImageFactsKey key{};
  key.path_hash = HashUpcasedPath(record.image_path);
  key.identity = record.identity;

  // Pending facts go to the worker's priority queue and absent facts to its normal queue.
  // Attribution then happens later, in PushImageFacts. Without a worker installed, the sighting is
  // simply dropped.
  if (decision.facts_pending || decision.facts_none) {
    if (ImageFactsWorker* worker = image_facts_worker_.get()) {
      if (decision.facts_pending) {
        worker->EnqueuePriority(record.image_path, key);
      } else {
        worker->Enqueue(record.image_path, key);
      }
    }
    return;
  }
  // A decision with none of the three facts flags set ends here with no attribution.
  if (!decision.facts_present) return;

  ImageFactsCache::Entry cached;
  // A cache entry that has facts skips the driver round trip. An entry without facts falls through
  // to a driver query.
  if (image_facts_cache_.Lookup(key, &cached) && cached.has_facts) {
    AttributeSighting(key, record.image_path, cached.facts);
    return;
  }
  DriverClient* client = driver_client_.load();
  if (client == nullptr) return;
  ImageFacts value{};
  // This asks the driver that produced the record. A nonzero rc skips only this sighting, and a
  // later sighting of the image tries again.
  const DWORD rc = client->QueryImageFacts(static_cast<DriverId>(record.driver), key, &value);
  if (rc != 0) {
    std::fprintf(stderr, "orchestrator: QueryImageFacts(driver=%d) failed rc=%lu -- attribution skipped for this sighting\n",
                 static_cast<int>(record.driver), static_cast<unsigned long>(rc));
    return;
  }
  const MeasuredImageFacts facts = ImageFactsFromDriver(value);
  // Undetermined facts are attributed but not cached, so the next sighting queries the driver
  // again instead of reusing an indeterminate result.
  if (facts.trust_status != kTrustUndetermined) image_facts_cache_.StoreFacts(key, record.image_path, facts);
  AttributeSighting(key, record.image_path, facts);
}

// This handles the image-facts worker's result. An identity mismatch is counted and attributed as
// undetermined. A measurement at or above kTrustUndetermined is dropped. Any other result is
// pushed to the drivers, cached and attributed.
void Orchestrator::PushImageFacts(const std::u16string& path, const ImageFactsKey& key, const MeasuredImageFacts& facts,
                                  int32_t outcome) {
  const std::wstring wide = WidePath(path);
  if (outcome == kFactsIdentityMismatch) {
    verification_identity_binding_failures_.fetch_add(1);
    uint64_t id_high = 0;
    uint64_t id_low = 0;
    // The 16-byte file id is printed as two little-endian halves, high:low. Bytes 0-7 form id_low
    // and bytes 8-15 form id_high. For example, file_id[0]=0x01 with all other bytes zero prints
    // 0:1.
    for (int i = 0; i < 8; ++i) id_low |= static_cast<uint64_t>(key.identity.file_id[i]) << (8 * i);
    for (int i = 0; i < 8; ++i) id_high |= static_cast<uint64_t>(key.identity.file_id[8 + i]) << (8 * i);
    // The worker keeps the identity it read when it could read one: that file was not the key's.
    std::fprintf(stderr,
                 "orchestrator: verification identity binding failed for %ls -- key={size=%llu mtime=%llu vol=%llu "
                 "id=%llx:%llx} observed={%s}; not cached, process stays provisional\n",
                 wide.c_str(), static_cast<unsigned long long>(key.identity.file_size),
                 static_cast<unsigned long long>(key.identity.last_write_time),
                 static_cast<unsigned long long>(key.identity.volume_serial_number),
                 static_cast<unsigned long long>(id_high), static_cast<unsigned long long>(id_low),
                 facts.identity_valid ? "different file" : "unavailable");
    // The measured facts describe another file, so attribution sees only an undetermined status
    // with empty signer fields. Nothing is pushed to the drivers or cached.
    MeasuredImageFacts undetermined;
    undetermined.trust_status = kTrustUndetermined;
    AttributeSighting(key, path, undetermined);
    return;
  }
  // Such a result returns before push, cache and attribution alike. The log line names it
  // load-shed only when outcome is kFactsShed.
  if (facts.trust_status >= kTrustUndetermined) {
    std::fprintf(stderr, "orchestrator: verification indeterminate (%s) for %ls -- not cached; will re-verify on next launch\n",
                 outcome == kFactsShed ? "load-shed" : "measured", wide.c_str());
    return;
  }
  // Without a driver client the facts are still cached and attributed. Per-driver push failures
  // are logged and do not stop the cache store below.
  if (DriverClient* client = driver_client_.load()) {
    const ImageFacts value = PackImageFacts(facts, path);
    for (DriverId driver : kPushOrder) {
      const DWORD rc = client->PushImageFacts(driver, key, value);
      if (rc != 0) {
        std::fprintf(stderr,
                     "orchestrator: PushImageFacts(driver=%d) failed rc=%lu -- that driver will re-request verification\n",
                     static_cast<int>(driver), static_cast<unsigned long>(rc));
      }
    }
  }
  image_facts_cache_.StoreFacts(key, path, facts);
  AttributeSighting(key, path, facts);
}

// Attribution needs a published, non-empty catalogue. The path is matched against the catalogue's
// prefilter table to collect candidate entry names. MatchKnownAgentIdentity then turns trust
// status, signer subject and thumbprint into a verdict code and entry name.
void Orchestrator::AttributeSighting(const ImageFactsKey& key, const std::u16string& path,
                                     const MeasuredImageFacts& facts) {
  const AgentCatalogueSnapshotPtr snapshot = agent_catalogue();
  if (!snapshot || snapshot->entries.empty()) return;
  std::vector<std::string> names;
  snapshot->table.Matches(path, &names);
  const IdentityVerdict verdict = MatchKnownAgentIdentity(facts.trust_status, facts.signer_subject,
                                                          facts.signer_thumbprint, snapshot->entries, names);
  // The cache decides whether this verdict still needs recording; when it does not, nothing is
  // written. After an attempt, CommitPush marks the verdict as recorded. ClearPushPending instead
  // lets a later sighting or reattribution offer it again.
  if (!image_facts_cache_.MarkRequested(key, path, verdict.code)) return;
  if (RecordAgentAttribution(verdict.code, verdict.name, path)) {
    image_facts_cache_.CommitPush(key);
  } else {
    image_facts_cache_.ClearPushPending(key);
  }
}

// This writes a stderr line, a JSON line in the disk log when one is open, and an event in the
// store. It returns true only when the store insert succeeds. The log line is written regardless,
// so an attribution that is retried is logged again.
bool Orchestrator::RecordAgentAttribution(uint8_t verdict, const std::string& entry, const std::u16string& path) {
  const VerdictWords words = WordsOf(verdict);
  std::fprintf(stderr, "orchestrator: applist attribution %s%s%s for %ls\n", words.event_type,
               entry.empty() ? "" : " entry=", entry.c_str(), WidePath(path).c_str());
  // The UTF-8 path is built once and serves both the log line and the event's target_path.
  const std::string path_utf8 = WideToUtf8(WidePath(path));
  if (RollingFileLog* log = disk_log_.get()) {
    // AppendJsonString quotes and escapes each value, so entry names and paths holding quotes or
    // control bytes keep the line valid JSON.
    std::string line = "{\"evt\":";
    AppendJsonString(line, words.event_type);
    line += ",\"entry\":";
    AppendJsonString(line, entry);
    line += ",\"path\":";
    AppendJsonString(line, path_utf8);
    line += "}";
    log->AppendLine(line);
  }
  SentrionConfig* store = store_.get();
  // With no store, the attribution counts as not recorded, so the caller clears the pending mark.
  if (store == nullptr) return false;
  EventRecord record;
  record.event_type = words.event_type;
  record.action = words.action;
  record.source = "";
  record.target_path = path_utf8;
  record.matched_rule_id = entry;
  record.timestamp = NowUtc();
  const int rc = store->InsertEvent(record);
  if (rc != 0) {
    std::fprintf(stderr, "orchestrator: InsertEvent(%s) failed rc=%d -- will re-offer on the next sighting or policy reload\n",
                 words.event_type, rc);
    return false;
  }
  return true;
}

// The mutex keeps two passes from interleaving their MarkRequested, record and commit-or-clear
// steps on the same keys. Each entry ReevaluateIdentities returns for the current catalogue goes
// through the same sequence AttributeSighting uses.
void Orchestrator::ReattributeCachedImages() {
  std::lock_guard<std::mutex> lock(reattribution_mu_);
  const AgentCatalogueSnapshotPtr snapshot = agent_catalogue();
  if (!snapshot || snapshot->entries.empty()) return;
  for (const ImageFactsCache::Reevaluation& changed :
       image_facts_cache_.ReevaluateIdentities(snapshot->entries, snapshot->table)) {
    if (!image_facts_cache_.MarkRequested(changed.key, changed.path, changed.code)) continue;
    if (RecordAgentAttribution(changed.code, changed.name, changed.path)) {
      image_facts_cache_.CommitPush(changed.key);
    } else {
      image_facts_cache_.ClearPushPending(changed.key);
    }
  }
}

}  // namespace keelstone::windows
