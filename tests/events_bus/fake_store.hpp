// An in-memory EventStore that records how it is called, for the bus and watcher tests that need
// failures, exact call patterns or more events than a disk-backed log appends quickly.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "events/store/store.hpp"

namespace kelo::testing {

// Rows sit in a vector in append order, and a row's index plus one serves as its global id for
// read_all_with_ids and max_global_id; every member works under `m_`.
class FakeStore final : public events::EventStore {
 public:
  // One record per read or max query, with its arguments and the time it was made, so tests can
  // check how often and how far apart a caller polls.
  struct Call {
    std::string op;  // "max" or "read"
    std::uint64_t from = 0;
    std::uint64_t limit = 0;
    std::chrono::steady_clock::time_point at;
  };

  // Adds rows as another process would (no bus involved). Global ids continue from the last row.
  void add_rows(std::size_t n) {
    std::lock_guard<std::mutex> lock(m_);
    for (std::size_t i = 0; i < n; ++i) {
      events::Event e = events::Event::create("other", events::WorkflowCompleted{.success = true}, "fake");
      // Sequence is set to the row's global id rather than per stream: with 3 rows already stored,
      // two added rows get 4 and 5.
      e.sequence = rows_.size() + 1;
      rows_.push_back(std::move(e));
    }
  }
  void add_event(events::Event e) {
    std::lock_guard<std::mutex> lock(m_);
    // Stored exactly as given: no sequence is assigned and duplicate ids are not checked.
    rows_.push_back(std::move(e));
  }

  // Failure injection: the next `n` calls of an operation fail.
  void fail_max(int n) {
    std::lock_guard<std::mutex> lock(m_);
    // Replaces any earlier count; each failing call decrements it until calls succeed again.
    fail_max_ = n;
  }
  void fail_reads(int n) {
    std::lock_guard<std::mutex> lock(m_);
    fail_reads_ = n;
  }
  void fail_appends(bool fail) {
    std::lock_guard<std::mutex> lock(m_);
    // Unlike the counters, this flag stays set until it is cleared.
    fail_appends_ = fail;
  }
  // Runs inside `append`, after the row is stored and before append returns.
  std::function<void(const events::Event&)> during_append;

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }
  std::size_t row_count() const {
    std::lock_guard<std::mutex> lock(m_);
    return rows_.size();
  }

  events::StoreResult<std::uint64_t> append(events::Event& event) override {
    std::uint64_t seq;
    events::Event stored;
    {
      std::lock_guard<std::mutex> lock(m_);
      // A refused append stores nothing and leaves the caller's event untouched.
      if (fail_appends_) return std::unexpected(events::StoreError::connection("append refused"));
      seq = 0;
      for (const auto& r : rows_) {
        if (r.id == event.id) return std::unexpected(events::StoreError::connection("duplicate"));
        // The new sequence is one past the highest in the same stream: a stream holding 1 and 2
        // gets 3, and a new stream gets 1.
        if (r.stream_id == event.stream_id) seq = std::max(seq, r.sequence);
      }
      ++seq;
      stored = event;
      stored.sequence = seq;
      rows_.push_back(stored);
    }
    // Runs after the lock is released, so the callback can read from this store without blocking
    // on the non-recursive mutex.
    if (during_append) during_append(stored);
    // The caller's event receives its sequence only after the callback has run.
    event.sequence = seq;
    return seq;
  }
  events::StoreResult<std::vector<std::pair<std::uint64_t, events::Event>>> read_all_with_ids(
      std::uint64_t from, std::uint64_t limit) override {
    std::lock_guard<std::mutex> lock(m_);
    // Every call is recorded, including the ones that go on to fail.
    calls_.push_back({"read", from, limit, std::chrono::steady_clock::now()});
    if (fail_reads_ > 0) {
      --fail_reads_;
      return std::unexpected(events::StoreError::connection("read refused"));
    }
    std::vector<std::pair<std::uint64_t, events::Event>> out;
    // `from` is exclusive and ids start at 1: from=0 starts at the first row, from=2 at the third,
    // and `limit` caps the count; a `from` at or past the end yields an empty list.
    for (std::uint64_t id = from + 1; id <= rows_.size() && out.size() < limit; ++id) {
      out.emplace_back(id, rows_[id - 1]);
    }
    return out;
  }
  events::StoreResult<std::uint64_t> max_global_id() override {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back({"max", 0, 0, std::chrono::steady_clock::now()});
    if (fail_max_ > 0) {
      --fail_max_;
      return std::unexpected(events::StoreError::connection("max refused"));
    }
    return rows_.size();
  }

  // `from` is inclusive on the per-stream sequence; these reads are not recorded in `calls_`.
  events::StoreResult<std::vector<events::Event>> read_stream(std::string_view stream, std::uint64_t from) override {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<events::Event> out;
    for (const auto& r : rows_) {
      if (r.stream_id == stream && r.sequence >= from) out.push_back(r);
    }
    return out;
  }
  events::StoreResult<std::vector<events::Event>> read_all(std::uint64_t, std::uint64_t) override {
    return unused<std::vector<events::Event>>();
  }
  events::StoreResult<std::uint64_t> last_sequence(std::string_view) override { return unused<std::uint64_t>(); }
  events::StoreResult<std::uint64_t> count(std::string_view, std::optional<std::string_view>) override {
    return unused<std::uint64_t>();
  }
  events::StoreResult<events::ChainCounts> verify_chain(std::string_view) override {
    return unused<events::ChainCounts>();
  }
  events::StoreResult<std::vector<std::pair<std::string, std::uint64_t>>> list_streams() override {
    return unused<std::vector<std::pair<std::string, std::uint64_t>>>();
  }
  events::StoreResult<std::vector<events::Event>> find_unmatched(std::string_view, std::string_view) override {
    return unused<std::vector<events::Event>>();
  }
  events::StoreResult<void> checkpoint() override { return unused<void>(); }

 private:
  template <class T>
  static events::StoreResult<T> unused() {
    // Every operation these tests do not exercise fails with a connection error rather than
    // returning made-up data.
    return std::unexpected(events::StoreError::connection("not used by these tests"));
  }

  // Mutable so the const accessors can lock it.
  mutable std::mutex m_;
  std::vector<events::Event> rows_;
  std::vector<Call> calls_;
  int fail_max_ = 0;
  int fail_reads_ = 0;
  bool fail_appends_ = false;
};

}  // namespace kelo::testing
