// The libcurl downloader of the package updater and the file digest it checks with.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "linux/daemon/updater_linux.h"

namespace keelstone {
namespace {

// Per-transfer state shared with WriteChunk: the bytes written so far, the size cap, and whether
// the cap was what stopped the transfer.
struct WriteContext {
  FILE* file = nullptr;
  uint64_t written = 0;
  uint64_t limit = 0;
  bool too_large = false;
  const std::atomic<bool>* abort_flag = nullptr;
};

// libcurl write callback. Returning anything other than `bytes` makes curl fail the transfer, and
// Download then works out the cause. Example: with 900 bytes written, a cap of 1000 and a 200-byte
// chunk, too_large is set and none of that chunk is written.
size_t WriteChunk(char* data, size_t size, size_t count, void* user) {
  auto* ctx = static_cast<WriteContext*>(user);
  const size_t bytes = size * count;
  if (ctx->abort_flag != nullptr && ctx->abort_flag->load()) return 0;
  if (ctx->written + bytes > ctx->limit) {
    ctx->too_large = true;
    return 0;
  }
  if (fwrite(data, 1, bytes, ctx->file) != bytes) return 0;
  ctx->written += bytes;
  return bytes;
}

}  // namespace

std::string RedactUrl(const std::string& url) {
  std::string out = url;
  const size_t cut = out.find_first_of("?#");
  if (cut != std::string::npos) out.erase(cut);
  const size_t scheme = out.find("://");
  const size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t host_end = out.find('/', host_start);
  if (host_end == std::string::npos) host_end = out.size();
  // Searches back from the last host character, so it finds the last '@' inside the authority. The
  // host_end == 0 test keeps host_end - 1 from wrapping around.
  const size_t at = out.rfind('@', host_end == 0 ? 0 : host_end - 1);
  if (at != std::string::npos && at >= host_start && at < host_end) out.erase(host_start, at + 1 - host_start);
  return out;
}

int CurlDownloader::Download(const std::string& url, const std::string& dest_path, uint64_t max_bytes,
                             const std::atomic<bool>* abort_flag, uint64_t& bytes_written, std::string& error) {
  error.clear();
  bytes_written = 0;
  // Data goes to dest_path + ".tmp" and is renamed into place only after every check passes, so
  // dest_path never holds a partial or rejected download.
  const std::string tmp = dest_path + ".tmp";
  // The "e" mode flag opens the file close-on-exec on glibc.
  FILE* file = fopen(tmp.c_str(), "wbe");
  if (file == nullptr) {
    error = "fopen " + tmp + ": " + std::strerror(errno);
    return -1;
  }
  (void)fchmod(fileno(file), 0600);

  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    fclose(file);
    (void)unlink(tmp.c_str());
    error = "curl_easy_init failed";
    return -1;
  }
  WriteContext ctx;
  ctx.file = file;
  ctx.limit = max_bytes;
  ctx.abort_flag = abort_flag;
  char curl_error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteChunk);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_error);
  // Packages come over https only, also after a redirect, and a redirect chain is bounded.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Connect within 10 s, finish within 30 min, and give up if the rate stays below 1024 B/s for 60
  // s. NOSIGNAL stops curl from using signals for these timeouts, which matters in a threaded
  // process.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 1800L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // The response code is read before cleanup, since the handle is gone afterwards.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // The close result is kept but reported only after any transfer or HTTP error.
  const bool closed = fclose(file) == 0;

  // The abort check comes first, because an abort also shows up as a failed transfer.
  if (rc != CURLE_OK) {
    if (abort_flag != nullptr && abort_flag->load()) {
      error = "aborted";
    } else if (ctx.too_large) {
      error = "pkg exceeded max size " + std::to_string(max_bytes);
    } else {
      error = std::string("curl: ") + (curl_error[0] != '\0' ? curl_error : curl_easy_strerror(rc));
    }
    (void)unlink(tmp.c_str());
    return -1;
  }
  // Redirects have already been followed, so any final status other than 200 fails; a 404 gives
  // "http 404".
  if (status != 200) {
    error = "http " + std::to_string(status);
    (void)unlink(tmp.c_str());
    return -1;
  }
  if (!closed) {
    error = std::string("fclose ") + tmp + ": " + std::strerror(errno);
    (void)unlink(tmp.c_str());
    return -1;
  }
  if (rename(tmp.c_str(), dest_path.c_str()) != 0) {
    error = std::string("rename: ") + std::strerror(errno);
    (void)unlink(tmp.c_str());
    return -1;
  }
  bytes_written = ctx.written;
  return 0;
}

// Hashes the file in 64 KiB blocks and returns the SHA-256 as lowercase hex.
bool sha256_of_file(const std::string& path, std::string& digest, std::string& error) {
  FILE* file = fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> block(65536);
  while (ok) {
    const size_t n = fread(block.data(), 1, block.size(), file);
    if (n > 0 && EVP_DigestUpdate(ctx, block.data(), n) != 1) ok = false;
    // A short read means end of file or an error, and ferror tells which one.
    if (n < block.size()) {
      if (ferror(file)) {
        error = "read error on " + path;
        ok = false;
      }
      break;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (ok && EVP_DigestFinal_ex(ctx, md, &md_len) != 1) ok = false;
  if (ctx != nullptr) EVP_MD_CTX_free(ctx);
  fclose(file);
  if (!ok) {
    // Gives a generic message when the failure came from OpenSSL rather than from reading.
    if (error.empty()) error = "read error on " + path;
    return false;
  }
  // Each byte becomes two hex digits (0xab becomes "ab"), so SHA-256 yields 64 characters.
  static const char kHex[] = "0123456789abcdef";
  digest.clear();
  for (unsigned int i = 0; i < md_len; ++i) {
    digest += kHex[md[i] >> 4];
    digest += kHex[md[i] & 0x0f];
  }
  return true;
}

}  // namespace keelstone
