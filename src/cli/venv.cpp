#include "cli/venv.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/exit.hpp"

extern char** environ;

namespace kelo::cli {

std::filesystem::path venv_executable(const std::filesystem::path& project_dir) {
  return project_dir / ".venv" / "bin" / "kelo";
}

std::optional<std::filesystem::path> venv_hop_target(const Cli& cli) {
  if (cli.no_venv) return std::nullopt;
  if (std::getenv("KELO_VENV_REEXEC") != nullptr) return std::nullopt;
  const std::optional<std::filesystem::path>* dir = nullptr;
  if (auto* r = std::get_if<cmd::Run>(&cli.command)) dir = &r->dir;
  else if (auto* s = std::get_if<cmd::Serve>(&cli.command)) dir = &s->dir;
  else if (auto* re = std::get_if<cmd::Resume>(&cli.command)) dir = &re->dir;
  else return std::nullopt;
  std::filesystem::path project;
  std::error_code ec;
  if (*dir) {
    project = **dir;
  } else {
    project = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
  }
  std::filesystem::path exe = venv_executable(project);
  if (!std::filesystem::is_regular_file(exe, ec)) return std::nullopt;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return exe;
  auto self_canon = std::filesystem::canonical(self, ec);
  if (ec) return exe;
  auto exe_canon = std::filesystem::canonical(exe, ec);
  if (ec) return exe;
  if (self_canon == exe_canon) return std::nullopt;
  return exe;
}

void reexec_into_venv(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv_storage;
  argv_storage.push_back(exe.string());
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "KELO_VENV_REEXEC=", 17) != 0) env_storage.emplace_back(*e);
  env_storage.push_back("KELO_VENV_REEXEC=" + exe.string());
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  flush_all();
  // The child must not inherit the host's ignored SIGPIPE or blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  auto fail = [&](int err) {
    write_err("error: failed to re-exec into project venv (" + exe.string() + "): " + std::strerror(err) +
              " (os error " + std::to_string(err) + ")\nhint: rerun with `--no-venv` to skip the venv hop\n");
    exit_process(1);
  };
  if (rc != 0) fail(rc);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail(errno);
  }
  if (WIFEXITED(status)) exit_process(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) exit_process(128 + WTERMSIG(status));
  exit_process(1);
}

}  // namespace kelo::cli
