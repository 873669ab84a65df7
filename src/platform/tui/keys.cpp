/*
 * Turns the raw bytes a terminal sends into Key values. KeyDecoder::next takes complete keys off
 * the front of the buffer that feed appends to. Plain bytes and UTF-8 characters go through
 * plain_key. CSI sequences are split into numeric parameters and mapped by tilde_key or
 * letter_key, with modifiers from xterm_mods; SS3 sequences go to letter_key. ESC before anything
 * else adds Alt. pending_escape tells the caller when the buffer ends in an escape that more bytes
 * could still complete, so it can wait and then call next(true).
 */
#include "platform/tui/keys.hpp"

#include <vector>

#include "platform/text/utf8.hpp"

namespace kelo::tui {
namespace {

// The modifier parameter is one plus a bit mask, and a missing or 1 parameter means none. Example:
// 5 gives bits 4, Control; 6 gives bits 5, Shift and Control.
std::uint8_t xterm_mods(unsigned p) {
  if (p < 2) return 0;
  unsigned bits = p - 1;
  std::uint8_t out = 0;
  if (bits & 1) out |= kShift;
  if (bits & 2) out |= kAlt;
  if (bits & 4) out |= kControl;
  return out;
}

std::optional<Key> letter_key(char final, std::uint8_t mods) {
  switch (final) {
    case 'A': return Key::of(KeyCode::Up, mods);
    case 'B': return Key::of(KeyCode::Down, mods);
    case 'C': return Key::of(KeyCode::Right, mods);
    case 'D': return Key::of(KeyCode::Left, mods);
    case 'H': return Key::of(KeyCode::Home, mods);
    case 'F': return Key::of(KeyCode::End, mods);
    // Shift is always added because the sequence itself means Shift+Tab, whatever parameter came
    // with it.
    case 'Z': return Key::of(KeyCode::BackTab, mods | kShift);
    case 'P': return Key{KeyCode::F, 1, mods};
    case 'Q': return Key{KeyCode::F, 2, mods};
    case 'R': return Key{KeyCode::F, 3, mods};
    case 'S': return Key{KeyCode::F, 4, mods};
    default: return std::nullopt;
  }
}

std::optional<Key> tilde_key(unsigned n, std::uint8_t mods) {
  switch (n) {
    case 1: case 7: return Key::of(KeyCode::Home, mods);
    case 2: return Key::of(KeyCode::Insert, mods);
    case 3: return Key::of(KeyCode::Delete, mods);
    case 4: case 8: return Key::of(KeyCode::End, mods);
    case 5: return Key::of(KeyCode::PageUp, mods);
    case 6: return Key::of(KeyCode::PageDown, mods);
    case 11: return Key{KeyCode::F, 1, mods};
    case 12: return Key{KeyCode::F, 2, mods};
    case 13: return Key{KeyCode::F, 3, mods};
    case 14: return Key{KeyCode::F, 4, mods};
    case 15: return Key{KeyCode::F, 5, mods};
    case 17: return Key{KeyCode::F, 6, mods};
    case 18: return Key{KeyCode::F, 7, mods};
    case 19: return Key{KeyCode::F, 8, mods};
    case 20: return Key{KeyCode::F, 9, mods};
    case 21: return Key{KeyCode::F, 10, mods};
    case 23: return Key{KeyCode::F, 11, mods};
    case 24: return Key{KeyCode::F, 12, mods};
    default: return std::nullopt;
  }
}

// The key of a single byte or UTF-8 character at the front of `s` (not ESC). `len` is set to the
// bytes used; 0 when a multi-byte character is not complete yet.
std::optional<Key> plain_key(std::string_view s, std::size_t& len) {
  const unsigned char b = static_cast<unsigned char>(s[0]);
  len = 1;
  // Order matters: CR, LF, Tab and ^H fall inside 0x01-0x1a and must be taken before the
  // Ctrl+letter rule below.
  if (b == '\r' || b == '\n') return Key::of(KeyCode::Enter);
  if (b == '\t') return Key::of(KeyCode::Tab);
  if (b == 0x7f || b == 0x08) return Key::of(KeyCode::Backspace);
  if (b == 0) return Key::character(U' ', kControl);
  if (b >= 0x01 && b <= 0x1a) return Key::character(char32_t('a' + b - 1), kControl);
  if (b < 0x20) return Key::character(char32_t(b + 0x40), kControl);  // ^\ ^] ^^ ^_
  if (b < 0x80) return Key::character(b);
  // A multi-byte character: wait for the rest of it unless it can never be well formed.
  std::size_t need = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
  // A short buffer only waits when every byte after the lead is a continuation byte. A lead such
  // as 0xE6 followed by 'A' can never complete, so it is decoded at once. Stray continuation bytes
  // (0x80-0xBF) need 1 and are decoded on their own.
  if (s.size() < need) {
    bool continuations = true;
    for (std::size_t i = 1; i < s.size(); ++i) continuations &= (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80;
    if (continuations && need > 1) {
      len = 0;
      return std::nullopt;
    }
  }
  std::size_t pos = 0;
  char32_t cp = text::decode_utf8(s, pos);
  len = pos;
  return Key::character(cp);
}

}  // namespace

bool KeyDecoder::pending_escape() const {
  if (buf_.empty() || buf_[0] != '\x1b') return false;
  if (buf_.size() == 1) return true;
  if (buf_[1] == '[') {
    for (std::size_t i = 2; i < buf_.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(buf_[i]);
      // A byte in 0x40-0x7E ends a CSI sequence, so a final byte already present means the
      // sequence is complete, not pending.
      if (c >= 0x40 && c <= 0x7e) return false;
    }
    return true;
  }
  if (buf_[1] == 'O') return buf_.size() == 2;
  return false;
}

std::optional<Key> KeyDecoder::next(bool escape_timed_out) {
  while (!buf_.empty()) {
    if (buf_[0] != '\x1b') {
      std::size_t len = 0;
      auto key = plain_key(buf_, len);
      // An unfinished UTF-8 character is kept for more bytes; after the time-out its lead byte is
      // dropped and what follows is decoded by itself.
      if (len == 0) {
        if (!escape_timed_out) return std::nullopt;
        buf_.erase(0, 1);
        continue;
      }
      buf_.erase(0, len);
      if (key) return key;
      continue;
    }
    if (pending_escape()) {
      if (!escape_timed_out) return std::nullopt;
      buf_.erase(0, 1);
      return Key::of(KeyCode::Esc);
    }
    // ESC with more after it.
    if (buf_[1] == '[') {
      std::size_t i = 2;
      // pending_escape returned false, so a final byte exists and `i` stops before the end of the
      // buffer.
      while (i < buf_.size() && !(static_cast<unsigned char>(buf_[i]) >= 0x40 && static_cast<unsigned char>(buf_[i]) <= 0x7e))
        ++i;
      const char final = buf_[i];
      std::string params = buf_.substr(2, i - 2);
      buf_.erase(0, i + 1);
      std::vector<unsigned> nums;
      unsigned cur = 0;
      bool any = false, odd = false;
      for (char c : params) {
        if (c >= '0' && c <= '9') {
          cur = cur * 10 + unsigned(c - '0');
          any = true;
        } else if (c == ';') {
          // An empty parameter counts as 1: ESC[;5A gives {1, 5}, Up with Control, and ESC[A gives
          // {1}.
          nums.push_back(any ? cur : 1);
          cur = 0;
          any = false;
        } else {
          odd = true;  // private markers and intermediates: not a key we know
        }
      }
      nums.push_back(any ? cur : 1);
      // The sequence is already erased, so an unknown one is dropped whole before decoding goes
      // on.
      if (odd) continue;
      std::uint8_t mods = nums.size() >= 2 ? xterm_mods(nums[1]) : 0;
      std::optional<Key> key = final == '~' ? tilde_key(nums[0], mods) : letter_key(final, mods);
      if (key) return key;
      continue;
    }
    if (buf_[1] == 'O') {
      const char final = buf_[2];
      buf_.erase(0, 3);
      if (auto key = letter_key(final, 0)) return key;
      continue;
    }
    // ESC + a key: that key with Alt. ESC + ESC: one Esc, the second decoded after it.
    if (buf_[1] == '\x1b') {
      buf_.erase(0, 1);
      return Key::of(KeyCode::Esc);
    }
    std::size_t len = 0;
    auto key = plain_key(std::string_view(buf_).substr(1), len);
    if (len == 0) {
      // ESC is followed by an unfinished UTF-8 character: wait, or after the time-out give Esc and
      // leave the rest to the next call.
      if (!escape_timed_out) return std::nullopt;
      buf_.erase(0, 1);
      return Key::of(KeyCode::Esc);
    }
    buf_.erase(0, 1 + len);
    if (key) {
      key->modifiers |= kAlt;
      return key;
    }
  }
  return std::nullopt;
}

}  // namespace kelo::tui
