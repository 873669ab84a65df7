// Keys of configuration files that no record reads. Decoding skips them (files written for a newer
// version keep loading); they are collected here so that a typo such as `api_kye:` or `tols:` is
// reported instead of silently changing what the project does.
//
//   std::vector<UnknownKey> found;
//   auto project = decode_project(text, &found);
//   for (auto& k : found) std::cerr << k.path_text() << " at line " << k.mark.line + 1 << "\n";
//
// The sections kept as raw YAML (`connectors:`, `outputs:`, `approvals:`) are decoded later by the
// records of their plugins; `check_plugin_entries` checks them against those records' keys, held
// here as key shapes so that loading can report them without the plugins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/decode_error.hpp"
#include "platform/yaml/event.hpp"
#include "platform/yaml/value.hpp"

namespace kelo::config {

struct UnknownKey {
  std::vector<PathSegment> where;          // the record holding the key
  std::string key;                         // the key as written
  yaml::Mark mark;                         // where the key is written
  std::optional<std::string> suggestion;   // a known key of that record close to it

  // "llm.api_kye", "steps[0].tols", "connectors[1].extract.contnet".
  std::string path_text() const;
  friend bool operator==(const UnknownKey&, const UnknownKey&) = default;
};

// Drops the repeats of a key written once but read more than once (a record reached again through
// an alias): the first report of each written key stays.
void drop_repeated_keys(std::vector<UnknownKey>& keys);

// The known key closest to `key` by edit distance (an adjacent transposition counts as one edit),
// when at most a third of the key's length (at least one) edits apart; among equals the first in
// `known` order. None when nothing is that close.
std::optional<std::string> closest_key(std::string_view key, const std::vector<std::string_view>& known);

// The keys a raw YAML value may hold, as its plugin's record reads them.
struct KeyShape {
  enum class Kind {
    Record,  // `fields` are the keys
    MapOf,   // any keys; each value has the shape `values`
    Tagged,  // the key `tag` names one of `variants` (records); the variant's keys and `tag` are known
  };
  struct Field {
    std::string_view key;
    const KeyShape* shape = nullptr;  // nullptr: the value's own keys are not checked
  };
  Kind kind = Kind::Record;
  std::vector<Field> fields;
  const KeyShape* values = nullptr;
  std::string_view tag;
  std::vector<std::pair<std::string_view, const KeyShape*>> variants;
};

// The shape of an entry of `connectors:`, `outputs:` or `approvals:` of the given `type`; nullptr
// for another section or a type no plugin has.
const KeyShape* plugin_entry_shape(std::string_view section, std::string_view type);
// The types with a shape in a section, in the order the plugins are registered.
std::vector<std::string_view> plugin_entry_types(std::string_view section);

// Checks the keys of a value against a shape, appending what no key of it names. Values of another
// kind than the shape expects are left alone: their decoder reports them.
void check_keys(const yaml::Value& value, const KeyShape& shape, std::vector<PathSegment>& path,
                std::vector<UnknownKey>& out);

// Checks each entry of a plugin section (`section` as in project.yml) against the shape of its
// `type`. Entries that are not mappings or lack a known text `type` are left to the plugin registry,
// which refuses them when the section is built.
void check_plugin_entries(std::string_view section, const std::vector<yaml::Value>& entries,
                          std::vector<UnknownKey>& out);

}  // namespace kelo::config
