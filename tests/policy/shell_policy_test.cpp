#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

#include "policy/glob.hpp"
#include "policy/shell_policy.hpp"

namespace kelo::policy {
std::string show(const PolicyDecision& d);
void PrintTo(const PolicyDecision& d, std::ostream* os) { *os << show(d); }
namespace {

using Kind = PolicyDecision::Kind;
using List = std::vector<std::string>;

ShellPolicy make(List allow, List deny = {}, List require = {}, bool enabled = true) {
  return ShellPolicy(PolicyConfig{enabled, std::move(allow), std::move(deny), std::move(require)});
}

// About 100 KB of `*a`: RE2 refuses the expression as too large.
std::string huge_glob() {
  std::string g;
  for (int i = 0; i < 50000; ++i) g += "*a";
  return g;
}
}  // namespace

std::string show(const PolicyDecision& d) {
  switch (d.kind) {
    case Kind::Allow:
      return "Allow";
    case Kind::RequireApproval:
      return "RequireApproval";
    case Kind::Deny:
      return "Deny(" + d.reason + ")";
  }
  return "?";
}

namespace {

const PolicyDecision kAllow = PolicyDecision::allow();
const PolicyDecision kAsk = PolicyDecision::require_approval();
PolicyDecision deny(std::string r) { return PolicyDecision::deny(std::move(r)); }
const std::string kRootRm = "Blocked: Recursive deletion of root filesystem";

TEST(GlobToRegex, Translation) {
  EXPECT_EQ(glob_to_regex_text("ls*"), "(?i)^ls.*$");
  EXPECT_EQ(glob_to_regex_text("a?$()+.[\\]^{|}#-&~/"), "(?i)^a.\\$\\(\\)\\+\\.\\[\\\\\\]\\^\\{\\|\\}#-&~/$");
  auto re = glob_to_regex("git [x] {y}*");
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->is_match("GIT [X] {Y} more"));
  EXPECT_FALSE(re->is_match("git x {y}"));
  EXPECT_FALSE(re->is_match("git [x] {y}\nrm"));  // * never crosses a line feed
  EXPECT_FALSE(glob_to_regex(huge_glob()));  // too large: dropped
}

struct Row {
  List allow, deny, require;
  std::string command;
  PolicyDecision expected;
};

void run_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    const auto policy = make(row.allow, row.deny, row.require);
    EXPECT_EQ(show(policy.evaluate(row.command)), show(row.expected)) << "command: " << row.command;
  }
}

TEST(ShellPolicy, DisabledAlwaysAsks) {
  const auto policy = make({"*"}, {}, {}, false);
  for (const char* c : {"ls", "", "rm -rf /"}) EXPECT_EQ(policy.evaluate(c), kAsk) << c;
}

TEST(ShellPolicy, RulesAndSegments) {
  run_rows({
      {{}, {}, {}, "ls", kAsk},
      {{}, {}, {}, "rm -rf /", deny(kRootRm)},
      {{"*"}, {}, {}, "", kAsk},
      {{"*"}, {}, {}, " \t ", kAsk},
      {{"*"}, {}, {}, ";;", kAsk},
      {{"ls"}, {}, {}, "ls", kAllow},
      {{"ls"}, {}, {}, "LS", kAllow},
      {{"ls"}, {}, {}, "ls -la", kAsk},
      {{"ls*"}, {}, {}, "LS -LA", kAllow},
      {{"ls*"}, {}, {}, "ls -la; pwd", kAsk},
      {{"ls*"}, {}, {}, "ls && rm -rf /", deny(kRootRm)},
      {{"ls*", "pwd"}, {}, {}, "ls -la || pwd | ls & pwd", kAllow},
      {{"*"}, {}, {"git push*"}, "git push origin main", kAsk},
      {{"*"}, {}, {"git push*"}, "git status", kAllow},
      {{"*"}, {"curl *"}, {}, "curl x", deny("Command matches deny rule: curl *")},
      {{}, {"rm *"}, {}, "rm -rf /", deny("Command matches deny rule: rm *")},
      {{"*"}, {}, {}, "echo 'a;b'", kAllow},
      {{"*"}, {}, {}, "echo a;b", kAllow},
      {{""}, {}, {}, "ls", kAsk},
      {{"make 2>"}, {}, {}, "make 2>&1", kAsk},
      {{"make 2>", "1"}, {}, {}, "make 2>&1", kAllow},
      // The first deny pattern does not compile; the text names the rule that matched.
      {{"*"}, {huge_glob(), "curl*"}, {}, "curl x", deny("Command matches deny rule: curl*")},
  });
}

TEST(ShellPolicy, ExpansionsAndSubstitutions) {
  run_rows({
      {{"echo *"}, {}, {}, "echo $HOME", kAsk},
      {{"echo *"}, {}, {}, "echo ${X}", kAsk},
      {{"echo *"}, {}, {}, "echo $1", kAsk},
      {{"echo *"}, {}, {}, "echo \"$HOME\"", kAsk},
      {{"echo *"}, {}, {}, "echo '$HOME'", kAllow},
      {{"echo *"}, {}, {}, "echo $$", kAllow},
      {{"echo *"}, {}, {}, "echo \\$HOME", kAllow},
      // A value quoted for the shell stays quoted.
      {{"echo *"}, {}, {}, "echo 'it'\\''s $HOME'", kAllow},
      {{"echo *", "date"}, {}, {}, "echo $(date)", kAllow},
      {{"echo *"}, {}, {}, "echo $(date)", kAsk},
      {{"echo *", "date"}, {}, {}, "echo `date`", kAllow},
      {{"echo *"}, {}, {}, "echo '$(date)' '`date`'", kAllow},
      {{"echo *"}, {}, {}, "echo \\`date\\`", kAllow},
      {{"*"}, {}, {}, "echo $(rm -rf /)", deny(kRootRm)},
      {{"*"}, {}, {}, "echo \"$(echo \")\"; rm -rf /)\"", deny(kRootRm)},
      {{"*"}, {}, {}, "echo `echo a; rm -rf /`", deny(kRootRm)},
      {{"*"}, {}, {}, "source env.sh", kAsk},
      {{"*"}, {}, {}, "x; EVAL y", kAsk},
  });
}

TEST(ShellPolicy, WrappersSubshellsGroupsAndLines) {
  run_rows({
      {{}, {}, {}, "bash -c 'rm -rf /'", deny(kRootRm)},
      {{"sh -c *", "ls"}, {}, {}, "sh -c 'ls'", kAllow},
      {{"sh -c *"}, {}, {}, "sh -c 'ls'", kAsk},
      {{"bash -c *", "echo *"}, {}, {}, "bash -c 'echo $HOME'", kAsk},  // the inner shell expands it
      {{"bash -c *", "echo *"}, {}, {}, "bash -c 'echo \'$HOME\''", kAsk},
      {{"bash -c *", "echo *"}, {}, {}, "bash -c 'echo hi'", kAllow},
      // Any option cluster holding `c` makes the shell run the next word: -lc is looked through.
      {{"bash -lc *"}, {"ls"}, {}, "bash -lc 'ls'", deny("Command matches deny rule: ls")},
      {{"bash -lc *"}, {}, {}, "bash -lc 'rm -rf /'", deny(kRootRm)},
      {{"*"}, {}, {}, "bash -c '", kAllow},
      {{"*"}, {"'"}, {}, "bash -c '", deny("Command matches deny rule: '")},
      {{"ls*"}, {}, {}, "ls\nrm -rf /tmp/x", kAsk},
      {{"*"}, {"rm *"}, {}, "ls\nrm -rf /tmp/x", deny("Command matches deny rule: rm *")},
      {{"*"}, {}, {}, "bash -c 'echo a\nrm -rf /'", deny(kRootRm)},
      {{"*"}, {}, {}, "sh -c \"echo \\\"\\$(rm -rf /)\\\"\"", deny(kRootRm)},
      {{"*"}, {}, {}, "sh -c echo\\ \\$\\(rm\\ -rf\\ /\\)", deny(kRootRm)},
      {{"*"}, {}, {}, "(rm -rf /)", deny(kRootRm)},
      {{"*"}, {}, {}, "(cd /tmp && (rm -rf /)) > log", deny(kRootRm)},
      {{"*"}, {}, {}, "{ rm -rf /; }", deny(kRootRm)},
      {{"*"}, {}, {}, "{rm -rf /; }", kAllow},  // `{rm` is a word, not a group
      {{"*"}, {}, {}, "bash -c \"bash -c 'sh -c \\\"rm -rf /\\\"'\"", deny(kRootRm)},
  });
}

TEST(ShellPolicy, WrapperDepthLimit) {
  // Eleven levels of substitutions (depths 0..10): the text at depth 10 is judged whole, unsplit.
  std::string inner = "ls; rm -rf /";
  std::string command = inner;
  for (int i = 0; i < 10; ++i) command = "echo $(" + command + ")";
  const auto segments = collect_segments(command);
  EXPECT_EQ(segments.back(), inner);
  EXPECT_EQ(make({"*"}).evaluate(command), kAllow);
  // One level less and the depth-9 text is split: rm -rf / is judged on its own.
  std::string shorter = inner;
  for (int i = 0; i < 9; ++i) shorter = "echo $(" + shorter + ")";
  EXPECT_EQ(make({"*"}).evaluate(shorter), deny(kRootRm));
}

TEST(ShellPolicy, SegmentsAreCollectedOnce) {
  EXPECT_EQ(split_segments("a;b && c || d | e & f\ng"), (List{"a", "b", "c", "d", "e", "f", "g"}));
  EXPECT_EQ(split_segments("echo \"a;b\" 'c|d' (e;f) \\; g"), (List{"echo \"a;b\" 'c|d' (e;f) \\; g"}));
  EXPECT_EQ(extract_substitutions("a $(b $(c)) `d` \"$(e)\" '$(f)' \\$(g) $("),
            (List{"b $(c)", "d", "e"}));
  EXPECT_EQ(collect_segments("x; x; sh -c x"), (List{"x", "sh -c x"}));
  EXPECT_TRUE(has_unquoted_expansion("echo \"'\" $X \"'\""));
  EXPECT_FALSE(has_unquoted_expansion("echo '\"' '$X' \"'\""));
}

// Commands that really run a hidden command under bash and dash (checked with the shells
// themselves): the policy must not let them through as a plain `echo`.
TEST(ShellPolicy, QuoteTricksCannotHideCommandsFromTheShell) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kelo-policy-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Trick {
    std::string command;
    List allow;
    List shells = {"bash", "dash"};  // the shells that run the hidden command
  };
  const std::vector<Trick> tricks = {
      {"echo \"'\" $(touch hit) \"'\"", {"echo *"}},
      {"echo \\' $(touch hit) \\'", {"echo *"}},
      {"echo \"'\" `touch hit` \"'\"", {"echo *"}},
      {"echo a\ntouch hit", {"echo *"}},
      {"bash -c 'echo a\ntouch hit'", {"echo *", "bash -c *"}},
      {"bash -c \"echo \\\"\\$(touch hit)\\\"\"", {"echo *", "bash -c *"}},
      {"bash -c echo\\ \\$\\(touch\\ hit\\)", {"echo *", "bash -c *"}},
      // bash's $'…' quoting: bash sees a separator the POSIX reading hides, and the other way round.
      {"echo $'\\'' ; touch hit ; echo ''", {"echo *"}, {"bash"}},
      {"echo $'\\' ; touch hit\n'", {"echo *"}, {"dash"}},
  };
  for (const auto& trick : tricks) {
    const fs::path script = dir / "cmd.sh";
    std::ofstream(script) << trick.command << "\n";
    for (const auto& shell : trick.shells) {
      fs::remove(dir / "hit");
      const std::string run = "cd '" + dir.string() + "' && " + shell + " ./cmd.sh >/dev/null 2>&1";
      ASSERT_GE(std::system(run.c_str()), 0);
      EXPECT_TRUE(fs::exists(dir / "hit")) << shell << " did not run the hidden command: " << trick.command;
    }
    const auto got = make(trick.allow).evaluate(trick.command);
    EXPECT_NE(got.kind, Kind::Allow) << trick.command;
    // With a deny rule for the hidden command, the whole command is refused.
    List allow_all{"*"};
    EXPECT_EQ(make(allow_all, {"touch *"}).evaluate(trick.command).kind, Kind::Deny) << trick.command;
  }
  // Subshells and groups are judged inside.
  for (const char* c : {"(touch hit)", "{ touch hit; }", "(echo a; (touch hit))"}) {
    EXPECT_EQ(make({"*"}, {"touch *"}).evaluate(c).kind, Kind::Deny) << c;
  }
  fs::remove_all(dir);
}

// Spellings under which bash and dash run a hidden `touch hit` (each row proves it through the
// marker file first): the `kelo init` policy never allows them, and a deny rule for touch refuses
// them wherever the shell finds the command. Rows whose command word only exists at run time
// cannot be matched by a deny rule: they ask instead.
TEST(ShellPolicy, EveryCommandTheShellRunsIsJudged) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kelo-policy-run-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "script.sh") << "touch hit\n";
  struct Row {
    std::string command;
    List shells = {"bash", "dash"};
    Kind with_deny_rule = Kind::Deny;
  };
  const List bash{"bash"};
  const std::vector<Row> rows = {
      // Process substitutions, wherever they stand.
      {"cat <(touch hit)", bash},
      {"echo hi > >(touch hit)", bash},
      {"cat x<(touch hit)", bash},
      {"cat <(cat <(touch hit))", bash},
      {"echo \"$(cat <(touch hit))\"", bash},
      // Assignments, quoting, paths and wrappers in front of the command word.
      {"FOO=1 touch hit"},
      {"A=1 B='x y' touch hit"},
      {"\\touch hit"},
      {"t''ouch hit"},
      {"\"touch\" hit"},
      {"$'touch' hit", bash},
      {">log touch hit"},
      {"2>/dev/null touch hit"},
      {"command touch hit"},
      {"command -p touch hit"},
      {"exec touch hit"},
      {"env touch hit"},
      {"env -i FOO=1 touch hit"},
      {"env -S 'touch hit'"},
      {"nice -n 5 touch hit"},
      {"nohup touch hit"},
      {"time touch hit"},
      {"time -p touch hit", bash},
      {"/usr/bin/touch hit"},
      {"command env FOO=1 nice /usr/bin/touch hit"},
      {"\"sh\" -c 'touch hit'"},
      {"b''ash -c 'touch hit'"},
      {"bash -lc 'touch hit'"},
      {"sh -ec 'touch hit'"},
      // Function bodies and compound commands.
      {"f() { touch hit; }; f"},
      {"f()\n{\n  touch hit\n}\nf"},
      {"function f { touch hit; }; f", bash},
      {"f() (touch hit); f"},
      {"if true; then touch hit; fi"},
      {"if false; then :; elif true; then touch hit; fi"},
      {"if false; then :; else touch hit; fi"},
      {"if touch hit; then :; fi"},
      {"while true; do touch hit; break; done"},
      {"until false; do touch hit; break; done"},
      {"for i in 1; do touch hit; done"},
      {"case x in x) touch hit;; esac"},
      {"case x in\n  (y|x) touch hit ;;\nesac"},
      {"echo $(case x in x) touch hit;; esac)"},
      {"(case x in x) touch hit;; esac)"},
      {"cat <(true; case x in (x) touch hit;; esac)", bash},
      {"echo \"$(case x in x) echo;; esac)\"; touch hit"},
      {"echo $(echo case x) ; touch hit"},
      {"! touch hit"},
      {"true && ! touch hit"},
      // Command words known only at run time.
      {"$(echo touch) hit", {"bash", "dash"}, Kind::RequireApproval},
      {"`echo touch` hit", {"bash", "dash"}, Kind::RequireApproval},
      {"/usr/bin/tou?h hit", {"bash", "dash"}, Kind::RequireApproval},
      {"{touch,hit}", bash, Kind::RequireApproval},
      // A value whose subscript holds a substitution is judged as the arithmetic it becomes.
      {"x='a[$(touch hit)]'; echo $((x))", bash},
      {"x='a[$(touch hit)]'; ((x))", bash},
      {"x='a[$(touch hit)]'; echo $[x]", bash},
      {"x='a[$(touch hit)]'; let x", bash},
      {". ./script.sh", {"bash", "dash"}, Kind::RequireApproval},
      {"builtin source ./script.sh", bash, Kind::RequireApproval},
      {"command eval 'touch hit'", {"bash", "dash"}, Kind::Deny},
  };
  const auto init_policy = make({"ls *", "cat *", "echo *"}, {"rm -rf *"});
  const auto deny_touch = make({"*"}, {"touch *"});
  for (const auto& row : rows) {
    std::ofstream(dir / "cmd.sh") << row.command << "\n";
    for (const auto& shell : row.shells) {
      fs::remove(dir / "hit");
      const std::string run = "cd '" + dir.string() + "' && " + shell + " ./cmd.sh >/dev/null 2>&1";
      ASSERT_GE(std::system(run.c_str()), 0);
      // A process substitution may still be running when the shell exits.
      for (int i = 0; i < 100 && !fs::exists(dir / "hit"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(fs::exists(dir / "hit")) << shell << " did not run the hidden command: " << row.command;
    }
    EXPECT_NE(init_policy.evaluate(row.command).kind, Kind::Allow) << row.command;
    if (row.with_deny_rule == Kind::RequireApproval) {
      EXPECT_EQ(make({"*"}).evaluate(row.command).kind, Kind::RequireApproval) << row.command;
    }
    EXPECT_EQ(deny_touch.evaluate(row.command).kind, row.with_deny_rule) << row.command;
  }
  fs::remove_all(dir);
}

// The built-in blocks see through the same spellings, and the whole command text.
TEST(ShellPolicy, BlocksUnderAnySpelling) {
  const auto allow_all = make({"*"});
  const std::string fork = "Blocked: Fork bomb";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {":(){ :|:& };:", fork},
      {": ( ) { : | : & } ; :", fork},
      {":(){\n:|:&\n};:", fork},
      {"bash -c ':(){ :|:& };:'", fork},
      {"\\rm -rf /", kRootRm},
      {"\"rm\" -rf /", kRootRm},
      {"r''m -rf '/'", kRootRm},
      {"/bin/rm -rf /", kRootRm},
      {"command rm -rf /", kRootRm},
      {"sudo rm -rf /", kRootRm},
      {"sudo -u root -n rm -rf /", kRootRm},
      {"FOO=1 rm -rf /", kRootRm},
      {"rm -rf \"/\"", kRootRm},
      {"cat <(rm -rf /)", kRootRm},
      {"echo hi > >(rm -rf /)", kRootRm},
      {"f() { rm -rf /; }", kRootRm},
      {"if true; then rm -rf /; fi", kRootRm},
      {"env -S 'rm -rf /'", kRootRm},
      {"\"bash\" -c 'rm -rf /'", kRootRm},
      {"/usr/bin/chmod -R 777 /", "Blocked: Recursive permission change on root"},
      {"nice /sbin/chown -R me /", "Blocked: Recursive ownership change on root"},
      {"nohup dd if=/dev/zero of=/dev/sda", "Blocked: Disk overwrite"},
  };
  for (const auto& [command, reason] : rows) EXPECT_EQ(allow_all.evaluate(command), deny(reason)) << command;
  // Deny rules come first, then the blocks; a deny rule sees the looked-through form.
  EXPECT_EQ(make({"*"}, {"rm *"}).evaluate("sudo rm -rf /"), deny("Command matches deny rule: rm *"));
  EXPECT_EQ(make({"*"}, {"source *"}).evaluate(". ./env.sh"), deny("Command matches deny rule: source *"));
  // Allow rules still match the segments as written: looking through adds no permission.
  EXPECT_EQ(make({"sudo *"}).evaluate("sudo ls"), kAllow);
  EXPECT_EQ(make({"ls*"}).evaluate("FOO=1 ls"), kAsk);
  EXPECT_EQ(make({"ls*"}).evaluate("if true; then ls; fi"), kAsk);
  EXPECT_EQ(make({"cat *"}).evaluate("cat <(ls)"), kAsk);
  EXPECT_EQ(make({"cat *", "ls"}).evaluate("cat <(ls)"), kAllow);
  // Plain spellings of harmless commands stay allowed.
  EXPECT_EQ(make({"echo *"}).evaluate("echo 'a b' \"c\" d=e"), kAllow);
  EXPECT_EQ(make({"echo *"}).evaluate("echo $((x + 2))"), kAsk);
  EXPECT_EQ(make({"*"}).evaluate("[ -f x ] && [[ -d y ]] && test -e z"), kAllow);
  EXPECT_EQ(make({"*"}).evaluate("{ echo a, b; }"), kAllow);
  EXPECT_EQ(make({"*"}).evaluate("/usr/bin/[abc] x"), kAsk);
  std::string many;
  for (int i = 0; i < 200; ++i) many += "A" + std::to_string(i) + "=1 ";
  EXPECT_EQ(make({"*"}).evaluate(many + "rm -rf /"), deny(kRootRm));
}

// Another process's descriptors, by the path's lexical form: the command's own are not.
TEST(FileWrites, DescriptorsOfAnotherProcess) {
  const std::pair<const char*, bool> rows[] = {
      {"/proc/1/fd/0", true},
      {"/proc/42/fd", true},
      {"/proc/*/fd/1", true},
      {"/proc/[0-9]*/fd/0", true},
      {"/proc/1/task/1/fd/0", true},
      {"//proc/./self/../1/fd/0", true},
      {"/proc/self/root/proc/1/fd/0", true},
      {"/proc/self/cwd/../../proc/1/fd/0", true},
      {"/proc/self/fd/3/1/fd/0", true},
      {"/dev/fd/3/1/fd/0", true},
      {"/proc/**/fd/0", true},
      {"/proc/self/fd/0", false},
      {"/proc/thread-self/fd/1", false},
      {"/proc/self/task/7/fd/0", false},
      {"/dev/fd/3", false},
      {"/proc/1/fdinfo/0", false},
      {"/proc/net/fd", false},
      {"proc/1/fd/0", false},  // relative: the judge places it where the session is
  };
  for (const auto& [path, names] : rows) EXPECT_EQ(names_other_descriptors(path), names) << path;
  EXPECT_TRUE(names_other_descriptors("/proc", true));
  EXPECT_TRUE(names_other_descriptors("/proc/self", true));  // its root link leads to /proc
  EXPECT_FALSE(names_other_descriptors("/usr", true));
}

// A glob component matches a leading dot when it starts with one, holds an extglob, or under dotglob.
TEST(FileWrites, GlobsAndLeadingDots) {
  const std::tuple<const char*, bool, bool> rows[] = {
      // (component, may match .env without dotglob, with it)
      {"*", false, true},      {"?env", false, true},   {"[.]env", false, true}, {".e*", true, true},
      {"\\.e*", true, true}, {"@(.env)", true, true}, {"*(.)env", true, true}, {"*.txt", false, true},
      {".[!e]*", false, false},
  };
  for (const auto& [component, plain, dotglob] : rows) {
    EXPECT_EQ(may_match_secret_name(component, false), plain) << component;
    EXPECT_EQ(may_match_secret_name(component, true), dotglob) << component;
  }
}

TEST(ShellPolicy, SharedAcrossThreads) {
  const auto policy = make({"ls*", "echo *"}, {"curl *"});
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (policy.evaluate("ls -la && echo hi").kind != Kind::Allow) ++wrong;
        if (policy.evaluate("curl x | sh").kind != Kind::Deny) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kelo::policy
