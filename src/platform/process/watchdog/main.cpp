// The watchdog program: one per kelo process, started by group_spawn.cpp (which sets it up: a
// session of its own, every signal blocked, an empty environment, the record pipe on 0, the ready
// pipe on 1 and no other descriptor). It says it runs, then watches the groups until kelo is gone.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/process/watchdog/watch_loop.hpp"

int main() {
  // Blocked already when started as intended; blocked again so that nothing but SIGKILL ends it.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // Executed from a memory file, its name would be the descriptor's number.
  ::prctl(PR_SET_NAME, "kelo-watchdog");
  const char ready = 1;
  while (::write(1, &ready, 1) < 0 && errno == EINTR) {
  }
  ::close(1);
  kelo::process::detail::watch_groups(0);
  return 0;
}
