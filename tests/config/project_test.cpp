/*
 * These tests feed YAML text to decode_project and check the resulting ProjectConfig or the exact
 * error text. They cover optional sections, which are absent when blank or null, and defaulted
 * records, which take their defaults when blank but reject an explicit null. Scalars of any kind
 * are kept as the text written, with integer fields range-checked and secrets hidden when printed.
 * Plugin sections stay as raw YAML values, and the last test reads one of them with the same
 * RecordDesc and Reader machinery, keeping the original positions.
 */
#include <gtest/gtest.h>

#include "config/project.hpp"
#include "helpers.hpp"

using namespace kelo::config;
using namespace kelo::config::testing;

// A document holding only name must equal a default-constructed ProjectConfig with just that name
// filled in.
TEST(ProjectConfig, NameAloneTakesEveryDefault) {
  auto p = decode_project("name: demo\n");
  ASSERT_TRUE(p) << p.error().display();
  ProjectConfig expected;
  expected.name = "demo";
  EXPECT_EQ(*p, expected);
  EXPECT_FALSE(p->llm);
  // Default values are 30 for timeout_secs and 10 for max_iterations.
  EXPECT_EQ(p->defaults.timeout_secs, 30u);
  EXPECT_EQ(p->defaults.max_iterations, 10u);
  EXPECT_FALSE(p->policy.enabled);
  EXPECT_FALSE(p->runtime);
  EXPECT_FALSE(p->services);
}

// name: ~ stays the literal "~", because name is read as required text. 1.10 is not normalised to
// a number. A blank variable becomes "". Spaces inside quotes survive. A repeated variable key
// overrides the earlier one instead of failing.
TEST(ProjectConfig, ScalarsAreKeptAsWritten) {
  auto p = decode_project(
      "name: ~\nversion: 1.10\nschema_version: 1\nvariables:\n  PORT: 8080\n  DEBUG: true\n  EMPTY:\n  X: ~\n"
      "  PORT: 9090\nstore: \"  sqlite  \"\n");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->name, "~");
  EXPECT_EQ(p->version, "1.10");
  EXPECT_EQ(p->schema_version, "1");
  EXPECT_EQ(p->variables.at("PORT"), "9090");  // the later duplicate wins
  EXPECT_EQ(p->variables.at("DEBUG"), "true");
  EXPECT_EQ(p->variables.at("EMPTY"), "");
  EXPECT_EQ(p->variables.at("X"), "~");
  EXPECT_EQ(p->store, "  sqlite  ");
}

TEST(ProjectConfig, NullEmptyAndMissingPerShape) {
  // Optional keys: empty, ~ and null are absent.
  for (const char* v : {"", " ~", " null", " Null", " NULL"}) {
    // The same suffix is applied to every optional key. Null, null and NULL in any of these
    // spellings, as well as a blank value, all leave the field unset.
    auto p = decode_project(std::string("name: x\nversion:") + v + "\nllm:" + v + "\nruntime:" + v +
                            "\nservices:" + v + "\nstore:" + v + "\ndefault_approval_channel:" + v + "\n");
    ASSERT_TRUE(p) << v << ": " << p.error().display();
    EXPECT_FALSE(p->version || p->llm || p->runtime || p->services || p->store || p->default_approval_channel) << v;
  }
  // Defaulted records and lists: empty is the default.
  auto p = decode_project("name: x\ndefaults:\npolicy:\ncontracts:\nvariables:\nmcp_servers:\nconnectors:\n");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->defaults, DefaultsConfig{});
  EXPECT_TRUE(p->connectors.empty());
  expect_rows(
      {
          {"name: x\ndefaults: ~\n", "defaults: invalid type: unit value, expected struct DefaultsConfig at line 2 column 11"},
          {"name: x\npolicy: null\n", "policy: invalid type: unit value, expected struct PolicyConfig at line 2 column 9"},
          {"name: x\ncontracts: ~\n", "contracts: invalid type: unit value, expected struct ContractsConfig at line 2 column 12"},
          {"name: x\nvariables: ~\n", "variables: invalid type: unit value, expected a map at line 2 column 12"},
          {"name: x\nconnectors: ~\n", "connectors: invalid type: unit value, expected a sequence at line 2 column 13"},
          {"name: x\noutputs: {}\n", "outputs: invalid type: map, expected a sequence at line 2 column 10"},
          {"name: x\napprovals: x\n", "approvals: invalid type: string \"x\", expected a sequence at line 2 column 12"},
          {"name: x\nvariables:\n  A: [1]\n", "variables.A: invalid type: sequence, expected a string at line 3 column 6"},
          {"name: x\nvariables:\n  [1]: a\n", "variables: invalid type: sequence, expected a string at line 3 column 3"},
          {"name: x\nllm: {}\n", "llm: missing field `provider` at line 2 column 6"},
          {"name: x\nllm: []\n", "llm: invalid type: sequence, expected struct LlmConfig at line 2 column 6"},
          {"name: x\nllm: {model: m}\n", "llm: missing field `provider` at line 2 column 6"},
          {"llm: {}\n", "llm: missing field `provider` at line 1 column 6"},
          {"name: x\nllm: {provider: vllm}\n", "llm: missing field `model` at line 2 column 6"},
          {"", "missing field `name`"},
          {"# just a comment\n", "missing field `name`"},
          {"Name: demo\n", "missing field `name`"},
          {"- name: demo\n", "invalid type: sequence, expected struct ProjectConfig"},
          {"~\n", "invalid type: unit value, expected struct ProjectConfig"},
          {"name: a\nllm: {provider: p, model: m}\nllm: {provider: p, model: m}\n", "duplicate field `llm`"},
          {"name: a\nname: a\n", "duplicate field `name`"},
      },
      decode_project);
}

// provider is kept as written, a numeric model becomes "4" and a null api_key is unset.
// max_iterations 0 is accepted, and setting it leaves timeout_secs at its default.
TEST(ProjectConfig, LlmAndDefaults) {
  auto p = decode_project(
      "name: x\nllm: {provider: OpenAI, model: 4, api_key: ~}\ndefaults: {max_iterations: 0}\n");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->llm->provider, "OpenAI");
  EXPECT_EQ(p->llm->model, "4");
  EXPECT_FALSE(p->llm->api_key);
  EXPECT_FALSE(p->llm->base_url);
  EXPECT_EQ(p->defaults.max_iterations, 0u);
  EXPECT_EQ(p->defaults.timeout_secs, 30u);
  auto k = decode_project("name: x\nllm: {provider: anthropic, model: m, api_key: sk-123}\n");
  ASSERT_TRUE(k);
  // expose() is the only shown way to get the secret text back.
  EXPECT_EQ(k->llm->api_key->expose(), "sk-123");
  // Streaming the secret alone prints ***. LlmConfig prints in a debug-like form, with None for
  // unset optionals and the key masked as Some(***).
  std::ostringstream os;
  os << *k->llm->api_key << " " << *k->llm;
  EXPECT_EQ(os.str(), "*** LlmConfig { provider: \"anthropic\", base_url: None, model: \"m\", api_key: Some(***) }");
  // The test checks that gtest's own value printer also avoids revealing the key.
  EXPECT_EQ(::testing::PrintToString(*k->llm).find("sk-123"), std::string::npos);
}

// True in capitals is accepted as a boolean. Integer and boolean list items become strings, and a
// blank deny is an empty list. Unknown contract keys are ignored. Hex 0x0A is read as 10.
TEST(ProjectConfig, PolicyAndContracts) {
  auto p = decode_project(
      "name: x\npolicy: {enabled: True, allow: [123, true], deny: }\n"
      "contracts: {file_write: {allowed_dirs: [\"/tmp/\"], extra: 1}, rate_limit: {shell_commands_per_minute: 0x0A}}\n");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_TRUE(p->policy.enabled);
  EXPECT_EQ(p->policy.allow, (std::vector<std::string>{"123", "true"}));
  EXPECT_TRUE(p->policy.deny.empty());
  EXPECT_EQ(p->contracts.file_write.allowed_dirs, (std::vector<std::string>{"/tmp/"}));
  EXPECT_EQ(p->contracts.rate_limit.shell_commands_per_minute, 10u);
  // yes and a quoted "true" are not booleans. A quoted number is not a u32. 4294967296 is one past
  // the u32 maximum, so it gives invalid value rather than invalid type. A nested list item is
  // reported with its index in the path.
  expect_rows(
      {
          {"name: x\npolicy: {enabled: yes}\n",
           "policy.enabled: invalid type: string \"yes\", expected a boolean at line 2 column 19"},
          {"name: x\npolicy:\n  enabled: \"true\"\n",
           "policy.enabled: invalid type: string \"true\", expected a boolean at line 3 column 12"},
          {"name: x\npolicy: {deny: \"rm -rf *\"}\n",
           "policy.deny: invalid type: string \"rm -rf *\", expected a sequence at line 2 column 16"},
          {"name: x\npolicy: {allow: [[a]]}\n",
           "policy.allow.\\[0\\]: invalid type: sequence, expected a string at line 2 column 18"},
          {"name: x\ncontracts: {rate_limit: {shell_commands_per_minute: \"10\"}}\n",
           "contracts.rate_limit.shell_commands_per_minute: invalid type: string \"10\", expected u32 at line 2 "
           "column 53"},
          {"name: x\ncontracts: {rate_limit: {shell_commands_per_minute: 4294967296}}\n",
           "contracts.rate_limit.shell_commands_per_minute: invalid value: integer `4294967296`, expected u32 at "
           "line 2 column 53"},
          {"name: x\ncontracts: {rate_limit: {web_requests_per_minute: 5, web_requests_per_minute: 6}}\n",
           "contracts.rate_limit: duplicate field `web_requests_per_minute` at line 2 column 25"},
          {"name: x\ncontracts: {file_write: ~}\n",
           "contracts.file_write: invalid type: unit value, expected struct FileWriteContract at line 2 column 25"},
      },
      decode_project);
}

// An absent, null, blank or empty runtime section, and one with blank subsections, all produce the
// same effective settings.
TEST(ProjectConfig, RuntimeSettings) {
  for (const char* text : {"name: x\n", "name: x\nruntime: ~\n", "name: x\nruntime:\n", "name: x\nruntime: {}\n",
                           "name: x\nruntime:\n  shell:\n  context:\n"}) {
    auto p = decode_project(text);
    ASSERT_TRUE(p) << p.error().display();
    // value_or supplies the defaults only when runtime is unset. When runtime is present, the same
    // numbers must come from the field defaults.
    RuntimeConfig effective = p->runtime.value_or(RuntimeConfig{});
    EXPECT_EQ(effective.shell.shell_path, "/bin/bash") << text;
    EXPECT_EQ(effective.shell.idle_timeout_seconds, 600u);
    EXPECT_EQ(effective.shell.max_sessions, 32u);
    EXPECT_FALSE(effective.shell.interactive);
    EXPECT_EQ(effective.context.observation_window, 10u);
    EXPECT_EQ(effective.context.soft_cap_chars, 400000u);
    EXPECT_EQ(effective.context.hard_cap_chars, 600000u);
    EXPECT_EQ(effective.context.min_tail_turns, 4u);
    EXPECT_FALSE(effective.context.forget_after_turns);
  }
  // shell_path: ~ is kept as the literal "~" instead of taking the default. forget_after_turns 0
  // is a set value, not absent. A soft cap above the hard cap is accepted without complaint, and
  // the unknown shells key is ignored.
  auto p = decode_project(
      "name: x\nruntime:\n  shell: {max_sessions: 4, shell_path: ~}\n  context:\n    forget_after_turns: 0\n"
      "    soft_cap_chars: 900000\n    hard_cap_chars: 100\n    shells: 1\n");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->runtime->shell.max_sessions, 4u);
  EXPECT_EQ(p->runtime->shell.shell_path, "~");
  EXPECT_EQ(p->runtime->context.forget_after_turns, 0u);
  EXPECT_EQ(p->runtime->context.hard_cap_chars, 100u);
  // Because forget_after_turns is optional, ~ leaves it unset. A blank shell_path becomes the
  // empty string.
  auto q = decode_project("name: x\nruntime:\n  context: {forget_after_turns: ~}\n  shell: {shell_path: }\n");
  ASSERT_TRUE(q) << q.error().display();
  EXPECT_FALSE(q->runtime->context.forget_after_turns);
  EXPECT_EQ(q->runtime->shell.shell_path, "");
  expect_rows(
      {
          {"name: x\nruntime: []\n", "runtime: invalid type: sequence, expected struct RuntimeConfig at line 2 column 10"},
          {"name: x\nruntime: {shell: ~}\n",
           "runtime.shell: invalid type: unit value, expected struct ShellConfig at line 2 column 18"},
          {"name: x\nruntime: {context: null}\n",
           "runtime.context: invalid type: unit value, expected struct ContextWindowConfig at line 2 column 20"},
          {"name: x\nruntime: {shell: {max_sessions: -1}}\n",
           "runtime.shell.max_sessions: invalid type: integer `-1`, expected usize at line 2 column 33"},
          {"name: x\nruntime: {shell: {idle_timeout_seconds: 1.5}}\n",
           "runtime.shell.idle_timeout_seconds: invalid type: floating point `1.5`, expected u64 at line 2 column 41"},
          {"name: x\nruntime: {context: {observation_window: \"ten\"}}\n",
           "runtime.context.observation_window: invalid type: string \"ten\", expected usize at line 2 column 41"},
          {"name: x\nruntime: {shell: {interactive: on}}\n",
           "runtime.shell.interactive: invalid type: string \"on\", expected a boolean at line 2 column 32"},
          {"name: x\nruntime: {shell: {shell_path: [a]}}\n",
           "runtime.shell.shell_path: invalid type: sequence, expected a string at line 2 column 31"},
          {"name: x\nruntime:\n  shell: {}\n  shell: {}\n", "runtime: duplicate field `shell` at line 3 column 3"},
      },
      decode_project);
}

TEST(ProjectConfig, ServicesSettings) {
  // An absent, null or blank services section leaves it unset.
  for (const char* text : {"name: x\n", "name: x\nservices: ~\n", "name: x\nservices:\n"}) {
    auto p = decode_project(text);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->services) << text;
  }
  // Each of these sets services but not langfuse. The key match is case sensitive, so Langfuse is
  // an ignored unknown key, and a null or blank entry counts as absent.
  for (const char* text : {"name: x\nservices: {}\n", "name: x\nservices: {Langfuse: {a: 1}}\n",
                           "name: x\nservices: {langfuse: ~}\n", "name: x\nservices: {langfuse: }\n"}) {
    auto p = decode_project(text);
    ASSERT_TRUE(p) << p.error().display();
    ASSERT_TRUE(p->services) << text;
    EXPECT_FALSE(p->services->langfuse) << text;
  }
  // A numeric public_key is kept as text. base_url takes kDefaultLangfuseBaseUrl, and
  // flush_interval_secs takes 5. batch_size 0 is accepted.
  auto p = decode_project("name: x\nservices:\n  langfuse: {public_key: 12345, secret_key: s, batch_size: 0}\n");
  ASSERT_TRUE(p) << p.error().display();
  const auto& lf = *p->services->langfuse;
  EXPECT_EQ(lf.public_key.expose(), "12345");
  EXPECT_EQ(lf.base_url, kDefaultLangfuseBaseUrl);
  EXPECT_EQ(lf.batch_size, 0u);
  EXPECT_EQ(lf.flush_interval_secs, 5u);
  // public_key is checked before secret_key. Entry errors point at the opening brace of the entry
  // (column 22).
  expect_rows(
      {
          {"name: x\nservices: {langfuse: {}}\n", "services.langfuse: missing field `public_key` at line 2 column 22"},
          {"name: x\nservices: {langfuse: {public_key: p}}\n",
           "services.langfuse: missing field `secret_key` at line 2 column 22"},
          {"name: x\nservices: {langfuse: {public_key: p, secret_key: s, flush_interval_secs: -5}}\n",
           "services.langfuse.flush_interval_secs: invalid type: integer `-5`, expected u64 at line 2 column 74"},
          {"name: x\nservices: [1]\n", "services: invalid type: sequence, expected struct ServicesConfig at line 2 column 11"},
          {"name: x\nservices: {langfuse: 3}\n",
           "services.langfuse: invalid type: integer `3`, expected struct LangfuseConfig at line 2 column 22"},
      },
      decode_project);
}

TEST(ProjectConfig, McpServerEntries) {
  // There are four servers: the first has only the required keys, the second explicitly sets or
  // empties most optionals, the third leaves them blank, and the fourth gives restart values.
  auto p = decode_project(
      "name: x\nmcp_servers:\n  - name: fs\n    command: [npx, 7]\n  - name: b\n    command:\n    env: {A: 1}\n"
      "    allow: []\n    deny: ~\n    requires_approval: ~\n    restart: {}\n    cwd: ./srv\n"
      "  - name: c\n    command: [c]\n    env:\n    restart:\n    no_resume:\n"
      "  - name: d\n    command: [d]\n    restart: {max_restarts: 3, backoff_secs: []}\n");
  ASSERT_TRUE(p) << p.error().display();
  ASSERT_EQ(p->mcp_servers.size(), 4u);
  const auto& fs = p->mcp_servers[0];
  // Numeric command items become strings, as "7" shows.
  EXPECT_EQ(fs.command, (std::vector<std::string>{"npx", "7"}));
  EXPECT_TRUE(fs.env.empty());
  EXPECT_FALSE(fs.allow || fs.deny || fs.requires_approval || fs.no_resume || fs.init_timeout_secs ||
               fs.call_timeout_secs || fs.restart || fs.cwd);
  const auto& b = p->mcp_servers[1];
  // A blank command decodes as an empty list. Only omitting the key fails.
  EXPECT_TRUE(b.command.empty());
  EXPECT_EQ(b.env.at("A"), "1");
  ASSERT_TRUE(b.allow);
  // An empty allow list is set but empty, which differs from the unset deny beside it.
  EXPECT_TRUE(b.allow->empty());
  EXPECT_FALSE(b.deny);
  EXPECT_FALSE(b.requires_approval);
  ASSERT_TRUE(b.restart);
  // restart: {} is set, with both subfields unset. A blank restart in the next server leaves it
  // unset.
  EXPECT_FALSE(b.restart->max_restarts || b.restart->backoff_secs);
  EXPECT_EQ(b.cwd, "./srv");
  EXPECT_FALSE(p->mcp_servers[2].restart);
  EXPECT_FALSE(p->mcp_servers[2].no_resume);
  EXPECT_EQ(p->mcp_servers[3].restart->max_restarts, 3u);
  // An empty backoff_secs list is set to empty, not left unset.
  EXPECT_EQ(p->mcp_servers[3].restart->backoff_secs, std::vector<std::uint64_t>{});
  // env: ~ is rejected as a unit value, although a blank env was accepted above. name is reported
  // missing before command. cwd is read as a path string. Entry errors point at the first
  // character of the item, column 5.
  expect_rows(
      {
          {"name: x\nmcp_servers:\n  -\n", "mcp_servers.\\[0\\]: missing field `name` at line 3 column 4"},
          {"name: x\nmcp_servers:\n  - [a]\n",
           "mcp_servers.\\[0\\]: invalid type: sequence, expected struct McpServerConfig at line 3 column 5"},
          {"name: x\nmcp_servers:\n  - {env: {}}\n", "mcp_servers.\\[0\\]: missing field `name` at line 3 column 5"},
          {"name: x\nmcp_servers:\n  - {name: a}\n", "mcp_servers.\\[0\\]: missing field `command` at line 3 column 5"},
          {"name: x\nmcp_servers:\n  - {name: a, command: [], env: ~}\n",
           "mcp_servers.\\[0\\].env: invalid type: unit value, expected a map at line 3 column 33"},
          {"name: x\nmcp_servers:\n  - {name: a, command: [], restart: {max_restarts: 4294967296}}\n",
           "mcp_servers.\\[0\\].restart.max_restarts: invalid value: integer `4294967296`, expected u32 at line 3 "
           "column 52"},
          {"name: x\nmcp_servers:\n  - {name: a, command: [], restart: {max_restarts: x}}\n",
           "mcp_servers.\\[0\\].restart.max_restarts: invalid type: string \"x\", expected u32 at line 3 column 52"},
          {"name: x\nmcp_servers:\n  - {name: a, command: [], restart: 3}\n",
           "mcp_servers.\\[0\\].restart: invalid type: integer `3`, expected struct McpRestartConfig at line 3 "
           "column 37"},
          {"name: x\nmcp_servers:\n  - {name: a, command: [], cwd: [x]}\n",
           "mcp_servers.\\[0\\].cwd: invalid type: sequence, expected path string at line 3 column 33"},
          {"name: x\nmcp_servers:\n  - {name: a, command: [], init_timeout_secs: \"5\"}\n",
           "mcp_servers.\\[0\\].init_timeout_secs: invalid type: string \"5\", expected u64 at line 3 column 47"},
          {"name: x\nmcp_servers:\n  - {name: a, name: a, command: []}\n",
           "mcp_servers.\\[0\\]: duplicate field `name` at line 3 column 5"},
      },
      decode_project);
}

// connectors and outputs are kept as raw YAML values. Each item keeps its scalar kind, tag, and
// key order, which the entries()[0] check relies on.
TEST(ProjectConfig, PluginSectionsStayRaw) {
  auto p = decode_project(
      "name: x\nconnectors: [42, \"x\", {type: cron, schedule: '* * * * *'}, !tagged {a: 1}]\noutputs:\n"
      "  - type: stdout\n    \"1\": a\n    1: b\n");
  ASSERT_TRUE(p) << p.error().display();
  ASSERT_EQ(p->connectors.size(), 4u);
  EXPECT_EQ(p->connectors[0].kind(), kelo::yaml::Value::Kind::Int);
  EXPECT_EQ(p->connectors[1].kind(), kelo::yaml::Value::Kind::String);
  const auto& cron = p->connectors[2];
  ASSERT_TRUE(cron.is_mapping());
  EXPECT_EQ(cron.entries()[0].first.text(), "type");
  EXPECT_EQ(cron.find("schedule")->text(), "* * * * *");
  EXPECT_EQ(p->connectors[3].tag(), "!tagged");
  EXPECT_EQ(p->outputs[0].entries().size(), 3u);  // "1" and 1 are different keys
  // Duplicate keys are still detected inside raw values. 0x1 and 1 are equal integers, so they
  // clash and are reported as key 1.
  expect_rows(
      {
          {"name: x\nconnectors: [{type: cron, type: stdin}]\n",
           "connectors.\\[0\\]: duplicate entry with key \"type\" at line 2 column 14"},
          {"name: x\nconnectors:\n  - a: {0x1: a, 1: b}\n",
           "connectors.\\[0\\].a: duplicate entry with key 1 at line 3 column 8"},
      },
      decode_project);
}

TEST(ProjectConfig, RawValuesDecodeLaterWithTheSameFramework) {
  auto p = decode_project("name: x\napprovals:\n  - {type: terminal, timeout_secs: 5}\n");
  ASSERT_TRUE(p);
  struct Channel {
    std::string type;
    std::uint64_t timeout_secs = 0;
  };
  // The record is named Channel. type is required text, and timeout_secs is defaulted u64.
  static const RecordDesc<Channel> desc{"Channel", "struct Channel", {},
                                        {req("type", &Channel::type, text()), def("timeout_secs", &Channel::timeout_secs, u64())}};
  // to_document turns the raw approvals entry back into a document that Reader can decode.
  kelo::yaml::Document doc = p->approvals[0].to_document();
  Reader r(doc);
  // The document's root is read as a Channel record. The second argument is passed as 0, as in the
  // failing case below.
  auto c = r.read(record(desc), 0);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->type, "terminal");
  EXPECT_EQ(c->timeout_secs, 5u);
  kelo::yaml::Document bad = decode_project("name: x\napprovals:\n  - {timeout_secs: 5}\n")->approvals[0].to_document();
  Reader rb(bad);
  EXPECT_EQ(outcome(rb.read(record(desc), 0)), "missing field `type` at line 3 column 5");
}
