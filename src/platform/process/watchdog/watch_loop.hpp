// The watchdog's loop, shared by the watchdog program (main.cpp) and the forked watchdog that stands
// in for it where the program cannot be executed. System calls only, no allocation: in the forked
// copy nothing of the parent's state may be trusted.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace kelo::process::detail {

// Reads 4-byte records from `fd` until it ends: +pgid when a group starts, -pgid when it is gone.
// Then sends SIGKILL to every group still registered.
inline void watch_groups(int fd) {
  constexpr std::size_t kMaxWatched = 1 << 16;
  static int32_t watched[kMaxWatched];
  std::size_t count = 0;
  int32_t buf[256];
  std::size_t carry = 0;  // bytes of a record split across reads
  auto* bytes = reinterpret_cast<char*>(buf);
  for (;;) {
    ssize_t n = ::read(fd, bytes + carry, sizeof buf - carry);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t have = carry + static_cast<std::size_t>(n);
    std::size_t records = have / sizeof(int32_t);
    for (std::size_t i = 0; i < records; ++i) {
      int32_t r = buf[i];
      if (r > 0) {
        if (count < kMaxWatched) watched[count++] = r;
      } else if (r < 0) {
        for (std::size_t k = 0; k < count; ++k) {
          if (watched[k] == -r) {
            watched[k] = watched[--count];
            break;
          }
        }
      }
    }
    carry = have - records * sizeof(int32_t);
    for (std::size_t i = 0; i < carry; ++i) bytes[i] = bytes[records * sizeof(int32_t) + i];
  }
  for (std::size_t k = 0; k < count; ++k) ::kill(-watched[k], SIGKILL);
}

}  // namespace kelo::process::detail
