// Runs one parsed command line: `.env` loading, the venv hop decision and the command itself.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/args/args.hpp"

namespace kelo::cli {

// The result of a command body: success, or the one message printed as "error: {}".
using CommandResult = std::expected<void, std::string>;

// Parses the command line; help, version and usage errors print and end the process.
Cli parse_cli_args(const std::vector<std::string>& args);

// The whole command line as the `kelo` program runs it: parse, venv hop, `.env`, command. Returns
// only when the command succeeded.
void cli_run(const std::vector<std::string>& args);

// Runs the command; on failure prints "error: {}" and ends the process with exit code 1.
void run_command(const Cli& cli);

// The command's project directory: `--dir` as given, else the current directory.
std::expected<std::filesystem::path, std::string> project_dir_or_cwd(const std::optional<std::filesystem::path>& dir);

// The `.env` candidates of a command line, in load order.
std::vector<std::filesystem::path> env_file_candidates(const Cli& cli);
// Loads the candidates that exist. Warns once on stderr when they set variables that shells are
// never given (process::is_shell_startup_variable). Error: a candidate that is neither a regular
// file nor a directory, "failed to read {path}: not a regular file".
std::expected<void, std::string> load_env_files(const Cli& cli);

// Installed by the host (the Python module), whose own copy of the environment was taken when it
// started: called on the calling thread, which holds no interpreter lock, with the keys of every
// entry the `.env` files held, once they are in the process's environment.
void set_environment_hook(std::function<void(const std::vector<std::string>& keys)> hook);

// A command body, routed by the dispatcher. Each command module registers its own.
CommandResult dispatch(const Cli& cli);

}  // namespace kelo::cli
