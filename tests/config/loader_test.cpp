/*
 * Exercises load_project and load_pipeline_file against real project folders written under a
 * temporary directory. Each test writes project.yml and files under agents, pipelines and tools,
 * then loads the folder, sometimes with a stubbed Python tool discovery. It checks either the
 * loaded maps or the ConfigError variant and its display text. Further tests cover how
 * ConfigError::from_yaml turns a decode position into a byte offset and length, how environment
 * values are masked in reasons, and the warnings and hints for Python tool files that fail to
 * import.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "config/loader.hpp"
#include "helpers.hpp"

using namespace kelo::config;
using kelo::config::testing::TempProject;
namespace fs = std::filesystem;

namespace {

// Turns a load result into ok or the error's display text, so each check compares one string.
std::string display(const std::expected<LoadedProject, ConfigError>& r) { return r ? "ok" : r.error().display(); }

}  // namespace

TEST(LoadProject, MinimalProjectAndMissingFile) {
  TempProject t;
  // With no project.yml the error is an Io error naming that path, and its message carries the OS
  // text with its error number.
  auto missing = load_project(t.root());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "failed to read config file: " + (t.root() / "project.yml").string());
  const auto* io = missing.error().get<ConfigError::Io>();
  ASSERT_TRUE(io);
  EXPECT_EQ(io->source.message, "No such file or directory (os error 2)");
  t.write("project.yml", "name: demo\n");
  // A regular file named agents is not treated as a directory, so the project loads with empty
  // maps.
  t.write("agents", "a regular file is not a directory");
  auto p = load_project(t.root());
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->config.name, "demo");
  EXPECT_TRUE(p->agents.empty() && p->pipelines.empty() && p->tools.empty());
}

TEST(LoadProject, ProjectFileErrors) {
  TempProject t;
  // A comment-only file holds no content at all, so name is missing and the position is the start
  // of the file.
  t.write("project.yml", "# only a comment\n");
  auto empty = load_project(t.root());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(),
            "invalid YAML in " + (t.root() / "project.yml").string() + ": missing field `name` at line 1 column 1");
  EXPECT_EQ(empty.error().get<ConfigError::InvalidYaml>()->message, "missing field `name` at line 1 column 1");
  // A byte that is not valid UTF-8 is a read error, not a YAML error.
  t.write("project.yml", "name: \xff\n");
  auto bad = load_project(t.root());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().get<ConfigError::Io>()->source.message, "stream did not contain valid UTF-8");
  // Both variables are unset first, so earlier state cannot make them resolve.
  unsetenv("KELO_LT_A");
  unsetenv("KELO_LT_B");
  // The error names KELO_LT_B from base_url, not KELO_LT_A from the earlier comment line, so
  // placeholders in comments are not resolved.
  t.write("project.yml", "name: x\n# ${env.KELO_LT_A}\nllm: {provider: p, model: m, base_url: \"${env.KELO_LT_B}\", api_key: ${env.KELO_LT_A}}\n");
  auto unresolved = load_project(t.root());
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().display(),
            "unresolved template variable `${env.KELO_LT_B}` in " + (t.root() / "project.yml").string());
  setenv("KELO_LT_A", "sk-secret", 1);
  setenv("KELO_LT_B", "http://llm", 1);
  // Spaces inside the braces are allowed, a numeric version is accepted, and non-env placeholders
  // such as ${project.name} are kept as written.
  t.write("project.yml", "name: x\nversion: 2\nstore: ${project.name}\nllm: {provider: p, model: m, base_url: \"${ env.KELO_LT_B }\", "
                         "api_key: ${env.KELO_LT_A}}\n");
  auto ok = load_project(t.root());
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->config.llm->base_url, "http://llm");
  // The api key is held in a wrapper and read back through expose.
  EXPECT_EQ(ok->config.llm->api_key->expose(), "sk-secret");
  EXPECT_EQ(ok->config.store, "${project.name}");  // only env placeholders in project.yml
  unsetenv("KELO_LT_A");
  unsetenv("KELO_LT_B");
}

TEST(LoadProject, DirectoriesInterpolationAndKeys) {
  TempProject t;
  // The variable named project.name does not replace the project's own name: the agent description
  // below becomes demo 1.2 news.
  t.write("project.yml",
          "name: demo\nversion: \"1.2\"\nvariables: {project.name: lost, topic: news}\nmcp_servers:\n  - {name: files, command: [x]}\n");
  t.write("agents/a.yml", "name: writer\ndescription: \"${project.name} ${project.version} ${topic}\"\n"
                          "tools: [read_file, mcp__files__read, helper]\n");
  // Each of these files would fail to decode. Loading passes only because files with an upper-case
  // extension, no stem, another extension or a subfolder location are all skipped.
  t.write("agents/x.YML", "broken: [\n");
  t.write("agents/.yml", "broken: [\n");
  t.write("agents/notes.txt", "broken: [\n");
  t.write("agents/sub/y.yml", "broken: [\n");
  t.write("agents/b.yaml", "name: reader\n");
  // Argument, input and step-output placeholders stay as written in tool and pipeline text after
  // loading.
  t.write("tools/t.yml", "name: search\ndescription: d\nparameters: {}\nimplementation: {kind: shell, command_template: "
                         "\"echo ${args.q}\"}\n");
  t.write("pipelines/main.yaml", "name: main\nsteps:\n  - {id: a, agent: writer, task: \"${inputs.task}\"}\n"
                                 "  - {id: b, tool: search, depends_on: [a], args: {q: \"${steps.a.output}\"}}\n");
  // The stub checks that it is given the project root and reports helper as a found tool plus one
  // failed file; the agent's mcp__files__read entry is accepted without it.
  PythonToolDiscovery discover = [](const fs::path& root) {
    EXPECT_TRUE(fs::exists(root / "project.yml"));
    return PythonToolScan{{"helper"}, {{root / "tools" / "broken.py", "import: boom"}}};
  };
  auto p = load_project(t.root(), discover);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->agents.size(), 2u);
  EXPECT_EQ(p->agents.at("writer").description, "demo 1.2 news");
  EXPECT_TRUE(p->agents.contains("reader"));
  EXPECT_EQ(std::get<ShellImplementation>(p->tools.at("search").implementation).command_template, "echo ${args.q}");
  EXPECT_EQ(std::get<AgentStep>(p->pipelines.at("main").steps[0].kind).task, "${inputs.task}");
  // Without the Python tool, the agent names an unknown tool.
  auto without = load_project(t.root());
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().display(), "validation error in agents/writer.yml: agent `writer` references unknown tool `helper`");
}

TEST(LoadProject, FileLevelErrors) {
  TempProject t;
  t.write("project.yml", "name: demo\n");
  t.write("agents/one.yml", "name: same\n");
  t.write("agents/two.yml", "name: same\n");
  // Directory order is not fixed, so the two paths are compared as a set and the display uses
  // whichever order the error holds.
  auto dup = load_project(t.root());
  ASSERT_FALSE(dup);
  const auto* d = dup.error().get<ConfigError::Duplicate>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, "agent");
  EXPECT_EQ(std::set<fs::path>({d->first, d->second}), std::set<fs::path>({t.root() / "agents/one.yml", t.root() / "agents/two.yml"}));
  EXPECT_EQ(dup.error().display(), "duplicate agent name `same`: defined in both " + d->first.string() + " and " + d->second.string());
  fs::remove(t.root() / "agents/two.yml");
  // A directory whose name ends in .yml is still picked up and fails as a read error.
  fs::create_directories(t.root() / "agents/dir.yml");
  auto dir = load_project(t.root());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().display(), "failed to read config file: " + (t.root() / "agents/dir.yml").string());
  EXPECT_EQ(dir.error().get<ConfigError::Io>()->source.message, "Is a directory (os error 21)");
  fs::remove(t.root() / "agents/dir.yml");
  // An unknown placeholder in a pipeline is unresolved, and the error names that file's full path.
  t.write("pipelines/p.yml", "name: p\nsteps: [${nope}]\n");
  EXPECT_EQ(display(load_project(t.root())),
            "unresolved template variable `${nope}` in " + (t.root() / "pipelines/p.yml").string());
  // A step with neither agent and task nor tool is a decode error whose span starts at the step's
  // dash: the 8 bytes of the first line, 7 of the second and 2 spaces give offset 17.
  t.write("pipelines/p.yml", "name: p\nsteps:\n  - {id: a}\n");
  auto shape = load_project(t.root());
  ASSERT_FALSE(shape);
  const auto* y = shape.error().get<ConfigError::InvalidYaml>();
  ASSERT_TRUE(y);
  EXPECT_EQ(y->message, "steps: step `a`: must specify either `agent:` + `task:` or `tool:` (ADR-0024) at line 3 column 3");
  EXPECT_EQ(y->offset, 17u);
  EXPECT_EQ(y->length, 1u);
  EXPECT_EQ(y->source_code->text, "name: p\nsteps:\n  - {id: a}\n");
  // Step b depending on itself is reported as a cycle of one step.
  t.write("pipelines/p.yml", "name: p\nsteps:\n  - {id: a, tool: read_file}\n  - {id: b, tool: read_file, depends_on: [b]}\n");
  EXPECT_EQ(display(load_project(t.root())), "cycle detected in pipeline `p` steps: b");
  // p.yml is removed after q.yml is written, so only the two-document file is left to fail.
  t.write("pipelines/q.yml", "name: q\nsteps: []\n---\n");
  fs::remove(t.root() / "pipelines/p.yml");
  auto multi = load_project(t.root());
  ASSERT_FALSE(multi);
  EXPECT_EQ(multi.error().get<ConfigError::InvalidYaml>()->message,
            "deserializing from YAML containing more than one document is not supported");
}

// Two steps of one id: the plan would keep one of them and drop the other without a word.
TEST(LoadProject, DuplicateStepIdsAreAValidationErrorOfTheirFile) {
  // The whole-project load and the single-file load must both report the duplicate against the
  // same file.
  TempProject t;
  t.write("project.yml", "name: demo\n");
  t.write("pipelines/twice.yaml",
          "name: dup\nsteps:\n  - {id: a, tool: read_file}\n  - {id: b, tool: read_file}\n  - {id: a, tool: write_file}\n");
  auto project = load_project(t.root());
  auto file = load_pipeline_file(t.root() / "pipelines/twice.yaml", {});
  ASSERT_FALSE(project);
  ASSERT_FALSE(file);
  for (const ConfigError& e : {project.error(), file.error()}) {
    const auto* v = e.get<ConfigError::Validation>();
    ASSERT_TRUE(v) << e.display();
    EXPECT_EQ(v->message, "duplicate step id `a` in pipeline `dup`");
    EXPECT_EQ(v->file, t.root() / "pipelines/twice.yaml");
  }
  // Ids that differ only in case are distinct; the same id in two pipelines is fine.
  t.write("pipelines/twice.yaml", "name: dup\nsteps:\n  - {id: a, tool: read_file}\n  - {id: A, tool: read_file}\n");
  t.write("pipelines/other.yml", "name: other\nsteps:\n  - {id: a, tool: read_file}\n");
  auto ok = load_project(t.root());
  ASSERT_TRUE(ok) << ok.error().display();
}

TEST(LoadProject, FilesThatNeverEndAreRefused) {
  // A FIFO blocks a reader for ever and /dev/zero never ends; both are refused, not read.
  for (std::string dir : {"agents", "pipelines"}) {
    // Each directory gets a fresh project, so one FIFO cannot mask the other's error.
    TempProject t;
    t.write("project.yml", "name: demo\n");
    fs::create_directories(t.root() / dir);
    // The check means something only if the FIFO exists, so creating it must succeed; the mode
    // lets only the owner read and write.
    ASSERT_EQ(::mkfifo((t.root() / dir / "f.yml").c_str(), 0600), 0);
    auto r = load_project(t.root());
    ASSERT_FALSE(r) << dir;
    EXPECT_EQ(r.error().display(), "failed to read config file: " + (t.root() / dir / "f.yml").string());
    const auto* io = r.error().get<ConfigError::Io>();
    ASSERT_TRUE(io);
    EXPECT_EQ(io->source.message, "not a regular file");
  }
  TempProject t;
  t.write("project.yml", "name: demo\n");
  fs::create_directories(t.root() / "tools");
  // The link under tools points at a device that never ends, and the error names the link path.
  fs::create_symlink("/dev/zero", t.root() / "tools" / "z.yml");
  EXPECT_EQ(display(load_project(t.root())), "failed to read config file: " + (t.root() / "tools" / "z.yml").string());
}

TEST(ConfigErrors, SpansAndDisplays) {
  struct Row {
    std::string text;
    std::size_t line, column;
    std::size_t offset, length;
  };
  // Mark line and column are 0-based. In row one, 10 bytes for the a line and 20 for the b line,
  // plus column 4, give offset 34; CRLF adds a byte per line for 36. In "éé: x", column 4 is the x
  // at byte 6, so columns count characters. A line past the end, or the empty line after the last
  // newline, lands at the text end with length 0. The three leading bytes of the last row add to
  // the offset but not to the column.
  std::vector<Row> rows = {
      {std::string(9, 'a') + "\n" + std::string(19, 'b') + "\nccccc", 2, 4, 34, 1},
      {std::string(9, 'a') + "\r\n" + std::string(19, 'b') + "\r\nccccc", 2, 4, 36, 1},
      {"éé: x\n", 0, 4, 6, 1},
      {"a\n", 5, 0, 2, 0},
      {"a\n", 1, 0, 2, 0},
      {"\xEF\xBB\xBF" "ab: c\n", 0, 4, 7, 1},
  };
  for (const auto& r : rows) {
    DecodeError e = DecodeError::custom("m");
    e.set_position({}, kelo::yaml::Mark{0, r.line, r.column});
    // The display adds one to line and column to show them 1-based.
    auto c = ConfigError::from_yaml("f.yml", r.text, e);
    const auto* y = c.get<ConfigError::InvalidYaml>();
    EXPECT_EQ(y->offset, r.offset) << r.text;
    EXPECT_EQ(y->length, r.length) << r.text;
    EXPECT_EQ(c.display(), "invalid YAML in f.yml: m at line " + std::to_string(r.line + 1) + " column " +
                               std::to_string(r.column + 1));
  }
  // With no position set, the span has length 0 for empty text and 1 for text of one character.
  auto none = ConfigError::from_yaml("f.yml", "", DecodeError::custom("m"));
  EXPECT_EQ(none.get<ConfigError::InvalidYaml>()->length, 0u);
  EXPECT_EQ(ConfigError::from_yaml("f.yml", "x", DecodeError::custom("m")).get<ConfigError::InvalidYaml>()->length, 1u);
  // Cycle steps are joined by arrows, and an empty list leaves nothing after the colon.
  EXPECT_EQ(ConfigError(ConfigError::Cycle{"p", {"a", "b", "c"}}).display(), "cycle detected in pipeline `p` steps: a -> b -> c");
  EXPECT_EQ(ConfigError(ConfigError::Cycle{"p", {}}).display(), "cycle detected in pipeline `p` steps: ");
  EXPECT_EQ(ConfigError(ConfigError::Validation{"m", "hint", "pipelines/x.yml"}).display(),
            "validation error in pipelines/x.yml: m");
  EXPECT_EQ(ConfigError(ConfigError::UnsupportedStoreUrl{"mongo"}).display(), "unsupported store URL `mongo` in project.yml");
  // The password part of a store URL is masked in the message.
  EXPECT_EQ(ConfigError(ConfigError::UnsupportedStoreUrl{"mysql://user:pa55@db:5432/x"}).display(),
            "unsupported store URL `mysql://user:***@db:5432/x` in project.yml");
  EXPECT_EQ(mask_url_password("postgres://u@h/db"), "postgres://u@h/db");
  // Masking spans from the first colon of the user part to the last @ before the path. An @ inside
  // the password is therefore covered, an @ in the query is left alone, and a URL without a
  // password is unchanged.
  EXPECT_EQ(mask_url_password("postgres://u:p@ss@h/db?x=@"), "postgres://u:***@h/db?x=@");
}

// What a user sees for a broken file: the file, the decoder's reason with its key path, and the
// position, also at the first character; syntax and reader errors likewise.
TEST(ConfigErrors, InvalidYamlSaysWhyAndWhere) {
  TempProject t;
  const std::string project = (t.root() / "project.yml").string();
  struct Row {
    std::string text;
    std::string reason;
  };
  // A misspelt key is ignored and shows up as its missing field at the start of the enclosing
  // mapping; here the control-character error is shown as a line and column, not a byte position.
  std::vector<Row> rows = {
      {"name: x\nllm:\n  provider: openai\n  modle: gpt-4o\n", "llm: missing field `model` at line 3 column 3"},
      {"name: x\ndefaults:\n  timeout_secs: soon\n",
       "defaults.timeout_secs: invalid type: string \"soon\", expected u64 at line 3 column 17"},
      {"nmae: x\n", "missing field `name` at line 1 column 1"},
      {"name: x\nagents: [a\n",
       "did not find expected ',' or ']' at line 3 column 1, while parsing a flow sequence at line 2 column 9"},
      {"name: x\x01\n", "control characters are not allowed at line 1 column 8"},
  };
  for (const auto& row : rows) {
    t.write("project.yml", row.text);
    EXPECT_EQ(display(load_project(t.root())), "invalid YAML in " + project + ": " + row.reason) << row.text;
  }
  t.write("project.yml", "name: x\n");
  // Errors from other files are prefixed with that file's own path.
  t.write("agents/a.yml", "name: a\nmax_iterations: -3\n");
  EXPECT_EQ(display(load_project(t.root())),
            "invalid YAML in " + (t.root() / "agents/a.yml").string() +
                ": max_iterations: invalid type: integer `-3`, expected usize at line 2 column 17");
}

// A value taken from the environment may be a secret: the reason names its type, not its text,
// while the user's own literal text is shown.
TEST(ConfigErrors, EnvironmentValuesAreMaskedInReasons) {
  TempProject t;
  setenv("KELO_LT_SECRET", "sk-live-4242", 1);
  setenv("KELO_LT_SHORT", "1", 1);
  // Column 26 is the opening quote of the placeholder as written, and the reason shows *** where
  // the value's text would be.
  t.write("project.yml", "name: x\ndefaults: {timeout_secs: \"${env.KELO_LT_SECRET}\"}\n");
  std::string shown = display(load_project(t.root()));
  EXPECT_EQ(shown, "invalid YAML in " + (t.root() / "project.yml").string() +
                       ": defaults.timeout_secs: invalid type: string \"***\", expected u64 at line 2 column 26");
  EXPECT_EQ(shown.find("sk-live"), std::string::npos);
  t.write("project.yml", "name: x\n");
  // Even a one-character value is masked, here inside an unknown-variant reason.
  t.write("tools/t.yml", "name: t\ndescription: d\nparameters: {}\nimplementation: {kind: ${env.KELO_LT_SHORT}}\n");
  EXPECT_EQ(display(load_project(t.root())),
            "invalid YAML in " + (t.root() / "tools/t.yml").string() +
                ": implementation: unknown variant `***`, expected `http` or `shell` at line 4 column 17");
  // A block scalar starts on the line after its indicator.
  t.write("tools/t.yml", "name: t\ndescription: d\nparameters: {}\nrequires_approval: |\n  key ${env.KELO_LT_SECRET}\n"
                         "implementation: {kind: shell, command_template: x}\n");
  // Masking still covers the value in a block scalar, while the literal key text around it stays
  // visible.
  shown = display(load_project(t.root()));
  EXPECT_EQ(shown.find("sk-live"), std::string::npos) << shown;
  EXPECT_NE(shown.find("key ***"), std::string::npos) << shown;
  unsetenv("KELO_LT_SECRET");
  unsetenv("KELO_LT_SHORT");
}

// A Python tool file that failed to import is reported on standard error as the project loads, and
// an agent or step naming a tool that is missing because of it says so.
TEST(LoadProject, FailedPythonToolFilesAreReported) {
  TempProject t;
  t.write("project.yml", "name: demo\n");
  t.write("agents/a.yml", "name: writer\ntools: [danger]\n");
  const fs::path bad = t.root() / "tools" / "danger.py";
  const fs::path other = t.root() / "tools" / "helpers.py";
  // Builds a stub discovery that always finds one tool, fine, and reports the given failed files.
  auto scan = [&](std::vector<std::pair<fs::path, std::string>> failures) -> PythonToolDiscovery {
    return [failures](const fs::path&) { return PythonToolScan{{"fine"}, failures}; };
  };
  ::testing::internal::CaptureStderr();
  // Each failed file prints one warning line on standard error while the project loads.
  auto r = load_project(t.root(), scan({{bad, "import: SyntaxError: invalid syntax (danger.py, line 2)"}}));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "warning: Python tool file " + bad.string() +
                     " failed to load: import: SyntaxError: invalid syntax (danger.py, line 2)\n");
  // When the missing tool's name matches a failed file's stem, the error names that file, relative
  // to the root, and its reason.
  EXPECT_EQ(display(r), "validation error in agents/writer.yml: agent `writer` references unknown tool `danger` "
                        "(tools/danger.py failed to load: import: SyntaxError: invalid syntax (danger.py, line 2))");
  ::testing::internal::CaptureStderr();
  auto elsewhere = load_project(t.root(), scan({{other, "import: ModuleNotFoundError: No module named 'requests'"}}));
  ::testing::internal::GetCapturedStderr();
  // When no failed file matches, the hint lists the failed files instead.
  EXPECT_EQ(display(elsewhere), "validation error in agents/writer.yml: agent `writer` references unknown tool `danger` "
                                "(Python tool files that failed to load: tools/helpers.py)");
  t.write("agents/a.yml", "name: writer\ntools: [fine]\n");
  t.write("pipelines/p.yml", "name: p\nsteps:\n  - {id: s, tool: danger}\n");
  ::testing::internal::CaptureStderr();
  // A tool step in a pipeline gets the same hint as an agent does.
  auto step = load_project(t.root(), scan({{bad, "import: boom"}}));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(display(step), "validation error in pipelines/p.yml: tool step `s` references unknown tool `danger` "
                           "(tools/danger.py failed to load: import: boom)");
  fs::remove(t.root() / "pipelines/p.yml");
  ::testing::internal::CaptureStderr();
  // With nothing naming danger the project loads, but the warning is still printed.
  EXPECT_EQ(display(load_project(t.root(), scan({{bad, "import: boom"}}))), "ok");  // nothing names it
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("danger.py failed to load"), std::string::npos);
}
