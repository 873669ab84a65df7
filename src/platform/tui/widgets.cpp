/*
 * Draws styled lines, bordered blocks, paragraphs and lists into a Buffer. Each widget's render
 * first clips its area to the buffer and writes text through render_line, which places spans one
 * after another at the column Buffer::set_string returns. Word wrapping breaks a line into
 * single-character pieces with their widths and styles, chooses break points over them, and joins
 * each row's pieces back into spans by style.
 */
#include "platform/tui/widgets.hpp"

#include <algorithm>

#include "platform/text/utf8.hpp"
#include "platform/tui/width.hpp"

namespace kelo::tui {

std::size_t Line::width() const {
  std::size_t w = 0;
  for (const Span& s : spans) w += display_width(s.text);
  return w;
}

std::uint16_t render_line(Buffer& buf, std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width,
                          const Style& base) {
  // Computed as int so that x + max_width cannot wrap past the uint16 range; each span is limited
  // to the columns still left.
  const int end = int(x) + max_width;
  for (const Span& s : line.spans) {
    if (x >= end) break;
    x = buf.set_string(x, y, s.text, base.patched(s.style), static_cast<std::uint16_t>(end - x));
  }
  return x;
}

Rect Block::inner(const Rect& a) {
  // An area without room for both borders has an empty inside.
  if (a.width < 2 || a.height < 2) return Rect{a.x, a.y, 0, 0};
  return Rect{static_cast<std::uint16_t>(a.x + 1), static_cast<std::uint16_t>(a.y + 1),
              static_cast<std::uint16_t>(a.width - 2), static_cast<std::uint16_t>(a.height - 2)};
}

void Block::render(Buffer& buf, const Rect& area0) const {
  Rect a = area0.intersection(buf.area());
  if (a.width == 0 || a.height == 0) return;
  // Edges are drawn first and the corners overwrite their ends; with a width or height of 1, both
  // sides fall on the same column or row.
  const std::uint16_t r = static_cast<std::uint16_t>(a.right() - 1), b = static_cast<std::uint16_t>(a.bottom() - 1);
  for (std::uint16_t x = a.x; x <= r; ++x) {
    buf.set_string(x, a.y, "─", border_style);
    buf.set_string(x, b, "─", border_style);
  }
  for (std::uint16_t y = a.y; y <= b; ++y) {
    buf.set_string(a.x, y, "│", border_style);
    buf.set_string(r, y, "│", border_style);
  }
  buf.set_string(a.x, a.y, "┌", border_style);
  buf.set_string(r, a.y, "┐", border_style);
  buf.set_string(a.x, b, "└", border_style);
  buf.set_string(r, b, "┘", border_style);
  if (!title.empty() && a.width > 2)
    buf.set_string(static_cast<std::uint16_t>(a.x + 1), a.y, title, border_style,
                   static_cast<std::uint16_t>(a.width - 2));
}

namespace {

struct Piece {
  std::string text;
  Style style;
  std::size_t width;
  bool blank;
};

// The line as single characters with their styles.
std::vector<Piece> pieces_of(const Line& line) {
  std::vector<Piece> out;
  for (const Span& s : line.spans) {
    std::size_t pos = 0;
    while (pos < s.text.size()) {
      std::size_t start = pos;
      char32_t cp = text::decode_utf8(s.text, pos);
      std::string t(s.text.substr(start, pos - start));
      // One piece per decoded code point; only a plain space counts as a blank.
      out.push_back(Piece{std::move(t), s.style, display_width(s.text.substr(start, pos - start)), cp == U' '});
    }
  }
  return out;
}

Line line_of(const std::vector<Piece>& ps, std::size_t from, std::size_t to) {
  Line out;
  for (std::size_t i = from; i < to; ++i) {
    // Adjacent pieces of the same style are merged, so a row keeps as few spans as the styles
    // allow.
    if (!out.spans.empty() && out.spans.back().style == ps[i].style) out.spans.back().text += ps[i].text;
    else out.spans.push_back(Span{ps[i].text, ps[i].style});
  }
  return out;
}

}  // namespace

std::vector<Line> wrap_line(const Line& line, std::uint16_t width) {
  std::vector<Line> rows;
  auto ps = pieces_of(line);
  if (width == 0) return rows;
  if (ps.empty()) {
    rows.push_back(Line{});
    return rows;
  }
  std::size_t start = 0;
  while (start < ps.size()) {
    std::size_t cols = 0, i = start, last_blank = std::string::npos;
    while (i < ps.size() && cols + ps[i].width <= width) {
      // Requiring i > start keeps a blank at the start of a row from being a break point, so
      // leading blanks stay. Example, "ab cd" at width 3: a, b and the blank fit, c does not, so
      // the row is "ab" and the next row starts at c.
      if (ps[i].blank && i > start) last_blank = i;
      cols += ps[i].width;
      ++i;
    }
    if (i >= ps.size()) {
      rows.push_back(line_of(ps, start, ps.size()));
      break;
    }
    if (ps[i].blank) {
      // The break falls on a blank: the row ends before it and the blanks are dropped.
      rows.push_back(line_of(ps, start, i));
      while (i < ps.size() && ps[i].blank) ++i;
      start = i;
    } else if (last_blank != std::string::npos) {
      rows.push_back(line_of(ps, start, last_blank));
      start = last_blank + 1;
    } else {
      // Taking at least one piece keeps the loop moving when a single character is wider than the
      // row.
      if (i == start) ++i;  // a character wider than the row
      rows.push_back(line_of(ps, start, i));
      start = i;
    }
  }
  return rows;
}

void Paragraph::render(Buffer& buf, const Rect& area0) const {
  Rect a = area0.intersection(buf.area());
  if (a.width == 0 || a.height == 0) return;
  std::uint16_t y = a.y;
  for (const Line& line : lines) {
    if (y >= a.bottom()) break;
    if (!wrap) {
      render_line(buf, a.x, y++, line, a.width);
      continue;
    }
    for (const Line& row : wrap_line(line, a.width)) {
      if (y >= a.bottom()) break;
      render_line(buf, a.x, y++, row, a.width);
    }
  }
}

void List::render(Buffer& buf, const Rect& area0) const {
  Rect a = area0.intersection(buf.area());
  if (a.width == 0 || a.height == 0 || items.empty()) return;
  std::optional<std::size_t> sel = selected;
  // A selection past the end is treated as the last item.
  if (sel && *sel >= items.size()) sel = items.size() - 1;
  std::size_t offset = 0;
  if (sel) {
    // The smallest offset from which the selected item fits completely (or starts on top).
    std::size_t rows = 0;
    std::size_t first = *sel + 1;
    // Walks back from the selected item adding item heights; the selected item is always counted,
    // even if it is taller than the area. Example: height 4, two-line items, selection 3: items 3
    // and 2 fill 4 rows, item 1 would make 6, so the offset is 2.
    while (first > 0) {
      std::size_t h = items[first - 1].lines.size();
      if (rows + h > a.height && first <= *sel) break;
      rows += h;
      --first;
    }
    offset = first;
    if (offset > *sel) offset = *sel;
  }
  const std::uint16_t shift = sel ? static_cast<std::uint16_t>(display_width(highlight_symbol)) : 0;
  std::uint16_t y = a.y;
  for (std::size_t i = offset; i < items.size() && y < a.bottom(); ++i) {
    const bool is_sel = sel && *sel == i;
    for (std::size_t l = 0; l < items[i].lines.size() && y < a.bottom(); ++l, ++y) {
      Rect row{a.x, y, a.width, 1};
      if (is_sel) buf.set_style(row, highlight_style);
      if (is_sel && l == 0) buf.set_string(a.x, y, highlight_symbol, Style{}, a.width);
      if (a.width > shift)
        render_line(buf, static_cast<std::uint16_t>(a.x + shift), y, items[i].lines[l],
                    static_cast<std::uint16_t>(a.width - shift));
    }
  }
}

}  // namespace kelo::tui
