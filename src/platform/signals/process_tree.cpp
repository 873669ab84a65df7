/*
 * Reads the kernel's /proc records to describe a process and to list every process below one.
 * read_process_stat parses one /proc/<pid>/stat line into parent, process group and a wall-clock
 * start time built from the boot time in /proc/stat. descendants_of scans /proc once, indexes each
 * readable process under its parent, then walks that index level by level from the root.
 */
#include "platform/signals/process_tree.hpp"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace kelo::signals {
namespace {

// Scans /proc/stat one key per line, looking for "btime", the boot time in seconds since the
// epoch; it is read again on each call.
std::optional<std::int64_t> boot_time_seconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      std::int64_t t = 0;
      if (in >> t) return t;
      return std::nullopt;
    }
    // Drops the rest of a line whose key did not match, so the next read sees the next line's key.
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

bool parse_pid(std::string_view text, pid_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be digits of a pid: "12a" parses 12 but leaves end short of the text, so
  // it is refused.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  // A process that has ended and been reaped has no directory, so the open fails and nothing is
  // returned.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // The command name is in parentheses and may itself hold blanks and parentheses: the fields
  // after it start behind the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  ProcessStat st;
  st.pid = pid;
  long long ppid = 0, pgrp = 0;
  // After the name come field 3 (state), 4 (parent pid) and 5 (process group).
  if (!(rest >> state >> ppid >> pgrp)) return std::nullopt;
  // Fields 6 to 21, then the start time (field 22) in clock ticks since boot.
  std::string skip;
  // Sixteen fields, 6 through 21, are read and dropped.
  for (int i = 6; i <= 21; ++i)
    if (!(rest >> skip)) return std::nullopt;
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return std::nullopt;
  st.ppid = static_cast<pid_t>(ppid);
  st.pgrp = static_cast<pid_t>(pgrp);
  const long hz = ::sysconf(_SC_CLK_TCK);
  const auto boot = boot_time_seconds();
  if (hz <= 0 || !boot) return std::nullopt;
  // Ticks divided by the clock rate give seconds after boot: 250 ticks at 100 per second start 2.5
  // s after btime.
  st.started = std::chrono::system_clock::time_point(std::chrono::seconds(*boot)) +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::duration<double>(static_cast<double>(ticks) / static_cast<double>(hz)));
  return st;
}

std::vector<pid_t> descendants_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      pid_t pid = 0;
      // Entries such as "self" are not all digits and are skipped.
      if (!parse_pid(e->d_name, pid)) continue;
      // A process that ends between readdir and this read yields nothing and is left out of the
      // index.
      if (auto st = read_process_stat(pid)) children.emplace(st->ppid, pid);
    }
    ::closedir(dir);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> frontier{root};
  // A pid seen twice (reused while scanning) must not loop: the list can hold each pid once.
  while (!frontier.empty() && out.size() < children.size()) {
    std::vector<pid_t> next;
    // Each pass emits all children of the previous level, so parents precede children: root 10
    // with children 11 and 12, and 11 with child 13, gives 11, 12, 13.
    for (pid_t parent : frontier) {
      auto [lo, hi] = children.equal_range(parent);
      for (auto it = lo; it != hi; ++it) {
        out.push_back(it->second);
        next.push_back(it->second);
      }
    }
    frontier = std::move(next);
  }
  return out;
}

}  // namespace kelo::signals
