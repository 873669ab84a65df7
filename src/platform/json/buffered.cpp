/*
 * Turns a BufferedValue into a description of what was found, into an equivalent Value, or into a
 * list of strings. describe and to_value switch on kind(), and to_value recurses through sequences
 * and maps, copying every text. read_buffered_strings takes its argument by value so that owned
 * texts can be moved out of it.
 */
#include "platform/json/buffered.hpp"

#include <algorithm>

namespace kelo::json {

std::string BufferedValue::describe() const {
  switch (kind()) {
    case Kind::Null: return found_null();
    case Kind::Bool: return found_bool(*as_bool());
    case Kind::U64: return found_unsigned(*as_u64());
    case Kind::I64: return found_signed(*as_i64());
    case Kind::F64: return found_float(*as_f64());
    case Kind::Text: return found_string(as_text()->view());
    case Kind::Seq: return found_sequence();
    case Kind::Map: return found_map();
  }
  // Reached only for a kind outside the enumerators; kind() comes from the variant's index, and
  // each of the eight indices has a case above.
  return found_null();
}

Value BufferedValue::to_value() const {
  switch (kind()) {
    case Kind::Null: return Value();
    case Kind::Bool: return Value(*as_bool());
    case Kind::U64: return Value(*as_u64());
    case Kind::I64: return Value(*as_i64());
    case Kind::F64: return Value(*as_f64());
    case Kind::Text: return Value(as_text()->view());
    case Kind::Seq: {
      Value::Array a;
      a.reserve(as_seq()->size());
      for (const auto& e : *as_seq()) a.push_back(e.to_value());
      return Value(std::move(a));
    }
    case Kind::Map: {
      Value::Object o;
      for (const auto& [k, e] : *as_map()) o.insert_or_assign(std::string(k.view()), e.to_value());
      return Value(std::move(o));
    }
  }
  return Value();
}

std::expected<std::vector<std::string>, Error> read_buffered_strings(BufferedValue v) {
  auto* seq = v.as_seq();
  if (!seq) return std::unexpected(v.invalid_type("a sequence"));
  std::vector<std::string> out;
  // The reservation is capped at this bound; a longer sequence grows the vector as elements are
  // added.
  out.reserve(std::min<std::size_t>(seq->size(), 43690));
  for (auto& e : *seq) {
    auto* t = e.as_text();
    if (!t) return std::unexpected(e.invalid_type("a string"));
    // Owned texts are moved out of the argument and borrowed ones are copied. An element that is
    // not a text stops the loop with an error, and the strings gathered so far are dropped.
    out.push_back(std::move(*t).take());
  }
  return out;
}

}  // namespace kelo::json
