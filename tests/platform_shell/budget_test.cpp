// The reader's budget: hostile sizes are given up at a fixed limit, with the limit named, and
// nothing of a reading given up is kept; texts at the limits are read as usual.
#include <gtest/gtest.h>

#include <string>

#include "platform/shell/syntax.hpp"

namespace kelo::shell {
namespace {

// Gives n copies of piece back to back, so the texts below land exactly on their limits or just
// past them.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// One over-budget text, named for failure messages, together with the limit its parse must report.
struct Row {
  std::string name;
  std::string text;
  Limit limit;
};

// Each text goes one past its limit. With the leading "echo " the first text is five bytes over
// kMaxTextBytes. The pipeline has kMaxCommands + 1 commands. The "words" row has kMaxPieces + 1
// words, counting echo.
TEST(ShellReaderBudget, EachLimitIsNamedAndNothingIsKeptPastIt) {
  const std::vector<Row> rows = {
      {"bytes", "echo " + std::string(kMaxTextBytes, 'a'), Limit::Bytes},
      {"commands in a pipeline", repeat("echo x | ", kMaxCommands) + "echo x", Limit::Commands},
      {"commands in a list", repeat("a;", kMaxCommands + 1), Limit::Commands},
      {"commands in backquotes", "echo `" + repeat("a;", kMaxCommands + 1) + "`", Limit::Commands},
      {"commands in nested substitutions", repeat("$(a;", 10) + repeat("a;", kMaxCommands), Limit::Commands},
      {"words", "echo " + repeat("a ", kMaxPieces), Limit::Pieces},
      {"expansions in one word", "echo " + repeat("$a", kMaxPieces), Limit::Pieces},
      {"expansions in a here-document", "cat <<E\n" + repeat("$a-", kMaxPieces) + "\nE\n", Limit::Pieces},
      {"quotes", "echo " + repeat("'a'\"b\"", kMaxPieces / 2), Limit::Pieces},
  };
  for (const Row& r : rows) {
    // Both dialects must stop at the same limit.
    for (Dialect d : {Dialect::Posix, Dialect::Bash}) {
      const Parse p = parse(r.text, d);
      EXPECT_EQ(p.limit, r.limit) << r.name;
      EXPECT_TRUE(p.too_deep) << r.name;
      // A reading given up on a count or size limit keeps nothing except the named limit and
      // too_deep.
      EXPECT_TRUE(p.program.pipelines.empty()) << r.name;
      EXPECT_TRUE(p.tokens.empty()) << r.name;
      EXPECT_TRUE(p.heredocs.empty()) << r.name;
      EXPECT_TRUE(p.errors.empty()) << r.name;
    }
  }
}

// Texts at or under each limit. "echo " plus kMaxTextBytes - 5 bytes is exactly kMaxTextBytes, and
// the pipeline holds exactly kMaxCommands commands.
TEST(ShellReaderBudget, TextsAtTheLimitsAreReadWhole) {
  const std::vector<std::string> texts = {
      "echo " + std::string(kMaxTextBytes - 5, 'a'),
      "cat <<'E'\n" + std::string(kMaxTextBytes - 20, 'x') + "\nE\n",
      repeat("echo x | ", kMaxCommands - 1) + "echo x",
      "echo " + repeat("a ", kMaxPieces / 4),
  };
  for (const std::string& t : texts) {
    const Parse p = parse(t, Dialect::Posix);
    EXPECT_EQ(p.limit, Limit::None) << t.substr(0, 40);
    EXPECT_FALSE(p.too_deep) << t.substr(0, 40);
    EXPECT_FALSE(p.program.pipelines.empty()) << t.substr(0, 40);
  }
  const Parse pipe = parse(repeat("echo x | ", kMaxCommands - 1) + "echo x", Dialect::Bash);
  ASSERT_EQ(pipe.program.pipelines.size(), 1u);
  // The pipeline at the limit is kept whole, with every one of its commands.
  EXPECT_EQ(pipe.program.pipelines[0].commands.size(), kMaxCommands);
}

// Nesting keeps what was read before it, the rest as one literal, and names the limit too.
TEST(ShellReaderBudget, NestingIsNamedAndTheOuterReadingKept) {
  // Forty thousand nested case statements pass the nesting limit. The outer case read before that
  // point is kept as its first command.
  const Parse p = parse(repeat("case x in x) ", 40000) + "echo" + repeat(" ;; esac", 40000), Dialect::Posix);
  EXPECT_EQ(p.limit, Limit::Nesting);
  EXPECT_TRUE(p.too_deep);
  ASSERT_EQ(p.program.pipelines.size(), 1u);
  EXPECT_EQ(p.program.pipelines[0].commands[0].kind, Command::Kind::Case);
  EXPECT_EQ(parse("case x in x) echo;; esac", Dialect::Posix).limit, Limit::None);
}

// Over-budget arithmetic becomes one braced, unclosed Param part spanning the whole text, so
// has_expansion still reports it.
TEST(ShellReaderBudget, ArithmeticTextPastTheBudgetIsOneExpansionNotRead) {
  const std::vector<std::pair<std::string, Limit>> rows = {
      {repeat("$a+", kMaxPieces), Limit::Pieces},
      {std::string(kMaxTextBytes + 1, '1'), Limit::Bytes},
      {repeat("$((", 200), Limit::Nesting},
  };
  for (const auto& [text, want] : rows) {
    Limit limit = Limit::None;
    const std::vector<Part> parts = parse_arithmetic(text, Dialect::Bash, &limit);
    EXPECT_EQ(limit, want);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].kind, Part::Kind::Param);
    EXPECT_TRUE(parts[0].braced);
    EXPECT_FALSE(parts[0].closed);
    EXPECT_EQ(parts[0].span, (Span{0, text.size()}));
    EXPECT_TRUE(has_expansion(parts));
  }
  // Starting from Limit::Pieces shows that a normal read resets the out-parameter to None. "1 +
  // $x" reads as two parts.
  Limit limit = Limit::Pieces;
  EXPECT_EQ(parse_arithmetic("1 + $x", Dialect::Posix, &limit).size(), 2u);
  EXPECT_EQ(limit, Limit::None);
}

// Only the Bytes text includes the size passed in; the other limits print only their fixed
// maximum.
TEST(ShellReaderBudget, LimitTexts) {
  EXPECT_EQ(limit_text(Limit::None, 5), "");
  EXPECT_EQ(limit_text(Limit::Bytes, 22499997), "too large to read: 22499997 bytes, more than 1048576");
  EXPECT_EQ(limit_text(Limit::Commands, 9), "too many commands to read: more than 10000");
  EXPECT_EQ(limit_text(Limit::Pieces, 9), "too complex to read: more than 100000 words, operators and expansions");
  EXPECT_EQ(limit_text(Limit::Nesting, 9), "nested too deeply to read: more than 96 levels");
}

}  // namespace
}  // namespace kelo::shell
