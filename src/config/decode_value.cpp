// Decoders that keep a node whole: any value as JSON, and any value as YAML (raw plugin sections, step args).
#include "config/decode.hpp"

#include <cstdlib>
#include <unordered_set>

#include "platform/text/quote.hpp"
#include "platform/yaml/scalar.hpp"

namespace kelo::config {

using yaml::EventType;

namespace {

// Resolves the node, then converts it recursively. Sequence indexes and mapping keys are pushed
// onto the reader's path while their values are read. Mapping keys must be scalars, and their raw
// text is used whatever their type, so `1: x` gives key "1" and a later equal key replaces the
// earlier one.
Decoded<json::Value> build_json(Reader& r, std::size_t idx) {
  auto res = r.resolve(idx);
  if (!res) return std::unexpected(std::move(res.error()));
  std::size_t i = *res;
  auto ev = r.event(i);
  if (!ev) return std::unexpected(ev.error());
  const yaml::Event& e = **ev;
  if (e.type == EventType::SequenceStart) {
    json::Value::Array arr;
    auto it = r.items(i, [&](std::size_t pos, std::size_t v) -> Decoded<void> {
      r.push_index(pos);
      auto item = build_json(r, v);
      r.pop();
      if (!item) return std::unexpected(std::move(item.error()));
      arr.push_back(std::move(*item));
      return {};
    });
    if (!it) return std::unexpected(std::move(it.error()));
    return json::Value(std::move(arr));
  }
  if (e.type == EventType::MappingStart) {
    json::Value::Object obj;
    auto it = r.entries(i, [&](std::size_t k, std::size_t v) -> Decoded<void> {
      auto kr = r.resolve(k);
      if (!kr) return std::unexpected(std::move(kr.error()));
      auto kev = r.event(*kr);
      if (!kev) return std::unexpected(kev.error());
      if ((*kev)->type != EventType::Scalar)
        return std::unexpected(r.at(invalid_type(describe(**kev, r.core_typed()), "a string key"), *kr));
      std::string key = (*kev)->value;
      r.push_key(key);
      auto val = build_json(r, v);
      r.pop();
      if (!val) return std::unexpected(std::move(val.error()));
      obj.insert_or_assign(std::move(key), std::move(*val));
      return {};
    });
    if (!it) return std::unexpected(std::move(it.error()));
    return json::Value(std::move(obj));
  }
  // Scalars convert by their core type.
  yaml::Typed t = yaml::type_scalar(e);
  switch (t.type) {
    case yaml::CoreType::Null: return json::Value();
    case yaml::CoreType::Bool: return json::Value(t.boolean);
    case yaml::CoreType::Int:
      // An integer that overflows 64 bits becomes a double parsed from its source text.
      if (t.integer.overflow) return json::Value(std::strtod(t.integer.text.c_str(), nullptr));
      // Negating magnitude - 1 and then subtracting 1 reaches the minimum without overflow:
      // magnitude 9223372036854775808 gives -9223372036854775808.
      if (t.integer.negative) return json::Value(-static_cast<std::int64_t>(t.integer.magnitude - 1) - 1);
      return json::Value(t.integer.magnitude);
    case yaml::CoreType::Float: return json::Value(t.number);
    case yaml::CoreType::String: break;
  }
  return json::Value(e.value);
}

// Tags are stripped first. String keys are quoted, null keys are named, and bool or number keys
// are shown by their text. Every other kind gets a generic message.
std::string duplicate_key_text(const yaml::Value& k) {
  const yaml::Value& u = k.untagged();
  switch (u.kind()) {
    case yaml::Value::Kind::String: return "duplicate entry with key " + text::quote(u.text());
    case yaml::Value::Kind::Null: return "duplicate entry with null key";
    case yaml::Value::Kind::Bool:
    case yaml::Value::Kind::Int:
    case yaml::Value::Kind::Float: return "duplicate entry with key " + u.text();
    default: return "duplicate entry in YAML map";
  }
}

}  // namespace

Decoder<json::Value> any_json() {
  Decoder<json::Value> d;
  d.expecting = "any valid JSON value";
  d.schema = [](SchemaGenerator&) { return json::Value(true); };
  d.to_json = [](const json::Value& v) { return v; };
  d.read = [](Reader& r, std::size_t i) { return build_json(r, i); };
  return d;
}

// Builds a yaml::Value tree, resolving each node before it is read. When check_duplicates is set,
// string keys are tracked in a set and other keys are compared by equality with earlier entries. A
// duplicate error is positioned at the mapping node, not at the key.
Decoded<yaml::Value> build_value(Reader& r, std::size_t idx, bool check_duplicates) {
  auto res = r.resolve(idx);
  if (!res) return std::unexpected(std::move(res.error()));
  std::size_t i = *res;
  auto ev = r.event(i);
  if (!ev) return std::unexpected(ev.error());
  const yaml::Event& e = **ev;
  yaml::Value v;
  if (e.type == EventType::SequenceStart) {
    std::vector<yaml::Value> items;
    auto it = r.items(i, [&](std::size_t pos, std::size_t n) -> Decoded<void> {
      r.push_index(pos);
      auto item = build_value(r, n, check_duplicates);
      r.pop();
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(std::move(*item));
      return {};
    });
    if (!it) return std::unexpected(std::move(it.error()));
    v = yaml::Value::sequence(std::move(items), e.start);
  } else if (e.type == EventType::MappingStart) {
    std::vector<yaml::Value::Entry> entries;
    std::unordered_set<std::string> text_keys;
    auto it = r.entries(i, [&](std::size_t k, std::size_t n) -> Decoded<void> {
      auto key = build_value(r, k, check_duplicates);
      if (!key) return std::unexpected(std::move(key.error()));
      if (check_duplicates) {
        bool dup = false;
        if (key->is_string()) {
          dup = !text_keys.insert(key->text()).second;
        } else {
          for (const auto& [ek, _] : entries)
            if (ek == *key) dup = true;
        }
        if (dup) return std::unexpected(r.at(DecodeError::custom(duplicate_key_text(*key)), i));
      }
      // The path shows the key's untagged text.
      r.push_key(key->untagged().text());
      auto val = build_value(r, n, check_duplicates);
      r.pop();
      if (!val) return std::unexpected(std::move(val.error()));
      entries.emplace_back(std::move(*key), std::move(*val));
      return {};
    });
    if (!it) return std::unexpected(std::move(it.error()));
    v = yaml::Value::mapping(std::move(entries), e.start);
  } else {
    v = yaml::Value::scalar(e);
  }
  // A tag that is neither empty nor a core tag wraps the built node, carrying the node's start
  // mark. Core tags are not kept.
  if (!e.tag.empty() && !yaml::is_core_tag(e.tag)) v = yaml::Value::tagged(e.tag, std::move(v), e.start);
  return v;
}

// Duplicate checking is on here. This decoder sets no to_json.
Decoder<yaml::Value> raw_value() {
  Decoder<yaml::Value> d;
  d.expecting = "any YAML value";
  d.schema = [](SchemaGenerator&) { return json::Value(true); };
  d.read = [](Reader& r, std::size_t i) { return build_value(r, i, true); };
  return d;
}

}  // namespace kelo::config
