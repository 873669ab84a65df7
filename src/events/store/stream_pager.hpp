// StreamPager: walks one stream page by page, in read_stream's order, without losing or repeating rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "events/store/store.hpp"

namespace kelo::events {

// Rows that share a sequence (only a hand-edited log has them) may straddle a page boundary, so a page
// does not start after the last sequence seen but at it again, and passes over the rows of that sequence
// already handed out. Restarting at the last sequence also never asks for a bound past the largest one.
class StreamPager {
 public:
  StreamPager(EventStore& store, std::string stream_id, std::uint64_t from_seq = 1)
      : store_(store), stream_(std::move(stream_id)), from_(from_seq) {}

  // The next at most `limit` events (limit > 0); an empty page once the stream is exhausted.
  StoreResult<std::vector<Event>> next(std::uint64_t limit) {
    if (done_) return std::vector<Event>{};
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - seen_at_from_;
    const std::uint64_t want = limit > room ? std::numeric_limits<std::uint64_t>::max() : limit + seen_at_from_;
    auto page = store_.read_stream_batch(stream_, from_, want);
    if (!page) return page;
    if (page->size() < want) done_ = true;
    const auto skip = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(seen_at_from_, page->size()));
    page->erase(page->begin(), page->begin() + skip);
    if (!page->empty()) {
      const std::uint64_t last = page->back().sequence;
      std::uint64_t same = 0;
      for (auto it = page->rbegin(); it != page->rend() && it->sequence == last; ++it) ++same;
      seen_at_from_ = last == from_ ? seen_at_from_ + same : same;
      from_ = last;
    } else {
      done_ = true;
    }
    return page;
  }

  // True once a page came back short: nothing is left to read.
  bool done() const { return done_; }

 private:
  EventStore& store_;
  std::string stream_;
  std::uint64_t from_;
  std::uint64_t seen_at_from_ = 0;  // rows of sequence `from_` already handed out
  bool done_ = false;
};

}  // namespace kelo::events
