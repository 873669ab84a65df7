// Running a program that shares this process's standard streams, and waiting for it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelo::cli {

// Starts `argv[0]` (a path, no PATH search) with `argv`, the given environment (KEY=VALUE texts) and
// working directory (this process's when absent), signals at their defaults and unblocked; waits for
// it. The exit code, 128 + N for a child ended by signal N, or the errno of a failed start or wait.
std::expected<int, int> run_inheriting(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                       const std::optional<std::filesystem::path>& cwd = std::nullopt);

// This process's environment as KEY=VALUE texts.
std::vector<std::string> current_environment();

// "strerror (os error N)".
std::string os_error_text(int err);

}  // namespace kelo::cli
