// Plugin sections as they come out of a real project file: raw YAML entries of `connectors:`.
#include <gtest/gtest.h>

#include "config/project.hpp"
#include "plugin/yaml_entry.hpp"

namespace kelo::plugin {
namespace {

// Holds the name the registry chose and the schedule text read from the entry.
struct Named {
  std::string name;
  std::string schedule;
};

using YamlFactory = Factory<Named, yaml::Value>;

struct CronFactory final : YamlFactory {
  std::string_view name() const override { return "cron"; }
  std::expected<std::unique_ptr<Named>, BoxedFactoryError> build(std::string name, yaml::Value entry) const override {
    // A null result means the entry has no schedule key, which becomes the factory error.
    const yaml::Value* s = entry.find("schedule");
    if (s == nullptr) return std::unexpected(factory_error("missing field `schedule`"));
    return std::make_unique<Named>(Named{std::move(name), s->text()});
  }
};

struct StdinFactory final : YamlFactory {
  std::string_view name() const override { return "stdin"; }
  // Ignores the entry, so any extra keys are accepted.
  std::expected<std::unique_ptr<Named>, BoxedFactoryError> build(std::string name, yaml::Value) const override {
    return std::make_unique<Named>(Named{std::move(name), ""});
  }
};

// Indents the given lines under `connectors:` of a minimal project. It returns "name=schedule;"
// per instance in order, or the YAML or registry error with a prefix, so one string comparison
// covers success and every failure.
std::string build(std::string_view connectors_yaml) {
  std::string text = "name: p\nconnectors:\n";
  text += connectors_yaml;
  auto project = config::decode_project(text);
  if (!project) return "yaml: " + project.error().display();
  PluginRegistry<YamlFactory> reg;
  reg.register_factory(std::make_unique<CronFactory>());
  reg.register_factory(std::make_unique<StdinFactory>());
  auto built = reg.build_section(project->connectors);
  if (!built) return "connectors: " + built.error().text();
  std::string out;
  for (auto& [name, inst] : *built) out += name + "=" + inst->schedule + ";";
  return out;
}

TEST(YamlSection, EntriesFromAProjectFile) {
  struct Case {
    const char* yaml;
    const char* want;
  };
  // Traced: tags on type and name are looked through. Plain 42 and a list are not text, so the
  // name falls back to the type, while quoted "7" is text. An empty `type:` is null and `true` is
  // a bool, so both are "not a string".
  const Case cases[] = {
      {"  - type: cron\n    schedule: '0 * * * *'\n  - type: stdin\n", "cron=0 * * * *;stdin=;"},
      {"  - {type: cron, name: nightly, schedule: daily}\n  - {type: cron, schedule: hourly}\n",
       "nightly=daily;cron=hourly;"},
      {"  - {type: !custom cron, name: !x tagged, schedule: s}\n", "tagged=s;"},
      {"  - {type: stdin, name: 42}\n", "stdin=;"},
      {"  - {type: stdin, name: [a]}\n", "stdin=;"},
      {"  - {type: \"stdin\", name: \"7\"}\n", "7=;"},
      {"  - cron\n", "connectors: plugin entry must be a YAML mapping"},
      {"  - !tagged {type: cron}\n", "connectors: plugin entry must be a YAML mapping"},
      {"  - [type, cron]\n", "connectors: plugin entry must be a YAML mapping"},
      {"  - {name: x}\n", "connectors: plugin entry is missing the 'type' discriminator"},
      {"  - {type: 5}\n", "connectors: plugin entry 'type' must be a string"},
      {"  - {type: true}\n", "connectors: plugin entry 'type' must be a string"},
      {"  - {type: }\n", "connectors: plugin entry 'type' must be a string"},
      {"  - {type: Cron}\n", "connectors: unknown plugin type 'Cron'"},
      {"  - {type: cron, schedule: a}\n  - {type: cron, schedule: b}\n",
       "connectors: duplicate plugin name 'cron' in section"},
      {"  - {type: cron}\n", "connectors: invalid config for 'cron' (type 'cron'): missing field `schedule`"},
  };
  for (const Case& c : cases) EXPECT_EQ(build(c.yaml), c.want) << c.yaml;
}

}  // namespace
}  // namespace kelo::plugin
