#include "platform/signals/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

using namespace std::chrono_literals;
using kelo::signals::InterruptListener;
using kelo::task::CancelToken;

namespace {

void (*current_handler(int signo))(int) {
  struct sigaction sa {};
  sigaction(signo, nullptr, &sa);
  return sa.sa_handler;
}

TEST(InterruptListener, EachSignalCancelsTheTokenAndRestoresTheOldDisposition) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    signal(signo, SIG_IGN);
    CancelToken token;
    {
      auto listener = InterruptListener::install(token);
      ASSERT_TRUE(listener) << listener.error();
      EXPECT_EQ((*listener)->received(), 0);
      ASSERT_EQ(kill(getpid(), signo), 0);
      ASSERT_TRUE(token.wait_for(5s));
      EXPECT_EQ((*listener)->received(), signo);
      EXPECT_EQ((*listener)->exit_code(), 128 + signo);
    }
    EXPECT_EQ(current_handler(signo), SIG_IGN);
    signal(signo, SIG_DFL);
  }
}

TEST(InterruptListener, OnlyOneAtATimeAndReinstallableAfterwards) {
  CancelToken token;
  auto first = InterruptListener::install(token);
  ASSERT_TRUE(first);
  auto second = InterruptListener::install(token);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "an interrupt listener is already installed");
  first->reset();
  auto third = InterruptListener::install(token);
  EXPECT_TRUE(third);
  EXPECT_FALSE(token.cancelled());
}

TEST(InterruptListenerDeath, SecondSignalEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        CancelToken token;
        auto l = InterruptListener::install(token, {.exit_on_second = true});
        if (!l) _exit(1);
        kill(getpid(), SIGINT);
        token.wait_for(5s);
        kill(getpid(), SIGINT);
        sleep(5);
        _exit(2);
      },
      testing::ExitedWithCode(130), "");
}

}  // namespace
