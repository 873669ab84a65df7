#include "platform/fs/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelo::fs {
namespace {

struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

// Reads `fd` to its end into `out`; the errno of a failed read.
std::expected<void, int> read_all(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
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

std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(ReadError{EINVAL});
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) return std::unexpected(ReadError{errno});
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(ReadError{errno});
  if (S_ISDIR(st.st_mode)) return std::unexpected(ReadError{EISDIR});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{0, true});
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  if (auto r = read_all(f.fd, out); !r) return std::unexpected(ReadError{r.error()});
  return out;
}

}  // namespace kelo::fs
