#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include "platform/process/process.hpp"
#include "platform/stdin/line_source.hpp"

using namespace kelo::stdinput;
using namespace std::chrono_literals;
using kelo::task::CancelToken;
using kelo::task::deadline_after;

namespace {

struct PipeFixture {
  int fds[2];
  PipeFixture() { EXPECT_EQ(::pipe(fds), 0); }
  ~PipeFixture() {
    close_write();
    ::close(fds[0]);
  }
  void write(const std::string& s) { ASSERT_EQ(::write(fds[1], s.data(), s.size()), (ssize_t)s.size()); }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

}  // namespace

TEST(LineSourceTest, LinesInOrderThenStickyEnd) {
  PipeFixture p;
  LineSource src(p.fds[0]);
  p.write("one\ntwo\nlast");
  p.close_write();
  EXPECT_EQ(*src.read_line(), "one\n");
  EXPECT_EQ(*src.read_line(), "two\n");
  EXPECT_EQ(*src.read_line(), "last");
  for (int i = 0; i < 2; ++i) {
    auto r = src.read_line(nullptr, deadline_after(10s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ReadError::Eof);
  }
}

TEST(LineSourceTest, GivingUpLosesNoLine) {
  PipeFixture p;
  LineSource src(p.fds[0]);
  auto r = src.read_line(nullptr, deadline_after(20ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadError::TimedOut);
  CancelToken tok;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    tok.cancel();
  });
  r = src.read_line(&tok, deadline_after(30s));
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadError::Cancelled);
  // The reader was already waiting for input on the abandoned asks; the line still arrives.
  p.write("hello\n");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*src.read_line(nullptr, deadline_after(10s)), "hello\n");
}

TEST(LineSourceTest, OverlongLineIsReportedAndSkipped) {
  PipeFixture p;
  LineSource src(p.fds[0], 16);
  p.write(std::string(40, 'x') + "\nshort\n" + std::string(16, 'y') + "\n");
  p.close_write();
  auto r = src.read_line(nullptr, deadline_after(10s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadError::LineTooLong);
  EXPECT_EQ(r.error().line_start, std::string(40, 'x'));  // shorter than an excerpt: whole at both ends
  EXPECT_EQ(r.error().line_end, std::string(40, 'x'));
  EXPECT_EQ(*src.read_line(nullptr, deadline_after(10s)), "short\n");
  r = src.read_line(nullptr, deadline_after(10s));  // 17 bytes with its line feed
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadError::LineTooLong);
  EXPECT_EQ(src.read_line(nullptr, deadline_after(10s)).error().kind, ReadError::Eof);
}

// Runs in a child copy of this test binary: echoes standard input through the shared reader.
TEST(StdinChild, Echo) {
  if (std::getenv("KELO_STDIN_CHILD") == nullptr) GTEST_SKIP() << "runs as a child of StandardInput.*";
  for (int i = 0; i < 100; ++i) {
    auto line = standard_input().read_line(nullptr, deadline_after(10s));
    if (!line) {
      std::printf("<%s>\n", line.error().message.c_str());
      break;
    }
    std::printf("got:%s", line->c_str());
  }
  std::fflush(stdout);
}

TEST(StandardInput, ServesTheProcessStdin) {
  kelo::process::SpawnOptions o;
  o.argv = {"/proc/self/exe", "--gtest_filter=StdinChild.Echo"};
  o.env = kelo::process::Env{{"KELO_STDIN_CHILD", "1"}};
  auto out = kelo::process::run(o, std::string("a\nb\n"), 1 << 16, nullptr, deadline_after(30s));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_NE(out->stdout_text.find("got:a\ngot:b\n<end of input>\n"), std::string::npos) << out->stdout_text;
}

TEST(LineSourceTest, RandomChunkingMatchesTheLineModel) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    const std::size_t max_line = 30;
    std::string text;
    std::vector<std::string> want;  // "!" marks LineTooLong
    int lines = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < lines; ++i) {
      std::string line(rng() % 50, 'a' + static_cast<char>(i % 26));
      bool last_without_lf = i == lines - 1 && rng() % 2 == 0 && !line.empty();
      if (!last_without_lf) line += '\n';
      text += line;
      want.push_back(line.size() > max_line ? "!" : line);
    }
    PipeFixture p;
    LineSource src(p.fds[0], max_line);
    std::thread writer([&] {
      std::mt19937 wrng(round);
      for (std::size_t at = 0; at < text.size();) {
        std::size_t n = std::min<std::size_t>(1 + wrng() % 17, text.size() - at);
        p.write(text.substr(at, n));
        at += n;
        if (wrng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      p.close_write();
    });
    std::vector<std::string> got;
    for (int i = 0; i < 1000; ++i) {
      auto r = src.read_line(nullptr, deadline_after(10s));
      if (!r && r.error().kind == ReadError::Eof) break;
      if (!r) {
        ASSERT_EQ(r.error().kind, ReadError::LineTooLong);
        got.push_back("!");
        continue;
      }
      got.push_back(*r);
    }
    writer.join();
    EXPECT_EQ(got, want) << "round " << round;
  }
}

// A long line keeps only its two ends, whether it ends in the buffer, after the reader stopped
// keeping it, or at end of input without a line feed; the lines around it are intact.
TEST(LineSourceTest, OverlongLinesKeepTheirEnds) {
  const std::size_t ex = kLongLineExcerpt;
  std::string big;
  // Longer than the reader's chunk, so the line goes over the limit before its end is read.
  for (std::size_t i = 0; big.size() < 200'000; ++i) big += std::to_string(i) + ",";
  const std::string small_limit_line = big.substr(0, 3 * ex);  // over a 2 * ex limit, inside one read
  struct Case {
    std::size_t max_line;
    std::string text;
  };
  for (const auto& c : {Case{2 * ex, small_limit_line}, Case{1000, big}, Case{1000, big + "\r"}}) {
    PipeFixture p;
    LineSource src(p.fds[0], c.max_line);
    std::thread writer([&] {
      p.write("a\n" + c.text + "\nb\n" + c.text);  // the last one without a line feed
      p.close_write();
    });
    EXPECT_EQ(*src.read_line(nullptr, deadline_after(10s)), "a\n");
    for (int round = 0; round < 2; ++round) {
      auto r = src.read_line(nullptr, deadline_after(10s));
      ASSERT_FALSE(r);
      ASSERT_EQ(r.error().kind, ReadError::LineTooLong);
      EXPECT_EQ(r.error().line_start, c.text.substr(0, ex));
      EXPECT_EQ(r.error().line_end, c.text.substr(c.text.size() - ex));
      if (round == 0) {
        EXPECT_EQ(*src.read_line(nullptr, deadline_after(10s)), "b\n");
      }
    }
    EXPECT_EQ(src.read_line(nullptr, deadline_after(10s)).error().kind, ReadError::Eof);
    writer.join();
  }
}

// Many megabytes in one line arrive whole (the limit is far above the old 1 MiB).
TEST(LineSourceTest, LargeLineArrivesWhole) {
  PipeFixture p;
  LineSource src(p.fds[0]);
  std::string line;
  for (std::size_t i = 0; line.size() < (std::size_t{12} << 20); ++i) line += std::to_string(i * 7919) + " ";
  line += "\n";
  std::thread writer([&] {
    p.write(line + "next\n");
    p.close_write();
  });
  auto r = src.read_line(nullptr, deadline_after(60s));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r == line);
  EXPECT_EQ(*src.read_line(nullptr, deadline_after(10s)), "next\n");
  writer.join();
}
