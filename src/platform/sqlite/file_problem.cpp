#include "platform/sqlite/file_problem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace kelo::sqlite {

namespace {

int primary(int code) { return code & 0xff; }

// SQLite's codes for a file it could not open or write: CANTOPEN, READONLY, PERM, IOERR.
bool is_access_failure(int code) {
  const int p = primary(code);
  return p == 14 || p == 8 || p == 3 || p == 10;
}

// FULL, or an I/O failure whose system call found no space (opening a log on a full disk fails
// while it sizes its -shm file: "disk I/O error").
bool is_disk_full(const Error& e) {
  if (primary(e.code) == 13) return true;
  const bool io = primary(e.code) == 10 || primary(e.code) == 14;
  return io && (e.os_error == ENOSPC || e.os_error == EDQUOT);
}

// Why `path` may not be written, in words the user can act on; empty when the file system shows
// nothing wrong. SQLite writes the file and, in write-ahead mode, the "-wal" and "-shm" files
// beside it, so the directory has to be writable too.
FileDiagnosis not_writable(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  // A missing directory keeps SQLite's own message: the callers that create it say so themselves.
  if (!std::filesystem::exists(dir, ec)) return {};
  auto denied = [](int err, const std::string& what) -> std::string {
    if (err == EROFS) return what + " is on a read-only file system";
    if (err == EACCES || err == EPERM) return what + " is read-only for this user";
    return {};
  };
  if (std::filesystem::exists(path, ec) && ::access(path.c_str(), W_OK) != 0) {
    if (std::string r = denied(errno, path.string()); !r.empty()) return {FileProblem::NotWritable, r, false};
  }
  if (::access(dir.c_str(), W_OK) != 0) {
    if (std::string r = denied(errno, "the directory " + dir.string()); !r.empty())
      return {FileProblem::NotWritable, r, true};
  }
  return {};
}

bool names_a_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the bytes read as text: no NUL, and UTF-8 but for a character cut at their end.
bool reads_as_text(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return false;
  for (std::size_t cut = 0; cut < 4 && cut <= bytes.size(); ++cut)
    if (valid_utf8(bytes.substr(0, bytes.size() - cut))) return true;
  return false;
}

}  // namespace

bool is_damage_code(int code) {
  const int p = primary(code);
  return p == 11 || p == 26;
}

bool holds_no_database(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  char head[512];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      n = ::read(fd, head, sizeof head);
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (n < 0) return false;
  const std::string_view bytes(head, static_cast<std::size_t>(n));
  constexpr std::string_view kHeader("SQLite format 3\0", 16);
  if (bytes.starts_with(kHeader)) return false;
  // Pages are at least 512 bytes: a database, and any cut of it at a page, is a whole number of them.
  return st.st_size % 512 != 0 || reads_as_text(bytes);
}

FileDiagnosis diagnose_file_failure(const Error& e, const std::filesystem::path& path, bool writing) {
  if (names_a_directory(path)) return {FileProblem::Directory};
  if (is_disk_full(e)) return {FileProblem::DiskFull};
  if (is_damage_code(e.code)) return {holds_no_database(path) ? FileProblem::NoDatabase : FileProblem::Damaged};
  if (writing && is_access_failure(e.code)) return not_writable(path);
  return {};
}

}  // namespace kelo::sqlite
