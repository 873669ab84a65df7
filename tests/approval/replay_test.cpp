/*
 * Tests replay_pending_approvals, which scans the event log for requests without a decision. Each
 * one is denied as interrupted when its run has ended, denied as restart_timeout when it is older
 * than the limit, or else has its stored request published again. ReplayTest writes a planned log
 * from a forked child through its own store connection, then reopens the bus so the replay reads
 * what another process left. Filler events push entries across read pages. replay_from_whole_read
 * derives the expected result from one full read, to compare with the replay.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

#include "approval/channel.hpp"
#include "fixture.hpp"

namespace kelo::approval {
namespace {

using namespace std::chrono_literals;

// The log an earlier process left: written by a forked child through its own store connection.
struct Planned {
  std::string approval_id;
  std::chrono::seconds age;  // negative: in the future
  std::optional<uuid::Uuid> correlation;
  // Request writes an ApprovalRequested on stream run-<id>; Decision writes a grant for that id
  // from terminal:ops.
  enum { Request, Decision } what = Request;
};

class ReplayTest : public testing::BusFixture {
 protected:
  // Drops the parent's bus and store before forking, so the child opens its own connection to
  // events.db. The parent reopens only after the child exits with 0. fillers_before_last
  // WorkflowCompleted events on stream noise are written just before the last planned entry.
  void write_in_child(const std::vector<Planned>& plan, int fillers_before_last) {
    bus_.reset();
    store_.reset();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves only through _exit, with one code per failure (2 for open, 3 for append),
    // so it skips the exit handlers it inherited from the test process.
    if (pid == 0) {
      auto store = events::SqliteEventStore::open(dir_ / "events.db");
      if (!store) ::_exit(2);
      const auto now = time::Timestamp::now();
      auto append = [&](events::Event e) {
        if (!store->append(e)) ::_exit(3);
      };
      for (size_t i = 0; i < plan.size(); ++i) {
        if (i + 1 == plan.size()) {
          for (int f = 0; f < fillers_before_last; ++f) {
            append(events::Event::create("noise", events::WorkflowCompleted{true}, "engine"));
          }
        }
        const auto& p = plan[i];
        events::Event e;
        if (p.what == Planned::Request) {
          e = events::Event::create("run-" + p.approval_id,
                                    events::ApprovalRequested{p.approval_id, "run-" + p.approval_id, "d", std::nullopt, "ops"},
                                    "orchestrator");
        } else {
          events::ApprovalGranted g;
          g.approval_id = p.approval_id;
          g.stream_id = "run-" + p.approval_id;
          g.decided_by = "terminal:ops";
          e = events::Event::create("run-" + p.approval_id, std::move(g), "approval_channel");
        }
        // Every age is subtracted from one shared now. 6min gives a request six minutes old; -1h
        // gives one an hour in the future.
        e.timestamp = now - std::chrono::duration_cast<std::chrono::nanoseconds>(p.age);
        e.correlation_id = p.correlation;
        append(std::move(e));
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    open_bus();
  }
};

TEST_F(ReplayTest, ExpiresOldRequestsAndRedeliversRecentOnes) {
  const auto c1 = uuid::Uuid::new_v4();
  // Against the 300 s limit, old (360 s) and old-nocorr (600 s) expire. Both decided-* ids are
  // resolved, whichever of request and grant comes first. future has a negative age, so it is
  // never past the limit. twice counts from its later 1-minute request.
  const std::vector<Planned> plan = {
      {"old", 6min, c1},
      {"old-nocorr", 10min, std::nullopt},
      {"decided-after", 10min, c1},
      {"decided-after", 1s, c1, Planned::Decision},
      {"decided-before", 1s, c1, Planned::Decision},
      {"decided-before", 1min, c1},
      {"future", -1h, c1},
      {"twice", 10min, c1},
      {"twice", 1min, c1},   // the later request replaces the earlier one
      {"recent", 1min, c1},  // after 2500 fillers: on the third page
  };
  // The replay must read past the filler pages to find recent at all.
  write_in_child(plan, 2500);

  // The subscription is taken before replaying, so try_recv afterwards holds the redelivered
  // requests.
  events::Subscription sub = bus_->subscribe();
  const size_t before = log().size();
  auto summary = replay_pending_approvals(bus_, ApprovalTimeout::seconds(300));
  ASSERT_TRUE(summary) << summary.error();
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(summary->expired), (std::vector<std::string>{"old", "old-nocorr"}));
  EXPECT_EQ(sorted(summary->redelivered), (std::vector<std::string>{"future", "recent", "twice"}));

  // Exactly the two denials were appended, on the requests' streams, with their correlation ids.
  const auto all = log();
  // Only the two expired requests add events to the log; redelivery publishes to subscribers
  // without appending.
  ASSERT_EQ(all.size(), before + 2);
  for (size_t i = before; i < all.size(); ++i) {
    const auto* d = all[i].kind.get_if<events::ApprovalDenied>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->decided_by, "orchestrator");
    EXPECT_EQ(d->reason, "restart_timeout");
    EXPECT_EQ(all[i].stream_id, "run-" + d->approval_id);
    EXPECT_EQ(d->stream_id, all[i].stream_id);
    EXPECT_EQ(all[i].source, "orchestrator");
    // old-nocorr was written without a correlation id, so its denial carries none either.
    EXPECT_EQ(all[i].correlation_id, d->approval_id == "old" ? std::optional(c1) : std::nullopt);
  }

  // The subscribers got the stored request events themselves (same ids), besides the denials.
  std::vector<std::string> delivered;
  while (auto e = sub.try_recv()) {
    if (const auto* r = (*e)->kind.get_if<events::ApprovalRequested>()) {
      delivered.push_back(r->approval_id);
      bool stored = false;
      // Matching event ids shows that the delivered event is the stored one, not a new request
      // reusing the approval id.
      for (const auto& s : all) stored = stored || s.id == (*e)->id;
      EXPECT_TRUE(stored);
    }
  }
  EXPECT_EQ(sorted(delivered), (std::vector<std::string>{"future", "recent", "twice"}));

  // A limit too large for a time difference becomes 300 s: the 1-minute requests are redelivered.
  auto again = replay_pending_approvals(bus_, ApprovalTimeout{UINT64_MAX, 0});
  ASSERT_TRUE(again);
  // The first replay's denials resolved old and old-nocorr, so nothing is left to expire.
  EXPECT_TRUE(again->expired.empty());
  EXPECT_EQ(sorted(again->redelivered), (std::vector<std::string>{"future", "recent", "twice"}));
  // With a short limit, they expire.
  auto short_limit = replay_pending_approvals(bus_, ApprovalTimeout::seconds(30));
  ASSERT_TRUE(short_limit);
  // At 30 s, recent and twice (both 60 s old) expire, while future still lies ahead of now.
  EXPECT_EQ(sorted(short_limit->expired), (std::vector<std::string>{"recent", "twice"}));
  EXPECT_EQ(short_limit->redelivered, std::vector<std::string>{"future"});
}

TEST_F(ReplayTest, StoreErrorPublishesNothing) {
  write_in_child({{"old", 6min, std::nullopt}, {"x", 1min, std::nullopt}}, 0);
  // Needs the sqlite3 shell on PATH. It overwrites the stored data of row id 2 with an unparseable
  // '{', and a nonzero exit fails the test.
  const std::string sql = "sqlite3 '" + (dir_ / "events.db").string() + "' \"UPDATE events SET data='{' WHERE id=2\"";
  ASSERT_EQ(std::system(sql.c_str()), 0);
  auto got = replay_pending_approvals(bus_, ApprovalTimeout::seconds(300));
  ASSERT_FALSE(got);
  // The error carries the approval replay prefix and the tail stage ahead of the store's own
  // serialization message.
  EXPECT_TRUE(got.error().starts_with("approval replay: tail: serialization error: ")) << got.error();
}

// The replay from the log's whole read: what each pending request should come to, the order of the log
// deciding which of two requests with one id stands.
struct Expected {
  std::vector<std::string> interrupted, expired, redelivered;
};
// Any grant or denial anywhere in the log resolves its id, whatever its position. An unresolved
// request counts as interrupted when its stream holds a PipelineCompleted with the same
// correlation id, or any PipelineCompleted if the request has none. Otherwise its age against
// limit decides between expired and redelivered. Example: in chat, only the earlier correlation
// completes, so chat-earlier is interrupted and chat-later is redelivered.
Expected replay_from_whole_read(const std::vector<events::Event>& all, std::chrono::seconds limit) {
  // Keyed by approval id, a later request overwrites an earlier one. Iterating the map then yields
  // every list already sorted.
  std::map<std::string, const events::Event*> pending;
  std::set<std::string> resolved;
  for (const auto& e : all) {
    if (const auto* r = e.kind.get_if<events::ApprovalRequested>()) pending[r->approval_id] = &e;
    if (const auto* g = e.kind.get_if<events::ApprovalGranted>()) resolved.insert(g->approval_id);
    if (const auto* d = e.kind.get_if<events::ApprovalDenied>()) resolved.insert(d->approval_id);
  }
  Expected out;
  const auto now = time::Timestamp::now();
  for (const auto& [id, request] : pending) {
    if (resolved.contains(id)) continue;
    const std::string& stream = request->kind.get_if<events::ApprovalRequested>()->stream_id;
    bool ended = false;
    // The position of the completion relative to the request is not checked; only stream and
    // correlation are.
    for (const auto& e : all)
      ended = ended || (e.stream_id == stream && e.kind.get_if<events::PipelineCompleted>() &&
                        (!request->correlation_id || e.correlation_id == request->correlation_id));
    if (ended) out.interrupted.push_back(id);
    else if (now - request->timestamp >= limit) out.expired.push_back(id);
    else out.redelivered.push_back(id);
  }
  return out;
}

// Runs that ended, runs still open and a stream holding both, with requests pending, answered and
// old, among fillers that push them across pages.
TEST_F(ReplayTest, ClosedRunsAreDeniedAsInterruptedAsTheWholeReadTells) {
  const auto now = time::Timestamp::now();
  // Appends straight to the store, not through the bus, so nothing is delivered while the log is
  // built.
  auto add = [&](const std::string& stream, events::EventKind kind, std::optional<uuid::Uuid> corr,
                 std::chrono::seconds age = 0s) {
    auto e = events::Event::create(stream, std::move(kind), "t");
    e.correlation_id = corr;
    e.timestamp = now - std::chrono::duration_cast<std::chrono::nanoseconds>(age);
    ASSERT_TRUE(store_->append(e));
  };
  auto ask = [&](const std::string& stream, const std::string& id, std::optional<uuid::Uuid> corr,
                 std::chrono::seconds age) {
    add(stream, events::ApprovalRequested{id, stream, "d", std::nullopt, "ops"}, corr, age);
  };
  auto grant = [&](const std::string& stream, const std::string& id, std::optional<uuid::Uuid> corr) {
    events::ApprovalGranted g;
    g.approval_id = id;
    g.stream_id = stream;
    g.decided_by = "terminal:ops";
    add(stream, std::move(g), corr);
  };
  const auto ended = uuid::Uuid::new_v4(), open = uuid::Uuid::new_v4(), earlier = uuid::Uuid::new_v4(),
             later = uuid::Uuid::new_v4();
  add("run-ended", events::PipelineRequested{"main", {}}, ended);
  ask("run-ended", "ended-recent", ended, 1min);
  ask("run-ended", "ended-old", ended, 10min);
  ask("run-ended", "ended-answered", ended, 1min);
  // With 1100 fillers between them, the replay meets ended-answered's request and its grant on
  // different pages.
  for (int i = 0; i < 1100; ++i) add("noise", events::WorkflowCompleted{true}, std::nullopt);
  grant("run-ended", "ended-answered", ended);
  // run-ended ends in failure after its requests. ended-recent (1 min) and ended-old (10 min) are
  // therefore both interrupted, and their age does not matter.
  add("run-ended", events::PipelineCompleted{"main", false, std::nullopt, "boom"}, ended);
  add("run-open", events::PipelineRequested{"main", {}}, open);
  ask("run-open", "open-recent", open, 1min);
  // open-old, 10 minutes old in a run with no end, is the only request that expires.
  ask("run-open", "open-old", open, 10min);
  ask("run-open", "open-answered", open, 10min);
  grant("run-open", "open-answered", open);
  // One stream, two runs: the first ended, the second (still open) asks.
  add("chat", events::PipelineRequested{"main", {}}, earlier);
  ask("chat", "chat-earlier", earlier, 1min);
  // Only the earlier correlation ends in chat. chat-earlier is interrupted, while chat-later,
  // under later, is redelivered.
  add("chat", events::PipelineCompleted{"main", true, "ok", std::nullopt}, earlier);
  add("chat", events::PipelineRequested{"main", {}}, later);
  ask("chat", "chat-later", later, 1min);
  // A request without correlation id in a stream with an end, and one in a stream without.
  ask("run-ended", "ended-nocorr", std::nullopt, 1min);
  ask("run-open", "open-nocorr", std::nullopt, 1min);
  for (int i = 0; i < 1100; ++i) add("noise", events::WorkflowCompleted{true}, std::nullopt);

  const auto before = log();
  const Expected want = replay_from_whole_read(before, 300s);
  auto summary = replay_pending_approvals(bus_, ApprovalTimeout::seconds(300));
  ASSERT_TRUE(summary) << summary.error();
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(summary->interrupted), want.interrupted);
  EXPECT_EQ(sorted(summary->expired), want.expired);
  EXPECT_EQ(sorted(summary->redelivered), want.redelivered);
  // These fixed lists pin the model itself, so a mistake shared by the model and the replay still
  // fails.
  EXPECT_EQ(want.interrupted, (std::vector<std::string>{"chat-earlier", "ended-nocorr", "ended-old", "ended-recent"}));
  EXPECT_EQ(want.expired, std::vector<std::string>{"open-old"});
  EXPECT_EQ(want.redelivered, (std::vector<std::string>{"chat-later", "open-nocorr", "open-recent"}));

  // Each closing is one denial by the orchestrator on the request's stream, with its correlation id.
  const auto all = log();
  // Five closings: four interrupted and one restart_timeout. The three redelivered requests add
  // nothing to the log.
  ASSERT_EQ(all.size(), before.size() + 5);
  std::map<std::string, std::string> reasons;
  for (std::size_t i = before.size(); i < all.size(); ++i) {
    const auto* d = all[i].kind.get_if<events::ApprovalDenied>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->decided_by, "orchestrator");
    EXPECT_EQ(all[i].source, "orchestrator");
    EXPECT_EQ(all[i].stream_id, d->stream_id);
    for (const auto& e : before) {
      if (const auto* r = e.kind.get_if<events::ApprovalRequested>(); r && r->approval_id == d->approval_id) {
        EXPECT_EQ(all[i].correlation_id, e.correlation_id);
      }
    }
    reasons[d->approval_id] = d->reason.value_or("-");
  }
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"chat-earlier", "interrupted"},
                                                         {"ended-nocorr", "interrupted"},
                                                         {"ended-old", "interrupted"},
                                                         {"ended-recent", "interrupted"},
                                                         {"open-old", "restart_timeout"}}));
  // Closed, they are not looked at again.
  auto again = replay_pending_approvals(bus_, ApprovalTimeout::seconds(300));
  ASSERT_TRUE(again);
  // The five denied ids are now resolved. The three redelivered ones stay pending and come back on
  // every replay.
  EXPECT_TRUE(again->interrupted.empty() && again->expired.empty());
  EXPECT_EQ(sorted(again->redelivered), want.redelivered);
}

}  // namespace
}  // namespace kelo::approval
