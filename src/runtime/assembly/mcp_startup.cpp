/*
 * Validates and starts a project's MCP servers in list order, retrying each one within a budget.
 * start_mcp_servers drives attempt(), which connects and handshakes, then lists tools. A failure
 * yields a log reason from connect_failure_reason and a one-line cause for people from
 * start_failure_cause, with the last lines the server wrote to standard error. backoff_after picks
 * each pause and attempt_budget caps the count. A connected server gets a registry handle, plus a
 * restart plan when max_restarts is nonzero. shutdown_all later stops every registry connection.
 */
#include "runtime/assembly/mcp_startup.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "events/event.hpp"
#include "platform/text/visible.hpp"

namespace kelo::assembly {

using namespace std::chrono_literals;

std::optional<std::string> check_mcp_servers(const std::vector<config::McpServerConfig>& servers) {
  // Returns at the first failing check; a repeated name is caught on its second entry, after that
  // entry's allow/deny check.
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
  // With root /p, a cwd of "tools" gives /p/tools, while "/opt/x" is kept as is.
  return p.is_absolute() ? p : root / p;
}

std::uint64_t attempt_budget(const config::McpServerConfig& server) {
  // Without `restart:` there is still one retry.
  if (!server.restart) return 2;
  // max_restarts 3 gives 4 attempts; an unset max_restarts gives 1 attempt, so no retry.
  return static_cast<std::uint64_t>(server.restart->max_restarts.value_or(0)) + 1;
}

std::chrono::seconds backoff_after(const config::McpServerConfig& server, std::uint64_t k) {
  if (!server.restart || !server.restart->backoff_secs || server.restart->backoff_secs->empty()) return 1s;
  const auto& list = *server.restart->backoff_secs;
  // k is clamped into 1..n before indexing: with [1, 5, 30], k=1 gives 1 s, k=2 gives 5 s and k=7
  // gives 30 s.
  const std::uint64_t pos = std::min<std::uint64_t>(std::max<std::uint64_t>(k, 1), list.size());
  // Bounded so that any configured u64 stays a valid duration.
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(list[pos - 1], 1ull << 40)));
}

std::vector<mcp::McpTool> filter_tools(const config::McpServerConfig& server, std::vector<mcp::McpTool> tools) {
  std::vector<mcp::McpTool> kept;
  for (mcp::McpTool& t : tools) {
    // keep starts false, so a server with neither list keeps no tools at all.
    bool keep = false;
    if (server.allow) {
      // Matching is by exact tool name; allow is consulted first, but check_mcp_servers rejects
      // entries that set both.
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
  // Timeout and cancel count only for transport errors; any other transport error falls through to
  // the last line with the error's full text.
  if (e.kind() == K::Transport && e.rpc().kind() == plugin::RpcError::Kind::Timeout) return "init_timeout";
  if (e.kind() == K::Transport && e.rpc().kind() == plugin::RpcError::Kind::Cancelled) return "interrupted";
  if (e.kind() == K::SpawnFailed) return "spawn_failed: " + e.message();
  if (e.kind() == K::ConfigInvalid) return "init_failed: " + e.message();
  return "init_failed: " + e.text();
}

namespace {

// Text from a configuration or a server, on one line of a terminal: control characters (line
// feeds and tabs too) shown as \u{..}.
std::string one_line(std::string_view text) { return text::visible_line(text); }

// "; its standard error ended with: a | b" from what the server wrote last, or nothing.
std::string stderr_note(const mcp::StderrTail& tail) {
  // The server is stopped by now: its stream ends at once, and what it wrote until then is wanted.
  std::vector<std::string> lines = tail.lines(std::chrono::milliseconds(500));
  std::string out;
  for (const std::string& line : lines) {
    // Blank lines are skipped. The first kept line gets the prefix and later ones are joined by "
    // | ": ["a", "", "b"] gives "; its standard error ended with: a | b".
    if (line.empty()) continue;
    out += out.empty() ? "; its standard error ended with: " : " | ";
    out += one_line(line);
  }
  return out;
}

}  // namespace

std::string start_failure_cause(const mcp::McpError& e, const mcp::McpServerSpec& spec, std::uint64_t init_timeout_secs,
                                const mcp::StderrTail* tail) {
  using K = mcp::McpError::Kind;
  using R = plugin::RpcError::Kind;
  if (e.kind() == K::SpawnFailed) {
    // The OS error text is preferred when there is a code. A spawn failure returns before the tail
    // is read.
    std::string text = e.os_code() != 0 ? std::string(std::strerror(e.os_code())) : e.message();
    if (e.os_code() == ENOENT) text += mcp::missing_program_note(spec);
    return "spawn failed: " + text;
  }
  std::string cause;
  if (e.kind() == K::Transport && e.rpc().kind() == R::Timeout) {
    // With init_timeout_secs 10 this reads "no answer to the handshake within 10 s".
    cause = fmt::format("no answer to the handshake within {} s", init_timeout_secs);
  } else if (e.kind() == K::Transport && (e.rpc().kind() == R::Closed || e.rpc().kind() == R::Io)) {
    cause = "it exited during the handshake";
  } else {
    cause = "handshake failed: " + one_line(e.text());
  }
  if (tail) cause += stderr_note(*tail);
  return cause;
}

namespace {

// The result of one connect-and-list try; connection is set only on success, and then reason and
// cause are empty.
struct Attempt {
  std::shared_ptr<mcp::McpConnection> connection;
  std::vector<mcp::McpTool> tools;
  std::string reason;  // for the log
  std::string cause;   // for people; empty for a cancelled attempt
  bool last = false;   // no further attempt: the program cannot be started, or the start was cancelled
};

bool is_cancel(const mcp::McpError& e) {
  return e.kind() == mcp::McpError::Kind::Transport && e.rpc().kind() == plugin::RpcError::Kind::Cancelled;
}

Attempt attempt(mcp::McpServerSpec spec, std::uint64_t init_timeout_secs, mcp::McpConnection::Duration call_timeout,
                const task::CancelToken& token) {
  // Each attempt gets its own tail, so a cause shows only that attempt's output. spec is a copy,
  // so the caller's spec keeps no tail.
  auto tail = std::make_shared<mcp::StderrTail>(3, 200);
  spec.stderr_tail = tail;
  auto conn = mcp::McpConnection::connect(spec, mcp::timeout_from_secs(init_timeout_secs), call_timeout, token);
  if (!conn) {
    Attempt a{nullptr, {}, connect_failure_reason(conn.error()), {}, false};
    // A program that cannot be started now will not start a second later either.
    a.last = conn.error().kind() == mcp::McpError::Kind::SpawnFailed || is_cancel(conn.error());
    // A cancelled attempt keeps an empty cause, which keeps it out of causes and the registry's
    // failures.
    if (!is_cancel(conn.error())) a.cause = start_failure_cause(conn.error(), spec, init_timeout_secs, tail.get());
    return a;
  }
  auto tools = (*conn)->list_tools(token);
  // A server that handshook but cannot list its tools is shut down first. A cancel here is final,
  // while other list failures may be retried.
  if (!tools) {
    (*conn)->shutdown(250ms);
    if (is_cancel(tools.error())) return {nullptr, {}, "interrupted", {}, true};
    return {nullptr, {}, "tools_list_failed: " + tools.error().text(),
            "tools/list failed: " + one_line(tools.error().text()) + stderr_note(*tail), false};
  }
  return {std::move(*conn), std::move(*tools), {}, {}, false};
}

}  // namespace

McpStartup start_mcp_servers(const std::vector<config::McpServerConfig>& servers, const std::filesystem::path& root,
                             const events::EventBusPtr& bus, const task::CancelToken& token,
                             const BackoffSleeper& sleeper) {
  McpStartup out;
  out.registry = std::make_shared<mcp::McpServerRegistry>(bus, token);
  for (const config::McpServerConfig& s : servers) {
    mcp::McpServerSpec spec{s.name, s.command, s.env, server_cwd(s, root).string(), nullptr};
    // Defaults: 10 s for the handshake, 60 s for each call.
    const std::uint64_t init_timeout_secs = s.init_timeout_secs.value_or(10);
    const auto init_timeout = mcp::timeout_from_secs(init_timeout_secs);
    const auto call_timeout = mcp::timeout_from_secs(s.call_timeout_secs.value_or(60));
    const std::uint64_t budget = attempt_budget(s);
    // If the token is already cancelled, the loop never runs, and this preset reports
    // "interrupted" with no cause.
    Attempt got{nullptr, {}, "interrupted", {}, true};
    for (std::uint64_t k = 1; !token.cancelled(); ++k) {
      got = attempt(spec, init_timeout_secs, call_timeout, token);
      // Stops on success, on a final failure or at the budget; budget 2 means attempts 1 and 2
      // with one pause between them.
      if (got.connection || got.last || k >= budget) break;
      const std::chrono::seconds pause = backoff_after(s, k);
      // An injected sleeper replaces the default wait on the token.
      if (sleeper) {
        sleeper(pause);
      } else {
        token.wait_for(pause);
      }
    }
    if (!got.connection) {
      if (!got.cause.empty()) out.registry->insert_failure(s.name, got.cause);
      out.failures.emplace_back(s.name, std::move(got.reason));
      if (!got.cause.empty()) out.causes.emplace_back(s.name, std::move(got.cause));
      continue;
    }
    // requires_approval defaults to false; no_resume names are gathered into a set.
    McpServerTools tools{filter_tools(s, std::move(got.tools)), s.requires_approval.value_or(false), {}};
    if (s.no_resume) tools.no_resume.insert(s.no_resume->begin(), s.no_resume->end());
    out.servers.emplace(s.name, std::move(tools));
    std::optional<mcp::McpServerLaunch> launch;
    // A restart plan exists only for a nonzero max_restarts, which also makes the dereference
    // below hold. A missing backoff list becomes [1].
    if (s.restart && s.restart->max_restarts.value_or(0) != 0) {
      mcp::McpServerLaunch plan;
      plan.spec = spec;
      plan.backoff_secs = s.restart->backoff_secs.value_or(std::vector<std::uint64_t>{1});
      plan.init_timeout = init_timeout;
      plan.call_timeout = call_timeout;
      plan.max_restarts = *s.restart->max_restarts;
      launch = std::move(plan);
    }
    // The registry handle owns the connection from here on, together with its optional restart
    // plan.
    out.registry->insert(s.name, std::make_shared<mcp::McpServerHandle>(std::move(got.connection), std::move(launch)));
  }
  return out;
}

void publish_mcp_event(const events::EventBusPtr& bus, events::EventKind kind) {
  // Without a bus the event is dropped silently.
  if (!bus) return;
  (void)bus->publish(events::Event::create("system", std::move(kind), "mcp"));
}

void shutdown_all(const mcp::McpServerRegistry& registry, std::chrono::nanoseconds grace) {
  for (const auto& [name, handle] : registry.servers()) {
    // Null handles and handles without a current connection are skipped; the others are shut down
    // one by one, each with the full grace.
    if (!handle) continue;
    if (std::shared_ptr<mcp::McpConnection> conn = handle->connection()) conn->shutdown(grace);
  }
}

}  // namespace kelo::assembly
