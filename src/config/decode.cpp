// The reader of one buffered document: node walking, aliases and nesting limits, error positions,
// unknown-key notes, the description of a node in errors, and the document a text decodes from.
#include "config/decode.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text/quote.hpp"
#include "platform/yaml/scalar.hpp"

namespace kelo::config {

using yaml::EventType;

// The alias budget grows with the document: kAliasFactor times its event count, with at least one
// event, so a small text cannot expand through aliases into unbounded work.
Reader::Reader(const yaml::Document& doc, bool core_typed)
    : doc_(doc), core_typed_(core_typed), alias_limit_(kAliasFactor * std::max<std::size_t>(1, doc.event_count())) {}

DecodeError Reader::truncated() const {
  // Running past the events means either the parser stopped on an error, reported as that syntax
  // error, or the document simply ended early.
  if (doc_.error) return DecodeError::syntax(*doc_.error);
  return DecodeError::custom(std::string(kEof));
}

Decoded<const yaml::Event*> Reader::event(std::size_t i) const {
  if (i >= doc_.events.size()) return std::unexpected(truncated());
  return &doc_.events[i];
}

// A collection start's link is the index of its end event, so the next sibling starts one past it;
// a scalar or alias ends at itself, and an index out of range gives npos.
std::size_t Reader::end_of(std::size_t i) const {
  if (i >= doc_.events.size()) return yaml::npos;
  const auto& e = doc_.events[i];
  if (e.type == EventType::SequenceStart || e.type == EventType::MappingStart) return e.link;
  return i;
}

// Follows one alias to the event its link names; any other event resolves to its own index.
Decoded<std::size_t> Reader::resolve(std::size_t i) {
  auto ev = event(i);
  if (!ev) return std::unexpected(ev.error());
  if ((*ev)->type != EventType::Alias) return i;
  // An npos link means the alias names no anchor that was defined before it.
  if ((*ev)->link == yaml::npos) {
    DecodeError e = DecodeError::custom(std::string(kUnknownAnchor));
    position(e, i);
    return std::unexpected(std::move(e));
  }
  // Each alias that is followed counts toward the per-document budget, and the first use past the
  // limit fails at that alias.
  if (++alias_uses_ > alias_limit_) {
    DecodeError e = DecodeError::custom(std::string(kRepetitionLimit));
    position(e, i);
    return std::unexpected(std::move(e));
  }
  return (*ev)->link;
}

void Reader::position(DecodeError& e, std::size_t i) const {
  // An error that is already positioned, or whose take_deferral returns true, is left as it is, so
  // the first position set is the one kept as the error travels outward.
  if (e.positioned() || e.take_deferral()) return;
  // An index past the events falls back to the start of the document.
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
    // Keys found by a nested reader are relative to it; the current path is put in front of each
    // so that they read from the root.
    k.where.insert(k.where.begin(), path_.begin(), path_.end());
    unknown_.push_back(std::move(k));
  }
}

Decoded<void> Reader::enter(std::size_t i) {
  // The depth is undone on failure, so every successful enter is matched by exactly one leave.
  if (++depth_ > kMaxDepth) {
    --depth_;
    DecodeError e = DecodeError::custom(std::string(kRecursionLimit));
    position(e, i);
    return std::unexpected(std::move(e));
  }
  return {};
}

// Calls f with each key's event index and its value's index; the value starts just after the end
// of the key.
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
    // When the key's end is unknown, f receives npos as the value, and the loop then stops as
    // truncated.
    std::size_t value = key_end == yaml::npos ? yaml::npos : key_end + 1;
    // Each early return calls leave so that the depth stays balanced with enter.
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
  // `pos` is the zero-based item position passed to f together with the item's event index.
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

// Walks a value without decoding it, so aliases, nesting depth and the alias budget are still
// enforced on skipped parts.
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

// Wording of a node for errors: for example, plain 42 reads "integer `42`", an overflowing integer
// keeps its written text, and any other scalar is a quoted string.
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
  // An explicit null tag accepts only these four spellings; any other value with that tag is an
  // invalid-value error.
  if (e.tag == "tag:yaml.org,2002:null") {
    if (e.value == "~" || e.value == "null" || e.value == "Null" || e.value == "NULL") return true;
    return std::unexpected(invalid_value(describe(e, r.core_typed()), "null"));
  }
  // Other tags, and quoted or block scalars, never count as null; only plain untagged words are
  // checked.
  if (!e.tag.empty() || e.style != yaml::ScalarStyle::Plain) return false;
  return yaml::is_null_word(e.value);
}

namespace detail {

struct DocumentSource::Impl {
  // Reading stops below the nesting limit: the decoder fails there before it would read further.
  explicit Impl(std::string_view text) : parser(text, kMaxDepth + 1) {}
  yaml::Parser parser;
};

DocumentSource::DocumentSource(std::string_view text) : impl(std::make_unique<Impl>(text)) {
  auto d = impl->parser.next_document();
  if (d) first = std::move(*d);
  // An empty text yields no events, so one empty scalar is added to give the reader a node to
  // decode.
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
  // A syntax error in the first document is reported before any check for further documents.
  if (first.error) return std::unexpected(DecodeError::syntax(*first.error));
  // Any further document fails with kMultipleDocuments at an empty path and a default mark, and
  // from_yaml then adds no position to it.
  if (impl->parser.next_document()) {
    DecodeError e = DecodeError::custom(std::string(kMultipleDocuments));
    e.set_position({}, yaml::Mark{});
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace detail

}  // namespace kelo::config
