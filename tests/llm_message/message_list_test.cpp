/*
 * Checks that a MessageList reads messages pushed onto it and runs shared from another array as
 * one ordered sequence through iteration, indexing, front, back and comparison with a vector. It
 * also checks that copies of a list grow apart.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "llm/message/message_list.hpp"

namespace kelo::llm {
namespace {

// Reads each message's user text, so it only works on lists made entirely of user messages.
std::vector<std::string> texts(const MessageList& list) {
  std::vector<std::string> out;
  for (const Message& m : list) out.push_back(m.get_if<Message::User>()->content);
  return out;
}

TEST(MessageList, PiecesReadAsOneSequence) {
  auto shared = std::make_shared<std::array<Message, 4>>(
      std::array<Message, 4>{Message::user("s0"), Message::user("s1"), Message::user("s2"), Message::user("s3")});
  MessageList list{Message::user("a")};
  // The aliasing shared_ptr shares ownership of the whole array while pointing at element 1, and a
  // count of 2 adds "s1" and "s2".
  list.append_shared(std::shared_ptr<const Message>(shared, &(*shared)[1]), 2);
  // A zero count adds nothing to the sequence.
  list.append_shared(std::shared_ptr<const Message>(shared, &(*shared)[0]), 0);  // empty: no piece
  list.push_back(Message::user("b"));
  list.push_back(Message::user("c"));
  const std::vector<std::string> want{"a", "s1", "s2", "b", "c"};
  EXPECT_EQ(texts(list), want);
  ASSERT_EQ(list.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(list[i].get_if<Message::User>()->content, want[i]) << i;
  EXPECT_EQ(list.back(), Message::user("c"));
  EXPECT_EQ(list.front(), Message::user("a"));
  EXPECT_EQ(list, list.to_vector());
  EXPECT_TRUE(MessageList().empty());
  EXPECT_EQ(MessageList().begin(), MessageList().end());
}

// After b is copied from a, pushing onto either one leaves the other unchanged. c, copied from b,
// keeps b's own tail.
TEST(MessageList, CopiesGrowApart) {
  MessageList a{Message::user("x")};
  a.push_back(Message::user("y"));
  MessageList b = a;
  a.push_back(Message::user("a-only"));
  b.push_back(Message::user("b-only"));
  MessageList c = b;
  c.push_back(Message::user("c-only"));
  EXPECT_EQ(texts(a), (std::vector<std::string>{"x", "y", "a-only"}));
  EXPECT_EQ(texts(b), (std::vector<std::string>{"x", "y", "b-only"}));
  EXPECT_EQ(texts(c), (std::vector<std::string>{"x", "y", "b-only", "c-only"}));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kelo::llm
