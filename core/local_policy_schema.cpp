/*
 * Builds the precompiled match forms of file and process rule patterns: FoldPath gives three
 * renderings of a pattern, LiteralPieces extracts the literal runs a matcher can seek on, and
 * CompileRuleForms bundles a segment glob and pieces for each rendering. PublishRuleForms runs
 * this over both rule lists of a LocalPolicy and records that policy's address in forms_owner. It
 * must be called again after the rules change, and after the policy is copied or moved if a holder
 * checks forms_owner against its own object. The move operations leave the source with empty lists
 * and texts.
 */
#include "core/local_policy_schema.h"

#include <algorithm>
#include <utility>

#include "core/utf8_text.h"

namespace keelstone::applist {

LocalPolicy::LocalPolicy(LocalPolicy&& other) noexcept
    : version(other.version),
      default_action(std::move(other.default_action)),
      process_rules(std::move(other.process_rules)),
      file_rules(std::move(other.file_rules)),
      network_rules(std::move(other.network_rules)),
      agents(std::move(other.agents)),
      file_rule_forms(std::move(other.file_rule_forms)),
      process_rule_forms(std::move(other.process_rule_forms)),
      forms_owner(other.forms_owner) {
  // A moved-from string or vector is only valid with unspecified contents, so the source is
  // cleared to make it definitely empty. forms_owner is copied as is, so the new object still
  // names the source's address.
  other.default_action.clear();
  other.process_rules.clear();
  other.file_rules.clear();
  other.network_rules.clear();
  other.agents.clear();
  other.file_rule_forms.clear();
  other.process_rule_forms.clear();
}

LocalPolicy& LocalPolicy::operator=(LocalPolicy&& other) noexcept {
  // Without this guard a self-move would move each member onto itself and then clear it, emptying
  // the object.
  if (this == &other) return *this;
  version = other.version;
  default_action = std::move(other.default_action);
  process_rules = std::move(other.process_rules);
  file_rules = std::move(other.file_rules);
  network_rules = std::move(other.network_rules);
  agents = std::move(other.agents);
  file_rule_forms = std::move(other.file_rule_forms);
  process_rule_forms = std::move(other.process_rule_forms);
  forms_owner = other.forms_owner;
  other.default_action.clear();
  other.process_rules.clear();
  other.file_rules.clear();
  other.network_rules.clear();
  other.agents.clear();
  other.file_rule_forms.clear();
  other.process_rule_forms.clear();
  return *this;
}

namespace {

unsigned char Byte(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// The replacement for the sequence starting at `i` (whose first byte is 0x80 or above and not
// the last byte), or false when none applies under `variant`. `consumed` is the sequence length.
bool FoldSequence(std::string_view s, size_t i, FoldVariant v, std::string_view& out,
                  size_t& consumed) {
  // Folded and Hardened both fold. Hardened adds the dotless-i fold and the removal of invisible
  // format characters.
  const bool folding = v != FoldVariant::Canonical;
  const bool hardened = v == FoldVariant::Hardened;
  const unsigned char b0 = Byte(s, i);
  const unsigned char b1 = Byte(s, i + 1);

  // The two-byte cases are tested first with consumed already set to 2. The caller guarantees that
  // byte i + 1 exists.
  consumed = 2;
  if (b0 == 0xCD && b1 == 0xBE) { out = ";"; return true; }  // Greek question mark
  if (folding && b0 == 0xC3 && b1 == 0x9F) { out = "ss"; return true; }  // sharp s
  if (folding && b0 == 0xC5 && b1 == 0xBF) { out = "s"; return true; }   // long s
  if (hardened && b0 == 0xC4 && b1 == 0xB1) { out = "i"; return true; }  // dotless i

  // A three-byte candidate cut short by the end of the text matches nothing, so its bytes pass
  // through unchanged.
  if (i + 2 >= s.size()) return false;
  const unsigned char b2 = Byte(s, i + 2);
  consumed = 3;
  if (b0 == 0xE1 && b1 == 0xBF && b2 == 0xAF) { out = "`"; return true; }  // Greek varia
  if (b0 == 0xE2 && b1 == 0x84 && b2 == 0xAA) {                         // Kelvin sign
    // Canonical keeps case, so this sign becomes an uppercase K there and a lowercase k under
    // folding.
    out = folding ? "k" : "K";
    return true;
  }
  if (folding && b0 == 0xE1 && b1 == 0xBA && b2 == 0x9E) { out = "ss"; return true; }  // capital sharp s
  if (folding && b0 == 0xEF && b1 == 0xAC && b2 >= 0x80 && b2 <= 0x86) {            // ligatures
    static constexpr std::string_view kLigatures[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
    // b2 lies in 0x80..0x86 here, which indexes the seven entries of kLigatures. Each replacement
    // is at most the three bytes it replaces.
    out = kLigatures[b2 - 0x80];
    return true;
  }
  if (hardened) {
    // Invisible format characters: joiners, direction marks and embeddings, deprecated format
    // controls, and the byte-order mark.
    const bool invisible = (b0 == 0xE2 && b1 == 0x80 && b2 >= 0x8C && b2 <= 0x8F) ||
                           (b0 == 0xE2 && b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) ||
                           (b0 == 0xE2 && b1 == 0x81 && b2 >= 0xAA && b2 <= 0xAF) ||
                           (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF);
    // Removal yields an empty replacement, which is why the output can be shorter than the input.
    if (invisible) { out = ""; return true; }
  }
  return false;
}

// Bytes by how common they are in paths, most common first; anything else is rarest.
constexpr std::string_view kByteFrequency = "/.etaoinsrhldcumfpgwybvkxjqz";

size_t Rank(char c) {
  // Unlisted bytes, including uppercase letters and all bytes of 0x80 or above, get the table's
  // size as their rank. That makes them rarer than every listed byte.
  const size_t pos = kByteFrequency.find(c);
  return pos == std::string_view::npos ? kByteFrequency.size() : pos;
}

// Literal pieces only help a matcher skip ahead when a "**" is followed by more pattern.
bool HasDoubleStarBeforeMore(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '*') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < s.size() && s[end] == '*') ++end;
    if (end - i >= 2 && end < s.size()) return true;
    i = end;
  }
  return false;
}

}  // namespace

std::string FoldPath(std::string_view text, FoldVariant variant) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = Byte(text, i);
    if (b < 0x80) {
      // ASCII letters are lowercased in Folded and Hardened. Canonical copies every ASCII byte as
      // it is.
      if (variant != FoldVariant::Canonical && b >= 'A' && b <= 'Z') {
        out.push_back(static_cast<char>(b - 'A' + 'a'));
      } else {
        out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    // A lead byte in the last position has no sequence to fold and falls through to be copied.
    if (i + 1 < n) {
      std::string_view replacement;
      size_t consumed = 0;
      if (FoldSequence(text, i, variant, replacement, consumed)) {
        out.append(replacement);
        i += consumed;
        continue;
      }
    }
    out.push_back(static_cast<char>(b));
    ++i;
  }
  // This releases the reserved capacity that Hardened removals or shorter replacements leave
  // unused.
  out.shrink_to_fit();
  return out;
}

std::vector<LiteralPiece> LiteralPieces(std::string_view text) {
  std::vector<std::string_view> runs;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '*' || text[i] == '?') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && text[end] != '*' && text[end] != '?') ++end;
    runs.push_back(text.substr(i, end - i));
    i = end;
  }
  // A stable sort keeps runs of equal length in pattern order. That order decides which of two
  // equal runs survives the containment test below.
  std::stable_sort(runs.begin(), runs.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });

  std::vector<LiteralPiece> pieces;
  for (std::string_view run : runs) {
    // A run found inside an already kept piece is dropped, and this also drops repeated runs. For
    // "ab*xab" the runs sort as "xab", "ab", so only "xab" is kept.
    const bool covered = std::any_of(pieces.begin(), pieces.end(), [run](const LiteralPiece& p) {
      return p.text.find(run) != std::string::npos;
    });
    if (covered) continue;
    LiteralPiece piece;
    piece.text.assign(run);
    size_t best_rank = 0;
    for (size_t k = 0; k < run.size(); ++k) {
      const size_t rank = Rank(run[k]);
      // The >= comparison makes ties go to the later byte. For "abc" the ranks are 4, 21 and 13,
      // so the anchor is 1.
      if (k == 0 || rank >= best_rank) {
        best_rank = rank;
        piece.anchor = k;
      }
    }
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

RuleMatchForms CompileRuleForms(std::string_view pattern, bool enabled, bool deny) {
  RuleMatchForms forms;
  if (!enabled) return forms;
  forms.compiled = true;
  forms.deny_rule = deny;

  // A "?" matches one byte in the raw pattern, but folding can change byte counts. Such patterns
  // are therefore marked fold_unsafe, together with malformed UTF-8.
  const bool has_question = pattern.find('?') != std::string_view::npos;
  const bool has_high = std::any_of(pattern.begin(), pattern.end(),
                                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  forms.fold_unsafe = has_question || !IsWellFormedUtf8(pattern);
  forms.ascii_simple = !has_question && !has_high;
  forms.pattern.assign(pattern);

  auto build = [](std::string_view rendering, SegGlobPattern& glob,
                  std::vector<LiteralPiece>& pieces) {
    glob = CompileSegGlob(rendering);
    // Pieces are built only when they can help. Otherwise they stay empty.
    if (HasDoubleStarBeforeMore(rendering)) pieces = LiteralPieces(rendering);
  };
  build(pattern, forms.glob_raw, forms.pieces_raw);
  build(FoldPath(pattern, FoldVariant::Canonical), forms.glob_canonical, forms.pieces_canonical);
  build(FoldPath(pattern, FoldVariant::Folded), forms.glob_folded, forms.pieces_folded);
  // Only deny rules get the Hardened form, so invisible characters or dotless i cannot let a path
  // slip past a deny rule's match.
  if (deny) {
    build(FoldPath(pattern, FoldVariant::Hardened), forms.glob_hardened, forms.pieces_hardened);
  }
  return forms;
}

void PublishRuleForms(LocalPolicy& policy) {
  // Both forms lists are sized to their rule lists so that each index names the same entry. Slot
  // markers and disabled rules keep default forms, with compiled set to false.
  std::vector<RuleMatchForms> file_forms(policy.file_rules.size());
  for (size_t i = 0; i < policy.file_rules.size(); ++i) {
    if (const FileRule* rule = std::get_if<FileRule>(&policy.file_rules[i])) {
      file_forms[i] = CompileRuleForms(rule->path, rule->enabled, rule->action == RuleAction::deny);
    }
  }
  policy.file_rule_forms = std::move(file_forms);

  std::vector<RuleMatchForms> process_forms(policy.process_rules.size());
  for (size_t i = 0; i < policy.process_rules.size(); ++i) {
    if (const ProcessRule* rule = std::get_if<ProcessRule>(&policy.process_rules[i])) {
      process_forms[i] =
          CompileRuleForms(rule->app, rule->enabled, rule->action == RuleAction::deny);
    }
  }
  policy.process_rule_forms = std::move(process_forms);

  // Any later copy or move carries this address, so a holder comparing forms_owner with itself can
  // detect forms that were built on another object.
  policy.forms_owner = &policy;
}

}  // namespace keelstone::applist
