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
