#pragma once

// The Windows service's owner of the rule library: its state file, the parsed catalogue, the one
// job worker and the hooks into the rest of the service. The seven control verbs are its public
// face (bodies in rule_library_verbs.cpp); the jobs are in rule_library_jobs.cpp.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/rulelib/catalog_fetch.h"
#include "service/rulelib/rule_library_diff.h"
#include "service/rulelib/rule_library_job_worker.h"
#include "service/rulelib/rule_library_state.h"
#include "service/rulelib/rule_types.h"

namespace keelstone::rule_library {

using FetchFunction = std::function<CatalogFetchStatus(const CatalogFetchOptions& options,
                                                       std::string& body, std::string& detail)>;

struct RuleLibraryDeps {
  std::string state_path;  // UTF-8 path of rule_library.json; empty when it could not be made
  LimitCheck limits;
  std::string catalog_url;
  std::string client_version;
  std::string user_agent;
  std::function<bool()> enabled;  // true exactly in the solo edition
  std::function<std::string()> get_local_policy;
  std::function<std::string(const std::string& request)> set_local_policy;
  FetchFunction fetch;
  std::function<std::string()> clock;  // current UTC time, "2026-01-31T23:59:59Z"
  std::function<void(const std::string& line)> log;
};

struct RuleLibrarySnapshot {
  RuleLibraryState state;
  RuleCatalog catalog;
  bool has_catalog = false;
  bool catalog_unusable = false;
};

class RuleLibraryService {
 public:
  // A job's deferred change of the service state; FinishJob runs it under the service mutex.
  using CommitSlot = std::function<void()>;
  using JobBody = std::function<ResultEntry(const std::atomic<bool>& stop, CommitSlot& commit)>;

  explicit RuleLibraryService(RuleLibraryDeps deps);
  // Tests hold jobs or refuse the worker thread through the worker's seams.
  RuleLibraryService(RuleLibraryDeps deps, RuleLibraryJobWorker::Seams seams);
  ~RuleLibraryService();
  RuleLibraryService(const RuleLibraryService&) = delete;
  RuleLibraryService& operator=(const RuleLibraryService&) = delete;

  void LoadState();
  bool ReadStateFile(std::string& text) const;
  void FinishJob(ResultEntry entry, const CommitSlot& commit);
  bool HasRecordedResult(const std::string& request_id);
  RuleLibrarySnapshot Snapshot();
  void Stop();

  // The verbs: request text in, reply text out.
  std::string HandleGet(const std::string& request);
  std::string HandleFetch(const std::string& request);
  std::string HandleAdd(const std::string& request);
  std::string HandleRemove(const std::string& request);
  std::string HandleSetMode(const std::string& request);
  std::string HandleResetPreview(const std::string& request);
  std::string HandleAckNotice(const std::string& request);

  const RuleLibraryDeps& deps() const { return deps_; }
  const PlatformHooks& hooks() const { return hooks_; }

  // The jobs' commits; each runs inside FinishJob, with the mutex held.
  void CommitFetch(const std::string& body, RuleCatalog catalog, const std::string& fetched_at,
                   ProcessedSet processed, const std::vector<std::string>& added_labels);
  void CommitProcessed(ProcessedSet processed);
  void CommitMode(RuleLibraryMode mode);

 private:
  // Writes the state file; the caller holds mutex_.
  bool SaveState();
  std::string SubmitJob(const std::string& request_id, const std::string& action, JobBody job);
  // Under mutex_: the error reply for a missing catalogue or group, empty when both are there.
  std::string CatalogGroupError(const std::string& key);
  void Log(const std::string& line) const;

  RuleLibraryDeps deps_;
  PlatformHooks hooks_;
  std::mutex mutex_;
  RuleLibraryState state_;
  RuleCatalog catalog_;
  bool has_catalog_ = false;
  bool catalog_unusable_ = false;
  bool worker_start_failed_ = false;
  RuleLibraryJobWorker worker_;
};

// Bytes below 0x20 and 0x7F become '?', so a log line carrying outside text stays one line.
std::string OneLogLine(const std::string& text);

}  // namespace keelstone::rule_library
