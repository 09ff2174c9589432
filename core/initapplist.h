#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// GNU dialects predefine `linux` as a macro; the catalogue row has a field of that name.
#ifdef linux
#undef linux
#endif

namespace keelstone::applist {

// Who a catalogue row or a rule belongs to.
enum class AppListSource : int32_t {
  vendor = 0,  // built into the program, or from a signed catalogue delta
  org = 1,     // the organisation's
  local = 2,   // the local policy document's
};

// macOS code-signing identity. Complete when both fields are non-empty.
struct MacosBlock {
  std::string team_id;
  std::string signing_id;

  bool Complete() const { return !team_id.empty() && !signing_id.empty(); }
  bool operator==(const MacosBlock&) const = default;
};

// Windows Authenticode identity. Complete when the subject is non-empty.
struct WindowsBlock {
  std::string authenticode_subject;
  std::string signer_thumbprint;
  std::string product_name;

  bool Complete() const { return !authenticode_subject.empty(); }
  bool operator==(const WindowsBlock&) const = default;
};

// Its presence says the row applies to Linux.
struct LinuxBlock {
  bool operator==(const LinuxBlock&) const = default;
};

// One row of the agent catalogue, keyed by `name`.
struct AppListEntry {
  std::string name;
  bool enabled = true;
  bool block = false;
  std::optional<std::string> display_name;
  AppListSource source = AppListSource::vendor;
  std::optional<MacosBlock> macos;
  std::optional<WindowsBlock> windows;
  std::optional<LinuxBlock> linux;
  // The Windows service's image names that admit this entry's roots in the drivers (empty: the
  // name itself). The daemon neither reads nor writes it.
  std::vector<std::string> prefilter_strings;

  bool operator==(const AppListEntry&) const = default;
};

// The built-in agents, in catalogue order; a fresh list on every call. The daemon's build has
// seven rows with macOS identities; the Windows service's build has six with Authenticode
// subjects and prefilter strings.
std::vector<AppListEntry> GetBundledInitAppList();

// A Windows row: enabled, with an Authenticode block of the three strings.
AppListEntry MakeWindowsAgentEntry(const std::string& name, const std::string& subject,
                                   const std::string& thumbprint, const std::string& product_name);

// The effective catalogue: the built-in rows with the accepted local rows laid over them. It is
// filled once and only read afterwards, so concurrent `Match` calls need no lock.
class InitAppList {
 public:
  enum class MatchKind : int32_t {
    signer = 0,  // by code-signing identity
    name = 1,    // by executable file name
    none = 2,
  };

  struct MatchResult {
    MatchKind kind = MatchKind::none;
    std::string canonical_name;
    bool block = false;

    bool operator==(const MatchResult&) const = default;
  };

  // ASCII A-Z to a-z; every other byte unchanged.
  static std::string ToLower(const std::string& text);
  // Drops a trailing ".exe" in any letter case; texts of three bytes or fewer stay as they are.
  static std::string StripDotExe(const std::string& text);

  // Which agent an executable belongs to, by its signing identity first (both parts non-empty,
  // compared exactly), then by its file name (".exe" dropped, letter case folded).
  MatchResult Match(const std::string& path, const std::string& team_id,
                    const std::string& signing_id) const;

  std::vector<AppListEntry> entries;
};

// The init-applist JSON of the built-in rows: compact, keys in fixed order, no trailing newline.
std::string SerializeBundledInitAppListJson(uint64_t daemon_epoch_ns);

}  // namespace keelstone::applist
