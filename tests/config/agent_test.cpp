/*
 * Checks decoding of agent YAML into AgentConfig: accepted keys, defaults, empty and null values,
 * and the exact error text, with key path and position, for wrong input. When the init templates
 * are built in, it also decodes every scaffold file and checks a few values from them. Before
 * decoding, each file's project-name placeholder is filled in and its line endings are switched to
 * CRLF.
 */
#include <gtest/gtest.h>

#include "config/agent.hpp"
#include "config/pipeline.hpp"
#include "config/project.hpp"
#include "config/tool.hpp"
#include "helpers.hpp"

#ifdef KELO_HAVE_INIT_TEMPLATES
#include "cli/init_templates.hpp"
#endif

using namespace kelo::config;
using namespace kelo::config::testing;

TEST(AgentConfig, KeysAndDefaults) {
  // A document with only the name equals a default-constructed config with that name set.
  auto a = decode_agent("name: researcher\n");
  ASSERT_TRUE(a) << a.error().display();
  AgentConfig expected;
  expected.name = "researcher";
  EXPECT_EQ(*a, expected);
  // Empty and ~ values leave list and optional fields unset, and the unread keys temperature and
  // tool cause no error.
  auto b = decode_agent(
      "name: b\ntools:\nmax_iterations: ~\ntimeout_secs:\npolicy:\ntemperature: 0.2\ntool: [x]\n");
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_TRUE(b->tools.empty());
  EXPECT_FALSE(b->max_iterations || b->timeout_secs || b->policy);
  // A policy mapping with only enabled leaves allow empty, and hexadecimal 0x10 decodes as 16.
  auto c = decode_agent("name: c\npolicy: {enabled: true}\nmax_iterations: 3\ntimeout_secs: 0x10\ntools: [nope]\n");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_TRUE(c->policy->enabled);
  EXPECT_TRUE(c->policy->allow.empty());
  EXPECT_EQ(c->max_iterations, 3u);
  EXPECT_EQ(c->timeout_secs, 16u);
  EXPECT_EQ(c->tools, std::vector<std::string>{"nope"});
  auto n = decode_agent("name: n\npolicy: null\n");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->policy);
  // Keys are case-sensitive, so Name does not count as name. Errors inside a value carry the key
  // path and a 1-based line and column, while missing-field, duplicate and root-type errors carry
  // no position.
  expect_rows(
      {
          {"", "missing field `name`"},
          {"Name: researcher\n", "missing field `name`"},
          {"- researcher\n", "invalid type: sequence, expected struct AgentConfig"},
          {"null\n", "invalid type: unit value, expected struct AgentConfig"},
          {"name: a\nmax_iterations: -1\n", "max_iterations: invalid type: integer `-1`, expected usize at line 2 column 17"},
          {"name: a\ntimeout_secs: 1.5\n", "timeout_secs: invalid type: floating point `1.5`, expected u64 at line 2 column 15"},
          {"name: a\ntools: []\ntools: []\n", "duplicate field `tools`"},
          {"name: a\npolicy: [x]\n", "policy: invalid type: sequence, expected struct PolicyConfig at line 2 column 9"},
          {"name: a\ntools: read_file\n", "tools: invalid type: string \"read_file\", expected a sequence at line 2 column 8"},
          {"name: {a: 1}\n", "name: invalid type: map, expected a string at line 1 column 7"},
      },
      decode_agent);
}

#ifdef KELO_HAVE_INIT_TEMPLATES
TEST(InitTemplates, EveryScaffoldFileDecodes) {
  namespace t = kelo::cli::templates;
  // Replaces every copy of the 16-character placeholder with demo, then puts a carriage return
  // before each newline, so the templates are also decoded under CRLF line endings.
  auto prepare = [](std::string_view text) {
    std::string s(text), out;
    for (std::size_t pos; (pos = s.find("__PROJECT_NAME__")) != std::string::npos;) s.replace(pos, 16, "demo");
    for (char c : s) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  for (auto text : {t::kProjectYml, t::kTelegramProjectYml}) {
    auto p = decode_project(prepare(text));
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->name, "demo");
    EXPECT_EQ(p->version, "0.1");
    EXPECT_TRUE(p->policy.enabled);
  }
  // The plain project template leaves out the llm and runtime sections.
  auto scaffold = decode_project(prepare(t::kProjectYml));
  EXPECT_FALSE(scaffold->llm);
  EXPECT_FALSE(scaffold->runtime);
  EXPECT_EQ(scaffold->contracts.file_write.deny_patterns, (std::vector<std::string>{"*.env", "*.key"}));
  for (auto text : {t::kDefaultAgentYml, t::kAssistantYml, t::kReviewerYml}) {
    auto a = decode_agent(prepare(text));
    EXPECT_TRUE(a) << a.error().display();
  }
  auto agent = decode_agent(prepare(t::kDefaultAgentYml));
  EXPECT_EQ(agent->tools, (std::vector<std::string>{"web_search", "read_file", "write_memory"}));
  EXPECT_EQ(agent->description, "Default agent for demo");
  for (auto text : {t::kMainPipelineYml, t::kChatPipelineYml}) {
    auto p = decode_pipeline(prepare(text));
    EXPECT_TRUE(p) << p.error().display();
  }
  // The step task keeps its ${inputs.task} placeholder, since decoding alone does not interpolate.
  auto main = decode_pipeline(prepare(t::kMainPipelineYml));
  EXPECT_EQ(main->output, PipelineOutput(StepOutput{"process"}));
  EXPECT_EQ(std::get<AgentStep>(main->steps.at(0).kind).task, "${inputs.task}");
  for (auto text : {t::kWebSearchYml, t::kWebScrapeYml, t::kBroadcastYml}) {
    auto tool = decode_tool(prepare(text));
    EXPECT_TRUE(tool) << tool.error().display();
  }
  // The search template is a shell tool whose command starts with the disabled marker text.
  auto search = decode_tool(prepare(t::kWebSearchYml));
  EXPECT_TRUE(std::holds_alternative<ShellImplementation>(search->implementation));
  EXPECT_TRUE(std::get<ShellImplementation>(search->implementation).command_template.starts_with("echo 'WEB_SEARCH_DISABLED"));
}
#endif
