/*
 * Runs `uv sync` in the project directory, after checking that the directory has a pyproject.toml
 * and finding the uv executable along PATH. find_uv scans PATH; fetch_command prints an
 * announcement, runs the child on this process's own standard streams, and turns a failed spawn or
 * a nonzero exit status into an error message. The next steps are printed only when uv exits with
 * 0.
 */
#include "cli/fetch.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/child.hpp"
#include "cli/exit.hpp"
#include "cli/output.hpp"

namespace kelo::cli {

// Splits PATH on ':' alone and tries the suffixes in the order listed within each directory; the
// first regular file wins. An empty entry gives an empty directory, so the bare name is then
// looked up relative to the current directory. Errors from is_regular_file count as "not here".
std::optional<std::filesystem::path> find_uv() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    for (const char* suffix : {"", ".exe", ".cmd", ".bat"}) {
      std::filesystem::path candidate = std::filesystem::path(dir) / (std::string("uv") + suffix);
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    // The last entry has no colon after it, so the loop ends only once that entry has been
    // scanned.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

CommandResult fetch_command(const std::filesystem::path& project_dir) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink still counts as present; an error
  // reading the status counts as missing.
  auto status = std::filesystem::symlink_status(project_dir / "pyproject.toml", ec);
  if (ec || status.type() == std::filesystem::file_type::not_found)
    return std::unexpected(fmt::format("no pyproject.toml in {} — run `kelo init` first, or cd into a kelo project",
                                       project_dir.string()));
  auto uv = find_uv();
  if (!uv)
    return std::unexpected(
        "`uv` not found on PATH. kelo fetch wraps `uv sync` — install uv first:\n"
        "  sudo apt install pipx && pipx install uv   # Debian 12, Ubuntu 23.04 and later (externally managed Python)\n"
        "  python3 -m pip install --user uv           # macOS, and Linux Pythons that pip may install into\n"
        "  py -m pip install --user uv                # Windows\n"
        "(pipx puts uv in ~/.local/bin: `pipx ensurepath` adds it to PATH)\n"
        "See https://docs.astral.sh/uv/getting-started/installation/");
  std::string announce = fmt::format("kelo fetch: syncing project venv via `uv sync` ({})\n", project_dir.string());
  flush_all();
  print_flushed(announce);  // the announcement must come before uv's own output on the shared streams

  // The child gets this process's environment and standard streams. The error side of `code`
  // carries an OS error number for os_error_text; the value side is the child's exit status.
  auto code = run_inheriting({uv->string(), "sync"}, current_environment(), project_dir);
  if (!code) return std::unexpected("failed to spawn `uv sync`: " + os_error_text(code.error()));
  if (*code != 0) return std::unexpected(fmt::format("`uv sync` exited with status {}", *code));
  std::string done = fmt::format("\nReady. Project .venv is at {}\nNext:  kelo run <pipeline>   # or `kelo serve <pipeline>`\n",
                                 (project_dir / ".venv").string());
  print_flushed(done);
  return {};
}

}  // namespace kelo::cli
