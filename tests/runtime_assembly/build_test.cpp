/*
 * Checks how RuntimeBuilder assembles a Runtime from a temporary project directory, both through
 * build and build_async. Each test writes project.yml into a fresh ProjectDir, optionally fills
 * builder fields, and inspects either the exact error text or the wiring of the resulting Runtime.
 * The failure tests fix which problem is reported when several are present, and that a database
 * password never reaches an error. The success tests check defaults, injected parts that take the
 * place of configured ones, and the Python tool seam.
 */
#include <gtest/gtest.h>

#include "events/store/factory.hpp"
#include "llm/openai.hpp"
#include "project_dir.hpp"
#include "runtime/assembly/runtime.hpp"

namespace kelo::assembly {
namespace {

using testing::kLlm;
using testing::ProjectDir;

// Open descriptors of this process that point at `path`.
int fds_on(const std::filesystem::path& path) {
  // Matches by string prefix of the link target, so any open file below `path` counts, not only
  // `path` itself.
  int n = 0;
  // Iteration errors go into `ec`, so an unreadable /proc/self/fd makes the loop yield nothing and
  // the count 0.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rec;
    // A descriptor that closes or cannot be read mid-scan sets `rec` and is skipped rather than
    // thrown on.
    auto target = std::filesystem::read_symlink(e.path(), rec);
    if (!rec && target.string().starts_with(path.string())) ++n;
  }
  return n;
}

// Several cases hold two faults at once, e.g. an unsupported store and no llm section, so each
// expected message shows which check build runs first.
TEST(Build, FailuresInOrder) {
  const std::string unknown =
      "failed to create LLM provider: invalid LLM config: unknown provider `Bad` — expected one of: openai, anthropic, "
      "ollama, vllm, together";
  struct Case {
    const char* what;
    std::string project;
    // Prefix matching is used for the directory case, whose tail comes from the sqlite open and is
    // not fixed here.
    std::string error_prefix;  // the whole text unless `prefix_only`
    bool prefix_only = false;
  };
  const std::vector<Case> cases = {
      {"unsupported store before the missing llm", "name: p\nstore: mysql://h/db\n",
       "project.store: unsupported store URL `mysql://h/db` in project.yml"},
      {"postgres, password masked", "name: p\nstore: postgres://u:hunter2@h/db\n",
       "project.store backend Postgres { url: \"postgres://u:***@h/db\" } requires async open — call "
       "RuntimeBuilder::build_async or inject a pre-built store"},
      {"store directory under a plain file", "name: p\nstore: sqlite:blocker/sub/e.db\n",
       "failed to create store directory {root}/blocker/sub: Not a directory (os error 20)"},
      {"store file is a directory", "name: p\nstore: sqlite:dbdir\n" + kLlm, "failed to open event store: ", true},
      {"missing llm", "name: p\n", "no 'llm' section in project.yml — configure a provider to run pipelines"},
      {"unknown provider before the catalog", "name: p\nllm: {provider: Bad, model: m}\n", unknown},
      {"anthropic without a key", "name: p\nllm: {provider: anthropic, model: m}\n",
       "failed to create LLM provider: invalid LLM config: Anthropic provider requires an api_key"},
  };
  // Every case gets a new directory with a plain file `blocker` and an empty directory `dbdir`, so
  // `sqlite:blocker/sub/e.db` cannot create its parent directory and `sqlite:dbdir` names a
  // directory rather than a file.
  for (const Case& c : cases) {
    ProjectDir dir;
    dir.write("project.yml", c.project);
    dir.write("blocker", "plain file");
    std::filesystem::create_directories(dir.root() / "dbdir");
    auto rt = dir.builder().build({});
    ASSERT_FALSE(rt) << c.what;
    std::string expected = c.error_prefix;
    // 6 is the length of "{root}", which is swapped for the real temporary root so the message can
    // be compared whole.
    if (auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, dir.root().string());
    if (c.prefix_only) {
      EXPECT_TRUE(rt.error().starts_with(expected)) << c.what << ": " << rt.error();
    } else {
      EXPECT_EQ(rt.error(), expected) << c.what;
    }
    // The postgres URLs carry the password `hunter2`; no error, masked or not, may contain it.
    EXPECT_EQ(rt.error().find("hunter2"), std::string::npos);
    // The synchronous build refuses Postgres before creating the project's .kelo directory, so
    // nothing is left on disk.
    if (std::string(c.what).starts_with("postgres")) {
      EXPECT_FALSE(std::filesystem::exists(dir.root() / ".kelo"));
    }
  }
}

// The declarative tool named read_file passes store opening and then fails the catalog merge, the
// step after the store is open.
TEST(Build, CatalogFailureReleasesEverything) {
  ProjectDir dir;
  dir.write("project.yml", "name: p\n" + kLlm);
  dir.write("tools/r.yml", "name: read_file\ndescription: d\nparameters: {}\nimplementation: {kind: shell, command_template: cat}\n");
  // Taken before build so that any thread build starts and does not stop shows up as a higher
  // count.
  const std::size_t threads = testing::thread_count();
  auto rt = dir.builder().build({});
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error(), "tool catalog error: declarative tool 'read_file' collides with built-in tool of the same name");
  EXPECT_EQ(testing::thread_count(), threads);  // no reaper left behind
  // The default store file was created, so the store was opened before the catalog failed; the
  // next check shows its descriptor was released anyway.
  EXPECT_TRUE(std::filesystem::exists(dir.root() / ".kelo" / "events.db"));
  EXPECT_EQ(fds_on(dir.root() / ".kelo"), 0);  // the store connection is closed
}

// A project with only a name, the test llm section and a policy gets the default event store under
// .kelo, the default watcher and approval settings, and no MCP or plugins.
TEST(Build, FreshProjectDefaultsAndWiring) {
  ProjectDir dir;
  dir.write("project.yml", "name: p\n" + kLlm + "policy: {enabled: true, allow: ['ls *']}\n");
  auto rt = dir.builder().build({});
  ASSERT_TRUE(rt) << rt.error();
  const Runtime& r = **rt;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.root() / ".kelo" / "events.db"));
  EXPECT_EQ(r.watcher, (WatcherOptions{std::chrono::milliseconds(100), 256, 16}));
  EXPECT_EQ(r.approval_timeout.secs, 300u);
  EXPECT_EQ(r.approval_timeout.nanos, 0u);
  EXPECT_FALSE(r.approval_channel);
  EXPECT_EQ(r.root, dir.root());
  EXPECT_FALSE(r.mcp_registry);
  EXPECT_TRUE(r.catalog->mcp().empty());
  // Only the five built-in tools, since the project has no tools directory and no MCP servers.
  EXPECT_EQ(r.catalog->builtin().size(), 5u);
  EXPECT_TRUE(r.plugin_handles->handles.empty());
  // The orchestrator shares the runtime's bus and its contract rules object rather than holding
  // copies.
  EXPECT_EQ(r.orchestrator->bus(), r.bus);
  EXPECT_EQ(&r.orchestrator->rules(), r.contracts.get());
  EXPECT_EQ(r.contracts->shell_policy->allow().size(), 1u);
  auto* openai = dynamic_cast<const llm::OpenAiProvider*>(r.llm.get());
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(openai->base_url(), "http://127.0.0.1:9/v1");

  // The standard executor runs shell commands in the pool, whose sessions use /bin/bash and log
  // on the runtime's bus.
  runtime::ToolCallContext ctx{dir.root().string(), nullptr, "run-1", uuid::Uuid{}};
  // `$BASH_VERSION` is set only under bash, so a digit in the first character of the output shows
  // the command ran in bash.
  auto out = r.executor->execute("execute_shell_command", R"({"command":"echo $BASH_VERSION | cut -c1"})", ctx);
  ASSERT_TRUE(out) << out.error();
  EXPECT_NE(out->find_first_of("0123456789"), std::string::npos) << *out;
  // The session logs to the stream named by the context's run id; reading from 0 returns the whole
  // stream.
  auto events = r.store->read_stream("run-1", 0);
  ASSERT_TRUE(events);
  bool started = false;
  for (const events::Event& e : *events) {
    if (auto* s = e.kind.get_if<events::ShellSessionStarted>()) {
      started = true;
      EXPECT_EQ(s->shell_path, "/bin/bash");
    }
  }
  EXPECT_TRUE(started);
}

// The configured Postgres store would make a synchronous build fail, so success here shows the
// injected store takes its place.
TEST(Build, OptionsAndInjectedParts) {
  ProjectDir dir;
  dir.write("project.yml", "name: p\nstore: postgres://u:pw@h/db\nruntime: {shell: {shell_path: /bin/sh}}\n");
  ProjectDir other;
  auto store = events::open_store(events::StoreBackend{events::StoreBackend::Sqlite{other.root() / "e.db"}});
  ASSERT_TRUE(store);
  auto llm = llm::OpenAiProvider::create("http://127.0.0.1:9/v1", std::nullopt, "m");

  RuntimeBuilder b = dir.builder();
  b.store = *store;
  b.llm = llm;
  // Explicit watcher and approval values replace the defaults checked in
  // FreshProjectDefaultsAndWiring.
  b.watcher = WatcherOptions{std::chrono::milliseconds(7), 3, 2};
  b.approval_channel = "terminal";
  b.approval_timeout = approval::ApprovalTimeout{12, 5};
  // Changing the loaded project config after the builder is made still takes effect, because build
  // reads it then.
  b.project.config.policy.allow = {"\xff", "ls *"};  // the first does not compile and is left out
  auto rt = std::move(b).build({});
  ASSERT_TRUE(rt) << rt.error();
  const Runtime& r = **rt;
  EXPECT_EQ(r.store, *store);
  EXPECT_EQ(r.llm.get(), llm.get());
  EXPECT_EQ(r.watcher, (WatcherOptions{std::chrono::milliseconds(7), 3, 2}));
  EXPECT_EQ(r.approval_channel, "terminal");
  EXPECT_EQ(r.approval_timeout.secs, 12u);
  EXPECT_EQ(r.approval_timeout.nanos, 5u);
  // The config keeps both patterns, while the compiled allow list drops the one that does not
  // compile.
  EXPECT_EQ(r.contracts->shell_policy->config().allow.size(), 2u);
  ASSERT_EQ(r.contracts->shell_policy->allow().size(), 1u);
  EXPECT_EQ(r.contracts->shell_policy->allow()[0].pattern, "ls *");
  // With a store injected, the builder creates no .kelo directory in the project.
  EXPECT_FALSE(std::filesystem::exists(dir.root() / ".kelo"));

  runtime::ToolCallContext ctx{dir.root().string(), nullptr, "run-2", uuid::Uuid{}};
  ASSERT_TRUE(r.executor->execute("execute_shell_command", R"({"command":"true"})", ctx));
  auto events = r.store->read_stream("run-2", 0);
  ASSERT_TRUE(events);
  ASSERT_FALSE(events->empty());
  ASSERT_NE(events->front().kind.get_if<events::ShellSessionStarted>(), nullptr);
  // The first event of the run is the session start, and it uses the shell path from the project's
  // runtime section.
  EXPECT_EQ(events->front().kind.get_if<events::ShellSessionStarted>()->shell_path, "/bin/sh");
}

// A bus injected without a store does not give its store to the runtime: build still opens the
// project's own default store.
TEST(Build, InjectedBusWithoutStoreOpensTheProjectStore) {
  ProjectDir dir;
  dir.write("project.yml", "name: p\n" + kLlm);
  ProjectDir other;
  auto store = events::open_store(events::StoreBackend{events::StoreBackend::Sqlite{other.root() / "e.db"}});
  ASSERT_TRUE(store);
  auto bus = std::make_shared<events::EventBus>(*store);
  RuntimeBuilder b = dir.builder();
  b.bus = bus;
  auto rt = std::move(b).build({});
  ASSERT_TRUE(rt) << rt.error();
  EXPECT_EQ((*rt)->bus, bus);
  EXPECT_NE((*rt)->store, *store);
  EXPECT_TRUE(std::filesystem::exists(dir.root() / ".kelo" / "events.db"));
}

// With a provider on the builder, a missing llm section is not an error.
TEST(Build, InjectedProviderNeedsNoLlmSection) {
  ProjectDir dir;
  dir.write("project.yml", "name: p\n");
  RuntimeBuilder b = dir.builder();
  b.llm = llm::OpenAiProvider::create("http://127.0.0.1:9/v1", std::nullopt, "m");
  EXPECT_TRUE(std::move(b).build({}));
}

// The builder's seam receives the project root and its scanned definitions land in the catalog's
// Python table.
TEST(Build, PythonSeamFillsTheCatalog) {
  ProjectDir dir;
  dir.write("project.yml", "name: p\n" + kLlm);
  std::vector<std::filesystem::path> asked;
  RuntimeBuilder b = dir.builder();
  b.python = PythonToolSeam{[&](const std::filesystem::path& root) {
                              asked.push_back(root);
                              PythonToolDefinition d;
                              d.name = "lookup";
                              d.source = root / "tools" / "a.py";
                              d.parameters = json::Value::object();
                              return PythonToolScan{{d}, {}};
                            },
                            nullptr};
  auto rt = std::move(b).build({});
  ASSERT_TRUE(rt) << rt.error();
  EXPECT_EQ(asked, std::vector<std::filesystem::path>{dir.root()});
  EXPECT_TRUE((*rt)->catalog->python().contains("lookup"));

  // Without a seam on the builder the process-wide one is used.
  set_default_python_tools(PythonToolSeam{[](const std::filesystem::path&) {
                                            PythonToolDefinition d;
                                            d.name = "write_file";
                                            d.source = "/x/tools/w.py";
                                            return PythonToolScan{{d}, {}};
                                          },
                                          nullptr});
  // Resetting `python` on this builder makes build fall back to the process-wide default seam set
  // above.
  RuntimeBuilder plain = dir.builder();
  plain.python.reset();
  auto failed = std::move(plain).build({});
  // The default is cleared before any assertion so that an early return from ASSERT_FALSE cannot
  // leave it set for later tests.
  set_default_python_tools({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "python catalog error: python tool 'write_file' (from /x/tools/w.py) collides with an existing tool");
}

}  // namespace
}  // namespace kelo::assembly

namespace kelo::assembly {
namespace {

// build_async accepts Postgres URLs, with the `postgresql` scheme too, so its failure now comes
// from the connection attempt instead of a refusal.
TEST(BuildAsync, StoreFailures) {
  struct Case {
    std::string project;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"name: p\nstore: mysql://h/db\n" + testing::kLlm, "project.store: unsupported store URL `mysql://h/db` in project.yml"},
      {"name: p\nstore: sqlite:blocker/sub/e.db\n" + testing::kLlm,
       "failed to create store directory {root}/blocker/sub: Not a directory (os error 20)"},
      {"name: p\nstore: postgresql://u:hunter2@h/db\n" + testing::kLlm, "failed to open event store: connection error: "},
  };
  for (const Case& c : cases) {
    testing::ProjectDir dir;
    dir.write("project.yml", c.project);
    dir.write("blocker", "plain file");
    // build_async is called with no arguments, unlike build, which takes `{}`.
    auto rt = dir.builder().build_async();
    ASSERT_FALSE(rt) << c.project;
    std::string expected = c.error_prefix;
    if (auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, dir.root().string());
    EXPECT_TRUE(rt.error().starts_with(expected)) << rt.error();
    // The password must stay out of the connection error as well.
    EXPECT_EQ(rt.error().find("hunter2"), std::string::npos) << rt.error();
  }
}

}  // namespace
}  // namespace kelo::assembly
