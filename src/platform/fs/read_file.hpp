// Reading a whole file into memory.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>

namespace kelo::fs {

// The file's bytes, or the errno of the failed open or read (EINTR is retried); EINVAL for a path
// holding a NUL byte.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

// Why `read_regular_file` read nothing: the errno of the failed open, stat or read (EISDIR for a
// directory, EINVAL for a path holding a NUL byte, ELOOP for a symbolic link not followed, EFBIG
// for a file over the size limit), or `not_regular` for a FIFO, a device or a socket.
struct ReadError {
  int err = 0;
  bool not_regular = false;
};

// What `read_regular_file` accepts beyond a regular file's type.
struct ReadLimits {
  // False: a path whose last part is a symbolic link is refused (ELOOP) rather than followed.
  bool follow_links = true;
  // A file of more bytes is refused (EFBIG), also one that grows past it while being read.
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
};

// The bytes of a regular file. It is opened without blocking and its type is taken from the open
// descriptor, so a FIFO cannot hold the reader, /dev/zero cannot fill memory, and nothing can be
// swapped in between the check and the read.
std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path,
                                                        const ReadLimits& limits = {});

}  // namespace kelo::fs
