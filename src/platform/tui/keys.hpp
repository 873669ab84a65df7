// Keys from the bytes a terminal sends in raw mode.
//
//   KeyDecoder d;
//   d.feed(bytes);
//   while (auto key = d.next(false)) ...      // complete keys
//   if (d.pending_escape()) ...               // a lone ESC so far: wait briefly, then next(true)
//
// Decoded: printable UTF-8 characters, CR/LF (Enter), Tab, Backspace (DEL, ^H), Ctrl+letter
// (0x01-0x1a as the letter with Control), ESC followed by a character (that character with Alt),
// whole CSI and SS3 sequences (arrows, Home/End, Insert/Delete, PageUp/PageDown, Shift+Tab,
// F1-F12, with xterm modifier parameters: ESC[1;5A is Up with Control). A sequence that is not
// understood is consumed whole and gives nothing. A lone ESC is only a key once the caller says
// no more bytes came within its time-out (`next(true)`). Ctrl+Shift+C sends the same byte as
// Ctrl+C and cannot be told apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::tui {

enum class KeyCode : std::uint8_t {
  Char, Enter, Tab, BackTab, Esc, Backspace, Up, Down, Left, Right, Home, End, PageUp, PageDown, Insert, Delete, F,
};

enum KeyModifier : std::uint8_t { kShift = 1, kAlt = 2, kControl = 4 };

struct Key {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;            // KeyCode::Char: the character; KeyCode::F: the number
  std::uint8_t modifiers = 0;
  static Key character(char32_t c, std::uint8_t mods = 0) { return Key{KeyCode::Char, c, mods}; }
  static Key of(KeyCode c, std::uint8_t mods = 0) { return Key{c, 0, mods}; }
  friend bool operator==(const Key&, const Key&) = default;
};

class KeyDecoder {
 public:
  void feed(std::string_view bytes) { buf_.append(bytes); }
  // The next complete key. With `escape_timed_out`, a buffered lone ESC (or an unfinished
  // sequence) is given up on: the ESC becomes the Esc key and the rest is decoded on its own.
  std::optional<Key> next(bool escape_timed_out = false);
  // True when the buffer holds the start of an escape sequence that may still be completed.
  bool pending_escape() const;
  bool empty() const { return buf_.empty(); }

 private:
  std::string buf_;
};

}  // namespace kelo::tui
