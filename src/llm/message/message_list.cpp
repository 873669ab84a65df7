/*
 * Stores a message list as pieces: ranges of messages held alive by shared pointers. A parallel
 * array of start indices lets indexing find the right piece. Messages pushed one at a time go into
 * a vector the list owns. That vector grows in place only while no other list shares it; otherwise
 * a new piece is started.
 */
#include "llm/message/message_list.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace kelo::llm {

// An empty vector makes no piece, so pieces_ holds no empty range. Otherwise the whole vector
// becomes one owned piece starting at 0, and its aliasing pointer shares the vector's lifetime.
MessageList::MessageList(std::vector<Message> messages) {
  if (messages.empty()) return;
  auto own = std::make_shared<std::vector<Message>>(std::move(messages));
  size_ = own->size();
  starts_.push_back(0);
  pieces_.push_back({std::shared_ptr<const Message>(own, own->data()), size_, own});
}

void MessageList::push_back(Message message) {
  if (!pieces_.empty()) {
    Piece& last = pieces_.back();
    // Sole owner (this piece and its alias): no copy of the list can still read the vector, so it
    // may grow in place.
    if (last.own && last.own.use_count() == 2 && last.count == last.own->size()) {
      std::atomic_thread_fence(std::memory_order_acquire);
      last.own->push_back(std::move(message));
      // push_back may reallocate the vector, so the aliasing pointer has to be pointed at the new
      // data again.
      last.first = std::shared_ptr<const Message>(last.own, last.own->data());
      ++last.count;
      ++size_;
      return;
    }
  }
  // A new owned piece starting at the current size; reserving 8 lets the next seven pushes extend
  // it in place.
  auto own = std::make_shared<std::vector<Message>>();
  own->reserve(8);
  own->push_back(std::move(message));
  starts_.push_back(size_);
  pieces_.push_back({std::shared_ptr<const Message>(own, own->data()), 1, own});
  ++size_;
}

void MessageList::append_shared(std::shared_ptr<const Message> first, std::size_t count) {
  // A null pointer or a zero count is ignored, so no piece is ever an empty range, which indexing
  // and iteration rely on.
  if (!first || count == 0) return;
  starts_.push_back(size_);
  size_ += count;
  pieces_.push_back({std::move(first), count, nullptr});
}

const Message& MessageList::operator[](std::size_t i) const {
  // upper_bound finds the first start greater than i, and the piece before it holds i. For
  // example, with starts {0,3,5} and i=4, it lands on 5, so p=1 and the offset is 4-3=1. There is
  // no bounds check.
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), i);
  const auto p = static_cast<std::size_t>(it - starts_.begin()) - 1;
  return pieces_[p].first.get()[i - starts_[p]];
}

std::vector<Message> MessageList::to_vector() const {
  std::vector<Message> out;
  out.reserve(size_);
  for (const Piece& p : pieces_) out.insert(out.end(), p.first.get(), p.first.get() + p.count);
  return out;
}

bool operator==(const MessageList& a, const MessageList& b) {
  // Sizes are compared first, because three-iterator std::equal reads b for as many elements as a
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool operator==(const MessageList& a, const std::vector<Message>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace kelo::llm
