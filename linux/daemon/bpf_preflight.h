#pragma once

#include <cstddef>
#include <string>

// The pure parts of the eBPF backend's kernel preflight: the LSM token test and the reason texts
// the daemon shows in its status (plain printable ASCII, so they go into JSON as they are).
namespace keelstone {

// True when one comma-separated piece of `list`, trimmed of blanks, is exactly "bpf".
bool lsm_list_has_bpf(const std::string& list);

// Every backslash, double quote, byte below 0x20 and byte above 0x7E becomes '?'.
std::string SanitizeReasonText(const std::string& text);

// "bpf_lsm_inactive: " and the list without its trailing line ends, cut to 200 bytes, sanitised.
std::string LsmInactiveReason(const std::string& list);

// "stale_bpf_links: N link(s) held by a dead instance; ...", sanitised.
std::string StaleLinksReason(size_t count);

// A program of this system: its kernel name starts with "keelstone_" or "ks_applist_".
bool IsKeelstoneProgramName(const char* name);

// An AppList program: a name longer than 10 characters that starts with "ks_applist_".
bool IsAppListProgramName(const char* name);

}  // namespace keelstone
