// The quoted form of a text inside error messages and debug output.
//
// The text between double quotes; `"` and `\` get a backslash, tab, carriage return, line feed and
// NUL are written `\t`, `\r`, `\n`, `\0`; every other character that is not printable (controls,
// format characters, separators other than the space, surrogates, private use, unassigned) or that
// extends a grapheme (combining marks) is written `\u{hex}` with lowercase hex digits and no
// leading zeros (ESC is `\u{1b}`). Printable characters, non-ASCII ones included, are copied.
// Ill-formed UTF-8 is shown as U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "platform/text/unicode.hpp"  // is_printable, is_grapheme_extended: what gets escaped

namespace kelo::text {

std::string quote(std::string_view s);
void append_quoted(std::string& out, std::string_view s);

}  // namespace kelo::text
