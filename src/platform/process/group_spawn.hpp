// Starting children that lead a session and process group of their own and die with this process
// (the `own_group` spawn of process.hpp). Internal to the process layer.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace kelo::process::detail {

// What a standard stream of the child becomes: a descriptor to put there, this process's own
// stream (kInherit) or /dev/null (kDevNull).
inline constexpr int kInherit = -1;
inline constexpr int kDevNull = -2;

struct GroupSpawn {
  // Paths to try in order (one, or the PATH candidates of a bare program name).
  std::vector<std::string> paths;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: this process's directory
  int stdio[3] = {kInherit, kInherit, kInherit};
};

// Starts the child from one of the spawner threads (threads that never end, as many as spawns run
// at once, up to 64), so that concurrent spawns do not wait on each other: new session (so a new process group and no controlling
// terminal), parent-death signal SIGKILL, default signal dispositions, empty signal mask, then
// exec. The group is registered with the watchdog before this returns. Error: errno of the step
// that failed.
std::expected<pid_t, int> spawn_group_leader(const GroupSpawn& spawn);

// The group of `pgid` is gone (killed and its leader reaped): the watchdog forgets it.
void forget_group(pid_t pgid);

}  // namespace kelo::process::detail
