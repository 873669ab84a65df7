#pragma once
// The shell command policy: decides whether one shell command may run at once, needs a human
// approval, or is refused.
//
// The command is read with the shell reader (platform/shell), as POSIX shells and bash read it.
// It is cut into segments at unquoted list and pipe operators and line feeds; command and
// process substitutions, the code given to a shell (`sh -c …`, `eval`, `trap`, a here-string or
// here-document fed to a shell, `compgen -C`, `mapfile -C`, …), subshells, groups, compound
// commands, function bodies, the substitutions inside arithmetic contexts and the text that is
// expanded or evaluated again later (prompt strings, integer variables) are opened, recursively
// up to depth 10. Every
// segment is judged by the deny rules, the built-in blocks, the require-approval and the allow
// rules; each command as the shell finds it (wrappers looked through) by the deny rules and the
// blocks too; and every file the command writes (redirections and the destinations of the
// common writers) and every word of a command not known to only read by the file-write judge
// (see `ShellPolicy::evaluate`).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex/regex.hpp"
#include "platform/shell/syntax.hpp"
#include "policy/file_writes.hpp"
#include "policy/policy_config.hpp"
#include "policy/session_state.hpp"

namespace kelo::policy {

struct PolicyDecision {
  enum class Kind { Allow, RequireApproval, Deny };
  // What made a RequireApproval ask, which tells where the command runs once a human approved it:
  // the lists (or `enabled: false`) alone; a file it writes, names or reads (the judge's verdict,
  // or a path the gate cannot place); what it runs or writes known only when it runs; a text too
  // large or complex to read; the session's definitions; a definition later programs obey; the
  // environment's values printed; a script it runs that cannot be judged as it will run. A file
  // that asks outranks every other cause.
  enum class Ask : unsigned char { Lists, Files, RunTime, Unread, Session, Definition, Environment, Script };
  Kind kind = Kind::RequireApproval;
  std::string reason;  // set for Deny, and for RequireApproval when the command could not be read
  Ask ask = Ask::Lists;

  static PolicyDecision allow() { return {Kind::Allow, {}}; }
  static PolicyDecision require_approval() { return {Kind::RequireApproval, {}}; }
  static PolicyDecision require_approval(std::string reason) { return {Kind::RequireApproval, std::move(reason)}; }
  static PolicyDecision require_approval(Ask ask, std::string reason = {}) {
    return {Kind::RequireApproval, std::move(reason), ask};
  }
  static PolicyDecision deny(std::string reason) { return {Kind::Deny, std::move(reason)}; }
  // The same verdict: what it runs as, and why; `ask` is compared on its own.
  bool operator==(const PolicyDecision& o) const { return kind == o.kind && reason == o.reason; }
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

  // Judges one command; every file it writes needs approval, every script it runs asks. Never
  // fails, does no I/O of its own (files are read only through the judge), safe from any number
  // of threads.
  PolicyDecision evaluate(std::string_view command) const;
  // The same, with the files the command writes judged by `writes`, and the scripts it has a
  // shell read read by it.
  PolicyDecision evaluate(std::string_view command, const FileWriteJudge& writes) const;
  // The same in a session that has `session` defined: a command that runs one of its functions or
  // aliases, or any command while it has a hook, asks; after an option that moves the shell its
  // relative paths ask; its globs match dotfiles under the session's dotglob only. The deny rules
  // and blocks still deny first.
  PolicyDecision evaluate(std::string_view command, const FileWriteJudge& writes, const SessionState& session) const;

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

using ShellDialect = shell::Dialect;

// Trims `text` (Unicode white space) and appends it to `out` unless empty.
void push_segment(std::vector<std::string>& out, std::string_view text);

// The segments of one text, cut at unquoted `;`, `&`, `|` (also those of `&&`, `||`, `2>&1`,
// `>|`, `;;`) and line feeds outside parentheses; quotes, substitutions and parentheses stay
// inside their segment. The lines of a here-document body are cut as text of their own. Read
// both with the parentheses counted as written and as the reader nests them (a `case`
// pattern's `)` closes nothing); the segments of the second reading that differ follow.
std::vector<std::string> split_segments(std::string_view text, ShellDialect dialect = ShellDialect::Posix);

// The inner commands of the command and process substitutions of a segment ($(…), `…`, <(…),
// >(…), wherever they stand outside single quotes), in order of appearance.
std::vector<std::string> extract_substitutions(std::string_view segment,
                                               ShellDialect dialect = ShellDialect::Posix);

// Every segment of a trimmed command, code and substitutions unfolded; each text at most once.
std::vector<std::string> collect_segments(std::string_view command, ShellDialect dialect = ShellDialect::Posix);
// The same, with the text of the scripts it has a shell read, as `scripts` reads them.
std::vector<std::string> collect_segments(std::string_view command, const FileWriteJudge& scripts,
                                          ShellDialect dialect = ShellDialect::Posix);

// True when the text holds a parameter expansion ($NAME, ${…}, $1, $_) that the shell would
// expand, or arithmetic ($((…)), $[…]) naming a variable. Here-document bodies and comments are
// scanned as if the shell expanded them.
bool has_unquoted_expansion(std::string_view text, ShellDialect dialect = ShellDialect::Posix);

}  // namespace kelo::policy
