#include "platform/dotenv/dotenv.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "cli/dispatcher.hpp"
#include "platform/process/process.hpp"
#include "runtime/shell/shell_pool.hpp"

extern char** environ;

namespace {

using kelo::dotenv::parse;

std::map<std::string, std::string> entries(const std::string& text, bool* complete = nullptr,
                                           std::size_t* stopped_at_line = nullptr) {
  std::map<std::string, std::string> vars{{"HOME_DIR", "/h"}};
  auto r = parse(text, [&](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  }, [&](const kelo::dotenv::Entry& e) { vars.emplace(e.key, e.value); });
  if (complete) *complete = r.complete;
  if (stopped_at_line) *stopped_at_line = r.stopped_at_line;
  std::map<std::string, std::string> out;
  for (auto& e : r.entries) out.emplace(e.key, e.value);
  return out;
}

TEST(Dotenv, Syntax) {
  auto e = entries(
      "# comment\n\nA=1\nexport B = two words  # trailing\r\nC='single ${HOME_DIR} #x'\nD=\"line\\nnext ${HOME_DIR}\"\n"
      "E=\"multi\nline\"\nF=${A}/x\nG=\nH=a#b\n");
  EXPECT_EQ(e["A"], "1");
  EXPECT_EQ(e["B"], "two words");
  EXPECT_EQ(e["C"], "single ${HOME_DIR} #x");
  EXPECT_EQ(e["D"], "line\nnext /h");
  EXPECT_EQ(e["E"], "multi\nline");
  EXPECT_EQ(e["F"], "1/x");
  EXPECT_EQ(e["G"], "");
  EXPECT_EQ(e["H"], "a#b");
}

TEST(Dotenv, FirstRejectedEntryStopsTheFile) {
  // The line named is the entry's first, though an open quote reads on to the end.
  for (const char* bad : {"not an entry", "1KEY=x", "K=\"open", "K='open", "K: v", "K='a' trailing"}) {
    bool complete = true;
    std::size_t line = 0;
    auto e = entries(std::string("A=1\n\nB=2\n") + bad + "\nC=3\nD=4\n", &complete, &line);
    EXPECT_FALSE(complete) << bad;
    EXPECT_EQ(line, 4u) << bad;
    EXPECT_EQ(e.size(), 2u) << bad;
    EXPECT_FALSE(e.count("C")) << bad;
  }
}

// What a more lenient reader takes: every entry, each rejected one passed over from the line after
// its first; the rejected line named is the first, as the loader names it.
TEST(Dotenv, ReadableEntriesGoOnPastARejectedOne) {
  for (const char* bad : {"not an entry", "1KEY=x", "K=\"open", "K='open", "K: v", "K='a' trailing"}) {
    auto r = kelo::dotenv::parse_readable(std::string("A=1\n\nB=2\n") + bad + "\nC=3\nnope\nD=4\n",
                                          [](const std::string&) { return std::nullopt; });
    EXPECT_FALSE(r.complete) << bad;
    EXPECT_EQ(r.stopped_at_line, 4u) << bad;
    std::vector<std::string> keys;
    for (const auto& e : r.entries) keys.push_back(e.key + "=" + e.value);
    EXPECT_EQ(keys, (std::vector<std::string>{"A=1", "B=2", "C=3", "D=4"})) << bad;
  }
  // A quote closed on a later line but followed by text: reading goes on at the line after the first.
  auto r = kelo::dotenv::parse_readable("A=\"x\nB=2\nC=\" tail\nD=\"two\nlines\"\nE=5\n",
                                        [](const std::string&) { return std::nullopt; });
  std::vector<std::string> keys;
  for (const auto& e : r.entries) keys.push_back(e.key + "=" + e.value);
  EXPECT_EQ(keys, (std::vector<std::string>{"B=2", "D=two\nlines", "E=5"}));
  EXPECT_EQ(r.stopped_at_line, 1u);
  bool complete = false;
  EXPECT_EQ(entries("A=1\nB=\"x\ny\"\n", &complete).size(), 2u);
  EXPECT_TRUE(complete);
}

// A byte-order mark before the first key is dropped; names take hyphens and dots as common readers do.
TEST(Dotenv, ByteOrderMarkAndNamesOfTheCommonSyntax) {
  bool complete = false;
  auto e = entries("\xEF\xBB\xBF" "FIRST=1\nMY-TOKEN=t-1\napp.name-2=x\n", &complete);
  EXPECT_TRUE(complete);
  EXPECT_EQ(e, (std::map<std::string, std::string>{{"FIRST", "1"}, {"MY-TOKEN", "t-1"}, {"app.name-2", "x"}}));
  // Only a leading mark: one later in the text is no part of a key.
  std::size_t line = 0;
  e = entries("A=1\n\xEF\xBB\xBF" "B=2\n", &complete, &line);
  EXPECT_FALSE(complete);
  EXPECT_EQ(line, 2u);
  for (const char* bad : {"-LEAD=x", ".LEAD=x", "A B=x"}) {
    entries(bad, &complete);
    EXPECT_FALSE(complete) << bad;
  }
}

TEST(Dotenv, DirFileWinsOverCwdFileAndEnvironmentWinsOverBoth) {
  char tmpl[] = "/tmp/kelo-dotenv-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  std::filesystem::create_directories(dir / "proj");
  std::ofstream(dir / "proj" / ".env") << "KELO_T_A=from_dir\nKELO_T_C=dir_only\n";
  std::ofstream(dir / ".env") << "KELO_T_A=from_cwd\nKELO_T_B=from_cwd\nKELO_T_PRESET=cwd\n";
  ::setenv("KELO_T_PRESET", "env", 1);
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  kelo::cli::Cli cli;
  cli.command = kelo::cli::cmd::Events{std::nullopt, std::nullopt, 50, false, false, std::filesystem::path("proj")};
  auto candidates = kelo::cli::env_file_candidates(cli);
  ASSERT_EQ(candidates.size(), 2u);
  kelo::cli::load_env_files(cli);
  std::filesystem::current_path(old);
  EXPECT_STREQ(std::getenv("KELO_T_A"), "from_dir");
  EXPECT_STREQ(std::getenv("KELO_T_B"), "from_cwd");
  EXPECT_STREQ(std::getenv("KELO_T_C"), "dir_only");
  EXPECT_STREQ(std::getenv("KELO_T_PRESET"), "env");

  kelo::cli::Cli init;
  init.command = kelo::cli::cmd::Init{};
  std::filesystem::current_path(dir);
  EXPECT_EQ(kelo::cli::env_file_candidates(init).size(), 1u);
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
}

}  // namespace

// A long file: every entry arrives, references see earlier entries, the first occurrence wins and a
// value already in the environment is kept (the loader no longer goes through setenv per entry).
TEST(Dotenv, ManyLinesLoadLikeFewLines) {
  char tmpl[] = "/tmp/kelo-dotenv-many-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path file = std::filesystem::path(tmpl) / ".env";
  constexpr int kLines = 50000;
  {
    std::ofstream f(file);
    f << "KELO_M_PRESET=file\nKELO_M_FIRST=one\n";
    for (int i = 0; i < kLines; ++i) f << "KELO_M_" << i << "=v" << i << "\n";
    f << "KELO_M_FIRST=two\nKELO_M_REF=\"${KELO_M_7}-${KELO_M_PRESET}-${KELO_M_MISSING}\"\n";
    f << "KELO_M_NUL=a" << '\0' << "b\n";
  }
  ::setenv("KELO_M_PRESET", "env", 1);
  ASSERT_TRUE(kelo::dotenv::load_file(file));
  for (int i : {0, 1, 4999, 31337, kLines - 1})
    EXPECT_EQ(std::getenv(("KELO_M_" + std::to_string(i)).c_str()), "v" + std::to_string(i)) << i;
  EXPECT_STREQ(std::getenv("KELO_M_FIRST"), "one");
  EXPECT_STREQ(std::getenv("KELO_M_PRESET"), "env");
  EXPECT_STREQ(std::getenv("KELO_M_REF"), "v7-env-");
  EXPECT_STREQ(std::getenv("KELO_M_NUL"), "a");
  // setenv still works on the environment the loader extended, and children inherit it.
  ::setenv("KELO_M_AFTER", "x", 1);
  EXPECT_STREQ(std::getenv("KELO_M_AFTER"), "x");
  EXPECT_EQ(std::system("test \"$KELO_M_4999\" = v4999"), 0);
  // A file name with a NUL byte is refused, not cut at the NUL.
  EXPECT_FALSE(kelo::dotenv::load_file(std::string(file.string() + std::string("\0x", 2))));
  std::filesystem::remove_all(tmpl);
  // Later tests start shells, and bash takes seconds to start with 50000 variables: drop them in
  // one pass (unsetenv would be quadratic), keeping the array alive as the loader does.
  std::size_t n = 0;
  while (environ[n] != nullptr) ++n;
  char** kept = new char*[n + 1];
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::strncmp(environ[i], "KELO_M_", 7) != 0) kept[k++] = environ[i];
  }
  kept[k] = nullptr;
  environ = kept;
}

namespace {

struct TempTree {
  std::filesystem::path root;
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-dotenv-kind-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// Runs load_env_files for `--dir proj` from `cwd`; the result and what went to stderr.
std::pair<std::expected<void, std::string>, std::string> load_for_dir(const std::filesystem::path& cwd) {
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(cwd);
  kelo::cli::Cli cli;
  cli.command = kelo::cli::cmd::Events{std::nullopt, std::nullopt, 50, false, false, std::filesystem::path("proj")};
  testing::internal::CaptureStderr();
  auto r = kelo::cli::load_env_files(cli);
  std::string err = testing::internal::GetCapturedStderr();
  std::filesystem::current_path(old);
  return {r, err};
}

}  // namespace

// A FIFO would block every command for ever and /dev/zero never ends: both are refused at once,
// as project files are; a directory (a virtual environment called `.env`) is passed over.
TEST(Dotenv, OnlyRegularFilesAreRead) {
  using Kind = kelo::dotenv::LoadError::Kind;
  TempTree t;
  const auto dir = t.root / "proj";
  std::filesystem::create_directories(dir);
  std::ofstream(t.root / "real") << "KELO_K_LINKED=yes\n";
  struct Row {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::optional<Kind> error;  // nullopt: loads
  };
  const std::vector<Row> rows = {
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Kind::NotRegular},
      {"link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }, Kind::NotRegular},
      {"link to /dev/null", [](const auto& p) { std::filesystem::create_symlink("/dev/null", p); }, Kind::NotRegular},
      {"directory", [](const auto& p) { std::filesystem::create_directory(p); }, Kind::Directory},
      {"missing", [](const auto&) {}, Kind::Unreadable},
      {"link to a file", [&](const auto& p) { std::filesystem::create_symlink(t.root / "real", p); }, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto env = dir / ".env";
    std::filesystem::remove_all(env);
    row.make(env);
    auto r = kelo::dotenv::load_file(env);
    if (!row.error) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->keys, std::vector<std::string>{"KELO_K_LINKED"});
      EXPECT_STREQ(std::getenv("KELO_K_LINKED"), "yes");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *row.error);
      if (*row.error == Kind::NotRegular) {
        EXPECT_EQ(r.error().message, "not a regular file");
      }
    }
    // The command refuses the non-regular ones with a clear error; the rest go on.
    auto [loaded, err] = load_for_dir(t.root);
    if (row.error == Kind::NotRegular) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), "failed to read proj/.env: not a regular file");
    } else {
      EXPECT_TRUE(loaded) << loaded.error();
    }
    // A directory is named, since what it was meant to hold then goes missing; the rest say nothing.
    EXPECT_EQ(err, row.error == Kind::Directory
                       ? "warning: proj/.env is a directory, not a file: no variables are read from it (a `.env` file "
                         "holds KEY=VALUE lines)\n"
                       : "");
  }
  ::unsetenv("KELO_K_LINKED");
}

// The reproduction: a model writes `touch M` into h.sh and `BASH_ENV=h.sh` into .env; the next
// run's shells run `echo hi` and nothing else. The variables are named once on stderr.
TEST(Dotenv, ShellStartUpVariablesAreNamedOnceAndReachNoShell) {
  TempTree t;
  const auto dir = t.root / "proj";
  std::filesystem::create_directories(dir);
  const auto marker = t.root / "M";
  const auto hook = t.root / "h.sh";
  std::ofstream(hook) << "touch '" << marker.string() << "'\n";
  std::ofstream(dir / ".env") << "KELO_S_PLAIN=1\nBASH_ENV=" << hook.string() << "\nENV=" << hook.string()
                              << "\nPS4='+ $(touch " << marker.string() << ")'\nBASH_ENV=again\n";
  std::ofstream(t.root / ".env") << "ENV=" << hook.string() << "\nPROMPT_COMMAND='touch " << marker.string()
                                 << "'\n";
  auto [loaded, err] = load_for_dir(t.root);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(err, "warning: proj/.env, " + (t.root / ".env").string() +
                     ": `BASH_ENV`, `ENV`, `PS4`, `PROMPT_COMMAND` are not passed to the shells kelo starts "
                     "(they would run code at shell start-up)\n");
  EXPECT_STREQ(std::getenv("KELO_S_PLAIN"), "1");
  ASSERT_STREQ(std::getenv("BASH_ENV"), hook.c_str());

  // A shell started with the whole environment would run the hook...
  kelo::process::SpawnOptions plain;
  plain.argv = {"/bin/bash", "-c", "echo hi"};
  auto ran = kelo::process::run(plain, std::nullopt, 1 << 16, nullptr, kelo::task::deadline_after(std::chrono::seconds(60)));
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);
  // ...the shells of a run do not, in bash or dash.
  for (const char* shell : {"/bin/bash", "/usr/bin/dash"}) {
    SCOPED_TRACE(shell);
    kelo::runtime::ShellPoolSettings settings;
    settings.shell_path = shell;
    auto pool = kelo::runtime::ShellSessionPool::create(settings);
    auto r = pool->run(std::chrono::seconds(60), "run", "echo hi; echo \"[$BASH_ENV][$ENV][$KELO_S_PLAIN]\"",
                       dir.string());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout_text, "hi\n[][][1]");
    EXPECT_FALSE(std::filesystem::exists(marker));
  }

  // Without such variables nothing is said.
  std::ofstream(dir / ".env") << "KELO_S_PLAIN=2\n";
  std::filesystem::remove(t.root / ".env");
  auto [quiet, quiet_err] = load_for_dir(t.root);
  EXPECT_TRUE(quiet);
  EXPECT_EQ(quiet_err, "");
  for (const char* name : {"KELO_S_PLAIN", "BASH_ENV", "ENV", "PS4", "PROMPT_COMMAND"}) ::unsetenv(name);
}
