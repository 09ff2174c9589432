// test-label: service
// Image facts and agent attribution on a solo orchestrator in a temporary machine prefix, with the
// real store and disk log and the real driver client in front of scripted drivers: the value sent
// to the drivers and read back from them, the scope hook's counters and queues, the measurement
// result per outcome and trust, and one attribution record per image and verdict.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/sqlite_paths.h"
#include "core/initapplist.h"
#include "service/host/orchestrator.h"
#include "service/host/tests/scripted_driver_set.h"
#include "service/host/tests/tracking_drivers.h"
#include "service/host/tests/tracking_fixture.h"
#include "service/tracking/capacity_recovery_worker.h"
#include "service/tracking/image_facts_worker.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

using test::ScriptedDriverSet;
using test::TrackingDrivers;

// Counts overlapping matches, since the search resumes one byte after each hit. Count("aaa", "aa")
// is 2.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ImageFactsValue, LayoutAndCuts) {
  MeasuredImageFacts facts;
  facts.trust_status = kTrustSigned;
  facts.signer_subject = "CN=Example";
  facts.signer_thumbprint = std::string(40, 'A');
  testing::internal::CaptureStderr();
  // A 10-character subject and a 40-character thumbprint both fit their fields, so nothing is
  // printed.
  ImageFacts value = PackImageFacts(facts, u"C:\\a.exe");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // 40 characters go whole
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  // The value is 376 bytes. With kTrustSigned the first eight bytes are 0, 1 and six zeros, the
  // subject starts at offset 8 and the thumbprint at offset 328.
  EXPECT_EQ(sizeof value, 376u);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 1);
  for (int i = 2; i < 8; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 8)), "CN=Example");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 328)), std::string(40, 'A'));
  // Everything after the 10 subject bytes up to the thumbprint is zero.
  for (int i = 8 + 10; i < 328; ++i) ASSERT_EQ(bytes[i], 0) << i;

  // 400 bytes: 319 and a NUL, one line naming the path; a 41-character thumbprint: 40, one line.
  facts.signer_subject = std::string(400, 's');
  facts.signer_thumbprint = std::string(41, 'B');
  testing::internal::CaptureStderr();
  value = PackImageFacts(facts, u"C:\\long.exe");
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed,
            "orchestrator: TRUNCATED Authenticode subject to 319 bytes (was 400) for C:\\long.exe -- attribution will "
            "degrade to unknown_publisher for this image\n"
            "orchestrator: TRUNCATED signer thumbprint to 40 bytes (was 41) for C:\\long.exe\n");
  // A 400-byte subject keeps 319 bytes plus a NUL in its 320-byte field. The thumbprint keeps 40
  // of its 41 characters. Each cut prints one line naming the path.
  EXPECT_EQ(std::strlen(value.signer_subject), 319u);
  EXPECT_EQ(value.signer_subject[319], 0);
  EXPECT_EQ(std::strlen(value.signer_thumbprint), 40u);

  // The cut is by bytes, even inside a character.
  facts.signer_subject = std::string(318, 'x') + "\xC3\xA9";
  facts.signer_thumbprint.clear();
  testing::internal::CaptureStderr();
  value = PackImageFacts(facts, u"C:\\e.exe");
  testing::internal::GetCapturedStderr();
  // The subject is 320 bytes: 318 'x' and a two-byte UTF-8 character. Keeping 319 leaves the
  // character's first byte, 0xC3, with no check for character boundaries.
  EXPECT_EQ(std::string(value.signer_subject), std::string(318, 'x') + "\xC3");
}

TEST(ImageFactsValue, ReadBackFromADriver) {
  struct Case {
    uint8_t trust;
    uint8_t expect_trust;
    bool texts;
  };
  // Trust values 0 to 3 come back as they are, and anything from 4 up reads as 3. The subject and
  // thumbprint survive only for trust 0.
  const Case cases[] = {{0, 0, true}, {1, 1, false}, {2, 2, false}, {3, 3, false}, {4, 3, false}, {7, 3, false},
                        {255, 3, false}};
  for (const Case& c : cases) {
    // Zero-initialised, so the copied texts are NUL-terminated and the unused bytes are zero.
    ImageFacts value{};
    value.trust = c.trust;
    std::strcpy(value.signer_subject, "CN=Vendor");
    std::strcpy(value.signer_thumbprint, "ABCD");
    const MeasuredImageFacts facts = ImageFactsFromDriver(value);
    EXPECT_EQ(facts.trust_status, c.expect_trust) << int(c.trust);
    EXPECT_EQ(facts.signer_subject, c.texts ? "CN=Vendor" : "") << int(c.trust);
    EXPECT_EQ(facts.signer_thumbprint, c.texts ? "ABCD" : "") << int(c.trust);
  }
  // No NUL in the fields: the subject is its 320 bytes, the thumbprint its first 41.
  ImageFacts full{};
  // With no NUL anywhere, the reader stops at each field's size. That gives 320 subject bytes and
  // 41 thumbprint bytes.
  std::memset(full.signer_subject, 'q', sizeof full.signer_subject);
  std::memset(full.signer_thumbprint, 'F', sizeof full.signer_thumbprint);
  const MeasuredImageFacts facts = ImageFactsFromDriver(full);
  EXPECT_EQ(facts.signer_subject, std::string(320, 'q'));
  EXPECT_EQ(facts.signer_thumbprint, std::string(41, 'F'));
}

class ImageFactsOrchestrator : public test::TrackingOrchestratorTest {
 protected:
  // A sighting with fixed pid 100, create time 5, file size 42 and first file-id byte 9. Tests
  // change the driver, the path and sometimes the identity.
  static AgentScopeRecord Record(DriverId driver, const std::u16string& path) {
    AgentScopeRecord record;
    record.driver = static_cast<uint8_t>(driver);
    record.pid = 100;
    record.create_time = 5;
    record.image_path = path;
    record.identity.file_size = 42;
    record.identity.file_id[0] = 9;
    return record;
  }

};

TEST_F(ImageFactsOrchestrator, ScopeHookCountsQueuesAndTriggersRecovery) {
  Orchestrator& o = Start();
  std::vector<int32_t> measured_priorities;
  std::vector<std::u16string> measured_paths;
  // The measuring callback records each job's priority and path and returns default facts. The
  // push callback does nothing. The clock advances one billion per call.
  auto worker = std::make_unique<ImageFactsWorker>(
      [&](const ImageFactsJob& job) {
        measured_priorities.push_back(job.priority);
        measured_paths.push_back(job.path);
        return MeasuredImageFacts();
      },
      [](const std::u16string&, const ImageFactsKey&, const MeasuredImageFacts&, int32_t) {},
      [t = int64_t{0}]() mutable { return t += 1'000'000'000; });
  ImageFactsWorker* queue = worker.get();
  o.SetImageFactsWorkerForTesting(std::move(worker));
  o.SetCapacityWorkerForTesting(std::make_unique<CapacityRecoveryWorker>(CapacityRecoveryWorker::Callbacks()));

  ScopeDecision decision;
  AgentScopeRecord no_path = Record(DriverId::exec, u"");
  decision.outcome = 1;
  // Outcome 1 counts as a root admission, outcome 2 as a child admission, and outcome 0 as
  // neither. With no image path nothing is queued.
  o.QueryImageFacts(no_path, decision);
  decision.outcome = 2;
  o.QueryImageFacts(no_path, decision);
  o.QueryImageFacts(no_path, decision);
  decision.outcome = 0;
  o.QueryImageFacts(no_path, decision);
  EXPECT_EQ(o.admissions_root(), 1u);
  EXPECT_EQ(o.admissions_child(), 2u);
  EXPECT_EQ(o.capacity_events(), 0u);
  EXPECT_FALSE(o.capacity_worker()->IsActive());
  // A refusal without an image path still counts and starts recovery.
  decision.outcome = 3;
  decision.not_admitted = true;
  // Outcome 3 marked not_admitted counts one capacity event and makes the capacity worker active.
  o.QueryImageFacts(no_path, decision);
  EXPECT_EQ(o.capacity_events(), 1u);
  EXPECT_TRUE(o.capacity_worker()->IsActive());

  // Facts none: the normal queue; facts pending: the priority queue, measured first.
  ScopeDecision none;
  none.facts_none = true;
  o.QueryImageFacts(Record(DriverId::fs, u"C:\\normal.exe"), none);
  ScopeDecision pending;
  pending.facts_pending = true;
  o.QueryImageFacts(Record(DriverId::exec, u"C:\\pending.exe"), pending);
  // RunOne is called until it returns false, which drains both queues. The pending job comes out
  // first, with priority 1.
  while (queue->RunOne()) {
  }
  EXPECT_EQ(measured_paths, (std::vector<std::u16string>{u"C:\\pending.exe", u"C:\\normal.exe"}));
  EXPECT_EQ(measured_priorities, (std::vector<int32_t>{1, 0}));
  // facts_none and facts_pending go to the worker without asking either driver for facts.
  EXPECT_EQ(tracking_.Of(DriverId::exec).facts_queries + tracking_.Of(DriverId::fs).facts_queries, 0);
}

TEST_F(ImageFactsOrchestrator, FactsPresentAreReadFromTheDriverOnceThenFromTheCache) {
  Orchestrator& o = Start();
  o.PublishAgentCatalogue({Agent()});
  ScopeDecision present;
  present.facts_present = true;
  const AgentScopeRecord record = Record(DriverId::net, u"C:\\bin\\tool.exe");

  // A failed query skips this sighting with a line; nothing is cached.
  tracking_.Of(DriverId::net).facts_status = ERROR_GEN_FAILURE;
  // ERROR_GEN_FAILURE is 31, which shows as rc=31. net is driver 2 in the line.
  std::string printed = Printed([&] { o.QueryImageFacts(record, present); });
  EXPECT_EQ(printed, "orchestrator: QueryImageFacts(driver=2) failed rc=31 -- attribution skipped for this sighting\n");

  // Trust 7 reads as undetermined: attributed, not cached, so the next sighting asks again.
  tracking_.Of(DriverId::net).facts_status = 0;
  tracking_.Of(DriverId::net).facts.trust = 7;
  printed = Printed([&] { o.QueryImageFacts(record, present); });
  EXPECT_NE(printed.find("orchestrator: applist attribution agent_verification_indeterminate for C:\\bin\\tool.exe\n"),
            std::string::npos)
      << printed;
  // Built the way the cache key is built, from the upcased path hash and the file identity, so the
  // lookup finds what the orchestrator would have stored.
  ImageFactsKey key{};
  key.path_hash = HashUpcasedPath(record.image_path);
  key.identity = record.identity;
  ImageFactsCache::Entry entry;
  // Trust 7 reads as 3, and no facts are cached for the key.
  EXPECT_FALSE(o.image_facts_cache().Lookup(key, &entry) && entry.has_facts);

  // Verified facts: cached, and the next sighting does not ask the driver.
  ImageFacts& facts = tracking_.Of(DriverId::net).facts;
  facts = ImageFacts{};
  facts.trust = 0;
  std::strcpy(facts.signer_subject, "CN=Tool Vendor");
  printed = Printed([&] { o.QueryImageFacts(record, present); });
  EXPECT_NE(printed.find("orchestrator: applist attribution agent_verified entry=tool for C:\\bin\\tool.exe\n"),
            std::string::npos)
      << printed;
  // Three queries: the failed one, the trust-7 one and the verified one. The fourth sighting finds
  // the cached facts and doesn't query.
  EXPECT_EQ(tracking_.Of(DriverId::net).facts_queries, 3);
  printed = Printed([&] { o.QueryImageFacts(record, present); });
  EXPECT_EQ(tracking_.Of(DriverId::net).facts_queries, 3);
  EXPECT_EQ(printed, "");  // the same verdict is not recorded again
}

TEST_F(ImageFactsOrchestrator, MeasurementResultsPerOutcomeAndTrust) {
  Orchestrator& o = Start();
  o.PublishAgentCatalogue({Agent()});
  ImageFactsKey key{};
  key.path_hash = 1;
  key.identity.file_size = 4096;
  key.identity.last_write_time = 77;
  key.identity.volume_serial_number = 5;
  // The identity prints as id=high:low, so these bytes show as 2:1.
  key.identity.file_id[0] = 0x01;  // low half
  key.identity.file_id[8] = 0x02;  // high half

  // Identity binding failed: counted, one line, attributed as indeterminate, nothing pushed.
  MeasuredImageFacts changed;
  // identity_valid decides which observed text is printed: "different file" when true,
  // "unavailable" when false.
  changed.identity_valid = true;
  std::string printed = Printed([&] { o.PushImageFacts(u"C:\\x\\tool.exe", key, changed, kFactsIdentityMismatch); });
  EXPECT_NE(printed.find("orchestrator: verification identity binding failed for C:\\x\\tool.exe -- key={size=4096 "
                         "mtime=77 vol=5 id=2:1} observed={different file}; not cached, process stays provisional\n"),
            std::string::npos)
      << printed;
  // The mismatch counter rises once for the first call.
  EXPECT_EQ(o.verification_identity_binding_failures(), 1u);
  changed.identity_valid = false;
  printed = Printed([&] { o.PushImageFacts(u"C:\\x\\tool.exe", key, changed, kFactsIdentityMismatch); });
  EXPECT_NE(printed.find("observed={unavailable}"), std::string::npos) << printed;

  // Undetermined: one line each, nothing pushed or cached.
  MeasuredImageFacts undetermined;
  // Default facts count as undetermined. Both the load-shed and measured outcomes print one line
  // each and push nothing.
  printed = Printed([&] { o.PushImageFacts(u"C:\\x\\tool.exe", key, undetermined, kFactsShed); });
  EXPECT_EQ(printed,
            "orchestrator: verification indeterminate (load-shed) for C:\\x\\tool.exe -- not cached; will re-verify on "
            "next launch\n");
  printed = Printed([&] { o.PushImageFacts(u"C:\\x\\tool.exe", key, undetermined, kFactsMeasured); });
  EXPECT_NE(printed.find("(measured)"), std::string::npos);
  for (DriverId d : {DriverId::exec, DriverId::fs, DriverId::net}) EXPECT_TRUE(tracking_.Of(d).pushes.empty());

  // Verified: pushed to exec, fs and net in that order; a failing fs is logged and net still gets it.
  tracking_.Of(DriverId::fs).push_status = ERROR_GEN_FAILURE;
  MeasuredImageFacts signed_facts;
  signed_facts.trust_status = kTrustSigned;
  signed_facts.signer_subject = "CN=Tool Vendor";
  printed = Printed([&] { o.PushImageFacts(u"C:\\x\\tool.exe", key, signed_facts, kFactsMeasured); });
  EXPECT_NE(printed.find("orchestrator: PushImageFacts(driver=1) failed rc=31 -- that driver will re-request "
                         "verification\n"),
            std::string::npos)
      << printed;
  for (DriverId d : {DriverId::exec, DriverId::fs, DriverId::net}) {
    ASSERT_EQ(tracking_.Of(d).pushes.size(), 1u) << static_cast<int>(d);
    // Each driver receives the key byte for byte as passed in, with the subject text.
    EXPECT_EQ(std::memcmp(&tracking_.Of(d).pushes[0].key, &key, sizeof key), 0);
    EXPECT_EQ(std::string(tracking_.Of(d).pushes[0].facts.signer_subject), "CN=Tool Vendor");
  }
  EXPECT_NE(printed.find("applist attribution agent_verified entry=tool for C:\\x\\tool.exe"), std::string::npos);
  ImageFactsCache::Entry entry;
  ASSERT_TRUE(o.image_facts_cache().Lookup(key, &entry));
  EXPECT_TRUE(entry.has_facts);
  // The verified verdict is stored as exactly one event row.
  EXPECT_EQ(Rows("agent_verified"), 1);
}

TEST_F(ImageFactsOrchestrator, OneRecordPerImageAndVerdictAndOneMoreAfterACatalogueChange) {
  Orchestrator& o = Start();
  // The catalogue names a different signer, so the cached facts attribute as unknown_publisher.
  o.PublishAgentCatalogue({Agent("CN=Someone Else")});
  MeasuredImageFacts facts;
  facts.trust_status = kTrustSigned;
  facts.signer_subject = "CN=Tool Vendor";
  ImageFactsKey key{};
  key.path_hash = HashUpcasedPath(u"C:\\bin\\tool.exe");
  // Facts are placed in the cache directly, so the sightings below read them without any driver
  // query.
  o.image_facts_cache().StoreFacts(key, u"C:\\bin\\tool.exe", facts);

  // Seen by all three drivers with the same verdict: one line, one disk-log line, one row.
  ScopeDecision present;
  present.facts_present = true;
  std::string printed;
  for (DriverId d : {DriverId::exec, DriverId::fs, DriverId::net}) {
    AgentScopeRecord record = Record(d, u"C:\\bin\\tool.exe");
    // All three records share the key's identity, so every sighting matches the same cache entry.
    record.identity = key.identity;
    printed += Printed([&] { o.QueryImageFacts(record, present); });
  }
  // Three sightings with the same verdict print one line and store one row.
  EXPECT_EQ(printed, "orchestrator: applist attribution agent_unknown_publisher for C:\\bin\\tool.exe\n");
  EXPECT_EQ(Rows("agent_unknown_publisher"), 1);

  // The catalogue now names the signer: one more of each.
  o.PublishAgentCatalogue({Agent()});
  // A catalogue that names the signer changes the verdict, so reattribution records one more line.
  // A repeat call with the verdict unchanged prints nothing.
  printed = Printed([&] { o.ReattributeCachedImages(); });
  EXPECT_EQ(printed, "orchestrator: applist attribution agent_verified entry=tool for C:\\bin\\tool.exe\n");
  printed = Printed([&] { o.ReattributeCachedImages(); });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(Rows("agent_verified"), 1);
  std::vector<EventRecord> records;
  ASSERT_EQ(o.store()->GetRecentEvents(1000, records), 0);
  // Every verified row has action verified, the image path and entry "tool" as matched_rule_id,
  // with an empty source.
  for (const EventRecord& r : records) {
    if (r.event_type != "agent_verified") continue;
    EXPECT_EQ(r.action, "verified");
    EXPECT_EQ(r.target_path, "C:\\bin\\tool.exe");
    EXPECT_EQ(r.matched_rule_id, "tool");
    EXPECT_EQ(r.source, "");
  }
  const std::string log = DiskLog();
  // The disk log holds each verdict exactly once, with backslashes escaped as JSON.
  EXPECT_EQ(Count(log, "{\"evt\":\"agent_unknown_publisher\",\"entry\":\"\",\"path\":\"C:\\\\bin\\\\tool.exe\"}"), 1u)
      << log;
  EXPECT_EQ(Count(log, "{\"evt\":\"agent_verified\",\"entry\":\"tool\",\"path\":\"C:\\\\bin\\\\tool.exe\"}"), 1u) << log;
}

TEST_F(ImageFactsOrchestrator, WithoutAStoreEverySightingPrintsAgain) {
  // No store: a fresh orchestrator that was never started, with the drivers' client only.
  orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
  Orchestrator& o = *orchestrator_;
  o.SetDriverClientForTesting(drivers_.client());
  o.PublishAgentCatalogue({Agent()});
  MeasuredImageFacts facts;
  facts.trust_status = kTrustUnsigned;
  ImageFactsKey key{};
  std::string printed;
  // With no store, the same unsigned verdict is printed on each of the three sightings.
  for (int i = 0; i < 3; ++i) printed += Printed([&] { o.AttributeSighting(key, u"C:\\bin\\tool.exe", facts); });
  EXPECT_EQ(Count(printed, "orchestrator: applist attribution agent_signature_invalid for C:\\bin\\tool.exe\n"),
            3u)
      << printed;
}

TEST_F(ImageFactsOrchestrator, NoCatalogueNoAttribution) {
  Orchestrator& o = Start();
  MeasuredImageFacts facts;
  facts.trust_status = kTrustSigned;
  ImageFactsKey key{};
  // Before any catalogue is published, and again after an empty one, attribution prints nothing.
  EXPECT_EQ(Printed([&] { o.AttributeSighting(key, u"C:\\bin\\tool.exe", facts); }), "");
  o.PublishAgentCatalogue({});
  EXPECT_EQ(Printed([&] { o.AttributeSighting(key, u"C:\\bin\\tool.exe", facts); }), "");
  // Paths of any UTF-16, unpaired surrogates included, are printed and stored without a fault.
  o.PublishAgentCatalogue({Agent()});
  // The path ends in a lone high surrogate, which is not valid UTF-16 on its own.
  const std::u16string odd = std::u16string(u"C:\\bin\\tool.exe") + char16_t(0xD800);
  EXPECT_NE(Printed([&] { o.AttributeSighting(key, odd, facts); }).find("applist attribution"), std::string::npos);
}

}  // namespace
}  // namespace keelstone::windows
