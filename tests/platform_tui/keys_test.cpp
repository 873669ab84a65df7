#include <gtest/gtest.h>

#include "platform/tui/keys.hpp"

namespace kelo::tui {
namespace {

std::vector<Key> decode(std::string_view bytes, bool timed_out = false) {
  KeyDecoder d;
  d.feed(bytes);
  std::vector<Key> out;
  while (auto k = d.next(timed_out)) out.push_back(*k);
  return out;
}

TEST(KeyDecoder, Table) {
  struct Case {
    std::string bytes;
    std::vector<Key> keys;
  } cases[] = {
      {"q", {Key::character(U'q')}},
      {"R", {Key::character(U'R')}},
      {"\r", {Key::of(KeyCode::Enter)}},
      {"\t", {Key::of(KeyCode::Tab)}},
      {"\x03", {Key::character(U'c', kControl)}},
      {"\x11", {Key::character(U'q', kControl)}},
      {"\x1b[A\x1b[B", {Key::of(KeyCode::Up), Key::of(KeyCode::Down)}},
      {"\x1bOA\x1bOB", {Key::of(KeyCode::Up), Key::of(KeyCode::Down)}},
      {"\x1b[1;5A", {Key::of(KeyCode::Up, kControl)}},
      {"\x1b[Z", {Key::of(KeyCode::BackTab, kShift)}},
      {"\x1b[5~\x1b[3;2~", {Key::of(KeyCode::PageUp), Key::of(KeyCode::Delete, kShift)}},
      {"\x1b\x03", {Key::character(U'c', kControl | kAlt)}},
      {"\x1bx", {Key::character(U'x', kAlt)}},
      {"\x1b[?1;2c" "k", {Key::character(U'k')}},  // an unknown sequence is consumed whole
      {"é日", {Key::character(U'é'), Key::character(U'日')}},
      {"\x7f", {Key::of(KeyCode::Backspace)}},
      {"\x1b[15~", {Key{KeyCode::F, 5, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.bytes), c.keys) << c.bytes;
}

TEST(KeyDecoder, LoneEscapeWaitsForTheTimeout) {
  KeyDecoder d;
  d.feed("\x1b");
  EXPECT_FALSE(d.next(false));
  EXPECT_TRUE(d.pending_escape());
  // The rest of a sequence arriving in a second read completes it.
  d.feed("[");
  EXPECT_FALSE(d.next(false));
  d.feed("B");
  EXPECT_EQ(d.next(false), Key::of(KeyCode::Down));
  d.feed("\x1b");
  EXPECT_EQ(d.next(true), Key::of(KeyCode::Esc));
  EXPECT_TRUE(d.empty());
  // Two escapes: the first is a key at once.
  EXPECT_EQ(decode("\x1b\x1b", true), (std::vector<Key>{Key::of(KeyCode::Esc), Key::of(KeyCode::Esc)}));
  // A character split between reads waits for its last byte.
  KeyDecoder u;
  u.feed("\xe6\x97");
  EXPECT_FALSE(u.next(false));
  u.feed("\xa5");
  EXPECT_EQ(u.next(false), Key::character(U'日'));
}

}  // namespace
}  // namespace kelo::tui
