/*
 * Reads whole files through POSIX open and read, and Fd closes the descriptor on every return
 * path. read_file accepts any path. read_regular_file opens without blocking, checks the opened
 * descriptor's type and size with fstat, and only then reads, capping the total at
 * limits.max_bytes. Both share read_all, which retries EINTR and reports any other failure as an
 * errno value.
 */
#include "platform/fs/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace kelo::fs {
namespace {

// Closes the descriptor when the scope ends; after a failed open it holds -1, on which close just
// fails with EBADF.
struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

// Reads `fd` to its end into `out`; the errno of a failed read, EFBIG once `out` would pass `max`.
std::expected<void, int> read_all(int fd, std::string& out,
                                  std::size_t max = std::numeric_limits<std::size_t>::max()) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Comparing against max - out.size() cannot overflow, and the check comes before append, so
      // out never passes max.
      if (static_cast<std::size_t>(n) > max - out.size()) return std::unexpected(EFBIG);
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
}

}  // namespace

std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  // open() would stop at the NUL and read another file than the one named.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(EINVAL);
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(errno);
  std::string out;
  if (auto r = read_all(f.fd, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path, const ReadLimits& limits) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(ReadError{EINVAL});
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer; O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (limits.follow_links ? 0 : O_NOFOLLOW))};
  if (f.fd < 0) return std::unexpected(ReadError{errno});
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(ReadError{errno});
  // The type comes from the descriptor already open, not from the path, so it describes exactly
  // what will be read.
  if (S_ISDIR(st.st_mode)) return std::unexpected(ReadError{EISDIR});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{0, true});
  // A file already too large is refused before reading; one that grows past the limit is caught by
  // read_all's cap.
  if (static_cast<std::uintmax_t>(st.st_size) > limits.max_bytes) return std::unexpected(ReadError{EFBIG});
  std::string out;
  // Reserving the reported size avoids regrowth; a file reporting size 0 is still read to its end.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  if (auto r = read_all(f.fd, out, limits.max_bytes); !r) return std::unexpected(ReadError{r.error()});
  return out;
}

}  // namespace kelo::fs
