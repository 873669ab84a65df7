#pragma once
// The gate between what a step wants to do and what it may do. `Orchestrator::evaluate` logs the
// intention, judges it (shell commands by the shell policy, file writes by the file-write contract,
// sub-agents always by a human, everything else allowed), logs the verdict and, when a human must
// decide, asks over the bus and waits. Every event goes to the given stream with source
// "orchestrator" and the given correlation id.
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

// The files a shell command writes, judged as write_file is (`check_project_write`), and the
// paths it names (`check_project_name`).
class ProjectWriteJudge final : public policy::FileWriteJudge {
 public:
  explicit ProjectWriteJudge(const CompiledFileWriteContract& contract) : contract_(contract) {}
  policy::FileWriteVerdict judge(const policy::FileWrite& write) const override;
  // Absolute, against the project root, with the links of its existing prefix resolved.
  std::string place(std::string_view path) const override;

 private:
  const CompiledFileWriteContract& contract_;
};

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
  Kind kind = Kind::Allowed;
  std::string reason;  // the verdict's reason for Denied; for Rejected, why nobody was asked (else empty)
  bool operator==(const EvaluationOutcome&) const = default;
};

// The longest prefix of a shell command shown in the logged approval reason.
inline constexpr std::size_t kReasonCommandBytes = 100;

class Orchestrator {
 public:
  Orchestrator(std::shared_ptr<const OrchestratorRules> rules, events::EventBusPtr bus)
      : rules_(std::move(rules)), bus_(std::move(bus)) {}

  // Judges one intention and, when a human must decide, waits for the decision (or the
  // timeout). Never fails: bus errors are swallowed. Cancelling `token` while it waits ends the
  // wait with Rejected and publishes nothing more.
  EvaluationOutcome evaluate(const events::Intention& intention, std::string_view stream_id,
                             const uuid::Uuid& correlation_id, std::optional<std::string> forced_reason,
                             std::optional<std::string> approval_channel, approval::ApprovalTimeout approval_timeout,
                             const task::CancelToken& token = task::CancelToken::never()) const;

  // The verdict alone (no events), forced reason applied.
  IntentionVerdict judge(const events::Intention& intention, const std::optional<std::string>& forced_reason) const;

  const OrchestratorRules& rules() const { return *rules_; }
  const events::EventBusPtr& bus() const { return bus_; }

 private:
  void emit(events::EventKind kind, std::string_view stream_id, const uuid::Uuid& correlation_id) const;

  std::shared_ptr<const OrchestratorRules> rules_;
  events::EventBusPtr bus_;
};

}  // namespace kelo::vuve
