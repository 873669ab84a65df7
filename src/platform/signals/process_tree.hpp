// What /proc tells about a process and its descendants, for stopping the processes a child of
// ours started (a shell's running command) when the child itself is not the one to signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <vector>

namespace kelo::signals {

struct ProcessStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  // When the process started, on the system clock (whole clock ticks since boot, plus boot time).
  std::chrono::system_clock::time_point started;
};

// The entry of `pid` in /proc; nothing when it does not exist (ended and reaped) or cannot be read.
std::optional<ProcessStat> read_process_stat(pid_t pid);

// Every live descendant of `pid` (children, their children, ...), parents before their children.
std::vector<pid_t> descendants_of(pid_t pid);

}  // namespace kelo::signals
