// test-label: service
#include "service/pipeline/local_policy_holder.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <variant>

#include "core/local_policy_json.h"
#include "service/pipeline/tests/machine_fixture.h"

namespace keelstone::windows {
namespace {

using applist::LocalPolicy;
using applist::ProcessRule;
using keelstone::test::ReadFile;
using keelstone::test::WriteFile;

// A small valid document of version 4. Padded appends spaces after it, so its length is the
// smallest size Padded can take.
const std::string kGood = R"({"version":4,"process_rules":[{"id":"p","app":"node.exe","action":"deny"}]})";

// The rule id carries the version, so policies of different versions also differ in content.
LocalPolicy PolicyOfVersion(int32_t version) {
  LocalPolicy policy;
  policy.version = version;
  ProcessRule rule;
  rule.id = "p" + std::to_string(version);
  rule.app = "tool.exe";
  policy.process_rules.emplace_back(rule);
  return policy;
}

// machine_ comes before holder_, so the prefix folder exists when the holder is built, and the
// holder is destroyed first.
class Holder : public ::testing::Test {
 protected:
  test::Machine machine_;
  LocalPolicyHolder holder_{test::Machine::PolicyPath()};
};

// Before any load the holder serves a version 0 empty snapshot and reports missing. The name
// function maps an out-of-range value such as 7 to "invalid".
TEST_F(Holder, StartsEmptyAndMissing) {
  EXPECT_EQ(holder_.GetSnapshot()->version, 0);
  EXPECT_TRUE(holder_.GetSnapshot()->process_rules.empty());
  EXPECT_EQ(holder_.LastLoadError(), "(never loaded)");
  EXPECT_EQ(holder_.LastLoadFailure(), LocalPolicyLoadStatus::missing);
  EXPECT_STREQ(LocalPolicyLoadStatusName(LocalPolicyLoadStatus::ok), "ok");
  EXPECT_STREQ(LocalPolicyLoadStatusName(LocalPolicyLoadStatus::missing), "missing");
  EXPECT_STREQ(LocalPolicyLoadStatusName(static_cast<LocalPolicyLoadStatus>(7)), "invalid");
}

TEST_F(Holder, LoadsAGoodFile) {
  // A single leading UTF-8 BOM is accepted here; the "BOM twice" case below shows a second one is
  // not.
  WriteFile(machine_.PolicyNative(), "\xEF\xBB\xBF" + kGood);
  std::string error = "stale";
  ASSERT_TRUE(holder_.LoadFromDisk(&error)) << error;
  EXPECT_EQ(holder_.GetSnapshot()->version, 4);
  EXPECT_EQ(std::get<ProcessRule>(holder_.GetSnapshot()->process_rules[0]).app, "node.exe");
  EXPECT_EQ(holder_.LastLoadError(), "");
  EXPECT_EQ(holder_.LastLoadFailure(), LocalPolicyLoadStatus::ok);
}

// A file that does not exist, or one in a folder that does not exist, counts as missing. A file
// that exists but cannot be opened counts as invalid, though the error text is the same.
TEST_F(Holder, MissingAndUnopenableFiles) {
  const std::string open_text = "LocalPolicyHolder: could not open '" + test::Machine::PolicyPath() + "'";
  std::string error;
  EXPECT_FALSE(holder_.LoadFromDisk(&error));
  EXPECT_EQ(error, open_text);
  EXPECT_EQ(holder_.LastLoadFailure(), LocalPolicyLoadStatus::missing);

  LocalPolicyHolder no_folder("C:\\NoSuchFolder\\local_policy.json");
  // The error pointer is optional; the status is still recorded without it.
  EXPECT_FALSE(no_folder.LoadFromDisk());
  EXPECT_EQ(no_folder.LastLoadFailure(), LocalPolicyLoadStatus::missing);

  WriteFile(machine_.PolicyNative(), kGood);
  keelstone::win32::InjectFailure("CreateFileW", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(holder_.LoadFromDisk(&error));
  EXPECT_EQ(error, open_text);
  EXPECT_EQ(holder_.LastLoadError(), open_text);
  EXPECT_EQ(holder_.LastLoadFailure(), LocalPolicyLoadStatus::invalid);

  // The earlier CreateFileW failure hit only one call, as this open succeeds and the read step
  // fails instead.
  keelstone::win32::InjectFailure("ReadFile", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(holder_.LoadFromDisk(&error));
  EXPECT_EQ(error, "LocalPolicyHolder: fread error on '" + test::Machine::PolicyPath() + "'");
  EXPECT_EQ(holder_.LastLoadFailure(), LocalPolicyLoadStatus::invalid);
}

// A document of exactly `size` bytes: the good policy padded with trailing spaces.
std::string Padded(size_t size) { return kGood + std::string(size - kGood.size(), ' '); }

// Each bad file must give its exact message and the invalid status, and must leave the same
// snapshot object in place.
TEST_F(Holder, BadFilesEndAsInvalidAndKeepTheSnapshot) {
  WriteFile(machine_.PolicyNative(), kGood);
  ASSERT_TRUE(holder_.LoadFromDisk());
  const auto before = holder_.GetSnapshot();
  std::string nested;
  // 100000 nested brackets must end as an ordinary parse error.
  for (int i = 0; i < 100000; ++i) nested += "[";
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      {"over the cap", Padded(kLocalPolicyFileCap + 1), "LocalPolicyHolder: file exceeds 1 MiB cap"},
      {"empty", "", "LocalPolicyHolder: deserialize failed: JSON parse error or root is not an object"},
      {"NUL inside", std::string(R"({"version":1,)") + '\0' + "}",
       "LocalPolicyHolder: deserialize failed: JSON parse error or root is not an object"},
      {"invalid UTF-8", "{\"version\":1,\"x\xFF\":1,}",
       "LocalPolicyHolder: deserialize failed: JSON parse error or root is not an object"},
      {"deep nesting", nested, "LocalPolicyHolder: deserialize failed: JSON parse error or root is not an object"},
      {"BOM twice", "\xEF\xBB\xBF\xEF\xBB\xBF" + kGood,
       "LocalPolicyHolder: deserialize failed: JSON parse error or root is not an object"},
      {"no version", R"({"process_rules":[]})",
       "LocalPolicyHolder: deserialize failed: top-level 'version' field missing or not an integer"},
      {"load-time check", R"({"version":-2})", "LocalPolicyHolder: validate failed: version must be >= 0"},
  };
  for (const auto& c : cases) {
    WriteFile(machine_.PolicyNative(), c.content);
    std::string error;
    EXPECT_FALSE(holder_.LoadFromDisk(&error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(holder_.LastLoadError(), c.error) << c.name;
    EXPECT_EQ(holder_.LastLoadFailure(), LocalPolicyLoadStatus::invalid) << c.name;
    // Pointers are compared, so the snapshot must be the very object held before, not an equal
    // copy.
    EXPECT_EQ(holder_.GetSnapshot(), before) << c.name;
  }
}

// The cap is inclusive: kLocalPolicyFileCap bytes load, one byte more is refused. The padding is
// JSON whitespace, so only the size differs.
TEST_F(Holder, OneMebibyteExactlyIsAccepted) {
  WriteFile(machine_.PolicyNative(), Padded(kLocalPolicyFileCap));
  std::string error;
  EXPECT_TRUE(holder_.LoadFromDisk(&error)) << error;
  WriteFile(machine_.PolicyNative(), Padded(kLocalPolicyFileCap + 1));
  EXPECT_FALSE(holder_.LoadFromDisk(&error));
  EXPECT_EQ(error, "LocalPolicyHolder: file exceeds 1 MiB cap");
}

// Patterns beyond the driver's limits, such as three wildcards, a wildcard host or port "0", still
// load; Save below refuses "a*b*c*".
TEST_F(Holder, DriverLimitsDoNotStopALoad) {
  WriteFile(machine_.PolicyNative(), R"({"version":1,"process_rules":[{"id":"p","app":"a*b*c*","action":"deny"}],)"
                                     R"("network_rules":[{"id":"n","action":"deny","destinations":[{"host":"*.x","port":"0"}]}]})");
  std::string error;
  EXPECT_TRUE(holder_.LoadFromDisk(&error)) << error;
}

// Save publishes a new snapshot object, leaves a snapshot taken earlier unchanged, clears the load
// status, and writes the Service serialization of the policy.
TEST_F(Holder, SaveWritesAndPublishes) {
  const auto held = holder_.GetSnapshot();
  std::string error;
  ASSERT_TRUE(holder_.Save(PolicyOfVersion(9), &error)) << error;
  EXPECT_EQ(held->version, 0);  // a snapshot taken before keeps its version
  EXPECT_EQ(holder_.GetSnapshot()->version, 9);
  EXPECT_EQ(holder_.LastLoadError(), "");
  EXPECT_EQ(holder_.LastLoadFailure(), LocalPolicyLoadStatus::ok);
  EXPECT_EQ(ReadFile(machine_.PolicyNative()),
            applist::SerializeLocalPolicy(PolicyOfVersion(9), applist::PolicyBuild::Service));
  // Overwrite an existing file, and read it back.
  ASSERT_TRUE(holder_.Save(PolicyOfVersion(10), &error)) << error;
  // A second holder on the same path reads back what the first one wrote.
  LocalPolicyHolder reader(test::Machine::PolicyPath());
  ASSERT_TRUE(reader.LoadFromDisk(&error)) << error;
  EXPECT_EQ(reader.GetSnapshot()->version, 10);
}

// A failed load sets the state up first, so the test can show that neither a refused nor a failed
// Save touches the file, snapshot, error or status.
TEST_F(Holder, RefusedOrFailedSaveChangesNothing) {
  WriteFile(machine_.PolicyNative(), "not json");
  EXPECT_FALSE(holder_.LoadFromDisk());
  const std::string load_error = holder_.LastLoadError();
  const auto before = holder_.GetSnapshot();

  LocalPolicy bad = PolicyOfVersion(2);
  std::get<ProcessRule>(bad.process_rules[0]).app = "a*b*c*";
  std::string error;
  EXPECT_FALSE(holder_.Save(bad, &error));
  EXPECT_EQ(error, "validate failed: process_rules[0] 'p2': app has more than 2 wildcards (**\\ is added in front of a "
                   "name without a folder unless the name itself starts with **; ** counts as two)");

  // Failures are cleared after each step, so only one step fails per round; all four give the same
  // AtomicWrite message.
  for (const char* function : {"ReplaceFileW", "CreateFileW", "WriteFile", "FlushFileBuffers"}) {
    keelstone::win32::InjectFailure(function, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(holder_.Save(PolicyOfVersion(3), &error)) << function;
    EXPECT_EQ(error, "AtomicWrite failed for '" + test::Machine::PolicyPath() + "'") << function;
    keelstone::win32::ClearInjectedFailures();
  }
  EXPECT_EQ(ReadFile(machine_.PolicyNative()), "not json");
  EXPECT_EQ(holder_.GetSnapshot(), before);
  EXPECT_EQ(holder_.LastLoadError(), load_error);
  EXPECT_EQ(holder_.LastLoadFailure(), LocalPolicyLoadStatus::invalid);
  // No temporary is left behind.
  EXPECT_FALSE(std::filesystem::exists(machine_.PolicyNative() + ".tmp"));
}

// With no file in place, the temporary is moved into position. When that move fails, neither file
// remains and the status stays missing. The injected failure hits only that one call, so the retry
// succeeds.
TEST_F(Holder, FirstSaveMovesTheTemporaryIntoPlace) {
  keelstone::win32::InjectFailure("MoveFileExW", ERROR_ACCESS_DENIED);
  std::string error;
  EXPECT_FALSE(holder_.Save(PolicyOfVersion(1), &error));
  EXPECT_FALSE(std::filesystem::exists(machine_.PolicyNative()));
  EXPECT_FALSE(std::filesystem::exists(machine_.PolicyNative() + ".tmp"));
  EXPECT_EQ(holder_.LastLoadFailure(), LocalPolicyLoadStatus::missing);
  ASSERT_TRUE(holder_.Save(PolicyOfVersion(1), &error)) << error;
  EXPECT_TRUE(std::filesystem::exists(machine_.PolicyNative()));
}

}  // namespace
}  // namespace keelstone::windows
