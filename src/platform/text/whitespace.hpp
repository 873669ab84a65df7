// Unicode White_Space classification and trimming of UTF-8 text.
#pragma once

#include <string_view>

namespace kelo::text {

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_whitespace(char32_t c) noexcept;

// Leading/trailing White_Space characters removed (UTF-8 input; ill-formed bytes are not blanks).
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;

}  // namespace kelo::text
