#include "vuve/orchestrator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <type_traits>

#include "approval/await_approval.hpp"
#include "engine/project_path.hpp"
#include "approval/terminal.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"
#include "policy/glob.hpp"

namespace kelo::vuve {

namespace {
using VKind = IntentionVerdict::Kind;
using OKind = EvaluationOutcome::Kind;

// Why the policy asks for a shell command, in words for the one who is told nobody was asked: the
// policy's own reason, the rules, the first write or name that asks, else what no rule can read.
std::string shell_ask_cause(const policy::ShellPolicy& policy, std::string_view command,
                            const policy::PolicyDecision& decision, const ProjectWriteJudge& writes,
                            const policy::SessionState& session) {
  if (!decision.reason.empty()) return decision.reason;
  if (!policy.config().enabled) return "`policy.enabled` is false";
  // The rules match each command of the text as the policy cuts it.
  const std::vector<std::string> segments = policy::collect_segments(text::trim(command), writes);
  auto matched = [&](const policy::PolicyRule& rule) {
    return std::any_of(segments.begin(), segments.end(), [&](const std::string& s) {
      const std::string_view t = text::trim(s);
      return !t.empty() && rule.matcher.is_match(t);
    });
  };
  for (const auto& rule : policy.require_approval()) {
    if (matched(rule)) return "`policy.require_approval` lists it: " + rule.pattern;
  }
  const auto& allow = policy.allow();
  for (const auto& s : segments) {
    const std::string_view t = text::trim(s);
    if (t.empty() || std::any_of(allow.begin(), allow.end(), [&](const auto& rule) { return rule.matcher.is_match(t); }))
      continue;
    const std::string shown(text::truncate_utf8(t, kReasonCommandBytes));
    // A pattern written as the bare command (`du`) matches it without arguments only.
    for (const auto& rule : allow) {
      auto with_arguments = policy::glob_to_regex(rule.pattern + " *");
      if (with_arguments && with_arguments->is_match(t))
        return "`policy.allow` lists `" + rule.pattern + "`, which matches the bare command only (`" + rule.pattern +
               " *` matches it with arguments): " + shown;
    }
    return "not in `policy.allow`: " + shown;
  }
  // Its relative paths ask there.
  if (!session.moves.empty()) {
    return "the session sets `" + session.moves.front() + "`, a directory change the gate cannot follow";
  }
  if (!writes.first_ask().empty()) return writes.first_ask();
  return "what it runs or where it writes is known only when it runs";
}

// The setting that lets a write through without asking, by the reason it asked for; a command's
// reason names `policy.allow` itself, and what the project's governance guards has no such setting.
struct SettingTip {
  std::string_view reason_start;
  std::string_view tip;
};
constexpr SettingTip kSettingTips[] = {
    {"File write outside allowed directories: ",
     "; to write there without asking, add its directory to `contracts.file_write.allowed_dirs` in project.yml"},
    {"No allowed_dirs configured, file write requires approval: ",
     "; to write without asking, list the directories it may write in `contracts.file_write.allowed_dirs` in "
     "project.yml"},
};

std::string setting_to_change(std::string_view cause) {
  for (const auto& t : kSettingTips)
    if (cause.starts_with(t.reason_start)) return std::string(t.tip);
  return {};
}

// Where a shell command a human approved runs, by what made the gate ask. Outside the walls where
// they would undo the approval: a write they refuse (the governance, outside the writable roots)
// or a read they empty (the project's secrets), and a write or read the gate could not place.
// Inside where only the policy's settings asked, or what the command defines, runs or prints,
// which the walls hold as they would any command.
using Ask = policy::PolicyDecision::Ask;
struct ApprovedRuns {
  Ask ask;
  bool outside;
};
constexpr ApprovedRuns kApprovedRuns[] = {
    {Ask::Lists, false},      {Ask::Files, true},       {Ask::RunTime, true},      {Ask::Unread, true},
    {Ask::Session, false},    {Ask::Definition, false}, {Ask::Environment, false}, {Ask::Script, false},
};

bool runs_outside(Ask ask) {
  for (const auto& r : kApprovedRuns)
    if (r.ask == ask) return r.outside;
  return false;
}
}  // namespace

std::string IntentionVerdict::text() const {
  switch (kind) {
    case Kind::Allowed:
      return "approved";
    case Kind::RequiresApproval:
      return "requires_approval: " + reason;
    case Kind::Denied:
      return "denied: " + reason;
  }
  return {};
}

ProjectWriteJudge::ProjectWriteJudge(const CompiledFileWriteContract& contract, std::optional<std::string> directory,
                                     const std::vector<policy::WalledFile>* walls)
    : contract_(contract), directory_known_(directory.has_value()), walls_(walls) {
  if (!directory) return;
  // In the root (by either of its forms) paths are read as written, as they always were.
  const std::string root = normalize_project_path(contract_.project_root, ".");
  const std::string lexical = std::filesystem::path(contract_.project_root).lexically_normal().string();
  if (*directory != root && *directory != lexical && normalize_project_path(*directory, ".") != root) {
    directory_ = std::move(*directory);
  }
}

std::string ProjectWriteJudge::rebase(std::string_view path) const {
  if (directory_.empty() || path.starts_with("/")) return std::string(path);
  const std::filesystem::path joined = std::filesystem::path(directory_) / std::filesystem::path(path);
  // `..` is left for the rules to see (it always asks); otherwise the root-relative form, which the
  // deny patterns and allowed directories are written against.
  for (const auto& c : std::filesystem::path(path)) {
    if (c == "..") return joined.string();
  }
  const std::filesystem::path normal = joined.lexically_normal();
  for (const std::string& root : {normalize_project_path(contract_.project_root, "."),
                                  std::filesystem::path(contract_.project_root).lexically_normal().string()}) {
    if (path_within(root, normal.string()) && normal.string() != root) {
      return normal.lexically_relative(root).string();
    }
  }
  return normal.string();
}

policy::FileWriteVerdict ProjectWriteJudge::judge(const policy::FileWrite& write) const {
  policy::FileWriteVerdict v = judged(write);
  if (v.kind == policy::FileWriteVerdict::Kind::RequiresApproval && first_ask_.empty()) first_ask_ = v.reason;
  return v;
}

policy::FileWriteVerdict ProjectWriteJudge::judged(const policy::FileWrite& given) const {
  using Kind = policy::FileWrite::Kind;
  const std::string path = self_relative(given.path);
  const bool relative = !path.starts_with("/");
  if (!directory_known_ && relative && given.kind != Kind::Read) {
    return {policy::FileWriteVerdict::Kind::RequiresApproval,
            "Path relative to a directory the gate cannot tell: " + given.path};
  }
  policy::FileWrite write = given;
  write.path = rebase(path);
  if (!directory_known_ && relative) write.unanchored = true;
  // Rebased, a relative path is absolute where the session's shell is outside the project (in /proc).
  if (policy::names_other_descriptors(write.path, write.kind == Kind::Read && write.tree)) {
    return {policy::FileWriteVerdict::Kind::RequiresApproval, "Path names another process's descriptors: " + given.path};
  }
  FileWriteCheck check;
  if (write.kind != Kind::Write) {
    check = check_read(write, given.path);
  }
  if (write.kind == Kind::Name && check.kind == FileWriteCheck::Kind::Allowed) {
    const std::string lexical = std::filesystem::path(contract_.project_root).lexically_normal().string();
    const std::string at = (std::filesystem::path(lexical) / write.path).lexically_normal().string();
    if (write.sourced) {
      // Only the project's own venv activation, which no command changes without approval.
      if (at != lexical + "/.venv/bin/activate") {
        return {policy::FileWriteVerdict::Kind::RequiresApproval,
                "Command sources a file the gate cannot read: " + given.path};
      }
    } else if (!(write.program && path_within(lexical + "/.venv/bin", at) &&
                 std::filesystem::path(at).parent_path() == std::filesystem::path(lexical + "/.venv/bin"))) {
      check = check_project_name(contract_, write.path, write.tree, write.unanchored);
    }
  } else if (write.kind == Kind::Write) {
    // Inside the walls only the contract's directories are writable: a write that asks is one they
    // refuse, the governance's and any other.
    check = check_project_write(contract_, write.path, write.tree);
  }
  switch (check.kind) {
    case FileWriteCheck::Kind::Allowed:
      return {policy::FileWriteVerdict::Kind::Allowed, {}};
    case FileWriteCheck::Kind::Denied:
      return {policy::FileWriteVerdict::Kind::Denied, std::move(check.reason)};
    case FileWriteCheck::Kind::RequiresApproval:
      break;
  }
  return {policy::FileWriteVerdict::Kind::RequiresApproval, std::move(check.reason)};
}

std::string ProjectWriteJudge::self_relative(const std::string& path) const {
  // The directory of the process that opens the path: the command's, not kelo's.
  for (std::string_view self : {"/proc/self/cwd", "/proc/thread-self/cwd"}) {
    if (!path.starts_with(self) || (path.size() > self.size() && path[self.size()] != '/')) continue;
    const std::string rest = path.size() > self.size() + 1 ? path.substr(self.size() + 1) : ".";
    if (!directory_known_) return rest;
    return (std::filesystem::path(directory_.empty() ? contract_.project_root : directory_) / rest).string();
  }
  return path;
}

FileWriteCheck ProjectWriteJudge::check_read(const policy::FileWrite& write, const std::string& shown) const {
  const bool read = write.kind == policy::FileWrite::Kind::Read;
  // What git holds, no wall reaches; it is read by name, wherever it lies.
  const std::vector<policy::WalledFile>* walls = read && write.held ? nullptr : walls_;
  const bool unanchored = write.unanchored || (read && write.held);
  std::string suffix;
  FileWriteCheck check;
  if (read && write.project) {
    // Any file of the project, and whatever its fixed text names (/proc/$$/environ).
    check = check_project_read(contract_, normalize_project_path(contract_.project_root, "."), false, true, false,
                               true, write.staged, walls);
    if (policy::names_process_environment(policy::run_time_glob(write.path))) {
      check = {FileWriteCheck::Kind::RequiresApproval, {}};
    } else {
      suffix = " (may be any file of the project)";
    }
  } else {
    check = check_project_read(contract_, write.path, unanchored, read && write.tree, read && write.glob,
                               write.dotglob, read && write.staged, walls);
    if (read && write.held) suffix = " (as git holds it)";
  }
  // The path as the command wrote it (a walk cut at its budget keeps its own reason).
  if (check.kind != FileWriteCheck::Kind::Allowed && (check.reason.empty() || check.reason.starts_with(kReadingSecrets))) {
    check.reason = std::string(kReadingSecrets) + shown + suffix;
  }
  return check;
}

std::string ProjectWriteJudge::place(std::string_view path) const {
  return normalize_project_path(directory_.empty() ? contract_.project_root : directory_, path);
}

policy::ScriptFile ProjectWriteJudge::script(std::string_view path, std::size_t limit) const {
  using Kind = policy::ScriptFile::Kind;
  auto unreadable = [](std::string why) { return policy::ScriptFile{Kind::Unreadable, {}, true, std::move(why)}; };
  if (!directory_known_ && !path.starts_with("/")) return unreadable("it is relative to a directory the gate cannot tell");
  const std::string rebased = rebase(path);
  if (check_project_read(contract_, rebased).kind != FileWriteCheck::Kind::Allowed) {
    return unreadable("it holds the project's secrets");
  }
  if (engine::governance_hit(contract_.project_root, rebased).has_value()) return {Kind::Governed, {}, true, {}};
  // Non-blocking: a FIFO is no file to wait on.
  const int fd = ::open(place(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return unreadable(errno == ENOENT || errno == ENOTDIR ? "there is no such file" : "it cannot be read");
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return unreadable("it is not a regular file");
  }
  policy::ScriptFile file{Kind::Text, {}, true, {}};
  std::string buffer(limit + 1, '\0');
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return unreadable("it cannot be read");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  file.whole = got <= limit;
  buffer.resize(std::min(got, limit));
  file.text = std::move(buffer);
  return file;
}

IntentionVerdict Orchestrator::judge(const events::Intention& intention,
                                     const std::optional<std::string>& forced_reason) const {
  return judge_in(intention, forced_reason, rules_->file_write.project_root);
}

IntentionVerdict Orchestrator::judge_in(const events::Intention& intention,
                                        const std::optional<std::string>& forced_reason,
                                        const std::optional<std::string>& directory,
                                        const policy::SessionState& session, std::string* cause,
                                        bool* guarded) const {
  std::string why_asked;
  bool walls_refuse = false;
  IntentionVerdict verdict = std::visit(
      [&](const auto& i) -> IntentionVerdict {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, events::Intention::ExecuteShellCommand>) {
          const auto* walls = session.walls ? &*session.walls : nullptr;
          std::optional<ProjectWriteJudge> writes(std::in_place, rules_->file_write, directory, walls);
          auto decision = rules_->shell_policy->evaluate(i.command, *writes, session);
          const bool leaves = walls && decision.kind == policy::PolicyDecision::Kind::RequireApproval &&
                              runs_outside(decision.ask);
          if (leaves) {
            // Approved, it runs outside the walls: what they would have hidden is read there.
            writes.emplace(rules_->file_write, directory);
            decision = rules_->shell_policy->evaluate(i.command, *writes, session);
          }
          switch (decision.kind) {
            case policy::PolicyDecision::Kind::Allow:
              return {VKind::Allowed, {}};
            case policy::PolicyDecision::Kind::RequireApproval: {
              why_asked = shell_ask_cause(*rules_->shell_policy, i.command, decision, *writes, session);
              walls_refuse = leaves;
              // The policy's reason, when it has one, says why the command could not be judged.
              const std::string why = decision.reason.empty() ? "" : " (" + decision.reason + ")";
              return {VKind::RequiresApproval, "Shell command requires approval" + why + ": " +
                                                   std::string(text::truncate_utf8(i.command, kReasonCommandBytes))};
            }
            case policy::PolicyDecision::Kind::Deny:
              return {VKind::Denied, decision.reason};
          }
          return {VKind::RequiresApproval, {}};
        } else if constexpr (std::is_same_v<T, events::Intention::WriteFile>) {
          // The tool never writes outside the project: nobody is asked for what cannot happen.
          if (auto outside = write_outside_project(rules_->file_write, i.path)) return {VKind::Denied, std::move(*outside)};
          auto check = check_project_write(rules_->file_write, i.path);
          switch (check.kind) {
            case FileWriteCheck::Kind::Allowed:
              return {VKind::Allowed, {}};
            case FileWriteCheck::Kind::RequiresApproval:
              return {VKind::RequiresApproval, std::move(check.reason)};
            case FileWriteCheck::Kind::Denied:
              return {VKind::Denied, std::move(check.reason)};
          }
          return {VKind::RequiresApproval, {}};
        } else if constexpr (std::is_same_v<T, events::Intention::ReadFile>) {
          auto check = check_project_read(rules_->file_write, i.path);
          if (check.kind == FileWriteCheck::Kind::Allowed) return {VKind::Allowed, {}};
          return {VKind::RequiresApproval, std::move(check.reason)};
        } else if constexpr (std::is_same_v<T, events::Intention::SpawnSubAgent>) {
          return {VKind::RequiresApproval, "Sub-agent spawn requires approval"};
        } else {
          return {VKind::Allowed, {}};
        }
      },
      intention.value);
  if (verdict.kind == VKind::Allowed && forced_reason) verdict = {VKind::RequiresApproval, *forced_reason};
  if (cause != nullptr) *cause = why_asked.empty() ? verdict.reason : std::move(why_asked);
  if (guarded != nullptr) *guarded = walls_refuse && verdict.kind == VKind::RequiresApproval;
  return verdict;
}

bool Orchestrator::emit(events::EventKind kind, std::string_view stream_id, const uuid::Uuid& correlation_id) const {
  return bus_->publish(
                 events::Event::create(std::string(stream_id), std::move(kind), "orchestrator").with_correlation(correlation_id))
      .has_value();
}

EvaluationOutcome Orchestrator::evaluate(const events::Intention& intention, std::string_view stream_id,
                                         const uuid::Uuid& correlation_id, std::optional<std::string> forced_reason,
                                         std::optional<std::string> approval_channel,
                                         approval::ApprovalTimeout approval_timeout,
                                         const task::CancelToken& token) const {
  // The judgement goes deep (the shell reader, the log); the wait for a person below does not, and
  // stays on the calling thread, which may have a small stack (platform/task).
  const bool shell = std::holds_alternative<events::Intention::ExecuteShellCommand>(intention.value);
  std::string cause;
  bool guarded = false;
  std::optional<std::string> judged_in;
  bool recorded = true;
  IntentionVerdict verdict = task::on_full_stack([&] {
    const std::string tag(intention.tag());
    recorded = emit(events::IntentionEmitted{tag, intention.to_json()}, stream_id, correlation_id);
    // A shell command is judged where its session's shell will run it, with what that shell has defined.
    std::optional<std::string> directory = rules_->file_write.project_root;
    policy::SessionState session;
    if (shell && shell_directory_) directory = shell_directory_(stream_id);
    if (shell && shell_definitions_) {
      session = shell_definitions_(stream_id, std::get<events::Intention::ExecuteShellCommand>(intention.value).timeout_secs);
    }
    IntentionVerdict judged = judge_in(intention, forced_reason, directory, session, &cause, &guarded);
    recorded = emit(events::IntentionEvaluated{tag, judged.text()}, stream_id, correlation_id) && recorded;
    if (shell && shell_directory_) judged_in = std::move(directory);
    return judged;
  });
  // A verdict the log does not hold is acted on by no one: nothing runs, and no person is asked.
  if (!recorded) return {OKind::Denied, std::string(kVerdictNotRecorded)};

  if (verdict.kind == VKind::Allowed) return {OKind::Allowed, {}, std::move(judged_in)};
  if (verdict.kind == VKind::Denied) return {OKind::Denied, std::move(verdict.reason)};

  if (!approval_channel) {
    task::on_full_stack([&] {
      const std::string approval_id = uuid::Uuid::new_v4().to_string();
      emit(events::ApprovalRequested{approval_id, std::string(stream_id), verdict.reason, std::nullopt, "<none>"},
           stream_id, correlation_id);
      events::ApprovalDenied denied;
      denied.approval_id = approval_id;
      denied.stream_id = std::string(stream_id);
      denied.decided_by = "orchestrator";
      denied.reason = "no_approval_channel";
      emit(std::move(denied), stream_id, correlation_id);
    });
    return {OKind::NoApprovalChannel, {}};
  }
  // The logged reason cuts a long command (and a forced reason does not show it); the person who
  // decides sees all of it.
  std::optional<std::string> explanation;
  if (const auto* shell_call = std::get_if<events::Intention::ExecuteShellCommand>(&intention.value)) {
    if (verdict.reason.find(shell_call->command) == std::string::npos) explanation = "Full command: " + shell_call->command;
  }
  // Where it will run comes first, to be read at once.
  if (guarded) explanation = std::string(kOutsideWallsText) + (explanation ? ". " + *explanation : std::string());
  std::optional<std::string> denial;
  const bool granted = approval::await_approval(*bus_, stream_id, correlation_id, *approval_channel, verdict.reason,
                                                std::move(explanation), approval_timeout, token, &denial);
  if (granted) {
    // What the walls guard was put to a human, who let it through: the walls do not stand in the way.
    EvaluationOutcome allowed{OKind::Allowed, {}, std::move(judged_in)};
    allowed.outside_walls = guarded;
    return allowed;
  }
  if (denial != approval::kNoTerminalReason) return {OKind::Rejected, {}};
  // Nobody was asked: say so, why the gate would have asked, and the setting that allows it.
  return {OKind::Rejected, "no terminal to ask: " + cause + setting_to_change(cause)};
}

}  // namespace kelo::vuve
