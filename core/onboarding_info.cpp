/*
 * Gathers what a first-run assistant needs: the user's home folder from the password database, and
 * a JSON document describing the starter policy and which folders exist under that home.
 * CatalogRelPath turns a sensitive-home-dirs file rule into a home-relative path.
 * ExistsUnderHomeNoFollow tests that path with a descriptor walk that never follows a symbolic
 * link. BuildOnboardingInfoJson runs both for each such starter rule and runs the walk for each
 * usual project folder.
 */
#include "core/onboarding_info.h"

#include "core/json_text.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/local_policy_store.h"

namespace keelstone::applist {

namespace {

constexpr char kSensitiveHomeGroup[] = "sensitive-home-dirs";


}  // namespace

std::optional<std::string> ResolveOnboardingHome(uint32_t uid, std::optional<uint32_t> fallback_uid) {
  if (uid == 0) {
    if (!fallback_uid.has_value()) return std::nullopt;
    uid = *fallback_uid;
  }
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(4096);
  // The 4096-byte buffer is tried once, so any lookup error, such as a buffer too small for the
  // entry, gives no answer instead of a retry.
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
  if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

std::string CatalogRelPath(const std::string& rule_path) {
  // sizeof counts the array's NUL, so the prefix length is the nine visible characters.
  const size_t prefix_length = sizeof kCatalogHomePrefix - 1;
  if (rule_path.compare(0, prefix_length, kCatalogHomePrefix) != 0) return std::string();
  std::string rest = rule_path.substr(prefix_length);
  if (rest.size() >= 3 && rest.compare(rest.size() - 3, 3, "/**") == 0) rest.resize(rest.size() - 3);
  if (rest.empty() || rest.find_first_of("*?[") != std::string::npos) return std::string();
  return rest;
}

bool ExistsUnderHomeNoFollow(const std::string& home, const std::string& rel, PresenceKind kind) {
  if (rel.empty() || rel[0] == '/') return false;
  // The system calls read a path only up to a NUL byte, so they would test a different entry.
  if (rel.find('\0') != std::string::npos || home.find('\0') != std::string::npos) return false;
  std::vector<std::string> components;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const std::string component = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Leading, trailing or doubled slashes leave an empty component; an empty component, ".", or
    // ".." rejects the path, so the walk stays below home.
    if (component.empty() || component == "." || component == "..") return false;
    components.push_back(component);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }

  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(home.c_str(), kDirFlags);
  if (fd < 0) return false;
  // Every component but the last is opened as a directory without following a link. The previous
  // descriptor is closed before the result is checked, so no descriptor outlives a failed step.
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const int next = openat(fd, components[i].c_str(), kDirFlags);
    close(fd);
    if (next < 0) return false;
    fd = next;
  }
  struct stat st {};
  // The last component is examined without following it: for Any a symbolic link counts as
  // present, while for Directory a link to a directory fails S_ISDIR.
  const int rc = fstatat(fd, components.back().c_str(), &st, AT_SYMLINK_NOFOLLOW);
  close(fd);
  if (rc != 0) return false;
  return kind == PresenceKind::Directory ? S_ISDIR(st.st_mode) : true;
}

std::string BuildOnboardingInfoJson(const std::string& home, const LocalPolicy* starter,
                                    const std::string& starter_status) {
  std::string out = "{\"ok\":true,\"home\":";
  AppendJsonString(out, home);
  out += ",\"starter_status\":";
  AppendJsonString(out, starter_status);
  out += ",\"starter\":";
  out += starter != nullptr ? LocalPolicyStore::Serialize(*starter) : std::string("null");

  out += ",\"catalog_present\":{";
  bool first = true;
  if (starter != nullptr) {
    for (const auto& entry : starter->file_rules) {
      const FileRule* rule = std::get_if<FileRule>(&entry);
      if (rule == nullptr || rule->vendor_group != kSensitiveHomeGroup) continue;
      const std::string rel = CatalogRelPath(rule->path);
      const bool present = !rel.empty() && rel[0] != '/' && ExistsUnderHomeNoFollow(home, rel, PresenceKind::Any);
      if (!first) out.push_back(',');
      first = false;
      AppendJsonString(out, rule->id);
      out += present ? ":true" : ":false";
    }
  }
  out += "},\"suggestions_present\":{";
  first = true;
  for (const char* suggestion : kOnboardingSuggestions) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, suggestion);
    out += ExistsUnderHomeNoFollow(home, suggestion, PresenceKind::Directory) ? ":true" : ":false";
  }
  out += "}}";
  return out;
}

}  // namespace keelstone::applist
