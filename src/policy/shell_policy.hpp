#pragma once
// The shell command policy: decides whether one shell command may run at once, needs a human
// approval, or is refused.
//
// A command is cut into segments at unquoted list and pipe operators and line feeds; command
// substitutions ($(…) and backticks), process substitutions, shell wrappers (bash/sh/zsh/dash -c
// …), subshells (…), groups { …; }, compound commands and function bodies are opened, recursively
// up to depth 10, and every resulting segment is judged by the deny rules, the built-in blocks,
// the require-approval rules and the allow rules; the deny rules and blocks also judge each
// command as the shell finds it (see `ShellPolicy::evaluate`). Quoting is tracked as the shell
// does (single quotes, double quotes, backslash escapes), so quote tricks cannot hide a command
// from the rules.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex/regex.hpp"
#include "policy/policy_config.hpp"

namespace kelo::policy {

struct PolicyDecision {
  enum class Kind { Allow, RequireApproval, Deny };
  Kind kind = Kind::RequireApproval;
  std::string reason;  // set for Deny only

  static PolicyDecision allow() { return {Kind::Allow, {}}; }
  static PolicyDecision require_approval() { return {Kind::RequireApproval, {}}; }
  static PolicyDecision deny(std::string reason) { return {Kind::Deny, std::move(reason)}; }
  bool operator==(const PolicyDecision&) const = default;
};

// One compiled glob rule with the pattern text it came from.
struct PolicyRule {
  regex::Regex matcher;
  std::string pattern;
};

class ShellPolicy {
 public:
  // Compiles the three lists; patterns that do not compile are dropped silently.
  explicit ShellPolicy(PolicyConfig config);

  // Judges one command. Never fails, does no I/O, safe from any number of threads.
  PolicyDecision evaluate(std::string_view command) const;

  const PolicyConfig& config() const { return config_; }
  const std::vector<PolicyRule>& allow() const { return allow_; }
  const std::vector<PolicyRule>& deny() const { return deny_; }
  const std::vector<PolicyRule>& require_approval() const { return require_approval_; }

 private:
  PolicyConfig config_;
  std::vector<PolicyRule> allow_;
  std::vector<PolicyRule> deny_;
  std::vector<PolicyRule> require_approval_;
};

// How quotes are read: POSIX shells (dash), or bash, which adds $'…' (backslash escapes inside).
// The *Case forms also read `case … esac` inside parentheses as one command, so that its
// patterns' `)` do not close the parentheses. The policy judges every command in each reading
// that can differ from the plain one.
enum class ShellDialect { Posix, Bash, PosixCase, BashCase };

// Trims `text` (Unicode white space) and appends it to `out` unless empty.
void push_segment(std::vector<std::string>& out, std::string_view text);

// The segments of one text, cut at unquoted `;`, `&`, `&&`, `|`, `||` and line feeds (quotes,
// backslashes, parentheses and substitutions kept inside their segment).
std::vector<std::string> split_segments(std::string_view text, ShellDialect dialect = ShellDialect::Posix);

// The inner commands of the command substitutions of a segment, in order of appearance.
std::vector<std::string> extract_substitutions(std::string_view segment,
                                               ShellDialect dialect = ShellDialect::Posix);

// Every segment of a trimmed command, wrappers, substitutions, subshells and groups unfolded;
// each text at most once.
std::vector<std::string> collect_segments(std::string_view command, ShellDialect dialect = ShellDialect::Posix);

// True when the text holds a parameter expansion ($NAME, ${…}, $1, $_) that the shell would expand.
bool has_unquoted_expansion(std::string_view text, ShellDialect dialect = ShellDialect::Posix);

}  // namespace kelo::policy
