// WalProbe: while one lives, SQLite's default file system is one that passes every call on to the
// real one and records, in one sequence, the writes and syncs of every write-ahead log file (with
// the file's name: "events.db-wal"); their syncs can be made to fail. Connections opened meanwhile keep it. For tests of when the event log
// reaches the disk; one probe at a time, as the record is the process's.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::testing {

enum class WalOp { Write, Sync };

struct WalRecord {
  WalOp op;
  std::string file;  // the log file's name
};

class WalProbe {
 public:
  WalProbe() {
    real_vfs() = sqlite3_vfs_find(nullptr);
    probe_vfs() = *real_vfs();
    probe_vfs().zName = "kelo-wal-probe";
    probe_vfs().szOsFile = static_cast<int>(sizeof(File)) + real_vfs()->szOsFile;
    probe_vfs().xOpen = open;
    probe_vfs().pNext = nullptr;
    EXPECT_EQ(sqlite3_vfs_register(&probe_vfs(), 1), SQLITE_OK);
    journal().fail_syncs = false;
    (void)take();
  }
  ~WalProbe() {
    journal().fail_syncs = false;
    sqlite3_vfs_unregister(&probe_vfs());
    sqlite3_vfs_register(real_vfs(), 1);
  }
  WalProbe(const WalProbe&) = delete;
  WalProbe& operator=(const WalProbe&) = delete;

  // The writes and syncs recorded since the last take, oldest first.
  static std::vector<WalRecord> take() {
    std::lock_guard<std::mutex> g(journal().mutex);
    return std::exchange(journal().records, {});
  }
  // Those of one log file.
  static std::vector<WalOp> ops_of(const std::vector<WalRecord>& records, std::string_view file = kEventLog) {
    std::vector<WalOp> ops;
    for (const WalRecord& r : records)
      if (r.file == file) ops.push_back(r.op);
    return ops;
  }
  static std::vector<WalOp> take_ops(std::string_view file = kEventLog) { return ops_of(take(), file); }
  static void fail_syncs(bool fail) { journal().fail_syncs = fail; }

  // True when `ops` holds writes and a sync after the last of them: all of them are on the disk.
  static bool all_synced(const std::vector<WalOp>& ops) {
    auto last_write = std::find(ops.rbegin(), ops.rend(), WalOp::Write);
    auto last_sync = std::find(ops.rbegin(), ops.rend(), WalOp::Sync);
    return last_write != ops.rend() && last_sync < last_write;
  }

  static constexpr std::string_view kEventLog = "events.db-wal";

 private:
  struct Journal {
    std::mutex mutex;
    std::vector<WalRecord> records;
    bool fail_syncs = false;
    void note(WalOp op, const std::string& file) {
      std::lock_guard<std::mutex> g(mutex);
      records.push_back(WalRecord{op, file});
    }
  };
  static Journal& journal() {
    static Journal j;
    return j;
  }
  static sqlite3_vfs*& real_vfs() {
    static sqlite3_vfs* v = nullptr;
    return v;
  }
  static sqlite3_vfs& probe_vfs() {
    static sqlite3_vfs v;
    return v;
  }

  // The real file lies right after this record, which SQLite allocates and frees without
  // constructing it: the name is a pointer to a string of the probe's own.
  struct File {
    sqlite3_file base;
    const std::string* wal;  // the log's name; null for other files
  };
  static const std::string* interned(const std::string& name) {
    static std::mutex m;
    static std::vector<std::unique_ptr<std::string>> names;
    std::lock_guard<std::mutex> g(m);
    for (const auto& n : names)
      if (*n == name) return n.get();
    names.push_back(std::make_unique<std::string>(name));
    return names.back().get();
  }
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(f) + 1); }
  static const std::string* wal_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->wal; }

  static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    return real(f)->pMethods->xRead(real(f), buf, n, off);
  }
  static int write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    if (const std::string* wal = wal_of(f)) journal().note(WalOp::Write, *wal);
    return real(f)->pMethods->xWrite(real(f), buf, n, off);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
  static int sync(sqlite3_file* f, int flags) {
    if (const std::string* wal = wal_of(f)) {
      if (journal().fail_syncs) return SQLITE_IOERR_FSYNC;
      journal().note(WalOp::Sync, *wal);
    }
    return real(f)->pMethods->xSync(real(f), flags);
  }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
  static int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
  static int unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
  static int check_lock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
  static int control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
  static int sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
  static int shm_map(sqlite3_file* f, int pg, int size, int extend, void volatile** p) {
    return real(f)->pMethods->xShmMap(real(f), pg, size, extend, p);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
  static int fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** p) {
    return real(f)->pMethods->xFetch(real(f), off, n, p);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real(f)->pMethods->xUnfetch(real(f), off, p); }

  static const sqlite3_io_methods* methods() {
    static const sqlite3_io_methods m = {3,         close,      read,        write,     truncate,  sync,
                                         file_size, lock,       unlock,      check_lock, control,  sector,
                                         device,    shm_map,    shm_lock,    shm_barrier, shm_unmap, fetch,
                                         unfetch};
    return &m;
  }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    File* file = reinterpret_cast<File*>(f);
    file->base.pMethods = nullptr;
    file->wal = nullptr;
    if ((flags & SQLITE_OPEN_WAL) != 0 && name != nullptr)
      file->wal = interned(std::filesystem::path(name).filename().string());
    const int rc = real_vfs()->xOpen(real_vfs(), name, real(f), flags, out_flags);
    if (rc == SQLITE_OK && real(f)->pMethods) file->base.pMethods = methods();
    return rc;
  }
};

}  // namespace kelo::testing
