/*
 * Lists a project's pipelines. It finds `.yml`/`.yaml` files directly in `pipelines/`, sorts them
 * by path, loads each, and refuses the whole listing when two files declare one pipeline name. It
 * then prints a header and one block per loaded pipeline on standard output. Each file's warnings
 * and parse failure go to standard error between the blocks, with standard output flushed first so
 * the streams keep their order. Last, it reports the connector checks over the pipelines that
 * loaded.
 */
#include "cli/output.hpp"
#include "cli/style.hpp"
#include "cli/pipelines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <vector>

#include "cli/exit.hpp"
#include "cli/run.hpp"
#include "config/loader.hpp"
#include "platform/text/visible.hpp"

namespace kelo::cli {
using namespace style;

namespace {

// A name whose only dot comes first, such as `.yml`, is not counted, and the match is
// case-sensitive: `ci.yaml` counts, `ci.YML` does not.
bool has_yaml_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  return ext == "yml" || ext == "yaml";
}

}  // namespace

CommandResult pipelines_command(const std::filesystem::path& project_dir) {
  auto dir = project_dir / "pipelines";
  std::error_code ec;
  // An error while checking counts as no directory.
  if (!std::filesystem::is_directory(dir, ec)) {
    // A project without pipelines/ keeps the plain advice; elsewhere say where the project is.
    bool project = std::filesystem::exists(project_dir / "project.yml", ec);
    return std::unexpected(fmt::format("no pipelines/ directory in {}{}", project_dir.string(),
                                       project ? ". Run `kelo init` first." : missing_project_advice(project_dir)));
  }
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("failed to read pipelines/: " + ec.message());
  std::vector<std::filesystem::path> files;
  // An error while stepping ends the scan quietly, and the files found so far are listed.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (has_yaml_extension(it->path().filename().string())) files.push_back(it->path());
  }
  // Sorted by full path, so the order does not depend on the directory's own order.
  std::stable_sort(files.begin(), files.end());
  if (files.empty()) {
    print_flushed(fmt::format("No pipelines found in {}.\n", text::visible(dir.string())));
    return {};
  }
  // File names and the texts of the files are shown with their controls escaped.
  using text::visible;
  // Every file is read first: two of one name make the project unloadable, which the listing says
  // as every other command does, before it shows anything.
  struct Read {
    std::filesystem::path file;
    std::expected<config::PipelineConfig, config::ConfigError> loaded;
    std::vector<config::ConfigWarning> warnings;
  };
  std::vector<Read> read;
  std::map<std::string, std::filesystem::path> named;
  for (const auto& file : files) {
    std::vector<config::ConfigWarning> warnings;
    auto loaded = config::load_pipeline_file(file, config::Variables{}, &warnings);
    if (loaded) {
      // Only files that load take part; the error names the first file of that name and the
      // repeat.
      auto [first, fresh] = named.try_emplace(loaded->name, file);
      // Returned before anything is printed, so a listing is never half shown.
      if (!fresh)
        return std::unexpected(
            config::ConfigError(config::ConfigError::Duplicate{"pipeline", loaded->name, first->second, file})
                .display_with_way_on());
    }
    read.push_back(Read{file, std::move(loaded), std::move(warnings)});
  }
  // The count includes files that then fail to parse.
  print_flushed(fmt::format("{}Pipelines{}: {} found in {}\n\n", kBold, kReset, files.size(), visible(dir.string())));
  for (const auto& [file, loaded, warnings] : read) {
    if (std::string lines = config::claim_warning_lines(warnings); !lines.empty()) {
      // Standard output is flushed before writing to standard error, so the warnings appear just
      // above their own block.
      std::fflush(stdout);
      write_err(lines);
    }
    if (!loaded) {
      // The skip line goes between the neighbouring blocks on the other stream.
      std::fflush(stdout);
      write_err(fmt::format("{}[skip]{} {}: failed to parse ({})\n", kDim, kReset, visible(file.string()),
                            visible(loaded.error().display())));
      continue;
    }
    const config::PipelineConfig& p = *loaded;
    std::string out = fmt::format("{}{}{}\n", kBold, visible(p.name), kReset);
    if (p.description) out += fmt::format("  {}description{}: {}\n", kDim, kReset, visible(*p.description));
    std::vector<std::string> inputs;
    for (const auto& in : p.inputs) inputs.push_back(in.name);
    out += fmt::format("  {}inputs{}: [{}]\n", kDim, kReset, inputs.empty() ? "none" : visible(join_comma(inputs)));
    out += fmt::format("  {}steps{}: {}\n", kDim, kReset, p.steps.size());
    for (const auto& step : p.steps) {
      std::string target = std::visit(
          [](const auto& k) -> std::string {
            // The requires-expression picks the agent member when the step kind has one, else the
            // tool name with a `tool:` prefix.
            if constexpr (requires { k.agent; }) return k.agent;
            else return "tool:" + k.tool;
          },
          step.kind);
      std::string deps = step.depends_on.empty() ? "" : fmt::format(" ← [{}]", visible(join_comma(step.depends_on)));
      out += fmt::format("    {}·{} {} {}({}){}{}\n", kDim, kReset, visible(step.id), kDim, visible(target), kReset,
                         deps);
    }
    if (p.output) {
      std::string target = std::visit(
          [](const auto& o) -> std::string {
            // The output is one named step, or an any_of list of steps.
            if constexpr (requires { o.step; }) return o.step;
            else return fmt::format("any_of [{}]", join_comma(o.any_of));
          },
          *p.output);
      out += fmt::format("  {}output{}: {}\n", kDim, kReset, visible(target));
    }
    out += "\n";
    print_flushed(out);
  }
  // What `kelo serve` would refuse is said here too.
  std::unordered_map<std::string, config::PipelineConfig> listed;
  // Moves each config out of `read`, which is not used after this. Names are unique after the
  // check above, so no entry is ever replaced.
  for (auto& r : read)
    if (r.loaded) {
      std::string name = r.loaded->name;
      listed.insert_or_assign(std::move(name), std::move(*r.loaded));
    }
  // The connector warnings go to standard error only; the command still succeeds.
  if (std::string lines = config::claim_connector_warning_lines(config::connector_pipeline_error(project_dir, listed));
      !lines.empty()) {
    std::fflush(stdout);
    write_err(lines);
  }
  return {};
}

}  // namespace kelo::cli
