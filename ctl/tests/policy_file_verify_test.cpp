// The verified read of a policy file: the access-list test on access lists built byte by byte,
// and the built ostrikctl as a real process in a fresh machine prefix, run as root, as a user
// elevated (real uid of the user, effective uid 0) and as a user who is not, against files and
// folders that pass or fail each step.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

#include "compat/win32/identity.h"
#include "compat/win32/machine_prefix.h"
#include "ctl/policy_file_verify.h"
#include "ctl/tests/recording_pipe_server.h"
#include "service/host/program_data.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::ctl::CheckCallerExclusiveDacl;
using keelstone::win32::MakeSid;
using keelstone::win32::SidBytes;

// An access list in its documented layout, entry by entry.
class AclBytes {
 public:
  // An entry: header, mask, then `sid` (for object entries the bytes between mask and SID do not
  // matter to the test, which never reads past the mask of them).
  AclBytes& Add(BYTE type, DWORD mask, const SidBytes& sid, BYTE flags = 0) {
    // Each entry is a 4-byte header, the 4-byte mask, then the SID. A SID with two sub-authorities
    // is 8 + 2*4 = 16 bytes, so its entry is 24 bytes, and that size goes into the header.
    const size_t size = 8 + sid.size();
    const size_t at = entries_.size();
    entries_.resize(at + size);
    ACE_HEADER header{type, flags, static_cast<WORD>(size)};
    std::memcpy(entries_.data() + at, &header, 4);
    std::memcpy(entries_.data() + at + 4, &mask, 4);
    std::memcpy(entries_.data() + at + 8, sid.data(), sid.size());
    // count_ is what the list header will claim, not a value derived from entries_.
    ++count_;
    return *this;
  }
  // Claims more entries than it holds.
  AclBytes& Overcount(WORD extra) {
    // Only the claimed count grows. The list size still covers just the entries added, so the
    // checker gets a count that its bytes cannot hold.
    extra_ = extra;
    return *this;
  }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out(sizeof(ACL));
    // Fields in order are revision, a zero, size, count and a zero. Size is the 8-byte header plus
    // the entries. For example, one 24-byte entry with Overcount(1) gives size 32 and count 2.
    ACL head{ACL_REVISION, 0, static_cast<WORD>(sizeof(ACL) + entries_.size()), static_cast<WORD>(count_ + extra_), 0};
    std::memcpy(out.data(), &head, sizeof(head));
    out.insert(out.end(), entries_.begin(), entries_.end());
    return out;
  }

 private:
  std::vector<uint8_t> entries_;
  WORD count_ = 0;
  WORD extra_ = 0;
};

// Expected results: 0 passes, 6 refuses a list that lets something other than the caller in, and 5
// refuses a list whose bytes do not add up.
TEST(CallerExclusiveDacl, OnlyGrantsToTheCallerPass) {
  const SidBytes caller = MakeSid(22, {1, 41001});
  const SidBytes system = MakeSid(5, {18});
  const SidBytes admins = MakeSid(5, {32, 544});
  SidBytes broken = caller;
  // The result differs from the caller's SID only in the revision byte. The row using it expects
  // 6, so the grant is not matched to the caller.
  broken[0] = 2;  // a revision no SID has
  struct Row {
    const char* name;
    AclBytes acl;
    int expected;
  };
  // A grant to another account refuses only when its mask holds a right (GENERIC_READ alone or an
  // empty mask pass). Deny, audit and label entries pass whoever they name. Object, compound and
  // alarm entries refuse even when they name the caller, and so do unknown kinds that carry
  // rights.
  const std::vector<Row> rows = {
      {"empty list", AclBytes(), 0},
      {"caller full control", AclBytes().Add(ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, caller), 0},
      {"SYSTEM full control",
       AclBytes()
           .Add(ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, caller)
           .Add(ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, system),
       6},
      {"Administrators inherited", AclBytes().Add(ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, admins, INHERITED_ACE), 6},
      {"another account may only read", AclBytes().Add(ACCESS_ALLOWED_ACE_TYPE, FILE_GENERIC_READ, admins), 6},
      {"GENERIC_WRITE to another", AclBytes().Add(ACCESS_ALLOWED_ACE_TYPE, GENERIC_WRITE, admins), 6},
      {"GENERIC_READ alone is no grant", AclBytes().Add(ACCESS_ALLOWED_ACE_TYPE, GENERIC_READ, admins), 0},
      {"an empty mask is no grant", AclBytes().Add(ACCESS_ALLOWED_ACE_TYPE, 0, admins), 0},
      {"callback grant to another", AclBytes().Add(ACCESS_ALLOWED_CALLBACK_ACE_TYPE, FILE_GENERIC_WRITE, admins), 6},
      {"callback grant to the caller", AclBytes().Add(ACCESS_ALLOWED_CALLBACK_ACE_TYPE, FILE_ALL_ACCESS, caller), 0},
      {"deny to others",
       AclBytes()
           .Add(ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, caller)
           .Add(ACCESS_DENIED_ACE_TYPE, FILE_ALL_ACCESS, admins),
       0},
      {"audit entry", AclBytes().Add(SYSTEM_AUDIT_ACE_TYPE, FILE_ALL_ACCESS, admins), 0},
      {"mandatory label", AclBytes().Add(SYSTEM_MANDATORY_LABEL_ACE_TYPE, 0x1, MakeSid(16, {0x3000})), 0},
      {"object grant, even to the caller", AclBytes().Add(ACCESS_ALLOWED_OBJECT_ACE_TYPE, FILE_READ_DATA, caller), 6},
      {"compound grant", AclBytes().Add(ACCESS_ALLOWED_COMPOUND_ACE_TYPE, FILE_READ_DATA, caller), 6},
      {"alarm", AclBytes().Add(SYSTEM_ALARM_ACE_TYPE, FILE_WRITE_DATA, caller), 6},
      {"unknown kind with rights", AclBytes().Add(22, FILE_READ_DATA, caller), 6},
      {"unknown kind without them", AclBytes().Add(22, GENERIC_EXECUTE, caller), 0},
      {"grant with a broken SID", AclBytes().Add(ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, broken), 6},
      {"more entries claimed than held", AclBytes().Add(ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, caller).Overcount(1),
       5},
  };
  for (const Row& row : rows) {
    // Bytes() returns a fresh vector, which must outlive the call that reads through the cast
    // pointer.
    std::vector<uint8_t> bytes = row.acl.Bytes();
    // The checker takes a non-const SID pointer, hence the const_cast on the caller's bytes.
    EXPECT_EQ(CheckCallerExclusiveDacl(reinterpret_cast<PACL>(bytes.data()), const_cast<uint8_t*>(caller.data())),
              row.expected)
        << row.name;
  }
  // A null list gives the same 6 as a grant to another account.
  EXPECT_EQ(CheckCallerExclusiveDacl(nullptr, const_cast<uint8_t*>(caller.data())), 6) << "null list";
}

// Real uid and gid of the elevated runs, and owner of their folders.
constexpr uid_t kUser = 41001;
constexpr auto kLimit = std::chrono::seconds(60);
const std::string kPolicy = "{\"process_rules\":[]}";
// The pipe server's answer for every request. On success the tool prints its body on stdout (see
// the last check of the row loop).
const std::string kOkReply = "{\"status\":0,\"body\":{\"ok\":true,\"push\":{\"all_ok\":true}}}";

enum class Caller { kRoot, kElevatedUser, kPlainUser };

// POSIX ACL bytes as the kernel keeps them: the owner, named users, the owning group, the mask
// and others.
std::string PosixAcl(const std::vector<std::pair<uint16_t, std::pair<uint16_t, uint32_t>>>& entries) {
  // The buffer starts with the 4-byte version 2, followed by 8-byte entries: tag (2 bytes),
  // permissions (2 bytes) and id (4 bytes).
  std::string out(4, '\0');
  const uint32_t version = 2;
  std::memcpy(out.data(), &version, 4);
  for (const auto& [tag, perm_id] : entries) {
    char entry[8];
    std::memcpy(entry, &tag, 2);
    std::memcpy(entry + 2, &perm_id.first, 2);
    std::memcpy(entry + 4, &perm_id.second, 4);
    out.append(entry, 8);
  }
  return out;
}

class VerifiedRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temp root must be traversable by others, or the run as uid 65534 would fail to reach its
    // folder for a reason other than the step under test.
    chmod(dir_.Path().c_str(), 0755);
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    ASSERT_TRUE(keelstone::win32::MakeDirectories(Native("Users/u/AppData/Local/Ostrik")));
  }
  void TearDown() override { keelstone::win32::SetMachineRootForTesting(""); }
  std::string Native(const std::string& name) const { return (dir_.Path() / "c" / name).string(); }

  // A fresh owner-only folder with the policy file in it, both owned by `owner`; the Windows path
  // of the file.
  std::string MakePolicy(const std::string& folder, uid_t owner, const std::string& content = kPolicy,
                         mode_t folder_mode = 0700, mode_t file_mode = 0600) {
    const std::string dir = Native("Users/u/AppData/Local/Ostrik/" + folder);
    // mkdir's mode is cut by the umask, so chmod sets the exact bits the row asks for.
    EXPECT_EQ(mkdir(dir.c_str(), folder_mode), 0);
    EXPECT_EQ(chmod(dir.c_str(), folder_mode), 0);
    // Owner and group both become `owner`; the file gets the same treatment below.
    EXPECT_EQ(chown(dir.c_str(), owner, owner), 0);
    keelstone::test::WriteFile(dir + "/policy.json", content);
    EXPECT_EQ(chmod((dir + "/policy.json").c_str(), file_mode), 0);
    EXPECT_EQ(chown((dir + "/policy.json").c_str(), owner, owner), 0);
    // The tool maps this path back below the temp dir through OSTRIK_WIN_ROOT.
    return "C:\\Users\\u\\AppData\\Local\\Ostrik\\" + folder + "\\policy.json";
  }

  keelstone::test::ProcessResult Tool(Caller caller, const std::string& path, const std::string& hash,
                                      const std::string& armed_failures = "") {
    std::vector<std::string> argv;
    // --ruid changes only the real uid, so the effective uid stays 0 and the tool sees an elevated
    // user. --reuid (below) changes both, giving a user who is not elevated.
    if (caller == Caller::kElevatedUser) {
      argv = {"/usr/bin/setpriv", "--ruid=" + std::to_string(kUser), "--rgid=" + std::to_string(kUser),
              "--clear-groups"};
    } else if (caller == Caller::kPlainUser) {
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    argv.insert(argv.end(), {OSTRIKCTL_PATH, "set-local-policy", "--file", path, "--expected-hash", hash});
    keelstone::test::ChildProcess::Environment env{{"OSTRIK_WIN_ROOT", dir_.Path().string()}};
    // Unset, the variable is left out so no failure is armed.
    if (!armed_failures.empty()) env["OSTRIK_WIN32_FAIL"] = armed_failures;
    return keelstone::test::RunProcess(argv, env, kLimit);
  }

  keelstone::test::TempDir dir_;
};

// The exact stderr text of a refusal with the given code.
std::string Refused(int code) {
  return std::string("ostrikctl: set-local-policy refused \xE2\x80\x94 ") +
         keelstone::ctl::PolicyFileRefusalReason(code) + "\n";
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Each row makes its own folder letter, since MakePolicy expects mkdir to succeed. All rows are
// built before the symlink, chown and ACL changes below touch folders a, n and p.
TEST_F(VerifiedRead, EachStepRefusesBeforeThePipe) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files owners and run the tool as others";
  // Every row sends the hash of kPolicy, so the "other content" row fails only at the hash
  // comparison.
  const std::string hash = keelstone::windows::Sha256Hex(kPolicy);
  // 1048576 bytes; one more byte than this is refused with 7.
  const std::string mib(1048576, ' ');
  struct Row {
    const char* name;
    Caller caller;
    std::string path;
    std::string hash;
    int code;  // 0: passes and is sent
    std::string armed = "";
  };
  std::vector<Row> rows = {
      {"root, owner-only", Caller::kRoot, MakePolicy("a", 0), hash, 0},
      {"elevated user, owner-only", Caller::kElevatedUser, MakePolicy("b", kUser), hash, 0},
      {"hash in upper case", Caller::kRoot, MakePolicy("c", 0), Upper(hash), 0},
      {"hash of 63", Caller::kRoot, MakePolicy("d", 0), hash.substr(1), 1},
      {"hash of 65", Caller::kRoot, MakePolicy("e", 0), hash + "0", 1},
      {"not elevated", Caller::kPlainUser, MakePolicy("g", 65534), hash, 2},
      {"missing", Caller::kRoot, "C:\\Users\\u\\AppData\\Local\\Ostrik\\a\\nothing.json", hash, 3},
      {"link to a good file", Caller::kRoot, "C:\\Users\\u\\AppData\\Local\\Ostrik\\a\\link.json", hash, 4},
      {"unreadable file list", Caller::kRoot, MakePolicy("h", 0), hash, 5, "GetSecurityInfo=5"},
      {"group bits on the file", Caller::kRoot, MakePolicy("i", 0, kPolicy, 0700, 0640), hash, 6},
      {"other bits on the file", Caller::kRoot, MakePolicy("j", 0, kPolicy, 0700, 0604), hash, 6},
      {"group bits on the folder", Caller::kRoot, MakePolicy("k", 0, kPolicy, 0750), hash, 6},
      {"other bits on the folder", Caller::kRoot, MakePolicy("l", 0, kPolicy, 0701), hash, 6},
      {"file of another owner", Caller::kElevatedUser, MakePolicy("m", 0), hash, 6},
      {"folder of another owner", Caller::kElevatedUser, MakePolicy("n", kUser), hash, 6},
      {"null folder list", Caller::kRoot, MakePolicy("o", 0), hash, 6, "GetNamedSecurityInfoW NullDacl=0"},
      {"SYSTEM granted on the folder", Caller::kElevatedUser, MakePolicy("p", kUser), hash, 6},
      {"one byte over 1 MiB", Caller::kRoot, MakePolicy("q", 0, mib + " "), hash, 7},
      {"size unreadable", Caller::kRoot, MakePolicy("r", 0), hash, 8, "GetFileSizeEx=5"},
      {"other content", Caller::kRoot, MakePolicy("s", 0, "{\"process_rules\":[1]}"), hash, 9},
  };
  // The link points at folder a's policy file, which passes on its own, so the refusal with 4
  // comes from the link alone.
  ASSERT_EQ(symlink(Native("Users/u/AppData/Local/Ostrik/a/policy.json").c_str(),
                    Native("Users/u/AppData/Local/Ostrik/a/link.json").c_str()),
            0);
  // Folder n now belongs to root while its file still belongs to the user, which the elevated run
  // must refuse.
  ASSERT_EQ(chown(Native("Users/u/AppData/Local/Ostrik/n").c_str(), 0, 0), 0);
  // Owner rwx, named user uid 0 rwx, owning group none, mask rwx, others none. The mode bits
  // therefore still look owner-only, and the grant to uid 0 shows only in the ACL.
  const std::string acl = PosixAcl({{0x01, {7, 0xFFFFFFFF}},
                                    {0x02, {7, 0}},
                                    {0x04, {0, 0xFFFFFFFF}},
                                    {0x10, {7, 0xFFFFFFFF}},
                                    {0x20, {0, 0xFFFFFFFF}}});
  ASSERT_EQ(
      setxattr(Native("Users/u/AppData/Local/Ostrik/p").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0),
      0)
      << std::strerror(errno);

  for (const Row& row : rows) {
    // A fresh server per row, so Requests() holds only this run's exchanges.
    keelstone::test::RecordingPipeServer server([](const std::string&) { return kOkReply; });
    ASSERT_TRUE(server.ok());
    const keelstone::test::ProcessResult run = Tool(row.caller, row.path, row.hash, row.armed);
    // Stopped before the checks, so the thread has recorded everything and no longer touches
    // requests_.
    server.Stop();
    if (row.code == 0) {
      EXPECT_EQ(run.status, 0) << row.name << ": " << run.err;
      ASSERT_EQ(server.Requests().size(), 1u) << row.name;
      // The file content is sent verbatim, and the hash is sent as given, so the upper-case row
      // sends it in upper case.
      EXPECT_EQ(server.Requests()[0],
                "{\"cmd\":\"set-local-policy\",\"body\":" + kPolicy + ",\"expected_hash\":\"" + row.hash + "\"}")
          << row.name;
    } else {
      // Every refusal exits with 9, whatever the step, and says which step on stderr.
      EXPECT_EQ(run.status, 9) << row.name;
      EXPECT_EQ(run.err, Refused(row.code)) << row.name;
      EXPECT_TRUE(server.Requests().empty()) << row.name;
    }
    // Stdout carries the reply body only on success and stays empty on any refusal.
    EXPECT_EQ(run.out, row.code == 0 ? "{\"ok\":true,\"push\":{\"all_ok\":true}}\n" : "") << row.name;
  }
}

TEST_F(VerifiedRead, ExactlyOneMebibytePassesTheSizeStep) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files owners";
  const std::string mib(1048576, ' ');
  keelstone::test::RecordingPipeServer server([](const std::string&) { return kOkReply; });
  // The hash matches the content, so every step up to and including the hash passes.
  const keelstone::test::ProcessResult run =
      Tool(Caller::kRoot, MakePolicy("a", 0, mib), keelstone::windows::Sha256Hex(mib));
  server.Stop();
  // Read and hashed whole; only the check that follows the read finds no JSON object in it.
  EXPECT_EQ(run.status, 8);
  EXPECT_EQ(run.err, "ostrikctl: verified policy file is not a well-formed JSON object\n");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(VerifiedReadInProcess, ArgumentsAndElevationComeBeforeAnyOpen) {
  std::string body = "stale";
  const std::string hash(64, 'a');
  // A null output pointer is refused with 1.
  EXPECT_EQ(keelstone::ctl::VerifyPolicyFileElevated(L"C:\\x.json", hash, nullptr), 1);
  // The empty path is refused with 1, and the output is emptied even though it held text.
  EXPECT_EQ(keelstone::ctl::VerifyPolicyFileElevated(L"", hash, &body), 1);
  EXPECT_EQ(body, "");
  // The command line refuses such a hash already; the check does not rely on it.
  EXPECT_EQ(keelstone::ctl::VerifyPolicyFileElevated(L"C:\\x.json", "g" + hash.substr(1), &body), 1);
  body = "stale";
  // The file does not exist: codes 1 and 2 show that nothing was opened.
  EXPECT_EQ(keelstone::ctl::VerifyPolicyFileElevated(L"C:\\missing\\x.json", hash, &body, [] { return false; }), 2);
  EXPECT_EQ(body, "");
  // Once elevated, the missing file is reached and refused with 3.
  EXPECT_EQ(keelstone::ctl::VerifyPolicyFileElevated(L"C:\\missing\\x.json", hash, &body, [] { return true; }), 3);
}

}  // namespace
