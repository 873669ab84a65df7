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
      // Each bidirectional control, amid the text it would reorder.
      {"a\u061cb", "a\\u{61c}b"},
      {"a\u200eb", "a\\u{200e}b"},
      {"a\u200fb", "a\\u{200f}b"},
      {"a\u202ab", "a\\u{202a}b"},
      {"a\u202bb", "a\\u{202b}b"},
      {"a\u202cb", "a\\u{202c}b"},
      {"a\u202db", "a\\u{202d}b"},
      {"a\u202eb", "a\\u{202e}b"},
      {"a\u2066b", "a\\u{2066}b"},
      {"a\u2067b", "a\\u{2067}b"},
      {"a\u2068b", "a\\u{2068}b"},
      {"a\u2069b", "a\\u{2069}b"},
      // Their neighbours pass: the joiner, a separator, a deprecated format character, Arabic
      // punctuation, a narrow space.
      {"\u200d\u2029\u206a\u061b\u061d\u202f", "\u200d\u2029\u206a\u061b\u061d\u202f"},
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
