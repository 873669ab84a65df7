#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "approval/terminal.hpp"
#include "fixture.hpp"

namespace kelo::approval {
namespace {

using namespace std::chrono_literals;

// A terminal channel named "ops" reading answers from a pipe and prompting into another.
class TerminalTest : public testing::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    ASSERT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC | O_NONBLOCK), 0);
    // Kept for the life of the process: request tasks are detached and may still hold them.
    source_ = new stdinput::LineSource(in_[0]);
    lock_ = new std::mutex;
    channel_ = std::make_unique<TerminalChannel>("ops", TerminalIo{source_, out_[1], lock_});
    auto handle = channel_->start(bus_);
    ASSERT_TRUE(handle);
    handle_ = std::move(*handle);
  }
  void TearDown() override {
    shutdown_approval_channels(std::move(handle_));
    if (in_[1] >= 0) ::close(in_[1]);
    BusFixture::TearDown();
  }
  void type(std::string_view text) { ASSERT_EQ(::write(in_[1], text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  void end_input() {
    ::close(in_[1]);
    in_[1] = -1;
  }
  // Everything prompted so far (waits briefly for the first bytes).
  // What the channel wrote so far; with `at_least`, waits (up to 2 s) until that many bytes came,
  // for text that arrives in several writes.
  std::string prompted(std::size_t at_least = 0) {
    std::string out;
    char buf[4096];
    for (int waits = 0; waits < 20; ++waits) {
      pollfd p{out_[0], POLLIN, 0};
      ::poll(&p, 1, at_least == 0 ? 2000 : 100);
      while (true) {
        const ssize_t n = ::read(out_[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
      if (out.size() >= at_least && (at_least > 0 || waits == 0)) break;
    }
    return out;
  }

  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  stdinput::LineSource* source_ = nullptr;
  std::mutex* lock_ = nullptr;
  std::unique_ptr<TerminalChannel> channel_;
  ApprovalChannelHandle handle_;
};

TEST(TerminalAnswer, Table) {
  struct Row {
    const char* line;
    bool approves;
  };
  const Row rows[] = {{"y\n", true},       {"Y\n", true},        {"yes\n", true},      {"YeS\r\n", true},
                      {"  yes \t\n", true}, {"yes", true},        {"\xC2\xA0y\xE3\x80\x80\n", true},
                      {"\n", false},        {"", false},          {"n\n", false},       {"no\n", false},
                      {"ye\n", false},      {"yes please\n", false}, {"y y\n", false},
                      {"\xEF\xBD\x99\n", false},  // FULLWIDTH y
                      {"\xD1\x83\n", false},      // CYRILLIC u looks like y
                      {"y\xFF\n", false},         // not UTF-8
                      {"s\xC3\xAD\n", false}};
  for (const auto& row : rows) EXPECT_EQ(terminal_answer_approves(row.line), row.approves) << row.line;
}

TEST(TerminalPrompt, TextAndVisibleControls) {
  EXPECT_EQ(terminal_prompt_text("Shell command requires approval: ls", std::nullopt),
            "\n--- approval required ----------------------------\n  Shell command requires approval: ls\n"
            "  approve? [y/N]: ");
  EXPECT_EQ(terminal_prompt_text("d\x1b[2Jx\r", std::string("Full command: a\nb\x7f")),
            "\n--- approval required ----------------------------\n  d\\u{1b}[2Jx\\u{d}\n"
            "  reason: Full command: a\nb\\u{7f}\n  approve? [y/N]: ");
  // A right-to-left override would show the rest of the command reversed.
  EXPECT_EQ(terminal_prompt_text("rm -rf \u202e/ txt.\u2066x\u2069", std::nullopt),
            "\n--- approval required ----------------------------\n  rm -rf \\u{202e}/ txt.\\u{2066}x\\u{2069}\n"
            "  approve? [y/N]: ");
  EXPECT_EQ(TerminalChannel().name(), "terminal");
}

TEST_F(TerminalTest, AnswersEachRequestOnce) {
  const auto corr = uuid::Uuid::new_v4();
  const std::string first = request("ops", "first", std::nullopt, corr, "run-a");
  EXPECT_EQ(prompted(), terminal_prompt_text("first", std::nullopt));
  type("Yes\r\n");
  auto decisions = wait_decisions(1);
  ASSERT_EQ(decisions.size(), 1u);
  const auto* granted = decisions[0].kind.get_if<events::ApprovalGranted>();
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->approval_id, first);
  EXPECT_EQ(granted->stream_id, "run-a");
  EXPECT_EQ(granted->decided_by, "terminal:ops");
  EXPECT_FALSE(granted->reason);
  EXPECT_EQ(decisions[0].stream_id, "run-a");
  EXPECT_EQ(decisions[0].source, "approval_channel");
  EXPECT_EQ(decisions[0].correlation_id, corr);
  EXPECT_FALSE(decisions[0].causation_id);

  // Not addressed to this channel: no prompt. A request without correlation gets a decision without.
  request("OPS");
  request("ops ");
  request("terminal");
  const std::string second = request("ops", "second", std::string("why"), std::nullopt);
  EXPECT_EQ(prompted(), terminal_prompt_text("second", std::string("why")));
  type("no\n");
  decisions = wait_decisions(2);
  ASSERT_EQ(decisions.size(), 2u);
  ASSERT_TRUE(decisions[1].kind.get_if<events::ApprovalDenied>());
  EXPECT_EQ(testing::decision_of(decisions[1]).approval_id, second);
  EXPECT_FALSE(decisions[1].correlation_id);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(wait_decisions(3, 100ms).size(), 2u);
}

TEST_F(TerminalTest, BufferedLinesAnswerPromptsInOrder) {
  type("y\nn\nyes\n");  // pasted at once: one line per prompt
  const std::string a = request("ops", "a");
  const std::string b = request("ops", "b");
  const std::string c = request("ops", "b");
  auto decisions = wait_decisions(3);
  ASSERT_EQ(decisions.size(), 3u);
  EXPECT_EQ(testing::decision_of(decisions[0]).approval_id, a);
  EXPECT_TRUE(decisions[0].kind.get_if<events::ApprovalGranted>());
  EXPECT_EQ(testing::decision_of(decisions[1]).approval_id, b);
  EXPECT_TRUE(decisions[1].kind.get_if<events::ApprovalDenied>());
  EXPECT_EQ(testing::decision_of(decisions[2]).approval_id, c);
  EXPECT_TRUE(decisions[2].kind.get_if<events::ApprovalGranted>());
  // One prompt at a time: each prompt text appears whole, in order.
  EXPECT_EQ(prompted(), terminal_prompt_text("a", std::nullopt) + terminal_prompt_text("b", std::nullopt) +
                            terminal_prompt_text("b", std::nullopt));
}

TEST_F(TerminalTest, ARequestDecidedMeanwhileIsNotAskedAndALateAnswerIsNotTheRequests) {
  auto deny = [&](const std::string& id) {
    events::Event e = decision_event(false, id, "run-1", "orchestrator", std::nullopt);
    e.kind.get_if<events::ApprovalDenied>()->reason = "interrupted";
    ASSERT_TRUE(bus_->publish(std::move(e)));
  };
  const std::string shown = request("ops", "shown");
  EXPECT_EQ(prompted(), terminal_prompt_text("shown", std::nullopt));
  const std::string queued = request("ops", "queued");
  // Both runs are closed while the first question is on the screen and the second waits its turn.
  deny(queued);
  deny(shown);
  type("y\n");
  const std::string told = "  already decided: denied (interrupted)\n";
  EXPECT_EQ(prompted(told.size()), told);
  // The next request is asked as usual: the closed one was passed over, not shown.
  request("ops", "next");
  EXPECT_EQ(prompted(), terminal_prompt_text("next", std::nullopt));
  type("n\n");
  const auto decisions = wait_decisions(3);
  ASSERT_EQ(decisions.size(), 3u);
  EXPECT_EQ(testing::decision_of(decisions[0]).approval_id, queued);
  EXPECT_EQ(testing::decision_of(decisions[1]).approval_id, shown);
  EXPECT_EQ(testing::decision_of(decisions[1]).decided_by, "orchestrator");
  EXPECT_EQ(testing::decision_of(decisions[2]).decided_by, "terminal:ops");
  EXPECT_TRUE(log_of<events::ApprovalGranted>().empty());
}

TEST_F(TerminalTest, HostFlushesItsOutputBeforeThePrompt) {
  set_before_prompt_hook([fd = out_[1]] { (void)::write(fd, "host line\n", 10); });
  request("ops", "x");
  const std::string want = "host line\n" + terminal_prompt_text("x", std::nullopt);
  const std::string shown = prompted(want.size());
  set_before_prompt_hook(nullptr);
  EXPECT_EQ(shown, want);
  type("y\n");
  EXPECT_EQ(wait_decisions(1).size(), 1u);
}

TEST_F(TerminalTest, EndOfInput) {
  type("yes");  // a last line without a line feed still counts
  end_input();
  request("ops");
  request("ops");  // then the end of input refuses
  auto decisions = wait_decisions(2);
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_TRUE(decisions[0].kind.get_if<events::ApprovalGranted>());
  EXPECT_TRUE(decisions[1].kind.get_if<events::ApprovalDenied>());
}

TEST_F(TerminalTest, InputThatIsNoTerminalIsPromptedOnlyWhileSomeoneCouldAnswer) {
  // The same pipe, now known to be no terminal.
  TerminalChannel piped("pipe", TerminalIo{source_, out_[1], lock_, in_[0]});
  auto handle = piped.start(bus_);
  ASSERT_TRUE(handle);
  // Open and silent: a program that answers once it sees the prompt gets it first.
  request("pipe", "a");
  const std::string first = terminal_prompt_text("a", std::nullopt);
  EXPECT_EQ(prompted(first.size()), first);
  type("n\n");
  ASSERT_EQ(wait_decisions(1).size(), 1u);
  // A line already there is read, then shown with its prompt as before.
  type("y\n");
  end_input();
  request("pipe", "b");
  ASSERT_EQ(wait_decisions(2).size(), 2u);
  const std::string second = terminal_prompt_text("b", std::nullopt);
  EXPECT_EQ(prompted(second.size()), second);
  // Ended: nobody to ask, and nothing shown.
  request("pipe", "c");
  auto decisions = wait_decisions(3);
  shutdown_approval_channels(std::move(*handle));
  ASSERT_EQ(decisions.size(), 3u);
  EXPECT_TRUE(decisions[0].kind.get_if<events::ApprovalDenied>());
  EXPECT_TRUE(decisions[1].kind.get_if<events::ApprovalGranted>());
  const auto* denied = decisions[2].kind.get_if<events::ApprovalDenied>();
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(denied->reason, std::string(kNoTerminalReason));
  EXPECT_EQ(prompted(), "");
}

TEST_F(TerminalTest, StoppedChannelPromptsNoMore) {
  shutdown_approval_channels(std::move(handle_));
  handle_ = {};
  request("ops");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(prompted(), "");
  EXPECT_TRUE(wait_decisions(1, 100ms).empty());
}

TEST_F(TerminalTest, DroppedHandleStopsItsListenerInsteadOfWaitingForIt) {
  // An error path that only lets the handle go (no shutdown call) must not hang on the listener.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread dropper([this, done] {
    { ApprovalChannelHandle dropped = std::move(handle_); }
    done->store(true);
  });
  for (int i = 0; i < 200 && !done->load(); ++i) std::this_thread::sleep_for(10ms);
  if (!done->load()) {
    dropper.detach();
    FAIL() << "dropping the handle waited on a listener nobody stopped";
  }
  dropper.join();
  handle_ = {};
  request("ops");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(prompted(), "");
}

}  // namespace
}  // namespace kelo::approval
