// The parsed `kelo` command line and its definition.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/cliargs/cliargs.hpp"

namespace kelo::cli {

namespace cmd {
struct Init {
  std::optional<std::string> name;
  std::optional<std::string> example;
};
struct Run {
  std::string pipeline;
  std::vector<std::string> inputs;
  std::optional<std::string> approval;
  std::optional<std::string> callback_url;
  std::optional<std::filesystem::path> dir;
};
struct Events {
  std::optional<std::string> stream;
  std::optional<std::string> kind;
  std::uint64_t limit = 50;
  bool raw = false;
  bool verbose = false;
  std::optional<std::filesystem::path> dir;
};
struct Verify {
  std::optional<std::string> stream;
  std::optional<std::filesystem::path> dir;
};
struct Serve {
  std::vector<std::string> pipelines;
  bool all = false;
  std::uint64_t poll_interval_ms = 100;
  std::optional<std::string> approval;
  std::optional<std::string> callback_url;
  std::optional<std::filesystem::path> dir;
  std::optional<std::uint64_t> max_concurrent_runs;  // absent: sized to the machine
};
struct Fetch {
  std::optional<std::filesystem::path> dir;
};
struct Pipelines {
  std::optional<std::filesystem::path> dir;
};
struct Runs {
  std::optional<std::string> pipeline;
  std::uint64_t limit = 50;
  bool raw = false;
  std::optional<std::filesystem::path> dir;
};
struct Observe {
  std::optional<std::string> run;
  std::optional<std::filesystem::path> dir;
};
struct Resume {
  std::string stream;
  std::string from_step;
  bool dry_run = false;
  std::optional<std::string> approval;
  std::optional<std::string> callback_url;
  std::optional<std::filesystem::path> dir;
};
struct McpProbe {
  std::string name;
  std::vector<std::string> env;
  std::uint64_t init_timeout_secs = 15;
  std::uint64_t call_timeout_secs = 30;
  std::vector<std::string> command;
};
struct McpServe {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::optional<std::filesystem::path> dir;
  bool expose_observability = false;
  std::string observability_scope = "session";
};
using McpCommand = std::variant<McpProbe, McpServe>;
struct Mcp {
  McpCommand command;
};
struct Schema {
  std::optional<std::string> kind;
  bool all = false;
};
}  // namespace cmd

using Commands = std::variant<cmd::Init, cmd::Run, cmd::Events, cmd::Verify, cmd::Serve, cmd::Fetch, cmd::Pipelines,
                              cmd::Runs, cmd::Observe, cmd::Resume, cmd::Mcp, cmd::Schema>;
using McpCommand = cmd::McpCommand;

struct Cli {
  bool no_venv = false;
  Commands command;
};

inline constexpr const char* kVersion = "0.7.3";

// The complete command tree of `kelo`, built anew on every call.
cliargs::CommandDef build_root_command();

// Parses without ending the process: the filled `Cli`, or what to print and the exit code.
std::variant<Cli, cliargs::Exit> try_parse_cli_args(const std::vector<std::string>& args);

// Adds the root command's usage and help hint to an error found while filling the records.
std::string format_cli_error(const std::string& display_name, const std::string& message);

}  // namespace kelo::cli
