/*
 * Loads a project from disk. project.yml is read with environment-only interpolation, then the
 * YAML files under agents, pipelines and tools are read with full template interpolation, decoded,
 * checked for duplicate names and validated together with any discovered Python tools. Secrets
 * from the .env file and the environment are registered before any file is read. Unknown keys
 * become ConfigWarnings, masked where an environment value wrote them. Warning rendering caps how
 * many unknown keys each file shows. The claim_ functions print each line at most once through a
 * mutex-guarded process-wide set until forget_claimed_warnings empties it.
 */
#include "config/loader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "config/secret_values.hpp"
#include "config/validate.hpp"
#include "platform/text/utf8.hpp"
#include "platform/fs/read_file.hpp"

namespace kelo::config {

std::expected<std::string, ConfigError> read_config_text(const std::filesystem::path& path) {
  // A FIFO would block the load for ever and a device such as /dev/zero never ends; a directory
  // still fails below with the reader's own error.
  std::error_code ec;
  // If status itself fails, the type check is skipped and read_file reports the error.
  auto type = std::filesystem::status(path, ec).type();
  if (!ec && type != std::filesystem::file_type::regular && type != std::filesystem::file_type::directory)
    return std::unexpected(ConfigError::from_io(path, IoError::not_regular_file()));
  auto out = fs::read_file(path);
  if (!out) return std::unexpected(ConfigError::from_io(path, IoError::from_errno(out.error())));
  // Invalid UTF-8 is rejected before any interpolation sees the text.
  if (!text::is_valid_utf8(*out)) return std::unexpected(ConfigError::from_io(path, IoError::invalid_utf8()));
  return std::move(*out);
}

std::string ConfigWarning::message() const {
  // A note replaces the unknown-key text entirely. The key's line prints one-based.
  if (!note.empty()) return display_path(file) + ": " + note;
  std::string out = fmt::format("{}: unknown key `{}` at line {} \u2014 ignored", display_path(file), key.path_text(),
                                key.mark.line + 1);
  if (key.suggestion) out += fmt::format("; did you mean `{}`?", *key.suggestion);
  return out;
}

namespace {

// Guards the claimed set, which both claim functions and forget_claimed_warnings share.
std::mutex g_claimed_mutex;
std::set<std::string>& claimed_warnings() {
  // A function-local static, so the set is created on first use.
  static std::set<std::string> claimed;
  return claimed;
}

}  // namespace

namespace {

// The lines of `warning_lines`, one string each. A file's warnings are together in the list.
std::vector<std::string> bounded_warning_lines(const std::vector<ConfigWarning>& warnings) {
  // Notes pass through uncounted in their place. Unknown keys are counted per file, and only the
  // first kWarningsShownPerFile of each file are emitted, in input order. After all of them comes
  // one summary line per file over the limit, in the order of each file's first unknown key. With
  // a limit of 3 and five keys in a.yml, three lines appear, then "… and 2 more unknown keys".
  std::vector<std::string> lines;
  std::map<std::filesystem::path, std::size_t> per_file;
  std::vector<std::filesystem::path> order;
  for (const auto& w : warnings) {
    if (!w.note.empty()) {
      lines.push_back("warning: " + w.message() + "\n");
      continue;
    }
    auto [at, fresh] = per_file.try_emplace(w.file, 0);
    if (fresh) order.push_back(w.file);
    if (++at->second <= kWarningsShownPerFile) lines.push_back("warning: " + w.message() + "\n");
  }
  for (const auto& file : order) {
    const std::size_t n = per_file[file];
    if (n > kWarningsShownPerFile)
      lines.push_back(fmt::format("warning: {}: \u2026 and {} more unknown keys\n", display_path(file),
                                  n - kWarningsShownPerFile));
  }
  return lines;
}

}  // namespace

std::string warning_lines(const std::vector<ConfigWarning>& warnings) {
  std::string out;
  for (const auto& line : bounded_warning_lines(warnings)) out += line;
  return out;
}

std::string claim_warning_lines(const std::vector<ConfigWarning>& warnings) {
  std::vector<std::string> lines = bounded_warning_lines(warnings);
  std::lock_guard lock(g_claimed_mutex);
  std::string out;
  for (auto& line : lines) {
    // Whole lines are claimed, so a line already printed by an earlier call is dropped. A summary
    // line differs whenever its count differs.
    if (claimed_warnings().insert(line).second) out += line;
  }
  return out;
}

void forget_claimed_warnings() {
  std::lock_guard lock(g_claimed_mutex);
  // Afterwards every line can be printed again.
  claimed_warnings().clear();
}

std::string connector_warning_lines(const std::optional<ConfigError>& error) {
  if (!error) return {};
  return "warning: " + error->display_with_way_on() + "\n";
}

std::string claim_connector_warning_lines(const std::optional<ConfigError>& error) {
  std::string line = connector_warning_lines(error);
  std::lock_guard lock(g_claimed_mutex);
  // Gives an empty string when there is no error or when the line was already claimed.
  return line.empty() || !claimed_warnings().insert(line).second ? std::string() : line;
}

namespace {

template <class T>
using DecodeFn = Decoded<T> (*)(std::string_view, std::vector<UnknownKey>*);

template <class T>
std::expected<T, ConfigError> decode_file(const std::filesystem::path& path, std::string text,
                                          const std::vector<TextSpan>& env_spans, DecodeFn<T> decode,
                                          std::vector<ConfigWarning>* warnings) {
  // Runs on the interpolated text before decoding.
  register_secret_fields(text);
  std::vector<UnknownKey> unknown;
  auto r = decode(text, &unknown);
  // A decode failure carries the interpolated text and the environment spans into the error.
  if (!r) return std::unexpected(ConfigError::from_yaml(path, std::move(text), r.error(), env_spans));
  // Unknown keys are always collected by decode. They become warnings only when the caller passes
  // a list.
  if (warnings) {
    for (auto& k : unknown) {
      // A key that an environment value wrote is not shown: the value may be a secret.
      const std::size_t at = byte_offset(text, k.mark.line, k.mark.column);
      for (const TextSpan& span : env_spans) {
        if (span.start < at + std::max<std::size_t>(1, k.key.size()) && at < span.end) {
          k.key = "***";
          k.suggestion.reset();
        }
      }
      warnings->push_back(ConfigWarning{path, std::move(k)});
    }
  }
  return std::move(*r);
}

template <class T>
std::expected<T, ConfigError> load_file(const std::filesystem::path& path, const Variables& variables,
                                        DecodeFn<T> decode, std::vector<ConfigWarning>* warnings) {
  auto raw = read_config_text(path);
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::vector<TextSpan> env_spans;
  // env_spans records where interpolation wrote environment values, for the masking in
  // decode_file.
  auto text = interpolate_template(*raw, variables, path, &env_spans);
  if (!text) return std::unexpected(std::move(text.error()));
  return decode_file(path, std::move(*text), env_spans, decode, warnings);
}

// The `*.yml` / `*.yaml` entries of a directory, in listing order; no entries when it is not a
// directory.
std::expected<std::vector<std::filesystem::path>, ConfigError> list_yaml(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // A missing path, a non-directory, or a failing is_directory check gives an empty list, not an
  // error.
  if (!std::filesystem::is_directory(dir, ec) || ec) return out;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ConfigError::dir_io_error(dir, IoError::from_errno(ec.value())));
  // increment with an error code reports failures through ec rather than by throwing. A failed
  // increment also ends the loop, which is why ec is checked again afterwards.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ConfigError::dir_io_error(dir, IoError::from_errno(ec.value())));
    const auto& p = it->path();
    auto ext = p.extension();
    if (ext == ".yml" || ext == ".yaml") out.push_back(p);
  }
  if (ec) return std::unexpected(ConfigError::dir_io_error(dir, IoError::from_errno(ec.value())));
  return out;
}

// Loads each listed file in order, and the first failing file aborts the directory. Record names
// must be unique within the directory; the duplicate error names both the earlier and the later
// path. An existing entry of the same name in `into` is replaced.
template <class T, class Load>
std::expected<void, ConfigError> load_dir(const std::filesystem::path& dir, const char* kind,
                                          std::unordered_map<std::string, T>& into, Load load) {
  auto files = list_yaml(dir);
  if (!files) return std::unexpected(std::move(files.error()));
  std::map<std::string, std::filesystem::path> seen;
  for (const auto& path : *files) {
    auto rec = load(path);
    if (!rec) return std::unexpected(std::move(rec.error()));
    // The name is copied before the record is moved into the map.
    std::string name = rec->name;
    if (auto f = seen.find(name); f != seen.end())
      return std::unexpected(ConfigError(ConfigError::Duplicate{kind, name, f->second, path}));
    seen.emplace(name, path);
    into.insert_or_assign(name, std::move(*rec));
  }
  return {};
}

}  // namespace

// Placeholder notes are taken from the raw text before interpolation. After a successful decode,
// the environment names that interpolation read are stored on the config. When an llm section
// exists, its api_key_origin is derived from the raw text.
std::expected<ProjectConfig, ConfigError> read_project_file(const std::filesystem::path& root,
                                                          std::vector<ConfigWarning>* warnings) {
  const std::filesystem::path project_path = root / "project.yml";
  auto raw = read_config_text(project_path);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (warnings)
    for (std::string& note : unreplaced_placeholder_notes(*raw))
      warnings->push_back(ConfigWarning{project_path, {}, std::move(note)});
  std::vector<TextSpan> env_spans;
  std::vector<std::string> env_read;
  auto text = interpolate_env_only(*raw, project_path, &env_spans, &env_read);
  if (!text) return std::unexpected(std::move(text.error()));
  auto config = decode_file<ProjectConfig>(project_path, std::move(*text), env_spans, &decode_project, warnings);
  // On failure the collected env_read is discarded.
  if (!config) return config;
  config->env_read = std::move(env_read);
  if (config->llm) config->llm->api_key_origin = api_key_origin(*raw);
  return config;
}

std::expected<PipelineConfig, ConfigError> load_pipeline_file(const std::filesystem::path& path,
                                                              const Variables& variables,
                                                              std::vector<ConfigWarning>* warnings) {
  auto pipeline = load_file<PipelineConfig>(path, variables, &decode_pipeline, warnings);
  if (!pipeline) return pipeline;
  // The plan keys steps by id: a second step of the same id would be dropped without a word.
  std::set<std::string_view> ids;
  for (const PipelineStep& step : pipeline->steps) {
    // The first repeated id, in step order, fails the whole file.
    if (ids.insert(step.id).second) continue;
    return std::unexpected(ConfigError(ConfigError::Validation{
        fmt::format("duplicate step id `{}` in pipeline `{}`", step.id, pipeline->name),
        "give every step of the pipeline an id of its own", path}));
  }
  return pipeline;
}

namespace {

std::expected<LoadedProject, ConfigError> load_project_into(const std::filesystem::path& root,
                                                            const PythonToolDiscovery& discover_python_tools,
                                                            const FilesReadHook& files_read, LoadedProject& project);

}  // namespace

// Re-reads project.yml without collecting warnings and checks its connectors against the given
// pipelines. If project.yml is absent, or reading, interpolating or decoding it fails, the result
// is nullopt, so only a connector validation error is ever returned.
std::optional<ConfigError> connector_pipeline_error(const std::filesystem::path& root,
                                                    const std::unordered_map<std::string, PipelineConfig>& pipelines) {
  const std::filesystem::path project_path = root / "project.yml";
  std::error_code ec;
  if (!std::filesystem::exists(project_path, ec)) return std::nullopt;
  auto raw = read_config_text(project_path);
  if (!raw) return std::nullopt;
  std::vector<TextSpan> env_spans;
  auto text = interpolate_env_only(*raw, project_path, &env_spans);
  if (!text) return std::nullopt;
  auto config = decode_file<ProjectConfig>(project_path, std::move(*text), env_spans, &decode_project, nullptr);
  if (!config) return std::nullopt;
  if (auto r = validate_connector_pipelines(config->connectors, pipelines); !r) return std::move(r.error());
  return std::nullopt;
}

std::expected<LoadedProject, ConfigError> load_project(const std::filesystem::path& root,
                                                       const PythonToolDiscovery& discover_python_tools,
                                                       std::vector<ConfigWarning>* noted,
                                                       const FilesReadHook& files_read) {
  LoadedProject project;
  auto loaded = load_project_into(root, discover_python_tools, files_read, project);
  // Warnings gathered so far reach `noted` only on failure. On success they travel inside the
  // returned LoadedProject.
  if (!loaded && noted) *noted = std::move(project.warnings);
  return loaded;
}

namespace {

// The way on for a tool file whose import names a package that is not installed: the project's
// dependencies live in its pyproject.toml, which `kelo fetch` installs into its .venv. Empty for
// any other failure.
std::string missing_module_hint(std::string_view error) {
  // From "No module named 'foo.bar'" this takes `foo`. An empty name, or one containing whitespace
  // or a backtick, gives no hint.
  constexpr std::string_view kMark = "No module named '";
  const auto at = error.find(kMark);
  if (at == std::string_view::npos) return {};
  std::string_view name = error.substr(at + kMark.size());
  name = name.substr(0, name.find('\''));
  name = name.substr(0, name.find('.'));  // the distribution is named by the top-level package
  if (name.empty() || name.find_first_of(" \t\n`") != std::string_view::npos) return {};
  return fmt::format("hint: add `{}` to the dependencies of pyproject.toml and run `kelo fetch` (or install it "
                     "into the Python that runs kelo)",
                     name);
}

std::expected<LoadedProject, ConfigError> load_project_into(const std::filesystem::path& root,
                                                            const PythonToolDiscovery& discover_python_tools,
                                                            const FilesReadHook& files_read, LoadedProject& project) {
  // Secret registration runs before project.yml or any other config file is read.
  register_env_file_secrets(root / ".env");
  register_environment_secrets();
  auto config = read_project_file(root, &project.warnings);
  if (!config) return std::unexpected(std::move(config.error()));
  project.config = std::move(*config);
  Variables variables = project.config.variables;
  // project.name and project.version overwrite any user variable of the same name in this copy.
  variables.insert_or_assign("project.name", project.config.name);
  if (project.config.version) variables.insert_or_assign("project.version", *project.config.version);

  auto agent_file = [&](const std::filesystem::path& p) {
    return load_file<AgentConfig>(p, variables, &decode_agent, &project.warnings);
  };
  auto pipeline_file = [&](const std::filesystem::path& p) { return load_pipeline_file(p, variables, &project.warnings); };
  auto tool_file = [&](const std::filesystem::path& p) -> std::expected<ToolConfig, ConfigError> {
    auto tool = load_file<ToolConfig>(p, variables, &decode_tool, &project.warnings);
    if (!tool) return tool;
    // Named as the project's other files are, from its root.
    const std::filesystem::path shown = p.lexically_relative(root);
    // lexically_relative gives an empty path when the file cannot be expressed from root, and then
    // the full path is shown.
    if (auto checked = check_tool_placeholders(*tool, shown.empty() ? p : shown); !checked)
      return std::unexpected(std::move(checked.error()));
    return tool;
  };
  // Directories load in the order agents, pipelines, tools, and the first error stops the load.
  if (auto r = load_dir(root / "agents", "agent", project.agents, agent_file); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = load_dir(root / "pipelines", "pipeline", project.pipelines, pipeline_file); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = load_dir(root / "tools", "tool", project.tools, tool_file); !r)
    return std::unexpected(std::move(r.error()));
  // The hook sees the project after every file is read but before validation.
  if (files_read) files_read(project);

  KnownTools known;
  for (const auto& [name, _] : project.tools) known.declared_tools.push_back(name);
  for (const auto& server : project.config.mcp_servers) known.mcp_servers.push_back(server.name);
  if (discover_python_tools) {
    PythonToolScan scan = discover_python_tools(root);
    known.python_tools = std::move(scan.names);
    known.python_root = root;
    // Each failure is printed to stderr at once and also handed to validation through
    // known.python_failures.
    for (const auto& [path, error] : scan.failures) {
      // The run goes on without the file's tools; say why they are missing.
      std::string shown = display_path(path);
      std::fprintf(stderr, "warning: Python tool file %s failed to load: %s\n", shown.c_str(), error.c_str());
      if (std::string hint = missing_module_hint(error); !hint.empty()) std::fprintf(stderr, "%s\n", hint.c_str());
      std::fflush(stderr);
      auto rel = path.lexically_relative(root);
      // A relative path whose first element is not ".." lies inside root and is shown relative to
      // it.
      bool inside = !rel.empty() && *rel.begin() != "..";
      known.python_failures.emplace_back(inside ? display_path(rel) : shown, error);
    }
  }

  if (auto r = validate_project(project.agents, project.pipelines, known); !r)
    return std::unexpected(std::move(r.error()));
  // A connector problem does not fail the load; it is stored on the project instead.
  if (auto r = validate_connector_pipelines(project.config.connectors, project.pipelines); !r)
    project.connector_pipeline_error = std::move(r.error());
  return std::move(project);
}

}  // namespace

}  // namespace kelo::config
