#pragma once

// One strict HTTPS GET of the rule catalogue: no redirects, no scheme but https, a hard size cap,
// a time-out and a stop flag. The outcome is sorted into a small status vocabulary.

#include <atomic>
#include <cstdint>
#include <string>

namespace keelstone {

struct CatalogFetchOptions {
  std::string url;                            // must start with "https://"
  uint64_t max_bytes = 0;                     // largest body accepted
  int32_t timeout_seconds = 0;                // limit for the whole transfer
  const std::atomic<bool>* abort = nullptr;   // the transfer stops once this reads true
  std::string user_agent;                     // empty: "Ostrik/1.0"
  // PEM file of the roots to trust instead of the system's; empty in production, where the
  // system's roots decide.
  std::string ca_file;
};

enum class CatalogFetchStatus : int32_t {
  ok = 0,                   // HTTP 200, body returned
  not_published = 1,        // HTTP 404
  server_error = 2,         // any other completed answer outside 300-399
  too_large = 3,            // the body would have exceeded max_bytes
  unexpected_redirect = 4,  // HTTP 300-399, never followed
  network_error = 5,        // the transfer failed (DNS, connect, TLS, time-out ...)
  cancelled = 6,            // the stop flag ended the transfer
  bad_url = 7,              // not an https:// URL; nothing went to the network
};

// "ok", "no rule library published", "server error", "too large", "unexpected redirect",
// "network error", "cancelled", "bad url"; "unknown" for any other value.
const char* CatalogFetchStatusName(CatalogFetchStatus status);

// Downloads the catalogue. `body` is set only for ok; `detail` is empty for ok and one line
// otherwise (libcurl's error text, or the status's name with " (http <code>)" when an answer
// arrived). Never throws; relies on libcurl's process-wide initialisation having been done.
CatalogFetchStatus FetchCatalog(const CatalogFetchOptions& options, std::string& body,
                                std::string& detail);

}  // namespace keelstone
