// test-label: win32
#include <bcrypt.h>
#include <gtest/gtest.h>
#include <rpc.h>
#include <shlobj.h>
#include <sys/stat.h>
#include <windows.h>
#include <winsock2.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "tests/support/temp_dir.h"

namespace {

// Hashes data with the SHA-256 provider, chunk bytes per BCryptHashData call, and returns the
// 32-byte digest as 64 lower-case hex digits. A negative NTSTATUS is a failure, hence the < 0 and
// >= 0 checks. "<open>" can never equal a digest, so a provider that fails to open shows up as a
// mismatch.
std::string Sha256Hex(const std::string& data, size_t chunk) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return "<open>";
  DWORD object_length = 0, digest_length = 0;
  ULONG got = 0;
  EXPECT_GE(BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_length),
                              sizeof(DWORD), &got, 0), 0);
  EXPECT_GE(BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&digest_length),
                              sizeof(DWORD), &got, 0), 0);
  EXPECT_LE(object_length, 512u);
  EXPECT_EQ(digest_length, 32u);
  // The hash object lives in this 512-byte buffer, which is why the reported object length is
  // checked against 512 above.
  UCHAR object[512] = {};
  BCRYPT_HASH_HANDLE hash = nullptr;
  EXPECT_GE(BCryptCreateHash(alg, &hash, object, sizeof(object), nullptr, 0, 0), 0);
  // Empty data skips the loop and gives the digest of nothing. chunk must not be 0, or off never
  // advances.
  for (size_t off = 0; off < data.size(); off += chunk) {
    size_t n = std::min(chunk, data.size() - off);
    EXPECT_GE(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + off)),
                             static_cast<ULONG>(n), 0), 0);
  }
  UCHAR digest[32];
  EXPECT_GE(BCryptFinishHash(hash, digest, sizeof(digest), 0), 0);
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  std::string hex;
  static const char kHex[] = "0123456789abcdef";
  // Each byte gives two digits, high nibble first: 0xe3 becomes "e3".
  for (UCHAR b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

TEST(BCrypt, Sha256MatchesTheStandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Each input is hashed once as one piece, with 1 standing in for the empty string so chunk is
    // never 0. The million-byte input in 64 KiB pieces is fifteen full pieces and a last one of
    // 16960 bytes.
    EXPECT_EQ(Sha256Hex(c.input, c.input.size() ? c.input.size() : 1), c.digest);
    EXPECT_EQ(Sha256Hex(c.input, 65536), c.digest);  // streamed in 64 KiB pieces
  }
}

TEST(BCrypt, UnknownAlgorithmsAndInjectedFailuresAreReported) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  // MD5 is not offered, so opening it gives a negative status.
  EXPECT_LT(BCryptOpenAlgorithmProvider(&alg, L"MD5", nullptr, 0), 0);
  // Only the next open fails, with exactly the injected status; the open after it succeeds.
  keelstone::win32::InjectFailure("BCryptOpenAlgorithmProvider", 0xC0000001);
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
            static_cast<NTSTATUS>(0xC0000001));
  ASSERT_GE(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0), 0);
  BCRYPT_HASH_HANDLE hash = nullptr;
  UCHAR tiny[16];
  // A 16-byte object buffer is refused instead of being overrun.
  EXPECT_LT(BCryptCreateHash(alg, &hash, tiny, sizeof(tiny), nullptr, 0, 0), 0);
  EXPECT_GE(BCryptCloseAlgorithmProvider(alg, 0), 0);
  // The second close fails because the handle is already closed.
  EXPECT_LT(BCryptCloseAlgorithmProvider(alg, 0), 0);
}

TEST(Uuids, AreRandomVersionFourInLowerCase) {
  std::set<std::string> seen;
  // Version digit 4, variant digit 8 to b, all lower case.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 50; ++i) {
    UUID uuid;
    ASSERT_EQ(UuidCreate(&uuid), RPC_S_OK);
    RPC_CSTR text = nullptr;
    ASSERT_EQ(UuidToStringA(&uuid, &text), RPC_S_OK);
    std::string s(reinterpret_cast<char*>(text));
    EXPECT_TRUE(std::regex_match(s, form)) << s;
    seen.insert(s);
    RpcStringFreeA(&text);
    // RpcStringFreeA also sets the caller's pointer to null.
    EXPECT_EQ(text, nullptr);
  }
  // 50 distinct strings out of 50 calls: no repeats.
  EXPECT_EQ(seen.size(), 50u);
  keelstone::win32::InjectFailure("UuidCreate", RPC_S_UUID_NO_ADDRESS);
  UUID uuid;
  EXPECT_EQ(UuidCreate(&uuid), RPC_S_UUID_NO_ADDRESS);
}

TEST(KnownFolders, ProgramDataLivesInThePrefix) {
  keelstone::test::TempDir dir;
  // The known folder is reported in its Windows form and exists as c/ProgramData under the
  // temporary root.
  keelstone::win32::SetMachineRootForTesting(dir.Path().string());
  PWSTR path = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path), S_OK);
  EXPECT_STREQ(path, L"C:\\ProgramData");
  CoTaskMemFree(path);
  struct stat st;
  EXPECT_EQ(stat((dir / "c/ProgramData").c_str(), &st), 0);
  EXPECT_EQ(GetFileAttributesW(L"C:\\ProgramData") & FILE_ATTRIBUTE_DIRECTORY,
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));

  keelstone::win32::InjectFailure("SHGetKnownFolderPath", ERROR_PATH_NOT_FOUND);
  // The pointer is set non-null first, so the check shows the failing call resets it to nullptr.
  // CoTaskMemFree on nullptr does nothing.
  path = reinterpret_cast<PWSTR>(1);
  EXPECT_TRUE(FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path)));
  EXPECT_EQ(path, nullptr);
  CoTaskMemFree(path);
  // There is no fixture here, so the root is reset by hand.
  keelstone::win32::SetMachineRootForTesting("");
}

TEST(Winsock, StartupReportsTwoTwoAndCanBeMadeToFail) {
  WSADATA data;
  // The requested version 2.2 comes back in wVersion. WSACleanup pairs with the startup that
  // succeeded.
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  EXPECT_EQ(WSACleanup(), 0);
  keelstone::win32::InjectFailure("WSAStartup", WSASYSNOTREADY);
  // The injected error is the return value itself, not something read from WSAGetLastError.
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), WSASYSNOTREADY);
}

}  // namespace
