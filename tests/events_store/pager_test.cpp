/*
 * Checks that StreamPager, paging through stream "s", hands out every row exactly once and in
 * read_stream's order, even after direct SQL edits leave sequences duplicated, gapped or at the
 * top of the range. Each case builds a fresh ten-row log, applies its edit, takes read_stream's
 * order as the reference and compares it with the paged ids for four page sizes. Each comparison
 * runs twice: on the SQLite store itself, and through FallbackStore, where any member it does not
 * override runs the base EventStore form.
 */
#include <gtest/gtest.h>

#include "events/store/stream_pager.hpp"
#include "fixture.hpp"

namespace kelo::events {
namespace {

using testing::make_event;
using testing::open_store_at;
using testing::sql_exec;
using testing::TempDir;

// Reads the fallback of the interface, so the pager is also checked over a store without a bounded read.
class FallbackStore : public EventStore {
 public:
  // Holds the SQLite store shared with the test; each member overridden below forwards to it
  // unchanged.
  explicit FallbackStore(std::shared_ptr<SqliteEventStore> s) : s_(std::move(s)) {}
  StoreResult<std::uint64_t> append(Event& e) override { return s_->append(e); }
  StoreResult<std::vector<Event>> read_stream(std::string_view id, std::uint64_t from) override {
    return s_->read_stream(id, from);
  }
  StoreResult<std::vector<Event>> read_all(std::uint64_t f, std::uint64_t l) override { return s_->read_all(f, l); }
  StoreResult<std::vector<std::pair<std::uint64_t, Event>>> read_all_with_ids(std::uint64_t f,
                                                                              std::uint64_t l) override {
    return s_->read_all_with_ids(f, l);
  }
  StoreResult<std::uint64_t> max_global_id() override { return s_->max_global_id(); }
  StoreResult<std::uint64_t> last_sequence(std::string_view id) override { return s_->last_sequence(id); }
  StoreResult<std::uint64_t> count(std::string_view id, std::optional<std::string_view> k) override {
    return s_->count(id, k);
  }
  StoreResult<ChainCounts> verify_chain(std::string_view id) override { return s_->verify_chain(id); }
  StoreResult<std::vector<std::pair<std::string, std::uint64_t>>> list_streams() override {
    return s_->list_streams();
  }
  StoreResult<std::vector<Event>> find_unmatched(std::string_view a, std::string_view b) override {
    return s_->find_unmatched(a, b);
  }
  StoreResult<void> checkpoint() override { return s_->checkpoint(); }

 private:
  std::shared_ptr<SqliteEventStore> s_;
};

// Drains stream "s" through a new pager in pages of `page` rows and returns the event ids in the
// order handed out. The guard caps the loop at 1000 calls, so a pager that never reports done
// fails the test instead of hanging it. A failed page records a failure and stops the loop.
std::vector<std::string> paged_ids(EventStore& store, std::uint64_t page) {
  std::vector<std::string> ids;
  StreamPager pager(store, "s");
  for (int guard = 0; !pager.done() && guard < 1000; ++guard) {
    auto events = pager.next(page);
    EXPECT_TRUE(events.has_value()) << events.error().to_string();
    if (!events) break;
    for (const auto& e : *events) ids.push_back(e.id.to_string());
  }
  EXPECT_TRUE(pager.done());
  return ids;
}

// Hand-edited sequences: pages must hand out every row of the stream once, in read_stream's order.
TEST(StreamPager, EveryRowOnceWhateverTheSequences) {
  struct Case {
    const char* name;
    const char* edit;  // run on a stream "s" of 10 rows, sequences 1..10
  };
  const Case cases[] = {
      {"intact", ""},
      {"duplicate across a page boundary", "UPDATE events SET sequence = 3 WHERE sequence = 4"},
      {"a run of duplicates longer than a page", "UPDATE events SET sequence = 2 WHERE sequence BETWEEN 2 AND 9"},
      {"every row the same sequence", "UPDATE events SET sequence = 7"},
      {"gaps", "UPDATE events SET sequence = sequence * 100"},
      {"the largest sequence last", "UPDATE events SET sequence = 9223372036854775807 WHERE sequence >= 9"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = open_store_at(dir / "events.db");
    for (int i = 0; i < 10; ++i) {
      Event e = make_event("s");
      ASSERT_TRUE(store->append(e).has_value());
    }
    // The intact case has an empty edit, so no SQL is run for it.
    if (*c.edit) sql_exec(dir / "events.db", c.edit);
    std::vector<std::string> whole;
    auto all = store->read_stream("s", 1);
    ASSERT_TRUE(all.has_value()) << all.error().to_string();
    for (const auto& e : *all) whole.push_back(e.id.to_string());
    ASSERT_EQ(whole.size(), 10u) << c.name;
    FallbackStore fallback(store);
    // Pages of 1 and 3 fall inside the eight-row run of sequence 2 in the third case; 10 equals
    // the stream's length and 11 exceeds it.
    for (std::uint64_t page : {1, 3, 10, 11}) {
      EXPECT_EQ(paged_ids(*store, page), whole) << c.name << ", page " << page;
      EXPECT_EQ(paged_ids(fallback, page), whole) << c.name << ", fallback, page " << page;
    }
  }
}

}  // namespace
}  // namespace kelo::events
