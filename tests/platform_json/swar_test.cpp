#include "platform/json/swar.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kelo::json::detail {
namespace {

// The masks mark exactly the bytes of their class, whatever their neighbours.
TEST(ByteMasks, ExactPerByte) {
  auto needs_escape = [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20; };
  auto expected = [&](const unsigned char* b, bool high) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k)
      if (needs_escape(b[k]) || (high && b[k] >= 0x80)) m |= std::uint64_t{0x80} << (8 * k);
    return m;
  };
  std::mt19937_64 rng(7);
  for (int n = 0; n < 200000; ++n) {
    unsigned char b[8];
    std::uint64_t r = rng();
    for (int k = 0; k < 8; ++k) b[k] = static_cast<unsigned char>(r >> (8 * k));
    if (n < 256 * 8) {  // every byte value at every place among plain and among special bytes
      for (int k = 0; k < 8; ++k) b[k] = (n / 256) % 2 ? 'a' : '"';
      b[n / 256] = static_cast<unsigned char>(n % 256);
    }
    std::uint64_t w;
    std::memcpy(&w, b, 8);
    ASSERT_EQ(quote_backslash_control(w), expected(b, false)) << n;
    ASSERT_EQ(quote_backslash_control_high(w), expected(b, true)) << n;
  }
}

}  // namespace
}  // namespace kelo::json::detail
