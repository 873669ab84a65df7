/*
 * Answers Unicode property questions about one code point by binary search in the sorted, disjoint
 * range tables of unicode_tables.hpp. Printable ASCII, and code points below U+0300 for grapheme
 * extension, are answered before any search.
 */
#include "platform/text/unicode.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/text/unicode_tables.hpp"

namespace kelo::text {
namespace {

bool in_ranges(const detail::CodeRange* table, std::size_t n, char32_t c) noexcept {
  // upper_bound finds the first range that starts after c; since the ranges are sorted and
  // disjoint, only the range before it can hold c. Example: ranges [5,9] and [20,30] with c=7 give
  // [20,30], the step back gives [5,9], and 7<=9 holds.
  auto it = std::upper_bound(table, table + n, static_cast<std::uint32_t>(c),
                             [](std::uint32_t v, const detail::CodeRange& r) { return v < r.first; });
  if (it == table) return false;
  --it;
  return c <= it->last;
}

}  // namespace

bool is_printable(char32_t c) noexcept {
  if (c >= 0x20 && c < 0x7F) return true;
  return !in_ranges(detail::kNotPrintable, detail::kNotPrintable_size, c);
}

bool is_grapheme_extended(char32_t c) noexcept {
  if (c < 0x300) return false;
  return in_ranges(detail::kGraphemeExtend, detail::kGraphemeExtend_size, c);
}

bool is_uppercase(char32_t c) noexcept { return in_ranges(detail::kUppercase, detail::kUppercase_size, c); }

int column_width(char32_t c) noexcept {
  if (c >= 0x20 && c < 0x7F) return 1;
  // Values above U+10FFFF are no code points, so they get -1 like the characters with no width.
  if (c > 0x10FFFF || in_ranges(detail::kNoColumns, detail::kNoColumns_size, c)) return -1;
  if (in_ranges(detail::kZeroColumns, detail::kZeroColumns_size, c)) return 0;
  if (in_ranges(detail::kTwoColumns, detail::kTwoColumns_size, c)) return 2;
  return 1;
}

}  // namespace kelo::text
