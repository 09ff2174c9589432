#include "service/rulelib/canonical_rule_json.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace keelstone::rule_library {

std::string CanonicalRuleJson(const std::string& text) {
  rapidjson::Document doc;
  // Iterative, so a deeply nested text costs no call stack while it is read.
  doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str());
  if (doc.HasParseError() || !doc.IsObject()) return text;
  // RemoveMember moves the last member into the removed one's place; the comparison relies on
  // both sides being rearranged the same way.
  doc.RemoveMember("enabled");
  doc.RemoveMember("source");
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace keelstone::rule_library
