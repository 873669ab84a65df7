/*
 * Validates, decodes and encodes UTF-8 through one checker, scan, which every reader shares. scan
 * gives the length of a well-formed sequence or of the maximal subpart of an ill-formed one, so
 * decode_utf8 and from_utf8_lossy replace exactly the same bytes with U+FFFD. first_invalid_utf8
 * skips ASCII eight bytes at a time and calls scan only at non-ASCII bytes.
 */
#include "platform/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kelo::text {
namespace {

// Length of the maximal subpart (or the whole sequence) at s[pos]; `ok` tells which.
std::size_t scan(std::string_view s, std::size_t pos, bool& ok) noexcept {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  ok = false;
  if (b0 < 0x80) {
    ok = true;
    return 1;
  }
  std::size_t need;
  // Only the second byte gets a narrowed range: E0 needs A0 or more against overlong three-byte
  // forms, ED stops at 9F to exclude surrogates, F0 needs 90 or more against overlong four-byte
  // forms, and F4 stops at 8F to stay at or below U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5..FF and a stray continuation byte start no sequence, so each is a subpart of one
    // byte.
    return 1;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    // The subpart ends before the first byte that does not fit, and that byte is left for the next
    // scan. Example: E2 82 41 gives 2, so 41 is read again as ASCII.
    if (i >= s.size()) return i - pos;
    unsigned char b = byte(i);
    if (k == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return i - pos;
  }
  ok = true;
  return need + 1;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) noexcept {
  bool ok;
  std::size_t n = scan(s, pos, ok);
  return ok ? n : 0;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // Any byte with its top bit set stops the fast path, and the byte-wise loop below handles
      // it.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    bool ok;
    std::size_t len = scan(s, i, ok);
    if (!ok) return i;
    i += len;
  }
  return std::nullopt;
}

char32_t decode_utf8(std::string_view s, std::size_t& pos) noexcept {
  bool ok;
  std::size_t len = scan(s, pos, ok);
  if (!ok) {
    // len is at least 1, so pos always advances, even over ill-formed bytes.
    pos += len;
    return U'\uFFFD';
  }
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + k])); };
  char32_t cp;
  switch (len) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
  }
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  char buf[4];
  std::size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

std::string from_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // bad is relative to i. Each round copies the valid stretch, then replaces one maximal subpart
    // with a single U+FFFD.
    auto bad = first_invalid_utf8(s.substr(i));
    if (!bad) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, *bad));
    i += *bad;
    bool ok;
    // scan returns at least 1, so the loop always advances.
    i += scan(s, i, ok);
    out.append("\xEF\xBF\xBD");
  }
  return out;
}

std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx). On ill-formed input, lead bytes
  // and stray bytes are counted alike.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool is_char_boundary(std::string_view s, std::size_t pos) noexcept {
  if (pos == 0 || pos == s.size()) return true;
  if (pos > s.size()) return false;
  return (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes) noexcept {
  if (s.size() <= max_bytes) return s;
  std::size_t n = max_bytes;
  while (n > 0 && !is_char_boundary(s, n)) --n;
  return s.substr(0, n);
}

}  // namespace kelo::text
