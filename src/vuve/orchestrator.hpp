#pragma once
// The gate between what a step wants to do and what it may do. `Orchestrator::evaluate` logs the
// intention, judges it (shell commands by the shell policy, file writes by the file-write contract,
// sub-agents always by a human, everything else allowed), logs the verdict and, when a human must
// decide, asks over the bus and waits. Every event goes to the given stream with source
// "orchestrator" and the given correlation id.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "approval/duration.hpp"
#include "events/bus/bus.hpp"
#include "events/intention.hpp"
#include "platform/task/task.hpp"
#include "policy/shell_policy.hpp"
#include "vuve/contracts.hpp"

namespace kelo::vuve {

// Shared, read-only rules of one runtime.
struct OrchestratorRules {
  CompiledFileWriteContract file_write;
  std::shared_ptr<const policy::ShellPolicy> shell_policy;
};

// The files a shell command writes, judged as write_file is (`check_project_write`), the paths it
// names (`check_project_name`) and the secrets it reads (`check_project_read`), relative paths
// taken from the directory the command runs in.
class ProjectWriteJudge final : public policy::FileWriteJudge {
 public:
  // A command run in the project root.
  explicit ProjectWriteJudge(const CompiledFileWriteContract& contract) : contract_(contract) {}
  // A command run in `directory` (absolute); nothing: in a directory the gate cannot tell, where
  // every relative write or name asks. With `walls`, inside the session's walls: a read of what
  // they read as empty does not ask (git's index and history, which they do not reach, still do).
  ProjectWriteJudge(const CompiledFileWriteContract& contract, std::optional<std::string> directory,
                    const std::vector<policy::WalledFile>* walls = nullptr);
  policy::FileWriteVerdict judge(const policy::FileWrite& write) const override;
  // The reason of the first write or name judged that asks (empty when none did).
  const std::string& first_ask() const { return first_ask_; }
  // Absolute, against the command's directory, with the links of its existing prefix resolved.
  std::string place(std::string_view path) const override;
  // The script there as the session would read it: a regular file, read up to `limit` bytes;
  // never a secret's; the governance's is not read (it is judged as a name).
  policy::ScriptFile script(std::string_view path, std::size_t limit) const override;
  bool walled() const override { return walls_ != nullptr; }

 private:
  // The path as the project's rules read it: relative to the root when it lies below it, else
  // absolute; as written when the command runs in the root.
  std::string rebase(std::string_view path) const;

  policy::FileWriteVerdict judged(const policy::FileWrite& write) const;
  // `path` with /proc/self/cwd (the opening process's directory) as the command's directory.
  std::string self_relative(const std::string& path) const;
  // A name or read judged for the secrets it reads, its reason quoting `shown`.
  FileWriteCheck check_read(const policy::FileWrite& write, const std::string& shown) const;

  const CompiledFileWriteContract& contract_;
  std::string directory_;      // empty: the project root
  bool directory_known_ = true;
  const std::vector<policy::WalledFile>* walls_ = nullptr;
  mutable std::string first_ask_;  // one judge serves one evaluation on one thread
};

// Where a run's shell commands are judged: the directory in which the run's session shell runs
// its next command (ShellSessionPool::next_directory); nothing when that cannot be told.
using ShellDirectory = std::function<std::optional<std::string>(std::string_view stream_id)>;
// What that session shell has defined that can run code or move it (ShellSessionPool::next_definitions),
// and the walls it stands in, found within the call's time-out (`timeout_secs`, the command's own).
using ShellDefinitionsOf =
    std::function<policy::SessionState(std::string_view stream_id, std::optional<std::uint64_t> timeout_secs)>;

// The judgement before any approval.
struct IntentionVerdict {
  enum class Kind { Allowed, RequiresApproval, Denied };
  Kind kind = Kind::Allowed;
  std::string reason;

  // "approved", "requires_approval: {reason}", "denied: {reason}".
  std::string text() const;
  bool operator==(const IntentionVerdict&) const = default;
};

// What the gate tells the step.
struct EvaluationOutcome {
  enum class Kind { Allowed, Denied, Rejected, NoApprovalChannel };
  EvaluationOutcome() = default;
  EvaluationOutcome(Kind k, std::string r = {}, std::optional<std::string> directory = std::nullopt)
      : kind(k), reason(std::move(r)), shell_directory(std::move(directory)) {}
  Kind kind = Kind::Allowed;
  std::string reason;  // the verdict's reason for Denied; for Rejected, why nobody was asked (else empty)
  // A shell command judged in this directory of its session (the command may run only there).
  std::optional<std::string> shell_directory;
  // A shell command a human approved that asked for what the session's walls would refuse, or for
  // what the gate could not place (judge_in): it runs once outside them, and the question said so.
  bool outside_walls = false;
  bool operator==(const EvaluationOutcome&) const = default;
};

// The longest prefix of a shell command shown in the logged approval reason.
inline constexpr std::size_t kReasonCommandBytes = 100;
// What the question says of a shell command that, approved, runs outside the session's walls.
inline constexpr std::string_view kOutsideWallsText =
    "runs outside the session's walls: everything on this command line can write the project and read `.env`";

// Why a call is not acted on when the log did not take the gate's verdict on it.
inline constexpr std::string_view kVerdictNotRecorded = "the gate's verdict could not be recorded in the event log";

class Orchestrator {
 public:
  // Without `shell_directory` every shell command is judged in the project root.
  // Without `shell_definitions` the session is taken to have defined nothing.
  Orchestrator(std::shared_ptr<const OrchestratorRules> rules, events::EventBusPtr bus,
               ShellDirectory shell_directory = {}, ShellDefinitionsOf shell_definitions = {})
      : rules_(std::move(rules)),
        bus_(std::move(bus)),
        shell_directory_(std::move(shell_directory)),
        shell_definitions_(std::move(shell_definitions)) {}

  // Judges one intention and, when a human must decide, waits for the decision (or the
  // timeout). Never fails: bus errors are swallowed. Cancelling `token` while it waits ends the
  // wait with Rejected and publishes nothing more.
  EvaluationOutcome evaluate(const events::Intention& intention, std::string_view stream_id,
                             const uuid::Uuid& correlation_id, std::optional<std::string> forced_reason,
                             std::optional<std::string> approval_channel, approval::ApprovalTimeout approval_timeout,
                             const task::CancelToken& token = task::CancelToken::never()) const;

  // The verdict alone (no events), forced reason applied; a shell command judged in the project root.
  IntentionVerdict judge(const events::Intention& intention, const std::optional<std::string>& forced_reason) const;
  // The same for a shell command run in `directory` (nothing: a directory the gate cannot tell).
  // With `session`, in a session shell that has that defined and stands in those walls; `cause`,
  // when given, gets why the verdict asks (the policy's or the write's reason, else which rule),
  // for the one who is told; `guarded`, whether a shell command, once approved, runs outside the
  // walls that stand for it: it asked for a write they refuse (the governance, outside the
  // writable roots) or a read they empty (the project's secrets), or for a write or read the gate
  // could not place (policy::PolicyDecision::Ask); never where no walls stand, nor when only the
  // policy's lists asked. Such a command is judged as without them.
  IntentionVerdict judge_in(const events::Intention& intention, const std::optional<std::string>& forced_reason,
                            const std::optional<std::string>& directory,
                            const policy::SessionState& session = {}, std::string* cause = nullptr,
                            bool* guarded = nullptr) const;

  const OrchestratorRules& rules() const { return *rules_; }
  const events::EventBusPtr& bus() const { return bus_; }

 private:
  // Whether the log took the event.
  bool emit(events::EventKind kind, std::string_view stream_id, const uuid::Uuid& correlation_id) const;

  std::shared_ptr<const OrchestratorRules> rules_;
  events::EventBusPtr bus_;
  ShellDirectory shell_directory_;
  ShellDefinitionsOf shell_definitions_;
};

}  // namespace kelo::vuve
