// Sorted, disjoint code point ranges generated from the Unicode database (internal).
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

}  // namespace kelo::text::detail
