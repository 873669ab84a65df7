/*
 * Decides whether a run, serve or resume command should be handed to the `kelo` program under the
 * project's `.venv`, and then hands it over. venv_hop_target picks the target from the parsed
 * command line and the environment. reexec_into_venv runs that program with the same arguments and
 * exits with its code. It marks the child's environment with KELO_VENV_REEXEC, so the child's own
 * venv_hop_target returns nothing and the child does not hop again.
 */
#include "cli/venv.hpp"

#include <cstdlib>

#include "cli/child.hpp"
#include "cli/exit.hpp"

namespace kelo::cli {

std::filesystem::path venv_executable(const std::filesystem::path& project_dir) {
  return project_dir / ".venv" / "bin" / "kelo";
}

std::optional<std::filesystem::path> venv_hop_target(const Cli& cli) {
  if (cli.no_venv) return std::nullopt;
  // reexec_into_venv sets this variable for the child, so a process started by a hop never hops a
  // second time.
  if (std::getenv("KELO_VENV_REEXEC") != nullptr) return std::nullopt;
  const std::optional<std::filesystem::path>* dir = nullptr;
  if (auto* r = std::get_if<cmd::Run>(&cli.command)) dir = &r->dir;
  else if (auto* s = std::get_if<cmd::Serve>(&cli.command)) dir = &s->dir;
  else if (auto* re = std::get_if<cmd::Resume>(&cli.command)) dir = &re->dir;
  else return std::nullopt;
  std::filesystem::path project;
  std::error_code ec;
  // Without a directory on the command line, the project is the working directory; if that cannot
  // be read, there is no hop.
  if (*dir) {
    project = **dir;
  } else {
    project = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
  }
  std::filesystem::path exe = venv_executable(project);
  if (!std::filesystem::is_regular_file(exe, ec)) return std::nullopt;
  // If this program's own path or either canonical path cannot be found, the hop goes ahead; only
  // a proven match with the venv program stops it.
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
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  // Any inherited marker is dropped, so the child sees exactly one, naming the program it runs.
  for (std::string& e : current_environment())
    if (!e.starts_with("KELO_VENV_REEXEC=")) env.push_back(std::move(e));
  env.push_back("KELO_VENV_REEXEC=" + exe.string());
  // Buffered output is written out before the child shares the terminal, so it cannot appear after
  // the child's output.
  flush_all();
  auto code = run_inheriting(argv, env);
  if (!code) {
    write_err("error: failed to re-exec into project venv (" + exe.string() + "): " + os_error_text(code.error()) +
              "\nhint: rerun with `--no-venv` to skip the venv hop\n");
    exit_process(1);
  }
  exit_process(*code);
}

}  // namespace kelo::cli
