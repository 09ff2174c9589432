/*
 * Tests ApplistDeltaVerifier against signatures made by the openssl command-line tool, not by the
 * code under test. Each test makes a fresh Ed25519 key in a temporary directory, Base64-encodes a
 * payload document, signs that Base64 text and wraps both texts in a JSON envelope with payload
 * and ed25519_signature fields. Verify then receives the envelope, the current time in seconds and
 * the last accepted version, and returns a status, a version and agent rows. The cases fix the
 * status for good deltas, for signed payloads judged on their content, for tampered or malformed
 * envelopes and for a failed crypto start-up, and they also cover the ISO 8601 parser. Every
 * fixture test is skipped where openssl cannot make Ed25519 keys.
 */
#include "core/applist_delta_verifier.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "tests/support/temp_dir.h"

namespace keelstone::applist {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// 2026-01-01T00:00:00Z and 2026-12-31T23:59:59Z.
constexpr int64_t kWindowStart = 1767225600;
// The last second of the default window that Payload writes; cases probe one second on either side
// of both bounds.
constexpr int64_t kWindowEnd = 1798761599;
// A time strictly between the two bounds, used as Verify's default current time.
constexpr int64_t kInside = 1780000000;

// An Ed25519 key made with the openssl command-line tool for this test run, and signatures made
// by the same tool, so the verifier is checked against an independent signer.
class OpensslSigner {
 public:
  // Returns false whenever openssl is missing or any step fails, so SetUp can skip the test rather
  // than fail it; the public key is exported as DER so its raw bytes can be cut from the end.
  bool Init() {
    if (std::system("openssl version >/dev/null 2>&1") != 0) return false;
    if (!Run("openssl genpkey -algorithm ed25519 -out '" + dir_ / "key.pem" + "'")) return false;
    if (!Run("openssl pkey -in '" + dir_ / "key.pem" + "' -pubout -outform DER -out '" + dir_ / "pub.der" + "'")) {
      return false;
    }
    const std::string der = ReadFile(dir_ / "pub.der");
    if (der.size() < 32) return false;
    public_key_ = der.substr(der.size() - 32);  // SubjectPublicKeyInfo ends with the raw key
    return true;
  }

  // Signs with -rawin because Ed25519 signs the whole message rather than a prior digest; on
  // failure it records a test failure and returns an empty string.
  std::string Sign(const std::string& message) {
    WriteFile(dir_ / "message", message);
    const bool ok = Run("openssl pkeyutl -sign -rawin -inkey '" + dir_ / "key.pem" + "' -in '" + dir_ / "message" +
                        "' -out '" + dir_ / "signature" + "'");
    EXPECT_TRUE(ok);
    return ok ? ReadFile(dir_ / "signature") : std::string();
  }

  const std::string& public_key() const { return public_key_; }

 private:
  // stderr is discarded so openssl's messages stay out of the test log; success means an exit
  // status of 0.
  static bool Run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

  TempDir dir_;
  std::string public_key_;
};

// Both texts are pasted into the JSON unescaped, which lets cases put non-Base64 text or a cut
// signature into the envelope.
std::string Envelope(const std::string& payload_text, const std::string& signature_text) {
  return R"({"payload":")" + payload_text + R"(","ed25519_signature":")" + signature_text + R"("})";
}

// The version is inserted raw, so a case can pass a float, a quoted string or an out-of-range
// number; extra goes just before the closing brace and must begin with a comma.
std::string Payload(const std::string& version, const std::string& not_before = "2026-01-01T00:00:00Z",
                    const std::string& not_after = "2026-12-31T23:59:59Z", const std::string& extra = "") {
  return R"({"version":)" + version + R"(,"not_before":")" + not_before + R"(","not_after":")" + not_after + "\"" +
         extra + "}";
}

class DeltaVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!signer_.Init()) GTEST_SKIP() << "the openssl command-line tool cannot make Ed25519 keys here";
  }

  // The envelope of a payload document, signed over its Base64 text.
  std::string Signed(const std::string& payload_json) {
    // The signature is made over the Base64 text, not the decoded JSON, so the verifier has to
    // check the payload text exactly as it stands in the envelope.
    const std::string text = base64::Encode(payload_json);
    return Envelope(text, base64::Encode(signer_.Sign(text)));
  }

  // last defaults to 4, so Payload("5") is the next newer version and passes the version check.
  DeltaVerifyResult Verify(const std::string& envelope, int64_t now = kInside, int32_t last = 4) {
    return ApplistDeltaVerifier(signer_.public_key()).Verify(envelope, now, last);
  }

  OpensslSigner signer_;
};

// Of the eight agents entries, a bare string, a row without a name and a row with a numeric name
// are dropped, which leaves the five rows checked below in their original order.
TEST_F(DeltaVerifierTest, GoodDeltaYieldsItsVersionAndRows) {
  const std::string agents =
      R"(,"agents":[)"
      R"({"name":"codex","enabled":false,"block":true,"display_name":"Codex CLI",)"
      R"("macos":{"team_id":"T1","signing_id":"com.x"},"windows":{"authenticode_subject":"X Inc","product_name":7}},)"
      R"("just a string",{"display_name":"no name"},{"name":42},)"
      R"({"name":"aider"},)"
      R"({"name":"goose","linux":{"ignored":1}},)"
      R"({"name":"odd","macos":5},)"
      R"({"name":"aider","enabled":"yes"}])";
  const DeltaVerifyResult result = Verify(Signed(Payload("5", "2026-01-01T00:00:00Z", "2026-12-31T23:59:59Z", agents)));
  ASSERT_EQ(result.status, DeltaVerifyStatus::kOk);
  EXPECT_EQ(result.version, 5);
  ASSERT_EQ(result.agents.size(), 5u);

  const AppListEntry& codex = result.agents[0];
  EXPECT_EQ(codex.name, "codex");
  EXPECT_FALSE(codex.enabled);
  EXPECT_TRUE(codex.block);
  EXPECT_EQ(codex.display_name, "Codex CLI");
  // Rows read from a delta are marked as vendor-sourced.
  EXPECT_EQ(codex.source, AppListSource::vendor);
  EXPECT_EQ(codex.macos, (MacosBlock{"T1", "com.x"}));
  // A non-string product_name becomes empty, and codex names no linux block, so none is made for
  // it.
  EXPECT_EQ(codex.windows, (WindowsBlock{"X Inc", "", ""}));
  EXPECT_FALSE(codex.linux.has_value());

  // Only a name: every platform, with empty fields.
  AppListEntry aider;
  aider.name = "aider";
  aider.macos = MacosBlock{};
  aider.windows = WindowsBlock{};
  aider.linux = LinuxBlock{};
  EXPECT_EQ(result.agents[1], aider);

  // goose names only linux, so only that block exists; the unknown "ignored" key inside it is not
  // an error.
  EXPECT_EQ(result.agents[2].name, "goose");
  EXPECT_TRUE(result.agents[2].linux.has_value());
  EXPECT_FALSE(result.agents[2].macos.has_value() || result.agents[2].windows.has_value());

  // A "macos" of the wrong type still names a platform: no blocks at all.
  EXPECT_EQ(result.agents[3].name, "odd");
  EXPECT_FALSE(result.agents[3].macos || result.agents[3].windows || result.agents[3].linux);

  // Duplicates stay; a non-bool "enabled" falls back to true.
  EXPECT_EQ(result.agents[4].name, "aider");
  EXPECT_TRUE(result.agents[4].enabled);
}

// The cases show the order of checks: the version must be a 32-bit integer greater than last
// before the window is judged, so a stale delta outside its window reports kNotNewer. Window
// bounds are inclusive, a reversed window counts as outside rather than malformed, times must be
// whole seconds ending in Z, an agents object is ignored, and a byte-order mark before the payload
// is accepted.
TEST_F(DeltaVerifierTest, SignedPayloadsJudgedInOrder) {
  const struct {
    const char* name;
    std::string payload;
    int64_t now;
    int32_t last;
    DeltaVerifyStatus status;
  } cases[] = {
      {"no agents", Payload("5"), kInside, 4, DeltaVerifyStatus::kOk},
      {"agents an object", Payload("5", "2026-01-01T00:00:00Z", "2026-12-31T23:59:59Z", R"(,"agents":{"name":"x"})"),
       kInside, 4, DeltaVerifyStatus::kOk},
      {"first second of the window", Payload("5"), kWindowStart, 4, DeltaVerifyStatus::kOk},
      {"last second of the window", Payload("5"), kWindowEnd, 4, DeltaVerifyStatus::kOk},
      {"one second early", Payload("5"), kWindowStart - 1, 4, DeltaVerifyStatus::kOutsideWindow},
      {"one second late", Payload("5"), kWindowEnd + 1, 4, DeltaVerifyStatus::kOutsideWindow},
      {"reversed window", Payload("5", "2026-12-31T23:59:59Z", "2026-01-01T00:00:00Z"), kInside, 4,
       DeltaVerifyStatus::kOutsideWindow},
      {"same version", Payload("4"), kInside, 4, DeltaVerifyStatus::kNotNewer},
      {"older version", Payload("3"), kInside, 4, DeltaVerifyStatus::kNotNewer},
      {"stale and outside window: version first", Payload("4"), kWindowEnd + 100, 4, DeltaVerifyStatus::kNotNewer},
      {"version float", Payload("5.0"), kInside, 4, DeltaVerifyStatus::kMalformed},
      {"version string", Payload("\"5\""), kInside, 4, DeltaVerifyStatus::kMalformed},
      {"version beyond 32 bits", Payload("2147483648"), kInside, 4, DeltaVerifyStatus::kMalformed},
      {"version missing", R"({"not_before":"2026-01-01T00:00:00Z","not_after":"2026-12-31T23:59:59Z"})", kInside, 4,
       DeltaVerifyStatus::kMalformed},
      {"not_after missing", R"({"version":5,"not_before":"2026-01-01T00:00:00Z"})", kInside, 4,
       DeltaVerifyStatus::kMalformed},
      {"time a number", Payload("5").replace(Payload("5").find("\"2026-01-01T00:00:00Z\""), 22, "0"), kInside, 4,
       DeltaVerifyStatus::kMalformed},
      {"fractional seconds", Payload("5", "2026-01-01T00:00:00.5Z"), kInside, 4, DeltaVerifyStatus::kMalformed},
      {"numeric offset", Payload("5", "2026-01-01T00:00:00+00:00"), kInside, 4, DeltaVerifyStatus::kMalformed},
      {"year 2101", Payload("5", "2026-01-01T00:00:00Z", "2101-01-01T00:00:00Z"), kInside, 4,
       DeltaVerifyStatus::kMalformed},
      {"payload not an object", "[5]", kInside, 4, DeltaVerifyStatus::kMalformed},
      {"payload trailing comma", R"({"version":5,})", kInside, 4, DeltaVerifyStatus::kMalformed},
      {"payload with a byte-order mark", "\xEF\xBB\xBF" + Payload("5"), kInside, 4, DeltaVerifyStatus::kOk},
  };
  for (const auto& c : cases) {
    const DeltaVerifyResult result = Verify(Signed(c.payload), c.now, c.last);
    EXPECT_EQ(result.status, c.status) << c.name;
    // Any status but kOk must come with version 0 and no rows, so a caller cannot act on part of a
    // rejected delta.
    if (result.status != DeltaVerifyStatus::kOk) {
      EXPECT_EQ(result.version, 0) << c.name;
      EXPECT_TRUE(result.agents.empty()) << c.name;
    }
  }
}

TEST_F(DeltaVerifierTest, TamperedOrBadlySignedEnvelopes) {
  const std::string text = base64::Encode(Payload("5"));
  const std::string signature = signer_.Sign(text);
  const std::string signature_text = base64::Encode(signature);
  ASSERT_EQ(Verify(Envelope(text, signature_text)).status, DeltaVerifyStatus::kOk);

  // A different, validly signed payload text cannot borrow this signature.
  std::string changed = text;
  // Swapping one character between A and B keeps the text valid Base64 yet changes the bytes that
  // were signed.
  changed[2] = changed[2] == 'A' ? 'B' : 'A';
  std::string flipped = signature;
  // One bit flipped in the raw signature before it is re-encoded.
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
  // The decoder would skip the space, but the signed bytes are the text as it stands.
  const std::string spaced = text.substr(0, 8) + " " + text.substr(8);
  // Signed correctly below, so the case shows a payload text that fails to decode is refused as
  // malformed even with a valid signature.
  const std::string not_base64 = "not base64 at all!";

  // Signatures of the wrong length give kBadSignature, while unpadded signature Base64, text after
  // the closing brace (even after a NUL byte), comments and a non-object root give kMalformed;
  // trailing white space and a leading byte-order mark are accepted.
  const struct {
    const char* name;
    std::string envelope;
    DeltaVerifyStatus status;
  } cases[] = {
      {"changed payload text", Envelope(changed, signature_text), DeltaVerifyStatus::kBadSignature},
      {"space in payload text", Envelope(spaced, signature_text), DeltaVerifyStatus::kBadSignature},
      {"flipped signature bit", Envelope(text, base64::Encode(flipped)), DeltaVerifyStatus::kBadSignature},
      {"63-byte signature", Envelope(text, base64::Encode(signature.substr(0, 63))), DeltaVerifyStatus::kBadSignature},
      {"65-byte signature", Envelope(text, base64::Encode(signature + "x")), DeltaVerifyStatus::kBadSignature},
      {"signature without padding", Envelope(text, signature_text.substr(0, signature_text.size() - 2)),
       DeltaVerifyStatus::kMalformed},
      {"signed text that is not Base64", Envelope(not_base64, base64::Encode(signer_.Sign(not_base64))),
       DeltaVerifyStatus::kMalformed},
      {"trailing text", Envelope(text, signature_text) + "x", DeltaVerifyStatus::kMalformed},
      {"NUL then trailing text", Envelope(text, signature_text) + std::string(1, '\0') + "x",
       DeltaVerifyStatus::kMalformed},
      // Read before any signature check: deep nesting must be refused, not exhaust the stack.
      {"200000 nested arrays", std::string(200000, '['), DeltaVerifyStatus::kMalformed},
      {"trailing white space", Envelope(text, signature_text) + " \n", DeltaVerifyStatus::kOk},
      {"byte-order mark", "\xEF\xBB\xBF" + Envelope(text, signature_text), DeltaVerifyStatus::kOk},
      {"not JSON", "payload=" + text, DeltaVerifyStatus::kMalformed},
      {"root an array", "[" + Envelope(text, signature_text) + "]", DeltaVerifyStatus::kMalformed},
      {"no signature", R"({"payload":")" + text + R"("})", DeltaVerifyStatus::kMalformed},
      {"signature a number", R"({"payload":")" + text + R"(","ed25519_signature":5})", DeltaVerifyStatus::kMalformed},
      {"comment", "/*x*/" + Envelope(text, signature_text), DeltaVerifyStatus::kMalformed},
  };
  for (const auto& c : cases) EXPECT_EQ(Verify(c.envelope).status, c.status) << c.name;

  // A key of the wrong form verifies nothing.
  const std::string envelope = Envelope(text, signature_text);
  // The verifier takes the 32 raw key bytes: a 31-byte key and the key as Base64 text both reject
  // a valid envelope.
  EXPECT_EQ(ApplistDeltaVerifier(signer_.public_key().substr(0, 31)).Verify(envelope, kInside, 4).status,
            DeltaVerifyStatus::kBadSignature);
  EXPECT_EQ(ApplistDeltaVerifier(base64::Encode(signer_.public_key())).Verify(envelope, kInside, 4).status,
            DeltaVerifyStatus::kBadSignature);
}

// The second constructor argument is the crypto start-up call; a negative result makes every
// Verify report kBadSignature, even for text that is not JSON, so that check runs before any
// parsing.
TEST_F(DeltaVerifierTest, FailedCryptoInitialisationAcceptsNothing) {
  const std::string good = Signed(Payload("5"));
  const ApplistDeltaVerifier broken(signer_.public_key(), [] { return -1; });
  EXPECT_EQ(broken.Verify(good, kInside, 4).status, DeltaVerifyStatus::kBadSignature);
  EXPECT_EQ(broken.Verify("not even JSON", kInside, 4).status, DeltaVerifyStatus::kBadSignature);
  // Already initialised (1) is fine.
  const ApplistDeltaVerifier again(signer_.public_key(), [] { return 1; });
  EXPECT_EQ(again.Verify(good, kInside, 4).status, DeltaVerifyStatus::kOk);
}

// On failure the output keeps its old value, shown by the -7 sentinel; only years 1970 to 2100, no
// fractions, no offsets and a single final Z are accepted, hour 24 and month 13 are refused, and a
// second of 60 gives the same value as the next midnight.
TEST(DeltaVerifierTime, ParseIso8601) {
  const struct {
    const char* text;
    bool ok;
    int64_t seconds;
  } cases[] = {
      {"2026-01-31T00:00:00Z", true, 1769817600},
      {"1970-01-01T00:00:00Z", true, 0},
      {"2100-12-31T23:59:59Z", true, 4133980799},
      {"2026-04-31T00:00:00Z", true, 1777593600},  // rolls over to 1 May
      {"2026-05-01T00:00:00Z", true, 1777593600},
      {"2026-06-30T23:59:60Z", true, 1782864000},
      {"1969-12-31T23:59:59Z", false, 0},
      {"2101-01-01T00:00:00Z", false, 0},
      {"2026-01-31T00:00:00.000Z", false, 0},
      {"2026-01-31T00:00:00+01:00", false, 0},
      {"2026-01-31T00:00:00", false, 0},
      {"2026-01-31T00:00:00Zjunk", false, 0},
      {"2026-13-01T00:00:00Z", false, 0},
      {"2026-01-31T24:00:00Z", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    int64_t seconds = -7;
    EXPECT_EQ(ApplistDeltaVerifier::ParseIso8601(c.text, seconds), c.ok) << c.text;
    EXPECT_EQ(seconds, c.ok ? c.seconds : -7) << c.text;
  }
}

}  // namespace
}  // namespace keelstone::applist
