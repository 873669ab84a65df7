// UUIDs: 16 bytes, ordered bytewise, hashable; random version-4 ids from the OS.
//
//   auto id = Uuid::new_v4();      // getrandom(2); a failing source is fatal
//   id.to_string()                 // "1b4e28ba-2fa1-41d2-883f-0016d3cca427"
//   Uuid::nil().is_nil()
//
// Reading UUID text is in platform/uuid/parse.hpp.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kelo::uuid {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // nil
  constexpr explicit Uuid(const Bytes& b) : bytes_(b) {}

  static constexpr Uuid nil() { return Uuid(); }

  // A random version-4 UUID (RFC 4122 variant). When the OS random source fails the process
  // stops with "could not retrieve random bytes for uuid: {}" and the OS error text.
  static Uuid new_v4();

  const Bytes& bytes() const { return bytes_; }
  bool is_nil() const;
  // The version nibble (4 for new_v4) and whether the variant is RFC 4122's (10xx).
  unsigned version() const { return bytes_[6] >> 4; }
  bool is_rfc4122_variant() const { return (bytes_[8] & 0xC0) == 0x80; }

  // 36 characters, lowercase, hyphenated 8-4-4-4-12.
  std::string to_string() const;
  // Writes the 36 characters at `out` (no terminator).
  void write_to(char* out) const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace kelo::uuid

template <>
struct std::hash<kelo::uuid::Uuid> {
  std::size_t operator()(const kelo::uuid::Uuid& u) const noexcept {
    // Random ids are already well mixed; fold the two halves.
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | u.bytes()[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | u.bytes()[i];
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
