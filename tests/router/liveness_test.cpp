// Run owners and the closing of runs whose process ended, with real processes: an owner that "dies"
// is this test program started again, registering and claiming as told, then ending with _exit
// (no clean-up), as a killed kelo process would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "events/event_kind.hpp"
#include "events/store/factory.hpp"
#include "handlers/liveness.hpp"
#include "platform/uuid/parse.hpp"

extern char** environ;

namespace kelo::handlers {
namespace {

// The child's part: KELO_LIVENESS_CHILD names the owners' directory and the file
// KELO_LIVENESS_CLAIMS holds one claim a line: "served|driven|mcp-task <stream> <pipeline> <correlation> <recorded 0/1>", or
// "release <stream> <correlation>"; "take" in place of "served" takes the run (`RunOwner::take`). Runs before main, so the child never reaches the tests.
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
    const RunClaim claim{kind, stream, second, *uuid::parse(third), recorded != 0};
    if (op == "take") {
      if ((*owner)->take(claim) != Take::Taken) ::_exit(4);
    } else {
      (*owner)->claim(claim);
    }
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

// Claims files written by hand (as anything that can write in the directory could) beside a lock
// file nobody holds: the owner looks ended, its claims name runs that live owners run.
void forge(const std::filesystem::path& dir, const std::string& id, const std::string& lines) {
  std::ofstream(dir / (id + ".lock")) << "{}\n";
  std::ofstream(dir / (id + ".runs")) << lines;
}

std::string claim_json(const std::string& stream, const uuid::Uuid& corr, bool recorded) {
  return "{\"op\":\"claim\",\"kind\":\"driven\",\"stream\":\"" + stream + "\",\"pipeline\":\"p\",\"correlation\":\"" +
         corr.to_string() + "\",\"recorded\":" + (recorded ? "true" : "false") + "}\n";
}

TEST_F(LivenessTest, AForgedOrMistakenClaimLeavesALiveRunAlone) {
  const uuid::Uuid live_run = uuid::Uuid::new_v4(), served = uuid::Uuid::new_v4(), unowned = uuid::Uuid::new_v4(),
                   dead = uuid::Uuid::new_v4(), dead_served = uuid::Uuid::new_v4();
  // A live owner's run, and a request recorded without a correlation that it serves under one of its own.
  put("live", events::PipelineRequested{"p", {}}, live_run, "engine");
  put("live", events::WorkflowStarted{"pipeline: p", 1}, live_run, "engine");
  events::Event uncorrelated = events::Event::create("queued", events::PipelineRequested{"p", {}}, "script");
  ASSERT_TRUE(store_->append(uncorrelated));
  auto live = RunOwner::register_in(dir_);
  ASSERT_TRUE(live);
  (*live)->claim({RunKind::Driven, "live", "p", live_run, false});
  (*live)->claim({RunKind::Served, "queued", "p", served, true});
  // A run no owner claims (its process keeps no owner files), and the real dead owner's runs, one of
  // them a request recorded without a correlation: those are closed as before.
  put("unowned", events::PipelineRequested{"p", {}}, unowned, "engine");
  put("dead", events::PipelineRequested{"p", {}}, dead, "engine");
  events::Event dead_request = events::Event::create("dead-queued", events::PipelineRequested{"p", {}}, "script");
  ASSERT_TRUE(store_->append(dead_request));
  dead_owner(dir_, "driven dead p " + dead.to_string() + " 0\nserved dead-queued p " + dead_served.to_string() +
                       " 1\n");

  const std::filesystem::path live_runs = dir_ / ((*live)->id() + ".runs");
  struct Row {
    const char* what;
    std::string lines;
    std::string append_to_live;  // a line written into the live owner's own claims file first
  };
  const Row rows[] = {
      {"the live run's own claim", claim_json("live", live_run, true), ""},
      {"a correlation no request carries, said to be recorded", claim_json("live", uuid::Uuid::new_v4(), true), ""},
      {"a correlation no request carries, not recorded", claim_json("live", uuid::Uuid::new_v4(), false), ""},
      {"a new correlation on a stream whose request had none", claim_json("queued", uuid::Uuid::new_v4(), true), ""},
      {"the served request's own claim", claim_json("queued", served, true), ""},
      {"an unclaimed run, under a correlation no request carries", claim_json("unowned", uuid::Uuid::new_v4(), true),
       ""},
      {"the live run's claim, released in the live owner's file",
       claim_json("live", live_run, true) + claim_json("queued", served, true),
       "{\"op\":\"release\",\"stream\":\"live\",\"correlation\":\"" + live_run.to_string() +
           "\"}\n{\"op\":\"release\",\"stream\":\"queued\",\"correlation\":\"" + served.to_string() + "\"}\n"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.append_to_live.empty()) std::ofstream(live_runs, std::ios::app) << row.append_to_live;
    const std::string id = "forged-" + std::to_string(n++);
    forge(dir_, id, row.lines);
    CloseOutcome out = close();
    EXPECT_FALSE(out.error) << *out.error;
    std::set<std::string> closed;
    for (const ClosedRun& run : out.closed) closed.insert(run.stream);
    // The first pass closes the real dead owner's runs: the closer did run.
    const std::set<std::string> expected = n == 1 ? std::set<std::string>{"dead", "dead-queued"} : std::set<std::string>{};
    EXPECT_EQ(closed, expected);
    for (const char* stream : {"live", "queued", "unowned"}) EXPECT_TRUE(completions(this->stream(stream)).empty());
    // The forged owner was judged and its files removed; the live one keeps its own.
    EXPECT_FALSE(std::filesystem::exists(dir_ / (id + ".runs")));
    EXPECT_TRUE(std::filesystem::exists(live_runs));
  }
  auto closed_dead = completions(stream("dead-queued"));
  ASSERT_EQ(closed_dead.size(), 1u);
  EXPECT_EQ(closed_dead[0]->correlation_id, dead_served);

  // Once the live run is closed in the log, a claim on its stream no longer protects other runs of it.
  put("live", events::PipelineCompleted{"p", true, "ok", std::nullopt}, live_run, "engine");
  const uuid::Uuid later = uuid::Uuid::new_v4();
  put("live", events::PipelineRequested{"p", {}}, later, "engine");
  dead_owner(dir_, "driven live p " + later.to_string() + " 0\n");
  auto out = close();
  ASSERT_EQ(out.closed.size(), 1u);
  EXPECT_EQ(completions(stream("live")).size(), 2u);
  EXPECT_EQ(completions(stream("live")).back()->correlation_id, later);
}

// Makes `path` the hostile kind of file `kind` names.
void make_hostile(const std::filesystem::path& path, std::string_view kind) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (kind == "fifo") {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  } else if (kind == "directory") {
    std::filesystem::create_directory(path);
  } else if (kind == "link to /dev/zero") {
    std::filesystem::create_symlink("/dev/zero", path);
  } else if (kind == "oversized") {
    // Sparse: 17 MiB that take no room on disk.
    { std::ofstream(path) << "{}\n"; }
    std::filesystem::resize_file(path, std::uintmax_t{17} << 20);
  }
}

TEST_F(LivenessTest, HostileOwnerFilesArePassedOverNamedOnceAndNeverWaitedOn) {
  struct Row {
    std::string name;  // the hostile file's name in the directory
    std::string kind;
    std::string why;
    bool ended_lock = false;  // beside a lock file nobody holds, as an ended owner's
  };
  const Row rows[] = {
      {"h0.lock", "fifo", "not a regular file"},
      {"h1.lock", "directory", "a directory"},
      {"h2.lock", "link to /dev/zero", "a symbolic link"},
      {"h3.runs", "fifo", "not a regular file", true},
      {"h4.runs", "link to /dev/zero", "a symbolic link", true},
      {"h5.runs", "directory", "a directory", true},
      {"h6.runs", "oversized", "larger than 16 MiB", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " " + row.kind);
    const std::filesystem::path hostile = dir_ / row.name;
    const std::string id = row.name.substr(0, row.name.find('.'));
    std::filesystem::create_directories(dir_);
    if (row.ended_lock) std::ofstream(dir_ / (id + ".lock")) << "{}\n";
    make_hostile(hostile, row.kind);
    // A real ended owner beside it: its run is still closed.
    const uuid::Uuid c = uuid::Uuid::new_v4();
    put("r-" + id, events::PipelineRequested{"p", {}}, c, "engine");
    dead_owner(dir_, "driven r-" + id + " p " + c.to_string() + " 0\n");

    ::testing::internal::CaptureStderr();
    CloseOutcome first = close();
    CloseOutcome second = close();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(first.error) << *first.error;
    ASSERT_EQ(first.closed.size(), 1u);
    EXPECT_EQ(first.closed[0].stream, "r-" + id);
    EXPECT_TRUE(second.closed.empty());
    EXPECT_EQ(err, "warning: skipped " + hostile.string() + ": " + row.why + "\n");  // once
    // Left in place, the owner's lock file too: nothing is lost that a later process could read.
    struct stat st {};
    EXPECT_EQ(::lstat(hostile.c_str(), &st), 0);
    if (row.ended_lock) {
      EXPECT_TRUE(std::filesystem::exists(dir_ / (id + ".lock")));
    }
    std::filesystem::remove_all(hostile);
    std::filesystem::remove(dir_ / (id + ".lock"));
  }
}

TEST_F(LivenessTest, ALiveOwnerWhoseClaimsCannotBeReadStopsTheClosing) {
  auto live = RunOwner::register_in(dir_);
  ASSERT_TRUE(live);
  const std::filesystem::path runs = dir_ / ((*live)->id() + ".runs");
  const uuid::Uuid c = uuid::Uuid::new_v4();
  put("r", events::PipelineRequested{"p", {}}, c, "engine");
  dead_owner(dir_, "driven r p " + c.to_string() + " 0\n");
  make_hostile(runs, "fifo");
  ::testing::internal::CaptureStderr();
  CloseOutcome out = close();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning: skipped " + runs.string() + ": not a regular file\n");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(*out.error, "the claims of a live kelo process cannot be read");
  EXPECT_TRUE(out.closed.empty());
  EXPECT_TRUE(completions(stream("r")).empty());
  std::filesystem::remove(runs);  // the live owner without a claims file claims nothing
  EXPECT_EQ(close().closed.size(), 1u);
}

TEST_F(LivenessTest, AClosersLockThatIsNoRegularFileClosesNothing) {
  const uuid::Uuid c = uuid::Uuid::new_v4();
  put("r", events::PipelineRequested{"p", {}}, c, "engine");
  dead_owner(dir_, "driven r p " + c.to_string() + " 0\n");
  const std::filesystem::path reap = dir_ / "reap.lock";
  const std::pair<std::string, std::string> rows[] = {
      {"fifo", "not a regular file"}, {"directory", "a directory"}, {"link to /dev/zero", "a symbolic link"}};
  for (const auto& [kind, why] : rows) {
    SCOPED_TRACE(kind);
    make_hostile(reap, kind);
    ::testing::internal::CaptureStderr();
    CloseOutcome out = close();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.error);
    EXPECT_EQ(*out.error, "cannot use " + reap.string());
    EXPECT_TRUE(out.closed.empty());
    // Named once per process: the first row's warning is the only one.
    EXPECT_EQ(err, kind == "fifo" ? "warning: skipped " + reap.string() + ": " + why + "\n" : "");
  }
  std::filesystem::remove(reap);
  EXPECT_EQ(close().closed.size(), 1u);
  EXPECT_EQ(completions(stream("r")).size(), 1u);
}

// Another process holding `path` locked (`how`: LOCK_EX or LOCK_SH) from `hold` until `let_go`.
class LockHolder {
 public:
  void hold(const std::filesystem::path& path, int how) {
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::close(go[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
      if (fd < 0 || ::flock(fd, how | LOCK_NB) != 0) ::_exit(1);
      char byte = 'x';
      (void)!::write(ready[1], &byte, 1);
      (void)!::read(go[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char byte = 0;
    const ssize_t n = ::read(ready[0], &byte, 1);  // end of file: the holder could not lock and ended
    ::close(ready[0]);
    ASSERT_EQ(n, 1) << "the holder could not lock " << path;
  }
  void let_go() {
    if (pid_ <= 0) return;
    ::close(go_);
    int status = 0;
    const pid_t waited = ::waitpid(std::exchange(pid_, -1), &status, 0);
    ASSERT_GT(waited, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ~LockHolder() { let_go(); }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

TEST_F(LivenessTest, AClosersLockHeldByAnotherProcessIsLeftToItAtOnce) {
  const uuid::Uuid c = uuid::Uuid::new_v4();
  put("r", events::PipelineRequested{"p", {}}, c, "engine");
  dead_owner(dir_, "driven r p " + c.to_string() + " 0\n");
  LockHolder holder;
  holder.hold(dir_ / "reap.lock", LOCK_EX);
  CloseOutcome out = close();
  EXPECT_FALSE(out.error) << *out.error;
  EXPECT_TRUE(out.closed.empty());
  EXPECT_TRUE(completions(stream("r")).empty());
  EXPECT_EQ(files(), 2u);  // the dead owner's files wait for the holder, or the next closer
  holder.let_go();
  EXPECT_EQ(close().closed.size(), 1u);
  EXPECT_EQ(files(), 0u);
}

// The names in the owners' directory that end with `suffix`.
std::vector<std::string> names_ending(const std::filesystem::path& dir, std::string_view suffix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(suffix)) out.push_back(e.path().filename().string());
  }
  return out;
}

// Two processes judging one ended owner at the same moment: neither may see it as live, or the one
// holding the closers' lock closes nothing while the other leaves the closing to it.
TEST_F(LivenessTest, AnEndedOwnerThatAnotherProcessJudgesMeanwhileIsStillClosed) {
  const uuid::Uuid c = uuid::Uuid::new_v4();
  put("r", events::PipelineRequested{"p", {}}, c, "engine");
  dead_owner(dir_, "driven r p " + c.to_string() + " 0\n");
  const std::vector<std::string> locks = names_ending(dir_, ".lock");
  ASSERT_EQ(locks.size(), 1u);
  // The other process is mid-judgement: it holds the ended owner's lock as a judgement does.
  LockHolder judge;
  judge.hold(dir_ / locks[0], LOCK_SH);
  CloseOutcome out = close();
  EXPECT_FALSE(out.error) << *out.error;
  ASSERT_EQ(out.closed.size(), 1u);
  EXPECT_EQ(completions(stream("r")).size(), 1u);
  EXPECT_EQ(files(), 0u);
  judge.let_go();
  EXPECT_TRUE(close().closed.empty());
}

TEST_F(LivenessTest, ARunIsTakenByExactlyOneOwnerUntilItsCompletionIsInTheLog) {
  constexpr int kOwners = 8;
  std::vector<std::shared_ptr<RunOwner>> owners;
  for (int i = 0; i < kOwners; ++i) {
    auto owner = RunOwner::register_in(dir_);
    ASSERT_TRUE(owner);
    owners.push_back(*owner);
  }
  const RunClaim run{RunKind::Served, "s", "p", uuid::Uuid::new_v4(), true};
  // All at once: one takes the run, the others leave it and record nothing.
  std::vector<Take> got(kOwners, Take::Held);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOwners; ++i) threads.emplace_back([&, i] { got[i] = owners[i]->take(run); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(std::count(got.begin(), got.end(), Take::Taken), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), Take::Lost), kOwners - 1);
  const std::size_t winner = std::find(got.begin(), got.end(), Take::Taken) - got.begin();
  const std::size_t other = (winner + 1) % kOwners;
  for (std::size_t i = 0; i < owners.size(); ++i) EXPECT_EQ(owners[i]->open_claims(), i == winner ? 1u : 0u);
  EXPECT_EQ(owners[winner]->take(run), Take::Held);
  EXPECT_EQ(owners[other]->take(run), Take::Lost);
  EXPECT_EQ(names_ending(dir_, ".taken").size(), 1u);
  // Another run is the other owners' to take.
  EXPECT_EQ(owners[other]->take({RunKind::Served, "s", "p", uuid::Uuid::new_v4(), true}), Take::Taken);
  // Released (its completion is in the log): its mark goes, and a later taker reads the log first.
  owners[winner]->release(run.stream, run.correlation);
  EXPECT_EQ(names_ending(dir_, ".taken").size(), 1u);
  EXPECT_EQ(owners[other]->take(run), Take::Taken);
  // A claim that is not a take marks nothing and does not stop a take.
  const RunClaim recorded{RunKind::Served, "r", "p", uuid::Uuid::new_v4(), false};
  owners[winner]->claim(recorded);
  EXPECT_EQ(owners[other]->take(recorded), Take::Taken);
}

TEST_F(LivenessTest, TheCloserSettlesTheTakenRunsOfEndedOwnersAndLeavesThoseOfLiveOnes) {
  const uuid::Uuid mine = uuid::Uuid::new_v4(), theirs = uuid::Uuid::new_v4(), unwritten = uuid::Uuid::new_v4();
  for (const auto& [stream, corr] : {std::pair{"t1", mine}, std::pair{"t2", theirs}, std::pair{"t3", unwritten}}) {
    put(stream, events::PipelineRequested{"p", {}}, corr, "hook");
  }
  put("t1", events::WorkflowStarted{"pipeline: p", 1}, mine, "engine");
  auto live = RunOwner::register_in(dir_);
  ASSERT_TRUE(live);
  ASSERT_EQ((*live)->take({RunKind::Served, "t2", "p", theirs, true}), Take::Taken);
  // The dead owner took t1 and t3 and recorded t2 (which the live owner took); it ended after the
  // mark of t3 and before that claim's line.
  dead_owner(dir_, "take t1 p " + mine.to_string() + " 1\nserved t2 p " + theirs.to_string() + " 1\ntake t3 p " +
                       unwritten.to_string() + " 1\n");
  for (const std::string& name : names_ending(dir_, ".runs")) {
    if (name == (*live)->id() + ".runs") continue;
    std::ifstream in(dir_ / name);
    std::string text, line;
    while (std::getline(in, line)) {
      if (line.find("\"t3\"") == std::string::npos) text += line + "\n";
    }
    in.close();
    std::ofstream(dir_ / name) << text;
  }
  ASSERT_EQ(names_ending(dir_, ".taken").size(), 3u);

  CloseOutcome out = close();
  EXPECT_FALSE(out.error) << *out.error;
  std::set<std::string> closed;
  for (const ClosedRun& run : out.closed) closed.insert(run.stream);
  EXPECT_EQ(closed, (std::set<std::string>{"t1", "t3"}));
  auto t1 = stream("t1");
  ASSERT_EQ(t1.size(), 4u);
  EXPECT_EQ(t1[3].kind, events::EventKind(events::PipelineCompleted{"p", false, std::nullopt,
                                                                    std::string(kEndedProcessError)}));
  EXPECT_EQ(completions(stream("t3")).size(), 1u);
  EXPECT_TRUE(completions(stream("t2")).empty());
  // The dead owner's files and marks are gone; the live owner keeps its mark and its run.
  EXPECT_EQ(names_ending(dir_, ".taken").size(), 1u);
  EXPECT_EQ(names_ending(dir_, ".runs"), std::vector<std::string>{(*live)->id() + ".runs"});
  EXPECT_EQ((*live)->take({RunKind::Served, "t2", "p", theirs, true}), Take::Held);
  EXPECT_TRUE(close().closed.empty());
}

TEST_F(LivenessTest, AnEndedOwnersTakenRunOnAStreamALiveOwnerRunsOnIsClosedOnceThatRunEnds) {
  const uuid::Uuid dead = uuid::Uuid::new_v4(), running = uuid::Uuid::new_v4();
  put("chat", events::PipelineRequested{"p", {}}, dead, "hook");
  put("chat", events::PipelineRequested{"p", {}}, running, "hook");
  auto live = RunOwner::register_in(dir_);
  ASSERT_TRUE(live);
  ASSERT_EQ((*live)->take({RunKind::Served, "chat", "p", running, true}), Take::Taken);
  dead_owner(dir_, "take chat p " + dead.to_string() + " 1\n");
  // Left while the live owner runs one of the stream's runs, and kept for a later closer.
  EXPECT_TRUE(close().closed.empty());
  EXPECT_TRUE(completions(stream("chat")).empty());
  EXPECT_EQ(names_ending(dir_, ".runs").size(), 2u);
  put("chat", events::PipelineCompleted{"p", true, "ok", std::nullopt}, running, "kelo-serve");
  (*live)->release("chat", running);
  auto out = close();
  ASSERT_EQ(out.closed.size(), 1u);
  auto done = completions(stream("chat"));
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1]->correlation_id, dead);
  EXPECT_EQ(names_ending(dir_, ".runs").size(), 1u);
  EXPECT_TRUE(names_ending(dir_, ".taken").empty());
}

TEST_F(LivenessTest, ThousandsOfEndedOwnersAreClosedWithoutHoldingADescriptorEach) {
  // Far more ended owners than the descriptors this process may open.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  constexpr int kOwners = 1500;
  const uuid::Uuid corr = uuid::Uuid::new_v4();
  put("last", events::PipelineRequested{"p", {}}, corr, "engine");
  std::filesystem::create_directories(dir_);
  // One of them holds a run to close.
  for (int i = 0; i < kOwners; ++i) {
    forge(dir_, "stale-" + std::to_string(i), i == kOwners - 1 ? claim_json("last", corr, true) : "");
  }
  struct rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  CloseOutcome out = close();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_FALSE(out.error) << *out.error;
  EXPECT_EQ(files(), 0u);
  ASSERT_EQ(out.closed.size(), 1u);
}

}  // namespace
}  // namespace kelo::handlers
