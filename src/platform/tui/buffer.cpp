/*
 * Writes text into a grid of cells and turns the difference between two grids into terminal bytes.
 * `set_string` decodes one code point at a time, measures its width and hands it to `put`, which
 * first blanks any wide character it would split (`unpair`) and then lays the style on as a patch.
 * `set_style` and `clear` clip their rectangle to the buffer before touching cells. `render_diff`
 * walks `next` row by row, skips continuation cells, and sends a cursor move or an SGR sequence
 * only when the position or style differs from what the terminal already has.
 */
#include "platform/tui/buffer.hpp"

#include <algorithm>

#include "platform/text/utf8.hpp"
#include "platform/tui/width.hpp"

namespace kelo::tui {

// A Default colour in `over` keeps this style's colour, while modifiers only accumulate by OR, so
// a patch can add bold but never remove it. Example: {fg red, bold} patched with {bg cyan, italic}
// gives {fg red, bg cyan, bold|italic}.
Style Style::patched(const Style& over) const {
  Style out = *this;
  if (over.fg_color.kind != Color::Kind::Default) out.fg_color = over.fg_color;
  if (over.bg_color.kind != Color::Kind::Default) out.bg_color = over.bg_color;
  out.add |= over.add;
  return out;
}

// Computed in int. Example: {0,0,10,5} with {8,3,10,10} gives x1=8, y1=3, x2=10, y2=5, so
// {8,3,2,2}. Disjoint rectangles give a zero-size rectangle, so loops over the result run no
// times.
Rect Rect::intersection(const Rect& o) const {
  int x1 = std::max<int>(x, o.x), y1 = std::max<int>(y, o.y);
  int x2 = std::min<int>(right(), o.right()), y2 = std::min<int>(bottom(), o.bottom());
  if (x2 <= x1 || y2 <= y1) return Rect{static_cast<std::uint16_t>(x1), static_cast<std::uint16_t>(y1), 0, 0};
  return Rect{static_cast<std::uint16_t>(x1), static_cast<std::uint16_t>(y1), static_cast<std::uint16_t>(x2 - x1),
              static_cast<std::uint16_t>(y2 - y1)};
}

// One default Cell (a space with no style) per position, stored row by row.
Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

bool Buffer::contains(std::uint16_t x, std::uint16_t y) const {
  return x >= area_.x && x < area_.right() && y >= area_.y && y < area_.bottom();
}

// Precondition: contains(x, y); there is no bounds check. Example: area {2,1,10,4} and point (5,3)
// give index 2*10+3 = 23.
Cell& Buffer::at(std::uint16_t x, std::uint16_t y) {
  return cells_[std::size_t(y - area_.y) * area_.width + (x - area_.x)];
}
const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const {
  return cells_[std::size_t(y - area_.y) * area_.width + (x - area_.x)];
}

namespace {

// Before (x, y) is overwritten: a wide character that it is half of becomes a blank, so no
// orphaned half stays behind.
void unpair(Buffer& buf, std::uint16_t x, std::uint16_t y) {
  const Rect& a = buf.area();
  // An empty symbol here means (x, y) is the second half, so its lead is at x-1. Otherwise, an
  // empty cell at x+1 means (x, y) is a lead. Only the symbol is blanked; the style stays.
  if (buf.at(x, y).symbol.empty()) {
    if (x > a.x) buf.at(static_cast<std::uint16_t>(x - 1), y).symbol = " ";
  } else if (x + 1 < a.right() && buf.at(static_cast<std::uint16_t>(x + 1), y).symbol.empty()) {
    buf.at(static_cast<std::uint16_t>(x + 1), y).symbol = " ";
  }
}

// One drawable piece of text: a character of width 1 or 2 (with any combining marks that follow
// it), or a zero-width character with nothing to attach to.
bool put(Buffer& buf, std::uint16_t& x, std::uint16_t y, std::uint16_t limit, std::string_view symbol, int width,
         const Style& style) {
  // A zero-width mark joins the cell before it, stepping back once more past a continuation cell
  // to reach the wide character's lead. At the left edge the mark is dropped, and the text still
  // goes on.
  if (width == 0) {
    if (x > buf.area().x) {
      std::uint16_t px = static_cast<std::uint16_t>(x - 1);
      if (buf.at(px, y).symbol.empty() && px > buf.area().x) --px;
      buf.at(px, y).symbol += symbol;
    }
    return true;
  }
  if (x + width > limit) return false;  // a wide character that does not fit ends the text
  // Both cells the new character will cover are unpaired first, so a wide character partly
  // overwritten leaves a blank instead of half a glyph.
  for (int i = 0; i < width; ++i) unpair(buf, static_cast<std::uint16_t>(x + i), y);
  Cell& c = buf.at(x, y);
  c.symbol.assign(symbol);
  c.style = c.style.patched(style);
  if (width == 2) {
    Cell& next = buf.at(static_cast<std::uint16_t>(x + 1), y);
    // The second cell becomes a continuation and gets the same style patch, so both halves share
    // one look.
    next.symbol.clear();
    next.style = next.style.patched(style);
  }
  x = static_cast<std::uint16_t>(x + width);
  return true;
}

}  // namespace

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                                 std::uint16_t max_width) {
  if (!contains(x, y)) return x;
  // Computed in int so the default max_width of 0xffff cannot wrap. Example: x=70 on a buffer 80
  // wide gives limit 80.
  std::uint16_t limit = static_cast<std::uint16_t>(std::min<int>(area_.right(), int(x) + max_width));
  std::size_t pos = 0;
  std::string sym;
  while (pos < text.size() && x < limit) {
    char32_t cp = text::decode_utf8(text, pos);
    int w = char_width(cp);
    // A negative width marks a character that is written as its escaped form, one byte per cell.
    // This form is cut off at the limit, and the outer loop then ends because x has reached it.
    if (w < 0) {
      std::string esc;
      append_escaped(esc, cp);
      for (char ch : esc) {
        if (x >= limit) break;
        put(*this, x, y, limit, std::string_view(&ch, 1), 1, style);
      }
      continue;
    }
    sym.clear();
    text::append_utf8(sym, cp);
    if (!put(*this, x, y, limit, sym, w, style)) return x;
  }
  // A zero-width character right after the limit still belongs to the last cell.
  while (pos < text.size()) {
    // Decodes into a copy of pos, so a character that is not zero-width is peeked at, not
    // consumed.
    std::size_t p = pos;
    char32_t cp = text::decode_utf8(text, p);
    if (char_width(cp) != 0) break;
    sym.clear();
    text::append_utf8(sym, cp);
    put(*this, x, y, limit, sym, 0, style);
    pos = p;
  }
  return x;
}

void Buffer::set_style(const Rect& area, const Style& style) {
  Rect r = area.intersection(area_);
  for (std::uint16_t y = r.y; y < r.bottom(); ++y)
    for (std::uint16_t x = r.x; x < r.right(); ++x) at(x, y).style = at(x, y).style.patched(style);
}

void Buffer::clear(const Rect& area) {
  Rect r = area.intersection(area_);
  for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
    // Guards `r.right() - 1` against a zero width.
    if (r.width == 0) break;
    // The two edge cells are unpaired so that a wide character straddling the border loses its
    // outside half too.
    unpair(*this, r.x, y);
    unpair(*this, static_cast<std::uint16_t>(r.right() - 1), y);
    for (std::uint16_t x = r.x; x < r.right(); ++x) at(x, y) = Cell{};
  }
}

std::string Buffer::row_text(std::uint16_t y) const {
  std::string out;
  if (y < area_.y || y >= area_.bottom()) return out;
  // Rows outside the area give an empty string.
  for (std::uint16_t x = area_.x; x < area_.right(); ++x) out += at(x, y).symbol;
  return out;
}

namespace {

// Appends ";code" parameters. Default adds nothing, so the leading reset leaves the terminal's
// colour. The basic colours join base "3" (fg) or "4" (bg) to a digit, so red gives ;31 or ;41.
// Rgb uses 38;2;r;g;b or 48;2;r;g;b.
void append_color(std::string& out, const Color& c, bool fg) {
  const char* base = fg ? "3" : "4";
  switch (c.kind) {
    case Color::Kind::Default: return;
    case Color::Kind::Reset: out += fg ? ";39" : ";49"; return;
    case Color::Kind::Red: out += ";"; out += base; out += "1"; return;
    case Color::Kind::Green: out += ";"; out += base; out += "2"; return;
    case Color::Kind::Yellow: out += ";"; out += base; out += "3"; return;
    case Color::Kind::Magenta: out += ";"; out += base; out += "5"; return;
    case Color::Kind::Cyan: out += ";"; out += base; out += "6"; return;
    case Color::Kind::DarkGray: out += fg ? ";90" : ";100"; return;
    case Color::Kind::Rgb:
      out += fg ? ";38;2;" : ";48;2;";
      out += std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b);
      return;
  }
}

void append_number(std::string& out, unsigned n) { out += std::to_string(n); }

}  // namespace

std::string sgr(const Style& s) {
  // Starting with 0 resets the terminal first, so the result sets exactly `s`. Example: bold with
  // cyan fg gives "\x1b[0;1;36m".
  std::string out = "\x1b[0";
  if (s.add & kBold) out += ";1";
  if (s.add & kItalic) out += ";3";
  if (s.add & kReversed) out += ";7";
  append_color(out, s.fg_color, true);
  append_color(out, s.bg_color, false);
  out += "m";
  return out;
}

std::string render_diff(const Buffer& prev, const Buffer& next) {
  std::string out;
  const Rect& a = next.area();
  // A change of size clears the screen and counts every cell as changed. Otherwise prev is indexed
  // with next's coordinates, which is valid only because the areas are equal.
  const bool full = !(prev.area() == a);
  if (full) out += "\x1b[0m\x1b[2J";
  bool have_style = false;
  Style current;
  // This holds where the terminal cursor sits after the last write; -1 means unknown, so the first
  // changed cell always gets a move.
  int cur_x = -1, cur_y = -1;
  for (std::uint16_t y = a.y; y < a.bottom(); ++y) {
    for (std::uint16_t x = a.x; x < a.right(); ++x) {
      const Cell& c = next.at(x, y);
      if (c.symbol.empty()) continue;  // drawn with the wide character before it
      bool changed = full || !(prev.at(x, y) == c);
      // A wide character also covers the next cell: redraw it when that cell changed.
      if (!changed && x + 1 < a.right() && next.at(static_cast<std::uint16_t>(x + 1), y).symbol.empty() &&
          !(prev.at(static_cast<std::uint16_t>(x + 1), y) == next.at(static_cast<std::uint16_t>(x + 1), y)))
        changed = true;
      if (!changed) continue;
      if (cur_y != y || cur_x != x) {
        out += "\x1b[";
        // Cursor positions are 1-based and absolute: cell (4,2) becomes "\x1b[3;5H".
        append_number(out, unsigned(y) + 1);
        out += ';';
        append_number(out, unsigned(x) + 1);
        out += 'H';
      }
      if (!have_style || !(current == c.style)) {
        out += sgr(c.style);
        current = c.style;
        have_style = true;
      }
      out += c.symbol;
      bool wide = x + 1 < a.right() && next.at(static_cast<std::uint16_t>(x + 1), y).symbol.empty();
      // A wide character moves the cursor two columns. Example: a wide character at x=10 leaves
      // cur_x=12, so a changed cell at 12 needs no move.
      cur_x = x + (wide ? 2 : 1);
      cur_y = y;
    }
  }
  // A final reset keeps later terminal output from inheriting the last style.
  if (have_style) out += "\x1b[0m";
  return out;
}

}  // namespace kelo::tui
