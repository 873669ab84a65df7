// The drawing pieces of a full-screen view: styled lines, bordered blocks with a title,
// paragraphs (cut or word-wrapped) and lists with a highlighted item.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/tui/buffer.hpp"

namespace kelo::tui {

struct Span {
  std::string text;
  Style style;
};

struct Line {
  std::vector<Span> spans;
  Line() = default;
  Line(std::vector<Span> s) : spans(std::move(s)) {}
  static Line plain(std::string text, Style style = {}) { return Line({Span{std::move(text), style}}); }
  std::size_t width() const;
};

// Writes one line from (x, y), at most `max_width` columns; returns the column after it.
std::uint16_t render_line(Buffer& buf, std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width,
                          const Style& base = {});

// A single-line border on all four sides with a title at the top left.
struct Block {
  std::string title;
  Style border_style;
  // The area inside the border.
  static Rect inner(const Rect& area);
  void render(Buffer& buf, const Rect& area) const;
};

struct Paragraph {
  std::vector<Line> lines;
  // Word wrapping at the area's width (leading blanks kept); otherwise long lines are cut.
  bool wrap = false;
  void render(Buffer& buf, const Rect& area) const;
};

// Splits a line into rows of at most `width` columns at blanks; a word longer than a row is cut
// inside it. Leading blanks of the line stay; the blank at a break is dropped.
std::vector<Line> wrap_line(const Line& line, std::uint16_t width);

struct ListItem {
  std::vector<Line> lines;
};

struct List {
  std::vector<ListItem> items;
  std::optional<std::size_t> selected;
  Style highlight_style;
  std::string highlight_symbol;
  // Draws from offset 0, scrolled just far enough to show the whole selected item. While there is
  // a selection every item is shifted right by the symbol's width; the selected item's rows take
  // `highlight_style` over the full width and the symbol before its first line.
  void render(Buffer& buf, const Rect& area) const;
};

}  // namespace kelo::tui
