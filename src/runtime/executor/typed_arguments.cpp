#include "runtime/executor/typed_arguments.hpp"

#include <string_view>

#include "platform/json/reader.hpp"
#include "platform/text/whitespace.hpp"

namespace kelo::runtime {

namespace {

// The value `text` stands for as `type`, none when it reads as no such value.
std::optional<json::Value> read_as(std::string_view type, std::string_view text) {
  if (type == "boolean") {
    if (text == "true" || text == "True") return json::Value(true);
    if (text == "false" || text == "False") return json::Value(false);
    return std::nullopt;
  }
  auto v = json::parse(text::trim(text));
  if (!v) return std::nullopt;
  const bool fits = (type == "integer" && v->is_integer()) || (type == "number" && v->is_number()) ||
                    (type == "array" && v->is_array()) || (type == "object" && v->is_object());
  if (!fits) return std::nullopt;
  return std::move(*v);
}

bool converts_to(std::string_view type) {
  for (std::string_view t : {"integer", "number", "boolean", "array", "object"})
    if (t == type) return true;
  return false;
}

}  // namespace

std::optional<ArgumentMismatch> type_arguments(json::Value& args, const json::Value& parameters) {
  json::Value::Object* members = args.as_object();
  const json::Value* properties = parameters.find("properties");
  if (members == nullptr || properties == nullptr || !properties->is_object()) return std::nullopt;
  for (auto& [name, value] : *members) {
    const std::string* text = value.as_string();
    const json::Value* schema = properties->find(name);
    const json::Value* type = schema != nullptr ? schema->find("type") : nullptr;
    const std::string* declared = type != nullptr ? type->as_string() : nullptr;
    if (text == nullptr || declared == nullptr || !converts_to(*declared)) continue;
    auto typed = read_as(*declared, *text);
    if (!typed) return ArgumentMismatch{name, *declared, *text};
    value = std::move(*typed);
  }
  return std::nullopt;
}

}  // namespace kelo::runtime
