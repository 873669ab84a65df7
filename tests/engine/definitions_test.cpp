/*
 * Checks the built-in tool definitions list. It pins the tool names in order, some descriptions,
 * and the exact compact JSON of two parameter schemas plus one required list. Any change to
 * wording, key order or required fields fails here.
 */
#include "engine/definitions.hpp"

#include <gtest/gtest.h>

#include "platform/json/write.hpp"

namespace kelo::engine {
namespace {

TEST(BuiltinDefinitions, NamesOrderAndParameterShape) {
  auto defs = builtin_definitions();
  std::vector<std::string> names;
  // Gathering only the names lets one comparison pin both the set of tools and their order, which
  // the index-based checks below depend on.
  for (const auto& d : defs) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"execute_shell_command", "write_file", "read_file", "write_memory",
                                             "spawn_sub_agent"}));
  EXPECT_EQ(defs[0].description, "Execute a shell command on the host");
  // The expected text lists keys alphabetically at every level: properties, required, type, and
  // description before type. The schema must therefore serialize in that order.
  EXPECT_EQ(json::to_compact(defs[0].parameters),
            R"j({"properties":{"command":{"description":"The shell command to run","type":"string"},)j"
            R"j("timeout_secs":{"description":"Timeout in seconds (default 30)","type":"integer"}},)j"
            R"j("required":["command"],"type":"object"})j");
  EXPECT_EQ(json::to_compact(defs[4].parameters),
            R"j({"properties":{"name":{"description":"Sub-agent name","type":"string"},)j"
            R"j("task":{"description":"Task description for the sub-agent","type":"string"}},)j"
            R"j("required":["name","task"],"type":"object"})j");
  // Only write_file's required array is checked, and its order, path then content, is part of what
  // is pinned.
  EXPECT_EQ(json::to_compact(*defs[1].parameters.find("required")), R"j(["path","content"])j");
  EXPECT_EQ(defs[2].description, "Read a file's contents");
  EXPECT_EQ(defs[3].description, "Store a key-value pair in the agent's memory");
}

}  // namespace
}  // namespace kelo::engine
