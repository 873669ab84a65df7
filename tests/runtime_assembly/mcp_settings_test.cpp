/*
 * Unit tests for the per-server helpers used while starting MCP servers: the attempt budget, the
 * back-off between attempts, the reason text for a failed connect, the allow/deny tool filter and
 * the working directory. entry builds a minimal server config named "s" with the given restart
 * block.
 */
#include <gtest/gtest.h>

#include <limits>

#include "runtime/assembly/mcp_startup.hpp"

namespace kelo::assembly {
namespace {

config::McpServerConfig entry(std::optional<config::McpRestartConfig> restart) {
  config::McpServerConfig c;
  c.name = "s";
  c.command = {"x"};
  c.restart = std::move(restart);
  return c;
}

// Budget is max_restarts + 1 computed in 64 bits, so the largest u32 gives 4294967296 without
// overflow. No restart block gives 2 attempts, and an empty block acts as max_restarts 0, giving 1
// attempt.
TEST(McpSettings, AttemptBudget) {
  using R = config::McpRestartConfig;
  struct Case {
    std::optional<R> restart;
    uint64_t budget;
  };
  const uint32_t max32 = std::numeric_limits<uint32_t>::max();
  for (const Case& c : std::vector<Case>{{std::nullopt, 2},
                                         {R{}, 1},
                                         {R{0, std::nullopt}, 1},
                                         {R{3, std::nullopt}, 4},
                                         {R{max32, std::nullopt}, uint64_t{max32} + 1}}) {
    EXPECT_EQ(attempt_budget(entry(c.restart)), c.budget);
  }
}

// backoff_after(k) takes the k-th (1-based) entry of backoff_secs and repeats the last entry past
// the end. With {1, 5, 30}, k = 2 gives 5 and k = 7 gives 30. An absent or empty list gives 1 s,
// and the largest u64 is capped at 2^40 s so it still fits a seconds count.
TEST(McpSettings, BackoffAfterFailure) {
  using R = config::McpRestartConfig;
  using V = std::vector<uint64_t>;
  struct Case {
    std::optional<R> restart;
    uint64_t k;
    int64_t secs;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1, 1},      {R{3, std::nullopt}, 2, 1}, {R{3, V{}}, 1, 1},
      {R{3, V{1, 5, 30}}, 1, 1}, {R{3, V{1, 5, 30}}, 2, 5},  {R{3, V{1, 5, 30}}, 3, 30},
      {R{9, V{1, 5, 30}}, 7, 30}, {R{2, V{0}}, 1, 0},
      // Any configured u64 is a valid (bounded) wait.
      {R{1, V{std::numeric_limits<uint64_t>::max()}}, 1, int64_t{1} << 40},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backoff_after(entry(c.restart), c.k).count(), c.secs) << c.k;
  }
}

// A transport timeout maps to the bare "init_timeout", and a spawn failure maps to "spawn_failed:
// " plus the OS message. Every other error becomes "init_failed: " followed by the error's own
// text.
TEST(McpSettings, ConnectFailureReasons) {
  using plugin::RpcError;
  struct Case {
    mcp::McpError error;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {mcp::McpError::transport(RpcError::timeout()), "init_timeout"},
      {mcp::McpError::spawn_failed("No such file or directory (os error 2)"),
       "spawn_failed: No such file or directory (os error 2)"},
      {mcp::McpError::config_invalid("bad env"), "init_failed: bad env"},
      {mcp::McpError::transport(RpcError::closed()), "init_failed: transport: transport closed"},
      {mcp::McpError::transport(RpcError::rpc(-32602, "bad init")), "init_failed: transport: rpc error -32602: bad init"},
      {mcp::McpError::missing_stdio(), "init_failed: server missing stdio handles"},
      {mcp::McpError::malformed("x"), "init_failed: malformed server response: x"},
  };
  for (const Case& c : cases) EXPECT_EQ(connect_failure_reason(c.error), c.reason);
}

// With neither list set, the filter keeps no tool. allow keeps only the named tools, matched
// case-sensitively, so "Read" is dropped. deny drops the named ones and keeps the listed order,
// and an empty deny list keeps all three.
TEST(McpSettings, ToolFilterAndWorkingDirectory) {
  std::vector<mcp::McpTool> listed{{"write", std::nullopt, {}}, {"read", std::nullopt, {}}, {"Read", std::nullopt, {}}};
  auto names = [](const std::vector<mcp::McpTool>& v) {
    std::vector<std::string> out;
    for (const auto& t : v) out.push_back(t.name);
    return out;
  };
  config::McpServerConfig c = entry(std::nullopt);
  EXPECT_TRUE(filter_tools(c, listed).empty());
  c.allow = std::vector<std::string>{"read"};
  EXPECT_EQ(names(filter_tools(c, listed)), std::vector<std::string>{"read"});
  c.allow.reset();
  c.deny = std::vector<std::string>{"write"};
  EXPECT_EQ(names(filter_tools(c, listed)), (std::vector<std::string>{"read", "Read"}));
  c.deny = std::vector<std::string>{};
  EXPECT_EQ(filter_tools(c, listed).size(), 3u);

  // No cwd gives the project directory; a relative cwd is joined onto it, and an absolute one is
  // used as is.
  EXPECT_EQ(server_cwd(c, "/p"), "/p");
  c.cwd = "sub/dir";
  EXPECT_EQ(server_cwd(c, "/p"), "/p/sub/dir");
  c.cwd = "/abs";
  EXPECT_EQ(server_cwd(c, "/p"), "/abs");
}

}  // namespace
}  // namespace kelo::assembly
