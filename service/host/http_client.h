#pragma once

// The service's one HTTPS client: every request to the management server (enrolment, sync,
// event upload, uninstall notice, AI-tool report) is a JSON POST through `IHttpClient`.
// `LibcurlHttpClient` verifies the server's certificate and name, pins its public key when a pin
// is configured, speaks https only, follows no redirect, caps replies at 4 MiB and can be
// cancelled through a Windows event.
//
// Results: 0 HTTP 200; -2 HTTP 401; -3 any other HTTP status; -1 no transfer (no handle, a URL
// that is not https, a bad bearer token, connection, TLS or pin failure, time-out, cancel, reply
// over the cap). The response holds whatever body arrived, also for -2 and -3.

#include <windows.h>

#include <cstddef>
#include <memory>
#include <string>

#include <curl/curl.h>

namespace keelstone::windows {

struct HttpPostOptions {
  int timeout_seconds = 30;        // whole transfer
  HANDLE cancel_event = nullptr;   // the transfer aborts once this event is signalled
  int* status = nullptr;           // receives the HTTP status, 0 when the transfer failed
};

struct HttpPinConfig {
  std::string pinned_spki_sha256_b64;  // base64 SHA-256 of the server's SubjectPublicKeyInfo
  bool allow_empty_pin = false;        // run unpinned (development against a self-signed server)
};

class IHttpClient {
 public:
  virtual ~IHttpClient() = default;
  // PostWithOptions with the default options (30 s, no cancel event, no status).
  virtual int Post(const std::string& url, const std::string& body, const std::string& bearer_token,
                   std::string* response) = 0;
  virtual int PostWithOptions(const std::string& url, const std::string& body,
                              const std::string& bearer_token, std::string* response,
                              const HttpPostOptions& options) = 0;
};

class LibcurlHttpClient final : public IHttpClient {
 public:
  // Largest reply body accepted; one byte more aborts the transfer.
  static constexpr size_t kMaxReplyBytes = 4194304;

  // None (with a line on stderr) for an empty pin without allow_empty_pin, when no easy handle
  // can be made, or when libcurl refuses the pin.
  static std::unique_ptr<IHttpClient> Create(const HttpPinConfig& pin);
  // The same with CURLOPT_QUICK_EXIT, for clients whose transfers may outlive the process's
  // wish to exit (uninstall notice, report upload).
  static std::unique_ptr<IHttpClient> CreateQuickExit(const HttpPinConfig& pin);

  ~LibcurlHttpClient() override;
  LibcurlHttpClient(const LibcurlHttpClient&) = delete;
  LibcurlHttpClient& operator=(const LibcurlHttpClient&) = delete;

  int Post(const std::string& url, const std::string& body, const std::string& bearer_token,
           std::string* response) override;
  int PostWithOptions(const std::string& url, const std::string& body,
                      const std::string& bearer_token, std::string* response,
                      const HttpPostOptions& options) override;

  // libcurl write callback: appends to the std::string at `response` while the cap allows.
  static size_t WriteBody(char* data, size_t size, size_t count, void* response);
  // libcurl transfer-progress callback: non-zero (abort) once the event at `cancel_event` is
  // signalled.
  static int CancelRequested(void* cancel_event, curl_off_t download_total, curl_off_t downloaded,
                             curl_off_t upload_total, curl_off_t uploaded);

 private:
  LibcurlHttpClient(CURL* handle, CURLM* multi) : handle_(handle), multi_(multi) {}
  static std::unique_ptr<IHttpClient> Make(const HttpPinConfig& pin, bool quick_exit);
  CURLcode Perform(HANDLE cancel_event);

  CURL* handle_;   // owned; carries the pin and the fixed options from creation on
  CURLM* multi_;   // owned; runs the transfers and keeps their connections between calls
};

// Registered with atexit by the first client creation; calls curl_global_cleanup.
void CurlGlobalCleanup();

}  // namespace keelstone::windows
