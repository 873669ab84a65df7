#include <gtest/gtest.h>

#include <string>

#include "platform/text/visible.hpp"

namespace kelo::text {
namespace {

TEST(Visible, ControlsEscapedTextKept) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text, tabs\tand\nlines", "plain text, tabs\tand\nlines"},
      {"日本語 é ✓ a\u0301", "日本語 é ✓ a\u0301"},  // printable and combining characters stay
      {"\x1b]2;title\x07", "\\u{1b}]2;title\\u{7}"},
      {"\x1b]52;c;ZWNobyBwd25lZA==\x1b\\", "\\u{1b}]52;c;ZWNobyBwd25lZA==\\u{1b}\\"},
      {"\x1b[2J\x1b[3Jok", "\\u{1b}[2J\\u{1b}[3Jok"},
      {std::string("a\0b", 3), "a\\u{0}b"},
      {"cr\r\n", "cr\\u{d}\n"},
      {"\x7f", "\\u{7f}"},
      {"\u0080\u009b31m\u009f", "\\u{80}\\u{9b}31m\\u{9f}"},
      {"\u202a\u202b\u202c\u202d\u202e|\u2066\u2067\u2068\u2069", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}|"
                                                                   "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"\u2029\u200f", "\u2029\u200f"},  // other format and separator characters are not controls
      // A lone byte that starts no UTF-8 sequence is never passed on: the raw CSI byte among them.
      {"x\x9b" "2Jy", "x\xef\xbf\xbd" "2Jy"},
      {"\xc3", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visible(c.in), c.out) << c.in;
    std::string appended = "kept:";
    append_visible(appended, c.in);
    EXPECT_EQ(appended, "kept:" + c.out);
  }
}

}  // namespace
}  // namespace kelo::text
