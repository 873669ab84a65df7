// Reading a whole file into memory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kelo::fs {

// The file's bytes, or the errno of the failed open or read (EINTR is retried); EINVAL for a path
// holding a NUL byte.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

}  // namespace kelo::fs
