#pragma once

// The solo edition's announcements feed: a small JSON document from the maker with an optional
// banner, the latest and minimum recommended versions and an optional update object. It is
// fetched, validated and kept as a cache file that only ever holds a valid feed.

#include <cstdint>
#include <optional>
#include <string>

namespace keelstone {

// The maker's feed host (a build setting) and the default feed addresses.
#ifndef OSTRIK_UPDATE_DOMAIN
#define OSTRIK_UPDATE_DOMAIN "updates.ostrik.dev"
#endif
inline constexpr char kFeedHost[] = OSTRIK_UPDATE_DOMAIN;
inline constexpr char kDefaultAnnouncementsUrl[] = "https://" OSTRIK_UPDATE_DOMAIN "/api/solo/announcements";
inline constexpr char kDefaultAnnouncementsUrlWindows[] =
    "https://" OSTRIK_UPDATE_DOMAIN "/api/solo/announcements-windows";
// Where the Linux daemon keeps the cache unless configured otherwise.
inline constexpr char kDefaultAnnouncementsCachePath[] =
    "/var/cache/ostrik/announcements_cache.json";

struct FeedRequestOptions {
  std::string user_agent;  // empty: the build's fixed default
  std::string install_id;  // sent only to the maker's own host (ShouldAttachInstallId)
  // Verify the server with this CA bundle in place of the system's; empty keeps the system's.
  // Peer and host name are verified either way.
  std::string ca_file;
};

struct AnnouncementBanner {
  std::string id;
  std::string severity;  // "info", "warning" or "critical"
  std::string text;
  std::string link;
  bool dismissable = true;
};

struct AnnouncementSnapshot {
  int32_t schema_version = 1;
  std::string latest_version;
  std::string minimum_recommended_version;
  std::optional<AnnouncementBanner> banner;
  std::optional<std::string> solo_update;  // compact JSON text of the object
};

// "Ostrik/<version> (linux)".
std::string BuildFeedUserAgent(const std::string& version);

// Whether the install identifier may travel with a request to `url`: only a valid identifier,
// and only to the maker's own feed host over https.
bool ShouldAttachInstallId(const std::string& url, const FeedRequestOptions& options);

// Reads a feed text into `snapshot`; false with the reason in `error`.
bool ParseAnnouncementJson(const std::string& text, AnnouncementSnapshot& snapshot,
                           std::string& error);

class AnnouncementClient {
 public:
  // Fetches the feed and, when it is valid, puts it byte for byte at `cache_path`. False with
  // the reason in `error`; the cache file is then as it was.
  bool FetchAndCache(const std::string& url, const std::string& cache_path, std::string& error,
                     const FeedRequestOptions& options);
};

}  // namespace keelstone
