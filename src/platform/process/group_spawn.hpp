// Starting children that lead a session and process group of their own and die with this process
// (the `own_group` spawn of process.hpp). Internal to the process layer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace kelo::process::detail {

// What a standard stream of the child becomes: a descriptor to put there, this process's own
// stream (kInherit) or /dev/null (kDevNull).
inline constexpr int kInherit = -1;
inline constexpr int kDevNull = -2;
// The most descriptors a child is passed besides its standard streams.
inline constexpr int kMaxPassFds = 256;

struct GroupSpawn {
  // Paths to try in order (one, or the PATH candidates of a bare program name).
  std::vector<std::string> paths;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: this process's directory
  int stdio[3] = {kInherit, kInherit, kInherit};
  // Descriptors the child gets as 3, 4, …; every other one is closed before exec.
  const int* pass = nullptr;
  int pass_count = 0;
};

// Starts the child from one of the spawner threads (threads that never end, as many as spawns run
// at once, up to 64), so that concurrent spawns do not wait on each other: new session (so a new process group and no controlling
// terminal), parent-death signal SIGKILL, default signal dispositions, empty signal mask, the
// standard streams and the passed descriptors in place and every other descriptor closed, then
// exec. The group is registered with the watchdog before this returns. Error: errno of the step
// that failed.
std::expected<pid_t, int> spawn_group_leader(const GroupSpawn& spawn);

// Starts a spawner thread (and so the watchdog) now, when none runs yet, so that the process's
// first spawn does not wait for them.
void prepare_spawns();

// The group of `pgid` is gone (killed and its leader reaped): the watchdog forgets it.
void forget_group(pid_t pgid);

// Closes every descriptor from `first` up (close_range, else one by one). System calls only.
void close_from(int first);

// A sealed memory file holding `size` bytes of `data` with mode `mode`, as a close-on-exec path
// descriptor (O_PATH: it can be executed, through execveat or /proc/self/fd, whatever `mode` lets
// its owner read, and nothing can read or write through it; a file open for writing cannot be
// executed); -1 with errno set when it cannot be made.
int sealed_memory_file(const char* name, const unsigned char* data, std::size_t size, unsigned mode);
// The same holding the first `size` bytes of the file open at `source`.
int sealed_memory_copy(const char* name, int source, std::size_t size, unsigned mode);

}  // namespace kelo::process::detail
