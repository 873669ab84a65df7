#include "config/loader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <system_error>

#include "config/validate.hpp"
#include "platform/text/utf8.hpp"
#include "platform/fs/read_file.hpp"

namespace kelo::config {

std::expected<std::string, ConfigError> read_config_text(const std::filesystem::path& path) {
  // A FIFO would block the load for ever and a device such as /dev/zero never ends; a directory
  // still fails below with the reader's own error.
  std::error_code ec;
  auto type = std::filesystem::status(path, ec).type();
  if (!ec && type != std::filesystem::file_type::regular && type != std::filesystem::file_type::directory)
    return std::unexpected(ConfigError::from_io(path, IoError::not_regular_file()));
  auto out = fs::read_file(path);
  if (!out) return std::unexpected(ConfigError::from_io(path, IoError::from_errno(out.error())));
  if (!text::is_valid_utf8(*out)) return std::unexpected(ConfigError::from_io(path, IoError::invalid_utf8()));
  return std::move(*out);
}

namespace {

template <class T>
std::expected<T, ConfigError> decode_file(const std::filesystem::path& path, std::string text,
                                          const std::vector<TextSpan>& env_spans,
                                          Decoded<T> (*decode)(std::string_view)) {
  auto r = decode(text);
  if (!r) return std::unexpected(ConfigError::from_yaml(path, std::move(text), r.error(), env_spans));
  return std::move(*r);
}

template <class T>
std::expected<T, ConfigError> load_file(const std::filesystem::path& path, const Variables& variables,
                                        Decoded<T> (*decode)(std::string_view)) {
  auto raw = read_config_text(path);
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::vector<TextSpan> env_spans;
  auto text = interpolate_template(*raw, variables, path, &env_spans);
  if (!text) return std::unexpected(std::move(text.error()));
  return decode_file(path, std::move(*text), env_spans, decode);
}

// The `*.yml` / `*.yaml` entries of a directory, in listing order; no entries when it is not a
// directory.
std::expected<std::vector<std::filesystem::path>, ConfigError> list_yaml(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec) || ec) return out;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ConfigError::dir_io_error(dir, IoError::from_errno(ec.value())));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ConfigError::dir_io_error(dir, IoError::from_errno(ec.value())));
    const auto& p = it->path();
    auto ext = p.extension();
    if (ext == ".yml" || ext == ".yaml") out.push_back(p);
  }
  if (ec) return std::unexpected(ConfigError::dir_io_error(dir, IoError::from_errno(ec.value())));
  return out;
}

template <class T, class Load>
std::expected<void, ConfigError> load_dir(const std::filesystem::path& dir, const char* kind,
                                          std::unordered_map<std::string, T>& into, Load load) {
  auto files = list_yaml(dir);
  if (!files) return std::unexpected(std::move(files.error()));
  std::map<std::string, std::filesystem::path> seen;
  for (const auto& path : *files) {
    auto rec = load(path);
    if (!rec) return std::unexpected(std::move(rec.error()));
    std::string name = rec->name;
    if (auto f = seen.find(name); f != seen.end())
      return std::unexpected(ConfigError(ConfigError::Duplicate{kind, name, f->second, path}));
    seen.emplace(name, path);
    into.insert_or_assign(name, std::move(*rec));
  }
  return {};
}

}  // namespace

std::expected<PipelineConfig, ConfigError> load_pipeline_file(const std::filesystem::path& path,
                                                              const Variables& variables) {
  return load_file<PipelineConfig>(path, variables, &decode_pipeline);
}

std::expected<LoadedProject, ConfigError> load_project(const std::filesystem::path& root,
                                                       const PythonToolDiscovery& discover_python_tools) {
  const std::filesystem::path project_path = root / "project.yml";
  auto raw = read_config_text(project_path);
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::vector<TextSpan> env_spans;
  auto text = interpolate_env_only(*raw, project_path, &env_spans);
  if (!text) return std::unexpected(std::move(text.error()));
  auto config = decode_file<ProjectConfig>(project_path, std::move(*text), env_spans, &decode_project);
  if (!config) return std::unexpected(std::move(config.error()));

  LoadedProject project;
  project.config = std::move(*config);
  Variables variables = project.config.variables;
  variables.insert_or_assign("project.name", project.config.name);
  if (project.config.version) variables.insert_or_assign("project.version", *project.config.version);

  if (auto r = load_dir(root / "agents", "agent", project.agents,
                        [&](const std::filesystem::path& p) { return load_file<AgentConfig>(p, variables, &decode_agent); });
      !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = load_dir(root / "pipelines", "pipeline", project.pipelines,
                        [&](const std::filesystem::path& p) { return load_pipeline_file(p, variables); });
      !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = load_dir(root / "tools", "tool", project.tools,
                        [&](const std::filesystem::path& p) { return load_file<ToolConfig>(p, variables, &decode_tool); });
      !r)
    return std::unexpected(std::move(r.error()));

  KnownTools known;
  for (const auto& [name, _] : project.tools) known.declared_tools.push_back(name);
  for (const auto& server : project.config.mcp_servers) known.mcp_servers.push_back(server.name);
  if (discover_python_tools) {
    PythonToolScan scan = discover_python_tools(root);
    known.python_tools = std::move(scan.names);
    for (const auto& [path, error] : scan.failures) {
      // The run goes on without the file's tools; say why they are missing.
      std::string shown = display_path(path);
      std::fprintf(stderr, "warning: Python tool file %s failed to load: %s\n", shown.c_str(), error.c_str());
      std::fflush(stderr);
      auto rel = path.lexically_relative(root);
      bool inside = !rel.empty() && *rel.begin() != "..";
      known.python_failures.emplace_back(inside ? display_path(rel) : shown, error);
    }
  }

  if (auto r = validate_project(project.agents, project.pipelines, known); !r)
    return std::unexpected(std::move(r.error()));
  return project;
}

}  // namespace kelo::config
