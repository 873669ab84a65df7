// The plugin registry over a small entry type that mirrors raw YAML nodes: mappings, texts,
// numbers, null, lists and tagged nodes.
#include "plugin/registry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <variant>

namespace kelo::plugin {
namespace {

// kind decides which field matters: text for Text and Number, members (in order) for Map, items
// for List, and exactly one wrapped node in items for Tagged.
struct Node {
  enum class Kind { Null, Text, Number, List, Map, Tagged } kind = Kind::Null;
  std::string text;
  std::vector<std::pair<std::string, Node>> members;  // Map
  std::vector<Node> items;                            // List; Tagged: the one node under the tag

  static Node null() { return {}; }
  static Node str(std::string s) { return Node{Kind::Text, std::move(s), {}, {}}; }
  static Node num(std::string s) { return Node{Kind::Number, std::move(s), {}, {}}; }
  // Only the wrapped node is kept; the tag's own name is dropped.
  static Node tagged(Node n) { return Node{Kind::Tagged, {}, {}, {std::move(n)}}; }
  static Node list(std::vector<Node> items) { return Node{Kind::List, {}, {}, std::move(items)}; }
  static Node map(std::vector<std::pair<std::string, Node>> m) { return Node{Kind::Map, {}, std::move(m), {}}; }
};

}  // namespace

// Tells the registry how to inspect a Node: whether it is a mapping and what text sits under a
// given key.
template <>
struct EntryTraits<Node> {
  static bool is_mapping(const Node& n) { return n.kind == Node::Kind::Map; }
  // Uses the first member whose key matches and unwraps any depth of tags. A Text value yields
  // State::Text with its text. Any other kind, including Number and Null, yields State::Other, and
  // a missing key yields a default EntryKey.
  static EntryKey text_key(const Node& n, std::string_view key) {
    for (const auto& [k, v] : n.members) {
      if (k != key) continue;
      const Node* value = &v;
      while (value->kind == Node::Kind::Tagged) value = &value->items.front();
      if (value->kind == Node::Kind::Text) return {EntryKey::State::Text, value->text};
      return {EntryKey::State::Other, {}};
    }
    return {};
  }
};

namespace {

// Records which factory built the instance (type) and the name the registry passed it.
struct Instance {
  std::string type;
  std::string name;
};

using TestFactory = Factory<Instance, Node>;

// Records every build; fails when the entry has `bad: yes`.
struct RecordingFactory final : TestFactory {
  // n_ only views the name, so callers pass string literals that outlive the factory. log_ points
  // at the fixture's shared build list.
  RecordingFactory(std::string_view n, std::vector<std::string>* log) : n_(n), log_(log) {}
  std::string_view name() const override { return n_; }
  // The name is logged before the check, so failing builds appear in the log too. Any member keyed
  // "bad" fails the build, whatever its value.
  std::expected<std::unique_ptr<Instance>, BoxedFactoryError> build(std::string name, Node entry) const override {
    log_->push_back(name);
    for (const auto& [k, v] : entry.members)
      if (k == "bad") return std::unexpected(factory_error("missing field `schedule`"));
    return std::make_unique<Instance>(Instance{std::string(n_), std::move(name)});
  }
  std::string_view n_;
  std::vector<std::string>* log_;
};

struct RegistryTest : ::testing::Test {
  // Registers five types that all log into `built`, so each test sees every factory call in order.
  RegistryTest() {
    for (std::string_view n : {"http_inbound", "http_poll", "cron", "file_read", "stdin"})
      reg.register_factory(std::make_unique<RecordingFactory>(n, &built));
  }
  PluginRegistry<TestFactory> reg;
  std::vector<std::string> built;
};

Node entry(std::vector<std::pair<std::string, Node>> m) { return Node::map(std::move(m)); }

TEST_F(RegistryTest, BuildsEntriesInOrderWithTheirNames) {
  // Expected names, traced: nightly is given; stdin has no name and falls back to its type; "7" is
  // a Number, not text, so the name falls back to http_poll; hourly is unwrapped from its tag.
  auto out = reg.build_section({
      entry({{"type", Node::str("cron")}, {"name", Node::str("nightly")}}),
      entry({{"type", Node::str("stdin")}}),
      entry({{"type", Node::tagged(Node::str("http_poll"))}, {"name", Node::num("7")}}),
      entry({{"type", Node::str("cron")}, {"name", Node::tagged(Node::str("hourly"))}}),
  });
  ASSERT_TRUE(out) << out.error().text();
  std::vector<std::pair<std::string, std::string>> got;
  // The result holds (name, instance) pairs in entry order.
  for (auto& [name, inst] : *out) {
    EXPECT_EQ(name, inst->name);
    got.emplace_back(name, inst->type);
  }
  // A `name` that is not text falls back to the type; tags on `type`/`name` are looked through.
  std::vector<std::pair<std::string, std::string>> want = {
      {"nightly", "cron"}, {"stdin", "stdin"}, {"http_poll", "http_poll"}, {"hourly", "cron"}};
  EXPECT_EQ(got, want);
}

TEST_F(RegistryTest, EmptySectionCallsNoFactory) {
  // An empty section succeeds with no instances and calls no factory.
  auto out = reg.build_section({});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_TRUE(built.empty());
}

TEST_F(RegistryTest, FirstBadEntryDecidesTheError) {
  struct Case {
    const char* what;
    std::vector<Node> entries;
    PluginError::Kind kind;
    const char* text;
    std::vector<std::string> built;  // factories called before the failure
  };
  const Node cron = entry({{"type", Node::str("cron")}});
  // Entries are handled in order and the first failure stops the run, so "x" after kafka is never
  // examined. A tagged mapping is still "not a mapping", since only type/name values are
  // unwrapped. A present null type is TypeNotString, not MissingType. Duplicates are caught after
  // building, so both builds are logged and an invalid duplicate reports InvalidConfig.
  std::vector<Case> cases = {
      {"plain text entry", {Node::str("cron")}, PluginError::Kind::NotMapping, "plugin entry must be a YAML mapping", {}},
      {"list entry", {Node::list({cron})}, PluginError::Kind::NotMapping, "plugin entry must be a YAML mapping", {}},
      {"null entry", {Node::null()}, PluginError::Kind::NotMapping, "plugin entry must be a YAML mapping", {}},
      {"tagged entry", {Node::tagged(cron)}, PluginError::Kind::NotMapping, "plugin entry must be a YAML mapping", {}},
      {"no type, with a name",
       {entry({{"name", Node::str("x")}})},
       PluginError::Kind::MissingType,
       "plugin entry is missing the 'type' discriminator",
       {}},
      {"numeric type",
       {entry({{"type", Node::num("5")}})},
       PluginError::Kind::TypeNotString,
       "plugin entry 'type' must be a string",
       {}},
      {"null type",
       {entry({{"type", Node::null()}})},
       PluginError::Kind::TypeNotString,
       "plugin entry 'type' must be a string",
       {}},
      {"type names are case-sensitive",
       {entry({{"type", Node::str("Cron")}})},
       PluginError::Kind::UnknownType,
       "unknown plugin type 'Cron'",
       {}},
      {"unknown type before a non-mapping",
       {cron, entry({{"type", Node::str("kafka")}}), Node::str("x")},
       PluginError::Kind::UnknownType,
       "unknown plugin type 'kafka'",
       {"cron"}},
      {"two unnamed crons", {cron, cron}, PluginError::Kind::DuplicateName, "duplicate plugin name 'cron' in section",
       {"cron", "cron"}},
      {"same name, different types",
       {entry({{"type", Node::str("cron")}, {"name", Node::str("in")}}),
        entry({{"type", Node::str("stdin")}, {"name", Node::str("in")}})},
       PluginError::Kind::DuplicateName,
       "duplicate plugin name 'in' in section",
       {"in", "in"}},
      {"factory error",
       {entry({{"type", Node::str("cron")}, {"name", Node::str("c")}, {"bad", Node::str("yes")}})},
       PluginError::Kind::InvalidConfig,
       "invalid config for 'c' (type 'cron'): missing field `schedule`",
       {"c"}},
      {"invalid duplicate reports its configuration",
       {cron, entry({{"type", Node::str("cron")}, {"bad", Node::str("yes")}})},
       PluginError::Kind::InvalidConfig,
       "invalid config for 'cron' (type 'cron'): missing field `schedule`",
       {"cron", "cron"}},
  };
  for (auto& c : cases) {
    // Cleared per case so `built` holds only this case's factory calls.
    built.clear();
    auto out = reg.build_section(c.entries);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().kind(), c.kind) << c.what;
    EXPECT_EQ(out.error().text(), c.text) << c.what;
    EXPECT_EQ(built, c.built) << c.what;
  }
}

TEST(RegistryDeathTest, RegisteringATypeTwiceStopsTheProgram) {
  std::vector<std::string> log;
  PluginRegistry<TestFactory> reg;
  reg.register_factory(std::make_unique<RecordingFactory>("cron", &log));
  // The second registration of the same type name must end the process with this message.
  EXPECT_DEATH(reg.register_factory(std::make_unique<RecordingFactory>("cron", &log)),
               "plugin type 'cron' registered twice");
}

}  // namespace
}  // namespace kelo::plugin
