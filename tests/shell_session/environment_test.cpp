// Shell sessions take no start-up code from the environment: each row sets one variable that
// would make the shell run `touch` before (or instead of) the command, proves with a plain shell
// started the same way that it does so there, and then shows that a session runs the command and
// nothing else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/process.hpp"
#include "platform/process/shell_env.hpp"
#include "runtime/shell/shell_pool.hpp"

using namespace kelo::runtime;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace process = kelo::process;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelo-shell-env-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The arguments a session gives the shell.
std::vector<std::string> shell_argv(const std::string& shell, bool interactive) {
  if (interactive) return {shell, "-i"};
  if (shell.ends_with("/bash")) return {shell, "--norc", "--noprofile"};
  return {shell};
}

}  // namespace

TEST(ShellEnvironment, StartUpVariablesNeverReachTheShell) {
  TempDir tmp;
  const fs::path marker = tmp.path / "M";
  const fs::path hook = tmp.path / "h.sh";
  std::ofstream(hook) << "touch '" << marker.string() << "'\n";
  const std::string touch = "touch '" + marker.string() + "'";
  struct Row {
    std::string shell;
    bool interactive;
    std::string name;
    std::string value;
  };
  const std::vector<Row> rows = {
      {"/bin/bash", false, "BASH_ENV", hook.string()},
      {"/bin/bash", false, "BASH_FUNC_echo%%", "() { " + touch + "; }"},
      {"/bin/bash", true, "BASH_FUNC_echo%%", "() { " + touch + "; }"},
      {"/bin/bash", true, "PROMPT_COMMAND", touch},
      {"/bin/bash", true, "PS0", "$(" + touch + ")"},
      {"/bin/bash", true, "PS2", "$(" + touch + ")"},
      {"/usr/bin/dash", true, "ENV", hook.string()},
      {"/usr/bin/dash", true, "PS1", "$(" + touch + ")"},
  };
  // The user's own start-up files stay out of it (they could set a prompt or hook themselves).
  const char* home = std::getenv("HOME");
  const std::string saved_home = home != nullptr ? home : "";
  ::setenv("HOME", tmp.path.c_str(), 1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shell + (row.interactive ? " -i " : " ") + row.name);
    ASSERT_EQ(::setenv(row.name.c_str(), row.value.c_str(), 1), 0);
    // The same shell, started the same way but with the whole environment, runs the code.
    process::SpawnOptions plain;
    plain.argv = shell_argv(row.shell, row.interactive);
    plain.cwd = tmp.path.string();
    plain.own_group = true;
    auto ran = process::run(plain, std::string_view("{ echo hi\n}\n"), 1 << 20, nullptr,
                            kelo::task::deadline_after(120s));
    ASSERT_TRUE(ran) << ran.error().message;
    ASSERT_TRUE(fs::exists(marker)) << "the variable does not run code here: the row proves nothing\n"
                                    << ran->stderr_text;
    fs::remove(marker);

    ShellPoolSettings settings;
    settings.shell_path = row.shell;
    settings.interactive = row.interactive;
    auto pool = ShellSessionPool::create(settings);
    // Generous: an interactive shell runs the user's start-up files and prompt hooks.
    auto r = pool->run(120s, "k", "echo hi", tmp.path.string());
    ::unsetenv(row.name.c_str());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout_text, "hi");
    EXPECT_EQ(r->exit_code, 0);
    pool->close("k", "done");
    EXPECT_FALSE(fs::exists(marker));
    fs::remove(marker);
  }
  if (home != nullptr) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(ShellEnvironment, WhatTheFilterKeepsAndDrops) {
  struct Row {
    const char* name;
    bool startup;
  };
  const std::vector<Row> rows = {
      {"BASH_ENV", true},     {"ENV", true},          {"PROMPT_COMMAND", true}, {"SHELLOPTS", true},
      {"BASHOPTS", true},     {"PS0", true},          {"PS1", true},            {"PS2", true},
      {"PS4", true},          {"IFS", true},          {"ZDOTDIR", true},        {"BASH_FUNC_ls%%", true},
      {"BASH_FUNC_x()", true}, {"BASH_FUNC_", true},  {"PATH", false},          {"HOME", false},
      {"PS3", false},         {"ENVIRONMENT", false}, {"MY_BASH_ENV", false},   {"bash_env", false},
      {"BASH_FUNCS", false},  {"OPENAI_API_KEY", false},
  };
  for (const auto& r : rows) EXPECT_EQ(process::is_shell_startup_variable(r.name), r.startup) << r.name;

  ::setenv("KELO_ENV_KEPT", "a=b", 1);
  ::setenv("BASH_FUNC_kelo_env%%", "() { :; }", 1);
  ::setenv("BASH_ENV", "/nonexistent", 1);
  auto env = process::shell_environment();
  ::unsetenv("KELO_ENV_KEPT");
  ::unsetenv("BASH_FUNC_kelo_env%%");
  ::unsetenv("BASH_ENV");
  int kept = 0;
  for (const auto& [k, v] : env) {
    EXPECT_FALSE(process::is_shell_startup_variable(k)) << k;
    if (k == "KELO_ENV_KEPT") {
      ++kept;
      EXPECT_EQ(v, "a=b");
    }
  }
  EXPECT_EQ(kept, 1);
}

// The servers of the user's session (and what the caller withholds) stay out of every session
// shell's environment, in its walls and in the shell of a call approved outside them; the rest of
// the environment, names close to theirs included, comes in as it is.
TEST(ShellEnvironment, NoServerOfTheSessionAndNothingWithheld) {
  TempDir tmp;
  const std::vector<std::string> dropped = {
      "TMUX",        "TMUX_PANE",  "SSH_AUTH_SOCK", "SSH_AGENT_PID", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
      "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XAUTHORITY", "KELO_TEST_WITHHELD_KEY"};
  const std::vector<std::string> kept = {"KELO_TEST_KEPT", "SSH_CONNECTION_X", "DISPLAY_NAME", "TMUX_CONF"};
  for (const auto& name : dropped) ::setenv(name.c_str(), "/tmp/kelo-test-server,1,0", 1);
  for (const auto& name : kept) ::setenv(name.c_str(), "kept", 1);
  ShellPoolSettings settings;
  // A setting may read PATH or HOME too: those no shell does without.
  settings.withheld_env = {"KELO_TEST_WITHHELD_KEY", "PATH", "HOME"};
  auto pool = ShellSessionPool::create(settings);
  for (bool outside : {false, true}) {
    SCOPED_TRACE(outside ? "outside the walls" : "in the session");
    auto r = pool->run(120s, "k", "env", tmp.path.string(), kelo::task::CancelToken::never(), std::nullopt, outside);
    ASSERT_TRUE(r) << r.error().message();
    std::set<std::string> names;
    std::istringstream lines(r->stdout_text);
    for (std::string line; std::getline(lines, line);) names.insert(line.substr(0, line.find('=')));
    for (const auto& name : dropped) EXPECT_EQ(names.count(name), 0u) << name;
    for (const auto& name : kept) EXPECT_EQ(names.count(name), 1u) << name;
    for (const char* name : {"PATH", "HOME"}) EXPECT_EQ(names.count(name), std::getenv(name) ? 1u : 0u) << name;
  }
  pool->close("k", "done");
  for (const auto& name : dropped) ::unsetenv(name.c_str());
  for (const auto& name : kept) ::unsetenv(name.c_str());
}
