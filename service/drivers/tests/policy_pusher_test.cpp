// test-label: service
#include "service/drivers/policy_pusher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "service/drivers/pushed_generation_list.h"
#include "service/drivers/tests/scripted_device_io.h"
#include "service/pipeline/blob_validation.h"

namespace keelstone::windows {
namespace {

using test::BytesOf;
using test::ScriptedDeviceIo;

// A scripted driver: its version reply, SET_POLICY's answer, the blobs it was sent.
struct FakeDriver {
  // Returned as the reply to any of the three GET_VERSION codes.
  std::vector<uint8_t> version;
  // The error returned for every SET_POLICY, read at call time.
  DWORD set_policy_status = 0;
  // Every SET_POLICY input is recorded, even one that is answered with a failure.
  std::vector<std::vector<uint8_t>> blobs;

  test::DeviceAnswer Answer() {
    // The lambda captures this and reads the fields at call time, so a test may change version or
    // set_policy_status after the fixture is built. The FakeDriver members are declared before
    // client_ and are therefore destroyed after it.
    return [this](DWORD code, const std::vector<uint8_t>& in, uint8_t* out, DWORD out_len, DWORD* returned) -> DWORD {
      if (code == KS_EXEC_IOCTL_GET_VERSION || code == KS_FS_IOCTL_GET_VERSION || code == KS_NET_IOCTL_GET_VERSION) {
        return test::Reply(version)(code, in, out, out_len, returned);
      }
      if (code == KS_EXEC_IOCTL_SET_POLICY || code == KS_FS_IOCTL_SET_POLICY || code == KS_NET_IOCTL_SET_POLICY) {
        blobs.push_back(in);
        return set_policy_status;
      }
      // Any other request answers ERROR_INVALID_FUNCTION.
      return ERROR_INVALID_FUNCTION;
    };
  }
};

class PolicyPusherTest : public ::testing::Test {
 protected:
  PolicyPusherTest() {
    exec_.version = BytesOf(DriverVersionReply{KS_EXEC_POLICY_MAGIC, 1, 0, 4, 1});
    fs_.version = BytesOf(DriverVersionReply{KS_FS_POLICY_MAGIC, 1, 0, 2, 2});
    net_.version = BytesOf(NetVersionReply{KS_NET_POLICY_MAGIC, 1, 1, 3, 1, 0});
    auto io = std::make_unique<ScriptedDeviceIo>();
    // The raw pointer is taken before the unique_ptr moves into the client; it stays valid as long
    // as client_ lives.
    io_ = io.get();
    io_->Of(DriverId::exec).answer = exec_.Answer();
    io_->Of(DriverId::fs).answer = fs_.Answer();
    io_->Of(DriverId::net).answer = net_.Answer();
    client_ = std::make_unique<DriverClient>(std::move(io));
    client_->Open();
    table_.valid = true;
    table_.groups.push_back(PrefilterGroup{u"CLAUDE", {"claude-code"}});

    applist::ProcessRule process;
    process.id = "p";
    process.app = "node";
    policy_.process_rules.emplace_back(process);
    // An empty slot; exec_rules holds only rule "p" as number 1, so the slot gets no index entry.
    policy_.process_rules.emplace_back(applist::LocalPolicy::ProcessSlot{});
    applist::FileRule file;
    file.id = "f";
    file.path = "C:\\Users\\*\\.ssh\\*";
    policy_.file_rules.emplace_back(file);
    applist::NetworkRule net;
    net.id = "n";
    net.destinations.push_back({applist::Destination::Kind::ip, "192.0.2.1", 0, 0, applist::Destination::Proto::any});
    // The network rule goes into the merged list, not into the local policy.
    merged_.push_back(net);
  }

  PolicyPushResult Push(const std::vector<applist::NetworkRule>* local_only = nullptr) {
    PolicyPusher pusher(client_.get());
    return pusher.Push(policy_, {}, {}, false, merged_, 1, local_only, &table_);
  }

  FakeDriver exec_, fs_, net_;
  ScriptedDeviceIo* io_;
  std::unique_ptr<DriverClient> client_;
  PrefilterTable table_;
  applist::LocalPolicy policy_;
  std::vector<applist::NetworkRule> merged_;
};

NetPolicyBlobHeader NetHeader(const std::vector<uint8_t>& blob) {
  // Copies the header from the front of the blob, so callers first make sure a blob exists, as the
  // ASSERT on blobs.size() does.
  NetPolicyBlobHeader header;
  std::memcpy(&header, blob.data(), sizeof header);
  return header;
}

TEST_F(PolicyPusherTest, PushesNetThenExecThenFs) {
  const PolicyPushResult result = Push();
  EXPECT_TRUE(result.AllOk());
  std::vector<DWORD> set_policies;
  for (const DWORD code : io_->Codes()) {
    if (code == KS_EXEC_IOCTL_SET_POLICY || code == KS_FS_IOCTL_SET_POLICY || code == KS_NET_IOCTL_SET_POLICY) {
      set_policies.push_back(code);
    }
  }
  EXPECT_EQ(set_policies, (std::vector<DWORD>{KS_NET_IOCTL_SET_POLICY, KS_EXEC_IOCTL_SET_POLICY,
                                              KS_FS_IOCTL_SET_POLICY}));
  ASSERT_EQ(net_.blobs.size(), 1u);
  EXPECT_EQ(ValidateNetPolicyBlob(net_.blobs[0].data(), net_.blobs[0].size()), 0);
  EXPECT_EQ(NetHeader(net_.blobs[0]).default_action, 1);
  EXPECT_EQ(NetHeader(net_.blobs[0]).loopback_unmatched_action, 2);
  EXPECT_EQ(result.net.blob_bytes, net_.blobs[0].size());
  EXPECT_TRUE(result.net.prefilter_v2);
  // A fixed-width text timestamp of 20 characters.
  EXPECT_EQ(result.net.last_push_at.size(), 20u);
  // Entries read {number, id, source, 0}, the same shape the Row helper builds further down.
  EXPECT_EQ(result.exec_rules, (std::vector<RuleIndexEntry>{{1, "p", 2, 0}}));
  EXPECT_EQ(result.fs_rules, (std::vector<RuleIndexEntry>{{1, "f", 2, 0}}));
  EXPECT_EQ(result.net_rules.size(), 1u);
  EXPECT_FALSE(result.org_network_dropped);
  const std::string json = PushResultJson(result);
  // An rfind at position 0 is a prefix test: the JSON must begin with the exec object.
  EXPECT_EQ(json.rfind("{\"exec\":{\"last_push_status\":0,\"last_push_at\":\"", 0), 0u) << json;
  EXPECT_NE(json.find("\"compile_error\":\"\",\"blob_bytes\":" + std::to_string(result.exec.blob_bytes) +
                      ",\"prefilter_v2\":true},\"fs\":{"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("},\"netfilter\":{\"last_push_status\":0,"), std::string::npos) << json;
  // The last 15 characters are exactly ,"all_ok":true}.
  EXPECT_EQ(json.substr(json.size() - 15), ",\"all_ok\":true}") << json;
}

TEST_F(PolicyPusherTest, AnExecDriverWithoutAgentTreesGetsNoBlob) {
  // Only the exec reply is older; fs and net keep the fixture's versions, so their pushes still go
  // through.
  exec_.version = BytesOf(DriverVersionReply{KS_EXEC_POLICY_MAGIC, 1, 0, 2, 0});
  const PolicyPushResult result = Push();
  EXPECT_FALSE(result.exec.compiled);
  EXPECT_EQ(result.exec.compile_error, "tree-scoped rules require wire v2 (driver lacks agent-tree support)");
  EXPECT_FALSE(result.exec.push_attempted);
  EXPECT_TRUE(exec_.blobs.empty());
  EXPECT_TRUE(result.fs.compiled && result.fs.push_attempted && result.fs.last_push_status == 0);
  EXPECT_TRUE(result.net.compiled && result.net.push_attempted && result.net.last_push_status == 0);
  EXPECT_FALSE(result.AllOk());
  EXPECT_NE(PushResultJson(result).find("\"compile_error\":\"tree-scoped rules require wire v2"), std::string::npos);
}

TEST_F(PolicyPusherTest, MergedRulesThatDoNotCompileFallBackToTheLocalOnes) {
  applist::NetworkRule bad;
  bad.id = "org-bad";
  // The merged list now fails to compile, so the pusher compiles local_only, which holds just the
  // good rule merged_[0].
  bad.source = applist::AppListSource::org;  // no destinations: the compiler refuses it
  merged_.push_back(bad);
  std::vector<applist::NetworkRule> local_only = {merged_[0]};
  const PolicyPushResult result = Push(&local_only);
  EXPECT_TRUE(result.org_network_dropped);
  EXPECT_EQ(result.org_network_drop_reason, "rule 'org-bad' has empty destinations (driver validator rejects)");
  ASSERT_EQ(net_.blobs.size(), 1u);
  EXPECT_EQ(NetHeader(net_.blobs[0]).default_action, 2);
  // The push still counts as all-ok even though the org rules were dropped.
  EXPECT_TRUE(result.AllOk());

  // Without local-only rules, nothing goes to the network driver.
  net_.blobs.clear();
  // merged_ still holds the bad rule; with no fallback the net driver gets no blob, and in this
  // case no drop is reported.
  const PolicyPushResult alone = Push();
  EXPECT_FALSE(alone.net.compiled);
  EXPECT_FALSE(alone.org_network_dropped);
  EXPECT_TRUE(net_.blobs.empty());
}

TEST_F(PolicyPusherTest, AFailingSetPolicyIsRecorded) {
  fs_.set_policy_status = ERROR_GEN_FAILURE;  // 31
  const PolicyPushResult result = Push();
  EXPECT_TRUE(result.fs.push_attempted);
  EXPECT_EQ(result.fs.last_push_status, 31u);
  // prefilter_v2 stays false when the push is refused, while exec is unaffected.
  EXPECT_FALSE(result.fs.prefilter_v2);
  EXPECT_FALSE(result.AllOk());
  EXPECT_TRUE(result.exec.compiled && result.exec.last_push_status == 0);
}

TEST_F(PolicyPusherTest, AnOldNetDriverGetsNoLoopbackByteAndNoBlob) {
  // The pusher writes its warnings to stderr, which is captured to check both the version-range
  // message and the missing-capability message.
  net_.version = BytesOf(NetVersionReply{KS_NET_POLICY_MAGIC, 1, 1, 0, 4, 0});
  ::testing::internal::CaptureStderr();
  const PolicyPushResult result = Push();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("policy_pusher: netfilter driver version 1.0.4 is not in the supported range (need major 1 with "
                     "minor >= 1) — omitting the D-5 loopback_unmatched_action header byte."),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("policy_pusher: netfilter driver does not report AppList-tree capability"), std::string::npos);
  EXPECT_FALSE(result.net.compiled);
  EXPECT_EQ(result.net.compile_error, "tree-scoped rules require wire v2 (driver lacks agent-tree support)");
  EXPECT_TRUE(net_.blobs.empty());

  // A network driver that cannot be read at all: "unknown".
  io_->Of(DriverId::net).present = false;
  io_->Reload(DriverId::net);
  ::testing::internal::CaptureStderr();
  Push();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("netfilter driver version unknown is not"),
            std::string::npos);
}

TEST_F(PolicyPusherTest, TwinLines) {
  std::vector<applist::FileRule> files(161);
  policy_.file_rules.clear();
  for (auto& file : files) {
    file.id = "t";
    file.path = "C:\\a\\**\\b\\**\\c";
    policy_.file_rules.emplace_back(file);
  }
  ::testing::internal::CaptureStderr();
  const PolicyPushResult result = Push();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result.fs.zero_folder_twins_omitted);
  EXPECT_EQ(result.fs.zero_folder_twins_error, "");
  EXPECT_NE(err.find("policy_pusher: fs — zero-folder twins omitted (driver tables full); a rule with \\**\\ does not "
                     "match zero folders until the policy shrinks\n"),
            std::string::npos)
      << err;
}

// --- Push history ---------------------------------------------------------------------------

RuleIndexEntry Row(uint32_t number, const std::string& id, uint8_t source = 2) { return {number, id, source, 0}; }

TEST(PushedGenerationList, KeepsEightAndDropsOpenEntries) {
  PushedGenerationListPtr list;
  for (uint64_t i = 1; i <= 9; ++i) {
    // Each push adds an open entry with effective kOpen, and WithEntry then turns it into a
    // finished one. With nine pushes and room for eight, r1 falls off the front.
    list = PushedGenerationList::WithOpenEntry(list, i * 100);
    EXPECT_EQ(list->generations().back().effective, PushedGenerationList::kOpen);
    list = PushedGenerationList::WithEntry(list, {Row(1, "r" + std::to_string(i))}, i * 100, i * 100 + 10);
  }
  ASSERT_EQ(list->generations().size(), 8u);
  EXPECT_EQ(list->generations().front().rows[0].rule_id, "r2");
  // The ninth push ends at 9 * 100 + 10 = 910, and it takes effect kSettleTime after that end.
  EXPECT_EQ(list->generations().back().effective, 910u + PushedGenerationList::kSettleTime);

  // A failed push: its open entry goes, the list is otherwise the same (and a new object).
  const auto open = PushedGenerationList::WithOpenEntry(list, 1000);
  // The open entry briefly makes the list nine long; Clone drops it and returns a new object.
  EXPECT_EQ(open->generations().size(), 9u);
  const auto failed = PushedGenerationList::Clone(open);
  EXPECT_EQ(failed->generations().size(), 8u);
  EXPECT_NE(failed.get(), list.get());
  // Two open entries in a row never pile up.
  EXPECT_EQ(PushedGenerationList::WithOpenEntry(open, 1100)->generations().size(), 9u);
  EXPECT_EQ(PushedGenerationList::Clone(nullptr)->generations().size(), 0u);
}

TEST(PushedGenerationList, RuleNameAt) {
  constexpr uint64_t kSettle = PushedGenerationList::kSettleTime;
  // Generation A pushed at 100..200 (in force from 200 + settle), B at 1000..1100 mapping 1 to
  // another rule and 2 to the same one.
  PushedGenerationListPtr list;
  list = PushedGenerationList::WithEntry(list, {Row(1, "a1"), Row(2, "same")}, 100, 200);
  // B starts at 1000 * kSettle, far after A is in force. A number keeps a name during B's push
  // only when A and B map it to the same rule.
  list = PushedGenerationList::WithEntry(list, {Row(1, "b1"), Row(2, "same")}, 1000 * kSettle, 1000 * kSettle + 100);
  const uint64_t a_in_force = 200 + kSettle;
  const uint64_t b_start = 1000 * kSettle;
  const uint64_t b_in_force = b_start + 100 + kSettle;
  struct Case {
    const char* name;
    uint32_t rule;
    uint64_t time;
    std::optional<std::string> id;
  } const cases[] = {
      {"before anything is in force", 1, a_in_force - 1, std::nullopt},
      {"A in force", 1, a_in_force, "a1"},
      {"rule 0 never", 0, a_in_force, std::nullopt},
      {"unknown number", 3, a_in_force, std::nullopt},
      {"B begun, maps 1 elsewhere", 1, b_start, std::nullopt},
      {"B begun, maps 2 alike", 2, b_start, "same"},
      {"inside B's two seconds", 1, b_in_force - 1, std::nullopt},
      {"B in force", 1, b_in_force, "b1"},
  };
  for (const auto& c : cases) {
    const auto row = PushedGenerationList::RuleNameAt(list, c.rule, c.time);
    ASSERT_EQ(row.has_value(), c.id.has_value()) << c.name;
    if (row) {
      EXPECT_EQ(row->rule_id, *c.id) << c.name;
    }
  }
  // The same id from another source is another rule.
  auto other = PushedGenerationList::WithEntry(list, {Row(2, "same", 1)}, 5000 * kSettle, 5000 * kSettle + 1);
  // Row 2 now has source 1 instead of 2, so the pending generation disagrees with the one in
  // force, and the name is withheld.
  EXPECT_FALSE(PushedGenerationList::RuleNameAt(other, 2, 5000 * kSettle));
  // An open push names nothing during it; once it failed, the earlier generation names again.
  auto open = PushedGenerationList::WithOpenEntry(list, 3000 * kSettle);
  EXPECT_FALSE(PushedGenerationList::RuleNameAt(open, 1, 3000 * kSettle + 5));
  auto failed = PushedGenerationList::Clone(open);
  // Clone removes the open entry, so B, which is in force by then, names rule 1 again.
  EXPECT_EQ(PushedGenerationList::RuleNameAt(failed, 1, 3000 * kSettle + 5)->rule_id, "b1");
  // A null list names nothing.
  EXPECT_FALSE(PushedGenerationList::RuleNameAt(nullptr, 1, 1));
}

}  // namespace
}  // namespace keelstone::windows
