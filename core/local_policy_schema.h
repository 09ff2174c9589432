#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/initapplist.h"
#include "core/seg_glob_match.h"

namespace keelstone::applist {

// ---------------------------------------------------------------------------------------------
// The local policy document: the user's own process, file and network rules and local rows of
// the agent catalogue. Texts are byte strings and may hold any byte, NUL included.
// ---------------------------------------------------------------------------------------------

enum class RuleAction : int32_t {
  allow = 0,
  deny = 1,
};

// Which file accesses a file rule covers.
enum class FileOperation : int32_t {
  read = 0,
  modify = 1,
  any = 2,
};

// A rule on the programs an agent's process tree may start.
struct ProcessRule {
  std::string id;
  std::string agent = "*";  // catalogue row name the rule is scoped to
  std::string app;          // program pattern with * and ?
  RuleAction action = RuleAction::allow;
  bool no_event = false;
  bool enabled = true;
  std::string vendor_group;  // shipped group the rule came from; empty for the user's own
  std::string vendor_group_label;
  std::string argv_pattern;  // empty when the rule has none
  AppListSource source = AppListSource::local;

  bool operator==(const ProcessRule&) const = default;
};

// A rule on file access.
struct FileRule {
  std::string id;
  std::string path;  // absolute segment-glob pattern
  FileOperation operation = FileOperation::any;
  RuleAction action = RuleAction::allow;
  bool no_event = false;
  bool enabled = true;
  std::string vendor_group;
  std::string vendor_group_label;
  AppListSource source = AppListSource::local;

  bool operator==(const FileRule&) const = default;
};

// One endpoint of a network rule.
struct Destination {
  enum class Kind : int32_t {
    unset = 0,  // none, or more than one, of the kinds was given; validation refuses it
    host = 1,
    cidr = 2,
    ip = 3,
  };
  enum class Proto : int32_t {
    tcp = 0,
    udp = 1,
    any = 2,
  };

  Kind kind = Kind::unset;
  std::string value;  // host name, CIDR block or IP address as written
  int32_t port_lo = 0;
  int32_t port_hi = 0;  // port_lo = port_hi = 0: any port
  Proto proto = Proto::any;

  bool operator==(const Destination&) const = default;
};

// A rule on outbound connections.
struct NetworkRule {
  std::string id;
  RuleAction action = RuleAction::allow;
  bool no_event = false;
  bool enabled = true;
  std::vector<Destination> destinations;
  bool match_loopback = false;
  std::string vendor_group;
  std::string vendor_group_label;
  AppListSource source = AppListSource::local;  // org for the organisation's network rules

  bool operator==(const NetworkRule&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Compiled match forms of one file or process rule pattern, built once per published policy so
// that matching never folds or parses a rule per query.
// ---------------------------------------------------------------------------------------------

enum class FoldVariant : uint8_t {
  Folded = 0,     // ASCII and a few Unicode case folds
  Canonical = 1,  // case kept; three canonical equivalents replaced
  Hardened = 2,   // Folded, plus dotless i and removal of invisible format characters
};

// A literal run of a pattern (no * or ?) with the position of its rarest byte.
struct LiteralPiece {
  std::string text;
  size_t anchor = 0;

  bool operator==(const LiteralPiece&) const = default;
};

struct RuleMatchForms {
  bool compiled = false;      // the rule was enabled and the forms below were built
  bool deny_rule = false;     // the Hardened forms were built
  bool fold_unsafe = false;   // the pattern holds "?" or is not well-formed UTF-8
  bool ascii_simple = false;  // every byte below 0x80 and none is "?"
  std::string pattern;
  SegGlobPattern glob_raw;
  SegGlobPattern glob_canonical;
  SegGlobPattern glob_folded;
  SegGlobPattern glob_hardened;  // deny rules only
  std::vector<LiteralPiece> pieces_raw;
  std::vector<LiteralPiece> pieces_canonical;
  std::vector<LiteralPiece> pieces_folded;
  std::vector<LiteralPiece> pieces_hardened;  // deny rules only

  bool operator==(const RuleMatchForms&) const = default;
};

// ---------------------------------------------------------------------------------------------
// The document.
// ---------------------------------------------------------------------------------------------

struct LocalPolicy {
  // Slot markers: hold a position in their list and are written back as {"_solo_slot": true}.
  struct ProcessSlot {
    bool operator==(const ProcessSlot&) const = default;
  };
  struct FileSlot {
    bool operator==(const FileSlot&) const = default;
  };
  struct NetworkSlot {
    bool operator==(const NetworkSlot&) const = default;
  };

  using ProcessEntry = std::variant<ProcessRule, ProcessSlot>;
  using FileEntry = std::variant<FileRule, FileSlot>;
  using NetworkEntry = std::variant<NetworkRule, NetworkSlot>;

  int32_t version = 0;
  std::string default_action = "log";  // kept as written
  std::vector<ProcessEntry> process_rules;
  std::vector<FileEntry> file_rules;
  std::vector<NetworkEntry> network_rules;
  std::vector<AppListEntry> agents;  // local rows of the agent catalogue
  std::vector<RuleMatchForms> file_rule_forms;     // one per file_rules entry, same position
  std::vector<RuleMatchForms> process_rule_forms;  // one per process_rules entry, same position
  // The object the forms were last published on. Copies and moves carry it unchanged, so a
  // holder can tell whether the forms were built on that very object.
  const LocalPolicy* forms_owner = nullptr;

  LocalPolicy() = default;
  LocalPolicy(const LocalPolicy&) = default;
  LocalPolicy& operator=(const LocalPolicy&) = default;
  // Leaves the source with empty lists and texts; forms_owner is copied.
  LocalPolicy(LocalPolicy&& other) noexcept;
  LocalPolicy& operator=(LocalPolicy&& other) noexcept;
  ~LocalPolicy() = default;
};

// --- Match forms ---------------------------------------------------------------------------

// The folded rendering of `text`; never longer than the input. Invalid or truncated UTF-8
// passes through unchanged.
std::string FoldPath(std::string_view text, FoldVariant variant);

// The literal runs of `text`, longest first, runs contained in a longer one dropped.
std::vector<LiteralPiece> LiteralPieces(std::string_view text);

// The forms of one rule pattern; a disabled rule gets empty forms with `compiled` false.
RuleMatchForms CompileRuleForms(std::string_view pattern, bool enabled, bool deny);

// Rebuilds both forms lists of `policy` from its rules and makes `policy` their owner.
void PublishRuleForms(LocalPolicy& policy);

}  // namespace keelstone::applist
