// test-label: driver
// The verdict cache: eviction order, stale identities, the facts layout check, cut texts, and the
// path hash on fixed vectors (the service's form of the hash must give the same values).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "compat/wdk/kernel_sim.h"
#include "driver/common/ks_verdict_cache.h"

namespace {

// The tag as the driver writes it, 'KsfD'.
constexpr ULONG kTagKsfD = 0x4B736644;

// The path hash and size vary between keys while file_id[0] stays fixed, so two keys for one path
// differ only by size.
ImageFactsKey Key(uint64_t hash, uint64_t size) {
  ImageFactsKey key{};
  key.path_hash = hash;
  key.identity.file_size = size;
  key.identity.file_id[0] = 7;
  return key;
}

// Layout version 1 is the one the cache accepts. Version 2 is refused further down.
ImageFacts Facts(uint8_t trust) {
  ImageFacts facts{};
  facts.trust = trust;
  facts.layout_version = 1;
  std::strcpy(facts.signer_subject, "CN=Maker");
  return facts;
}

class VerdictCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keelstone::wdk::ResetMachine();
    ASSERT_EQ(KsVcInit(&cache_, kTagKsfD), STATUS_SUCCESS);
  }
  void TearDown() override {
    KsVcFree(&cache_);
    EXPECT_TRUE(keelstone::wdk::LivePoolAllocations("").empty());
  }
  // The facts are copied out whatever the result. This relies on KsVcLookup writing them on a miss
  // as well.
  int Lookup(const ImageFactsKey& key, ImageFacts* out = nullptr) {
    ImageFacts facts;
    int result = KsVcLookup(&cache_, &key, &facts);
    if (out) *out = facts;
    return result;
  }
  VerdictCache cache_{};
};

TEST_F(VerdictCacheTest, TheLeastRecentlyUsedIsEvictedAndAHitSavesAnEntry) {
  // 256 distinct path hashes are inserted, and `used` stays at 256 after one more insert.
  for (uint64_t i = 0; i < 256; ++i) {
    ImageFactsKey key = Key(i * 0x10001, 1);
    ImageFacts facts = Facts(static_cast<uint8_t>(i % 4));
    ASSERT_EQ(KsVcInsert(&cache_, &key, &facts), STATUS_SUCCESS);
  }
  EXPECT_EQ(Lookup(Key(0, 1)), KS_VC_HIT);  // entry 0 is now the most recent
  ImageFactsKey extra = Key(999999, 1);
  ImageFacts facts = Facts(1);
  ASSERT_EQ(KsVcInsert(&cache_, &extra, &facts), STATUS_SUCCESS);
  EXPECT_EQ(Lookup(Key(0, 1)), KS_VC_HIT);
  // After entry 0 was refreshed, entry 1 was the least recently used, so the extra insert evicted
  // it.
  EXPECT_EQ(Lookup(Key(1 * 0x10001, 1)), KS_VC_ABSENT);  // the oldest untouched went
  EXPECT_EQ(Lookup(extra), KS_VC_HIT);
  EXPECT_EQ(cache_.used, 256u);
}

TEST_F(VerdictCacheTest, ANewIdentityForAKnownPathReplacesItAndTheOldOneIsStale) {
  ImageFactsKey old_key = Key(42, 100);
  ImageFactsKey new_key = Key(42, 200);
  ImageFacts old_facts = Facts(0);
  ImageFacts new_facts = Facts(2);
  ASSERT_EQ(KsVcInsert(&cache_, &old_key, &old_facts), STATUS_SUCCESS);
  // Same path hash, new size: the second insert takes the first one's place, so `used` stays at 1.
  ASSERT_EQ(KsVcInsert(&cache_, &new_key, &new_facts), STATUS_SUCCESS);
  ImageFacts out;
  // The old identity is now reported as stale, and its facts come back zeroed.
  EXPECT_EQ(Lookup(old_key, &out), KS_VC_STALE);
  EXPECT_EQ(out.trust, 0);
  EXPECT_EQ(out.layout_version, 0);  // zeroed whatever the result
  EXPECT_EQ(Lookup(new_key, &out), KS_VC_HIT);
  EXPECT_EQ(out.trust, 2);
  EXPECT_EQ(cache_.used, 1u);
}

TEST_F(VerdictCacheTest, BadFactsAreRefusedAndLongTextsAreCut) {
  ImageFactsKey key = Key(5, 5);
  ImageFacts bad = Facts(0);
  bad.layout_version = 2;
  // Facts with an unknown layout version are refused, and nothing is stored under the key.
  EXPECT_EQ(KsVcInsert(&cache_, &key, &bad), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsVcInsert(&cache_, nullptr, &bad), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Lookup(key), KS_VC_ABSENT);

  ImageFacts big = Facts(1);
  std::memset(big.signer_subject, 'S', sizeof big.signer_subject);
  std::memset(big.signer_thumbprint, 'T', sizeof big.signer_thumbprint);
  ASSERT_EQ(KsVcInsert(&cache_, &key, &big), STATUS_SUCCESS);
  ImageFacts out;
  ASSERT_EQ(Lookup(key, &out), KS_VC_HIT);
  // Both fields were filled to their full size with no terminator. The cache cuts each one so that
  // a terminator fits, leaving 319 subject and 40 thumbprint characters.
  EXPECT_EQ(std::strlen(out.signer_subject), 319u);
  EXPECT_EQ(std::strlen(out.signer_thumbprint), 40u);
}

TEST_F(VerdictCacheTest, NotReadyCacheAnswersAbsentAndRefusesInserts) {
  // The cache is zero-initialised and never passed to Init.
  VerdictCache idle{};
  ImageFactsKey key = Key(1, 1);
  ImageFacts facts = Facts(0);
  EXPECT_EQ(KsVcInsert(&idle, &key, &facts), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsVcLookup(&idle, &key, &facts), KS_VC_ABSENT);
  EXPECT_EQ(KsVcInit(nullptr, kTagKsfD), STATUS_INVALID_PARAMETER);
  KsVcFree(&idle);  // never initialised: nothing to do
}

TEST(KsVcHashPath, FixedVectors) {
  struct Row {
    const char16_t* path;
    uint64_t hash;
  } rows[] = {
      {u"", 0xcbf29ce484222325ull},
      {u"\\??\\C:\\x\\a.exe", 0xa1c9a5ca4123ea93ull},
      {u"\\??\\c:\\X\\A.EXE", 0xa1c9a5ca4123ea93ull},
      {u"\\??\\C:\\Übung\\é.exe", 0x7c9ff5f78774be31ull},
  };
  // The second and third rows differ only in case yet hash the same, so case is folded before
  // hashing. The fourth row checks folding beyond ASCII.
  for (const Row& row : rows) {
    std::u16string path(row.path);
    EXPECT_EQ(KsVcHashPath(path.data(), static_cast<ULONG>(path.size())), row.hash);
  }
  // A null pointer with a nonzero length hashes the same as the empty path.
  EXPECT_EQ(KsVcHashPath(nullptr, 5), 0xcbf29ce484222325ull);
}

}  // namespace
