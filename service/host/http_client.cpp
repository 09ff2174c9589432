#include "service/host/http_client.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "service/host/trusted_roots.h"

namespace keelstone::windows {
namespace {

// Frees a header list on every way out of a transfer and takes it off the handle again, so the
// handle never points at freed memory between calls.
class HeaderList {
 public:
  explicit HeaderList(CURL* handle) : handle_(handle) {}
  ~HeaderList() {
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_slist_free_all(list_);
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  bool Append(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  CURL* handle_;
  curl_slist* list_ = nullptr;
};

// A bearer token becomes part of a header line; a line break or NUL in it would end the line
// early and let the rest pass as headers of its own, so such a token is never sent.
bool HeaderSafe(const std::string& text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::once_flag global_init_once;

void GlobalInitOnce() {
  std::call_once(global_init_once, [] {
    curl_global_init(CURL_GLOBAL_ALL);
    std::atexit(&CurlGlobalCleanup);
  });
}

}  // namespace

void CurlGlobalCleanup() { curl_global_cleanup(); }

LibcurlHttpClient::~LibcurlHttpClient() {
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

std::unique_ptr<IHttpClient> LibcurlHttpClient::Create(const HttpPinConfig& pin) {
  return Make(pin, false);
}

std::unique_ptr<IHttpClient> LibcurlHttpClient::CreateQuickExit(const HttpPinConfig& pin) {
  return Make(pin, true);
}

std::unique_ptr<IHttpClient> LibcurlHttpClient::Make(const HttpPinConfig& pin, bool quick_exit) {
  if (pin.pinned_spki_sha256_b64.empty()) {
    if (!pin.allow_empty_pin) {
      std::fprintf(stderr,
                   "libcurl_http_client: missing-pin \xE2\x80\x94 pinned_spki_sha256_b64 is empty and "
                   "allow_empty_pin is false. Refusing to run unpinned. Set allow_empty_pin=true "
                   "only for dev against a self-signed backend.\n");
      return nullptr;
    }
    std::fprintf(stderr,
                 "libcurl_http_client: unpinned-sync-enabled \xE2\x80\x94 pinned_spki_sha256_b64 is "
                 "empty and allow_empty_pin is true. Running UNPINNED. Production config must have "
                 "a pin.\n");
  }
  GlobalInitOnce();
  CURL* handle = curl_easy_init();
  if (handle == nullptr) {
    std::fprintf(stderr, "libcurl_http_client: curl_easy_init failed\n");
    return nullptr;
  }
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 10L);
  // Nothing of the agent (its token, its events) may leave in clear text, and the server never
  // sends the agent elsewhere: https is the only scheme for the first request and for any
  // redirect, and redirects are not followed at all (a 3xx is just another status).
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // The client runs on worker threads; libcurl must not use signals for its time-outs.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  const std::string ca_file = TrustedRootsCaFile();
  if (!ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
  if (!pin.pinned_spki_sha256_b64.empty()) {
    const std::string pinned = "sha256//" + pin.pinned_spki_sha256_b64;
    const CURLcode rc = curl_easy_setopt(handle, CURLOPT_PINNEDPUBLICKEY, pinned.c_str());
    if (rc != CURLE_OK) {
      std::fprintf(stderr,
                   "libcurl_http_client: curl_easy_setopt(PINNEDPUBLICKEY) failed (rc=%d: %s). "
                   "Refusing to run unpinned.\n",
                   static_cast<int>(rc), curl_easy_strerror(rc));
      curl_easy_cleanup(handle);
      return nullptr;
    }
  }
  if (quick_exit) curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    std::fprintf(stderr, "libcurl_http_client: curl_multi_init failed\n");
    curl_easy_cleanup(handle);
    return nullptr;
  }
  return std::unique_ptr<IHttpClient>(new LibcurlHttpClient(handle, multi));
}

int LibcurlHttpClient::Post(const std::string& url, const std::string& body,
                            const std::string& bearer_token, std::string* response) {
  return PostWithOptions(url, body, bearer_token, response, HttpPostOptions{});
}

int LibcurlHttpClient::PostWithOptions(const std::string& url, const std::string& body,
                                       const std::string& bearer_token, std::string* response,
                                       const HttpPostOptions& options) {
  if (options.status != nullptr) *options.status = 0;
  if (handle_ == nullptr || response == nullptr) return -1;
  response->clear();
  if (!HeaderSafe(bearer_token)) return -1;

  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle_, CURLOPT_POST, 1L);
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &LibcurlHttpClient::WriteBody);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, response);

  HeaderList headers(handle_);
  if (!bearer_token.empty() && !headers.Append("Authorization: Bearer " + bearer_token)) return -1;
  if (!headers.Append("Content-Type: application/json")) return -1;
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle_, CURLOPT_TIMEOUT, static_cast<long>(options.timeout_seconds));

  if (options.cancel_event != nullptr) {
    curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &LibcurlHttpClient::CancelRequested);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, options.cancel_event);
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
  } else {
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 1L);
  }

  const CURLcode rc = Perform(options.cancel_event);
  long http_status = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &http_status);
  // The body and the response text belong to the caller; the handle must not keep them.
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));

  if (rc != CURLE_OK) return -1;
  if (options.status != nullptr) *options.status = static_cast<int>(http_status);
  if (http_status == 200) return 0;
  if (http_status == 401) return -2;
  return -3;
}

// The transfer runs on the client's multi handle so that the cancel event is looked at between
// waits of at most a tenth of a second: while a long poll sits idle libcurl calls the progress
// callback only about once a second, and a service stop should not wait for that.
CURLcode LibcurlHttpClient::Perform(HANDLE cancel_event) {
  constexpr int kCancelPollMs = 100;
  constexpr int kIdlePollMs = 1000;
  if (curl_multi_add_handle(multi_, handle_) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_FAILED_INIT;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) break;
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle_) {
          result = message->data.result;
        }
      }
      break;
    }
    if (cancel_event != nullptr && CancelRequested(cancel_event, 0, 0, 0, 0) != 0) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi_, nullptr, 0, cancel_event != nullptr ? kCancelPollMs : kIdlePollMs,
                        nullptr) != CURLM_OK) {
      break;
    }
  }
  curl_multi_remove_handle(multi_, handle_);
  return result;
}

size_t LibcurlHttpClient::WriteBody(char* data, size_t size, size_t count, void* response) {
  auto* text = static_cast<std::string*>(response);
  if (text == nullptr) return 0;
  // size is 1 for body data; the check keeps the product from wrapping all the same.
  if (size != 0 && count > kMaxReplyBytes / size) return 0;
  const size_t n = size * count;
  if (text->size() > kMaxReplyBytes || n > kMaxReplyBytes - text->size()) return 0;
  text->append(data, n);
  return n;
}

int LibcurlHttpClient::CancelRequested(void* cancel_event, curl_off_t, curl_off_t, curl_off_t,
                                       curl_off_t) {
  if (cancel_event == nullptr) return 0;
  return WaitForSingleObject(static_cast<HANDLE>(cancel_event), 0) == WAIT_OBJECT_0 ? 1 : 0;
}

}  // namespace keelstone::windows
