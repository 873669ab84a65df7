/*
 * Both `record` overloads share one template, `record_of`, that fills a slot per member name from
 * either an array or an object; the text and count readers then check the type of one slot each,
 * returning nullopt on a mismatch rather than converting.
 */
#include "llm/wire_read.hpp"

#include <limits>

namespace kelo::llm::wire {

namespace {

template <class V>
std::optional<BasicFields<V>> record_of(V& v, std::initializer_list<std::string_view> names,
                                        std::size_t min_array_len) {
  BasicFields<V> f;
  // Every slot starts null, so an absent member stays null and a second occurrence of a key is
  // caught by its slot being already set.
  f.at.assign(names.size(), nullptr);
  if (auto* seq = v.as_seq()) {
    // Example: with names {"a","b","c"} and `min_array_len` 2, the array [1,2] fills a and b and
    // leaves c null, while [1] and [1,2,3,4] are refused.
    if (seq->size() < min_array_len || seq->size() > names.size()) return std::nullopt;
    for (std::size_t i = 0; i < seq->size(); ++i) f.at[i] = &(*seq)[i];
    return f;
  }
  auto* map = v.as_map();
  if (map == nullptr) return std::nullopt;
  for (auto& [key, value] : *map) {
    std::size_t i = 0;
    // A key that matches no name leaves the loop without a slot, which is how unknown members are
    // skipped.
    for (std::string_view name : names) {
      if (key.view() == name) {
        if (f.at[i] != nullptr) return std::nullopt;  // a member given twice
        f.at[i] = &value;
        break;
      }
      ++i;
    }
  }
  return f;
}

}  // namespace

std::optional<Fields> record(const BufferedValue& v, std::initializer_list<std::string_view> names,
                             std::size_t min_array_len) {
  return record_of(v, names, min_array_len);
}

std::optional<MutableFields> record(BufferedValue& v, std::initializer_list<std::string_view> names,
                                    std::size_t min_array_len) {
  return record_of(v, names, min_array_len);
}

std::optional<std::string> text(const BufferedValue* v) {
  if (v == nullptr) return std::nullopt;
  const auto* t = v->as_text();
  if (t == nullptr) return std::nullopt;
  return std::string(t->view());
}

std::optional<std::string> take_text(BufferedValue* v) {
  if (v == nullptr) return std::nullopt;
  auto* t = v->as_text();
  if (t == nullptr) return std::nullopt;
  return std::move(*t).take();
}

OptText opt_text(const BufferedValue* v) {
  // Absent and null both succeed with no value; only a present non-text value clears `ok`.
  if (absent_or_null(v)) return {true, std::nullopt};
  auto t = text(v);
  if (!t) return {false, std::nullopt};
  return {true, std::move(t)};
}

OptText opt_take_text(BufferedValue* v) {
  if (absent_or_null(v)) return {true, std::nullopt};
  auto t = take_text(v);
  if (!t) return {false, std::nullopt};
  return {true, std::move(t)};
}

std::optional<std::uint32_t> count(const BufferedValue* v) {
  if (v == nullptr) return std::nullopt;
  const auto* n = v->as_u64();
  // 4294967296 is refused here instead of wrapping to 0 in the cast.
  if (n == nullptr || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint32_t> count_or_zero(const BufferedValue* v) {
  // Only absence becomes 0; a null still reaches `count`.
  if (v == nullptr) return 0u;
  return count(v);
}

}  // namespace kelo::llm::wire
