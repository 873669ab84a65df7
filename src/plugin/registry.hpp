// PluginRegistry: the factories of one plugin family by type name, and the building of one
// plugin section (a list of raw entries, each a mapping with a required `type` and an optional
// `name` that defaults to the type) into named instances.
//
//   PluginRegistry<ConnectorFactory> reg;
//   reg.register_factory(std::make_unique<CronFactory>());
//   auto built = reg.build_section(config.connectors);   // [(name, instance)] or PluginError
//
// The registry is generic over the factory kind and, through it, over the entry type: an entry
// type is usable once `EntryTraits<Entry>` is specialised (see below). A registry is made, filled
// and used by one thread; it is never shared.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plugin/plugin_error.hpp"

namespace kelo::plugin {

// What a lookup of one key of an entry found.
struct EntryKey {
  enum class State { Absent, Text, Other };
  State state = State::Absent;
  std::string text;  // the text when state == Text
};

// How the registry inspects an entry. Specialise for each entry type with:
//   static bool is_mapping(const Entry&);                      // a tagged entry is not a mapping
//   static EntryKey text_key(const Entry&, std::string_view);  // a text key's value; a tag on
//                                                              // the value is looked through
template <class Entry>
struct EntryTraits;

// One factory of a family. A factory carries no state. `Product` is the family's instance type
// (a connector, an approval channel), `Entry` the raw configuration entry.
template <class Product, class Entry>
class Factory {
 public:
  using product_type = Product;
  using entry_type = Entry;

  virtual ~Factory() = default;
  // The type name that entries select with `type:`; must live as long as the program.
  virtual std::string_view name() const = 0;
  // Decodes the whole entry (its `type` and `name` keys included) into an instance.
  virtual std::expected<std::unique_ptr<Product>, BoxedFactoryError> build(std::string name, Entry entry) const = 0;
};

// Stops the program: a type registered twice is a fault of the program's fixed factory list,
// never of any configuration.
[[noreturn]] void die_registered_twice(std::string_view type_name);

template <class F>
class PluginRegistry {
 public:
  using Product = typename F::product_type;
  using Entry = typename F::entry_type;
  using Built = std::vector<std::pair<std::string, std::unique_ptr<Product>>>;

  PluginRegistry() = default;
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;
  PluginRegistry(PluginRegistry&&) = default;
  PluginRegistry& operator=(PluginRegistry&&) = default;

  // Adds the factory under its name; a name registered twice stops the program with
  // "plugin type '{}' registered twice".
  void register_factory(std::unique_ptr<F> factory) {
    std::string_view n = factory->name();
    if (factories_.contains(n)) die_registered_twice(n);
    factories_.emplace(n, std::move(factory));
  }

  bool contains(std::string_view type_name) const { return factories_.contains(type_name); }

  // Builds every entry in order. The first bad entry ends the walk with its PluginError; the
  // instances built before it are dropped (none has been started).
  std::expected<Built, PluginError> build_section(std::vector<Entry> entries) const {
    using Traits = EntryTraits<Entry>;
    Built out;
    std::set<std::string, std::less<>> names;
    for (Entry& entry : entries) {
      if (!Traits::is_mapping(entry)) return std::unexpected(PluginError::not_mapping());
      EntryKey type = Traits::text_key(entry, "type");
      if (type.state == EntryKey::State::Absent) return std::unexpected(PluginError::missing_type());
      if (type.state == EntryKey::State::Other) return std::unexpected(PluginError::type_not_string());
      EntryKey name_key = Traits::text_key(entry, "name");
      // A `name` of the wrong kind is not an error: the type stands in for it.
      std::string name = name_key.state == EntryKey::State::Text ? std::move(name_key.text) : type.text;
      auto it = factories_.find(std::string_view(type.text));
      if (it == factories_.end()) return std::unexpected(PluginError::unknown_type(std::move(type.text)));
      auto built = it->second->build(name, std::move(entry));
      if (!built)
        return std::unexpected(PluginError::invalid_config(std::move(name), std::move(type.text), std::move(built.error())));
      // Checked after the build, so an invalid duplicate reports its configuration error.
      if (!names.insert(name).second) return std::unexpected(PluginError::duplicate_name(std::move(name)));
      out.emplace_back(std::move(name), std::move(*built));
    }
    return out;
  }

 private:
  std::unordered_map<std::string_view, std::unique_ptr<F>> factories_;
};

}  // namespace kelo::plugin
