// Reading the records of a provider's answer from a buffered JSON value.
//
// The answers of chat services are only accepted or rejected (the caller sees one fixed text), but
// the acceptance rules are strict: a record is an object (members in any order, unknown ones
// skipped, a repeated one refused) or an array of its members in declaration order; counts are
// whole numbers 0..4294967295. A BufferedValue keeps repeated keys, so they can be refused here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/buffered.hpp"

namespace kelo::llm::wire {

using json::BufferedValue;

// The members of one record, by declaration index; null pointers for absent members.
template <class V>
struct BasicFields {
  std::vector<V*> at;
  V* operator[](std::size_t i) const { return at[i]; }
};
using Fields = BasicFields<const BufferedValue>;
using MutableFields = BasicFields<BufferedValue>;

// `v` as a record with these member names. In the array form the first `min_array_len` members
// must be given, and no more than all of them. nullopt when `v` is neither form, repeats a member
// or has too many or too few elements.
std::optional<Fields> record(const BufferedValue& v, std::initializer_list<std::string_view> names,
                             std::size_t min_array_len);
// The same over a value whose texts the caller may take (take_text).
std::optional<MutableFields> record(BufferedValue& v, std::initializer_list<std::string_view> names,
                                    std::size_t min_array_len);

// A string member.
std::optional<std::string> text(const BufferedValue* v);
// A string member, moved out when the value owns it (the reader decoded its escapes), so that a long
// text is not copied once more; a text borrowed from the input is copied. The member is left empty.
std::optional<std::string> take_text(BufferedValue* v);
// A string or null member: nullopt when absent, wrong or null is told apart by `ok`.
struct OptText {
  bool ok = false;
  std::optional<std::string> value;
};
OptText opt_text(const BufferedValue* v);
// The same, the text taken as take_text takes it.
OptText opt_take_text(BufferedValue* v);
// A count 0..4294967295 (not a float, not negative, not null).
std::optional<std::uint32_t> count(const BufferedValue* v);
// A count whose absence means 0 (null still fails).
std::optional<std::uint32_t> count_or_zero(const BufferedValue* v);

// Whether `v` is absent or null (an optional record member with no value).
inline bool absent_or_null(const BufferedValue* v) { return v == nullptr || v->is_null(); }

}  // namespace kelo::llm::wire
