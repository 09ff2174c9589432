/*
 * Performs one strict HTTPS GET with libcurl and sorts the outcome into a CatalogFetchStatus.
 * FetchCatalog refuses a non-https URL before any network work, then sets up one easy handle whose
 * write callback, WriteChunk, and progress callback, StopCheck, both reach the same stack-held
 * DownloadContext, so that context must outlive curl_easy_perform. After the transfer, the curl
 * result and the HTTP code are classified in a fixed order, and a one-line detail is built from
 * libcurl's error buffer or from the status name.
 */
#include "service/rulelib/catalog_fetch.h"

#include <cstring>
#include <utility>

#include <curl/curl.h>

namespace keelstone {
namespace {

// State shared by FetchCatalog and both callbacks: `body` grows chunk by chunk, `cap` is
// max_bytes, `too_large` records that WriteChunk refused a chunk, and `abort` is the caller's
// flag, which may be null.
struct DownloadContext {
  std::string body;
  uint64_t cap = 0;
  bool too_large = false;
  const std::atomic<bool>* abort = nullptr;
};

// The cap is enforced here rather than with CURLOPT_MAXFILESIZE, which does not cover bodies of
// unknown length; testing before appending keeps every byte beyond the cap out of memory.
size_t WriteChunk(char* data, size_t size, size_t count, void* user) {
  auto* context = static_cast<DownloadContext*>(user);
  const uint64_t n = static_cast<uint64_t>(size) * count;
  // Written as `cap - n` so the sum cannot overflow: with cap 100, body 90 and n 20, 90 > 80
  // refuses. Returning 0 instead of n makes libcurl end the transfer with CURLE_WRITE_ERROR, which
  // FetchCatalog maps to too_large.
  if (n > context->cap || context->body.size() > context->cap - n) {
    context->too_large = true;
    return 0;
  }
  context->body.append(data, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK. A null flag never stops the
// transfer.
int StopCheck(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* context = static_cast<const DownloadContext*>(user);
  return (context->abort != nullptr && context->abort->load()) ? 1 : 0;
}

// libcurl's texts are one line already; a stray line break must not split a log line.
std::string OneLine(const char* text) {
  // Trailing breaks are dropped first and inner ones become spaces, so "a\nb\r\n" yields "a b".
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

const char* CatalogFetchStatusName(CatalogFetchStatus status) {
  switch (status) {
    case CatalogFetchStatus::ok:
      return "ok";
    case CatalogFetchStatus::not_published:
      return "no rule library published";
    case CatalogFetchStatus::server_error:
      return "server error";
    case CatalogFetchStatus::too_large:
      return "too large";
    case CatalogFetchStatus::unexpected_redirect:
      return "unexpected redirect";
    case CatalogFetchStatus::network_error:
      return "network error";
    case CatalogFetchStatus::cancelled:
      return "cancelled";
    case CatalogFetchStatus::bad_url:
      return "bad url";
  }
  // Reached only for a value outside the enum, such as an integer cast to CatalogFetchStatus.
  return "unknown";
}

CatalogFetchStatus FetchCatalog(const CatalogFetchOptions& options, std::string& body,
                                std::string& detail) {
  body.clear();
  detail.clear();
  if (options.url.size() < 8 || options.url.compare(0, 8, "https://") != 0) {
    detail = "catalog url must start with https://";
    return CatalogFetchStatus::bad_url;
  }
  CURL* handle = curl_easy_init();
  if (handle == nullptr) {
    detail = "curl_easy_init failed";
    return CatalogFetchStatus::network_error;
  }

  DownloadContext context;
  context.cap = options.max_bytes;
  context.abort = options.abort;
  // Zeroed so that an empty first byte after the transfer means libcurl wrote no message. The
  // static_assert pins the array to libcurl's required buffer size.
  char error_text[CURL_ERROR_SIZE];
  static_assert(CURL_ERROR_SIZE == 256);
  std::memset(error_text, 0, sizeof(error_text));

  curl_easy_setopt(handle, CURLOPT_URL, options.url.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &WriteChunk);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &context);
  // Peer and host verification stay on. No redirect is followed and only https is allowed, so a
  // 3xx arrives as a completed answer.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(options.timeout_seconds));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT,
                   options.user_agent.empty() ? "Ostrik/1.0" : options.user_agent.c_str());
  // libcurl calls the transfer-info callback only while progress is enabled, so StopCheck depends
  // on this 0.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &StopCheck);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &context);

  const CURLcode result = curl_easy_perform(handle);
  long response = 0;
  // Read before cleanup frees the handle. It stays 0 when no answer arrived.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response);
  curl_easy_cleanup(handle);
  const int32_t code = static_cast<int32_t>(response);

  CatalogFetchStatus status;
  // Cancellation needs both the flag and the abort result, so a flag raised after a finished
  // transfer does not count. too_large likewise needs the write error that WriteChunk caused.
  if (options.abort != nullptr && options.abort->load() && result == CURLE_ABORTED_BY_CALLBACK) {
    status = CatalogFetchStatus::cancelled;
  } else if (context.too_large && result == CURLE_WRITE_ERROR) {
    status = CatalogFetchStatus::too_large;
  } else if (result != CURLE_OK) {
    status = CatalogFetchStatus::network_error;
  } else if (code >= 300 && code <= 399) {
    status = CatalogFetchStatus::unexpected_redirect;
  } else if (code == 200) {
    body = std::move(context.body);
    return CatalogFetchStatus::ok;
  } else if (code == 404) {
    status = CatalogFetchStatus::not_published;
  } else {
    // Any other completed code lands here, for example 500 or 204.
    status = CatalogFetchStatus::server_error;
  }

  // With an empty error buffer, a 404 gives "no rule library published (http 404)". The code is
  // appended only when curl itself succeeded.
  detail = error_text[0] != '\0' ? OneLine(error_text) : CatalogFetchStatusName(status);
  if (result == CURLE_OK) detail += " (http " + std::to_string(code) + ")";
  return status;
}

}  // namespace keelstone
