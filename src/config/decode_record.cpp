// The non-template parts of records and internally tagged unions: key matching, tag buffering, union schemas.
#include "config/decode.hpp"

#include <algorithm>

#include "config/decode_support.hpp"
#include "platform/yaml/scalar.hpp"

namespace kelo::config {

using yaml::EventType;
using detail::type_schema;

// Builds one object schema per variant. The variant's fragment, or an empty object when it has
// none, gets type "object", a string property named tag_key whose enum holds only that variant's
// tag, and tag_key added to its required list.
json::Value tagged_union_schema(
    SchemaGenerator& g, std::string_view tag_key, std::string_view description,
    const std::vector<std::pair<std::string_view, std::function<json::Value(SchemaGenerator&)>>>& variants) {
  json::Value one_of = json::Value::array();
  for (const auto& [tag, fragment] : variants) {
    json::Value m = fragment ? fragment(g) : json::Value::object();
    m.set("type", "object");
    json::Value tag_schema = type_schema("string");
    json::Value e = json::Value::array();
    e.push(std::string(tag));
    tag_schema.set("enum", std::move(e));
    m["properties"].set(std::string(tag_key), std::move(tag_schema));
    json::Value& req = m["required"];
    req.push(std::string(tag_key));
    // The required names are sorted so their order does not depend on where the tag key was
    // appended. The comparator assumes every entry is a string.
    auto& arr = *req.as_array();
    std::sort(arr.begin(), arr.end(), [](const json::Value& a, const json::Value& b) { return *a.as_string() < *b.as_string(); });
    one_of.push(std::move(m));
  }
  json::Value v = json::Value::object();
  v.set("oneOf", std::move(one_of));
  if (!description.empty()) v.set("description", std::string(description));
  return v;
}

namespace {

// Walks the value, its sequence items and its mapping keys and values to any depth, returning true
// at the first node that carries a tag.
bool holds_local_tag(const yaml::Value& v) {
  if (v.is_tagged()) return true;
  for (const auto& i : v.items())
    if (holds_local_tag(i)) return true;
  for (const auto& [k, val] : v.entries())
    if (holds_local_tag(k) || holds_local_tag(val)) return true;
  return false;
}

// Buffered union contents are plain YAML data; a value under a local tag cannot be read there.
DecodeError tagged_in_union() {
  return DecodeError::custom("untagged and internally tagged enums do not support enum input");
}

}  // namespace

namespace detail {

// Resolves the key node and returns the index of the matching field name. For an unknown key it
// returns yaml::npos and stores the key's text in key_text. Errors are passed through r.at with
// the resolved key index.
Decoded<std::size_t> match_key(Reader& r, std::size_t key, const std::vector<std::string_view>& names,
                               std::string& key_text) {
  auto kr = r.resolve(key);
  if (!kr) return std::unexpected(std::move(kr.error()));
  auto ev = r.event(*kr);
  if (!ev) return std::unexpected(ev.error());
  const yaml::Event& e = **ev;
  if (e.type != EventType::Scalar)
    return std::unexpected(r.at(invalid_type(describe(e, r.core_typed()), "field identifier"), *kr));
  // Under core typing, a non-negative integer key selects a field by position. With names {a, b},
  // key `1` returns 1, while key `5` or an overflowing number returns npos with key_text "5". Any
  // other core type, such as a bool or float, is a type error.
  if (r.core_typed()) {
    yaml::Typed t = yaml::type_scalar(e);
    if (t.type == yaml::CoreType::Int && !t.integer.negative) {
      if (!t.integer.overflow && t.integer.magnitude < names.size()) return static_cast<std::size_t>(t.integer.magnitude);
      key_text = e.value;
      return yaml::npos;
    }
    if (t.type != yaml::CoreType::String)
      return std::unexpected(r.at(invalid_type(describe(e, true), "field identifier"), *kr));
  }
  key_text = e.value;
  for (std::size_t n = 0; n < names.size(); ++n)
    if (names[n] == e.value) return n;
  return yaml::npos;
}

// Accepts only a mapping or sequence that has no local tag. In a mapping, the entry whose string
// key equals tag_key names the variant and every other entry is copied as plain YAML into
// out.rest. In a sequence, item 0 is the tag and later items are copied. A missing tag gives
// missing_field, a second tag key gives duplicate_field, and an unlisted tag gives
// unknown_variant.
Decoded<Buffered> buffer_tagged(Reader& r, std::size_t i, const std::string& name, const std::string& tag_key,
                                const std::vector<std::string_view>& tags) {
  auto ev = r.event(i);
  if (!ev) return std::unexpected(ev.error());
  const yaml::Event& e = **ev;
  std::string expecting = "internally tagged enum " + name;
  if ((e.type != EventType::MappingStart && e.type != EventType::SequenceStart) || yaml::is_local_tag(e.tag))
    return std::unexpected(invalid_type(describe(e, r.core_typed()), expecting));
  Buffered out;
  bool have_tag = false;
  // The tag must be a scalar without a local tag and must match one of tags. have_tag lets the
  // mapping branch detect a second tag key.
  auto read_tag = [&](std::size_t node) -> Decoded<void> {
    auto nr = r.resolve(node);
    if (!nr) return std::unexpected(std::move(nr.error()));
    auto tev = r.event(*nr);
    if (!tev) return std::unexpected(tev.error());
    if ((*tev)->type != EventType::Scalar)
      return std::unexpected(invalid_type(describe(**tev, r.core_typed()), "variant identifier"));
    if (yaml::is_local_tag((*tev)->tag)) return std::unexpected(tagged_in_union());
    out.tag = (*tev)->value;
    bool known = false;
    for (auto t : tags)
      if (t == out.tag) known = true;
    if (!known) return std::unexpected(unknown_variant(out.tag, tags));
    have_tag = true;
    return {};
  };
  if (e.type == EventType::MappingStart) {
    std::vector<yaml::Value::Entry> rest;
    auto res = r.entries(i, [&](std::size_t k, std::size_t v) -> Decoded<void> {
      // Keys and values are built without duplicate checking.
      auto key = build_value(r, k, false);
      if (!key) return std::unexpected(std::move(key.error()));
      if (key->is_string() && key->text() == tag_key) {
        if (have_tag) return std::unexpected(duplicate_field(tag_key));
        return read_tag(v);
      }
      auto val = build_value(r, v, false);
      if (!val) return std::unexpected(std::move(val.error()));
      // The check runs on the built key and value, so a tag nested at any depth is caught.
      if (holds_local_tag(*key) || holds_local_tag(*val)) return std::unexpected(tagged_in_union());
      rest.emplace_back(std::move(*key), std::move(*val));
      return {};
    });
    if (!res) return std::unexpected(std::move(res.error()));
    if (!have_tag) return std::unexpected(missing_field(tag_key));
    out.rest = yaml::Value::mapping(std::move(rest), e.start);
    return out;
  }
  std::vector<yaml::Value> rest;
  auto res = r.items(i, [&](std::size_t pos, std::size_t v) -> Decoded<void> {
    // Position 0 is always the tag. An empty sequence never calls read_tag, so it ends with
    // have_tag false and fails as a missing field.
    if (pos == 0) return read_tag(v);
    auto val = build_value(r, v, false);
    if (!val) return std::unexpected(std::move(val.error()));
    if (holds_local_tag(*val)) return std::unexpected(tagged_in_union());
    rest.push_back(std::move(*val));
    return {};
  });
  if (!res) return std::unexpected(std::move(res.error()));
  if (!have_tag) return std::unexpected(missing_field(tag_key));
  out.rest = yaml::Value::sequence(std::move(rest), e.start);
  return out;
}

}  // namespace detail

}  // namespace kelo::config
