/*
 * Serves `kelo schema`: schema_command accepts only the four names in kKinds and asks
 * config_json_schema for that kind's document. schema_arm prints one kind, or with --all an object
 * keyed by kind, as pretty JSON followed by a line feed.
 */
#include "cli/schema.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "cli/output.hpp"
#include "config/json_schema.hpp"
#include "platform/json/write.hpp"

namespace kelo::cli {
namespace {

constexpr const char* kKinds[] = {"project", "agent", "pipeline", "tool"};
constexpr const char* kKindList = "project, agent, pipeline, tool";

}  // namespace

std::expected<json::Value, std::string> schema_command(const std::string& kind) {
  for (const char* k : kKinds)
    if (kind == k) {
      auto doc = config::config_json_schema(kind);
      // A listed kind whose schema cannot be produced breaks out of the loop and gets the same
      // unknown-kind error as a name outside the list.
      if (!doc) break;
      return std::move(*doc);
    }
  return std::unexpected(fmt::format("unknown config kind '{}'; expected one of: {}", kind, kKindList));
}

CommandResult schema_arm(const std::optional<std::string>& kind, bool all) {
  json::Value out;
  // `all` takes precedence, and a kind given with it is ignored; the first kind that fails ends
  // the command with nothing printed.
  if (all) {
    json::Value::Object docs;
    for (const char* k : kKinds) {
      auto doc = schema_command(k);
      if (!doc) return std::unexpected(doc.error());
      docs.emplace(k, std::move(*doc));
    }
    out = json::Value(std::move(docs));
  } else if (kind) {
    auto doc = schema_command(*kind);
    if (!doc) return std::unexpected(doc.error());
    out = std::move(*doc);
  } else {
    return std::unexpected(fmt::format("specify a config kind ({}), or use --all", kKindList));
  }
  std::string text = json::to_pretty(out);
  text += '\n';
  print_flushed(text);
  return {};
}

}  // namespace kelo::cli
