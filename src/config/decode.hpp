// The decoder framework of the configuration files: typed records read from YAML node events by
// descriptor tables (record, field, default, optional, list, text map, closed set, internally
// tagged union, untagged union, any JSON, raw YAML value).
//
// A `Reader` walks one buffered document (or a raw `yaml::Value` through `Value::to_document`);
// nodes are event indices. `Decoder<T>` reads one value from a node. Errors made without a
// position take the path and mark of the innermost value whose reading they leave; an error made
// `for_enclosing` (a check that runs once a value was read) skips its own value and takes the
// position of the one around it.
//
// Scalar rules: text takes any scalar as written; booleans are the six plain words; unsigned
// integers are plain (or explicitly `!!int`) non-negative integers within the width. A reader in
// core-typed mode (the buffered variants of a tagged union) accepts only values whose core-schema
// type fits: text must type as text, integers as integers.
//
// Limits: 128 nested levels (the root counted as the first), alias uses at most 100 times the
// document's node events, aliases to unknown anchors refused.
//
// Decoding a raw entry kept by `ProjectConfig` (a plugin section) later:
//   static const RecordDesc<CronConfig> desc{"CronConfig", "struct CronConfig", "…",
//                                            {req("type", &CronConfig::type, text()), ...}};
//   yaml::Document doc = entry.to_document();   // marks of project.yml are kept
//   Reader reader(doc);
//   Decoded<CronConfig> c = reader.read(record(desc), 0);
#pragma once

#include <cstddef>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/decode_error.hpp"
#include "config/schema.hpp"
#include "config/unknown_keys.hpp"
#include "platform/json/value.hpp"
#include "platform/yaml/event.hpp"
#include "platform/yaml/value.hpp"

namespace kelo::config {

inline constexpr std::size_t kMaxDepth = 128;
inline constexpr std::size_t kAliasFactor = 100;

class Reader;

template <class T>
struct Decoder {
  // The expectation text of invalid-type errors ("struct PolicyConfig", "a sequence", "u64").
  std::string expecting;
  // Reads the value from a node that is not an alias.
  std::function<Decoded<T>(Reader&, std::size_t)> read;
  // The JSON Schema of the shape, and the JSON form of a value (for schema defaults).
  std::function<json::Value(SchemaGenerator&)> schema;
  std::function<json::Value(const T&)> to_json;
};

class Reader {
public:
  explicit Reader(const yaml::Document& doc, bool core_typed = false);

  bool core_typed() const noexcept { return core_typed_; }
  const yaml::Document& document() const noexcept { return doc_; }

  // The event of node i, or the error of a document that broke off before it.
  Decoded<const yaml::Event*> event(std::size_t i) const;
  // Follows an alias to its anchored node (counting the use); other nodes are returned as they are.
  Decoded<std::size_t> resolve(std::size_t i);
  // Index of the last event of the node at i (npos when the document broke off inside it).
  std::size_t end_of(std::size_t i) const;

  // Reads a value with a decoder: resolves aliases and positions errors that have no position at
  // the node and the current path.
  template <class T>
  Decoded<T> read(const Decoder<T>& d, std::size_t i) {
    auto r = resolve(i);
    if (!r) return std::unexpected(std::move(r.error()));
    Decoded<T> v = d.read(*this, *r);
    if (!v) position(v.error(), *r);
    return v;
  }

  // Calls f(key_node, value_node) for each entry of the mapping at i, in order; f returns an error
  // to stop. Counts the mapping as one nesting level.
  Decoded<void> entries(std::size_t map, const std::function<Decoded<void>(std::size_t, std::size_t)>& f);
  // Calls f(position, item_node) for each item of the sequence at i.
  Decoded<void> items(std::size_t seq, const std::function<Decoded<void>(std::size_t, std::size_t)>& f);
  // Reads and drops the node at i, whatever its shape (limits still apply).
  Decoded<void> skip(std::size_t i);

  // Takes the keys of records that no field reads, in the order they were met (their values were
  // skipped).
  std::vector<UnknownKey> take_unknown_keys() { return std::exchange(unknown_, {}); }
  // Notes the key at node `key_node` of the record being read; `known` are the record's keys.
  void note_unknown_key(std::string key, std::size_t key_node, const std::vector<std::string_view>& known);
  // The same for a key of a value already built (`yaml::Value`) at the current path.
  void note_unknown_key(std::string key, const yaml::Mark& mark, const std::vector<std::string_view>& known);
  // Adds keys an inner reader found in a value read here: their paths continue the current path.
  void adopt_unknown_keys(std::vector<UnknownKey> keys);

  // Path of the value being read.
  void push_key(std::string key) { path_.push_back(PathSegment{std::move(key), 0, false}); }
  void push_index(std::size_t i) { path_.push_back(PathSegment{{}, i, true}); }
  void pop() { path_.pop_back(); }
  const std::vector<PathSegment>& path() const noexcept { return path_; }

  // Gives an error without a position the mark of node i and the current path (an error made for
  // the enclosing value passes this level once).
  void position(DecodeError& e, std::size_t i) const;
  // An error positioned at node i now.
  DecodeError at(DecodeError e, std::size_t i) const {
    position(e, i);
    return e;
  }

  // Enter and leave one nesting level (the node at i is a mapping or sequence).
  Decoded<void> enter(std::size_t i);
  void leave() { --depth_; }

  struct State {
    std::size_t depth, alias_uses, path_size, unknown_count;
  };
  State save() const { return State{depth_, alias_uses_, path_.size(), unknown_.size()}; }
  // Also drops the unknown keys noted since `s`: an attempt that did not read leaves none.
  void restore(const State& s) {
    depth_ = s.depth;
    alias_uses_ = s.alias_uses;
    path_.resize(s.path_size);
    unknown_.resize(s.unknown_count);
  }

private:
  DecodeError truncated() const;

  const yaml::Document& doc_;
  bool core_typed_;
  std::size_t depth_ = 0;
  std::size_t alias_uses_ = 0;
  std::size_t alias_limit_;
  std::vector<PathSegment> path_;
  std::vector<UnknownKey> unknown_;
};

// What an invalid-type error says it found at a node: "sequence", "map", "unit value",
// "boolean `true`", "integer `5`", "floating point `1.5`", `string "x"`.
std::string describe(const yaml::Event& e, bool core_typed);

// Null forms of an optional value at a resolved node: an empty plain value, `~`, `null`, `Null`,
// `NULL`, or a plain scalar tagged `!!null` with one of the four words. A `!!null` scalar with any
// other text fails with "invalid value: ..., expected null".
Decoded<bool> is_null_form(Reader& r, std::size_t i);

// ---- scalar and container decoders -------------------------------------------------------------

Decoder<std::string> text();
Decoder<std::string> path_text();
Decoder<bool> boolean();
Decoder<std::uint64_t> u64();
Decoder<std::uint64_t> usize();
Decoder<std::uint32_t> u32();
// A mapping of text keys to text values; a key given twice keeps its last value.
Decoder<std::map<std::string, std::string>> text_map();
// Any node as a JSON value (keys by their text; non-scalar keys refused).
Decoder<json::Value> any_json();
// Any node kept as a YAML value; a mapping that repeats a key (typed equality) is refused with
// "duplicate entry ...".
Decoder<yaml::Value> raw_value();
// Builds the YAML value of a node; `check_duplicates` off keeps repeated keys as written.
Decoded<yaml::Value> build_value(Reader& r, std::size_t i, bool check_duplicates);

template <class T>
Decoder<std::vector<T>> list(Decoder<T> item) {
  Decoder<std::vector<T>> d;
  d.expecting = "a sequence";
  d.schema = [s = item.schema](SchemaGenerator& g) {
    json::Value v = json::Value::object();
    v.set("type", "array");
    v.set("items", s ? s(g) : json::Value(true));
    return v;
  };
  d.to_json = [tj = item.to_json](const std::vector<T>& items) {
    json::Value arr = json::Value::array();
    for (const auto& i : items) arr.push(tj ? tj(i) : json::Value());
    return arr;
  };
  d.read = [item = std::move(item)](Reader& r, std::size_t i) -> Decoded<std::vector<T>> {
    auto ev = r.event(i);
    if (!ev) return std::unexpected(ev.error());
    const yaml::Event& e = **ev;
    std::vector<T> out;
    if (e.is_plain_untagged_empty()) return out;
    if (e.type != yaml::EventType::SequenceStart)
      return std::unexpected(invalid_type(describe(e, r.core_typed()), "a sequence"));
    auto res = r.items(i, [&](std::size_t pos, std::size_t node) -> Decoded<void> {
      r.push_index(pos);
      auto v = r.read(item, node);
      r.pop();
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
      return {};
    });
    if (!res) return std::unexpected(std::move(res.error()));
    return out;
  };
  return d;
}

// An optional value read outside a record (a list item or a root); inside records use `opt`.
template <class T>
Decoder<std::optional<T>> optional(Decoder<T> inner) {
  Decoder<std::optional<T>> d;
  d.expecting = inner.expecting;
  d.schema = [s = inner.schema](SchemaGenerator& g) { return optional_schema(s ? s(g) : json::Value(true)); };
  d.to_json = [tj = inner.to_json](const std::optional<T>& v) { return v && tj ? tj(*v) : json::Value(); };
  d.read = [inner = std::move(inner)](Reader& r, std::size_t i) -> Decoded<std::optional<T>> {
    auto n = is_null_form(r, i);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n) return std::optional<T>();
    auto v = r.read(inner, i);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  };
  return d;
}

// Converts the value of a decoder.
template <class T, class U, class F>
Decoder<U> map_to(Decoder<T> inner, F f, std::function<json::Value(const U&)> to_json = {}) {
  Decoder<U> d;
  d.expecting = inner.expecting;
  d.schema = inner.schema;
  d.to_json = std::move(to_json);
  d.read = [inner = std::move(inner), f = std::move(f)](Reader& r, std::size_t i) -> Decoded<U> {
    auto v = inner.read(r, i);
    if (!v) return std::unexpected(std::move(v.error()));
    return Decoded<U>(f(std::move(*v)));
  };
  return d;
}

// Reads with `inner`, then checks or converts the value with `f` (returning Decoded<U>); errors of
// `f` are positioned by the value around this one.
template <class T, class U, class F>
Decoder<U> then_check(Decoder<T> inner, F f) {
  Decoder<U> d;
  d.expecting = inner.expecting;
  d.schema = inner.schema;
  d.read = [inner = std::move(inner), f = std::move(f)](Reader& r, std::size_t i) -> Decoded<U> {
    auto v = r.read(inner, i);
    if (!v) return std::unexpected(std::move(v.error()));
    Decoded<U> out = f(std::move(*v));
    if (!out && !out.error().positioned()) out.error().for_enclosing();
    return out;
  };
  return d;
}

// ---- closed sets ---------------------------------------------------------------------------------

template <class E>
struct NamedValue {
  std::string_view first;        // the value's name
  E second;
  std::string_view description = {};  // shown by the schema
};

// A closed set: its values in declaration order, its definition name and description.
template <class E>
struct Names {
  std::vector<NamedValue<E>> values;
  std::string_view type_name;
  std::string_view description;
  std::vector<std::string_view> list() const {
    std::vector<std::string_view> out;
    for (auto& v : values) out.push_back(v.first);
    return out;
  }
  const E* find(std::string_view s) const {
    for (auto& v : values)
      if (v.first == s) return &v.second;
    return nullptr;
  }
  std::string_view name(E e) const {
    for (auto& v : values)
      if (v.second == e) return v.first;
    return {};
  }
};

// The schema of a closed set: a string enum, or a `oneOf` that gives described values a member
// each (the undescribed ones first, together).
json::Value closed_set_schema(const std::vector<std::string_view>& names, const std::vector<std::string_view>& descriptions,
                              std::string_view description);

// Reads the name of a closed-set value at a resolved node: a scalar's text, or a local tag `!name`
// on an empty or null value. Mappings and sequences without such a tag are refused.
Decoded<std::string> closed_set_name(Reader& r, std::size_t i);

// `names` must outlive the decoder (a static table); its address identifies the definition.
template <class E>
Decoder<E> closed_set(const Names<E>& names_ref) {
  const Names<E>* table = &names_ref;
  const Names<E>& names = names_ref;
  Decoder<E> d;
  d.expecting = "variant identifier";
  d.schema = [table](SchemaGenerator& g) {
    return g.reference(table, table->type_name, [table](SchemaGenerator&) {
      std::vector<std::string_view> descs;
      for (auto& v : table->values) descs.push_back(v.description);
      return closed_set_schema(table->list(), descs, table->description);
    });
  };
  d.to_json = [table](const E& e) { return json::Value(table->name(e)); };
  d.read = [names](Reader& r, std::size_t i) -> Decoded<E> {
    auto n = closed_set_name(r, i);
    if (!n) return std::unexpected(std::move(n.error()));
    if (const E* e = names.find(*n)) return *e;
    return std::unexpected(unknown_variant(*n, names.list()));
  };
  return d;
}

// ---- records -------------------------------------------------------------------------------------

template <class R>
struct Field {
  std::string_view key;
  bool required = false;
  std::string_view description;  // shown by the record's schema
  // Reads the value node into the record.
  std::function<Decoded<void>(Reader&, std::size_t, R&)> read;
  // The key's schema by its shape, and the JSON form of the member (its default for a defaulted
  // or optional key, taken from the record's initial value).
  std::function<json::Value(SchemaGenerator&)> schema;
  std::function<json::Value(const R&)> to_json;
};

template <class R>
struct RecordDesc {
  std::string name;                  // the type name, e.g. "PolicyConfig"
  std::string expecting;             // "struct PolicyConfig" / "struct variant U::V"
  std::string_view description;      // shown by the record's schema
  std::vector<Field<R>> fields;      // in declaration order
  bool positional = false;           // accepts the sequence form (variants of tagged unions)
  std::string_view schema_name = {}; // definition name when it differs from `name`
  bool schema_defaults = true;       // false: the schema shows no defaults
};

// The object fragment of a record: properties in declaration order with their descriptions and
// defaults, and the keys that are required.
template <class R>
json::Value record_fragment(SchemaGenerator& g, const RecordDesc<R>& desc) {
  json::Value v = json::Value::object();
  v.set("type", "object");
  if (!desc.description.empty()) v.set("description", std::string(desc.description));
  json::Value props = json::Value::object();
  json::Value required = json::Value::array();
  static const R initial{};
  for (const auto& f : desc.fields) {
    json::Value s = f.schema ? f.schema(g) : json::Value(true);
    if (!f.description.empty() || (!f.required && desc.schema_defaults)) {
      if (s.is_bool()) s = json::Value::object();
      if (!f.description.empty()) s.set("description", std::string(f.description));
      if (!f.required && desc.schema_defaults && f.to_json) s.set("default", f.to_json(initial));
    }
    props.set(std::string(f.key), std::move(s));
    if (f.required) required.push(std::string(f.key));
  }
  if (props.size()) v.set("properties", std::move(props));
  if (required.size()) {
    auto& arr = *required.as_array();
    std::sort(arr.begin(), arr.end(), [](const json::Value& a, const json::Value& b) { return *a.as_string() < *b.as_string(); });
    v.set("required", std::move(required));
  }
  return v;
}

// A required key.
template <class R, class M>
Field<R> req(std::string_view key, M R::*member, Decoder<M> d, std::string_view description = {}) {
  auto schema = d.schema;
  std::function<json::Value(const R&)> to_json;
  if (d.to_json) to_json = [member, tj = d.to_json](const R& rec) { return tj(rec.*member); };
  return Field<R>{key, true, description,
                  [member, d = std::move(d)](Reader& r, std::size_t i, R& rec) -> Decoded<void> {
                    auto v = r.read(d, i);
                    if (!v) return std::unexpected(std::move(v.error()));
                    rec.*member = std::move(*v);
                    return {};
                  },
                  std::move(schema), std::move(to_json)};
}

// A key whose default is the record's initial value of the member.
template <class R, class M>
Field<R> def(std::string_view key, M R::*member, Decoder<M> d, std::string_view description = {}) {
  Field<R> f = req(key, member, std::move(d), description);
  f.required = false;
  return f;
}

// An optional key: absent when missing or given in a null form.
template <class R, class M>
Field<R> opt(std::string_view key, std::optional<M> R::*member, Decoder<M> d, std::string_view description = {}) {
  std::function<json::Value(SchemaGenerator&)> schema = [s = d.schema](SchemaGenerator& g) {
    return optional_schema(s ? s(g) : json::Value(true));
  };
  std::function<json::Value(const R&)> to_json = [member, tj = d.to_json](const R& rec) {
    return (rec.*member && tj) ? tj(*(rec.*member)) : json::Value();
  };
  return Field<R>{key, false, description,
                  [member, d = std::move(d)](Reader& r, std::size_t i, R& rec) -> Decoded<void> {
                    auto res = r.resolve(i);
                    if (!res) return std::unexpected(std::move(res.error()));
                    auto n = is_null_form(r, *res);
                    if (!n) return std::unexpected(r.at(std::move(n.error()), *res));
                    if (*n) {
                      rec.*member = std::nullopt;
                      return {};
                    }
                    auto v = r.read(d, *res);
                    if (!v) return std::unexpected(std::move(v.error()));
                    rec.*member = std::move(*v);
                    return {};
                  },
                  std::move(schema), std::move(to_json)};
}

namespace detail {

// Matches a key node against the field names: the field index, npos for an unknown key (its text
// in `key_text`), or an error for a key that cannot name a field. In core-typed mode a
// non-negative integer key names the field at that position.
Decoded<std::size_t> match_key(Reader& r, std::size_t key, const std::vector<std::string_view>& names,
                               std::string& key_text);

}  // namespace detail

template <class R>
Decoder<R> record(const RecordDesc<R>& descriptor, std::function<R()> make = [] { return R{}; }) {
  const RecordDesc<R>* desc = &descriptor;  // descriptors are static tables
  Decoder<R> d;
  d.expecting = desc->expecting;
  d.schema = [desc](SchemaGenerator& g) {
    return g.reference(desc, desc->schema_name.empty() ? std::string_view(desc->name) : desc->schema_name,
                       [desc](SchemaGenerator& gen) { return record_fragment(gen, *desc); });
  };
  d.to_json = [desc](const R& rec) {
    json::Value v = json::Value::object();
    for (const auto& f : desc->fields) v.set(std::string(f.key), f.to_json ? f.to_json(rec) : json::Value());
    return v;
  };
  d.read = [desc, make](Reader& r, std::size_t i) -> Decoded<R> {
    auto ev = r.event(i);
    if (!ev) return std::unexpected(ev.error());
    const yaml::Event& e = **ev;
    R rec = make();
    std::vector<bool> seen(desc->fields.size(), false);
    std::vector<std::string_view> names;
    for (auto& f : desc->fields) names.push_back(f.key);
    if (e.type == yaml::EventType::MappingStart) {
      auto res = r.entries(i, [&](std::size_t k, std::size_t v) -> Decoded<void> {
        std::string key_text;
        auto idx = detail::match_key(r, k, names, key_text);
        if (!idx) return std::unexpected(std::move(idx.error()));
        if (*idx == yaml::npos) {
          r.note_unknown_key(std::move(key_text), k, names);
          return r.skip(v);
        }
        if (seen[*idx]) return std::unexpected(duplicate_field(desc->fields[*idx].key));
        seen[*idx] = true;
        r.push_key(std::string(desc->fields[*idx].key));
        auto fr = desc->fields[*idx].read(r, v, rec);
        r.pop();
        return fr;
      });
      if (!res) return std::unexpected(std::move(res.error()));
    } else if (e.type == yaml::EventType::SequenceStart && desc->positional && r.core_typed()) {
      std::size_t count = 0;
      auto res = r.items(i, [&](std::size_t pos, std::size_t v) -> Decoded<void> {
        count = pos + 1;
        if (pos >= desc->fields.size()) return r.skip(v);
        seen[pos] = true;
        r.push_index(pos);
        auto fr = desc->fields[pos].read(r, v, rec);
        r.pop();
        return fr;
      });
      if (!res) return std::unexpected(std::move(res.error()));
      std::size_t needed = 0;
      for (std::size_t f = 0; f < desc->fields.size(); ++f)
        if (desc->fields[f].required) needed = f + 1;
      std::size_t n = desc->fields.size();
      if (count < needed)
        return std::unexpected(invalid_length(
            count, desc->expecting + " with " + std::to_string(n) + (n == 1 ? " element" : " elements")));
      if (count > n)
        return std::unexpected(
            invalid_length(count, std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence")));
      return rec;
    } else if (!e.is_plain_untagged_empty()) {
      return std::unexpected(invalid_type(describe(e, r.core_typed()), desc->expecting));
    }
    for (std::size_t f = 0; f < desc->fields.size(); ++f)
      if (!seen[f] && desc->fields[f].required) return std::unexpected(missing_field(desc->fields[f].key));
    return rec;
  };
  return d;
}

// ---- unions --------------------------------------------------------------------------------------

template <class U>
struct TaggedVariantDesc {
  std::string_view tag;
  Decoder<U> decode;  // reads the variant's record from the buffered node (core-typed)
  // The variant record's object fragment (description, properties, required).
  std::function<json::Value(SchemaGenerator&)> fragment;
};

// The `oneOf` schema of an internally tagged union from its variants' fragments.
json::Value tagged_union_schema(SchemaGenerator& g, std::string_view tag_key, std::string_view description,
                                const std::vector<std::pair<std::string_view, std::function<json::Value(SchemaGenerator&)>>>& variants);

// An internally tagged union: the whole node is buffered, the entry `tag_key` (or, in the sequence
// form, the first item) names the variant, and the variant's record is read from the remaining
// entries, typed by the core schema. Errors inside the variant carry the union node's position.
template <class U>
Decoder<U> internally_tagged(std::string name, std::string tag_key, std::vector<TaggedVariantDesc<U>> variants,
                             std::string_view description = {});

// An untagged union: the first variant that reads the node wins; none gives
// "data did not match any variant of untagged enum {name}".
template <class U>
Decoder<U> untagged(std::string name, std::vector<Decoder<U>> variants) {
  Decoder<U> d;
  d.expecting = "untagged enum " + name;
  d.read = [name, variants = std::move(variants)](Reader& r, std::size_t i) -> Decoded<U> {
    for (const auto& v : variants) {
      auto st = r.save();
      auto res = r.read(v, i);
      if (res) return res;
      if (res.error().syntax_error()) return res;
      r.restore(st);
    }
    return std::unexpected(DecodeError::custom("data did not match any variant of untagged enum " + name));
  };
  return d;
}

namespace detail {

struct Buffered {
  std::string tag;
  yaml::Value rest;  // mapping of the other entries, or sequence of the other items
};
// Reads the tag and buffers the rest of an internally tagged union's node.
Decoded<Buffered> buffer_tagged(Reader& r, std::size_t i, const std::string& name, const std::string& tag_key,
                                const std::vector<std::string_view>& tags);

}  // namespace detail

template <class U>
Decoder<U> internally_tagged(std::string name, std::string tag_key, std::vector<TaggedVariantDesc<U>> variants,
                             std::string_view description) {
  Decoder<U> d;
  d.expecting = "internally tagged enum " + name;
  {
    std::vector<std::pair<std::string_view, std::function<json::Value(SchemaGenerator&)>>> frags;
    for (auto& v : variants) frags.emplace_back(v.tag, v.fragment);
    auto identity = std::make_shared<int>(0);
    d.schema = [identity, name, tag_key, description, frags](SchemaGenerator& g) {
      return g.reference(identity.get(), name, [&](SchemaGenerator& gen) {
        return tagged_union_schema(gen, tag_key, description, frags);
      });
    };
  }
  d.read = [name, tag_key, variants = std::move(variants)](Reader& r, std::size_t i) -> Decoded<U> {
    std::vector<std::string_view> tags;
    for (auto& v : variants) tags.push_back(v.tag);
    auto b = detail::buffer_tagged(r, i, name, tag_key, tags);
    if (!b) return std::unexpected(std::move(b.error()));
    for (const auto& v : variants) {
      if (v.tag != b->tag) continue;
      yaml::Document doc = b->rest.to_document();
      Reader inner(doc, true);
      auto res = inner.read(v.decode, 0);
      if (!res) {
        DecodeError e = std::move(res.error());
        e.clear_position();
        return std::unexpected(std::move(e));
      }
      r.adopt_unknown_keys(inner.take_unknown_keys());
      return res;
    }
    return std::unexpected(unknown_variant(b->tag, tags));
  };
  return d;
}

// ---- documents -----------------------------------------------------------------------------------

// Decodes the single document of a text with a decoder. An empty text (or only comments) reads as
// one empty document; a second document is refused. The keys no record read go to `unknown` when
// it is given.
template <class T>
Decoded<T> decode_document(std::string_view text, const Decoder<T>& d, std::vector<UnknownKey>* unknown = nullptr);

namespace detail {
// Prepares the first document of a parser (synthesizing an empty one) and reports what follows it.
struct DocumentSource {
  explicit DocumentSource(std::string_view text);
  ~DocumentSource();
  yaml::Document first;
  Decoded<void> finish();  // the first document's reader error, then the multi-document check
  struct Impl;
  std::unique_ptr<Impl> impl;
};
}  // namespace detail

template <class T>
Decoded<T> decode_document(std::string_view text, const Decoder<T>& d, std::vector<UnknownKey>* unknown) {
  detail::DocumentSource src(text);
  Reader r(src.first);
  auto v = r.read(d, 0);
  if (!v) {
    if (!v.error().positioned()) {
      auto ev = r.event(0);
      if (ev) r.position(v.error(), 0);
    }
    return v;
  }
  auto f = src.finish();
  if (!f) return std::unexpected(std::move(f.error()));
  if (unknown) {
    *unknown = r.take_unknown_keys();
    drop_repeated_keys(*unknown);
  }
  return v;
}

}  // namespace kelo::config
