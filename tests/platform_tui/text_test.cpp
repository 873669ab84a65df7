/*
 * Checks the drawing layer from single characters up. It covers character widths and the caret or
 * U+ escapes used for controls, and how Buffer places wide, combining and control text in its
 * cells. It also checks the escape stream render_diff emits between two buffers, layout splits by
 * percentage, length and minimum, and the Block, List and wrap_line widgets drawn into a buffer.
 */
#include <gtest/gtest.h>

#include "platform/tui/buffer.hpp"
#include "platform/tui/layout.hpp"
#include "platform/tui/widgets.hpp"
#include "platform/tui/width.hpp"

namespace kelo::tui {
namespace {

TEST(Width, CharactersAndEscapes) {
  struct Case {
    char32_t cp;
    int width;
  } cases[] = {{U'a', 1}, {U'日', 2}, {U'한', 2}, {0xff21, 2}, {0x301, 0}, {0x200b, 0}, {U'·', 1}, {U'◷', 1},
               {U'✓', 1}, {U'╭', 1}, {U'…', 1},  {0x1b, -1},  {0x07, -1},  {0x7f, -1}, {0x9b, -1}, {U'\t', -1},
               {0x202e, -1}, {0x2066, -1}, {0x200f, -1}, {0x200e, -1}, {0x061c, -1}};
  // A width of -1 marks characters that are never drawn raw: C0 and C1 controls, DEL, tab and the
  // bidirectional controls.
  for (const auto& c : cases) EXPECT_EQ(char_width(c.cp), c.width) << std::hex << unsigned(c.cp);
  std::string out;
  append_escaped(out, 0x1b);
  append_escaped(out, 0x7f);
  append_escaped(out, 0x9b);
  append_escaped(out, 0);
  append_escaped(out, 0x202e);
  // C0 controls and DEL take caret form, with the code XOR 0x40: 0x1b gives ^[, 0x7f gives ^? and
  // 0 gives ^@. Other escaped code points become <U+XXXX>.
  EXPECT_EQ(out, "^[^?<U+009B>^@<U+202E>");
  // The widths add up as 1+1+2+2+1 plus 0 for the combining accent, giving 7.
  EXPECT_EQ(display_width("ab日本e\xcc\x81"), 7u);
  EXPECT_EQ(display_width("\x1b[31m"), 6u);  // "^[" + "[31m"
  EXPECT_EQ(display_width("\xff"), 1u);      // U+FFFD
}

TEST(BufferText, WideCombiningControlsAndEdges) {
  Buffer b(Rect{0, 0, 8, 2});
  // The return value is the next free column. A wide character leaves an empty symbol in its
  // second cell, and a combining mark joins the previous cell.
  EXPECT_EQ(b.set_string(0, 0, "a日e\xcc\x81", Style{}), 4);
  EXPECT_EQ(b.at(1, 0).symbol, "日");
  EXPECT_EQ(b.at(2, 0).symbol, "");
  EXPECT_EQ(b.at(3, 0).symbol, "e\xcc\x81");
  // A wide character that would cross the right edge is not drawn.
  EXPECT_EQ(b.set_string(5, 1, "ab日", Style{}), 7);
  EXPECT_EQ(b.row_text(1), "     ab ");
  // Control characters never reach a cell raw.
  b.set_string(0, 1, "\x1b[2J", Style{}, 5);
  EXPECT_EQ(b.row_text(1), "^[[2Jab ");
  // Overwriting half of a wide character blanks its other half.
  b.set_string(2, 0, "x", Style{});
  EXPECT_EQ(b.row_text(0), "a xe\xcc\x81    ");
}

TEST(BufferDiff, WritesOnlyChangedCells) {
  Buffer a(Rect{0, 0, 10, 3}), b(Rect{0, 0, 10, 3});
  a.set_string(0, 0, "hello", Style{});
  b.set_string(0, 0, "hello", Style{});
  EXPECT_EQ(render_diff(a, b), "");
  b.set_string(1, 2, "X", Style{}.fg(Color::red()).bold());
  // The cursor address is 1-based row;column, so (1,2) becomes "3;2H". The style starts with 0 to
  // reset, then bold 1 and red 31, and a reset follows the cell.
  EXPECT_EQ(render_diff(a, b), "\x1b[3;2H\x1b[0;1;31mX\x1b[0m");
  Buffer c = b;
  c.set_string(0, 1, "日", Style{}.bg(Color::rgb(40, 55, 90)));
  // An RGB background is emitted in 48;2;r;g;b form.
  EXPECT_EQ(render_diff(b, c), "\x1b[2;1H\x1b[0;48;2;40;55;90m日\x1b[0m");
  // A new size rewrites everything after clearing.
  Buffer d(Rect{0, 0, 4, 1});
  std::string full = render_diff(c, d);
  // A size change resets attributes, clears the screen, homes the cursor and redraws every cell of
  // the new buffer.
  EXPECT_TRUE(full.starts_with("\x1b[0m\x1b[2J\x1b[1;1H\x1b[0m    ")) << full;
  // Log text with escape sequences arrives as visible text only.
  Buffer e(Rect{0, 0, 20, 1});
  e.set_string(0, 0, "ok\x1b]0;title\x07\x1b[2J", Style{});
  // The default-constructed Buffer differs in size, so this forces a full render of e.
  std::string out = render_diff(Buffer(), e);
  EXPECT_EQ(out.find("\x1b]"), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  // Control bytes reach the output only in their caret form.
  EXPECT_NE(out.find("ok^[]0;title^G^[[2J"), std::string::npos) << out;
}

TEST(Layout, PercentagesLengthsAndCentring) {
  // Percentages summing to 100 on a width of 100 give exact widths laid out side by side.
  auto cols = split(Rect{0, 0, 100, 10}, Direction::Horizontal,
                    {Constraint::percentage(28), Constraint::percentage(32), Constraint::percentage(40)});
  EXPECT_EQ(cols[0], (Rect{0, 0, 28, 10}));
  EXPECT_EQ(cols[1], (Rect{28, 0, 32, 10}));
  EXPECT_EQ(cols[2], (Rect{60, 0, 40, 10}));
  auto odd = split(Rect{0, 0, 81, 10}, Direction::Horizontal,
                   {Constraint::percentage(28), Constraint::percentage(32), Constraint::percentage(40)});
  // On 81 columns the rounding is not checked, only that the widths still cover the whole area.
  EXPECT_EQ(odd[0].width + odd[1].width + odd[2].width, 81);
  // min(1) takes whatever the fixed length(1) row leaves over.
  auto rows = split(Rect{0, 0, 80, 24}, Direction::Vertical, {Constraint::min(1), Constraint::length(1)});
  EXPECT_EQ(rows[0], (Rect{0, 0, 80, 23}));
  EXPECT_EQ(rows[1], (Rect{0, 23, 80, 1}));
  auto tiny = split(Rect{0, 0, 80, 1}, Direction::Vertical, {Constraint::min(1), Constraint::length(1)});
  // When space runs short, both rectangles are still returned and their heights still sum to the
  // area.
  EXPECT_EQ(tiny[0].height + tiny[1].height, 1);
  EXPECT_EQ(tiny.size(), 2u);
}

TEST(Widgets, BlockListAndWrap) {
  Buffer b(Rect{0, 0, 12, 5});
  Block{"Runs (2) very long", Style{}}.render(b, b.area());
  // The title is cut to the 10 columns between the corners, leaving "Runs (2) v".
  EXPECT_EQ(b.row_text(0), "┌Runs (2) v┐");
  EXPECT_EQ(b.row_text(4), "└──────────┘");
  List list;
  for (int i = 0; i < 4; ++i) list.items.push_back(ListItem{{Line::plain("item" + std::to_string(i)), Line::plain("  x")}});
  list.selected = 2;
  list.highlight_symbol = "» ";
  list.highlight_style = Style{}.bold();
  // The inner area is 10 by 3 and each item has two lines, so selecting item 2 shows both of its
  // lines plus the first line of item 3.
  list.render(b, Block::inner(b.area()));
  // Three rows: scrolled just far enough that the selected item shows whole.
  EXPECT_EQ(b.row_text(1), "│» item2   │");
  EXPECT_EQ(b.row_text(2), "│    x     │");
  EXPECT_EQ(b.row_text(3), "│  item3   │");
  // The highlight style covers the whole row, past the end of the text, while unselected rows stay
  // unstyled.
  EXPECT_EQ(b.at(9, 1).style.add, kBold);
  EXPECT_EQ(b.at(9, 3).style.add, 0);
  List one;
  for (int i = 0; i < 6; ++i) one.items.push_back(ListItem{{Line::plain(std::to_string(i))}});
  one.selected = 4;
  one.highlight_symbol = "» ";
  Buffer c(Rect{0, 0, 3, 3});
  one.render(c, c.area());
  // With 3 rows and item 4 selected, the view scrolls to items 2 to 4, with the selection on the
  // bottom row.
  EXPECT_EQ(c.row_text(0), "  2");
  EXPECT_EQ(c.row_text(2), "» 4");

  // Wrapping breaks at spaces and keeps the leading indent on the first row. A word longer than 10
  // columns is cut at the width: gammadeltaepsilon becomes gammadelta and epsilon.
  auto rows = wrap_line(Line::plain("  alpha beta gammadeltaepsilon"), 10);
  std::vector<std::string> texts;
  for (const auto& r : rows) texts.push_back(r.spans.empty() ? "" : r.spans[0].text);
  EXPECT_EQ(texts, (std::vector<std::string>{"  alpha", "beta", "gammadelta", "epsilon"}));
  // Each character is 2 columns wide, so a width of 4 fits two per row and five characters need 3
  // rows.
  auto wide = wrap_line(Line::plain("日本語の文"), 4);
  ASSERT_EQ(wide.size(), 3u);
  EXPECT_EQ(wide[0].spans[0].text, "日本");
}

}  // namespace
}  // namespace kelo::tui
