#include "config/decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "platform/text/quote.hpp"
#include "platform/yaml/scalar.hpp"

namespace kelo::config {

using yaml::EventType;

Reader::Reader(const yaml::Document& doc, bool core_typed)
    : doc_(doc), core_typed_(core_typed), alias_limit_(kAliasFactor * std::max<std::size_t>(1, doc.event_count())) {}

DecodeError Reader::truncated() const {
  if (doc_.error) return DecodeError::syntax(*doc_.error);
  return DecodeError::custom(std::string(kEof));
}

Decoded<const yaml::Event*> Reader::event(std::size_t i) const {
  if (i >= doc_.events.size()) return std::unexpected(truncated());
  return &doc_.events[i];
}

std::size_t Reader::end_of(std::size_t i) const {
  if (i >= doc_.events.size()) return yaml::npos;
  const auto& e = doc_.events[i];
  if (e.type == EventType::SequenceStart || e.type == EventType::MappingStart) return e.link;
  return i;
}

Decoded<std::size_t> Reader::resolve(std::size_t i) {
  auto ev = event(i);
  if (!ev) return std::unexpected(ev.error());
  if ((*ev)->type != EventType::Alias) return i;
  if ((*ev)->link == yaml::npos) {
    DecodeError e = DecodeError::custom(std::string(kUnknownAnchor));
    position(e, i);
    return std::unexpected(std::move(e));
  }
  if (++alias_uses_ > alias_limit_) {
    DecodeError e = DecodeError::custom(std::string(kRepetitionLimit));
    position(e, i);
    return std::unexpected(std::move(e));
  }
  return (*ev)->link;
}

void Reader::position(DecodeError& e, std::size_t i) const {
  if (e.positioned() || e.take_deferral()) return;
  yaml::Mark m = i < doc_.events.size() ? doc_.events[i].start : doc_.start;
  e.set_position(path_, m);
}

void Reader::note_unknown_key(std::string key, std::size_t key_node, const std::vector<std::string_view>& known) {
  // The key's own mark: for an alias standing as the key, where the alias is written.
  note_unknown_key(std::move(key), key_node < doc_.events.size() ? doc_.events[key_node].start : doc_.start, known);
}

void Reader::note_unknown_key(std::string key, const yaml::Mark& mark, const std::vector<std::string_view>& known) {
  auto suggestion = closest_key(key, known);
  unknown_.push_back(UnknownKey{path_, std::move(key), mark, std::move(suggestion)});
}

void Reader::adopt_unknown_keys(std::vector<UnknownKey> keys) {
  for (auto& k : keys) {
    k.where.insert(k.where.begin(), path_.begin(), path_.end());
    unknown_.push_back(std::move(k));
  }
}

Decoded<void> Reader::enter(std::size_t i) {
  if (++depth_ > kMaxDepth) {
    --depth_;
    DecodeError e = DecodeError::custom(std::string(kRecursionLimit));
    position(e, i);
    return std::unexpected(std::move(e));
  }
  return {};
}

Decoded<void> Reader::entries(std::size_t map, const std::function<Decoded<void>(std::size_t, std::size_t)>& f) {
  if (auto en = enter(map); !en) return en;
  std::size_t j = map + 1;
  for (;;) {
    auto ev = event(j);
    if (!ev) {
      leave();
      return std::unexpected(ev.error());
    }
    if ((*ev)->type == EventType::MappingEnd) break;
    std::size_t key_end = end_of(j);
    std::size_t value = key_end == yaml::npos ? yaml::npos : key_end + 1;
    if (auto r = f(j, value); !r) {
      leave();
      return r;
    }
    std::size_t value_end = end_of(value);
    if (value_end == yaml::npos) {
      leave();
      return std::unexpected(truncated());
    }
    j = value_end + 1;
  }
  leave();
  return {};
}

Decoded<void> Reader::items(std::size_t seq, const std::function<Decoded<void>(std::size_t, std::size_t)>& f) {
  if (auto en = enter(seq); !en) return en;
  std::size_t j = seq + 1;
  for (std::size_t pos = 0;; ++pos) {
    auto ev = event(j);
    if (!ev) {
      leave();
      return std::unexpected(ev.error());
    }
    if ((*ev)->type == EventType::SequenceEnd) break;
    if (auto r = f(pos, j); !r) {
      leave();
      return r;
    }
    std::size_t end = end_of(j);
    if (end == yaml::npos) {
      leave();
      return std::unexpected(truncated());
    }
    j = end + 1;
  }
  leave();
  return {};
}

Decoded<void> Reader::skip(std::size_t i) {
  auto r = resolve(i);
  if (!r) return std::unexpected(std::move(r.error()));
  auto ev = event(*r);
  if (!ev) return std::unexpected(ev.error());
  switch ((*ev)->type) {
    case EventType::MappingStart:
      return entries(*r, [&](std::size_t k, std::size_t v) -> Decoded<void> {
        if (auto s = skip(k); !s) return s;
        return skip(v);
      });
    case EventType::SequenceStart:
      return items(*r, [&](std::size_t, std::size_t v) { return skip(v); });
    default: return {};
  }
}

std::string describe(const yaml::Event& e, bool core_typed) {
  (void)core_typed;
  switch (e.type) {
    case EventType::SequenceStart: return "sequence";
    case EventType::MappingStart: return "map";
    default: break;
  }
  yaml::Typed t = yaml::type_scalar(e);
  switch (t.type) {
    case yaml::CoreType::Null: return "unit value";
    case yaml::CoreType::Bool: return t.boolean ? "boolean `true`" : "boolean `false`";
    case yaml::CoreType::Int: {
      if (t.integer.overflow) return fmt::format("integer `{}`", t.integer.text);
      return fmt::format("integer `{}{}`", t.integer.negative ? "-" : "", t.integer.magnitude);
    }
    case yaml::CoreType::Float: return fmt::format("floating point `{}`", float_found(t.number));
    case yaml::CoreType::String: break;
  }
  return "string " + text::quote(e.value);
}

Decoded<bool> is_null_form(Reader& r, std::size_t i) {
  auto ev = r.event(i);
  if (!ev) return std::unexpected(ev.error());
  const yaml::Event& e = **ev;
  if (e.type != EventType::Scalar) return false;
  if (e.tag == "tag:yaml.org,2002:null") {
    if (e.value == "~" || e.value == "null" || e.value == "Null" || e.value == "NULL") return true;
    return std::unexpected(invalid_value(describe(e, r.core_typed()), "null"));
  }
  if (!e.tag.empty() || e.style != yaml::ScalarStyle::Plain) return false;
  return yaml::is_null_word(e.value);
}

namespace {

json::Value type_schema(const char* type) {
  json::Value v = json::Value::object();
  v.set("type", type);
  return v;
}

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

bool typed_scalar_of(const yaml::Event& e, std::string_view core) {
  if (e.type != EventType::Scalar) return false;
  if (e.tag.empty()) return e.style == yaml::ScalarStyle::Plain;
  return e.tag == fmt::format("tag:yaml.org,2002:{}", core);
}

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
        if (n->negative) {
          if (r.core_typed()) return std::unexpected(invalid_value(describe(e, true), name));
          return std::unexpected(invalid_type(describe(e, false), name));
        }
        if (n->overflow || n->magnitude > max)
          return std::unexpected(invalid_value(
              n->overflow ? fmt::format("integer `{}`", n->text) : fmt::format("integer `{}`", n->magnitude), name));
        return n->magnitude;
      }
    }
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
    if (typed_scalar_of(e, "bool"))
      if (auto b = yaml::bool_word(e.value)) return *b;
    return std::unexpected(invalid_type(describe(e, r.core_typed()), "a boolean"));
  };
  return d;
}

Decoder<std::uint64_t> u64() { return unsigned_int("u64", std::numeric_limits<std::uint64_t>::max(), "uint64"); }
Decoder<std::uint64_t> usize() { return unsigned_int("usize", std::numeric_limits<std::uint64_t>::max(), "uint"); }
Decoder<std::uint32_t> u32() {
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
    if (e.is_plain_untagged_empty() && !r.core_typed()) return out;
    if (e.type != EventType::MappingStart) return std::unexpected(invalid_type(describe(e, r.core_typed()), "a map"));
    Decoder<std::string> t = text();
    auto res = r.entries(i, [&](std::size_t k, std::size_t v) -> Decoded<void> {
      auto key = r.read(t, k);
      if (!key) return std::unexpected(std::move(key.error()));
      r.push_key(*key);
      auto val = r.read(t, v);
      r.pop();
      if (!val) return std::unexpected(std::move(val.error()));
      out.insert_or_assign(std::move(*key), std::move(*val));
      return {};
    });
    if (!res) return std::unexpected(std::move(res.error()));
    return out;
  };
  return d;
}

namespace {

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
  yaml::Typed t = yaml::type_scalar(e);
  switch (t.type) {
    case yaml::CoreType::Null: return json::Value();
    case yaml::CoreType::Bool: return json::Value(t.boolean);
    case yaml::CoreType::Int:
      if (t.integer.overflow) return json::Value(std::strtod(t.integer.text.c_str(), nullptr));
      if (t.integer.negative) return json::Value(-static_cast<std::int64_t>(t.integer.magnitude - 1) - 1);
      return json::Value(t.integer.magnitude);
    case yaml::CoreType::Float: return json::Value(t.number);
    case yaml::CoreType::String: break;
  }
  return json::Value(e.value);
}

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
  if (!e.tag.empty() && !yaml::is_core_tag(e.tag)) v = yaml::Value::tagged(e.tag, std::move(v), e.start);
  return v;
}

Decoder<yaml::Value> raw_value() {
  Decoder<yaml::Value> d;
  d.expecting = "any YAML value";
  d.schema = [](SchemaGenerator&) { return json::Value(true); };
  d.read = [](Reader& r, std::size_t i) { return build_value(r, i, true); };
  return d;
}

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
    auto& arr = *req.as_array();
    std::sort(arr.begin(), arr.end(), [](const json::Value& a, const json::Value& b) { return *a.as_string() < *b.as_string(); });
    one_of.push(std::move(m));
  }
  json::Value v = json::Value::object();
  v.set("oneOf", std::move(one_of));
  if (!description.empty()) v.set("description", std::string(description));
  return v;
}

Decoded<std::string> closed_set_name(Reader& r, std::size_t i) {
  auto ev = r.event(i);
  if (!ev) return std::unexpected(ev.error());
  const yaml::Event& e = **ev;
  if (yaml::is_local_tag(e.tag)) {
    std::string name = e.tag.substr(1);
    if (e.type == EventType::Scalar) {
      if (e.style == yaml::ScalarStyle::Plain && yaml::is_null_word(e.value)) return name;
      return std::unexpected(invalid_type(describe(e, r.core_typed()), "unit variant"));
    }
    return std::unexpected(invalid_type(describe(e, r.core_typed()), "unit variant"));
  }
  if (e.type == EventType::Scalar) return e.value;
  return std::unexpected(invalid_type(describe(e, r.core_typed()), "a YAML tag starting with '!'"));
}

namespace {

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

Decoded<std::size_t> match_key(Reader& r, std::size_t key, const std::vector<std::string_view>& names,
                               std::string& key_text) {
  auto kr = r.resolve(key);
  if (!kr) return std::unexpected(std::move(kr.error()));
  auto ev = r.event(*kr);
  if (!ev) return std::unexpected(ev.error());
  const yaml::Event& e = **ev;
  if (e.type != EventType::Scalar)
    return std::unexpected(r.at(invalid_type(describe(e, r.core_typed()), "field identifier"), *kr));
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
      auto key = build_value(r, k, false);
      if (!key) return std::unexpected(std::move(key.error()));
      if (key->is_string() && key->text() == tag_key) {
        if (have_tag) return std::unexpected(duplicate_field(tag_key));
        return read_tag(v);
      }
      auto val = build_value(r, v, false);
      if (!val) return std::unexpected(std::move(val.error()));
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

struct DocumentSource::Impl {
  // Reading stops below the nesting limit: the decoder fails there before it would read further.
  explicit Impl(std::string_view text) : parser(text, kMaxDepth + 1) {}
  yaml::Parser parser;
};

DocumentSource::DocumentSource(std::string_view text) : impl(std::make_unique<Impl>(text)) {
  auto d = impl->parser.next_document();
  if (d) first = std::move(*d);
  if (first.events.empty() && !first.error) {
    yaml::Event e;
    e.type = EventType::Scalar;
    e.start = first.start;
    e.link = 0;
    first.events.push_back(std::move(e));
  }
}

DocumentSource::~DocumentSource() = default;

Decoded<void> DocumentSource::finish() {
  if (first.error) return std::unexpected(DecodeError::syntax(*first.error));
  if (impl->parser.next_document()) {
    DecodeError e = DecodeError::custom(std::string(kMultipleDocuments));
    e.set_position({}, yaml::Mark{});
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace detail

}  // namespace kelo::config
