// When the store's write-ahead log reaches the disk: seen through a VFS that passes every call on to
// SQLite's own and records, in one sequence, the writes and syncs of each "-wal" file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <string>
#include <vector>

#include "events/store/effect_barrier.hpp"
#include "fixture.hpp"

namespace kelo::events {
namespace {

using testing::make_event;
using testing::open_store_at;
using testing::TempDir;

enum class Op { Write, Sync };

// What the recording VFS saw of the write-ahead logs, oldest first; and whether their syncs fail.
struct Journal {
  std::mutex mutex;
  std::vector<Op> ops;
  bool fail_syncs = false;

  void note(Op op) {
    std::lock_guard<std::mutex> g(mutex);
    ops.push_back(op);
  }
  std::vector<Op> take() {
    std::lock_guard<std::mutex> g(mutex);
    return std::exchange(ops, {});
  }
};

Journal journal;
sqlite3_vfs* real_vfs = nullptr;

struct ProbeFile {
  sqlite3_file base;
  bool wal;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

ProbeFile* probe(sqlite3_file* f) { return reinterpret_cast<ProbeFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return probe(f)->real(); }

int probe_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int probe_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return real(f)->pMethods->xRead(real(f), buf, n, off);
}
int probe_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  if (probe(f)->wal) journal.note(Op::Write);
  return real(f)->pMethods->xWrite(real(f), buf, n, off);
}
int probe_truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int probe_sync(sqlite3_file* f, int flags) {
  if (probe(f)->wal) {
    if (journal.fail_syncs) return SQLITE_IOERR_FSYNC;
    journal.note(Op::Sync);
  }
  return real(f)->pMethods->xSync(real(f), flags);
}
int probe_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int probe_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int probe_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int probe_check_lock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int probe_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int probe_sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int probe_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int probe_shm_map(sqlite3_file* f, int pg, int size, int extend, void volatile** p) {
  return real(f)->pMethods->xShmMap(real(f), pg, size, extend, p);
}
int probe_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void probe_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int probe_shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
int probe_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** p) {
  return real(f)->pMethods->xFetch(real(f), off, n, p);
}
int probe_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real(f)->pMethods->xUnfetch(real(f), off, p); }

const sqlite3_io_methods probe_methods = {
    3,           probe_close,  probe_read,      probe_write,    probe_truncate,  probe_sync,
    probe_file_size, probe_lock, probe_unlock,  probe_check_lock, probe_control, probe_sector,
    probe_device, probe_shm_map, probe_shm_lock, probe_shm_barrier, probe_shm_unmap, probe_fetch,
    probe_unfetch};

int probe_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  ProbeFile* p = probe(f);
  p->base.pMethods = nullptr;
  p->wal = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = real_vfs->xOpen(real_vfs, name, p->real(), flags, out_flags);
  if (rc == SQLITE_OK && p->real()->pMethods) p->base.pMethods = &probe_methods;
  return rc;
}

sqlite3_vfs probe_vfs;

// The recording VFS is SQLite's default while a test of this file runs.
class StoreSync : public ::testing::Test {
 protected:
  void SetUp() override {
    real_vfs = sqlite3_vfs_find(nullptr);
    ASSERT_NE(real_vfs, nullptr);
    probe_vfs = *real_vfs;
    probe_vfs.zName = "kelo-sync-probe";
    probe_vfs.szOsFile = static_cast<int>(sizeof(ProbeFile)) + real_vfs->szOsFile;
    probe_vfs.xOpen = probe_open;
    probe_vfs.pNext = nullptr;
    ASSERT_EQ(sqlite3_vfs_register(&probe_vfs, 1), SQLITE_OK);
    journal.fail_syncs = false;
    journal.take();
  }
  void TearDown() override {
    journal.fail_syncs = false;
    sqlite3_vfs_unregister(&probe_vfs);
    sqlite3_vfs_register(real_vfs, 1);
  }

  // A store whose log has been written once: the log's first frames also sync its header.
  std::shared_ptr<SqliteEventStore> started_store() {
    auto store = open_store_at(dir / "events.db");
    if (!store) return nullptr;
    Event first = make_event("s");
    EXPECT_TRUE(store->append(first));
    EXPECT_TRUE(sync_before_effect());
    journal.take();
    return store;
  }

  TempDir dir;
};

std::size_t count(const std::vector<Op>& ops, Op op) { return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), op)); }

TEST_F(StoreSync, AppendsWriteTheLogAndOneBarrierSyncsThemAll) {
  auto store = started_store();
  ASSERT_TRUE(store);
  for (int i = 0; i < 5; ++i) {
    Event e = make_event("s");
    ASSERT_TRUE(store->append(e));
  }
  std::vector<Event> batch = {make_event("s"), make_event("t")};
  ASSERT_TRUE(store->append_batch(batch, nullptr));
  auto written = journal.take();
  EXPECT_GE(count(written, Op::Write), 6u);
  EXPECT_EQ(count(written, Op::Sync), 0u) << "an append synced the log";

  ASSERT_TRUE(sync_before_effect());
  EXPECT_EQ(journal.take(), std::vector<Op>{Op::Sync});
  // Nothing new: no sync.
  ASSERT_TRUE(sync_before_effect());
  EXPECT_TRUE(journal.take().empty());

  Event last = make_event("s");
  ASSERT_TRUE(store->append(last));
  ASSERT_TRUE(sync_before_effect());
  auto after = journal.take();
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
  journal.take();
  ASSERT_TRUE(sync_before_effect());
  EXPECT_EQ(journal.take(), std::vector<Op>{Op::Sync});

  auto reader = SqliteEventStore::open_read_only(dir / "events.db");
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->read_stream("s", 1));
  ASSERT_TRUE(sync_before_effect());
  EXPECT_TRUE(journal.take().empty());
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
  journal.take();
  store.reset();
  EXPECT_EQ(journal.take(), std::vector<Op>{Op::Sync});
}

TEST_F(StoreSync, AFailedSyncFailsEveryLaterSyncAndAppend) {
  auto store = started_store();
  ASSERT_TRUE(store);
  Event e = make_event("s");
  ASSERT_TRUE(store->append(e));
  journal.fail_syncs = true;
  auto failed = sync_before_effect();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "connection error: disk I/O error");
  journal.fail_syncs = false;
  journal.take();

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
  EXPECT_TRUE(journal.take().empty()) << "written or synced after the failure";
}

}  // namespace
}  // namespace kelo::events
