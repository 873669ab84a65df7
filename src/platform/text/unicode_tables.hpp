// Sorted, disjoint code point ranges generated from the Unicode database by gen_unicode_tables.py
// (internal; read them through platform/text/unicode.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelo::text::detail {

struct CodeRange {
  std::uint32_t first;
  std::uint32_t last;
};

extern const CodeRange kNotPrintable[];
extern const std::size_t kNotPrintable_size;
extern const CodeRange kGraphemeExtend[];
extern const std::size_t kGraphemeExtend_size;
extern const CodeRange kUppercase[];
extern const std::size_t kUppercase_size;
// Terminal columns: characters with no width, zero columns and two columns (all others take one).
extern const CodeRange kNoColumns[];
extern const std::size_t kNoColumns_size;
extern const CodeRange kZeroColumns[];
extern const std::size_t kZeroColumns_size;
extern const CodeRange kTwoColumns[];
extern const std::size_t kTwoColumns_size;

}  // namespace kelo::text::detail
