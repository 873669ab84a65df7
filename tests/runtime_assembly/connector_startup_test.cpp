/*
 * Tests how building a runtime starts connectors (inputs) and outputs into the plugin handles. It
 * covers skipping an input whose port is already bound, ending the build on a bad section, and
 * stopping inputs already started when the outputs section fails. It also checks that the
 * connector cursor store stays under the project's `.kelo` directory wherever the event store
 * lives. TakenPort occupies or frees loopback ports, port_free probes them, inbound writes one
 * connector line, and handle_names and cursor_names read back what the build produced. Each test
 * writes project.yml into a fresh ProjectDir and calls build_async.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/sqlite/sqlite.hpp"
#include "project_dir.hpp"
#include "runtime/assembly/runtime.hpp"

namespace kelo::assembly {
namespace {

using testing::kLlm;
using testing::ProjectDir;
using testing::python;

// A listening socket on a free loopback port, closed with the object.
class TakenPort {
 public:
  // sin_port is left zero by the value-initialised sockaddr_in, so bind takes any free port, and
  // getsockname then reads back which one the kernel chose.
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening, not just binding, keeps the port held, so a connector that later tries to bind it
    // fails.
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TakenPort() { release(); }
  // Closes early and sets fd_ to -1, so a later call or the destructor does nothing; tests use it
  // to get a port number that was free a moment ago.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether a listener can be bound on the port now (nothing holds it).
bool port_free(int port) {
  // SO_REUSEADDR keeps a recently closed socket on the port from counting as busy, so bind fails
  // here only while something still listens on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Builds one connector line in YAML flow style; inbound("hook", 8080) gives "  - {type:
// http_inbound, name: hook, port: 8080, extract: {...}}\n", with stream_id and content taken from
// the JSON paths $.s and $.c.
std::string inbound(const std::string& name, int port) {
  return "  - {type: http_inbound, name: " + name + ", port: " + std::to_string(port) +
         ", extract: {stream_id: '$.s', content: '$.c'}}\n";
}

// Names come back in the order the handles were started.
std::vector<std::string> handle_names(const Runtime& rt) {
  std::vector<std::string> names;
  for (const auto& h : rt.plugin_handles->handles) names.push_back(h.name);
  return names;
}

// Returns the cursor names sorted by name, or an empty list (with a failed expectation) when the
// database cannot be opened.
std::vector<std::string> cursor_names(const std::filesystem::path& db) {
  auto conn = sqlite::Connection::open(db.string());
  EXPECT_TRUE(conn);
  std::vector<std::string> out;
  if (!conn) return out;
  auto stmt = conn->prepare("SELECT name FROM connector_cursors ORDER BY name");
  EXPECT_TRUE(stmt);
  while (stmt && *stmt->step()) out.emplace_back(*stmt->column_text(0));
  return out;
}

// The first inbound is pointed at a held port. The unnamed cron is expected under its type name
// "cron". The cron rule fires only at midnight on 1 January, so neither cron fires during the
// test.
TEST(ConnectorStartup, StartsInputsThenOutputsIntoThePluginHandles) {
  ProjectDir dir;
  TakenPort taken;
  TakenPort spare;
  const int port = spare.port();
  // Freed so the "hook" connector can bind it during the build.
  spare.release();
  dir.write("project.yml", "name: p\n" + kLlm + "connectors:\n" + inbound("busy", taken.port()) +
                               "  - {type: cron, cron: '0 0 1 1 *', content: x}\n"
                               "  - {type: cron, name: second, cron: '0 0 1 1 *', content: x}\n" +
                               inbound("hook", port) +
                               "outputs:\n  - {type: stdout, template: '{{ event.kind }}'}\n");
  auto rt = dir.builder().build_async();
  ASSERT_TRUE(rt) << rt.error();
  // The connector whose port is taken is skipped; the others, and the output, run.
  EXPECT_EQ(handle_names(**rt), (std::vector<std::string>{"cron", "second", "hook", "stdout"}));
  // The port is no longer free, which shows the hook connector is listening on it.
  EXPECT_FALSE(port_free(port));
  EXPECT_TRUE(std::filesystem::exists(dir.root() / ".kelo" / "connectors.db"));
  (*rt)->shutdown();
  // Shutdown empties the handle list and, as the next check shows, closes hook's listener.
  EXPECT_TRUE((*rt)->plugin_handles->handles.empty());
  EXPECT_TRUE(port_free(port));
}

// Each row has exactly one bad section, and the expected error names that section first. In the
// second row, both unnamed crons default to the name 'cron' and clash.
TEST(ConnectorStartup, SectionFailuresEndTheBuild) {
  struct Row {
    std::string connectors, outputs, error;
  };
  const Row rows[] = {
      {"  - {type: http_post, url: 'http://127.0.0.1:9/'}\n", "", "connectors: unknown plugin type 'http_post'"},
      {"  - {type: cron, cron: '0 0 1 1 *', content: x}\n  - {type: cron, cron: '0 0 1 1 *', content: y}\n", "",
       "connectors: duplicate plugin name 'cron' in section"},
      {"", "  - {type: stdin}\n", "outputs: unknown plugin type 'stdin'"},
  };
  for (const Row& r : rows) {
    ProjectDir dir;
    std::string yml = "name: p\n" + kLlm;
    if (!r.connectors.empty()) yml += "connectors:\n" + r.connectors;
    if (!r.outputs.empty()) yml += "outputs:\n" + r.outputs;
    dir.write("project.yml", yml);
    auto rt = dir.builder().build_async();
    // On an unexpected success, the message printed is the error the row expected.
    ASSERT_FALSE(rt) << r.error;
    EXPECT_EQ(rt.error(), r.error);
  }
}

// The inbound starts before the outputs section fails on cron, which is accepted only as a
// connector. The build must still release its port and its threads.
TEST(ConnectorStartup, AFailingOutputsSectionStopsTheInputsAlreadyStarted) {
  ProjectDir dir;
  TakenPort spare;
  const int port = spare.port();
  spare.release();
  dir.write("project.yml", "name: p\n" + kLlm + "connectors:\n" + inbound("hook", port) +
                               "outputs:\n  - {type: cron, cron: '* * * * *'}\n");
  // Baseline taken before the build, so threads left behind by the failed build would show as an
  // excess.
  const std::size_t threads = testing::thread_count();
  auto rt = dir.builder().build_async();
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error(), "outputs: unknown plugin type 'cron'");
  EXPECT_TRUE(port_free(port));
  // Polls for up to 200 × 10 ms = 2 s, because started threads may finish winding down after
  // build_async has returned.
  for (int i = 0; i < 200 && testing::thread_count() > threads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(testing::thread_count(), threads);
}

// Sends the event store to a second directory and checks that the cursor database is still created
// under the project, and that its rows survive a rebuild.
TEST(ConnectorStartup, TheCursorStoreStaysInTheProjectWhateverTheStore) {
  ProjectDir dir;
  ProjectDir elsewhere;
  const auto events_db = elsewhere.root() / "log" / "events.db";
  const auto cursors = dir.root() / ".kelo" / "connectors.db";
  // An MCP server alone is enough to open the cursor store.
  dir.write("project.yml", "name: p\n" + kLlm + "store: 'sqlite:" + events_db.string() + "'\n" +
                               "mcp_servers:\n  - {name: fx, command: [\"" + python() + "\", \"" +
                               std::string(KELO_MCP_FIXTURES) + "/server.py\"]}\n");
  {
    // Scoped so this runtime is gone before the cursor database is opened directly below.
    auto rt = dir.builder().build_async();
    ASSERT_TRUE(rt) << rt.error();
    EXPECT_TRUE((*rt)->plugin_handles->handles.empty());
    (*rt)->shutdown_mcp();
  }
  ASSERT_TRUE(std::filesystem::exists(cursors));
  EXPECT_TRUE(std::filesystem::exists(events_db));
  // No cursor database appears next to the relocated events.db.
  EXPECT_FALSE(std::filesystem::exists(elsewhere.root() / "log" / "connectors.db"));
  {
    auto conn = sqlite::Connection::open(cursors.string());
    ASSERT_TRUE(conn);
    // Adds a row by hand so the rebuild below can be checked to keep it rather than recreate the
    // table empty.
    ASSERT_TRUE(conn->exec(
        "INSERT INTO connector_cursors(name, cursor, updated_at) VALUES ('poller', '42', 'then')"));
  }
  // Opening again keeps the cursors.
  auto rt = dir.builder().build_async();
  ASSERT_TRUE(rt) << rt.error();
  (*rt)->shutdown_mcp();
  EXPECT_EQ(cursor_names(cursors), (std::vector<std::string>{"poller"}));

  // A `.kelo` that is a plain file cannot hold the cursors.
  std::filesystem::remove_all(dir.root() / ".kelo");
  // A plain file named `.kelo` stops the directory from being created, so opening the cursor store
  // fails and ends the build.
  dir.write(".kelo", "not a directory");
  auto failed = dir.builder().build_async();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("failed to open cursor store: cursor I/O: ")) << failed.error();
}

// Without MCP servers, connectors or outputs, only the event store is created.
TEST(ConnectorStartup, AProjectWithoutServersConnectorsOrOutputsOpensNoCursorStore) {
  ProjectDir dir;
  dir.write("project.yml", "name: p\n" + kLlm);
  auto rt = dir.builder().build_async();
  ASSERT_TRUE(rt) << rt.error();
  EXPECT_TRUE(std::filesystem::exists(dir.root() / ".kelo" / "events.db"));
  EXPECT_FALSE(std::filesystem::exists(dir.root() / ".kelo" / "connectors.db"));
}

}  // namespace
}  // namespace kelo::assembly
