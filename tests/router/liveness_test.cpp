// Run owners and the closing of runs whose process ended, with real processes: an owner that "dies"
// is this test program started again, registering and claiming as told, then ending with _exit
// (no clean-up), as a killed kelo process would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "events/event_kind.hpp"
#include "events/store/factory.hpp"
#include "handlers/liveness.hpp"
#include "platform/uuid/parse.hpp"

extern char** environ;

namespace kelo::handlers {
namespace {

// The child's part: KELO_LIVENESS_CHILD names the owners' directory and the file
// KELO_LIVENESS_CLAIMS holds one claim a line: "served|driven|mcp-task <stream> <pipeline> <correlation> <recorded 0/1>", or
// "release <stream> <correlation>". Runs before main, so the child never reaches the tests.
const int g_child = [] {
  const char* dir = std::getenv("KELO_LIVENESS_CHILD");
  if (dir == nullptr) return 0;
  auto owner = RunOwner::register_in(dir);
  if (!owner) ::_exit(3);
  std::ifstream lines(std::getenv("KELO_LIVENESS_CLAIMS"));
  std::string op;
  while (lines >> op) {
    std::string stream, second, third;
    if (op == "release") {
      lines >> stream >> second;
      (*owner)->release(stream, *uuid::parse(second));
      continue;
    }
    int recorded = 0;
    lines >> stream >> second >> third >> recorded;
    const RunKind kind = op == "driven" ? RunKind::Driven : op == "mcp-task" ? RunKind::McpTask : RunKind::Served;
    (*owner)->claim({kind, stream, second, *uuid::parse(third), recorded != 0});
  }
  ::_exit(0);  // ends without closing anything: the lock goes with the process, the files stay
}();

// Runs an owner in a child process that ends right after its claims.
void dead_owner(const std::filesystem::path& dir, const std::string& claims) {
  const std::filesystem::path file = dir.parent_path() / "claims.txt";
  std::ofstream(file) << claims;
  std::string a = "KELO_LIVENESS_CHILD=" + dir.string();
  std::string b = "KELO_LIVENESS_CLAIMS=" + file.string();
  std::vector<char*> env{a.data(), b.data(), nullptr};
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, exe, nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

class LivenessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tpl = (std::filesystem::temp_directory_path() / "kelo-owners-XXXXXX").string();
    root_ = ::mkdtemp(tpl.data());
    backend_ = events::StoreBackend{events::StoreBackend::Sqlite{root_ / "events.db"}};
    auto store = events::open_store(backend_);
    ASSERT_TRUE(store) << store.error().to_string();
    store_ = std::move(*store);
    dir_ = *owners_dir(backend_);
  }
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void put(const std::string& stream, events::EventKind kind, const uuid::Uuid& corr, std::string source = "x") {
    events::Event e = events::Event::create(stream, std::move(kind), std::move(source)).with_correlation(corr);
    ASSERT_TRUE(store_->append(e));
  }

  std::vector<events::Event> stream(const std::string& id) {
    auto events = store_->read_stream(id, 1);
    EXPECT_TRUE(events);
    return events ? std::move(*events) : std::vector<events::Event>{};
  }

  static std::vector<const events::Event*> completions(const std::vector<events::Event>& events) {
    std::vector<const events::Event*> out;
    for (const auto& e : events) {
      if (e.kind.get_if<events::PipelineCompleted>()) out.push_back(&e);
    }
    return out;
  }

  std::size_t files() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      if (e.path().filename() != "reap.lock") ++n;
    }
    return n;
  }

  CloseOutcome close() {
    return close_ended_runs(dir_, *store_, [&](events::Event e) { return store_->append(e); });
  }

  std::filesystem::path root_;
  events::StoreBackend backend_;
  events::EventStorePtr store_;
  std::filesystem::path dir_;
};

TEST_F(LivenessTest, AnOwnerHoldsItsLockForItsLifeAndTidiesUpWhenNothingIsOpen) {
  auto owner = RunOwner::register_in(dir_);
  ASSERT_TRUE(owner) << owner.error();
  const std::filesystem::path lock = dir_ / ((*owner)->id() + ".lock");
  ASSERT_TRUE(std::filesystem::exists(lock));
  ASSERT_TRUE(std::filesystem::exists(dir_ / ((*owner)->id() + ".runs")));
  // Another open of the lock file (as another process makes) cannot take it.
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);

  const uuid::Uuid c = uuid::Uuid::new_v4();
  (*owner)->claim({RunKind::Served, "s", "p", c, true});
  (*owner)->claim({RunKind::Served, "s", "p", c, true});  // once
  EXPECT_EQ((*owner)->open_claims(), 1u);
  (*owner)->release("s", c);
  EXPECT_EQ((*owner)->open_claims(), 0u);
  owner->reset();
  EXPECT_EQ(files(), 0u);

  // An owner ending in order with a claim still open leaves it for the next process.
  auto second = RunOwner::register_in(dir_);
  ASSERT_TRUE(second);
  (*second)->claim({RunKind::Driven, "t", "p", c, false});
  second->reset();
  EXPECT_EQ(files(), 2u);
}

TEST_F(LivenessTest, TheOpenRunsOfAnEndedOwnerAreClosedOnceAndLiveOnesAreLeftAlone) {
  const uuid::Uuid a = uuid::Uuid::new_v4(), b = uuid::Uuid::new_v4(), c = uuid::Uuid::new_v4(),
                   d = uuid::Uuid::new_v4(), e = uuid::Uuid::new_v4(), f = uuid::Uuid::new_v4();
  // a: a driven run that had started its workflow and completed one step.
  put("run-a", events::PipelineRequested{"p", {}}, a, "engine");
  put("run-a", events::WorkflowStarted{"pipeline: p", 2}, a, "engine");
  put("run-a", events::WorkflowNodeCompleted{"first", true}, a, "engine");
  // b: a served request still queued; a second request on the same stream that was answered.
  put("chat", events::PipelineRequested{"p", {}}, f, "hook");
  put("chat", events::PipelineCompleted{"p", true, "ok", std::nullopt}, f, "kelo-serve");
  put("chat", events::PipelineRequested{"p", {}}, b, "hook");
  // c: answered already. e: also claimed by a live process. d is claimed but was never appended.
  put("done", events::PipelineRequested{"p", {}}, c, "hook");
  put("done", events::PipelineCompleted{"p", true, "ok", std::nullopt}, c, "kelo-serve");
  put("shared", events::PipelineRequested{"p", {}}, e, "hook");
  auto live = RunOwner::register_in(dir_);
  ASSERT_TRUE(live);
  (*live)->claim({RunKind::Served, "shared", "p", e, true});
  dead_owner(dir_, "driven run-a p " + a.to_string() + " 0\n" +
                       "served chat p " + f.to_string() + " 1\nrelease chat " + f.to_string() + "\n" +
                       "served chat p " + b.to_string() + " 0\n" +
                       "served done p " + c.to_string() + " 1\n" +
                       "served never p " + d.to_string() + " 0\n" +
                       "served shared p " + e.to_string() + " 1\n");

  // Two closers noticing at once: each run is closed by one of them.
  CloseOutcome first, second;
  std::thread other([&] { second = close(); });
  first = close();
  other.join();
  EXPECT_FALSE(first.error) << *first.error;
  EXPECT_FALSE(second.error) << *second.error;
  std::vector<ClosedRun> closed = first.closed;
  closed.insert(closed.end(), second.closed.begin(), second.closed.end());
  ASSERT_EQ(closed.size(), 2u);
  std::sort(closed.begin(), closed.end(), [](const ClosedRun& x, const ClosedRun& y) { return x.stream < y.stream; });
  EXPECT_EQ(closed[0].stream, "chat");
  EXPECT_EQ(closed[0].kind, RunKind::Served);
  EXPECT_EQ(closed[1].stream, "run-a");
  EXPECT_EQ(closed[1].kind, RunKind::Driven);
  EXPECT_EQ(closed[1].completed_steps, (std::set<std::string>{"first"}));

  auto run_a = stream("run-a");
  ASSERT_EQ(run_a.size(), 5u);
  EXPECT_EQ(run_a[3].kind, events::EventKind(events::WorkflowCompleted{false}));
  EXPECT_EQ(run_a[4].kind, events::EventKind(events::PipelineCompleted{"p", false, std::nullopt,
                                                                      std::string(kEndedProcessError)}));
  EXPECT_EQ(run_a[4].source, "engine");
  EXPECT_EQ(run_a[4].correlation_id, a);

  auto chat = stream("chat");
  ASSERT_EQ(chat.size(), 4u);  // a queued request never started: no workflow to close
  EXPECT_EQ(chat[3].source, "kelo-serve");
  EXPECT_EQ(chat[3].correlation_id, b);
  EXPECT_EQ(completions(stream("done")).size(), 1u);
  EXPECT_TRUE(stream("never").empty());
  EXPECT_TRUE(completions(stream("shared")).empty());
  for (const char* id : {"run-a", "chat", "done", "shared"}) {
    auto verified = store_->verify_chain(id);
    EXPECT_TRUE(verified) << id;
  }

  // The dead owner is gone; the live one is as it was, and nothing is closed twice.
  EXPECT_EQ(files(), 2u);
  EXPECT_TRUE(close().closed.empty());
  EXPECT_EQ(stream("run-a").size(), 5u);
}

TEST_F(LivenessTest, ACloserThatCannotWriteLeavesTheWorkForTheNext) {
  const uuid::Uuid a = uuid::Uuid::new_v4();
  put("r", events::PipelineRequested{"p", {}}, a, "engine");
  dead_owner(dir_, "driven r p " + a.to_string() + " 1\n");
  auto refused = close_ended_runs(dir_, *store_, [](events::Event) -> events::StoreResult<std::uint64_t> {
    return std::unexpected(events::StoreError::connection("attempt to write a readonly database"));
  });
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(*refused.error, "failed to append event: connection error: attempt to write a readonly database");
  EXPECT_TRUE(refused.closed.empty());
  EXPECT_EQ(files(), 2u);
  auto done = close();
  ASSERT_EQ(done.closed.size(), 1u);
  EXPECT_EQ(completions(stream("r")).size(), 1u);
  EXPECT_EQ(files(), 0u);
}

TEST_F(LivenessTest, ALongLivedOwnersFileIsRewrittenAndStillTellsWhatIsOpen) {
  std::string claims;
  std::vector<uuid::Uuid> ids;
  for (int i = 0; i < 3000; ++i) {
    ids.push_back(uuid::Uuid::new_v4());
    claims += "served s" + std::to_string(i) + " p " + ids.back().to_string() + " 1\n";
    if (i != 1234) claims += "release s" + std::to_string(i) + " " + ids.back().to_string() + "\n";
  }
  put("s1234", events::PipelineRequested{"p", {}}, ids[1234], "hook");
  dead_owner(dir_, claims);
  std::uintmax_t size = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    if (e.path().extension() == ".runs") size = std::filesystem::file_size(e.path());
  }
  EXPECT_GT(size, 0u);
  EXPECT_LT(size, 256u * 1024);  // never rewritten, its 6,000 lines would be over 500 KiB
  auto done = close();
  ASSERT_EQ(done.closed.size(), 1u);
  EXPECT_EQ(done.closed[0].stream, "s1234");
}

TEST_F(LivenessTest, AnOwnerEndingInOrderClosesWhatItNeverServed) {
  auto owner = RunOwner::register_in(dir_);
  ASSERT_TRUE(owner);
  const uuid::Uuid open = uuid::Uuid::new_v4(), done = uuid::Uuid::new_v4();
  put("late", events::PipelineRequested{"p", {}}, open, "hook");
  put("served", events::PipelineRequested{"p", {}}, done, "hook");
  put("served", events::PipelineCompleted{"p", true, "ok", std::nullopt}, done, "kelo-serve");
  (*owner)->claim({RunKind::Served, "late", "p", open, false});
  (*owner)->claim({RunKind::Served, "served", "p", done, false});
  (*owner)->claim({RunKind::Served, "never-appended", "p", uuid::Uuid::new_v4(), false});
  EXPECT_EQ(close_own_runs(**owner, *store_, [&](events::Event e) { return store_->append(e); }, "interrupted"), 3u);
  EXPECT_EQ((*owner)->open_claims(), 0u);
  const auto late_events = stream("late");
  auto late = completions(late_events);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0]->kind, events::EventKind(events::PipelineCompleted{"p", false, std::nullopt, "interrupted"}));
  EXPECT_EQ(late[0]->source, "kelo-serve");
  EXPECT_EQ(completions(stream("served")).size(), 1u);
  owner->reset();
  EXPECT_EQ(files(), 0u);
}

TEST_F(LivenessTest, AClaimingStoreClaimsBeforeTheAppendAndOnlyWhatItIsTold) {
  auto owner = RunOwner::register_in(dir_);
  ASSERT_TRUE(owner);
  ClaimingStore claiming(store_, *owner, [](const events::Event& e) -> std::optional<RunClaim> {
    if (e.source != "hook" || !e.correlation_id) return std::nullopt;
    return RunClaim{RunKind::Served, e.stream_id, e.kind.get_if<events::PipelineRequested>()->pipeline,
                    *e.correlation_id, false};
  });
  const uuid::Uuid c = uuid::Uuid::new_v4();
  events::Event mine = events::Event::create("s", events::PipelineRequested{"p", {}}, "hook").with_correlation(c);
  events::Event other = events::Event::create("s", events::PipelineRequested{"p", {}}, "script");
  events::Event plain = events::Event::create("s", events::WorkflowCompleted{true}, "hook").with_correlation(c);
  ASSERT_TRUE(claiming.append(mine));
  ASSERT_TRUE(claiming.append(other));
  ASSERT_TRUE(claiming.append(plain));
  EXPECT_EQ((*owner)->open_claims(), 1u);
  EXPECT_EQ(claiming.read_stream("s", 1)->size(), 3u);
}

TEST_F(LivenessTest, AnMcpTaskOfAnEndedOwnerIsClosedAsTheServerClosesIt) {
  const uuid::Uuid t = uuid::Uuid::new_v4();
  put("mcp-task-t", events::PipelineRequested{"p", {}}, t, "mcp");
  put("mcp-task-t", events::WorkflowStarted{"pipeline: p", 1}, t, "engine");
  dead_owner(dir_, "mcp-task mcp-task-t p " + t.to_string() + " 0\n");
  auto done = close();
  ASSERT_EQ(done.closed.size(), 1u);
  EXPECT_EQ(done.closed[0].kind, RunKind::McpTask);
  auto events = stream("mcp-task-t");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].kind, events::EventKind(events::WorkflowCompleted{false}));
  EXPECT_EQ(events[3].kind, events::EventKind(events::PipelineCompleted{"p", false, std::nullopt,
                                                                        std::string(kEndedProcessError)}));
  EXPECT_EQ(events[3].source, "mcp");
  EXPECT_EQ(events[3].correlation_id, t);
  EXPECT_EQ(files(), 0u);
}

TEST_F(LivenessTest, AThreadsOwnerComesBeforeTheProcesssOnThatThreadOnly) {
  auto process = RunOwner::register_in(dir_);
  auto library = RunOwner::register_in(root_ / "other.db-owners");
  ASSERT_TRUE(process && library);
  const uuid::Uuid a = uuid::Uuid::new_v4(), b = uuid::Uuid::new_v4(), c = uuid::Uuid::new_v4(),
                   d = uuid::Uuid::new_v4();
  auto streams = [](const RunOwner& owner) {
    std::set<std::string> out;
    for (const RunClaim& claim : owner.claims()) out.insert(claim.stream);
    return out;
  };
  {
    CurrentOwnerScope scope(*process);
    std::thread worker([&] {
      {
        ThreadOwnerScope mine(*library);
        claim_current_run({RunKind::Driven, "a", "p", a, false});
        claim_current_run({RunKind::Driven, "gone", "p", d, false});
        release_current_run("gone", d);
      }
      claim_current_run({RunKind::Driven, "b", "p", b, false});  // the scope has ended
    });
    worker.join();
    std::thread beside([&] { claim_current_run({RunKind::Driven, "c", "p", c, false}); });
    beside.join();
  }
  claim_current_run({RunKind::Driven, "none", "p", uuid::Uuid::new_v4(), false});  // no owner at all
  EXPECT_EQ(streams(**library), (std::set<std::string>{"a"}));
  EXPECT_EQ(streams(**process), (std::set<std::string>{"b", "c"}));
}

TEST_F(LivenessTest, OnlyTheRegisteringProcessRemovesTheFilesAndAWorkingDirectoryChangeDoesNotMisleadIt) {
  // Registered under a relative name, then the working directory changes (a library's host may do it).
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(root_);
  auto owner = RunOwner::register_in("events.db-owners");
  std::filesystem::current_path("/");
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(files(), 2u);

  // A child forked without exec shares the owner; its copy going does not remove the parent's files.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    owner->reset();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(files(), 2u);

  owner->reset();
  EXPECT_EQ(files(), 0u);
  std::filesystem::current_path(before);
}

}  // namespace
}  // namespace kelo::handlers
