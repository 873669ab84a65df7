// Sorted, disjoint code point ranges of the Unicode Uppercase property (internal).
#pragma once
#include <cstddef>
#include <cstdint>

namespace kelo::connectors::detail {
struct UpperRange {
  std::uint32_t first;
  std::uint32_t last;
};
extern const UpperRange kUppercase[];
extern const std::size_t kUppercase_size;
}  // namespace kelo::connectors::detail
