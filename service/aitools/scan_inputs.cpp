#include "service/aitools/scan_inputs.h"

#include <toml++/toml.h>

#include <exception>
#include <utility>
#include <vector>

namespace keelstone::aitools {
namespace {

ParsedConfig Failed() {
  ParsedConfig parsed;
  parsed.error = ErrorCode::parse_error;
  return parsed;
}

ParsedConfig Succeeded(std::shared_ptr<rapidjson::Document> document) {
  ParsedConfig parsed;
  parsed.document = std::move(document);
  return parsed;
}

// Over-dotted lines (deep dotted keys) are refused before the TOML parser sees them.
bool TomlLinesWithinDotLimit(std::string_view text) {
  size_t dots = 0;
  for (char c : text) {
    if (c == '\n') {
      dots = 0;
    } else if (c == '.' && ++dots > kMaxTomlLineDots) {
      return false;
    }
  }
  return true;
}

// Walks the TOML tree with a stack of pending containers rather than by recursion. Each
// container's members are all added before any child is visited, so the rapidjson storage of a
// container never moves while pointers into it wait on the stack.
void ConvertToml(const toml::table& root, rapidjson::Document& document) {
  auto& allocator = document.GetAllocator();
  struct Pending {
    const toml::node* node;
    rapidjson::Value* dest;
  };
  std::vector<Pending> stack;
  document.SetObject();
  stack.push_back({&root, &document});
  auto set_scalar = [&](const toml::node& node, rapidjson::Value& dest) {
    if (auto s = node.as_string()) {
      const std::string& text = s->get();
      dest.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
    } else if (auto i = node.as_integer()) {
      dest.SetInt64(i->get());
    } else if (auto f = node.as_floating_point()) {
      dest.SetDouble(f->get());
    } else if (auto b = node.as_boolean()) {
      dest.SetBool(b->get());
    } else {
      dest.SetNull();  // dates, times and date-times
    }
  };
  while (!stack.empty()) {
    Pending pending = stack.back();
    stack.pop_back();
    std::vector<Pending> children;
    if (auto table = pending.node->as_table()) {
      pending.dest->SetObject();
      for (const auto& [key, child] : *table) {
        rapidjson::Value name(key.str().data(), static_cast<rapidjson::SizeType>(key.str().size()),
                              allocator);
        pending.dest->AddMember(name, rapidjson::Value(), allocator);
      }
      auto member = pending.dest->MemberBegin();
      for (const auto& entry : *table) {
        children.push_back({&entry.second, &member->value});
        ++member;
      }
    } else if (auto array = pending.node->as_array()) {
      pending.dest->SetArray();
      pending.dest->Reserve(static_cast<rapidjson::SizeType>(array->size()), allocator);
      for (size_t i = 0; i < array->size(); ++i) pending.dest->PushBack(rapidjson::Value(), allocator);
      for (size_t i = 0; i < array->size(); ++i) {
        children.push_back({array->get(i), &(*pending.dest)[static_cast<rapidjson::SizeType>(i)]});
      }
    } else {
      set_scalar(*pending.node, *pending.dest);
    }
    // Reversed, so the stack pops children in document order (only for readability when
    // debugging; the result is the same either way).
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

ParsedConfig ParseToml(std::string_view text) {
  if (!TomlLinesWithinDotLimit(text)) return Failed();
  auto document = std::make_shared<rapidjson::Document>();
  try {
#if TOML_EXCEPTIONS
    toml::table table = toml::parse(text);
    ConvertToml(table, *document);
#else
    toml::parse_result result = toml::parse(text);
    if (!result) return Failed();
    ConvertToml(result.table(), *document);
#endif
  } catch (const std::exception&) {
    // A parse error, or the parser running out of memory on hostile input: never past here.
    return Failed();
  }
  return Succeeded(std::move(document));
}

ParsedConfig ParseJson(std::string_view text, bool with_comments) {
  if (text.find('\0') != std::string_view::npos) return Failed();
  auto document = std::make_shared<rapidjson::Document>();
  // Iterative parsing: nesting depth costs heap, not stack, so "[[[[..." cannot crash the service.
  constexpr unsigned kStrict = rapidjson::kParseIterativeFlag;
  constexpr unsigned kLenient =
      rapidjson::kParseIterativeFlag | rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag;
  if (with_comments) {
    document->Parse<kLenient>(text.data(), text.size());
  } else {
    document->Parse<kStrict>(text.data(), text.size());
  }
  if (document->HasParseError() || !document->IsObject()) return Failed();
  return Succeeded(std::move(document));
}

}  // namespace

ParsedConfig ParseConfigText(std::string_view text, ConfigFormat format) {
  switch (format) {
    case ConfigFormat::json:
      return ParseJson(text, false);
    case ConfigFormat::json_with_comments:
      return ParseJson(text, true);
    case ConfigFormat::toml:
      return ParseToml(text);
  }
  return Failed();
}

}  // namespace keelstone::aitools
