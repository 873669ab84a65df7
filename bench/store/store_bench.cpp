// Event store throughput: append against a raw SQLite loop with the same transaction pattern, an append
// with the sync an effect after it asks for, appends from 1 and 8 threads at once (which share
// transactions), chain verification against reading and hashing the same rows, and stream reading
// with decoding.
// Rates are of wall time: synced appends wait on fsync, which CPU time does not count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "events/event.hpp"
#include "events/store/effect_barrier.hpp"
#include "events/store/event_hash.hpp"
#include "events/store/sqlite_store.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/time/time.hpp"

namespace {

using kelo::events::Event;
using kelo::events::SqliteEventStore;

// KELO_BENCH_SMOKE=1 (the test suite's smoke run): the smallest sizes, only to show each case runs.
const bool kSmoke = std::getenv("KELO_BENCH_SMOKE") != nullptr;
const double kAppendMinTime = kSmoke ? 0.01 : 2.0;
const std::size_t kChainRows = kSmoke ? 10000 : 100000;
const std::size_t kTailRows = kChainRows / 10;  // the tail a stream read decodes

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/kelo-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path operator/(const char* name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A typical event: a tool result of a few hundred bytes, correlated to a run.
Event typical_event(const std::string& stream) {
  Event e = Event::create(stream,
                          kelo::events::ToolCallCompleted{.call_id = "call_0123456789",
                                                          .result = std::string(160, 'r'),
                                                          .result_preview = std::string(60, 'p'),
                                                          .is_error = false,
                                                          .duration_ms = 42,
                                                          .replayed = false},
                          "tool:shell");
  e.correlation_id = Event::create("x", kelo::events::WorkflowCompleted{}, "x").id;
  return e;
}

SqliteEventStore open_or_die(const std::filesystem::path& path) {
  auto store = SqliteEventStore::open(path);
  if (!store) std::abort();
  return std::move(*store);
}

void BM_StoreAppend(benchmark::State& state) {
  TempDir dir;
  SqliteEventStore store = open_or_die(dir / "events.db");
  for (auto _ : state) {
    state.PauseTiming();
    Event e = typical_event("run-1");
    state.ResumeTiming();
    auto seq = store.append(e);
    if (!seq) state.SkipWithError(seq.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreAppend)->Unit(benchmark::kMicrosecond)->MinTime(kAppendMinTime)->UseRealTime();

// An append followed by an effect: the append, then the sync that precedes the effect.
void BM_StoreAppendSynced(benchmark::State& state) {
  TempDir dir;
  SqliteEventStore store = open_or_die(dir / "events.db");
  for (auto _ : state) {
    state.PauseTiming();
    Event e = typical_event("run-1");
    state.ResumeTiming();
    auto seq = store.append(e);
    if (!seq) state.SkipWithError(seq.error().to_string().c_str());
    if (auto synced = kelo::events::sync_before_effect(); !synced)
      state.SkipWithError(synced.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreAppendSynced)->Unit(benchmark::kMicrosecond)->MinTime(kAppendMinTime)->UseRealTime();

// Appends from several threads at once into one store, each thread to a stream of its own (as the
// runs of a serving process do). `appends_per_s` is all threads' appends over the wall time from the
// start barrier to the last append, measured by thread 0 around the whole loop; `per_commit` the
// appends that shared one transaction, on average.
struct SharedStore {
  TempDir dir;
  SqliteEventStore store = open_or_die(dir / "events.db");
  std::atomic<std::uint64_t> appends{0};
};
SharedStore* g_shared = nullptr;

void BM_StoreAppendThreads(benchmark::State& state) {
  if (state.thread_index() == 0) g_shared = new SharedStore();
  // Each thread is one run: its events share the run's stream and correlation id.
  const std::string stream = "run-" + std::to_string(state.thread_index());
  const auto run_correlation = Event::create("x", kelo::events::WorkflowCompleted{}, "x").id;
  std::chrono::steady_clock::time_point start;
  bool first = true;
  for (auto _ : state) {  // every thread passes the start barrier after thread 0 made the store
    if (first) {
      start = std::chrono::steady_clock::now();
      first = false;
    }
    Event e = typical_event(stream);  // a microsecond beside a commit; pausing the timer costs more
    e.correlation_id = run_correlation;
    auto seq = g_shared->store.append(e);
    if (!seq) state.SkipWithError(seq.error().to_string().c_str());
    g_shared->appends.fetch_add(1, std::memory_order_relaxed);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {  // after the stop barrier: no thread appends any more
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["appends_per_s"] = static_cast<double>(g_shared->appends.load()) / secs;
    // Appends per transaction, and so per sync to disk.
    state.counters["per_commit"] = static_cast<double>(g_shared->appends.load()) /
                                   static_cast<double>(std::max<std::uint64_t>(1, g_shared->store.append_queue().transactions));
    delete g_shared;
    g_shared = nullptr;
  }
}
BENCHMARK(BM_StoreAppendThreads)->Unit(benchmark::kMicrosecond)->MinTime(kAppendMinTime)->UseRealTime()->Threads(1)->Threads(8);

// The same transaction on an equally prepared file, with statements kept prepared and the row texts
// made in advance: what SQLite itself costs.
void BM_RawSqliteAppend(benchmark::State& state) {
  TempDir dir;
  { SqliteEventStore schema = open_or_die(dir / "events.db"); }
  auto conn = kelo::sqlite::Connection::open((dir / "events.db").string());
  if (!conn || !conn->set_busy_timeout(5000) || !conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"))
    std::abort();
  auto next = conn->prepare(
      "SELECT COALESCE(MAX(sequence), 0) + 1, COALESCE((SELECT hash FROM events WHERE stream_id = ?1 ORDER BY "
      "sequence DESC LIMIT 1), '') FROM events WHERE stream_id = ?1");
  auto insert = conn->prepare(
      "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, correlation_id, causation_id, "
      "source, prev_hash, hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!next || !insert) std::abort();
  const Event sample = typical_event("run-1");
  const std::string data = sample.to_json();
  const std::string timestamp = "2025-01-02T03:04:05.123456789+00:00";
  const std::string correlation = sample.correlation_id->to_string();
  const std::string hash(64, 'a');
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = Event::create("x", kelo::events::WorkflowCompleted{}, "x").id.to_string();
    ++n;
    state.ResumeTiming();
    bool ok = conn->exec("BEGIN IMMEDIATE").has_value();
    ok = ok && next->reset() && next->bind_text_ref(1, "run-1") && next->step().value_or(false);
    std::uint64_t seq = ok ? next->column_u64(0).value_or(0) : 0;
    std::string prev = ok ? std::string(next->column_text(1).value_or("")) : std::string();
    ok = ok && next->reset() && insert->reset() && insert->bind_text_ref(1, id) && insert->bind_text_ref(2, "run-1") &&
         insert->bind_u64(3, seq) && insert->bind_text_ref(4, timestamp) &&
         insert->bind_text_ref(5, "tool_call_completed") && insert->bind_text_ref(6, data) &&
         insert->bind_text_ref(7, correlation) && insert->bind_null(8) && insert->bind_text_ref(9, "tool:shell") &&
         insert->bind_text_ref(10, prev) && insert->bind_text_ref(11, hash) && insert->run();
    ok = ok && conn->exec("COMMIT");
    if (!ok) state.SkipWithError("raw append failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqliteAppend)->Unit(benchmark::kMicrosecond)->MinTime(kAppendMinTime)->UseRealTime();

// A file with one stream of `rows` chained events, written in one transaction. Each row's columns
// are those of the event it hashes, as the store writes them: verification compares them.
void build_chain(const std::filesystem::path& path, std::size_t rows) {
  { SqliteEventStore schema = open_or_die(path); }
  auto conn = kelo::sqlite::Connection::open(path.string());
  if (!conn || !conn->exec("BEGIN")) std::abort();
  auto insert = conn->prepare(
      "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, correlation_id, causation_id, "
      "source, prev_hash, hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?9, ?10)");
  if (!insert) std::abort();
  std::string prev;
  for (std::size_t i = 0; i < rows; ++i) {
    Event e = typical_event("big");
    e.sequence = i + 1;
    const std::string id = e.id.to_string();
    const std::string data = e.to_json();
    const std::string timestamp = kelo::time::format_rfc3339_utc(e.timestamp);
    const std::string correlation = e.correlation_id->to_string();
    std::string hash = kelo::events::event_hash(id, data, prev);
    if (!insert->reset() || !insert->bind_text_ref(1, id) || !insert->bind_text_ref(2, e.stream_id) ||
        !insert->bind_u64(3, e.sequence) || !insert->bind_text_ref(4, timestamp) ||
        !insert->bind_text_ref(5, e.kind.kind_tag()) || !insert->bind_text_ref(6, data) ||
        !insert->bind_text_ref(7, correlation) || !insert->bind_text_ref(8, e.source) ||
        !insert->bind_text_ref(9, prev) || !insert->bind_text_ref(10, hash) || !insert->run()) {
      std::abort();
    }
    prev = std::move(hash);
  }
  if (!conn->exec("COMMIT")) std::abort();
}

struct ChainFile {
  TempDir dir;
  ChainFile() { build_chain(dir / "events.db", kChainRows); }
};

ChainFile& chain_file() {
  static ChainFile file;
  return file;
}

void BM_VerifyChain100k(benchmark::State& state) {
  SqliteEventStore store = open_or_die(chain_file().dir / "events.db");
  for (auto _ : state) {
    auto counts = store.verify_chain("big");
    if (!counts || counts->verified != kChainRows) state.SkipWithError("verification failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChainRows));
}
BENCHMARK(BM_VerifyChain100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor for verification: the same query, each row's texts hashed, nothing compared or decoded.
void BM_ReadAndHash100k(benchmark::State& state) {
  auto conn = kelo::sqlite::Connection::open((chain_file().dir / "events.db").string());
  if (!conn) std::abort();
  kelo::crypto::Sha256 hasher;
  for (auto _ : state) {
    auto st = conn->prepare(
        "SELECT event_id, data, prev_hash, hash FROM events WHERE stream_id = ?1 ORDER BY sequence ASC");
    if (!st || !st->bind_text_ref(1, "big")) std::abort();
    std::size_t rows = 0;
    while (st->step().value_or(false)) {
      hasher.update(*st->column_text(0));
      hasher.update(*st->column_text(1));
      hasher.update(*st->column_text(2));
      (void)st->column_text(3);
      benchmark::DoNotOptimize(hasher.finish());
      ++rows;
    }
    if (rows != kChainRows) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChainRows));
}
BENCHMARK(BM_ReadAndHash100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadStreamDecode(benchmark::State& state) {
  SqliteEventStore store = open_or_die(chain_file().dir / "events.db");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto events = store.read_stream("big", kChainRows - kTailRows + 1);
    if (!events || events->size() != kTailRows) {
      state.SkipWithError("read failed");
      break;
    }
    if (bytes == 0) {
      for (const auto& e : *events) bytes += e.to_json().size();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTailRows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReadStreamDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
