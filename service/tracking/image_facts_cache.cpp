/*
 * Keeps measured signing facts per image key in a map-indexed list, with the front as the most
 * recently used entry and the back evicted past 512 entries. The same entry tracks which verdict
 * code was last reported and which one is in flight. MarkRequested opens a report, CommitPush
 * records it as done, and ClearPushPending abandons it so the next MarkRequested can retry.
 * ReevaluateIdentities lists the entries whose verdict changed. One mutex guards every public
 * call.
 */
#include "service/tracking/image_facts_cache.h"

#include <windows.h>

#include <cstring>

#include "service/tracking/agent_root_index.h"
#include "service/tracking/known_agent_identities.h"

namespace keelstone::windows {

namespace {

using RtlUpcaseUnicodeCharFn = WCHAR(NTAPI*)(WCHAR);

// The system's upper-case mapping, the one the drivers fold with; looked up once.
RtlUpcaseUnicodeCharFn UpcaseFunction() {
  // Resolved once per process. If the function is unavailable this is null and paths are hashed
  // without folding.
  static const RtlUpcaseUnicodeCharFn upcase = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return RtlUpcaseUnicodeCharFn{};
    return reinterpret_cast<RtlUpcaseUnicodeCharFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlUpcaseUnicodeChar")));
  }();
  return upcase;
}

}  // namespace

uint64_t HashUpcasedPath(std::u16string_view path) {
  const RtlUpcaseUnicodeCharFn upcase = UpcaseFunction();
  uint64_t hash = KS_PATH_HASH_OFFSET_BASIS;
  // Each folded unit is fed as two bytes, low byte first. For example, 'a' (0x61) folds to 0x41
  // and feeds 0x41, then 0x00.
  for (char16_t unit : path) {
    uint16_t folded = unit;
    if (upcase != nullptr) folded = static_cast<uint16_t>(upcase(static_cast<WCHAR>(unit)));
    hash ^= folded & 0xff;
    hash *= KS_PATH_HASH_PRIME;
    hash ^= folded >> 8;
    hash *= KS_PATH_HASH_PRIME;
  }
  return hash;
}

bool ImageFactsKeyEqual::operator()(const ImageFactsKey& a, const ImageFactsKey& b) const {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

size_t ImageFactsKeyHash::operator()(const ImageFactsKey& key) const {
  uint64_t words[6];
  static_assert(sizeof words == sizeof key);
  // Copying the 48 key bytes into six words avoids reading the key through a different type. Each
  // word is hashed, then mixed into the seed.
  std::memcpy(words, &key, sizeof words);
  uint64_t seed = Fnv1a64Of(words[0]);
  for (int i = 1; i < 6; ++i) seed ^= Fnv1a64Of(words[i]) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  return static_cast<size_t>(seed);
}

ImageFactsCache::Entry& ImageFactsCache::FindOrCreateLocked(const ImageFactsKey& key, const std::u16string& path) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    // splice moves the node without invalidating iterators, so index_ stays valid.
    entries_.splice(entries_.begin(), entries_, it->second);
    if (it->second->path != path) it->second->path = path;
    return *it->second;
  }
  Entry entry;
  entry.key = key;
  entry.path = path;
  entries_.push_front(std::move(entry));
  index_[key] = entries_.begin();
  // The key is erased from index_ before pop_back destroys the back entry it is read from. The new
  // entry is at the front, so it is never the one evicted.
  while (entries_.size() > kMaxEntries) {
    index_.erase(entries_.back().key);
    entries_.pop_back();
  }
  return entries_.front();
}

void ImageFactsCache::StoreFacts(const ImageFactsKey& key, const std::u16string& path, const MeasuredImageFacts& facts) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = FindOrCreateLocked(key, path);
  entry.facts = facts;
  entry.has_facts = true;
}

bool ImageFactsCache::Lookup(const ImageFactsKey& key, Entry* copy) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(key);
  // Entries created by MarkRequested alone, without facts, count as misses. A hit moves to the
  // front.
  if (it == index_.end() || !it->second->has_facts) return false;
  entries_.splice(entries_.begin(), entries_, it->second);
  if (copy != nullptr) *copy = *it->second;
  return true;
}

bool ImageFactsCache::MarkRequested(const ImageFactsKey& key, const std::u16string& path, uint8_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = FindOrCreateLocked(key, path);
  // Refuses while a report is in flight, or when this exact code was already reported.
  if (entry.pending || (entry.reported && entry.last_reported_code == code)) return false;
  entry.pending_code = code;
  entry.pending = true;
  return true;
}

void ImageFactsCache::CommitPush(const ImageFactsKey& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(key);
  // Ignored unless a report is pending, so a stray commit cannot mark a code as reported.
  if (it == index_.end() || !it->second->pending) return;
  it->second->last_reported_code = it->second->pending_code;
  it->second->reported = true;
  it->second->pending = false;
}

void ImageFactsCache::ClearPushPending(const ImageFactsKey& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(key);
  // The reported state stays unchanged, so the same code can be requested again.
  if (it != index_.end()) it->second->pending = false;
}

std::vector<ImageFactsCache::Reevaluation> ImageFactsCache::ReevaluateIdentities(
    const std::vector<applist::AppListEntry>& agents, const AgentPatternTable& patterns) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Reevaluation> out;
  // Only reads entries; it does not move them in the recency list or set anything pending. Entries
  // that were never reported are always returned.
  for (const Entry& entry : entries_) {
    if (!entry.has_facts) continue;
    std::vector<std::string> candidates;
    patterns.Matches(entry.path, &candidates);
    const IdentityVerdict verdict = MatchKnownAgentIdentity(
        entry.facts.trust_status, entry.facts.signer_subject, entry.facts.signer_thumbprint, agents, candidates);
    if (entry.reported && verdict.code == entry.last_reported_code) continue;
    out.push_back({entry.key, entry.path, verdict.code, verdict.name});
  }
  return out;
}

}  // namespace keelstone::windows
