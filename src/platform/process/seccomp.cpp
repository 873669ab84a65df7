/*
 * Builds, with libseccomp, a seccomp BPF program that allows every system call but a short list of
 * refusals, and hands it out through memory-file descriptors. build_program makes the program by
 * exporting it into a memory file and reading it back into a string. program() caches that result,
 * success or error, behind a once flag. sandbox_filter_descriptor copies the cached bytes into a
 * fresh memory file on each call and rewinds it. A call made through a foreign architecture kills
 * the process.
 */
#include "platform/process/seccomp.hpp"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

namespace kelo::process {

namespace {

// One refusal of the filter: the call, the value its first argument must have (any value when
// unset) and the error it then fails with.
struct Refusal {
  const char* call;
  std::optional<unsigned> first_argument;
  int error;
};

// Each row becomes one rule in build_program; a row whose first_argument is set matches only that
// value of argument 0, so socket(AF_UNIX, ...) fails with EACCES while other families pass.
constexpr Refusal kRefusals[] = {
    {"socket", AF_UNIX, EACCES},
    {"io_uring_setup", std::nullopt, ENOSYS},
};

std::string failure(std::string_view what, int code) {
  // libseccomp reports negative error numbers while errno is positive; the sign is dropped so that
  // both give strerror's text, e.g. -EINVAL and EINVAL read alike.
  return std::string(what) + ": " + std::strerror(code < 0 ? -code : code);
}

// The BPF program, exported by libseccomp through a memory file.
std::expected<std::string, std::string> build_program() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return std::unexpected(std::string("the system-call filter cannot be made"));
  struct Release {
    scmp_filter_ctx ctx;
    ~Release() { seccomp_release(ctx); }
  } release{ctx};
  if (int r = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); r != 0) {
    return std::unexpected(failure("the system-call filter's architecture check", r));
  }
  for (const Refusal& refusal : kRefusals) {
    const int nr = seccomp_syscall_resolve_name(refusal.call);
    // A call this machine does not have cannot be made inside either.
    if (nr == __NR_SCMP_ERROR) continue;
    int r = 0;
    if (refusal.first_argument) {
      // The mask keeps only the low 32 bits of argument 0, so a register whose upper half holds
      // junk still compares equal to AF_UNIX.
      r = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(refusal.error), nr, 1,
                           SCMP_A0(SCMP_CMP_MASKED_EQ, 0xffffffffULL, *refusal.first_argument));
    } else {
      r = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(refusal.error), nr, 0);
    }
    if (r != 0) return std::unexpected(failure(std::string("the system-call filter's rule for ") + refusal.call, r));
  }
  const int fd = ::memfd_create("kelo-seccomp", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(failure("the system-call filter's memory file", errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  if (int r = seccomp_export_bpf(ctx, fd); r != 0) return std::unexpected(failure("the system-call filter's export", r));
  std::string program;
  char buf[4096];
  // pread reads from an explicit offset starting at 0, whatever position seccomp_export_bpf left
  // the file at; a read of 0 bytes marks the end.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failure("the system-call filter's memory file", errno));
    if (n == 0) break;
    program.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  if (program.empty()) return std::unexpected(std::string("the system-call filter came out empty"));
  return program;
}

const std::expected<std::string, std::string>& program() {
  static std::once_flag once;
  static std::expected<std::string, std::string> made;
  // call_once stores an error as well as a program, so a failed build is never retried and every
  // later call returns that same error.
  std::call_once(once, [] { made = build_program(); });
  return made;
}

}  // namespace

std::expected<int, std::string> sandbox_filter_descriptor() {
  const auto& bpf = program();
  if (!bpf) return std::unexpected(bpf.error());
  const int fd = ::memfd_create("kelo-seccomp", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(failure("the system-call filter's memory file", errno));
  for (std::size_t done = 0; done < bpf->size();) {
    const ssize_t n = ::write(fd, bpf->data() + done, bpf->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(failure("the system-call filter's memory file", e));
    }
    done += static_cast<std::size_t>(n);
  }
  // The write loop left the offset at the end of the program; rewinding to 0 lets the reader take
  // the program from its first byte to its end.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(failure("the system-call filter's memory file", e));
  }
  return fd;
}

}  // namespace kelo::process
