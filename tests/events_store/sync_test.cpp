// When the store's write-ahead log reaches the disk, as the writes and syncs of its "-wal" file
// show (wal_probe.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "events/store/effect_barrier.hpp"
#include "fixture.hpp"
#include "wal_probe.hpp"

namespace kelo::events {
namespace {

using testing::make_event;
using testing::open_store_at;
using testing::TempDir;

using Op = testing::WalOp;
using testing::WalProbe;

class StoreSync : public ::testing::Test {
 protected:
  // A store whose log has been written once: the log's first frames also sync its header.
  std::shared_ptr<SqliteEventStore> started_store() {
    auto store = open_store_at(dir / "events.db");
    if (!store) return nullptr;
    Event first = make_event("s");
    EXPECT_TRUE(store->append(first));
    EXPECT_TRUE(sync_before_effect());
    WalProbe::take_ops();
    return store;
  }

  TempDir dir;
  WalProbe probe;  // made after `dir`, gone before it
};

std::size_t count(const std::vector<Op>& ops, Op op) {
  return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), op));
}

TEST_F(StoreSync, AppendsWriteTheLogAndOneBarrierSyncsThemAll) {
  auto store = started_store();
  ASSERT_TRUE(store);
  for (int i = 0; i < 5; ++i) {
    Event e = make_event("s");
    ASSERT_TRUE(store->append(e));
  }
  std::vector<Event> batch = {make_event("s"), make_event("t")};
  ASSERT_TRUE(store->append_batch(batch, nullptr));
  auto written = WalProbe::take_ops();
  EXPECT_GE(count(written, Op::Write), 6u);
  EXPECT_EQ(count(written, Op::Sync), 0u) << "an append synced the log";

  ASSERT_TRUE(sync_before_effect());
  EXPECT_EQ(WalProbe::take_ops(), std::vector<Op>{Op::Sync});
  // Nothing new: no sync.
  ASSERT_TRUE(sync_before_effect());
  EXPECT_TRUE(WalProbe::take_ops().empty());

  Event last = make_event("s");
  ASSERT_TRUE(store->append(last));
  ASSERT_TRUE(sync_before_effect());
  auto after = WalProbe::take_ops();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), Op::Sync);
  EXPECT_EQ(count(after, Op::Sync), 1u);
  EXPECT_EQ(store->count("s", std::nullopt).value(), 8u);
}

TEST_F(StoreSync, CommitsOfAnotherConnectionAreSyncedTooAndReadOnlyStoresNeedNone) {
  auto store = started_store();
  ASSERT_TRUE(store);
  // Another writer of the file, outside the store (another process, as far as the store can tell).
  testing::sql_exec(dir / "events.db", "PRAGMA synchronous=NORMAL; CREATE TABLE other (x); INSERT INTO other VALUES (1);");
  WalProbe::take_ops();
  ASSERT_TRUE(sync_before_effect());
  EXPECT_EQ(WalProbe::take_ops(), std::vector<Op>{Op::Sync});

  auto reader = SqliteEventStore::open_read_only(dir / "events.db");
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->read_stream("s", 1));
  ASSERT_TRUE(sync_before_effect());
  EXPECT_TRUE(WalProbe::take_ops().empty());
}

TEST_F(StoreSync, AStoreThatClosesSyncsItsOwnCommits) {
  auto store = started_store();
  ASSERT_TRUE(store);
  // Kept open, so that the store's close is not the file's last (which would checkpoint it).
  auto other = SqliteEventStore::open(dir / "events.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE(sync_before_effect());
  Event e = make_event("s");
  ASSERT_TRUE(store->append(e));
  WalProbe::take_ops();
  store.reset();
  EXPECT_EQ(WalProbe::take_ops(), std::vector<Op>{Op::Sync});
}

TEST_F(StoreSync, AFailedSyncFailsEveryLaterSyncAndAppend) {
  auto store = started_store();
  ASSERT_TRUE(store);
  Event e = make_event("s");
  ASSERT_TRUE(store->append(e));
  WalProbe::fail_syncs(true);
  auto failed = sync_before_effect();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "connection error: disk I/O error");
  WalProbe::fail_syncs(false);
  WalProbe::take_ops();

  // The disk answers again, but what the failed sync should have kept may be gone.
  auto again = sync_before_effect();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), failed.error());
  Event later = make_event("s");
  auto appended = store->append(later);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), failed.error());
  EXPECT_EQ(later.sequence, 0u);
  // What is in the log can still be read.
  EXPECT_EQ(store->count("s", std::nullopt).value(), 2u);
  EXPECT_TRUE(WalProbe::take_ops().empty()) << "written or synced after the failure";
}

}  // namespace
}  // namespace kelo::events
