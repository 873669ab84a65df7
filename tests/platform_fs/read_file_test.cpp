#include "platform/fs/read_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

namespace {

TEST(ReadFile, WholeContentsAndErrors) {
  auto dir = std::filesystem::temp_directory_path() / ("kelo-fs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string big(200000, 'x');
  big += std::string("\0tail", 5);
  std::ofstream(dir / "f", std::ios::binary) << big;
  EXPECT_EQ(kelo::fs::read_file(dir / "f"), big);
  EXPECT_EQ(kelo::fs::read_file(dir / "missing"), std::unexpected(ENOENT));
  EXPECT_EQ(kelo::fs::read_file(dir), std::unexpected(EISDIR));
  // Not the file "f": the whole name, NUL included, names nothing that can be opened.
  EXPECT_EQ(kelo::fs::read_file((dir / "f").string() + std::string("\0.x", 3)), std::unexpected(EINVAL));
  std::filesystem::remove_all(dir);
}

}  // namespace
