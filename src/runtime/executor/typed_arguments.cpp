#include "runtime/executor/typed_arguments.hpp"

#include <algorithm>
#include <span>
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

constexpr std::string_view kAllTypes[] = {"integer", "number", "boolean", "array", "object"};
constexpr std::string_view kScalarTypes[] = {"integer", "number", "boolean"};

bool converts_to(std::string_view type, std::span<const std::string_view> types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// Converts the texts of `args` whose parameter declares one of `types`; with `strict`, the first
// text that reads as no value of its type is returned (else it is left as it is).
std::optional<ArgumentMismatch> convert(json::Value& args, const json::Value& parameters,
                                        std::span<const std::string_view> types, bool strict) {
  json::Value::Object* members = args.as_object();
  const json::Value* properties = parameters.find("properties");
  if (members == nullptr || properties == nullptr || !properties->is_object()) return std::nullopt;
  for (auto& [name, value] : *members) {
    const std::string* text = value.as_string();
    const json::Value* schema = properties->find(name);
    const json::Value* type = schema != nullptr ? schema->find("type") : nullptr;
    const std::string* declared = type != nullptr ? type->as_string() : nullptr;
    if (text == nullptr || declared == nullptr || !converts_to(*declared, types)) continue;
    auto typed = read_as(*declared, *text);
    if (typed) {
      value = std::move(*typed);
    } else if (strict) {
      return ArgumentMismatch{name, *declared, *text};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ArgumentMismatch> type_arguments(json::Value& args, const json::Value& parameters) {
  return convert(args, parameters, kAllTypes, true);
}

void type_scalar_arguments(json::Value& args, const json::Value& parameters) {
  (void)convert(args, parameters, kScalarTypes, false);
}

}  // namespace kelo::runtime
