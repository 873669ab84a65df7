#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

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
  enum { Request, Decision } what = Request;
};

class ReplayTest : public testing::BusFixture {
 protected:
  void write_in_child(const std::vector<Planned>& plan, int fillers_before_last) {
    bus_.reset();
    store_.reset();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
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
  write_in_child(plan, 2500);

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
  ASSERT_EQ(all.size(), before + 2);
  for (size_t i = before; i < all.size(); ++i) {
    const auto* d = all[i].kind.get_if<events::ApprovalDenied>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->decided_by, "orchestrator");
    EXPECT_EQ(d->reason, "restart_timeout");
    EXPECT_EQ(all[i].stream_id, "run-" + d->approval_id);
    EXPECT_EQ(d->stream_id, all[i].stream_id);
    EXPECT_EQ(all[i].source, "orchestrator");
    EXPECT_EQ(all[i].correlation_id, d->approval_id == "old" ? std::optional(c1) : std::nullopt);
  }

  // The subscribers got the stored request events themselves (same ids), besides the denials.
  std::vector<std::string> delivered;
  while (auto e = sub.try_recv()) {
    if (const auto* r = (*e)->kind.get_if<events::ApprovalRequested>()) {
      delivered.push_back(r->approval_id);
      bool stored = false;
      for (const auto& s : all) stored = stored || s.id == (*e)->id;
      EXPECT_TRUE(stored);
    }
  }
  EXPECT_EQ(sorted(delivered), (std::vector<std::string>{"future", "recent", "twice"}));

  // A limit too large for a time difference becomes 300 s: the 1-minute requests are redelivered.
  auto again = replay_pending_approvals(bus_, ApprovalTimeout{UINT64_MAX, 0});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->expired.empty());
  EXPECT_EQ(sorted(again->redelivered), (std::vector<std::string>{"future", "recent", "twice"}));
  // With a short limit, they expire.
  auto short_limit = replay_pending_approvals(bus_, ApprovalTimeout::seconds(30));
  ASSERT_TRUE(short_limit);
  EXPECT_EQ(sorted(short_limit->expired), (std::vector<std::string>{"recent", "twice"}));
  EXPECT_EQ(short_limit->redelivered, std::vector<std::string>{"future"});
}

TEST_F(ReplayTest, StoreErrorPublishesNothing) {
  write_in_child({{"old", 6min, std::nullopt}, {"x", 1min, std::nullopt}}, 0);
  const std::string sql = "sqlite3 '" + (dir_ / "events.db").string() + "' \"UPDATE events SET data='{' WHERE id=2\"";
  ASSERT_EQ(std::system(sql.c_str()), 0);
  auto got = replay_pending_approvals(bus_, ApprovalTimeout::seconds(300));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("approval replay: tail: serialization error: ")) << got.error();
}

}  // namespace
}  // namespace kelo::approval
