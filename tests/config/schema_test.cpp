#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "config/json_schema.hpp"
#include "config/project.hpp"
#include "config/schema.hpp"
#include "platform/json/write.hpp"

#ifdef KELO_HAVE_INIT_TEMPLATES
#include "cli/init_templates.hpp"
#endif

using namespace kelo::config;
using kelo::json::Value;

namespace {

const Value& at(const Value& v, const std::vector<std::string_view>& path) {
  const Value* cur = &v;
  for (auto k : path) {
    cur = cur->find(k);
    if (!cur) throw std::runtime_error("missing " + std::string(k));
  }
  return *cur;
}

std::string pretty(const Value& v) { return kelo::json::to_pretty(v); }

}  // namespace

TEST(JsonSchema, FragmentsFollowTheMappingRules) {
  Value project = project_config_json_schema();
  EXPECT_EQ(*at(project, {"title"}).as_string(), "ProjectConfig");
  EXPECT_EQ(*at(project, {"$schema"}).as_string(), "http://json-schema.org/draft-07/schema#");
  EXPECT_EQ(pretty(at(project, {"required"})), "[\n  \"name\"\n]");
  EXPECT_EQ(pretty(at(project, {"definitions", "RateLimitConfig"})),
            R"({
  "description": "Configuration for rate limiting intentions.",
  "properties": {
    "shell_commands_per_minute": {
      "default": 0,
      "description": "Maximum shell commands per minute. 0 = unlimited.",
      "format": "uint32",
      "minimum": 0.0,
      "type": "integer"
    },
    "web_requests_per_minute": {
      "default": 0,
      "description": "Maximum web requests per minute. 0 = unlimited.",
      "format": "uint32",
      "minimum": 0.0,
      "type": "integer"
    }
  },
  "type": "object"
})");
  EXPECT_EQ(kelo::json::to_compact(at(project, {"definitions", "ContractsConfig", "properties", "file_write"})),
            R"({"allOf":[{"$ref":"#/definitions/FileWriteContract"}],"default":{"allowed_dirs":[],"deny_patterns":[]}})");
  EXPECT_EQ(kelo::json::to_compact(at(project, {"definitions", "RuntimeConfig", "properties", "context", "default"})),
            R"({"forget_after_turns":null,"hard_cap_chars":600000,"min_tail_turns":4,"observation_window":10,"soft_cap_chars":400000})");
  EXPECT_EQ(kelo::json::to_compact(at(project, {"properties", "llm"})),
            R"({"anyOf":[{"$ref":"#/definitions/LlmConfig"},{"type":"null"}],"default":null})");
  EXPECT_EQ(kelo::json::to_compact(at(project, {"definitions", "LlmConfig", "required"})), R"(["model","provider"])");
  EXPECT_EQ(kelo::json::to_compact(at(project, {"properties", "connectors", "items"})), "true");
  EXPECT_EQ(kelo::json::to_compact(at(project, {"definitions", "PolicyConfig", "properties", "enabled"})),
            R"({"default":false,"type":"boolean"})");
  EXPECT_FALSE(at(project, {"definitions", "PolicyConfig"}).find("required"));
  EXPECT_FALSE(at(project, {"definitions", "PolicyConfig"}).find("description"));
  EXPECT_EQ(*at(project, {"definitions", "LangfuseConfig", "properties", "base_url", "default"}).as_string(),
            kDefaultLangfuseBaseUrl);
  EXPECT_EQ(kelo::json::to_compact(at(project, {"definitions", "McpServerConfig", "properties", "init_timeout_secs", "type"})),
            R"(["integer","null"])");
  for (const char* name : {"PolicyConfig", "ContractsConfig", "FileWriteContract", "RateLimitConfig", "LlmConfig",
                           "DefaultsConfig", "RuntimeConfig", "ShellConfig", "ContextWindowConfig", "ServicesConfig",
                           "LangfuseConfig", "McpServerConfig", "McpRestartConfig"})
    EXPECT_TRUE(at(project, {"definitions"}).find(name)) << name;
  EXPECT_EQ(at(project, {"definitions"}).size(), 13u);

  Value pipeline = pipeline_config_json_schema();
  EXPECT_EQ(kelo::json::to_compact(at(pipeline, {"properties", "steps"})),
            R"({"items":{"$ref":"#/definitions/PipelineStep"},"type":"array"})");
  EXPECT_FALSE(at(pipeline, {"definitions", "PipelineStep", "properties", "depends_on"}).find("default"));
  EXPECT_EQ(kelo::json::to_compact(at(pipeline, {"definitions", "PipelineStep", "properties", "args"})), "true");
  EXPECT_EQ(kelo::json::to_compact(at(pipeline, {"definitions", "McpExposeMode"})),
            R"({"oneOf":[{"enum":["sync"],"type":"string"},{"description":"Hint that callers SHOULD task-augment `tools/call` (SEP-1686) because the pipeline runs long. Listed in `tools/list` like any sync pipeline since Slice 2a.","enum":["async"],"type":"string"}]})");
  EXPECT_EQ(at(pipeline, {"definitions", "StepContextMode", "oneOf"}).size(), 2u);
  EXPECT_EQ(kelo::json::to_compact(at(pipeline, {"definitions", "PipelineOutput", "anyOf"})),
            R"([{"$ref":"#/definitions/StepOutput"},{"$ref":"#/definitions/AnyOfOutput"}])");
  EXPECT_EQ(kelo::json::to_compact(at(pipeline, {"required"})), R"(["name","steps"])");

  EXPECT_EQ(at(pipeline, {"definitions"}).size(), 11u);
  EXPECT_FALSE(at(pipeline, {"definitions"}).find("PipelineStepRaw"));
  struct Length {
    const Value* schema;
    std::vector<std::string_view> path;
    std::size_t bytes;
  };
  for (const auto& l : std::vector<Length>{
           {&project, {"properties", "schema_version", "description"}, 356},
           {&project, {"properties", "mcp_servers", "description"}, 170},
           {&project, {"properties", "outputs", "description"}, 203},
           {&project, {"properties", "default_approval_channel", "description"}, 354},
           {&pipeline, {"properties", "approval_channel", "description"}, 224},
           {&pipeline, {"properties", "expose", "description"}, 112},
           {&pipeline, {"description"}, 43},
       })
    EXPECT_EQ(at(*l.schema, l.path).as_string()->size(), l.bytes) << *at(*l.schema, l.path).as_string();
  EXPECT_TRUE(at(project, {"properties", "connectors", "description"}).as_string()->ends_with(
      "the JSON schema therefore exposes them as a permissive array of objects (each entry's `type:` selects a plugin "
      "whose own shape is validated at runtime)."));
  EXPECT_TRUE(at(project, {"properties", "approvals", "description"}).as_string()->ends_with("permissive JSON schema for the same reason."));
  EXPECT_TRUE(at(project, {"properties", "store", "description"}).as_string()->starts_with(
      "Override the event store backend (ADR-0012). Accepts:\n\n* `sqlite` or omitted → embedded SQLite at "
      "`<root>/.kelo/events.db` (the zero-config default). * "));
  EXPECT_EQ(kelo::json::to_pretty(project_config_json_schema()), kelo::json::to_pretty(project));  // deterministic

  Value agent = agent_config_json_schema();
  EXPECT_TRUE(at(agent, {"definitions"}).find("PolicyConfig"));  // also under the project root
  EXPECT_EQ(kelo::json::to_compact(at(agent, {"properties", "max_iterations"})),
            R"({"default":null,"format":"uint","minimum":0.0,"type":["integer","null"]})");
  Value tool = tool_config_json_schema();
  const Value& variants = at(tool, {"definitions", "ImplementationConfig", "oneOf"});
  ASSERT_EQ(variants.size(), 2u);
  EXPECT_EQ(kelo::json::to_compact(at(*variants.at(0), {"properties", "kind"})), R"({"enum":["http"],"type":"string"})");
  EXPECT_EQ(kelo::json::to_compact(at(*variants.at(0), {"required"})), R"(["kind","method","url"])");
  EXPECT_EQ(kelo::json::to_compact(at(*variants.at(1), {"required"})), R"(["command_template","kind"])");
  EXPECT_EQ(kelo::json::to_compact(at(tool, {"properties", "parameters"})),
            R"({"description":"JSON Schema for the tool's parameters (sent to the LLM)."})");
  EXPECT_FALSE(config_json_schema("nope"));
}

TEST(JsonSchema, GeneratorNamesAndSiblingRewrite) {
  SchemaGenerator g;
  int a = 0, b = 0;
  int builds = 0;
  auto build = [&](SchemaGenerator&) {
    ++builds;
    return Value(Value::Object{{"type", "object"}});
  };
  EXPECT_EQ(kelo::json::to_compact(g.reference(&a, "X", build)), R"({"$ref":"#/definitions/X"})");
  EXPECT_EQ(kelo::json::to_compact(g.reference(&a, "X", build)), R"({"$ref":"#/definitions/X"})");
  EXPECT_EQ(kelo::json::to_compact(g.reference(&b, "X", build)), R"({"$ref":"#/definitions/X2"})");
  EXPECT_EQ(builds, 2);
  // A record that refers to itself gets a reference while it is being built.
  int self = 0;
  std::function<Value(SchemaGenerator&)> rec = [&](SchemaGenerator& gen) {
    Value v = Value::object();
    v.set("items", gen.reference(&self, "Self", rec));
    return v;
  };
  EXPECT_EQ(kelo::json::to_compact(g.reference(&self, "Self", rec)), R"({"$ref":"#/definitions/Self"})");
  EXPECT_EQ(kelo::json::to_compact(g.definitions().at("Self")), R"({"items":{"$ref":"#/definitions/Self"}})");
  Value v = Value(Value::Object{{"a", Value(Value::Object{{"$ref", "#/definitions/X"}, {"default", 1}})},
                                {"b", Value(Value::Object{{"$ref", "#/definitions/X"}})}});
  rewrite_ref_siblings(v);
  EXPECT_EQ(kelo::json::to_compact(v), R"({"a":{"allOf":[{"$ref":"#/definitions/X"}],"default":1},"b":{"$ref":"#/definitions/X"}})");
}

TEST(JsonSchema, ValidDraft07AndAcceptsTheInitFiles) {
  std::string dir = ::testing::TempDir();
  std::string script = dir + "/schema_check.py";
  std::ofstream(script) << R"PY(import json, sys, yaml
from jsonschema import Draft7Validator
kinds = {}
for kind in ("project", "agent", "pipeline", "tool"):
    text = open(sys.argv[1] + "/schema_" + kind + ".json", encoding="utf-8").read()
    doc = json.loads(text)
    assert text == json.dumps(doc, indent=2, ensure_ascii=False, sort_keys=True) + "\n", kind
    Draft7Validator.check_schema(doc)
    kinds[kind] = Draft7Validator(doc)
for arg in sys.argv[2:]:
    kind, path = arg.split("=", 1)
    errors = list(kinds[kind].iter_errors(yaml.safe_load(open(path, encoding="utf-8"))))
    assert not errors, (path, [e.message for e in errors])
bad = yaml.safe_load("name: p\nsteps: [{id: a}]\noutput: {step: 3}\n")
assert list(kinds["pipeline"].iter_errors(bad)), "a wrong output passes"
print("ok", end="")
)PY";
  for (const char* kind : {"project", "agent", "pipeline", "tool"})
    std::ofstream(dir + "/schema_" + kind + ".json") << kelo::json::to_pretty(*config_json_schema(kind)) << "\n";
  std::string cmd = std::string(KELO_PYTHON) + " " + script + " " + dir;
#ifdef KELO_HAVE_INIT_TEMPLATES
  namespace t = kelo::cli::templates;
  struct File {
    const char* kind;
    std::string_view text;
  };
  int n = 0;
  for (File f : {File{"project", t::kProjectYml}, File{"project", t::kTelegramProjectYml}, File{"agent", t::kDefaultAgentYml},
                 File{"agent", t::kAssistantYml}, File{"pipeline", t::kMainPipelineYml}, File{"pipeline", t::kChatPipelineYml},
                 File{"tool", t::kWebSearchYml}, File{"tool", t::kBroadcastYml}}) {
    std::string text(f.text);
    for (std::size_t pos; (pos = text.find("__PROJECT_NAME__")) != std::string::npos;) text.replace(pos, 16, "demo");
    std::string path = dir + "/init_" + std::to_string(n++) + ".yml";
    std::ofstream(path) << text;
    cmd += std::string(" ") + f.kind + "=" + path;
  }
#endif
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t k = fread(buf, 1, sizeof buf, p)) out.append(buf, k);
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, "ok");
}
