// StepHistory: what a ContextBuilder has decoded of its step stream, kept between builds.
//
// Each build reads only the events appended since the previous one (`read_stream` from the next
// sequence) and folds them into the history. The result is the same list a build from sequence 0
// gives: the events of a step stream never change once written, a new event only adds to the end
// of the history, forgetting only moves its cut forward and masking only ever takes the next
// exchanges. The one event that changes what came before it, a ContextCompacted, makes the next
// update start over from sequence 0.
//
// Closed exchanges are masked in place once they leave the observation window, so the history is
// held once; only the last exchange, which a later tool result can still extend, is masked at
// copy time when the window has already passed it. Messages before the first exchange still in
// the window never change again: they move into shared runs (SettledRuns) that every built list
// points into instead of copying them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "events/event.hpp"
#include "events/store/store.hpp"
#include "llm/message/message.hpp"
#include "llm/message/message_list.hpp"
#include "platform/time/time.hpp"
#include "runtime/context/context_window.hpp"

namespace kelo::runtime {

struct HistoryItem {
  llm::Message message;
  std::uint64_t sequence = 0;
};

struct CompactedRange {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::string summary;
};

// The two passes of history collection: every ContextCompacted is added as a range first, then
// the events are fed in order. Ranges with one `lo` are shown by their widest (latest on ties).
class HistoryFold {
 public:
  void add_range(const events::ContextCompacted& compacted);
  void feed(const events::Event& event, std::vector<HistoryItem>& out);
  // The same, the message's texts moved out of an event read only for this.
  void feed(events::Event&& event, std::vector<HistoryItem>& out);

 private:
  std::vector<CompactedRange> ranges_;
  std::map<std::uint64_t, std::size_t> shown_;  // lo -> index into ranges_, until shown
};

// The settled messages of a history, in fixed-size runs that built lists share. A run is filled
// slot by slot; a list only ever points at slots filled before it was built, and a filled slot is
// never written again, so lists read while the owner goes on filling. A copy shares the full runs
// and takes its own copy of the partly filled one, which both would otherwise go on filling.
class SettledRuns {
 public:
  SettledRuns() = default;
  SettledRuns(const SettledRuns& other);
  SettledRuns& operator=(const SettledRuns& other);
  SettledRuns(SettledRuns&&) noexcept = default;
  SettledRuns& operator=(SettledRuns&&) noexcept = default;

  std::size_t size() const noexcept { return size_; }
  void push_back(llm::Message message);
  // Appends messages [from, size()) to `out` as shared pieces; returns their approx_context_chars.
  std::uint64_t share(std::size_t from, llm::MessageList& out) const;

 private:
  static constexpr std::size_t kRunMessages = 64;
  struct Run {
    std::array<llm::Message, kRunMessages> messages;
    std::array<std::uint64_t, kRunMessages + 1> chars{};  // chars[i]: approx_context_chars of the first i
  };
  std::vector<std::shared_ptr<Run>> runs_;
  std::size_t size_ = 0;
};

class StepHistory {
 public:
  // What the kept history depends on; a change starts it over.
  struct Source {
    std::string stream_id;
    const events::EventStore* store = nullptr;
    std::optional<time::Timestamp> start;
    std::uint64_t observation_window = 0;
    std::optional<std::uint64_t> forget_after_turns;
    friend bool operator==(const Source&, const Source&) = default;
  };

  // Reads what the stream gained since the last update and brings the history up to date. On a
  // store error the history stays as it was.
  std::expected<void, events::StoreError> update(events::EventStore& store, const Source& source);

  // Appends the history after forgetting and masking to `out`; returns the approx_context_chars
  // of what it appended.
  std::uint64_t append_shaped(llm::MessageList& out) const;

  // The history items before forgetting, and the event sequence of each (as collect_history
  // gives them).
  std::size_t size() const noexcept { return items_.size(); }
  std::uint64_t sequence(std::size_t i) const { return items_[i].sequence; }

  // The number of leading history items that forgetting drops.
  std::size_t forgotten() const noexcept;

 private:
  void reset(const Source& source);
  void append_item(HistoryItem item);
  void mask_closed_exchanges();
  // Exchanges before this index are forgotten or masked (in place or at copy time).
  std::size_t mask_target() const noexcept;
  // Items before this index never change again.
  std::size_t settled_end() const noexcept;
  void settle();

  Source source_;
  bool started_ = false;
  std::uint64_t next_seq_ = 0;
  HistoryFold fold_;
  // Deques: an append never moves what is already held.
  std::deque<HistoryItem> items_;
  std::deque<Turn> turns_;
  std::deque<std::size_t> exchanges_;  // index into turns_ of every exchange, in order
  std::size_t masked_ = 0;              // exchanges [0, masked_) are settled (masked in place or forgotten)
  // The messages of items [0, settled_.size()); those items keep only their sequence.
  SettledRuns settled_;
};

// A StepHistory behind its own lock, copied as a value.
class SharedStepHistory {
 public:
  SharedStepHistory() = default;
  SharedStepHistory(const SharedStepHistory& other) : history_(other.copy()) {}
  SharedStepHistory& operator=(const SharedStepHistory& other) {
    if (this != &other) {
      StepHistory h = other.copy();
      std::lock_guard lock(mu_);
      history_ = std::move(h);
    }
    return *this;
  }
  // The lock and the history it guards.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }
  StepHistory& history() const noexcept { return history_; }

 private:
  StepHistory copy() const {
    std::lock_guard lock(mu_);
    return history_;
  }
  mutable std::mutex mu_;
  mutable StepHistory history_;
};

}  // namespace kelo::runtime
