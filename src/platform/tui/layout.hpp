// Constraint layout: an area split into rows or columns of fixed sizes and percentages.
//
//   auto rows = split(area, Direction::Vertical, {Constraint::min(1), Constraint::length(1)});
//   auto cols = split(rows[0], Direction::Horizontal,
//                     {Constraint::percentage(28), Constraint::percentage(32), Constraint::percentage(40)});
//
// Fixed lengths are served first, then percentages of the whole (their edges rounded so that
// adjacent parts never overlap), and `min` parts share what is left. When the area is too small,
// later parts shrink first. The result always has one rectangle per constraint.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/tui/buffer.hpp"

namespace kelo::tui {

enum class Direction { Horizontal, Vertical };

struct Constraint {
  enum class Kind { Length, Percentage, Min } kind;
  std::uint16_t value;
  static Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
  static Constraint percentage(std::uint16_t p) { return {Kind::Percentage, p}; }
  static Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
};

std::vector<Rect> split(const Rect& area, Direction direction, const std::vector<Constraint>& constraints);

}  // namespace kelo::tui
