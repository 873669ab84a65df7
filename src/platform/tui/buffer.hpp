// A grid of terminal cells and the escape sequences that turn one grid into the next.
//
//   Buffer b(Rect{0, 0, 80, 24});
//   b.set_string(0, 0, "Runs (3)", Style{}.fg(Color::cyan()).bold());
//   std::string out = render_diff(previous, b);   // only the cells that changed
//
// Text is written through `set_string`, which decodes UTF-8 (invalid bytes become U+FFFD), puts a
// combining character into the cell before it, lets a wide character take two cells (the second
// one a continuation) and writes control characters by their escaped form (width.hpp): nothing
// written here can reach the terminal as a control sequence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::tui {

struct Color {
  enum class Kind : std::uint8_t { Default, Reset, Red, Green, Yellow, Magenta, Cyan, DarkGray, Rgb };
  Kind kind = Kind::Default;
  std::uint8_t r = 0, g = 0, b = 0;

  static constexpr Color reset() { return {Kind::Reset}; }
  static constexpr Color red() { return {Kind::Red}; }
  static constexpr Color green() { return {Kind::Green}; }
  static constexpr Color yellow() { return {Kind::Yellow}; }
  static constexpr Color magenta() { return {Kind::Magenta}; }
  static constexpr Color cyan() { return {Kind::Cyan}; }
  static constexpr Color dark_gray() { return {Kind::DarkGray}; }
  static constexpr Color rgb(std::uint8_t r_, std::uint8_t g_, std::uint8_t b_) { return {Kind::Rgb, r_, g_, b_}; }
  friend bool operator==(const Color&, const Color&) = default;
};

enum Modifier : std::uint8_t { kBold = 1, kItalic = 2, kReversed = 4 };

// A style as a patch: an absent colour (Kind::Default) or modifier leaves what lies below it.
struct Style {
  Color fg_color;
  Color bg_color;
  std::uint8_t add = 0;

  Style& fg(Color c) { fg_color = c; return *this; }
  Style& bg(Color c) { bg_color = c; return *this; }
  Style& bold() { add |= kBold; return *this; }
  Style& italic() { add |= kItalic; return *this; }
  Style& reversed() { add |= kReversed; return *this; }
  // `over` laid on top of this style.
  Style patched(const Style& over) const;
  friend bool operator==(const Style&, const Style&) = default;
};

struct Rect {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;
  std::uint32_t area() const { return std::uint32_t(width) * height; }
  std::uint16_t right() const { return static_cast<std::uint16_t>(x + width); }
  std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + height); }
  // The part of this rectangle that lies inside `other`.
  Rect intersection(const Rect& other) const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Cell {
  std::string symbol = " ";  // empty: the second cell of a wide character
  Style style;               // fully resolved: Default colours mean the terminal's default
  friend bool operator==(const Cell&, const Cell&) = default;
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  Cell& at(std::uint16_t x, std::uint16_t y);
  const Cell& at(std::uint16_t x, std::uint16_t y) const;
  bool contains(std::uint16_t x, std::uint16_t y) const;

  // Writes `text` from (x, y) on one row, at most `max_width` columns and never past the buffer's
  // right edge; returns the column after the last cell written.
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                           std::uint16_t max_width = 0xffff);
  // Lays `style` over every cell of `area`.
  void set_style(const Rect& area, const Style& style);
  // Blank cells with no style in `area`.
  void clear(const Rect& area);
  // The symbols of one row as text (continuation cells add nothing): for tests and dumps.
  std::string row_text(std::uint16_t y) const;

 private:
  Rect area_;
  std::vector<Cell> cells_;
};

// The bytes that turn a terminal showing `prev` into one showing `next`. When the two differ in
// size every cell of `next` is written after clearing the screen.
std::string render_diff(const Buffer& prev, const Buffer& next);

// The SGR sequence that sets exactly `style` (after a reset).
std::string sgr(const Style& style);

}  // namespace kelo::tui
