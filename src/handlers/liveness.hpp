// Run owners: which kelo process runs which run, so that the runs of a process that ended without
// closing them (killed, crashed, the machine lost) are closed by the next kelo process that opens
// the log, and never while their process lives.
//
// How liveness is known. Beside the store file lives the directory "<store file>-owners"
// (".kelo/events.db-owners" for a project's default store). Every process that runs pipelines
// registers there as an owner with a unique id: `kelo serve`, `kelo run`, `kelo resume` and
// `kelo mcp serve` for their whole command; a Python `Runtime` for its life (each one its own
// owner, in its own project's directory); a fork started from the `kelo observe` screen for the
// fork's run.
//   - "<id>.lock" is created under a temporary name, locked with flock(2) (exclusive), then renamed
//     into place, and the process keeps it locked for its whole life. Its descriptor is
//     close-on-exec, so programs the process starts do not hold it. The kernel drops the lock when
//     the process ends, however it ends; so a lock file that another process can lock belongs to
//     a process that is gone, and one that cannot be locked to a live one. (A child forked without
//     exec shares the lock: the owner counts as alive while either lives, and only the process
//     that registered removes the files.)
//   - "<id>.runs" lists, one JSON object a line, the runs it takes on ("claim") and those it has
//     closed ("release"). A claim is written before the run's first event can be in the log: a
//     served request when it is appended by this process or taken off the bus, an announced run,
//     an MCP task or a fork before its PipelineRequested. A claim names the stream, the
//     pipeline and the correlation id of the run, which its PipelineCompleted carries.
//   - "<run>.taken" marks a served request's run as taken by one owner (`RunOwner::take`), so that
//     however many serves share the log each request runs once: the mark is made in one step
//     (link(2) of a file already holding the owner's id and the claim), so of the processes that
//     take a run at once exactly one succeeds and the others leave it; it is made before the claim
//     line and before the run's first event, and goes when the run's completion is in the log
//     (before the release line), or when a closer has settled the run of an ended owner. A run
//     whose mark is gone is closed in the log: a process that takes it then reads the log first.
// A process that ends in order with no claim left open removes both files.
//
// Closing (`close_ended_runs`). Any kelo process that opens the log (serve, run, resume, mcp serve,
// a Python Runtime, an observe fork, and the listing `kelo runs`) tries to lock every owner's lock
// file, shared (so that processes judging an owner at once do not stop each other), without
// waiting. None can be locked: nothing to do (the usual case costs a directory
// listing). Otherwise it takes "reap.lock" (one closer at a time, so two processes that notice at
// once cannot both close a run) without waiting: when another process holds it, the closing is
// that one's and this one goes on at once. Holding it and the dead owners' locks, it reads each
// open claim's stream and closes the run, unless it is closed already: WorkflowCompleted (success
// false) when its workflow had started and not ended, then PipelineCompleted (success false, error
// "interrupted: the process running it ended") with the source of the run's own closer
// ("kelo-serve" for a served request, "mcp" for an MCP task, "engine" for a run the process drove
// itself), both with the run's correlation id, the same completion an interrupted run gets. Then
// the dead owner's files are removed. A run marked by another owner that is not ended is that
// owner's and is left alone; an unmarked one is marked in the ended owner's name while it is
// judged, so no serve starts it meanwhile, and its mark goes once it is settled. A closer that fails half-way (a store error, a log that
// cannot be written) leaves the files, and the next process finishes: each claim is checked
// against the log again, so nothing is closed twice.
//
// A claim is not proof. Anything able to write in the directory can leave a claims file beside a
// lock file nobody holds, an owner that looks ended, naming any stream. So a claim of an ended
// owner closes a run only when the log and the live owners agree:
//   - the log holds the run's request: a PipelineRequested of the claimed pipeline with the
//     claimed correlation (or, for a claim made when the request was in the log already, one
//     recorded without a correlation, which its server served under one of its own). A claim
//     naming a correlation no request carries closes nothing;
//   - no live owner has claimed a run of the same stream that the log shows open (no
//     PipelineCompleted of its correlation). Every claim in a live owner's file counts, its
//     release lines not: a release is written only after the run's completion is in the log, so
//     the log already tells a released run is closed, and a release line written by someone else
//     cannot unclaim a live run. A stream's runs are thus closed only once no live process runs
//     one on it: a forged or mistaken claim on a live run's stream, whatever its correlation,
//     leaves that run to its own process;
//   - a live owner whose claims cannot be read (see below) may run anything: nothing is closed.
// What stays trusted is that a live owner's own two files are its own (a lock file replaced while
// its process lives makes it look ended); for a project's log the directory is under ".kelo/", the
// project's governance, which a model's command does not write without a human's approval.
//
// The files are outside input. Every file of the directory is opened without following a symbolic
// link and without blocking (O_NOFOLLOW, O_NONBLOCK), and used only when the open descriptor is a
// regular file; a claims file is read only when it holds at most 16 MiB (a larger one is not read
// at all rather than in part: the part could lack the claims that matter). Anything else (a FIFO, a
// link, a directory, a device, an oversized file) is passed over, named once per process in a
// warning on standard error ("warning: skipped {path}: {why}"), and left in place; an owner whose
// lock file is passed over counts as neither live nor ended, an ended owner whose claims file is
// passed over keeps its files. Past the first 20 a process names, files passed over are counted in
// one line per directory ("warning: {dir}: … and {N} more skipped files").
//
// Which owner a driver's claim goes to (`claim_current_run`): the calling thread's owner when one
// is set (`ThreadOwnerScope`: a Python Runtime's run, an observe fork's worker), else the
// process's (`CurrentOwnerScope`: the command's), else none.
//
// Writes to "<id>.runs" are not synced: a process killed keeps them (they are in the page cache),
// but a machine that loses power may lose the claims of its last seconds, and those runs then stay
// "running".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/event.hpp"
#include "events/store/backend.hpp"
#include "events/store/store.hpp"
#include "platform/uuid/uuid.hpp"

namespace kelo::handlers {

// The error a run of an ended process is closed with.
inline constexpr std::string_view kEndedProcessError = "interrupted: the process running it ended";

// Who closes a run normally: the router of `kelo serve` (served requests), the MCP server (its
// task-augmented calls) or the driver itself (announced runs and forks).
enum class RunKind { Served, Driven, McpTask };

struct RunClaim {
  RunKind kind = RunKind::Served;
  std::string stream;
  std::string pipeline;
  uuid::Uuid correlation;
  // Whether the request is in the log already; a claim made before its append may have none.
  bool recorded = false;
};

// How taking a run came out: this owner held it already, has taken it now, or another owner holds
// it (and runs or closes it).
enum class Take { Held, Taken, Lost };

// The owners' directory of a store: "<store file>-owners"; none for a store that is not a file.
std::optional<std::filesystem::path> owners_dir(const events::StoreBackend& backend);

class RunOwner {
 public:
  // Registers the calling process in `dir` (created when missing). Error: "cannot register this
  // process as a run owner in {dir}: {os error}".
  static std::expected<std::shared_ptr<RunOwner>, std::string> register_in(const std::filesystem::path& dir);

  // Removes the files when no claim is open; otherwise leaves them for the next process to close.
  ~RunOwner();
  RunOwner(const RunOwner&) = delete;
  RunOwner& operator=(const RunOwner&) = delete;

  // Records a run this process takes on; a repeated claim of the same run is recorded once.
  void claim(const RunClaim& claim);
  // Takes a served request's run for this process alone: marks it (see the header comment), then
  // records the claim. Lost: another process has marked it, and nothing is recorded. Taken
  // after another owner let the run go means it is closed in the log already: the caller reads the
  // log before it starts the run.
  Take take(const RunClaim& claim);
  // Records that the run of this stream and correlation is closed in the log.
  void release(std::string_view stream, const uuid::Uuid& correlation);

  // The claims still open.
  std::vector<RunClaim> claims() const;

  const std::string& id() const { return id_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::size_t open_claims() const;

 private:
  RunOwner(std::filesystem::path dir, std::string id, int lock_fd, int runs_fd, int pid);
  void write_line(const std::string& line);
  void compact();

  const std::filesystem::path dir_;
  const std::string id_;
  int lock_fd_ = -1;
  int runs_fd_ = -1;
  const int pid_;  // the registering process: a forked child must not remove the files
  mutable std::mutex mutex_;
  struct OpenClaim {
    RunClaim claim;
    bool marked = false;  // taken: the mark is this owner's
  };
  std::map<std::pair<std::string, uuid::Uuid>, OpenClaim> open_;
  std::size_t released_ = 0;  // release lines since the file was last rewritten
};

// The owner whose claims `claim_current_run` and `release_current_run` record: the one the command
// running in this process registered (run, resume, mcp serve); none by default, and then they do
// nothing. A thread's own owner (`ThreadOwnerScope`) comes before it.
class CurrentOwnerScope {
 public:
  explicit CurrentOwnerScope(std::shared_ptr<RunOwner> owner);
  ~CurrentOwnerScope();
  CurrentOwnerScope(const CurrentOwnerScope&) = delete;
  CurrentOwnerScope& operator=(const CurrentOwnerScope&) = delete;

 private:
  std::shared_ptr<RunOwner> previous_;
};
// The owner that the claims of the calling thread go to while the scope lives, before the
// process's: for hosts where several runtimes, each its own owner, run pipelines on threads of their
// own (Python Runtimes, the observe screen's forks). `claim_current_run` and `release_current_run`
// of one run are called on the thread that drives it.
class ThreadOwnerScope {
 public:
  explicit ThreadOwnerScope(std::shared_ptr<RunOwner> owner);
  ~ThreadOwnerScope();
  ThreadOwnerScope(const ThreadOwnerScope&) = delete;
  ThreadOwnerScope& operator=(const ThreadOwnerScope&) = delete;

 private:
  std::shared_ptr<RunOwner> previous_;
};

// The calling thread's own owner (`ThreadOwnerScope`); none when it has none.
std::shared_ptr<RunOwner> thread_owner();

void claim_current_run(const RunClaim& claim);
void release_current_run(std::string_view stream, const uuid::Uuid& correlation);

// One run closed by `close_ended_runs`.
struct ClosedRun {
  RunKind kind = RunKind::Served;
  std::string stream;
  std::string pipeline;
  std::set<std::string> completed_steps;  // steps whose WorkflowNodeCompleted says success
};

struct CloseOutcome {
  std::vector<ClosedRun> closed;
  std::optional<std::string> error;  // why closing stopped early; the rest is left for later
};

// A run owner just registered for a store, and what it closed for ended owners on its way in.
struct StartedOwner {
  std::shared_ptr<RunOwner> owner;  // none for a store that is not a file
  CloseOutcome closed;
};

// Registers the calling process as an owner of runs in `backend`'s log (nothing for a store that is
// not a file), then closes the runs of ended owners, appending to `store`: what every process that
// drives runs does before its first run. Error: that of `RunOwner::register_in`.
std::expected<StartedOwner, std::string> start_owner(const events::StoreBackend& backend, events::EventStore& store);

// What a command that drives runs itself (`kelo run`, `kelo resume`, `kelo mcp serve`) holds while
// it runs: this process registered as the owner of those runs (`start_owner`) and made the current
// owner.
class DrivenRuns {
 public:
  static std::expected<std::unique_ptr<DrivenRuns>, std::string> start(const events::StoreBackend& backend,
                                                                         events::EventStore& store);

  // The owner, none for a store that is not a file.
  const std::shared_ptr<RunOwner>& owner() const { return owner_; }
  // The runs of ended owners that the start closed.
  const CloseOutcome& closed() const { return closed_; }

 private:
  DrivenRuns() = default;
  std::shared_ptr<RunOwner> owner_;
  CloseOutcome closed_;
  std::optional<CurrentOwnerScope> scope_;
};

// How a closing event reaches the log: the store's append, or a bus's publish (so this process's
// subscribers see it).
using AppendEvent = std::function<events::StoreResult<std::uint64_t>(events::Event)>;

// Closes the open runs of every ended owner in `dir` (see the header comment). `store` is read to
// judge each run; `append` writes the closing events.
CloseOutcome close_ended_runs(const std::filesystem::path& dir, events::EventStore& store, const AppendEvent& append);

// For a process about to end in order: closes the runs it still claims (requests it accepted and
// never got to serve) with `error`, as an interrupted run is closed; those already closed in the
// log are only released. Returns how many it closed or released. A run whose closing the log
// refuses keeps its claim, for the next process. With `which`, only the claims it picks.
std::size_t close_own_runs(RunOwner& owner, events::EventStore& store, const AppendEvent& append,
                           std::string_view error, const std::function<bool(const RunClaim&)>& which = {});

// The pid of a live kelo process that runs a run of `stream` now: an owner in `dir` that lives and
// claims a run of the stream that `store` shows open (no PipelineCompleted of its correlation). 0
// when such an owner's id names no pid; none when no live owner runs one.
std::optional<long> live_run_pid(const std::filesystem::path& dir, events::EventStore& store, std::string_view stream);

// For a command that only reads the log: does nothing unless an owner has ended, then opens the
// store for writing and closes its runs. A store that cannot be opened or written is left alone.
void close_ended_runs_quietly(const events::StoreBackend& backend);

// A store that records a claim for every PipelineRequested that `claim_for` picks, in the same
// call and before the event is appended: a request published in this process cannot be in the log
// unclaimed. With `take`, the run is taken (`RunOwner::take`), so that no other process serves it.
// Every other operation goes to `inner` unchanged.
class ClaimingStore final : public events::EventStore {
 public:
  using ClaimFor = std::function<std::optional<RunClaim>(const events::Event&)>;
  ClaimingStore(events::EventStorePtr inner, std::shared_ptr<RunOwner> owner, ClaimFor claim_for, bool take = false);

  events::StoreResult<std::uint64_t> append(events::Event& event) override;
  events::StoreResult<void> append_batch(std::span<events::Event> events, std::size_t* failed_index) override;
  events::StoreResult<std::vector<events::Event>> read_stream(std::string_view stream_id,
                                                              std::uint64_t from_seq) override;
  events::StoreResult<std::vector<events::Event>> read_stream_batch(std::string_view stream_id, std::uint64_t from_seq,
                                                                    std::uint64_t limit) override;
  events::StoreResult<std::vector<events::Event>> read_all(std::uint64_t from_global_seq,
                                                           std::uint64_t limit) override;
  events::StoreResult<std::vector<std::pair<std::uint64_t, events::Event>>> read_all_with_ids(
      std::uint64_t from_global_seq, std::uint64_t limit) override;
  events::StoreResult<std::vector<events::StoredEvent>> read_kinds(std::span<const std::string_view> kind_tags,
                                                                   std::uint64_t from_global_seq,
                                                                   std::uint64_t limit) override;
  events::StoreResult<std::vector<events::StoredEvent>> read_stream_family(std::string_view stream_id,
                                                                           std::string_view prefix,
                                                                           std::uint64_t from_global_seq,
                                                                           std::uint64_t limit) override;
  events::StoreResult<std::uint64_t> max_global_id() override;
  events::StoreResult<std::uint64_t> last_sequence(std::string_view stream_id) override;
  events::StoreResult<std::uint64_t> count(std::string_view stream_id,
                                           std::optional<std::string_view> kind_tag) override;
  events::StoreResult<events::ChainCounts> verify_chain(std::string_view stream_id) override;
  events::StoreResult<std::vector<std::pair<std::string, std::uint64_t>>> list_streams() override;
  events::StoreResult<std::vector<events::Event>> find_unmatched(std::string_view kind_tag,
                                                                 std::string_view matching_kind_tag) override;
  events::StoreResult<void> checkpoint() override;

 private:
  void claim(const events::Event& event);

  events::EventStorePtr inner_;
  std::shared_ptr<RunOwner> owner_;
  ClaimFor claim_for_;
  bool take_ = false;
};

}  // namespace kelo::handlers
