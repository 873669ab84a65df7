#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/shell/shell_session.hpp"

using namespace kelo::runtime;
using namespace std::chrono_literals;

namespace {

ShellOutput run(ShellSession& s, const std::string& command) {
  static int n = 0;
  const std::string id = "00000000-0000-4000-9000-" + std::to_string(100000000000 + ++n);
  const FrameMarkers markers = FrameMarkers::of("s" + id, id);
  EXPECT_TRUE(s.write_framed_command(command, markers));
  SentinelRead state(markers);
  ShellOutput out;
  auto r = s.read_until_sentinel(state, kelo::task::deadline_after(120s), out);
  EXPECT_TRUE(r && *r == ReadStatus::Complete) << command;
  return out;
}

ShellSession start(const std::string& shell) {
  auto s = ShellSession::spawn("k", std::filesystem::temp_directory_path().string(), shell, false);
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

}  // namespace

// One bash session, command after command: what each leaves defined, while its output, status and
// the shell itself stay as they were without the report.
TEST(Definitions, BashReportsWhatEachCommandLeft) {
  ShellSession s = start("/bin/bash");
  EXPECT_TRUE(s.reports());
  EXPECT_EQ(s.definitions(), ShellDefinitions{.known = true});
  struct Step {
    std::string command;
    std::string out;
    int32_t code;
    ShellDefinitions want;
  };
  ShellDefinitions d{.known = true};
  std::vector<Step> steps;
  steps.push_back({"printf 'a\\n@t\\ndeclare -f x\\n'; false", "a\n@t\ndeclare -f x", 1, d});
  d.functions = {"up"};
  steps.push_back({"up() { cd ..; }", "", 0, d});
  d.functions = {"ls", "up"};
  steps.push_back({"function ls { builtin cd ..; }; declare -fx ls", "", 0, d});
  d.traps = {"DEBUG", "ERR"};
  steps.push_back({"trap 'cd ..\necho x' ERR; trap ': DEBUG' DEBUG", "", 0, d});
  // Traps on signals run code too (a child's exit is enough for CHLD), and EXIT's when the session
  // ends; an ignored signal runs nothing.
  d.traps = {"EXIT", "SIGCHLD", "SIGRTMIN+1"};
  steps.push_back({"trap - ERR DEBUG; trap '' USR1; trap 'cd ..' CHLD; trap 'echo bye' EXIT; trap : RTMIN+1", "", 0, d});
  d.traps = {};
  d.autocd = true;
  d.cdable_vars = true;
  steps.push_back({"trap - CHLD EXIT RTMIN+1; shopt -s autocd cdable_vars", "", 0, d});
  d.expand_aliases = true;
  d.aliases = {"ll", "m"};
  steps.push_back({"shopt -s expand_aliases; alias ll='ls\n-l' m=x", "", 0, d});
  d.prompt_command = true;
  steps.push_back({"PROMPT_COMMAND=(': x')", "", 0, d});
  // Globs that match dotfiles: dotglob, or GLOBIGNORE set.
  d.dotglob = true;
  steps.push_back({"shopt -s dotglob", "", 0, d});
  d.dotglob = false;
  steps.push_back({"shopt -u dotglob", "", 0, d});
  d.dotglob = true;
  steps.push_back({"GLOBIGNORE=x.txt", "", 0, d});
  d.dotglob = false;
  steps.push_back({"unset GLOBIGNORE", "", 0, d});
  // errexit and xtrace: the report neither ends the shell nor reads its own trace.
  steps.push_back({"set -ex; echo on", "on", 0, d});
  steps.push_back({"set +ex; echo alive", "alive", 0, d});
  // POSIX mode lists every signal among the traps, those at their default too: none of them is one.
  // Leaving it, bash turns alias expansion off.
  steps.push_back({"set -o posix; echo posix", "posix", 0, d});
  d.expand_aliases = false;
  steps.push_back({"set +o posix", "", 0, d});
  // A builtin the report needs is disabled: nothing can be told.
  steps.push_back({"enable -n declare", "", 0, ShellDefinitions{}});
  for (const auto& step : steps) {
    const ShellOutput out = run(s, step.command);
    EXPECT_EQ(out.stdout_text, step.out) << step.command;
    EXPECT_EQ(out.exit_code, step.code) << step.command;
    EXPECT_EQ(s.definitions(), step.want) << step.command;
  }
}

// Shells that cannot list their functions: unknown after their first command.
TEST(Definitions, OtherShellsCannotTell) {
  for (const std::string& shell : std::vector<std::string>{"/bin/sh", "/bin/dash"}) {
    if (!std::filesystem::exists(shell)) continue;
    ShellSession s = start(shell);
    EXPECT_FALSE(s.reports());
    EXPECT_TRUE(s.definitions().known);
    EXPECT_EQ(run(s, "echo hi").stdout_text, "hi");
    EXPECT_FALSE(s.definitions().known) << shell;
  }
}

// Before its first report, a shell's globs match dotfiles unless kelo started it without start-up files.
TEST(Definitions, AFreshShellGlobsAsStarted) {
  const std::tuple<std::string, bool, bool> rows[] = {
      {"/bin/bash", false, false}, {"/bin/bash", true, true},  {"/bin/sh", false, false},
      {"/bin/dash", true, false},  {"/usr/bin/zsh", false, true}, {"/bin/ksh", false, true},
  };
  for (const auto& [shell, interactive, dotglob] : rows) {
    EXPECT_EQ(fresh_definitions(shell, interactive), (ShellDefinitions{.known = true, .dotglob = dotglob}))
        << shell << (interactive ? " -i" : "");
  }
}

// An interactive bash runs the user's ~/.bashrc, which may turn dotglob on before any report.
TEST(Definitions, AnInteractiveBashGlobsAsItsStartUpFilesSay) {
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("kelo-defs-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  const char* saved = std::getenv("HOME");
  const std::string saved_home = saved != nullptr ? saved : "";
  ::setenv("HOME", home.c_str(), 1);
  for (const bool rc : {true, false}) {
    if (rc) std::ofstream(home / ".bashrc") << "shopt -s dotglob\n";
    auto s = ShellSession::spawn("k", home.string(), "/bin/bash", true);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(s->definitions().dotglob);  // not told yet
    run(*s, "true");
    EXPECT_EQ(s->definitions().dotglob, rc);
    std::filesystem::remove(home / ".bashrc");
  }
  if (saved != nullptr) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  std::filesystem::remove_all(home);
}

TEST(Definitions, GarbledReportsAreUnknown) {
  const std::string options =
      "shopt -u autocd\nshopt -u cdable_vars\nshopt -u expand_aliases\nshopt -u dotglob\n@a\n";
  const std::string tail = "@t\n@o\n" + options;
  EXPECT_EQ(parse_definitions_report("declare -f f\n" + tail + "@p\n"),
            (ShellDefinitions{.known = true, .functions = {"f"}}));
  // An ignored signal is no trap; one with code is, even when its name cannot be read.
  const std::string opts = options + "@p\n";
  EXPECT_EQ(parse_definitions_report("@t\ntrap -- '' SIGPIPE\n@o\n" + opts), (ShellDefinitions{.known = true}));
  EXPECT_EQ(parse_definitions_report("@t\ntrap -- 'a\nb\n@o\n" + opts),
            (ShellDefinitions{.known = true, .traps = {"DEBUG"}}));
  EXPECT_EQ(parse_definitions_report("@t\ntrap -- 'x'\\'''\n' SIGUSR1\n@o\n" + opts),
            (ShellDefinitions{.known = true, .traps = {"SIGUSR1"}}));
  for (const std::string& bad : std::vector<std::string>{std::string(), "declare -f f\n" + tail, "f\n" + tail + "@p\n",
                                "@!\n" + tail + "@p\n", tail + "@!\n@p\n", tail + "@p2\n",
                                "@t\n@o\nshopt -u autocd\n@a\n@p\n", "@t\n@o\nshopt -s other\n@a\n@p\n",
                                "@t\n@o\nshopt -u autocd\nshopt -u cdable_vars\nshopt -u expand_aliases\n@a\n@p\n",
                                "declare -f \n" + tail + "@p\n"}) {
    EXPECT_FALSE(parse_definitions_report(bad).known) << bad;
  }
}
