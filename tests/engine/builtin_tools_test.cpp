// The built-in file and memory tools on a temporary project, with memory writes going to a real
// SQLite event store through the bus.
#include "engine/builtin_tools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "engine/cap_text.hpp"
#include "engine/project_path.hpp"
#include "executor/print_result.hpp"
#include "events/bus/bus.hpp"
#include "events/store/sqlite_store.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/secret_mask.hpp"

namespace kelo::engine {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void spit(const fs::path& p, std::string_view content) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

struct BuiltinToolsTest : ::testing::Test {
  fs::path base;
  fs::path root;  // the project root, inside `base`
  std::shared_ptr<events::EventBus> bus;
  std::optional<events::Subscription> sub;
  std::shared_ptr<RunMemory> memory;
  uuid::Uuid corr = uuid::Uuid::new_v4();

  void SetUp() override {
    base = fs::temp_directory_path() / ("kelo-engine-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    root = base / "proj";
    fs::create_directories(root);
    auto store = events::SqliteEventStore::open(base / "events.db");
    ASSERT_TRUE(store);
    bus = std::make_shared<events::EventBus>(std::make_shared<events::SqliteEventStore>(std::move(*store)));
    sub.emplace(bus->subscribe());
    memory = std::make_shared<RunMemory>(bus);
  }
  void TearDown() override {
    sub.reset();
    memory.reset();
    bus.reset();
    fs::remove_all(base);
  }
  ToolResult run(std::string_view name, std::string_view args) {
    return builtin_tools::execute(name, args, root.string(), memory, "run-1", corr);
  }
  std::vector<events::Event> memory_events() {
    std::vector<events::Event> out;
    while (auto e = sub->try_recv())
      if ((*e)->kind.get_if<events::MemoryWritten>()) out.push_back(**e);
    return out;
  }
};

TEST_F(BuiltinToolsTest, ArgumentAndNameErrors) {
  struct Case {
    std::string_view name, args, want;
  };
  const Case cases[] = {
      {"read_file", "{}", "missing 'path' argument"},
      {"read_file", "[]", "missing 'path' argument"},
      {"read_file", "\"a.txt\"", "missing 'path' argument"},
      {"read_file", R"({"path": 5})", "missing 'path' argument"},
      {"write_file", "{}", "missing 'path' argument"},
      {"write_file", R"({"content": "x"})", "missing 'path' argument"},
      {"write_file", R"({"path": "a.txt", "content": null})", "missing 'content' argument"},
      {"read_memory", R"({"key": ["k"]})", "missing 'key' argument"},
      {"write_memory", R"({"key": "k"})", "missing 'content' argument"},
      {"write_memory", R"({"content": "v"})", "missing 'key' argument"},
      {"spawn_sub_agent", R"({"task": "t"})", "unknown built-in tool: spawn_sub_agent"},
      {"Read_File", R"({"path": "a"})", "unknown built-in tool: Read_File"},
      // The arguments are read before the name is looked at.
      {"no_such_tool", "", "invalid tool arguments JSON: EOF while parsing a value at line 1 column 0"},
      {"read_file", "{\"path\": ", "invalid tool arguments JSON: EOF while parsing a value at line 1 column 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.name, c.args), ToolResult::error(std::string(c.want))) << c.name << " " << c.args;
  // Nothing was written by a refused write.
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  EXPECT_TRUE(memory_events().empty());
}

TEST_F(BuiltinToolsTest, WriteThenReadFiles) {
  EXPECT_EQ(run("write_file", R"({"path": "a/b/c.txt", "content": "hello"})"),
            ToolResult::ok("Written 5 bytes to a/b/c.txt"));
  EXPECT_EQ(slurp(root / "a/b/c.txt"), "hello");
  EXPECT_EQ(run("read_file", R"({"path": "a/b/c.txt"})"), ToolResult::ok("hello"));

  // Overwrites truncate; the byte count is UTF-8 bytes; the path is echoed as given.
  spit(root / "long.txt", std::string(100, 'x'));
  EXPECT_EQ(run("write_file", R"({"path": "./long.txt", "content": "é"})"), ToolResult::ok("Written 2 bytes to ./long.txt"));
  EXPECT_EQ(slurp(root / "long.txt"), "é");

  EXPECT_EQ(run("write_file", R"({"path": "empty.txt", "content": ""})"), ToolResult::ok("Written 0 bytes to empty.txt"));
  EXPECT_TRUE(fs::exists(root / "empty.txt"));
  EXPECT_EQ(run("read_file", R"({"path": "empty.txt"})"), ToolResult::ok(""));

  // An absolute path inside the root is fine.
  std::string abs = (root / "abs.txt").string();
  EXPECT_EQ(run("write_file", R"({"path": ")" + abs + R"(", "content": "z"})"), ToolResult::ok("Written 1 bytes to " + abs));
  fs::create_directories(root / "sub");
  EXPECT_EQ(run("read_file", R"({"path": "sub/../abs.txt"})"), ToolResult::ok("z"));
}

TEST_F(BuiltinToolsTest, ReadCapsAtCharacterBoundaries) {
  const std::string marker = "...\n[truncated at 8000 chars]";
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {std::string(8000, 'a'), std::string(8000, 'a')},
      {std::string(8001, 'a'), std::string(8000, 'a') + marker},
      // Bytes 7999..8000 are one character: the cut moves back before it.
      {std::string(7999, 'a') + "é" + "b", std::string(7999, 'a') + marker},
      // Large, with a three-byte character across the 64 KiB read boundary.
      {std::string(65535, 'c') + "€" + std::string(70000, 'd'), std::string(8000, 'c') + marker},
  };
  for (const Case& c : cases) {
    spit(root / "f.txt", c.content);
    EXPECT_EQ(run("read_file", R"({"path": "f.txt"})"), ToolResult::ok(c.want)) << c.content.size();
  }
}

// Secrets are masked before the cut: one that straddles the cap leaves none of itself, and a head
// that masking shrank within the cap still says the file goes on.
TEST_F(BuiltinToolsTest, ReadMasksSecretsBeforeTheCut) {
  const std::string marker = "...\n[truncated at 8000 chars]";
  const std::string straddling = "straddling-secret-0b9f4e21c7d3";
  const std::string big = "B" + std::string(3999, 'q');
  text::register_secrets(std::vector<std::string>{straddling, big});
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {std::string(7990, 'a') + straddling + std::string(100, 'b'),
       std::string(7990, 'a') + "***" + std::string(7, 'b') + marker},
      {big + big + std::string(5000, 'x'), "******" + std::string(4097, 'x') + marker},
      {"key=" + straddling + "\n", "key=***\n"},
  };
  for (const Case& c : cases) {
    spit(root / "f.txt", c.content);
    EXPECT_EQ(run("read_file", R"({"path": "f.txt"})"), ToolResult::ok(c.want)) << c.content.size();
  }
}

TEST_F(BuiltinToolsTest, ReadFailures) {
  std::string full = (root / "f.txt").string();
  // Bad bytes far past the cap still fail the read.
  spit(root / "f.txt", std::string(100000, 'a') + "\xff");
  EXPECT_EQ(run("read_file", R"({"path": "f.txt"})"),
            ToolResult::error("failed to read " + full + ": stream did not contain valid UTF-8"));
  // A character cut off by the end of the file.
  spit(root / "f.txt", "ab\xe2\x82");
  EXPECT_EQ(run("read_file", R"({"path": "f.txt"})"),
            ToolResult::error("failed to read " + full + ": stream did not contain valid UTF-8"));
  EXPECT_EQ(run("read_file", R"({"path": "nope.txt"})"),
            ToolResult::error("failed to read " + (root / "nope.txt").string() + ": No such file or directory (os error 2)"));
  fs::create_directories(root / "dir");
  EXPECT_EQ(run("read_file", R"({"path": "dir"})"),
            ToolResult::error("failed to read " + (root / "dir").string() + ": Is a directory (os error 21)"));
}

TEST_F(BuiltinToolsTest, WriteFailures) {
  spit(root / "file", "x");
  EXPECT_EQ(run("write_file", R"({"path": "file/sub/a.txt", "content": "x"})"),
            ToolResult::error("failed to create directories: Not a directory (os error 20)"));
  fs::create_directories(root / "dir");
  EXPECT_EQ(run("write_file", R"({"path": "dir", "content": "x"})"),
            ToolResult::error("failed to write " + (root / "dir").string() + ": Is a directory (os error 21)"));
}

TEST_F(BuiltinToolsTest, PathsStayInsideTheRoot) {
  fs::create_directories(base / "outside");
  fs::create_directories(base / "proj-evil");
  spit(base / "outside/secret.txt", "secret");
  spit(base / "proj-evil/x.txt", "evil");
  fs::create_symlink(base / "outside", root / "link");                // a directory link leading out
  fs::create_symlink(base / "outside/new.txt", root / "dangling");    // its target does not exist yet
  fs::create_symlink("../outside", root / "rel");                     // a relative link leading out
  fs::create_directories(root / "in");
  spit(root / "in/ok.txt", "ok");
  fs::create_symlink(root / "in", root / "inlink");                   // a link that stays inside

  const std::string outside_paths[] = {
      "../outside/secret.txt",
      (base / "outside/secret.txt").string(),
      "../proj-evil/x.txt",
      "link/secret.txt",
      "rel/secret.txt",
      "in/../../outside/secret.txt",
      "dangling",
      "link/deeper/new.txt",
  };
  for (const std::string& p : outside_paths) {
    std::string full = (root / p).string();
    if (fs::path(p).is_absolute()) full = p;
    EXPECT_EQ(run("read_file", R"({"path": ")" + p + R"("})"),
              ToolResult::error("failed to read " + full + ": path is outside the project root"))
        << p;
    EXPECT_EQ(run("write_file", R"({"path": ")" + p + R"(", "content": "pwned"})"),
              ToolResult::error("failed to write " + full + ": path is outside the project root"))
        << p;
  }
  EXPECT_EQ(slurp(base / "outside/secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(base / "outside/new.txt"));
  EXPECT_FALSE(fs::exists(base / "outside/deeper"));  // refused before any directory was made

  // A NUL (\u0000 in the JSON arguments) would cut the path where the OS reads it: "ok.txt\0/../x"
  // must not quietly become "ok.txt", nor "a\0" make a file "a".
  spit(root / "plain.txt", "plain");
  for (const std::string p : {"plain.txt\\u0000.bak", "fresh\\u0000", "\\u0000"}) {
    std::string full = (root / "x").string();
    full.pop_back();
    std::string raw = p;
    for (auto at = raw.find("\\u0000"); at != std::string::npos; at = raw.find("\\u0000"))
      raw.replace(at, 6, std::string(1, '\0'));
    full += raw;
    EXPECT_EQ(run("read_file", R"({"path": ")" + p + R"("})"),
              ToolResult::error("failed to read " + full + ": path contains a NUL byte"))
        << p;
    EXPECT_EQ(run("write_file", R"({"path": ")" + p + R"(", "content": "pwned"})"),
              ToolResult::error("failed to write " + full + ": path contains a NUL byte"))
        << p;
  }
  EXPECT_EQ(slurp(root / "plain.txt"), "plain");
  EXPECT_FALSE(fs::exists(root / "fresh"));

  EXPECT_EQ(run("read_file", R"({"path": "inlink/ok.txt"})"), ToolResult::ok("ok"));
  EXPECT_EQ(run("write_file", R"({"path": "inlink/new/b.txt", "content": "b"})"),
            ToolResult::ok("Written 1 bytes to inlink/new/b.txt"));
  EXPECT_EQ(slurp(root / "in/new/b.txt"), "b");
}

// The project's governance under every spelling of its paths: lexically, and with symbolic links
// followed (a dangling one too, since a write through it lands at its target).
TEST_F(BuiltinToolsTest, GovernancePaths) {
  for (const char* d : {"agents", "pipelines", "tools", ".kelo", ".venv/bin", "output", "src"}) {
    fs::create_directories(root / d);
  }
  spit(root / "project.yml", "name: p\n");
  spit(root / ".kelo/events.db", "log");
  spit(root / "output/copy.yml", "name: p\n");
  fs::create_hard_link(root / "project.yml", root / "output/linked.yml");
  fs::create_hard_link(root / ".kelo/events.db", root / "src/db");
  fs::create_symlink("project.yml", root / "notes.txt");
  fs::create_symlink("agents", root / "cfg");
  fs::create_symlink(root / ".env.prod", root / "dangling");
  fs::create_symlink(root, base / "rootlink");
  const std::string r = root.string();
  struct Case {
    std::string path;
    bool tree;
    std::string entry;  // empty: not governance
    bool lexical;
    bool hard_link = false;
  };
  const Case cases[] = {
      {"project.yml", false, "project.yml", true},
      {"./project.yml", false, "project.yml", true},
      {"src/../project.yml", false, "project.yml", true},
      {".//agents/../project.yml", false, "project.yml", true},
      {r + "/project.yml", false, "project.yml", true},
      {(base / "rootlink/project.yml").string(), false, "project.yml", false},
      {"../proj/tools/t.py", false, "tools", true},
      {".env", false, ".env", true},
      {".env.local", false, ".env.local", true},
      {"agents", false, "agents", true},
      {"agents/new/deep.yml", false, "agents", true},
      {"pipelines/p.yml", false, "pipelines", true},
      {".kelo/events.db", false, ".kelo", true},
      {"notes.txt", false, "project.yml", false},
      {"cfg/a.yml", false, "agents", false},
      {"dangling", false, ".env.prod", false},
      {".venv/bin/kelo", false, ".venv", true},
      {".venv", true, ".venv", true},
      // Another name of a governance file's inode.
      {"output/linked.yml", false, "project.yml", false, true},
      {"src/db", false, ".kelo/events.db", false, true},
      // Not governance: elsewhere in the project, names that only look alike, deeper .env files.
      {"output/project.yml", false, "", false},
      {"src/.env", false, "", false},
      {"agentsx/a", false, "", false},
      {"project.yml.bak", false, "", false},
      {"output/copy.yml", false, "", false},  // the same content is no link
      {".venvx/bin/kelo", false, "", false},
      {"/etc/passwd", false, "", false},
      // A whole tree written at the root or above it reaches the governance; a file there does not.
      {".", true, ".", true},
      {r, true, ".", true},
      {base.string(), true, ".", true},
      {".", false, "", false},
      {"output", true, "", false},
  };
  for (const Case& c : cases) {
    auto hit = governance_hit(r, c.path, c.tree);
    if (c.entry.empty()) {
      EXPECT_FALSE(hit) << c.path;
      continue;
    }
    ASSERT_TRUE(hit) << c.path;
    EXPECT_EQ(hit->entry, c.entry) << c.path;
    EXPECT_EQ(hit->lexical, c.lexical) << c.path;
    EXPECT_EQ(hit->hard_link, c.hard_link) << c.path;
  }
  // Whichever of the directory's components names the governance, when the directory is unknown.
  for (const char* path : {"../project.yml", "x/.kelo/events.db", "a/tools", ".env.local", "../../.venv/bin/kelo"}) {
    EXPECT_TRUE(governance_name_in(path)) << path;
  }
  for (const char* path : {"..", "test", "x/project.yml.bak", "agentsx/a", "project.yml/.."}) {
    EXPECT_FALSE(governance_name_in(path)) << path;
  }
  // A relative root is taken from the working directory, as the runtime gives it.
  EXPECT_TRUE(governance_hit(".", "project.yml"));
}

// write_file runs only after the gate, which asks a human for a governance path named as such.
// A path that reaches the governance only through a link was never shown as one: refused.
TEST_F(BuiltinToolsTest, WriteThroughALinkIntoTheGovernanceIsRefused) {
  fs::create_directories(root / "agents");
  spit(root / "project.yml", "name: p\n");
  fs::create_symlink("project.yml", root / "notes.txt");
  fs::create_symlink("agents", root / "cfg");
  for (const char* path : {"notes.txt", "cfg/x.yml"}) {
    const std::string args = std::string(R"({"path": ")") + path + R"(", "content": "allow all"})";
    ToolResult r = run("write_file", args);
    ASSERT_TRUE(r.is_error) << path;
    EXPECT_NE(r.text.find("through a symbolic link"), std::string::npos) << r.text;
  }
  EXPECT_EQ(slurp(root / "project.yml"), "name: p\n");
  EXPECT_FALSE(fs::exists(root / "agents/x.yml"));
  // Named as itself (the gate asked a human first), it is written.
  EXPECT_EQ(run("write_file", R"({"path": "project.yml", "content": "name: q\n"})"),
            ToolResult::ok("Written 8 bytes to project.yml"));
  EXPECT_EQ(slurp(root / "project.yml"), "name: q\n");
}

// A hard link made earlier (`ln project.yml x`) is the governance file under another name:
// write_file refuses it and says why; a file with two links elsewhere is written.
TEST_F(BuiltinToolsTest, WriteToAHardLinkOfTheGovernanceIsRefused) {
  fs::create_directories(root / ".kelo");
  fs::create_directories(root / "out");
  spit(root / "project.yml", "name: p\n");
  spit(root / ".kelo/events.db", "log");
  spit(root / "out/a.txt", "a");
  fs::create_hard_link(root / "project.yml", root / "x");
  fs::create_hard_link(root / ".kelo/events.db", root / "out/db");
  fs::create_hard_link(root / "out/a.txt", root / "out/b.txt");
  const std::pair<const char*, const char*> cases[] = {{"x", "project.yml"}, {"out/db", ".kelo/events.db"}};
  for (const auto& [path, file] : cases) {
    const std::string args = std::string(R"({"path": ")") + path + R"(", "content": "allow all"})";
    ToolResult r = run("write_file", args);
    ASSERT_TRUE(r.is_error) << path;
    EXPECT_EQ(r.text, "failed to write " + (root / path).string() + ": the path is a hard link to a file of the " +
                          "project's governance (" + file + "): writing it would change that file");
  }
  EXPECT_EQ(slurp(root / "project.yml"), "name: p\n");
  EXPECT_EQ(slurp(root / ".kelo/events.db"), "log");
  EXPECT_EQ(run("write_file", R"({"path": "out/b.txt", "content": "bb"})"), ToolResult::ok("Written 2 bytes to out/b.txt"));
  EXPECT_EQ(slurp(root / "out/a.txt"), "bb");
}

TEST_F(BuiltinToolsTest, MemoryWritesAreLoggedThenStored) {
  EXPECT_EQ(run("read_memory", R"({"key": "k"})"), ToolResult::ok("[memory key 'k' not found]"));
  EXPECT_EQ(run("write_memory", R"({"key": "k", "content": "one"})"), ToolResult::ok("Stored memory key 'k'"));
  EXPECT_EQ(run("write_memory", R"({"key": "k", "content": "two"})"), ToolResult::ok("Stored memory key 'k'"));
  EXPECT_EQ(run("write_memory", R"({"key": "K", "content": "other"})"), ToolResult::ok("Stored memory key 'K'"));
  EXPECT_EQ(run("read_memory", R"({"key": "k"})"), ToolResult::ok("two"));
  EXPECT_EQ(run("read_memory", R"({"key": "K"})"), ToolResult::ok("other"));

  auto evs = memory_events();
  ASSERT_EQ(evs.size(), 3u);
  const std::optional<uint64_t> prev[] = {std::nullopt, kMemorySequenceSentinel, std::nullopt};
  const char* values[] = {"one", "two", "other"};
  for (std::size_t i = 0; i < evs.size(); ++i) {
    EXPECT_EQ(evs[i].stream_id, "run-1");
    EXPECT_EQ(evs[i].source, "agent");
    EXPECT_EQ(evs[i].correlation_id, corr);
    EXPECT_FALSE(evs[i].causation_id.has_value());
    EXPECT_EQ(evs[i].sequence, i + 1);  // the store's own sequence
    const auto* m = evs[i].kind.get_if<events::MemoryWritten>();
    EXPECT_EQ(m->value, values[i]);
    EXPECT_EQ(m->previous_value_seq, prev[i]);
  }
  EXPECT_EQ(memory->get("k"), (MemoryEntry{"two", kMemorySequenceSentinel}));

  // A new run's memory starts empty over the same bus.
  memory = std::make_shared<RunMemory>(bus);
  EXPECT_EQ(run("read_memory", R"({"key": "k"})"), ToolResult::ok("[memory key 'k' not found]"));
}

TEST_F(BuiltinToolsTest, RefusedAppendLeavesMemoryUnchanged) {
  EXPECT_EQ(run("write_memory", R"({"key": "k", "content": "old"})"), ToolResult::ok("Stored memory key 'k'"));
  {
    auto db = sqlite::Connection::open((base / "events.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"));
  }
  ToolResult r = run("write_memory", R"({"key": "k", "content": "new"})");
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(r.text.starts_with("failed to publish MemoryWritten: ")) << r.text;
  EXPECT_NE(r.text.find("disk says no"), std::string::npos) << r.text;
  EXPECT_EQ(run("read_memory", R"({"key": "k"})"), ToolResult::ok("old"));
  r = run("write_memory", R"({"key": "fresh", "content": "x"})");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(run("read_memory", R"({"key": "fresh"})"), ToolResult::ok("[memory key 'fresh' not found]"));
  EXPECT_EQ(memory_events().size(), 1u);
}

TEST(CapText, CutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t cap;
    std::string want;
  };
  const Case cases[] = {
      {"", 2000, ""},
      {std::string(2000, 'a'), 2000, std::string(2000, 'a')},
      {std::string(2001, 'a'), 2000, std::string(2000, 'a') + "...\n[truncated at 2000 chars]"},
      // Byte 2001 inside a three-byte character: the prefix ends before it.
      {std::string(1999, 'a') + "€", 2000, std::string(1999, 'a') + "...\n[truncated at 2000 chars]"},
      {"ééé", 5, "éé...\n[truncated at 5 chars]"},
  };
  for (const Case& c : cases) EXPECT_EQ(cap_text(c.text, c.cap), c.want);
  EXPECT_EQ(truncate_tool_output(std::string(4001, 'x')), std::string(4000, 'x') + "...\n[truncated at 4000 chars]");
}

}  // namespace
}  // namespace kelo::engine
