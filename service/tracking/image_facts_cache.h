#pragma once

// Measured facts per image, and per image the identity verdict last reported, so that each change
// of verdict is reported once. At most 512 images, least recently used dropped first.

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/initapplist.h"
#include "driver/include/ks_abi.h"
#include "service/pipeline/prefilter_table.h"
#include "service/tracking/image_measurement.h"

namespace keelstone::windows {

// FNV-1a 64 over the path's UTF-16 units, each folded with the system's upper-case table and fed
// low byte first: the drivers' path hash of the same path.
uint64_t HashUpcasedPath(std::u16string_view path);

// Keys compare as their 48 bytes.
struct ImageFactsKeyEqual {
  bool operator()(const ImageFactsKey& a, const ImageFactsKey& b) const;
};
struct ImageFactsKeyHash {
  size_t operator()(const ImageFactsKey& key) const;
};

class ImageFactsCache {
 public:
  static constexpr size_t kMaxEntries = 512;

  struct Entry {
    ImageFactsKey key{};
    std::u16string path;
    MeasuredImageFacts facts;
    bool has_facts = false;
    uint8_t last_reported_code = 4;
    bool reported = false;
    uint8_t pending_code = 4;
    bool pending = false;
  };
  struct Reevaluation {
    ImageFactsKey key{};
    std::u16string path;
    uint8_t code = 4;
    std::string name;
  };

  void StoreFacts(const ImageFactsKey& key, const std::u16string& path, const MeasuredImageFacts& facts);
  bool Lookup(const ImageFactsKey& key, Entry* copy);
  // True when a report of `code` should be made now (none pending, and the code is new).
  bool MarkRequested(const ImageFactsKey& key, const std::u16string& path, uint8_t code);
  void CommitPush(const ImageFactsKey& key);
  void ClearPushPending(const ImageFactsKey& key);
  // Every image with facts whose verdict under this table differs from the one last reported,
  // most recently used first.
  std::vector<Reevaluation> ReevaluateIdentities(const std::vector<applist::AppListEntry>& agents,
                                                 const AgentPatternTable& patterns);

 private:
  using List = std::list<Entry>;
  Entry& FindOrCreateLocked(const ImageFactsKey& key, const std::u16string& path);

  std::mutex mutex_;
  List entries_;  // front: most recently used
  std::unordered_map<ImageFactsKey, List::iterator, ImageFactsKeyHash, ImageFactsKeyEqual> index_;
};

}  // namespace keelstone::windows
