// The analyze-noise verb of the Windows service: which folders produce most of the logged file
// reads that no rule covers, so that the user can write a rule for them. Folders that are too
// broad, that hold credentials, or that the user's rules already reach are never proposed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/local_policy_schema.h"
#include "core/noise_analyzer.h"
#include "service/pipe/event_view_scope.h"

namespace keelstone {
class SentrionConfig;
}

namespace keelstone::windows {

using NoiseSegments = std::vector<std::string>;

// The reply text for `request` (JSON; only "domain" is read, from its "body" object when it has
// one). Never fails: any error, another domain than "file", no store or a caller who may see
// nothing gives the reply with total 0 and no suggestions.
std::string AnalyzeNoiseWin(SentrionConfig* store, const applist::LocalPolicy* policy,
                            std::string_view request, const EventViewScope& scope);

// The suggestions for the grouped rows: `deny_sources` are the paths of enabled read/any deny
// rules, `probe_patterns` those of every enabled read/any rule. Sorted by count, then path.
std::vector<NoiseSuggestion> AnalyzeFileNoiseWin(const NoisePathCounts& rows, int64_t total,
                                                 const std::vector<std::string>& deny_sources,
                                                 const std::vector<std::string>& probe_patterns);

// A drive-letter path without a leading "\??\", or empty for anything else (UNC, relative).
std::string NormalizeNoisePath(std::string_view path);
// The non-empty segments between "\" and "/" separators.
NoiseSegments SplitPathSegments(std::string_view path);
// The first `n` segments joined with "\"; a lone drive segment keeps a trailing "\".
std::string JoinPathSegments(const NoiseSegments& segments, size_t n);
// ASCII letters lower-cased; other bytes kept.
NoiseSegments LowerSegments(const NoiseSegments& segments);
// The drive becomes "*:" and the user folder under "users" becomes "*".
NoiseSegments GeneraliseUserSegments(NoiseSegments segments);
// The fixed folder a rule path names (trailing "*" and "**" removed, lower case), or an empty
// list when a "**" inside it could reach anywhere.
NoiseSegments DenyPrefixSegmentsWin(std::string_view rule_path);
// Index of the segment that ends a credential folder (".ssh", ".config\gh", ...), or -1.
int SensitiveDotFolderIndex(const NoiseSegments& lower_segments);
// Too shallow, a generic system or application folder, or directly inside a user's shell folder.
bool IsBroadOrShellFolder(const NoiseSegments& segments);
// True when each pattern segment matches the path segment at its place, over the shorter of the
// two: a pattern overlaps the folders above it as well as those inside it.
bool SegmentPrefixOverlaps(const NoiseSegments& pattern, const NoiseSegments& path);
// True when the folder `key` may be proposed: not broad, clear of every guard pattern, and no
// probe pattern would already match a file directly inside it (`display` is the folder as
// written, or empty to probe with the key itself).
bool PassesGuardsWin(const std::string& key, const std::string& display,
                     const std::vector<NoiseSegments>& guards,
                     const std::vector<std::string>& probe_patterns);

// The drivers' pattern language, case-insensitive, on UTF-8 text folded as the drivers fold it.
bool NoiseGlobMatch(std::string_view pattern, std::string_view text);

}  // namespace keelstone::windows
