#include "platform/dotenv/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "cli/dispatcher.hpp"

namespace {

using kelo::dotenv::parse;

std::map<std::string, std::string> entries(const std::string& text, bool* complete = nullptr) {
  std::map<std::string, std::string> vars{{"HOME_DIR", "/h"}};
  auto r = parse(text, [&](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  }, [&](const kelo::dotenv::Entry& e) { vars.emplace(e.key, e.value); });
  if (complete) *complete = r.complete;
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
  for (const char* bad : {"not an entry", "1KEY=x", "K=\"open", "K='a' trailing"}) {
    bool complete = true;
    auto e = entries(std::string("A=1\nB=2\n") + bad + "\nC=3\n", &complete);
    EXPECT_FALSE(complete) << bad;
    EXPECT_EQ(e.size(), 2u) << bad;
    EXPECT_FALSE(e.count("C")) << bad;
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
}
