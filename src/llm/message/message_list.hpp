#pragma once
// MessageList: the messages of one model request, in order.
//
// A list is a sequence of pieces, each a range of messages kept alive by a shared owner. A range
// handed in with `append_shared` is one that nobody changes any more (an agent step's settled
// history), so a list over a long history costs a pointer per range, not a copy of every text,
// and copying a list copies its pieces. Messages pushed one by one go to a vector of the list's
// own, extended in place while no copy of the list shares it.

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "llm/message/message.hpp"

namespace kelo::llm {

class MessageList {
  struct Piece {
    std::shared_ptr<const Message> first;  // shares its owner's lifetime
    std::size_t count = 0;
    std::shared_ptr<std::vector<Message>> own;  // set when the list made the vector and may extend it
  };

 public:
  using value_type = Message;
  using size_type = std::size_t;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Message;
    using difference_type = std::ptrdiff_t;
    using pointer = const Message*;
    using reference = const Message&;

    const_iterator() = default;
    reference operator*() const { return pieces_[piece_].first.get()[at_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++at_ == pieces_[piece_].count) {
        ++piece_;
        at_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.piece_ == b.piece_ && a.at_ == b.at_;
    }

   private:
    friend class MessageList;
    const_iterator(const Piece* pieces, std::size_t piece) : pieces_(pieces), piece_(piece) {}
    const Piece* pieces_ = nullptr;
    std::size_t piece_ = 0;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;

  MessageList() = default;
  explicit MessageList(std::vector<Message> messages);
  MessageList(std::initializer_list<Message> messages) : MessageList(std::vector<Message>(messages)) {}

  void push_back(Message message);
  // Appends the `count` messages that start at `first`; they must never change again, and
  // `first` keeps them alive (an aliasing pointer into their owner).
  void append_shared(std::shared_ptr<const Message> first, std::size_t count);

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const Message& operator[](std::size_t i) const;
  const Message& front() const { return *pieces_.front().first; }
  const Message& back() const { return pieces_.back().first.get()[pieces_.back().count - 1]; }
  const_iterator begin() const noexcept { return {pieces_.data(), 0}; }
  const_iterator end() const noexcept { return {pieces_.data(), pieces_.size()}; }

  std::vector<Message> to_vector() const;

  friend bool operator==(const MessageList& a, const MessageList& b);
  friend bool operator==(const MessageList& a, const std::vector<Message>& b);

 private:
  std::vector<Piece> pieces_;        // never an empty range
  std::vector<std::size_t> starts_;  // the list index of each piece's first message
  std::size_t size_ = 0;
};

}  // namespace kelo::llm
