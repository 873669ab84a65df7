// The governance a project's root lacks, held where the walls make the root writable.
//
// A root that the walls bind writable whole would let a command make a name of the governance the
// project lacks: a tools/ whose Python the next run loads into kelo, a .venv/bin/kelo it hops
// into, a .env it reads. So, in a project's root (it holds project.yml) that the walls make
// writable, each such absent name is made as an empty mount point (a directory, or an empty file
// for .env) that the walls then hold read-only inside: nothing can be made below it, and it
// cannot be renamed or removed from inside.
//
// Such a mount point stays only while a walled session of that root stands. Each walled session
// holds a share of its root (a shared flock of the root's directory, taken before the walls are
// made and let go after the sandbox ended); the last share to go, in whichever process, removes
// by name the mount points that are still as kelo made them: empty, of this user, with
// kMountPointTime as their time of change. One a user has put something in (a venv made while a
// session stood) stays as the user's; one left by a process that was killed goes with the next
// last share. A removal never meets a sandbox that still holds the name: it takes the lock
// exclusively, which no share then holds.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace kelo::runtime {

// The time of change of the mount points kelo makes: 1970-01-01T00:00:00.271828182Z.
inline constexpr timespec kMountPointTime{0, 271828182};

class RootShare {
 public:
  // Takes a share of the directory `root`, waiting up to `wait` while another share's removal
  // holds it. Error: "the project's root cannot be opened: {}", "the project's root stayed locked
  // by another process for {}".
  static std::expected<RootShare, std::string> take(const std::string& root,
                                                   std::chrono::milliseconds wait = std::chrono::seconds(2));

  RootShare(RootShare&& other) noexcept;
  RootShare& operator=(RootShare&& other) noexcept;
  RootShare(const RootShare&) = delete;
  RootShare& operator=(const RootShare&) = delete;
  // Lets go of the share; the last one of its root removes the mount points.
  ~RootShare();

  // Makes each absent name of the governance as a mount point, where the root holds project.yml
  // (a directory without it is no project, and nothing is made there). A name that cannot be made
  // stays absent (the walls then keep the root itself read-only).
  void make_mount_points();
  // The sandbox whose walls rely on the share, as a pidfd of its first process (-1: none): where
  // the process exits without unwinding, it is ended before the share goes (end_root_shares).
  void attach(int pidfd);

 private:
  explicit RootShare(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;  // 0: moved from
};

// Ends every sandbox attached to a share and waits for its end, then lets go of every share of
// this process (the last of a root removes its mount points). For a process about to exit
// without unwinding; shares taken later are let go as usual.
void end_root_shares();

}  // namespace kelo::runtime
