/*
 * Verifies a signed catalogue delta and turns its agent list into AppListEntry rows. Verify works
 * in a fixed order: crypto initialisation, then a strict parse of the envelope, then decoding the
 * signature and checking it with Ed25519 over the payload's Base64 text. Only after that does it
 * decode and parse the payload, compare its version with the last accepted one, and test its
 * validity window against the caller's clock. ParseObject, Member and the string helpers serve
 * both parses, and ReadAgents reads the rows leniently once everything else has passed. The only
 * shared state is the process-wide libsodium initialisation result.
 */
#include "core/applist_delta_verifier.h"

#include <sodium.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include <rapidjson/document.h>

#include "core/base64.h"

namespace keelstone::applist {

namespace {

std::once_flag sodium_initialized;
int sodium_init_result = -1;

// libsodium must not be used after a failed initialisation, so its result is kept and checked.
int InitSodiumOnce() {
  // call_once runs sodium_init once across all threads; later calls reuse its result, including a
  // failed one, so every Verify then refuses.
  std::call_once(sodium_initialized, [] { sodium_init_result = sodium_init(); });
  return sodium_init_result;
}

// Strict JSON: a leading UTF-8 byte-order mark is skipped, nothing but white space may follow the
// root value; the root must be an object.
bool ParseObject(const std::string& text, rapidjson::Document& ret_document) {
  size_t start = 0;
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  // The reader takes a NUL byte for the end of its input, so one in the text would hide whatever
  // follows it; raw NUL is no JSON anywhere.
  if (std::memchr(text.data() + start, '\0', text.size() - start) != nullptr) return false;
  // The envelope is read before its signature is checked: the iterative parser keeps deeply
  // nested input off the call stack.
  ret_document.Parse<rapidjson::kParseIterativeFlag>(text.data() + start, text.size() - start);
  // A root that parses but is an array or a scalar fails here.
  return !ret_document.HasParseError() && ret_document.IsObject();
}

const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
  const auto it = object.FindMember(name);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

std::string StringOf(const rapidjson::Value& value) {
  return std::string(value.GetString(), value.GetStringLength());
}

std::string StringMember(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = Member(object, name);
  return value != nullptr && value->IsString() ? StringOf(*value) : std::string();
}

std::vector<AppListEntry> ReadAgents(const rapidjson::Value& payload) {
  std::vector<AppListEntry> rows;
  const rapidjson::Value* agents = Member(payload, "agents");
  if (agents == nullptr || !agents->IsArray()) return rows;
  for (const auto& element : agents->GetArray()) {
    // Elements that are not objects, and rows without a string name, are skipped without failing
    // the delta.
    if (!element.IsObject()) continue;
    const rapidjson::Value* name = Member(element, "name");
    if (name == nullptr || !name->IsString()) continue;
    AppListEntry row;
    row.name = StringOf(*name);
    row.source = AppListSource::vendor;
    const rapidjson::Value* enabled = Member(element, "enabled");
    row.enabled = enabled != nullptr && enabled->IsBool() ? enabled->GetBool() : true;
    const rapidjson::Value* block = Member(element, "block");
    row.block = block != nullptr && block->IsBool() ? block->GetBool() : false;
    const rapidjson::Value* display_name = Member(element, "display_name");
    if (display_name != nullptr && display_name->IsString()) row.display_name = StringOf(*display_name);

    const rapidjson::Value* macos = Member(element, "macos");
    const rapidjson::Value* windows = Member(element, "windows");
    const rapidjson::Value* linux_block = Member(element, "linux");
    if (macos == nullptr && windows == nullptr && linux_block == nullptr) {
      // A row that names no platform applies to every platform.
      row.macos = MacosBlock{};
      row.windows = WindowsBlock{};
      row.linux = LinuxBlock{};
    } else {
      // Once any platform key is present, only the platforms given as objects are set. A key with
      // another value, such as "macos": true, leaves that platform unset, and if all present keys
      // are like that, the row applies to no platform.
      if (macos != nullptr && macos->IsObject()) {
        row.macos = MacosBlock{StringMember(*macos, "team_id"), StringMember(*macos, "signing_id")};
      }
      if (windows != nullptr && windows->IsObject()) {
        row.windows = WindowsBlock{StringMember(*windows, "authenticode_subject"),
                                   StringMember(*windows, "signer_thumbprint"), StringMember(*windows, "product_name")};
      }
      if (linux_block != nullptr && linux_block->IsObject()) row.linux = LinuxBlock{};
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Only the status is set; version stays 0 and agents stays empty, as DeltaVerifyResult's field
// comments require for every status but kOk.
DeltaVerifyResult Failed(DeltaVerifyStatus status) {
  DeltaVerifyResult result;
  result.status = status;
  return result;
}

}  // namespace

ApplistDeltaVerifier::ApplistDeltaVerifier(const std::string& public_key) : public_key_(public_key) {}

ApplistDeltaVerifier::ApplistDeltaVerifier(const std::string& public_key, int (*crypto_init)())
    : public_key_(public_key), crypto_init_(crypto_init) {}

bool ApplistDeltaVerifier::ParseIso8601(const std::string& text, int64_t& ret_seconds) {
  struct tm parts;
  memset(&parts, 0, sizeof parts);
  // strptime must consume the whole text, so trailing characters such as a fractional second or a
  // zone offset fail the check below.
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  if (end == nullptr || end != text.c_str() + text.size()) return false;
  const int year = parts.tm_year + 1900;
  if (year < 1970 || year > 2100) return false;
  if (parts.tm_mon < 0 || parts.tm_mon > 11) return false;
  if (parts.tm_mday < 1 || parts.tm_mday > 31) return false;
  if (parts.tm_hour < 0 || parts.tm_hour > 23) return false;
  if (parts.tm_min < 0 || parts.tm_min > 59) return false;
  // A seconds value of 60 is accepted for a leap second; timegm carries it into the next minute,
  // so 23:59:60 gives the same value as 00:00:00 of the next day.
  if (parts.tm_sec < 0 || parts.tm_sec > 60) return false;
  ret_seconds = static_cast<int64_t>(timegm(&parts));
  return true;
}

DeltaVerifyResult ApplistDeltaVerifier::Verify(const std::string& envelope, int64_t now_seconds,
                                               int32_t last_accepted_version) const {
  // An initialiser passed to the constructor is called on every Verify; without one, the
  // process-wide libsodium result is used. Any negative value reports kBadSignature before the
  // envelope is read.
  const int init = crypto_init_ != nullptr ? crypto_init_() : InitSodiumOnce();
  if (init < 0) return Failed(DeltaVerifyStatus::kBadSignature);

  rapidjson::Document outer;
  if (!ParseObject(envelope, outer)) return Failed(DeltaVerifyStatus::kMalformed);
  const rapidjson::Value* payload_value = Member(outer, "payload");
  const rapidjson::Value* signature_value = Member(outer, "ed25519_signature");
  if (payload_value == nullptr || !payload_value->IsString() || signature_value == nullptr ||
      !signature_value->IsString()) {
    return Failed(DeltaVerifyStatus::kMalformed);
  }
  const std::string payload_text = StringOf(*payload_value);
  std::string signature;
  // A signature that is not strict Base64 counts as malformed, not as a bad signature.
  if (!base64::Decode(StringOf(*signature_value), signature)) return Failed(DeltaVerifyStatus::kMalformed);

  // The lengths are checked first because crypto_sign_verify_detached reads exactly
  // crypto_sign_BYTES of signature and crypto_sign_PUBLICKEYBYTES of key.
  if (signature.size() != crypto_sign_BYTES || public_key_.size() != crypto_sign_PUBLICKEYBYTES) {
    return Failed(DeltaVerifyStatus::kBadSignature);
  }
  // What is signed is the Base64 text exactly as it stands in the envelope.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(payload_text.data()), payload_text.size(),
                                  reinterpret_cast<const unsigned char*>(public_key_.data())) != 0) {
    return Failed(DeltaVerifyStatus::kBadSignature);
  }

  std::string payload_json;
  // The payload is decoded and parsed only after the signature holds.
  if (!base64::Decode(payload_text, payload_json)) return Failed(DeltaVerifyStatus::kMalformed);
  rapidjson::Document payload;
  if (!ParseObject(payload_json, payload)) return Failed(DeltaVerifyStatus::kMalformed);

  const rapidjson::Value* version = Member(payload, "version");
  if (version == nullptr || !version->IsInt()) return Failed(DeltaVerifyStatus::kMalformed);
  // Equal versions are refused too: with last_accepted_version 7, version 7 gives kNotNewer and 8
  // passes. This check comes before the time window, so an old delta that has also expired reports
  // kNotNewer.
  if (version->GetInt() <= last_accepted_version) return Failed(DeltaVerifyStatus::kNotNewer);

  const rapidjson::Value* not_before_value = Member(payload, "not_before");
  const rapidjson::Value* not_after_value = Member(payload, "not_after");
  if (not_before_value == nullptr || !not_before_value->IsString() || not_after_value == nullptr ||
      !not_after_value->IsString()) {
    return Failed(DeltaVerifyStatus::kMalformed);
  }
  int64_t not_before = 0;
  int64_t not_after = 0;
  if (!ParseIso8601(StringOf(*not_before_value), not_before) || !ParseIso8601(StringOf(*not_after_value), not_after)) {
    return Failed(DeltaVerifyStatus::kMalformed);
  }
  // Both ends are inclusive, so a now equal to not_before or to not_after is accepted; a window
  // whose not_before lies after not_after accepts no time.
  if (now_seconds < not_before || now_seconds > not_after) return Failed(DeltaVerifyStatus::kOutsideWindow);

  DeltaVerifyResult result;
  result.status = DeltaVerifyStatus::kOk;
  result.version = version->GetInt();
  result.agents = ReadAgents(payload);
  return result;
}

}  // namespace keelstone::applist
