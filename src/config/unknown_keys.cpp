/*
 * Finds and reports the YAML keys that no record reads. check_keys walks a raw value against a
 * KeyShape, recursing through records, maps whose values share one shape, and tagged unions. For
 * each unread key it appends an UnknownKey holding the path, the position and a near known key
 * chosen by closest_key's edit distance. The recursion shares one path vector: each step pushes a
 * segment before descending and pops it after, so the caller's prefix is kept intact. Plugin
 * sections are checked against a static table of shapes whose fields point at sibling shapes in
 * the same object.
 */
#include "config/unknown_keys.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kelo::config {

// Map keys are joined with dots and indexes are written in brackets, with the key itself last. For
// where = [steps, 0] and key `tols` the result is `steps[0].tols`; an empty where gives just the
// bare key.
std::string UnknownKey::path_text() const {
  std::string out;
  for (const auto& s : where) {
    if (s.is_index) {
      out += fmt::format("[{}]", s.index);
    } else {
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  if (!out.empty()) out += '.';
  return out + key;
}

// Keeps the first report of each (mark, key) pair, in input order, comparing every report with all
// kept ones. The moved-from entries left in keys are dropped when keys is replaced as a whole.
void drop_repeated_keys(std::vector<UnknownKey>& keys) {
  std::vector<UnknownKey> kept;
  for (auto& k : keys) {
    bool seen = false;
    for (const auto& e : kept) seen = seen || (e.mark == k.mark && e.key == k.key);
    if (!seen) kept.push_back(std::move(k));
  }
  keys = std::move(kept);
}

namespace {

// Optimal string alignment distance over bytes: insertions, deletions, substitutions and swaps of
// two adjacent bytes cost one each.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i bytes of a and the first j bytes of b. The first
  // row and first column count pure insertions or pure deletions.
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Adjacent swap: when the last two bytes of each prefix are crossed, reach back two bytes in
      // both strings for a single edit. So `api_kye` against `api_key` scores 1, not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

}  // namespace

std::optional<std::string> closest_key(std::string_view key, const std::vector<std::string_view>& known) {
  // Keys are short; a long one cannot be a typo of any of them and would only cost time.
  if (key.empty() || key.size() > 64) return std::nullopt;
  // The allowed distance is a third of the key's length, at least one. `tols` (4 bytes) allows 1
  // edit and `api_kye` (7 bytes) allows 2.
  const std::size_t limit = std::max<std::size_t>(1, key.size() / 3);
  std::optional<std::string> best;
  // Starting one past the limit means only candidates within the limit can win. The strict
  // less-than keeps the first candidate among equal distances.
  std::size_t best_distance = limit + 1;
  for (auto k : known) {
    // A length difference is a lower bound on the distance, so candidates whose length differs by
    // more than the limit are skipped before any table is built.
    if (k.size() > key.size() + limit || key.size() > k.size() + limit) continue;
    std::size_t dist = edit_distance(key, k);
    if (dist < best_distance) {
      best_distance = dist;
      best = std::string(k);
    }
  }
  return best;
}

namespace {

std::vector<std::string_view> field_names(const KeyShape& shape) {
  std::vector<std::string_view> names;
  for (const auto& f : shape.fields) names.push_back(f.key);
  return names;
}

// extra_key is the tag of a tagged union. It is never reported and is offered as a suggestion,
// even though it is not a field of the variant record.
void check_record(const yaml::Value& map, const KeyShape& record, std::string_view extra_key,
                  std::vector<PathSegment>& path, std::vector<UnknownKey>& out) {
  std::vector<std::string_view> names = field_names(record);
  // Put first in the list, so that among equally close suggestions the tag is chosen.
  if (!extra_key.empty()) names.insert(names.begin(), extra_key);
  for (const auto& [k, v] : map.entries()) {
    const yaml::Value& key = k.untagged();
    // Keys that are not strings are neither reported nor descended into.
    if (!key.is_string()) continue;
    if (!extra_key.empty() && key.text() == extra_key) continue;
    const KeyShape::Field* field = nullptr;
    // Linear search over the fields; when a record lists a key twice, the shape of the last match
    // is the one used.
    for (const auto& f : record.fields)
      if (f.key == key.text()) field = &f;
    if (field == nullptr) {
      out.push_back(UnknownKey{path, key.text(), k.mark(), closest_key(key.text(), names)});
      continue;
    }
    // A field with no shape is a known key, but its value's own keys are not examined.
    if (field->shape == nullptr) continue;
    // The path grows by this key while its value is checked and shrinks again afterwards, so every
    // sibling entry sees the same prefix.
    path.push_back(PathSegment{key.text(), 0, false});
    check_keys(v, *field->shape, path, out);
    path.pop_back();
  }
}

}  // namespace

void check_keys(const yaml::Value& value, const KeyShape& shape, std::vector<PathSegment>& path,
                std::vector<UnknownKey>& out) {
  // Tags are stripped first. A value that is not a mapping is left alone, whatever the shape
  // expects.
  const yaml::Value& v = value.untagged();
  if (!v.is_mapping()) return;
  switch (shape.kind) {
    case KeyShape::Kind::Record:
      check_record(v, shape, {}, path, out);
      return;
    case KeyShape::Kind::MapOf:
      // A MapOf shape with no value shape accepts every key and every value.
      if (shape.values == nullptr) return;
      for (const auto& [k, val] : v.entries()) {
        const yaml::Value& key = k.untagged();
        if (!key.is_string()) continue;
        path.push_back(PathSegment{key.text(), 0, false});
        check_keys(val, *shape.values, path, out);
        path.pop_back();
      }
      return;
    case KeyShape::Kind::Tagged: {
      // The tag's value picks the variant. A missing or non-string tag, or a tag naming no
      // variant, leaves the whole mapping unchecked.
      const yaml::Value* tag = v.find(shape.tag);
      if (tag == nullptr || !tag->untagged().is_string()) return;
      for (const auto& [name, variant] : shape.variants) {
        if (name == tag->untagged().text()) {
          check_record(v, *variant, shape.tag, path, out);
          return;
        }
      }
      return;
    }
  }
}

namespace {

using Kind = KeyShape::Kind;

// These builders return KeyShapes by value. values and variants hold raw pointers, so the shapes
// they point at must outlive the result; in PluginShapes they are members of the same object.
KeyShape record(std::vector<KeyShape::Field> fields) {
  KeyShape s;
  s.fields = std::move(fields);
  return s;
}

KeyShape map_of(const KeyShape* values) {
  KeyShape s;
  s.kind = Kind::MapOf;
  s.values = values;
  return s;
}

KeyShape tagged(std::string_view tag, std::vector<std::pair<std::string_view, const KeyShape*>> variants) {
  KeyShape s;
  s.kind = Kind::Tagged;
  s.tag = tag;
  s.variants = std::move(variants);
  return s;
}

// The keys of the plugin records. An entry's `type` and `name` are read by the plugin registry.
struct PluginShapes {
  KeyShape inbound_extract = record({{"stream_id"}, {"content"}, {"user"}, {"correlation_id"}});
  KeyShape auth_none = record({});
  KeyShape auth_bearer = record({{"token"}});
  KeyShape auth_hmac = record({{"header"}, {"secret"}, {"prefix"}});
  // Only the addresses of auth_none, auth_bearer and auth_hmac are taken, so the pointers aim into
  // this object. They stay valid because the only instance is the static returned by reference
  // from plugin_shapes.
  KeyShape auth = tagged("type", {{"none", &auth_none}, {"bearer", &auth_bearer}, {"hmac", &auth_hmac}});
  // `type` and `name` are listed as fields, so these common keys of every entry are never
  // reported.
  KeyShape http_inbound = record({{"type"}, {"name"}, {"host"}, {"port"}, {"path"}, {"auth", &auth},
                                  {"extract", &inbound_extract}, {"pipeline"}, {"pipeline_input"}});

  KeyShape poll_extract = record({{"items"}, {"stream_id"}, {"content"}, {"user"}});
  KeyShape cursor = record({{"param"}, {"from_item"}, {"plus_one"}, {"persist"}});
  // A rule is the first of its two forms that reads; each form has one key.
  KeyShape filter_rule = record({{"one_of"}, {"equals"}});
  // Filter keys are free; each value is checked as a rule record.
  KeyShape filter = map_of(&filter_rule);
  KeyShape http_poll = record({{"type"}, {"name"}, {"url"}, {"method"}, {"headers"}, {"interval_secs"},
                               {"extract", &poll_extract}, {"cursor", &cursor}, {"filter", &filter}, {"pipeline"},
                               {"pipeline_input"}});

  KeyShape cron = record(
      {{"type"}, {"name"}, {"cron"}, {"stream_id"}, {"inputs"}, {"content"}, {"pipeline_input"}, {"pipeline"}});
  KeyShape file_read =
      record({{"type"}, {"name"}, {"path"}, {"mode"}, {"stream_id"}, {"pipeline"}, {"pipeline_input"}});
  KeyShape stdin_ = record({{"type"}, {"name"}, {"stream_id"}, {"pipeline"}, {"pipeline_input"}});

  KeyShape retry = record({{"attempts"}, {"backoff_secs"}});
  KeyShape http_post = record(
      {{"type"}, {"name"}, {"url"}, {"method"}, {"on"}, {"headers"}, {"body_template"}, {"retry", &retry}});
  KeyShape file_append = record({{"type"}, {"name"}, {"path"}, {"on"}, {"template"}, {"newline"}});
  KeyShape stdout_ = record({{"type"}, {"name"}, {"on"}, {"template"}, {"newline"}});

  KeyShape terminal = record({{"type"}, {"name"}});
  KeyShape telegram =
      record({{"type"}, {"name"}, {"bot_token"}, {"chat_id"}, {"bind"}, {"callback_path"}, {"secret_token"}});

  // Per section, in the order the plugins are registered.
  std::vector<std::pair<std::string_view, const KeyShape*>> connectors{
      {"http_inbound", &http_inbound}, {"http_poll", &http_poll}, {"cron", &cron}, {"file_read", &file_read},
      {"stdin", &stdin_}};
  std::vector<std::pair<std::string_view, const KeyShape*>> outputs{
      {"http_post", &http_post}, {"file_append", &file_append}, {"stdout", &stdout_}};
  std::vector<std::pair<std::string_view, const KeyShape*>> approvals{{"terminal", &terminal}, {"telegram", &telegram}};

  // Maps a section name to its type table. Any other name gives null, which plugin_entry_shape
  // turns into no shape and plugin_entry_types into an empty list.
  const std::vector<std::pair<std::string_view, const KeyShape*>>* section(std::string_view name) const {
    if (name == "connectors") return &connectors;
    if (name == "outputs") return &outputs;
    if (name == "approvals") return &approvals;
    return nullptr;
  }
};

// Constructed once on the first call, with thread-safe initialization as C++ guarantees for
// function-local statics. Its address never changes, so the pointers inside it stay valid.
const PluginShapes& plugin_shapes() {
  static const PluginShapes shapes;
  return shapes;
}

}  // namespace

// Linear scan in registration order; the first matching type name wins.
const KeyShape* plugin_entry_shape(std::string_view section, std::string_view type) {
  const auto* types = plugin_shapes().section(section);
  if (types == nullptr) return nullptr;
  for (const auto& [name, shape] : *types)
    if (name == type) return shape;
  return nullptr;
}

std::vector<std::string_view> plugin_entry_types(std::string_view section) {
  std::vector<std::string_view> out;
  if (const auto* types = plugin_shapes().section(section))
    for (const auto& [name, _] : *types) out.push_back(name);
  return out;
}

void check_plugin_entries(std::string_view section, const std::vector<yaml::Value>& entries,
                          std::vector<UnknownKey>& out) {
  // The path starts with the section name and each entry adds its index, so a report reads like
  // `connectors[1].extract.contnet`.
  std::vector<PathSegment> path{PathSegment{std::string(section), 0, false}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The registry reads the entry as written: a tagged entry is not a mapping there.
    const yaml::Value& entry = entries[i];
    if (!entry.is_mapping()) continue;
    // A missing, non-text or unknown `type` leaves no shape to check against, so such an entry
    // produces no reports here.
    const yaml::Value* type = entry.find("type");
    if (type == nullptr || !type->untagged().is_string()) continue;
    const KeyShape* shape = plugin_entry_shape(section, type->untagged().text());
    if (shape == nullptr) continue;
    // The index segment is pushed only around the check and popped after it, so the next entry
    // starts again from the section alone.
    path.push_back(PathSegment{{}, i, true});
    check_keys(entry, *shape, path, out);
    path.pop_back();
  }
}

}  // namespace kelo::config
