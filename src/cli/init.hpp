// `kelo init`: scaffolds a project in the current directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/args/args.hpp"
#include "cli/dispatcher.hpp"

namespace kelo::cli {

CommandResult init_command(const cmd::Init& args);

// One file of a scaffold, its text already rendered (LF line endings).
struct ScaffoldFile {
  std::string path;
  std::string contents;
  std::string description;  // the summary listing's text
};

// The rendered files of the default scaffold and of the Telegram example, in writing order.
std::vector<ScaffoldFile> default_scaffold(const std::string& project_name);
std::vector<ScaffoldFile> telegram_scaffold(const std::string& project_name);

// The project name as it goes into each kind of place: unchanged when it reads back as the same
// string there, else quoted or escaped.
std::string yaml_plain_scalar(const std::string& name);
std::string yaml_double_quoted_content(const std::string& name);
std::string toml_basic_string_content(const std::string& name);

// Appends the entries missing from `.gitignore` in `project_dir`; rewrites the file only on change.
CommandResult ensure_gitignore_entries(const std::filesystem::path& project_dir, const std::vector<std::string>& entries);

}  // namespace kelo::cli
