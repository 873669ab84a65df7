/*
 * Computes the rectangles of one row or column split. A first pass sums Length sizes and counts
 * Min parts, and percentages get their sizes from cumulative rounded edges. Length and Min parts
 * then take their sizes, two shrinking passes bring the sum down to the area, and positions are
 * laid out one after another.
 */
#include "platform/tui/layout.hpp"

#include <algorithm>

namespace kelo::tui {

std::vector<Rect> split(const Rect& area, Direction direction, const std::vector<Constraint>& constraints) {
  const int total = direction == Direction::Horizontal ? area.width : area.height;
  const std::size_t n = constraints.size();
  std::vector<int> size(n, 0);
  int fixed = 0;
  int min_parts = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (constraints[i].kind == Constraint::Kind::Length) fixed += constraints[i].value;
    if (constraints[i].kind == Constraint::Kind::Min) ++min_parts;
  }
  // Percentages: each part's size is the difference of its rounded edges.
  long cum = 0;
  int pct_total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (constraints[i].kind != Constraint::Kind::Percentage) continue;
    // Edges are rounded from the running sum, so sizes add up without gaps: on 10 columns, 28, 32
    // and 40 percent give edges 0, 3, 6 and 10, and sizes 3, 3 and 4.
    long from = (cum * total + 50) / 100;
    cum += std::min<std::uint16_t>(constraints[i].value, 100);
    long to = (cum * total + 50) / 100;
    size[i] = static_cast<int>(to - from);
    pct_total += size[i];
  }
  int left = total - fixed - pct_total;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = constraints[i];
    if (c.kind == Constraint::Kind::Length) size[i] = c.value;
    if (c.kind == Constraint::Kind::Min) {
      // Each Min part takes an even share of what is still left, so the remainder goes to later
      // parts: 11 columns over two Min parts give 5 and 6.
      int share = std::max(0, left) / std::max(1, min_parts);
      size[i] = std::max<int>(c.value, share);
      left -= share;
      --min_parts;
      if (min_parts == 0 && left > 0) size[i] += left;
    }
  }
  // Too little room: shrink from the last part backwards, but keep `min` parts' minimum for last.
  int used = 0;
  for (int s : size) used += s;
  for (std::size_t k = n; used > total && k-- > 0;) {
    int floor_size = constraints[k].kind == Constraint::Kind::Min ? std::min<int>(constraints[k].value, total) : 0;
    int cut = std::min(used - total, size[k] - floor_size);
    if (cut > 0) {
      size[k] -= cut;
      used -= cut;
    }
  }
  // If the floors alone still overflow, any part is cut down toward zero, again starting from the
  // last.
  for (std::size_t k = n; used > total && k-- > 0;) {
    int cut = std::min(used - total, size[k]);
    size[k] -= cut;
    used -= cut;
  }
  std::vector<Rect> out;
  out.reserve(n);
  int pos = direction == Direction::Horizontal ? area.x : area.y;
  for (std::size_t i = 0; i < n; ++i) {
    Rect r = area;
    if (direction == Direction::Horizontal) {
      r.x = static_cast<std::uint16_t>(pos);
      r.width = static_cast<std::uint16_t>(size[i]);
    } else {
      r.y = static_cast<std::uint16_t>(pos);
      r.height = static_cast<std::uint16_t>(size[i]);
    }
    pos += size[i];
    out.push_back(r);
  }
  return out;
}

}  // namespace kelo::tui
