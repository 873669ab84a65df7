#include "platform/fs/read_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

TEST(ReadRegularFile, LinksAndSizesAsTheLimitsSay) {
  auto dir = std::filesystem::temp_directory_path() / ("kelo-fs-limits-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "f", std::ios::binary) << std::string(1000, 'x');
  std::filesystem::create_symlink(dir / "f", dir / "link");
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  using kelo::fs::read_regular_file;
  const kelo::fs::ReadLimits no_links{.follow_links = false};
  EXPECT_EQ(read_regular_file(dir / "link")->size(), 1000u);
  EXPECT_EQ(read_regular_file(dir / "link", no_links).error().err, ELOOP);
  EXPECT_EQ(read_regular_file(dir / "f", no_links)->size(), 1000u);
  // Neither held by a FIFO nor filled from /dev/zero, links followed or not.
  EXPECT_TRUE(read_regular_file(dir / "fifo").error().not_regular);
  EXPECT_TRUE(read_regular_file(dir / "zero").error().not_regular);
  EXPECT_EQ(read_regular_file(dir / "zero", no_links).error().err, ELOOP);
  // The size limit: up to it is read, one byte over is refused.
  EXPECT_EQ(read_regular_file(dir / "f", {.max_bytes = 1000})->size(), 1000u);
  EXPECT_EQ(read_regular_file(dir / "f", {.max_bytes = 999}).error().err, EFBIG);
  std::filesystem::remove_all(dir);
}

}  // namespace
