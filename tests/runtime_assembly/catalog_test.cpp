/*
 * Exercises the tool catalog: the built-in tool definitions, how merge_tool_catalog combines
 * declarative, MCP and Python tools and reports clashes, and how the merged catalog answers
 * lookups and flag queries. It also checks build_intention, which turns a tool name plus raw JSON
 * arguments into an Intention, the ordering of agent_tool_definitions, and the lookup tables
 * CatalogTables builds from a merged catalog. The helpers at the top build minimal tool
 * descriptions so that each case differs only in the part under test.
 */
#include <gtest/gtest.h>

#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"
#include "runtime/assembly/catalog_tables.hpp"
#include "runtime/assembly/tool_catalog.hpp"
#include "runtime/context/context_builder.hpp"

namespace kelo::assembly {
namespace {

using events::Intention;

// `timeout` ends up as the intention's timeout for shell templates, as BuildIntention shows with
// 9.
config::ToolConfig shell_tool(std::string name, std::string tpl, std::optional<uint64_t> timeout = std::nullopt) {
  config::ToolConfig t;
  t.name = std::move(name);
  t.description = "d";
  t.parameters = json::Value::object();
  t.implementation = config::ShellImplementation{std::move(tpl), timeout};
  return t;
}

config::ToolConfig http_tool(std::string name) {
  config::ToolConfig t;
  t.name = std::move(name);
  t.description = "h";
  t.parameters = json::Value::object();
  t.implementation = config::HttpImplementation{config::HttpMethod::Get, "http://127.0.0.1/x", {}, std::nullopt};
  return t;
}

// A null `schema` is replaced by an empty object schema on merge, and a missing description by an
// empty string.
mcp::McpTool tool(std::string name, std::optional<std::string> description = "desc",
                  json::Value schema = json::Value()) {
  return mcp::McpTool{std::move(name), std::move(description), std::move(schema)};
}

// The server's approval flag stays false and its list stays empty, so tools made here carry
// neither approval nor no-resume.
McpServerTools served(std::vector<mcp::McpTool> tools) { return McpServerTools{std::move(tools), false, {}}; }

// `callable` lets a test watch when the catalog releases the Python object it keeps.
PythonToolDefinition py(std::string name, std::string source, std::shared_ptr<void> callable = nullptr) {
  PythonToolDefinition d;
  d.name = std::move(name);
  d.description = "py " + d.name;
  d.source = std::move(source);
  d.parameters = json::Value::object();
  d.callable = std::move(callable);
  return d;
}

// A default-constructed catalog holds just the five built-ins.
TEST(ToolCatalog, BuiltinDefinitions) {
  ToolCatalog c;
  EXPECT_EQ(c.builtin().size(), 5u);
  auto rf = c.definition("read_file");
  ASSERT_TRUE(rf);
  EXPECT_EQ(rf->description, "Read a file's contents");
  EXPECT_EQ(json::to_compact(rf->parameters),
            R"({"properties":{"path":{"description":"Relative path from project root","type":"string"}},"required":["path"],"type":"object"})");
  auto sh = c.definition("execute_shell_command");
  ASSERT_TRUE(sh);
  const std::string shell_params =
      R"j({"properties":{"command":{"description":"The shell command to run","type":"string"},)j"
      R"j("timeout_secs":{"description":"Timeout in seconds (default 30)","type":"integer"}},)j"
      R"j("required":["command"],"type":"object"})j";
  EXPECT_EQ(json::to_compact(sh->parameters), shell_params);
  // No built-in needs approval or is marked no-resume.
  for (const char* n : {"execute_shell_command", "write_file", "read_file", "write_memory", "spawn_sub_agent"}) {
    EXPECT_TRUE(c.definition(n)) << n;
    EXPECT_FALSE(c.requires_approval(n)) << n;
    EXPECT_FALSE(c.no_resume(n)) << n;
  }
  // Unknown names give an empty result or false instead of an error.
  EXPECT_FALSE(c.definition("nope"));
  EXPECT_FALSE(c.requires_approval("nope"));
  EXPECT_FALSE(c.no_resume("nope"));
}

// Each case holds one clash or bad name, and the message shows which stage reports it: tool
// catalog for declarative, mcp catalog for MCP, python catalog for Python.
TEST(ToolCatalog, MergeFailures) {
  struct Case {
    const char* what;
    std::unordered_map<std::string, config::ToolConfig> declarative;
    std::map<std::string, McpServerTools> servers;
    std::vector<PythonToolDefinition> python;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"declarative named like a built-in", {{"read_file", shell_tool("read_file", "cat x")}}, {}, {},
       "tool catalog error: declarative tool 'read_file' collides with built-in tool of the same name"},
      {"empty server name", {}, {{"", served({tool("a")})}}, {},
       "mcp catalog error: mcp server name: empty segment"},
      {"server name with __ and no tools", {}, {{"a__b", McpServerTools{}}}, {},
       "mcp catalog error: mcp server name: segment 'a__b' contains '__' (reserved separator)"},
      {"tool name with __", {}, {{"files", served({tool("x__y")})}}, {},
       "mcp catalog error: mcp tool 'x__y': segment 'x__y' contains '__' (reserved separator)"},
      {"empty tool name", {}, {{"files", served({tool("")})}}, {},
       "mcp catalog error: mcp tool '': empty segment"},
      {"declarative holding the catalog id", {{"mcp__files__read", http_tool("mcp__files__read")}},
       {{"files", served({tool("read")})}}, {},
       "mcp catalog error: mcp tool id 'mcp__files__read' collides with existing entry"},
      {"one server listing a name twice", {}, {{"files", served({tool("read"), tool("read")})}}, {},
       "mcp catalog error: mcp tool id 'mcp__files__read' collides with existing entry"},
      {"python against a built-in", {}, {}, {py("write_file", "/p/tools/a.py")},
       "python catalog error: python tool 'write_file' (from /p/tools/a.py) collides with an existing tool"},
      {"python against an mcp id", {}, {{"fs", served({tool("x")})}}, {py("mcp__fs__x", "/p/tools/a.py")},
       "python catalog error: python tool 'mcp__fs__x' (from /p/tools/a.py) collides with an existing tool"},
      {"two python files with one name", {}, {}, {py("lookup", "/p/tools/a.py"), py("lookup", "/p/tools/b.py")},
       "python catalog error: python tool 'lookup' (from /p/tools/b.py) collides with an existing tool"},
  };
  for (const Case& c : cases) {
    // The scan function ignores the root and hands back the case's Python tools with no problems.
    auto discover = [&](const std::filesystem::path&) { return PythonToolScan{c.python, {}}; };
    auto r = merge_tool_catalog(c.declarative, c.servers, "/p", discover);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(ToolCatalog, MergedEntriesAndLookups) {
  std::unordered_map<std::string, config::ToolConfig> decl{{"grep", shell_tool("grep", "grep ${args.pattern} ${args.file}", 7)},
                                                           {"fetch", http_tool("fetch")}};
  // Flags set on the declarative config are passed through to the merged catalog.
  decl["grep"].requires_approval = true;
  decl["fetch"].no_resume = true;
  // The files server lists `read` in its third field, making it no-resume; the git server's `true`
  // makes every one of its tools require approval.
  std::map<std::string, McpServerTools> servers{
      {"files", McpServerTools{{tool("read", std::nullopt), tool("write", "w", json::parse(R"({"type":"object","x":1})").value())},
                               false, {"read"}}},
      {"git", McpServerTools{{tool("log")}, true, {}}},
      {"idle", McpServerTools{}}};
  bool released = false;
  // The deleter records when the last owner drops the callable.
  std::shared_ptr<void> callable(new int(1), [&](void* p) {
    delete static_cast<int*>(p);
    released = true;
  });
  std::vector<std::filesystem::path> asked;
  auto discover = [&](const std::filesystem::path& root) {
    asked.push_back(root);
    PythonToolScan scan;
    scan.tools.push_back(py("lookup", "/p/tools/a.py", callable));
    scan.tools.back().requires_approval = true;
    // A scan problem from a file that failed to load does not fail the merge.
    scan.problems.emplace_back("/p/tools/bad.py", "import: boom");
    return scan;
  };
  auto merged = merge_tool_catalog(decl, servers, "/p", discover);
  // Dropping the test's own reference leaves the catalog as the only owner.
  callable.reset();
  ASSERT_TRUE(merged) << merged.error();
  const ToolCatalog& c = **merged;
  EXPECT_EQ(asked, std::vector<std::filesystem::path>{"/p"});

  auto read = c.definition("mcp__files__read");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->description, "");
  // `read` had no schema, so it gets an empty object schema; `write` keeps its schema verbatim,
  // extra keys included.
  EXPECT_EQ(json::to_compact(read->parameters), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(json::to_compact(c.definition("mcp__files__write")->parameters), R"({"type":"object","x":1})");
  EXPECT_EQ(c.mcp().at("mcp__files__read").tool, "read");
  // The count is per server and is 0 for a server that lists nothing.
  EXPECT_EQ(c.mcp_tool_count("files"), 2u);
  EXPECT_EQ(c.mcp_tool_count("idle"), 0u);

  struct Flag {
    const char* name;
    bool approval;
    bool no_resume;
  };
  for (const Flag& f : std::vector<Flag>{{"grep", true, false},
                                          {"fetch", false, true},
                                          {"mcp__files__read", false, true},
                                          {"mcp__files__write", false, false},
                                          {"mcp__git__log", true, false},
                                          {"lookup", true, false},
                                          {"missing", false, false}}) {
    EXPECT_EQ(c.requires_approval(f.name), f.approval) << f.name;
    EXPECT_EQ(c.no_resume(f.name), f.no_resume) << f.name;
  }
  EXPECT_EQ(c.definition("lookup")->description, "py lookup");
  EXPECT_FALSE(released);  // the catalog holds the callable
  // Replacing the expected value destroys the catalog, which must release the callable it held.
  merged = std::unexpected(std::string("dropped"));
  EXPECT_TRUE(released);
}

TEST(ToolCatalog, BuildIntention) {
  std::unordered_map<std::string, config::ToolConfig> decl{
      {"grep", shell_tool("grep", "grep ${args.pattern} ${args.file} ${args.n}", 9)}, {"fetch", http_tool("fetch")}};
  // An empty discover function is accepted and contributes no Python tools.
  auto merged = merge_tool_catalog(decl, {{"fs", served({tool("read")})}}, "/p", {});
  ASSERT_TRUE(merged);
  const ToolCatalog& c = **merged;
  using Shell = Intention::ExecuteShellCommand;
  using Custom = Intention::CallCustomTool;
  struct Case {
    const char* name;
    const char* args;
    Intention::Variant expected;
  };
  const std::vector<Case> cases = {
      {"read_file", "not json", Intention::ReadFile{""}},
      {"read_file", R"({"path":"a/b"})", Intention::ReadFile{"a/b"}},
      {"write_file", R"({"path":"p","content":7})", Intention::WriteFile{"p", ""}},
      {"write_memory", R"({"key":"k","content":"v"})", Intention::WriteMemory{"k", "v"}},
      {"spawn_sub_agent", R"(["x"])", Intention::SpawnSubAgent{"", ""}},
      {"execute_shell_command", R"({"command":"ls","timeout_secs":5})", Shell{"ls", 5}},
      {"execute_shell_command", R"({"command":"ls","timeout_secs":-5})", Shell{"ls", std::nullopt}},
      {"execute_shell_command", R"({"command":"ls","timeout_secs":2.5})", Shell{"ls", std::nullopt}},
      {"execute_shell_command", R"({"command":"ls","timeout_secs":"30"})", Shell{"ls", std::nullopt}},
      // Values are quoted as the executor quotes them; absent arguments stay as written.
      {"grep", R"({"pattern":"x","n":3})", Shell{"grep 'x' ${args.file} '3'", 9}},
      {"grep", R"({"pattern":"a b; rm -rf /","file":{"k":[1]}})",
       Shell{"grep 'a b; rm -rf /' '{\"k\":[1]}' ${args.n}", 9}},
      {"grep", R"({"pattern":"${args.file}","file":"f"})", Shell{"grep '${args.file}' 'f' ${args.n}", 9}},
      {"fetch", R"({"q":1})", Custom{"fetch", R"({"q":1})"}},
      {"mcp__fs__read", "{bad", Custom{"mcp__fs__read", "{bad"}},
      {"unknown", "", Custom{"unknown", ""}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c.build_intention(k.name, k.args).value, k.expected) << k.name << " " << k.args;
  }
}

// Names are taken in the agent's list order and names the catalog lacks are skipped.
TEST(ToolCatalog, AgentToolsOfferedInListOrder) {
  ToolCatalog c;
  const std::vector<std::string> tools{"write_file", "no_such_tool", "read_file"};
  auto defs = runtime::agent_tool_definitions(tools, c);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "write_file");
  EXPECT_EQ(defs[1].name, "read_file");
}

TEST(ToolCatalog, ExecutorTables) {
  std::unordered_map<std::string, config::ToolConfig> decl{{"grep", shell_tool("grep", "grep x")}};
  auto merged = merge_tool_catalog(decl, {{"fs", served({tool("read")})}}, "/p",
                                   [](const std::filesystem::path&) { return PythonToolScan{{py("lookup", "/p/a.py")}, {}}; });
  ASSERT_TRUE(merged);
  // The tables are built from the merged catalog and answer only for their own kind of tool.
  CatalogTables t(*merged);
  ASSERT_NE(t.mcp_tool("mcp__fs__read"), nullptr);
  // With the schema its server lists, by which a step's texts get their types.
  EXPECT_EQ(*t.mcp_tool("mcp__fs__read"),
            (runtime::McpToolEntry{"fs", "read", (*merged)->mcp().at("mcp__fs__read").definition.parameters}));
  // MCP tools are found only by their full catalog id, not by the server's tool name.
  EXPECT_EQ(t.mcp_tool("read"), nullptr);
  ASSERT_NE(t.declarative_tool("grep"), nullptr);
  EXPECT_EQ(t.declarative_tool("grep")->name, "grep");
  // Built-in tools are not in the declarative table.
  EXPECT_EQ(t.declarative_tool("read_file"), nullptr);
  EXPECT_TRUE(t.has_python_tool("lookup"));
  EXPECT_FALSE(t.has_python_tool("grep"));
}

}  // namespace
}  // namespace kelo::assembly
