// Keys that no record reads: the reports of the four file kinds, the suggestions, the texts a load
// gives, and the key shapes of the plugin sections proven against the plugins' own records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "approval/channel_config.hpp"
#include "config/agent.hpp"
#include "config/loader.hpp"
#include "config/pipeline.hpp"
#include "config/project.hpp"
#include "config/tool.hpp"
#include "config/unknown_keys.hpp"
#include "connectors/config/cron_config.hpp"
#include "connectors/config/file_append_config.hpp"
#include "connectors/config/file_read_config.hpp"
#include "connectors/config/http_inbound_config.hpp"
#include "connectors/config/http_poll_config.hpp"
#include "connectors/config/http_post_config.hpp"
#include "connectors/config/stdio_config.hpp"
#include "helpers.hpp"

using namespace kelo;
using namespace kelo::config;
namespace fs = std::filesystem;

namespace {

// "path@line" or "path@line->suggestion" for each key, in report order.
std::vector<std::string> brief(const std::vector<UnknownKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    // mark.line is zero-based, hence the +1 to match the line numbers written in the rows.
    std::string s = k.path_text() + "@" + std::to_string(k.mark.line + 1);
    if (k.suggestion) s += "->" + *k.suggestion;
    out.push_back(s);
  }
  return out;
}

// Runs a decoder that also collects unknown keys; a failed decode becomes a one-element list
// holding its error text, so a row whose YAML fails shows why instead of comparing as an empty
// report.
template <class T>
std::vector<std::string> found_by(Decoded<T> (*decode)(std::string_view, std::vector<UnknownKey>*),
                                  const std::string& yaml) {
  std::vector<UnknownKey> keys;
  auto r = decode(yaml, &keys);
  if (!r) return {"decode failed: " + r.error().display()};
  return brief(keys);
}

// A minimal llm section, prepended to the project text of the stdin connector row.
const char* kLlm = "llm: {provider: openai, model: m}\n";

}  // namespace

// Each row decodes one document and compares the brief report. Paths are dotted, with `[i]` for
// list entries, and the line is where the key is written. A suggestion comes only when a known key
// of the same record is close, so `future_section` and `expose.htpp` get none. Keys under
// free-form maps such as `variables`, an MCP server's `env`, a tool step's `args` and a tool's
// `parameters` are not reported.
TEST(UnknownKeys, TyposInEachKindOfFile) {
  struct Row {
    const char* what;
    std::function<std::vector<std::string>(const std::string&)> decode;
    std::string yaml;
    std::vector<std::string> expected;
  };
  auto project = [](const std::string& y) { return found_by(&decode_project, y); };
  auto agent = [](const std::string& y) { return found_by(&decode_agent, y); };
  auto pipeline = [](const std::string& y) { return found_by(&decode_pipeline, y); };
  auto tool = [](const std::string& y) { return found_by(&decode_tool, y); };
  const std::string steps = "steps:\n  - {id: s, agent: a, task: t}\n";
  const std::string shell_tool = "name: t\ndescription: d\nparameters: {}\n";
  // An alias reuses its anchor's node, so its misspelt key is reported once, at the anchor's line
  // and index 0. Plugin entries are checked against the record their `type` names, nested records
  // such as `auth`, `cursor`, `retry` and the rules inside `filter` included; the filter's own
  // keys are paths and free. An entry with an unknown type, no type, a tag or no mapping gives no
  // report.
  const std::vector<Row> rows = {
      {"llm keys", project,
       "name: p\nllm:\n  provider: openai\n  model: m\n  api_kye: k\n  base_ulr: http://127.0.0.1:1/v1\n",
       {"llm.api_kye@5->api_key", "llm.base_ulr@6->base_url"}},
      {"top-level and nested sections", project,
       "name: p\nrutime:\n  shell: {}\ndefaults: {timeout_sec: 5}\ncontracts:\n  file_write: {allowed_dir: [a]}\n",
       {"rutime@2->runtime", "defaults.timeout_sec@4->timeout_secs", "contracts.file_write.allowed_dir@6->allowed_dirs"}},
      {"deeper record", project, "name: p\nruntime:\n  shell:\n    interactiv: true\n",
       {"runtime.shell.interactiv@4->interactive"}},
      {"list of records", project,
       "name: p\nmcp_servers:\n  - {name: a, command: [x], allow: [t]}\n  - name: b\n    command: [x]\n    alow: [t]\n",
       {"mcp_servers[1].alow@6->allow"}},
      {"a record read twice through an alias is one written key", project,
       "name: p\nmcp_servers:\n  - &srv {name: a, command: [x], alow: [t]}\n  - *srv\n",
       {"mcp_servers[0].alow@3->allow"}},
      {"nothing close", project, "name: p\nfuture_section: {a: 1}\n", {"future_section@2"}},
      {"free-form maps keep any key", project, "name: p\nvariables: {anything: x}\nmcp_servers:\n  - {name: a, command: [x], env: {ANY: y}}\n", {}},
      {"connector entry", project,
       "name: p\nconnectors:\n  - type: cron\n    cron: '* * * * * *'\n    pipline: triage\n",
       {"connectors[0].pipline@5->pipeline"}},
      {"connector records inside an entry", project,
       "name: p\nconnectors:\n  - type: http_inbound\n    port: 1\n    auth: {type: bearer, tokn: x}\n"
       "    extract: {stream_id: $.s, contnet: $.c}\n",
       {"connectors[0].auth.tokn@5->token", "connectors[0].extract.contnet@6->content"}},
      {"poll cursor and filter rules", project,
       "name: p\nconnectors:\n  - type: http_poll\n    url: http://127.0.0.1:1\n    extract: {items: $, stream_id: $.s, content: $.c}\n"
       "    cursor: {param: p, from_itme: $.id}\n    filter: {$.kind: {one_of: [a], equal: b}}\n",
       {"connectors[0].cursor.from_itme@6->from_item", "connectors[0].filter.$.kind.equal@7->equals"}},
      {"output and approval entries", project,
       "name: p\noutputs:\n  - {type: stdout, templte: x}\n  - {type: http_post, url: u, retry: {atempts: 2}}\n"
       "approvals:\n  - {type: telegram, bot_tokn: x, chat_id: 1, bind: '127.0.0.1:1'}\n",
       {"outputs[0].templte@3->template", "outputs[1].retry.atempts@4->attempts", "approvals[0].bot_tokn@6->bot_token"}},
      {"plugin entries the registry refuses are left to it", project,
       "name: p\nconnectors:\n  - {type: nope, foo: 1}\n  - {name: x}\n  - !tagged {type: cron, foo: 1}\n  - [a]\n", {}},
      {"the keys of a plugin entry as written", project,
       "name: p\n" + std::string(kLlm) + "connectors:\n  - {type: stdin, name: in, stream_id: s, pipeline: p, pipeline_input: m}\n", {}},
      {"agent", agent, "name: a\ntols: [x]\nmodle: m\nsytem_prompt: s\npolicy: {enabled: true, alow: [x]}\n",
       {"tols@2->tools", "modle@3->model", "sytem_prompt@4->system_prompt", "policy.alow@5->allow"}},
      {"pipeline inputs and steps", pipeline,
       "name: p\ninputs:\n  - {name: t, reqired: true}\nsteps:\n  - id: s\n    agent: a\n    task: t\n    depend_on: [x]\n"
       "    context: {mod: fresh}\n",
       {"inputs[0].reqired@3->required", "steps[0].depend_on@8->depends_on", "steps[0].context.mod@9->mode"}},
      {"pipeline output and exposure", pipeline,
       "name: p\n" + steps + "output: {step: s, stpe: x}\nexpose:\n  mcp: {nmae: x}\n  htpp: {}\n",
       {"output.stpe@4->step", "expose.mcp.nmae@6->name", "expose.htpp@7"}},
      {"tool step arguments are the tool's", pipeline, "name: p\nsteps:\n  - {id: s, tool: t, args: {anything: 1}}\n", {}},
      {"tool and its implementation variant", tool,
       shell_tool + "requires_aproval: true\nimplementation:\n  kind: shell\n  commmand_template: x\n  command_template: echo\n",
       {"requires_aproval@4->requires_approval", "implementation.commmand_template@7->command_template"}},
      {"http implementation", tool,
       shell_tool + "implementation: {kind: http, method: GET, url: 'http://127.0.0.1:1', body_templat: x}\n",
       {"implementation.body_templat@4->body_template"}},
      {"tool parameters are a schema of their own", tool,
       "name: t\ndescription: d\nparameters: {type: object, propertees: {}}\nimplementation: {kind: shell, command_template: x}\n",
       {}},
  };
  // Streaming the row's label and YAML names the failing case.
  for (const auto& row : rows) EXPECT_EQ(row.decode(row.yaml), row.expected) << row.what << "\n" << row.yaml;
}

TEST(UnknownKeys, AFailedDecodingStillFails) {
  // A typo does not hide the error that follows it, and the error is what the caller gets.
  std::vector<UnknownKey> keys;
  // The keys vector is filled on the side; only the returned error is asserted.
  auto r = decode_agent("name: a\ntols: [x]\nmax_iterations: many\n", &keys);
  ASSERT_FALSE(r);
  // Column 17 is where the value starts after the 16 characters of `max_iterations: `.
  EXPECT_EQ(r.error().display(), "max_iterations: invalid type: string \"many\", expected usize at line 3 column 17");
}

// Beyond the cases noted in the rows, a dropped underscore still finds its key, and an empty key
// finds none.
TEST(UnknownKeys, ClosestKey) {
  const std::vector<std::string_view> llm{"provider", "base_url", "model", "api_key"};
  const std::vector<std::string_view> agent{"name", "description", "model", "system_prompt", "tools",
                                            "max_iterations", "timeout_secs", "policy"};
  struct Row {
    std::string key;
    const std::vector<std::string_view>* known;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"api_kye", &llm, "api_key"},          // swapped letters
      {"base_ulr", &llm, "base_url"},
      {"tols", &agent, "tools"},             // a letter missing
      {"toolss", &agent, "tools"},           // one too many
      {"Model", &agent, "model"},            // case
      {"nmae", &agent, "name"},
      {"timeout", &agent, std::nullopt},     // five edits from timeout_secs
      {"xyz", &agent, std::nullopt},
      {"", &agent, std::nullopt},
      {"systemprompt", &agent, "system_prompt"},
      {"maxiterations", &agent, "max_iterations"},
  };
  for (const auto& row : rows) EXPECT_EQ(closest_key(row.key, *row.known), row.expected) << row.key;
}

using kelo::config::testing::TempProject;

TEST(UnknownKeys, LoadingReportsEveryFileAndStillSucceeds) {
  TempProject t;
  t.write("project.yml", "# a comment\r\nname: p\r\nllm:\r\n  provider: openai\r\n  model: m\r\n  api_kye: k\r\n");
  t.write("agents/w.yml", "name: w\ntols: [read_file]\n");
  t.write("pipelines/p.yml", "name: p\nsteps:\n  - id: s\n    agent: w\n    task: t\n    taks: x\n");
  t.write("tools/t.yml", "name: t\ndescription: d\nparameters: {}\nimplementation: {kind: shell, command_template: x}\n"
                         "no_resum: true\n");
  auto loaded = load_project(t.root());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_TRUE(loaded->agents.at("w").tools.empty());  // the misspelt key gave nothing
  std::vector<std::string> messages;
  // message() gives the full text: file path, key path, line and, when there is one, the
  // suggestion.
  for (const auto& w : loaded->warnings) messages.push_back(w.message());
  const std::string root = t.root().string();
  EXPECT_EQ(messages, (std::vector<std::string>{
                          root + "/project.yml: unknown key `llm.api_kye` at line 6 \u2014 ignored; did you mean `api_key`?",
                          root + "/agents/w.yml: unknown key `tols` at line 2 \u2014 ignored; did you mean `tools`?",
                          root + "/pipelines/p.yml: unknown key `steps[0].taks` at line 6 \u2014 ignored; did you mean `task`?",
                          root + "/tools/t.yml: unknown key `no_resum` at line 5 \u2014 ignored; did you mean `no_resume`?",
                      }));

  // Each warning is shown once however often the project is loaded; the next command shows it again.
  forget_claimed_warnings();
  // claim_warning_lines returns text starting `warning: ` with one newline per unclaimed warning,
  // four here. The claimed record outlives a load, so it is cleared before and after to keep other
  // tests independent of this one.
  std::string first = claim_warning_lines(loaded->warnings);
  EXPECT_EQ(first.substr(0, 9), "warning: ");
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 4);
  auto again = load_project(t.root());
  ASSERT_TRUE(again);
  // The reload yields the same warnings, already claimed, so nothing comes back until
  // forget_claimed_warnings clears the record.
  EXPECT_EQ(claim_warning_lines(again->warnings), "");
  forget_claimed_warnings();
  EXPECT_EQ(claim_warning_lines(again->warnings), first);
  forget_claimed_warnings();

  // A key an environment value wrote may be a secret: it is not shown.
  ::setenv("KELO_TEST_KEY_FROM_ENV", "sk-not-for-logs", 1);
  // One key is wholly an environment value and the other only contains one; both are masked as
  // `***` and neither gets a suggestion.
  t.write("project.yml", "name: p\n${env.KELO_TEST_KEY_FROM_ENV}: 1\nprefix_${env.KELO_TEST_KEY_FROM_ENV}: 2\n");
  auto masked = load_project(t.root());
  ::unsetenv("KELO_TEST_KEY_FROM_ENV");
  ASSERT_TRUE(masked) << masked.error().display();
  // At least two, since the agent, pipeline and tool files still hold their typos from above and
  // add warnings after project.yml's two.
  ASSERT_GE(masked->warnings.size(), 2u);
  EXPECT_EQ(masked->warnings[0].message(), root + "/project.yml: unknown key `***` at line 2 \u2014 ignored");
  EXPECT_EQ(masked->warnings[1].message(), root + "/project.yml: unknown key `***` at line 3 \u2014 ignored");

  // A project without typos has nothing to say.
  t.write("project.yml", "name: p\n");
  t.write("agents/w.yml", "name: w\n");
  t.write("pipelines/p.yml", "name: p\nsteps:\n  - {id: s, agent: w, task: t}\n");
  t.write("tools/t.yml", "name: t\ndescription: d\nparameters: {}\nimplementation: {kind: shell, command_template: x}\n");
  auto clean = load_project(t.root());
  ASSERT_TRUE(clean) << clean.error().display();
  EXPECT_TRUE(clean->warnings.empty());
}

// ---- the plugin sections' shapes against the plugins' records ------------------------------------

namespace {

// Reads text into a raw YAML tree; a parse failure is recorded as a failed expectation, and an
// empty Value is returned so the caller can go on.
yaml::Value parse(const std::string& text) {
  auto v = decode_document(text, raw_value());
  EXPECT_TRUE(v) << text;
  return v ? *v : yaml::Value();
}

// What a record made of an entry: its error text, or the record itself for comparison.
template <class T>
std::function<bool(const yaml::Value&, const yaml::Value&)> differs_by(Decoded<T> (*decode)(const yaml::Value&)) {
  // Two entries differ for a record when only one decodes, when both fail with different texts, or
  // when both decode to records that compare unequal.
  return [decode](const yaml::Value& a, const yaml::Value& b) {
    auto x = decode(a), y = decode(b);
    if (x.has_value() != y.has_value()) return true;
    if (!x) return x.error().display() != y.error().display();
    return !(*x == *y);
  };
}

// For the approval channel configs, deserialize is a static member whose error is appended to a
// string, and decoded configs are compared through the fingerprint the caller supplies rather than
// by ==.
template <class T, class F>
std::function<bool(const yaml::Value&, const yaml::Value&)> differs_approval(F fingerprint) {
  return [fingerprint](const yaml::Value& a, const yaml::Value& b) {
    auto x = T::deserialize(a), y = T::deserialize(b);
    std::string fx = x ? fingerprint(*x) : "error: " + x.error();
    std::string fy = y ? fingerprint(*y) : "error: " + y.error();
    return fx != fy;
  };
}

// A value that no reader of a known key takes as it takes the baseline's value.
yaml::Value probe() { return parse("[[1]]"); }

// Finds a value by string key, looking through any tag on the key; keys that are not strings are
// passed over, and an absent key gives nullptr.
yaml::Value* entry_of(yaml::Value& map, std::string_view key) {
  for (auto& [k, v] : map.entries())
    if (k.untagged().is_string() && k.untagged().text() == key) return &v;
  return nullptr;
}

using Differs = std::function<bool(const yaml::Value&, const yaml::Value&)>;

// Sets each key of `shape` in turn, at the place `at` points to inside `root`, to the probe and
// records the keys whose change the record sees. Nested shapes are walked where the baseline holds
// a mapping for them.
void probe_keys(const yaml::Value& root, const std::function<yaml::Value&(yaml::Value&)>& at, const KeyShape& shape,
                const Differs& differs, std::set<std::pair<const KeyShape*, std::string>>& read) {
  // `copy` is only read, to see what the baseline holds at `at`; each probe below starts again
  // from `root`, so exactly one key differs from the baseline at a time.
  yaml::Value copy = root;
  const yaml::Value& here = at(copy).untagged();
  // A position holding no mapping has no keys to probe, which also stops the walk at an absent or
  // scalar value.
  if (!here.is_mapping()) return;
  const KeyShape* record = &shape;
  // A MapOf shape has free keys: each entry's value is walked under the value shape, reached by
  // index i, which reaches the same entry in every copy because copies of root keep the entry
  // order.
  if (shape.kind == KeyShape::Kind::MapOf) {
    for (std::size_t i = 0; i < here.entries().size(); ++i) {
      auto inner = [at, i](yaml::Value& r) -> yaml::Value& { return at(r).entries()[i].second; };
      probe_keys(root, inner, *shape.values, differs, read);
    }
    return;
  }
  // A tagged shape takes the variant named by the string value of its tag key; with no tag or an
  // unknown name nothing is probed, so only variants some baseline selects get checked.
  if (shape.kind == KeyShape::Kind::Tagged) {
    const yaml::Value* tag = here.find(shape.tag);
    record = nullptr;
    for (const auto& [name, variant] : shape.variants)
      if (tag && tag->untagged().is_string() && name == tag->untagged().text()) record = variant;
    if (!record) return;
  }
  for (const auto& field : record->fields) {
    if (field.key == "type") continue;  // the registry's key
    yaml::Value changed = root;
    yaml::Value& map = at(changed);
    // An existing key is overwritten and a missing one appended, so optional keys the baseline
    // leaves out are tested as well.
    if (yaml::Value* v = entry_of(map, field.key)) {
      *v = probe();
    } else {
      map.entries().emplace_back(yaml::Value::string(std::string(field.key)), probe());
    }
    // A read is recorded per record pointer, so the same key name in two records counts
    // separately.
    if (differs(root, changed)) read.insert({record, std::string(field.key)});
    if (field.shape) {
      if (entry_of(at(copy), field.key) == nullptr) continue;
      // The new accessor chains onto `at`, so it can be replayed on each fresh copy of root to
      // reach the same nested mapping.
      auto inner = [at, key = field.key](yaml::Value& r) -> yaml::Value& { return *entry_of(at(r), key); };
      probe_keys(root, inner, *field.shape, differs, read);
    }
  }
}

// Every key of a shape (the registry's `type` and the tags of tagged records excepted).
void all_keys(const KeyShape& shape, std::set<std::pair<const KeyShape*, std::string>>& out) {
  // Builds the expected set from the same record pointers probe_keys records, so the two sets
  // compare entry by entry.
  if (shape.kind == KeyShape::Kind::MapOf) {
    if (shape.values) all_keys(*shape.values, out);
    return;
  }
  if (shape.kind == KeyShape::Kind::Tagged) {
    for (const auto& [_, variant] : shape.variants) all_keys(*variant, out);
    return;
  }
  for (const auto& f : shape.fields) {
    if (f.key != "type") out.insert({&shape, std::string(f.key)});
    if (f.shape) all_keys(*f.shape, out);
  }
}

}  // namespace

// For each plugin type, every key its shape declares must change what that type's own record makes
// of an entry; a key no probe moves is one the shape admits but the record does not read.
TEST(PluginKeyShapes, EveryKeyIsReadByItsRecord) {
  struct Case {
    std::string section, type;
    Differs differs;
    std::vector<std::string> baselines;  // valid entries; together they reach every nested record
  };
  using namespace kelo::connectors;
  // Joins every TelegramChannelConfig field into one string, with `-` for an absent name or secret
  // token, so two configs compare by all their fields.
  auto telegram_print = [](const approval::TelegramChannelConfig& c) {
    return c.name.value_or("-") + "|" + c.bot_token + "|" + std::to_string(c.chat_id) + "|" + c.bind + "|" +
           c.callback_path + "|" + c.secret_token.value_or("-");
  };
  auto terminal_print = [](const approval::TerminalChannelConfig& c) { return c.name.value_or("-"); };
  // The three http_inbound baselines select each auth variant, and the two http_poll ones cover
  // the cursor and both filter rule forms, `one_of` and `equals`.
  const std::vector<Case> cases = {
      {"connectors", "http_inbound", differs_by(&HttpInboundConfig::deserialize),
       {"{type: http_inbound, port: 1, extract: {stream_id: s, content: c}, auth: {type: bearer, token: t}}",
        "{type: http_inbound, port: 1, extract: {stream_id: s, content: c}, auth: {type: hmac, header: h, secret: s}}",
        "{type: http_inbound, port: 1, extract: {stream_id: s, content: c}, auth: {type: none}}"}},
      {"connectors", "http_poll", differs_by(&HttpPollConfig::deserialize),
       {"{type: http_poll, url: u, extract: {items: i, stream_id: s, content: c}, cursor: {param: p, from_item: f},"
        " filter: {$.a: {one_of: [1]}}}",
        "{type: http_poll, url: u, extract: {items: i, stream_id: s, content: c}, filter: {$.a: {equals: 1}}}"}},
      {"connectors", "cron", differs_by(&CronConfig::deserialize), {"{type: cron, cron: '* * * * * *'}"}},
      {"connectors", "file_read", differs_by(&FileReadConfig::deserialize), {"{type: file_read, path: p}"}},
      {"connectors", "stdin", differs_by(&StdinConfig::deserialize), {"{type: stdin}"}},
      {"outputs", "http_post", differs_by(&HttpPostConfig::deserialize), {"{type: http_post, url: u, retry: {}}"}},
      {"outputs", "file_append", differs_by(&FileAppendConfig::deserialize), {"{type: file_append, path: p, template: t}"}},
      {"outputs", "stdout", differs_by(&StdoutConfig::deserialize), {"{type: stdout, template: t}"}},
      {"approvals", "terminal", differs_approval<approval::TerminalChannelConfig>(terminal_print), {"{type: terminal}"}},
      {"approvals", "telegram", differs_approval<approval::TelegramChannelConfig>(telegram_print),
       {"{type: telegram, bot_token: b, chat_id: 1, bind: '127.0.0.1:1'}"}},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section + "/" + c.type);
    covered.insert(c.section + "/" + c.type);
    const KeyShape* shape = plugin_entry_shape(c.section, c.type);
    ASSERT_NE(shape, nullptr);
    std::set<std::pair<const KeyShape*, std::string>> read, expected;
    for (const auto& text : c.baselines) {
      yaml::Value base = parse(text);
      std::vector<UnknownKey> none;
      std::vector<PathSegment> path;
      // A baseline must raise no unknown key itself, and comparing it with itself must show no
      // difference; otherwise every probe would count as read.
      check_keys(base, *shape, path, none);
      EXPECT_TRUE(none.empty()) << text;
      EXPECT_FALSE(c.differs(base, base));
      // The identity accessor starts the walk at the entry's own mapping.
      probe_keys(base, [](yaml::Value& r) -> yaml::Value& { return r; }, *shape, c.differs, read);
    }
    all_keys(*shape, expected);
    // Each declared key that no probe moved fails the test with its name.
    for (const auto& key : expected) EXPECT_TRUE(read.contains(key)) << "no record reads `" << key.second << "`";
  }
  // Every type the sections know is proven here.
  for (const char* section : {"connectors", "outputs", "approvals"})
    for (auto type : plugin_entry_types(section)) EXPECT_TRUE(covered.contains(section + std::string("/") + std::string(type)));
}

#ifdef KELO_HAVE_INIT_TEMPLATES
#include "cli/init_templates.hpp"

// Each scaffold template, with its project-name placeholder filled in, must decode with an empty
// unknown-key report.
TEST(UnknownKeys, TheScaffoldWritesOnlyKnownKeys) {
  namespace t = kelo::cli::templates;
  auto named = [](std::string_view text) {
    std::string s(text);
    // 16 is the length of the placeholder text being replaced, and the loop repeats until none is
    // left.
    for (std::size_t pos; (pos = s.find("__PROJECT_NAME__")) != std::string::npos;) s.replace(pos, 16, "demo");
    return s;
  };
  for (auto text : {t::kProjectYml, t::kTelegramProjectYml}) EXPECT_EQ(found_by(&decode_project, named(text)), std::vector<std::string>{});
  for (auto text : {t::kDefaultAgentYml, t::kAssistantYml, t::kReviewerYml})
    EXPECT_EQ(found_by(&decode_agent, named(text)), std::vector<std::string>{});
  for (auto text : {t::kMainPipelineYml, t::kChatPipelineYml})
    EXPECT_EQ(found_by(&decode_pipeline, named(text)), std::vector<std::string>{});
  for (auto text : {t::kWebSearchYml, t::kWebScrapeYml, t::kBroadcastYml})
    EXPECT_EQ(found_by(&decode_tool, named(text)), std::vector<std::string>{});
}
#endif
