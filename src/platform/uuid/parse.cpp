/*
 * Parses a UUID in simple, hyphenated, braced or urn:uuid: form. parse_uuid_bytes chooses the form
 * by length alone and lets read_digits check the hyphen positions and hex digits. Only when that
 * fails does diagnose scan the text again to name the first fault, and parse wraps the resulting
 * bytes in a Uuid.
 */
#include "platform/uuid/parse.hpp"

#include <algorithm>

namespace kelo::uuid {
namespace {

constexpr int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr auto kHexTable = [] {
  std::array<std::int8_t, 256> t{};
  // Every byte that is not a hex digit maps to -1.
  for (auto& v : t) v = -1;
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = static_cast<std::int8_t>(10 + c);
    t['A' + c] = static_cast<std::int8_t>(10 + c);
  }
  return t;
}();

// Reads 16 bytes of hex digit pairs; a hyphenated body has '-' at offsets 8, 13, 18 and 23.
bool read_digits(std::string_view body, bool hyphenated, UuidBytes& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  // The caller passes exactly 32 bytes, or 36 when hyphenated, so these offsets stay in range.
  if (hyphenated && (p[8] != '-' || p[13] != '-' || p[18] != '-' || p[23] != '-')) return false;
  static constexpr std::uint8_t kHyphenated[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  int bad = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    std::size_t at = hyphenated ? kHyphenated[i] : 2 * i;
    int hi = kHexTable[p[at]];
    int lo = kHexTable[p[at + 1]];
    // A -1 sets the sign bit of `bad`, so one test after the loop catches any bad digit without a
    // branch per pair; the bytes written in that case are not returned.
    bad |= hi | lo;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return bad >= 0;
}

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// The first fault of a text that matched no accepted form.
std::string diagnose(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;
  bool simple = false;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2);
    offset = 1;
  } else if (text.starts_with("urn:uuid:")) {
    body = text.substr(9);
    offset = 9;
  } else {
    simple = true;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < body.size();) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '-') {
      // Only the first four hyphen positions are kept; more than four is reported by the count
      // check anyway.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_value(c) < 0) {
      std::size_t n = std::min(utf8_length(c), body.size() - i);
      // The reported position is 1-based in the whole text, wrapper included: a bad character
      // right after "{" is at 2.
      return "invalid character: found `" + std::string(body.substr(i, n)) + "` at " + std::to_string(offset + i + 1);
    }
    i += c < 0x80 ? 1 : std::min(utf8_length(c), body.size() - i);
  }
  if (hyphens == 0 && simple) {
    return "invalid length: expected length 32 for simple format, found " + std::to_string(text.size());
  }
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  constexpr std::size_t starts[5] = {0, 9, 14, 19, 24};
  constexpr std::size_t lengths[5] = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // bounds holds the body indexes of the hyphens, which must be 8, 13, 18 and 23. Since earlier
    // groups already matched, starts[g] is where group g really began, so the found length is
    // exact.
    if (bounds[g] != starts[g + 1] - 1) {
      return "invalid group length in group " + std::to_string(g) + ": expected " + std::to_string(lengths[g]) +
             ", found " + std::to_string(bounds[g] - starts[g]);
    }
  }
  // The groups before it are right, so the last one is too long or too short; its length is
  // reckoned over the whole text, wrapper included.
  return "invalid group length in group 4: expected 12, found " + std::to_string(text.size() - starts[4]);
}

}  // namespace

std::expected<UuidBytes, std::string> parse_uuid_bytes(std::string_view text) {
  UuidBytes out{};
  bool ok = false;
  switch (text.size()) {
    case 32: ok = read_digits(text, false, out); break;
    case 36: ok = read_digits(text, true, out); break;
    // Short-circuiting keeps read_digits from seeing a text whose wrapper does not match; 45 is
    // the 9-byte prefix plus 36.
    case 38: ok = text.front() == '{' && text.back() == '}' && read_digits(text.substr(1, 36), true, out); break;
    case 45: ok = text.starts_with("urn:uuid:") && read_digits(text.substr(9), true, out); break;
    default: break;
  }
  if (ok) return out;
  return std::unexpected(diagnose(text));
}

std::expected<Uuid, std::string> parse(std::string_view text) {
  auto bytes = parse_uuid_bytes(text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Uuid(*bytes);
}

}  // namespace kelo::uuid
