#include "runtime/assembly/mcp_startup.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "events/event.hpp"

namespace kelo::assembly {

using namespace std::chrono_literals;

std::optional<std::string> check_mcp_servers(const std::vector<config::McpServerConfig>& servers) {
  std::set<std::string> seen;
  for (const config::McpServerConfig& s : servers) {
    if (s.allow && s.deny) return fmt::format("mcp server '{}': 'allow' and 'deny' are mutually exclusive", s.name);
    if (!seen.insert(s.name).second) return fmt::format("duplicate mcp_servers entry '{}'", s.name);
    if (auto e = segment_error(s.name)) return fmt::format("mcp server name '{}': {}", s.name, *e);
    if (s.command.empty()) return fmt::format("mcp server '{}': command is empty", s.name);
  }
  return std::nullopt;
}

std::filesystem::path server_cwd(const config::McpServerConfig& server, const std::filesystem::path& root) {
  if (!server.cwd) return root;
  std::filesystem::path p(*server.cwd);
  return p.is_absolute() ? p : root / p;
}

std::uint64_t attempt_budget(const config::McpServerConfig& server) {
  if (!server.restart) return 2;
  return static_cast<std::uint64_t>(server.restart->max_restarts.value_or(0)) + 1;
}

std::chrono::seconds backoff_after(const config::McpServerConfig& server, std::uint64_t k) {
  if (!server.restart || !server.restart->backoff_secs || server.restart->backoff_secs->empty()) return 1s;
  const auto& list = *server.restart->backoff_secs;
  const std::uint64_t pos = std::min<std::uint64_t>(std::max<std::uint64_t>(k, 1), list.size());
  // Bounded so that any configured u64 stays a valid duration.
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(list[pos - 1], 1ull << 40)));
}

std::vector<mcp::McpTool> filter_tools(const config::McpServerConfig& server, std::vector<mcp::McpTool> tools) {
  std::vector<mcp::McpTool> kept;
  for (mcp::McpTool& t : tools) {
    bool keep = false;
    if (server.allow) {
      keep = std::find(server.allow->begin(), server.allow->end(), t.name) != server.allow->end();
    } else if (server.deny) {
      keep = std::find(server.deny->begin(), server.deny->end(), t.name) == server.deny->end();
    }
    if (keep) kept.push_back(std::move(t));
  }
  return kept;
}

std::string connect_failure_reason(const mcp::McpError& e) {
  using K = mcp::McpError::Kind;
  if (e.kind() == K::Transport && e.rpc().kind() == plugin::RpcError::Kind::Timeout) return "init_timeout";
  if (e.kind() == K::SpawnFailed) return "spawn_failed: " + e.message();
  if (e.kind() == K::ConfigInvalid) return "init_failed: " + e.message();
  return "init_failed: " + e.text();
}

namespace {

struct Attempt {
  std::shared_ptr<mcp::McpConnection> connection;
  std::vector<mcp::McpTool> tools;
  std::string reason;
};

Attempt attempt(const mcp::McpServerSpec& spec, mcp::McpConnection::Duration init_timeout,
                mcp::McpConnection::Duration call_timeout) {
  auto conn = mcp::McpConnection::connect(spec, init_timeout, call_timeout);
  if (!conn) return {nullptr, {}, connect_failure_reason(conn.error())};
  auto tools = (*conn)->list_tools();
  if (!tools) {
    (*conn)->shutdown(250ms);
    return {nullptr, {}, "tools_list_failed: " + tools.error().text()};
  }
  return {std::move(*conn), std::move(*tools), {}};
}

}  // namespace

McpStartup start_mcp_servers(const std::vector<config::McpServerConfig>& servers, const std::filesystem::path& root,
                             const events::EventBusPtr& bus, const task::CancelToken& token,
                             const BackoffSleeper& sleeper) {
  McpStartup out;
  out.registry = std::make_shared<mcp::McpServerRegistry>(bus, token);
  for (const config::McpServerConfig& s : servers) {
    mcp::McpServerSpec spec{s.name, s.command, s.env, server_cwd(s, root).string(), nullptr};
    const auto init_timeout = mcp::timeout_from_secs(s.init_timeout_secs.value_or(10));
    const auto call_timeout = mcp::timeout_from_secs(s.call_timeout_secs.value_or(60));
    const std::uint64_t budget = attempt_budget(s);
    Attempt got;
    for (std::uint64_t k = 1;; ++k) {
      got = attempt(spec, init_timeout, call_timeout);
      if (got.connection || k >= budget) break;
      const std::chrono::seconds pause = backoff_after(s, k);
      if (sleeper) {
        sleeper(pause);
      } else {
        token.wait_for(pause);
      }
    }
    if (!got.connection) {
      out.failures.emplace_back(s.name, std::move(got.reason));
      continue;
    }
    McpServerTools tools{filter_tools(s, std::move(got.tools)), s.requires_approval.value_or(false), {}};
    if (s.no_resume) tools.no_resume.insert(s.no_resume->begin(), s.no_resume->end());
    out.servers.emplace(s.name, std::move(tools));
    std::optional<mcp::McpServerLaunch> launch;
    if (s.restart && s.restart->max_restarts.value_or(0) != 0) {
      mcp::McpServerLaunch plan;
      plan.spec = spec;
      plan.backoff_secs = s.restart->backoff_secs.value_or(std::vector<std::uint64_t>{1});
      plan.init_timeout = init_timeout;
      plan.call_timeout = call_timeout;
      plan.max_restarts = *s.restart->max_restarts;
      launch = std::move(plan);
    }
    out.registry->insert(s.name, std::make_shared<mcp::McpServerHandle>(std::move(got.connection), std::move(launch)));
  }
  return out;
}

void publish_mcp_event(const events::EventBusPtr& bus, events::EventKind kind) {
  if (!bus) return;
  (void)bus->publish(events::Event::create("system", std::move(kind), "mcp"));
}

void shutdown_all(const mcp::McpServerRegistry& registry, std::chrono::nanoseconds grace) {
  for (const auto& [name, handle] : registry.servers()) {
    if (!handle) continue;
    if (std::shared_ptr<mcp::McpConnection> conn = handle->connection()) conn->shutdown(grace);
  }
}

}  // namespace kelo::assembly
