// Reading /proc/<pid>/stat in the process tests.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

struct ProcStat {
  char state = 0;  // 0 when the pid no longer exists
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

inline ProcStat proc_stat(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = content.rfind(')');
  ProcStat s;
  if (close == std::string::npos || close + 2 >= content.size()) return s;
  std::istringstream rest(content.substr(close + 2));
  rest >> s.state >> s.ppid >> s.pgrp;
  return s;
}

// State letter of /proc/<pid>/stat, or 0 when the pid no longer exists.
inline char proc_state(pid_t pid) { return proc_stat(pid).state; }

// Alive: exists and is not a zombie.
inline bool proc_alive(pid_t pid) {
  char st = proc_state(pid);
  return st != 0 && st != 'Z';
}
