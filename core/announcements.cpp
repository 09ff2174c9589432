/*
 * Fetches the announcements feed over HTTPS with libcurl, checks it, and replaces the cache file
 * only with a body that parsed. FetchAndCache drives the whole path. It sets up the request,
 * adding the install identifier header only when ShouldAttachInstallId allows it. CurlWriteCb
 * collects the body under a 1 MiB cap, and a curl error or a non-200 status stops there.
 * ParseAnnouncementJson must then accept the body, and StoreCache writes it through a temporary
 * file and a rename. The parsed snapshot is thrown away; the cache keeps the raw bytes.
 */
#include "core/announcements.h"

#include <curl/curl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/install_id.h"
#include "core/json_read.h"

namespace keelstone {
namespace {

// CurlWriteCb enforces this cap on streamed bodies; the same value is also given literally to
// CURLOPT_MAXFILESIZE for bodies with a declared length.
constexpr size_t kMaxFeedBytes = 1048576;  // 1 MiB

#ifdef _WIN32
constexpr char kDefaultUserAgent[] = "Ostrik/1.0 Windows";
constexpr char kPlatformName[] = "windows";
#else
constexpr char kDefaultUserAgent[] = "Ostrik/1.0 macOS";
constexpr char kPlatformName[] = "linux";
#endif

// libcurl leaves CURLOPT_MAXFILESIZE unenforced for bodies of unknown length (chunked), so the
// cap is kept here as well.
size_t CurlWriteCb(char* data, size_t size, size_t count, void* userdata) {
  auto* body = static_cast<std::string*>(userdata);
  const size_t chunk = size * count;
  // Returning fewer bytes than offered makes libcurl abort the transfer with a write error, so a
  // body of exactly 1048576 bytes is kept while one byte more fails the fetch.
  if (body->size() + chunk > kMaxFeedBytes) return 0;
  body->append(data, chunk);
  return chunk;
}

std::string StringOr(const rapidjson::Value& obj, const char* name) {
  auto it = obj.FindMember(name);
  // A missing member and a non-string value such as a number both give an empty string, so callers
  // cannot tell them apart.
  if (it == obj.MemberEnd() || !it->value.IsString()) return "";
  return it->value.GetString();  // up to the first NUL
}

// Writes the body to "<cache>.tmp" and moves it over the cache. Every write, the flush and the
// close are checked, so a short temporary file never replaces a good cache.
bool StoreCache(const std::string& body, const std::string& cache_path, std::string& error) {
  const std::string tmp = cache_path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) {
    error = "cannot write " + tmp;
    return false;
  }
  bool ok = body.empty() || std::fwrite(body.data(), 1, body.size(), f) == body.size();
  // The flush and the close still run after a failed write, so the handle is always released; ok
  // comes last so that a failure already seen is kept.
  ok = std::fflush(f) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::remove(tmp.c_str());
    error = "cannot write " + tmp;
    return false;
  }
#ifdef _WIN32
  auto wide = [](const std::string& text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    return out;
  };
  // MOVEFILE_REPLACE_EXISTING overwrites an existing cache, and MOVEFILE_COPY_ALLOWED lets the
  // move succeed across volumes by copying.
  if (!MoveFileExW(wide(tmp).c_str(), wide(cache_path).c_str(),
                   MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING)) {
    const DWORD code = GetLastError();
    char message[512] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   message, sizeof(message), nullptr);
    // The loop strips the trailing line break that system messages carry, so the error stays on
    // one line.
    std::string text(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    error = "cannot replace " + cache_path + ": " + text;
    std::remove(tmp.c_str());
    return false;
  }
#else
  if (std::rename(tmp.c_str(), cache_path.c_str()) != 0) {
    error = "cannot rename " + tmp + " -> " + cache_path;
    std::remove(tmp.c_str());
    return false;
  }
#endif
  return true;
}

}  // namespace

std::string BuildFeedUserAgent(const std::string& version) {
  return "Ostrik/" + version + " (" + kPlatformName + ")";
}

bool ShouldAttachInstallId(const std::string& url, const FeedRequestOptions& options) {
  if (options.install_id.empty() || !IsValidInstallId(options.install_id)) return false;
  const std::string prefix = std::string("https://") + kFeedHost + "/";
  // The prefix ends in a slash, so a host that only begins with kFeedHost and has further
  // characters after it does not match; an http URL fails as well.
  return url.compare(0, prefix.size(), prefix) == 0;
}

bool ParseAnnouncementJson(const std::string& text, AnnouncementSnapshot& snapshot,
                           std::string& error) {
  const char* data = text.data();
  size_t length = text.size();
  // A leading UTF-8 byte-order mark is dropped, and a body holding only the mark then counts as
  // empty and invalid.
  if (length >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
    data += 3;
    length -= 3;
  }
  rapidjson::Document doc;
  if (length == 0 || !ParseJsonStrict(doc, data, length) || !doc.IsObject()) {
    error = "invalid JSON";
    return false;
  }

  auto version = doc.FindMember("schema_version");
  if (version == doc.MemberEnd() || !version->value.IsInt()) {
    error = "missing or non-integer schema_version";
    return false;
  }
  if (version->value.GetInt() <= 0) {
    error = "schema_version < 1";
    return false;
  }
  snapshot.schema_version = version->value.GetInt();
  snapshot.latest_version = StringOr(doc, "latest_version");
  snapshot.minimum_recommended_version = StringOr(doc, "minimum_recommended_version");

  auto banner = doc.FindMember("banner");
  // A banner that is absent or not an object is ignored, but an object banner whose severity is
  // missing or unknown fails the whole feed.
  if (banner != doc.MemberEnd() && banner->value.IsObject()) {
    AnnouncementBanner b;
    b.id = StringOr(banner->value, "id");
    b.severity = StringOr(banner->value, "severity");
    if (b.severity != "info" && b.severity != "warning" && b.severity != "critical") {
      error = "banner severity must be info|warning|critical";
      return false;
    }
    b.text = StringOr(banner->value, "text");
    b.link = StringOr(banner->value, "link");
    auto dismissable = banner->value.FindMember("dismissable");
    // Only an explicit false makes the banner non-dismissable; a missing member or a value of
    // another type counts as true.
    b.dismissable = dismissable == banner->value.MemberEnd() || !dismissable->value.IsBool() ||
                    dismissable->value.GetBool();
    snapshot.banner = std::move(b);
  }

  auto update = doc.FindMember("solo_update");
  // An explicit null is treated like an absent member; any other value that is not an object fails
  // the feed.
  if (update != doc.MemberEnd() && !update->value.IsNull()) {
    if (!update->value.IsObject()) {
      error = "solo_update must be a JSON object or null";
      return false;
    }
    // The object is written back out in compact form, so the feed's own spacing and layout are not
    // kept in solo_update.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    update->value.Accept(w);
    snapshot.solo_update = std::string(buffer.GetString(), buffer.GetSize());
  }
  return true;
}

bool AnnouncementClient::FetchAndCache(const std::string& url, const std::string& cache_path,
                                       std::string& error, const FeedRequestOptions& options) {
  CURL* handle = curl_easy_init();
  if (handle == nullptr) {
    error = "curl_easy_init failed";
    return false;
  }
  std::string body;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CurlWriteCb);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  const std::string agent = options.user_agent.empty() ? kDefaultUserAgent : options.user_agent;
  curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 10L);
  curl_slist* headers = nullptr;
  if (ShouldAttachInstallId(url, options)) {
    // The identifier goes to the maker's host only, so no redirect may carry it elsewhere.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    const std::string header = "X-Ostrik-Install-Id: " + options.install_id;
    headers = curl_slist_append(nullptr, header.c_str());
    if (headers != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  } else {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  }
#ifdef _WIN32
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#endif
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE, 1048576L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 3L);

  // The response code is read before cleanup, which ends the handle; the header list is freed
  // after cleanup because the handle may still refer to it.
  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(handle);
  if (headers != nullptr) curl_slist_free_all(headers);

  if (code != CURLE_OK) {
    error = std::string("curl: ") + curl_easy_strerror(code);
    return false;
  }
  // Any status other than 200 is an error, including a 3xx that was not followed because the
  // install identifier turned redirects off.
  if (status != 200) {
    error = "HTTP " + std::to_string(status);
    return false;
  }
  AnnouncementSnapshot snapshot;
  // On failure, error already holds the parser's reason and the cache is not touched.
  if (!ParseAnnouncementJson(body, snapshot, error)) return false;

#ifndef _WIN32
  const size_t slash = cache_path.rfind('/');
  // Only the direct parent folder is created, not its ancestors: for
  // /var/cache/ostrik/announcements_cache.json, /var/cache must already exist. A path with no
  // slash, or only a leading one, needs no folder.
  if (slash != std::string::npos && slash != 0) {
    const std::string dir = cache_path.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "cannot mkdir " + dir + ": " + std::strerror(errno);
      return false;
    }
    (void)chmod(dir.c_str(), 0755);
  }
#endif
  return StoreCache(body, cache_path, error);
}

}  // namespace keelstone
