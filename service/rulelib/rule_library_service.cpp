/*
 * Runs the rule library inside the Windows service. It loads the state file and the catalogue
 * parsed from it, queues jobs on one worker, and records each job's result back into the state
 * file. mutex_ guards state_, catalog_ and the two catalogue flags, and the worker is handed
 * HasRecordedResult, which takes that mutex. A job works without the lock and leaves a CommitSlot
 * behind. FinishJob then runs that commit, appends the result and saves the file within one lock
 * hold, so Snapshot sees either the state from before the job or the state after it.
 */
#include "service/rulelib/rule_library_service.h"

#include <windows.h>

#include <system_error>
#include <thread>
#include <utility>

#include "service/host/atomic_write.h"
#include "service/rulelib/rule_catalog.h"
#include "service/rulelib/rule_library_policy.h"
#include "service/rulelib/rule_library_replies.h"

namespace keelstone::rule_library {
namespace {

// Bytes per ReadFile call; each block is read into a stack buffer and appended to the file text.
constexpr size_t kReadBlock = 8192;

// Remembers whether the worker's thread could be started, so the service can say so once.
RuleLibraryJobWorker::Seams WatchThreadStart(RuleLibraryJobWorker::Seams seams, bool* failed) {
  // An empty seam falls back to a plain std::thread. A std::system_error from either one sets
  // *failed and is then rethrown, so the worker still sees the failure.
  RuleLibraryJobWorker::ThreadStarter inner = std::move(seams.start_thread);
  seams.start_thread = [inner, failed](std::function<void()> body) {
    try {
      return inner ? inner(std::move(body)) : std::thread(std::move(body));
    } catch (const std::system_error&) {
      *failed = true;
      throw;
    }
  };
  return seams;
}

// MB_ERR_INVALID_CHARS makes invalid UTF-8 fail the sizing call, so both bad input and empty input
// come back empty. The second call must fill exactly `size` units, or its result is dropped.
std::wstring Utf8ToWideStrict(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                       static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(size), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                          static_cast<int>(text.size()), wide.data(), size) != size) {
    return std::wstring();
  }
  return wide;
}

}  // namespace

std::string OneLogLine(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return line;
}

RuleLibraryService::RuleLibraryService(RuleLibraryDeps deps)
    : RuleLibraryService(std::move(deps), RuleLibraryJobWorker::Seams{}) {}

// deps_ is declared before hooks_, so MakeHooks reads the moved-in deps_ and not the moved-from
// parameter. worker_start_failed_ is declared before worker_, so it is already false when the
// wrapped starter may set it.
RuleLibraryService::RuleLibraryService(RuleLibraryDeps deps, RuleLibraryJobWorker::Seams seams)
    : deps_(std::move(deps)),
      hooks_(windows::rule_library_win::MakeHooks(deps_.client_version)),
      worker_([this](const std::string& request_id) { return HasRecordedResult(request_id); },
              WatchThreadStart(std::move(seams), &worker_start_failed_)) {
  // If the thread could not start while worker_ was being built, the flag is already true here,
  // and the problem is logged this once.
  if (worker_start_failed_) {
    Log("warn: the rule library job thread could not start; rule library actions stay "
        "unavailable until the service restarts");
  }
}

// The worker must stop before any members are torn down, because its done callbacks capture `this`
// and reach mutex_ and state_.
RuleLibraryService::~RuleLibraryService() { worker_.Stop(); }

void RuleLibraryService::Log(const std::string& line) const {
  if (deps_.log) deps_.log(line);
}

bool RuleLibraryService::ReadStateFile(std::string& text) const {
  // An empty path, or one that is not valid UTF-8, is treated as no file, and LoadState then keeps
  // a default state.
  if (deps_.state_path.empty()) return false;
  const std::wstring wide = Utf8ToWideStrict(deps_.state_path);
  if (wide.empty()) return false;
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string content;
  char block[kReadBlock];
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, block, sizeof(block), &got, nullptr)) {
      ok = false;
      break;
    }
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    content.append(block, got);
  }
  CloseHandle(file);
  // After a read error, `text` is left untouched and any partial content is discarded.
  if (!ok) return false;
  text = std::move(content);
  return true;
}

// Reads and parses without the lock, then swaps everything in under it at the end. A missing,
// unreadable or unparsable state file leaves a default RuleLibraryState. A stored catalogue that
// no longer parses keeps its raw text in state_ but sets catalog_unusable_ and leaves no
// catalogue.
void RuleLibraryService::LoadState() {
  RuleLibraryState loaded;
  std::string text;
  if (ReadStateFile(text)) {
    RuleLibraryState parsed;
    std::string error;
    if (ParseRuleLibraryState(text, parsed, error)) loaded = std::move(parsed);
  }
  RuleCatalog catalog;
  bool has_catalog = false;
  bool unusable = false;
  if (!loaded.catalog_raw.empty()) {
    std::string error;
    if (ParseRuleCatalog(loaded.catalog_raw, hooks_, catalog, error)) {
      has_catalog = true;
    } else {
      Log(OneLogLine("warn: the stored rule library catalog no longer parses (" + error +
                     "); get the latest rules again"));
      unusable = true;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = std::move(loaded);
  catalog_ = std::move(catalog);
  has_catalog_ = has_catalog;
  catalog_unusable_ = unusable;
}

bool RuleLibraryService::SaveState() {
  const bool ok = windows::AtomicWrite(deps_.state_path, SerializeRuleLibraryState(state_));
  if (!ok) Log("warn: could not write the rule library state file " + deps_.state_path);
  // A failed write is only logged; the in-memory state keeps the change either way.
  return ok;
}

bool RuleLibraryService::HasRecordedResult(const std::string& request_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return FindRecentResult(state_, request_id) != nullptr;
}

RuleLibrarySnapshot RuleLibraryService::Snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  RuleLibrarySnapshot snapshot;
  snapshot.state = state_;
  snapshot.catalog = catalog_;
  snapshot.has_catalog = has_catalog_;
  snapshot.catalog_unusable = catalog_unusable_;
  return snapshot;
}

void RuleLibraryService::Stop() { worker_.Stop(); }

void RuleLibraryService::FinishJob(ResultEntry entry, const CommitSlot& commit) {
  // The time is stamped before locking; with no clock the result's time is empty.
  entry.at = deps_.clock ? deps_.clock() : std::string();
  if (!entry.ok && deps_.log) {
    Log(OneLogLine("warn: " + entry.action + " " + entry.request_id + " failed: " + entry.reason));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The commit, the result record and the save happen in a single lock hold. A job that set no
  // commit only records its result.
  if (commit) commit();
  AppendRecentResult(state_, std::move(entry));
  SaveState();
}

std::string RuleLibraryService::SubmitJob(const std::string& request_id,
                                          const std::string& action, JobBody job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock is released between this check and the running-job check; if a duplicate gets past
    // both, the worker's Submit can still report it.
    if (FindRecentResult(state_, request_id) != nullptr) {
      return ErrorReply("duplicate_request", "This request was already handled.");
    }
  }
  if (worker_.IsRunning(request_id)) {
    return ErrorReply("duplicate_request", "This request is already running.");
  }
  // The slot is shared between the job, which fills it, and the done callback, which hands it to
  // FinishJob; the shared_ptr keeps it alive across both.
  auto commit = std::make_shared<CommitSlot>();
  RuleLibraryJobWorker::Job run = [job = std::move(job), commit](const std::atomic<bool>& stop) {
    return job(stop, *commit);
  };
  RuleLibraryJobWorker::OnDone done = [this, commit](const ResultEntry& entry) {
    FinishJob(entry, *commit);
  };
  switch (worker_.Submit(request_id, action, std::move(run), std::move(done))) {
    case JobStatus::accepted: return AcceptedReply(request_id);
    case JobStatus::busy:
      return ErrorReply("busy", "Another rule library action is still running.");
    case JobStatus::shutting_down: return ErrorReply("shutting_down", "Ostrik is shutting down.");
    case JobStatus::duplicate_request:
      return ErrorReply("duplicate_request", "This request was already handled.");
  }
  // Reached only for a JobStatus value outside the four cases above, which is answered as busy.
  return ErrorReply("busy", "Another rule library action is still running.");
}

void RuleLibraryService::CommitFetch(const std::string& body, RuleCatalog catalog,
                                     const std::string& fetched_at, ProcessedSet processed,
                                     const std::vector<std::string>& added_labels) {
  state_.catalog_raw = body;
  state_.fetched_at = fetched_at;
  state_.processed = std::move(processed);
  // Labels join unseen_added only once each, in first-seen order. For example, unseen ["a"] with
  // added ["a","b"] becomes ["a","b"].
  for (const std::string& label : added_labels) {
    bool known = false;
    for (const std::string& seen : state_.unseen_added) known = known || seen == label;
    if (!known) state_.unseen_added.push_back(label);
  }
  catalog_ = std::move(catalog);
  has_catalog_ = true;
  // A successful fetch replaces any catalogue that failed to parse at load, so the unusable flag
  // is cleared.
  catalog_unusable_ = false;
}

void RuleLibraryService::CommitProcessed(ProcessedSet processed) {
  state_.processed = std::move(processed);
}

void RuleLibraryService::CommitMode(RuleLibraryMode mode) { state_.mode = mode; }

}  // namespace keelstone::rule_library
