// Decoding of the typed records of `connectors:` and `outputs:` entries from their raw YAML value
// (`yaml::Value`), by descriptor tables, with the configuration decoder's error values and texts.
//
// This is the raw-value path, which differs from reading a document's events:
// - scalars are typed by the core schema before a record sees them: a number or boolean where
//   text is expected fails ("expected a string"), and so does a key that is not text
//   ("expected field identifier"; integer keys never name a field by position);
// - every null form (empty, `~`, `null`) of an entry or nested record or list reads as empty;
// - tags are looked through on entries, keys, values and list elements, so a key can occur twice
//   behind a tag and is then refused as a duplicate field;
// - texts carry no key path and no position.
// Integers beyond the 64-bit ranges stay integers (the YAML layer's overflowing `Integer`): an
// integer field refuses them with the invalid-value error showing the digits as written; as JSON
// they take the form the JSON reader gives the same digits (a double).
//
// Secret fields are read with `secret = true`: a wrong-kind description names only the kind
// ("invalid type: integer, expected a string"), never the value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/decode_error.hpp"
#include "config/secret.hpp"
#include "platform/json/value.hpp"
#include "platform/yaml/value.hpp"

namespace kelo::connectors::raw {

using config::Decoded;
using config::DecodeError;

// What an invalid-type error says it found: "unit value", "boolean `true`", "integer `5`",
// "floating point `1.5`", `string "x"`, "sequence", "map"; for a secret only the kind.
std::string describe(const yaml::Value& v, bool secret = false);
DecodeError invalid_type(const yaml::Value& v, std::string_view expected, bool secret = false);

// ---- value readers (each looks through tags) ------------------------------------------------------

Decoded<std::string> text(const yaml::Value& v);
Decoded<std::optional<std::string>> optional_text(const yaml::Value& v);
Decoded<config::Secret> secret_text(const yaml::Value& v);
Decoded<std::filesystem::path> path(const yaml::Value& v);  // expected-part "path string"
Decoded<bool> boolean(const yaml::Value& v);
// A YAML integer from 0 to `max`; a negative or larger one fails with the invalid-value error, any
// other kind with the invalid-type error, both expecting `name` ("u16", "u32", "u64").
Decoded<std::uint64_t> unsigned_integer(const yaml::Value& v, std::uint64_t max, std::string_view name);
// A list of texts; null reads as the empty list.
Decoded<std::vector<std::string>> text_list(const yaml::Value& v);
// A mapping of text keys to text values; null reads as the empty map; a key given twice keeps its
// last value. `secret_values`: values are described by kind only.
Decoded<std::map<std::string, std::string>> text_map(const yaml::Value& v, bool secret_values = false);
// Any value as JSON, numbers classed as the JSON reader does (non-negative integers u64, negative
// ones i64, fractions double). Mapping keys must be text; a non-finite float has no JSON form and
// fails (expected-part "a finite number").
Decoded<json::Value> to_json(const yaml::Value& v);

// ---- records ----------------------------------------------------------------------------------------

template <class R>
struct Field {
  std::string_view key;
  bool required = false;
  // Reads the (tagged or untagged) value into the record.
  std::function<Decoded<void>(const yaml::Value&, R&)> read;
};

// A key read into a member by `read(value) -> Decoded<M>`; its default is the member's initial value.
template <class R, class M, class F>
Field<R> field(std::string_view key, M R::*member, F read, bool required = false) {
  return Field<R>{key, required, [member, read](const yaml::Value& v, R& rec) -> Decoded<void> {
                    auto got = read(v);
                    if (!got) return std::unexpected(std::move(got.error()));
                    rec.*member = std::move(*got);
                    return {};
                  }};
}

template <class R, class M, class F>
Field<R> required(std::string_view key, M R::*member, F read) {
  return field(key, member, std::move(read), true);
}

// Matches a key against the field names: the field index, npos for a key no field has, or the
// "field identifier" error for a key that is not text.
Decoded<std::size_t> match_key(const yaml::Value& key, const std::vector<std::string_view>& names);

// The entries of a mapping value with tags looked through, or an empty list for a null form, or the
// invalid-type error naming `expecting` for any other kind.
Decoded<const std::vector<yaml::Value::Entry>*> mapping_entries(const yaml::Value& v, std::string_view expecting);

// Reads a record from the entries of a mapping: known keys in the order they come (a second
// occurrence fails with "duplicate field"), unknown keys skipped, then the first absent required
// field in declaration order fails with "missing field".
template <class R>
Decoded<R> record_from(const std::vector<yaml::Value::Entry>& entries, const std::vector<Field<R>>& fields, R rec = R{}) {
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.key);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [k, v] : entries) {
    auto idx = match_key(k, names);
    if (!idx) return std::unexpected(std::move(idx.error()));
    if (*idx == yaml::npos) continue;
    if (seen[*idx]) return std::unexpected(config::duplicate_field(fields[*idx].key));
    seen[*idx] = true;
    auto r = fields[*idx].read(v, rec);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return std::unexpected(config::missing_field(fields[i].key));
  return rec;
}

// A record from a mapping value; null reads as the empty mapping; other kinds fail with the
// invalid-type error naming `expecting` ("struct CronConfig").
template <class R>
Decoded<R> record(const yaml::Value& v, std::string_view expecting, const std::vector<Field<R>>& fields, R rec = R{}) {
  auto entries = mapping_entries(v, expecting);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return record_from(**entries, fields, std::move(rec));
}

}  // namespace kelo::connectors::raw
