// Decoders of scalar values (text, booleans, unsigned integers), text maps and closed-set names, with their schemas.
#include "config/decode.hpp"

#include <fmt/format.h>

#include <limits>

#include "config/decode_support.hpp"
#include "platform/yaml/scalar.hpp"

namespace kelo::config {

using yaml::EventType;
using detail::type_schema;

namespace {

// Any scalar's text is accepted unless the reader is core-typed. In that case only scalars that
// type as String pass, so a plain `5` or `true` is an invalid type naming `expecting`.
Decoder<std::string> text_like(std::string expecting) {
  Decoder<std::string> d;
  d.expecting = expecting;
  d.schema = [](SchemaGenerator&) { return type_schema("string"); };
  d.to_json = [](const std::string& s) { return json::Value(s); };
  d.read = [expecting](Reader& r, std::size_t i) -> Decoded<std::string> {
    auto ev = r.event(i);
    if (!ev) return std::unexpected(ev.error());
    const yaml::Event& e = **ev;
    if (e.type != EventType::Scalar) return std::unexpected(invalid_type(describe(e, r.core_typed()), expecting));
    if (r.core_typed() && yaml::type_scalar(e).type != yaml::CoreType::String)
      return std::unexpected(invalid_type(describe(e, true), expecting));
    return e.value;
  };
  return d;
}

// An untagged scalar counts only in plain style, so a quoted "5" is not an int. A tagged one
// counts only with the exact tag:yaml.org,2002:<core> tag. Whether the text actually parses is
// left to the caller.
bool typed_scalar_of(const yaml::Event& e, std::string_view core) {
  if (e.type != EventType::Scalar) return false;
  if (e.tag.empty()) return e.style == yaml::ScalarStyle::Plain;
  return e.tag == fmt::format("tag:yaml.org,2002:{}", core);
}

// Shared by u64, usize and u32. max is the largest accepted value and format is the schema's
// format word.
Decoder<std::uint64_t> unsigned_int(std::string name, std::uint64_t max, const char* format) {
  Decoder<std::uint64_t> d;
  d.expecting = name;
  d.schema = [format](SchemaGenerator&) { return unsigned_schema(format); };
  d.to_json = [](const std::uint64_t& n) { return json::Value(n); };
  d.read = [name, max](Reader& r, std::size_t i) -> Decoded<std::uint64_t> {
    auto ev = r.event(i);
    if (!ev) return std::unexpected(ev.error());
    const yaml::Event& e = **ev;
    if (typed_scalar_of(e, "int")) {
      if (auto n = yaml::parse_integer(e.value)) {
        // A negative integer is an invalid value in core-typed mode but an invalid type otherwise.
        if (n->negative) {
          if (r.core_typed()) return std::unexpected(invalid_value(describe(e, true), name));
          return std::unexpected(invalid_type(describe(e, false), name));
        }
        // A value above max, or one too large to parse, is an invalid value. An overflowing number
        // is described by its source text because it has no magnitude. For u32, `4294967296` gives
        // "invalid value: integer `4294967296`, expected u32".
        if (n->overflow || n->magnitude > max)
          return std::unexpected(invalid_value(
              n->overflow ? fmt::format("integer `{}`", n->text) : fmt::format("integer `{}`", n->magnitude), name));
        return n->magnitude;
      }
    }
    // Non-plain or wrongly tagged scalars, text that does not parse as an integer, and collections
    // all end here.
    return std::unexpected(invalid_type(describe(e, r.core_typed()), name));
  };
  return d;
}

}  // namespace

Decoder<std::string> text() { return text_like("a string"); }
Decoder<std::string> path_text() { return text_like("path string"); }

Decoder<bool> boolean() {
  Decoder<bool> d;
  d.expecting = "a boolean";
  d.schema = [](SchemaGenerator&) { return type_schema("boolean"); };
  d.to_json = [](const bool& b) { return json::Value(b); };
  d.read = [](Reader& r, std::size_t i) -> Decoded<bool> {
    auto ev = r.event(i);
    if (!ev) return std::unexpected(ev.error());
    const yaml::Event& e = **ev;
    // Only a plain untagged or !!bool scalar whose text bool_word recognises passes. A quoted
    // "true" is a type error.
    if (typed_scalar_of(e, "bool"))
      if (auto b = yaml::bool_word(e.value)) return *b;
    return std::unexpected(invalid_type(describe(e, r.core_typed()), "a boolean"));
  };
  return d;
}

Decoder<std::uint64_t> u64() { return unsigned_int("u64", std::numeric_limits<std::uint64_t>::max(), "uint64"); }
Decoder<std::uint64_t> usize() { return unsigned_int("usize", std::numeric_limits<std::uint64_t>::max(), "uint"); }
Decoder<std::uint32_t> u32() {
  // The 32-bit max is enforced inside unsigned_int, so the narrowing cast never truncates.
  return map_to<std::uint64_t, std::uint32_t>(
      unsigned_int("u32", std::numeric_limits<std::uint32_t>::max(), "uint32"),
      [](std::uint64_t v) { return static_cast<std::uint32_t>(v); },
      [](const std::uint32_t& v) { return json::Value(v); });
}

Decoder<std::map<std::string, std::string>> text_map() {
  Decoder<std::map<std::string, std::string>> d;
  d.expecting = "a map";
  d.schema = [](SchemaGenerator&) {
    json::Value v = type_schema("object");
    v.set("additionalProperties", type_schema("string"));
    return v;
  };
  d.to_json = [](const std::map<std::string, std::string>& m) {
    json::Value v = json::Value::object();
    for (const auto& [k, val] : m) v.set(k, val);
    return v;
  };
  d.read = [](Reader& r, std::size_t i) -> Decoded<std::map<std::string, std::string>> {
    auto ev = r.event(i);
    if (!ev) return std::unexpected(ev.error());
    const yaml::Event& e = **ev;
    std::map<std::string, std::string> out;
    // An empty plain untagged scalar, such as a key with nothing after it, reads as an empty map
    // unless the reader is core-typed.
    if (e.is_plain_untagged_empty() && !r.core_typed()) return out;
    if (e.type != EventType::MappingStart) return std::unexpected(invalid_type(describe(e, r.core_typed()), "a map"));
    Decoder<std::string> t = text();
    auto res = r.entries(i, [&](std::size_t k, std::size_t v) -> Decoded<void> {
      auto key = r.read(t, k);
      if (!key) return std::unexpected(std::move(key.error()));
      // The key sits on the reader's path only while the value is read. Value errors therefore
      // carry the key in their path, while key errors report the map's own path.
      r.push_key(*key);
      auto val = r.read(t, v);
      r.pop();
      if (!val) return std::unexpected(std::move(val.error()));
      // A repeated key overwrites the earlier value.
      out.insert_or_assign(std::move(*key), std::move(*val));
      return {};
    });
    if (!res) return std::unexpected(std::move(res.error()));
    return out;
  };
  return d;
}

// With no per-name descriptions, the result is a single string enum. Otherwise it is a oneOf: the
// undescribed names grouped into one enum first, then one single-value enum per described name
// carrying its description. For names {a, b, c} with only b described, the result is [enum {a, c},
// enum {b} with its description]. descriptions is indexed alongside names.
json::Value closed_set_schema(const std::vector<std::string_view>& names, const std::vector<std::string_view>& descriptions,
                              std::string_view description) {
  auto member = [](std::vector<std::string_view> values, std::string_view desc) {
    json::Value v = type_schema("string");
    json::Value e = json::Value::array();
    for (auto n : values) e.push(std::string(n));
    v.set("enum", std::move(e));
    if (!desc.empty()) v.set("description", std::string(desc));
    return v;
  };
  bool any_described = false;
  for (auto d : descriptions) any_described |= !d.empty();
  if (!any_described) return member(names, description);
  json::Value one_of = json::Value::array();
  std::vector<std::string_view> plain;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (descriptions[i].empty()) plain.push_back(names[i]);
  if (!plain.empty()) one_of.push(member(plain, {}));
  for (std::size_t i = 0; i < names.size(); ++i)
    if (!descriptions[i].empty()) one_of.push(member({names[i]}, descriptions[i]));
  json::Value v = json::Value::object();
  v.set("oneOf", std::move(one_of));
  if (!description.empty()) v.set("description", std::string(description));
  return v;
}

// Reads a name either from a local tag or from an untagged scalar's text. A tagged value must be a
// plain scalar that is_null_word accepts. Tagged collections and other content are rejected as
// "unit variant", and untagged collections ask for a tag starting with '!'.
Decoded<std::string> closed_set_name(Reader& r, std::size_t i) {
  auto ev = r.event(i);
  if (!ev) return std::unexpected(ev.error());
  const yaml::Event& e = **ev;
  if (yaml::is_local_tag(e.tag)) {
    // The name is the tag text after its first character.
    std::string name = e.tag.substr(1);
    if (e.type == EventType::Scalar) {
      if (e.style == yaml::ScalarStyle::Plain && yaml::is_null_word(e.value)) return name;
      return std::unexpected(invalid_type(describe(e, r.core_typed()), "unit variant"));
    }
    return std::unexpected(invalid_type(describe(e, r.core_typed()), "unit variant"));
  }
  // Without a tag, any scalar style is accepted and its text is returned unchecked against the
  // set.
  if (e.type == EventType::Scalar) return e.value;
  return std::unexpected(invalid_type(describe(e, r.core_typed()), "a YAML tag starting with '!'"));
}

}  // namespace kelo::config
