// Byte-class masks over eight bytes at a time (internal to the JSON layer).
// Each mask has the high bit of every byte that belongs to the class, exactly (no false hits),
// so the first such byte is at countr_zero(mask) / 8 on a little-endian load.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace kelo::json::detail {

static_assert(std::endian::native == std::endian::little, "byte masks assume little-endian loads");

inline constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ull;
inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;

inline std::uint64_t load8(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// High bit set for every zero byte of v.
inline std::uint64_t zero_bytes(std::uint64_t v) noexcept { return ~(((v & kLow7) + kLow7) | v) & kHigh; }

// '"', '\\' and bytes below 0x20: the bytes a JSON string cannot hold raw.
inline std::uint64_t quote_backslash_control(std::uint64_t w) noexcept {
  return zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) | zero_bytes(w & (kOnes * 0xE0));
}

// As above, plus every byte above 0x7F (the start or middle of a multi-byte character).
inline std::uint64_t quote_backslash_control_high(std::uint64_t w) noexcept {
  return quote_backslash_control(w) | (w & kHigh);
}

inline unsigned first_byte(std::uint64_t mask) noexcept { return static_cast<unsigned>(std::countr_zero(mask)) / 8; }

}  // namespace kelo::json::detail
