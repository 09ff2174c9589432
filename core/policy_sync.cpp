/*
 * Talks to the policy server with libcurl, sending every request as a JSON POST with a bearer
 * token through DoPost on one of two reusable handles created by Init. The primary handle, guarded
 * by mutex_, carries immediate syncs and event and rollup reports. The long-poll handle carries
 * waiting syncs outside the lock. Calls return 0 for HTTP 200, -1 for a missing handle or
 * transport failure, -2 for 401, -3 for any other status or an unparsable sync reply, and -4 when
 * the abort predicate stopped the transfer.
 */
#include "core/policy_sync.h"

#include <curl/curl.h>

#include "core/event_json.h"
#include "core/sync_timing.h"

namespace keelstone {
namespace {

constexpr size_t kMaxReplyBytes = 4194304;       // 4 MiB
constexpr size_t kMaxReportBodyBytes = 1572864;  // 1.5 MiB
constexpr long kReportTimeoutSeconds = 30;

const char kSyncPath[] = "/api/agent/sync-policy";
const char kEventsPath[] = "/api/agent/report-events";
const char kRollupsPath[] = "/api/agent/report-rollups";

// libcurl does not enforce a size limit on replies of unknown length (chunked), so the cap is
// kept here for every reply.
size_t WriteCallback(char* data, size_t size, size_t count, void* userdata) {
  auto* reply = static_cast<std::string*>(userdata);
  const size_t chunk = size * count;
  // Returning fewer bytes than offered makes libcurl fail the transfer with a write error, which
  // DoPost reports as -1; with 10 bytes left under the cap, a 16-byte chunk is refused.
  if (reply->size() + chunk > kMaxReplyBytes) return 0;  // fails the transfer
  reply->append(data, chunk);
  return chunk;
}

int AbortProgressCallback(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* predicate = static_cast<const std::function<bool()>*>(clientp);
  // libcurl calls this while the transfer runs, and a non-zero return aborts it with
  // CURLE_ABORTED_BY_CALLBACK.
  return (*predicate)() ? 1 : 0;
}

int DoPost(CURL* handle, const std::string& url, const std::string& body, const std::string& token,
           std::string& reply, int* http_status, long timeout_seconds,
           const std::function<bool()>* should_abort) {
  reply.clear();
  if (http_status != nullptr) *http_status = 0;

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  // libcurl keeps a pointer to the body instead of copying it, so body must stay alive until
  // curl_easy_perform returns, which it does as a parameter.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);

  const std::string authorization = "Authorization: Bearer " + token;
  curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
  // If the first append fails, no custom headers are sent; if the second fails, only the
  // authorization header is sent.
  if (headers != nullptr) {
    curl_slist* more = curl_slist_append(headers, "Content-Type: application/json");
    if (more != nullptr) headers = more;
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeout_seconds);

  // The handles are reused, so progress options are set on every call. With no predicate, or an
  // empty std::function, NOPROGRESS is switched back on, so a callback left from an earlier call
  // never runs with a stale pointer.
  if (should_abort != nullptr && *should_abort) {
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, AbortProgressCallback);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, should_abort);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  } else {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
  }

  const CURLcode code = curl_easy_perform(handle);
  // The header list is detached from the handle before it is freed, so the reused handle never
  // holds a freed pointer.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_slist_free_all(headers);

  if (code == CURLE_ABORTED_BY_CALLBACK) return -4;
  if (code != CURLE_OK) return -1;
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (http_status != nullptr) *http_status = static_cast<int>(status);
  // Only 200 counts as success; 204, for example, gives -3.
  if (status == 200) return 0;
  if (status == 401) return -2;
  return -3;
}

}  // namespace

PolicySync::~PolicySync() {
  // Taken so that handles are not freed while a report or immediate sync is using the primary
  // handle.
  std::lock_guard<std::mutex> lock(mutex_);
  ReleaseHandles();
}

void PolicySync::ReleaseHandles() {
  if (primary_handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(primary_handle_));
  if (long_poll_handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(long_poll_handle_));
  primary_handle_ = nullptr;
  long_poll_handle_ = nullptr;
}

int PolicySync::Init(const char* server_url, const char* agent_token) {
  if (server_url == nullptr || agent_token == nullptr) return -1;
  server_url_ = server_url;
  agent_token_ = agent_token;
  CURL* primary = curl_easy_init();
  if (primary == nullptr) return -1;
  CURL* long_poll = curl_easy_init();
  if (long_poll == nullptr) {
    curl_easy_cleanup(primary);
    return -1;
  }
  for (CURL* handle : {primary, long_poll}) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // These are defaults that DoPost replaces with its own timeout on every request. The CA file
    // is applied only when ca_file_ is set before Init.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 10L);
    if (!ca_file_.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file_.c_str());
  }
  primary_handle_ = primary;
  long_poll_handle_ = long_poll;
  return 0;
}

void PolicySync::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  ReleaseHandles();
}

int PolicySync::SyncPolicy(const SyncPolicyRequest& request, SyncPolicyResponse& response,
                           const std::function<bool()>& should_abort) {
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  CURL* handle = nullptr;
  // Immediate syncs, those with no wait, lock the mutex and keep it until return, covering both
  // the request and the parse.
  if (request.wait_seconds <= 0) {
    lock.lock();
    handle = static_cast<CURL*>(primary_handle_);
  } else {
    // Long polls run outside the lock so that a forced sync never waits for one; only the main
    // loop issues them, one at a time.
    handle = static_cast<CURL*>(long_poll_handle_);
  }
  if (handle == nullptr) return -1;

  const std::string url = server_url_ + kSyncPath;
  const std::string body = request.ToJSON();
  // The timeout is derived from the request's wait time and replaces the 30-second default set by
  // Init.
  const long timeout = static_cast<long>(SyncHttpTimeoutSeconds(request.wait_seconds));
  std::string reply;
  int result = DoPost(handle, url, body, agent_token_, reply, nullptr, timeout, &should_abort);
  if (result == 0) {
    // Parsed aside, so that a reply that does not parse leaves the caller's record as it was.
    SyncPolicyResponse parsed;
    if (parsed.ParseFromJSON(reply.c_str())) {
      response = std::move(parsed);
    } else {
      result = -3;
    }
  }
  return result;
}

int PolicySync::Report(const char* path, const Serializer& serialize, int* included,
                       int* http_status, std::string* reply) {
  // The lock covers serialisation as well as the post, so reports and immediate syncs run one at a
  // time on the primary handle.
  std::lock_guard<std::mutex> lock(mutex_);
  CURL* handle = static_cast<CURL*>(primary_handle_);
  if (handle == nullptr) {
    if (included != nullptr) *included = 0;
    if (http_status != nullptr) *http_status = 0;
    if (reply != nullptr) reply->clear();
    return -1;
  }
  const std::string url = server_url_ + path;
  int written = 0;
  // The serializer reports through written how many records fit under the 1.5 MiB body limit, and
  // that count is passed back as included even when the post fails.
  const std::string body = serialize(&written);
  std::string local_reply;
  int status = 0;
  const int result = DoPost(handle, url, body, agent_token_, local_reply, &status,
                            kReportTimeoutSeconds, nullptr);
  if (included != nullptr) *included = written;
  if (http_status != nullptr) *http_status = status;
  if (reply != nullptr) *reply = std::move(local_reply);
  return result;
}

int PolicySync::ReportEvents(const char* device_uid, const std::vector<EventRecord>& events,
                             int* included, int* http_status, std::string* reply) {
  return Report(
      kEventsPath,
      [&](int* written) {
        return SerializeEventBatchLimited(device_uid, events.data(),
                                          static_cast<int>(events.size()), kMaxReportBodyBytes,
                                          written);
      },
      included, http_status, reply);
}

int PolicySync::ReportRollups(const char* device_uid, const std::vector<RollupRecord>& rollups,
                              int* included, int* http_status, std::string* reply) {
  return Report(
      kRollupsPath,
      [&](int* written) {
        int32_t count = 0;
        std::string body = SerializeRollupBatchLimited(
            device_uid, rollups.data(), static_cast<int32_t>(rollups.size()),
            kMaxReportBodyBytes, &count);
        *written = count;
        return body;
      },
      included, http_status, reply);
}

}  // namespace keelstone
