/*
 * String helpers for the eBPF backend's kernel preflight. One searches the active LSM list for a
 * "bpf" token, others build the status reason texts and pass them through one sanitiser so they
 * hold only printable ASCII without quotes or backslashes, and two test kernel program names by
 * prefix.
 */
#include "linux/daemon/bpf_preflight.h"

#include <cstring>

namespace keelstone {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Walks the comma-separated pieces, moving start past each comma. The loop runs while start <=
// size, so a trailing empty piece is visited and an empty list yields one empty piece that never
// matches. For example, "lockdown, bpf\n" gives "lockdown", then " bpf\n" trimmed to "bpf", which
// returns true.
bool lsm_list_has_bpf(const std::string& list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    size_t first = start;
    size_t last = end;
    while (first < last && IsBlank(list[first])) ++first;
    while (last > first && IsBlank(list[last - 1])) --last;
    if (list.compare(first, last - first, "bpf") == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string SanitizeReasonText(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"' || byte < 0x20 || byte > 0x7E) c = '?';
  }
  return out;
}

std::string LsmInactiveReason(const std::string& list) {
  std::string text = list;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The cut happens before sanitising, and sanitising swaps bytes one for one, so the result is at
  // most 18 + 200 bytes.
  if (text.size() > 200) text.resize(200);
  return "bpf_lsm_inactive: " + SanitizeReasonText(text);
}

std::string StaleLinksReason(size_t count) {
  return SanitizeReasonText("stale_bpf_links: " + std::to_string(count) +
                            " link(s) held by a dead instance; restart the agent, or restart WSL (wsl --shutdown) "
                            "if it recurs");
}

bool IsKeelstoneProgramName(const char* name) {
  if (name == nullptr) return false;
  // Only the prefix bytes are compared, so longer names match and the bare word "keelstone" does
  // not.
  return strncmp(name, "keelstone_", 10) == 0 || strncmp(name, "ks_applist_", 11) == 0;
}

bool IsAppListProgramName(const char* name) {
  return name != nullptr && strlen(name) > 10 && strncmp(name, "ks_applist_", 11) == 0;
}

}  // namespace keelstone
