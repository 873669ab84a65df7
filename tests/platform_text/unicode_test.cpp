#include <gtest/gtest.h>

#include "platform/text/unicode.hpp"

namespace kelo::text {
namespace {

// The cases where the C library's width rules depart from the plain reading of the categories
// and East Asian Width, and the edges of the tables.
TEST(ColumnWidth, FollowsTheCLibraryRules) {
  struct Case {
    char32_t cp;
    int width;
  } cases[] = {
      {U'a', 1},     {0x7f, -1},    {0x9b, -1},     {0xa0, 1},      {0xad, 1},      // soft hyphen: Cf yet one
      {0x600, 1},    {0x110bd, 1},                                                   // prepended marks
      {0x200b, 0},   {0xfeff, 0},   {0x301, 0},     {0x1160, 0},    {0xd7b0, 0},    // Hangul medial and final
      {0x3248, 2},   {0x4dc0, 2},   {0x1f600, 2},   {0x20000, 2},   {0xff21, 2},
      {0x1f1e6, 1},  {0xe000, 1},                                                    // regional indicator, private use
      {0x378, -1},   {0x3fffd, -1}, {0x2028, -1},   {0x2029, -1},   {0xd800, -1},   // unassigned, separators, surrogate
      {0x10ffff, -1}, {0x110000, -1}, {0xffffffff, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(column_width(c.cp), c.width) << std::hex << unsigned(c.cp);
}

TEST(Uppercase, LuAndOtherUppercase) {
  struct Case {
    char32_t cp;
    bool upper;
  } cases[] = {
      {U'A', true},    {U'Z', true},     {U'a', false},   {U'@', false},   {U'[', false},  {0xc9, true},
      {0xd7, false},   {0x1c5, false},   {0x2160, true},  {0x216f, true},  {0x2170, false}, {0x24b6, true},
      {0x1f130, true}, {0x1d400, true},  {0x1e900, true}, {0x65e5, false}, {0x110000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uppercase(c.cp), c.upper) << std::hex << unsigned(c.cp);
}

}  // namespace
}  // namespace kelo::text
