// Display width of text in a terminal, and the visible form of characters that must never reach
// the terminal raw.
//
//   char_width(U'a') == 1, char_width(U'日') == 2, char_width(0x301) == 0 (combining)
//   char_width(0x1b) == -1: a control character; `append_visible` writes it as "^[".
//
// Widths are text::column_width: the C library's rules for UTF-8 (East Asian Wide and Fullwidth
// take two columns, combining and other zero-width characters none) over the Unicode tables
// compiled into platform/text, so that neither the process locale nor the installed locales matter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelo::tui {

// Columns taken by one scalar value: 0, 1 or 2; -1 for a control character (C0, DEL, C1, the
// bidirectional controls U+202A..U+202E and U+2066..U+2069) or a character the tables do not know
// how to show (shown by its escaped form instead).
int char_width(char32_t cp) noexcept;

// The escaped form of a character whose width is -1: "^@".."^_" for C0, "^?" for DEL,
// "<U+XXXX>" for the rest. Plain text only: every character of it has width 1.
void append_escaped(std::string& out, char32_t cp);

// Columns of `text` as drawn: invalid UTF-8 counts as U+FFFD, controls by their escaped form.
std::size_t display_width(std::string_view text);

}  // namespace kelo::tui
