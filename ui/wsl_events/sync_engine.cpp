#include "ui/wsl_events/sync_engine.h"

#include "ui/json/json.h"
#include "ui/wsl/text.h"
#include "ui/wsl/wsl.h"

namespace keelstone::ui::sync_engine {

std::string reply_error(std::string_view stderr_bytes) {
  if (wsl::text::IsValidUtf8(stderr_bytes)) {
    // JSON white space only: the reply's own text is what is trimmed.
    const std::string_view trimmed = wsl::text::TrimWhitespace(stderr_bytes);
    rapidjson::Document doc;
    std::string reason;
    if (json::Parse(trimmed, &doc, &reason) && doc.IsObject()) {
      auto error = doc.FindMember("error");
      if (error != doc.MemberEnd()) {
        if (error->value.IsString()) return std::string(error->value.GetString(), error->value.GetStringLength());
        return json::WriteCompact(error->value);
      }
      auto ok = doc.FindMember("ok");
      if (ok != doc.MemberEnd() && ok->value.IsFalse()) return std::string(trimmed);
    }
  }
  return wsl::decode_output(stderr_bytes);
}

}  // namespace keelstone::ui::sync_engine
