// Plugin entries as raw YAML values: the `connectors:`, `outputs:` and `approvals:` sections of
// the project file stay `yaml::Value`s until a factory decodes them.
//
//   using ConnectorFactory = plugin::Factory<Connector, yaml::Value>;
//   plugin::PluginRegistry<ConnectorFactory> reg;
#pragma once

#include "platform/yaml/value.hpp"
#include "plugin/registry.hpp"

namespace kelo::plugin {

template <>
struct EntryTraits<yaml::Value> {
  // A tagged entry is not a mapping.
  static bool is_mapping(const yaml::Value& v) { return v.is_mapping(); }
  // The value of a text key; a tag on the value is looked through.
  static EntryKey text_key(const yaml::Value& v, std::string_view key) {
    const yaml::Value* found = v.find(key);
    if (found == nullptr) return {};
    const yaml::Value& value = found->untagged();
    if (!value.is_string()) return {EntryKey::State::Other, {}};
    return {EntryKey::State::Text, value.text()};
  }
};

}  // namespace kelo::plugin
