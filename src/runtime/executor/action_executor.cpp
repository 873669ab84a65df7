#include "runtime/executor/action_executor.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <utility>
#include <variant>

#include "engine/builtin_tools.hpp"
#include "events/store/effect_barrier.hpp"
#include "engine/cap_text.hpp"
#include "events/intention.hpp"
#include "mcp/registry.hpp"
#include "platform/json/reader.hpp"
#include "platform/task/oneshot.hpp"
#include "platform/task/task.hpp"
#include "platform/text/secret_mask.hpp"
#include "platform/text/whitespace.hpp"
#include "runtime/executor/arguments.hpp"
#include "runtime/shell/shell_pool.hpp"

namespace kelo::runtime {

using engine::ToolResult;

namespace {

// About 30 years: far beyond any real command, and safe from overflow in nanoseconds.
constexpr uint64_t kMaxTimeoutSecs = 30ull * 365 * 24 * 3600;

ToolResult shell_result(std::expected<ShellOutput, ShellError> r, uint64_t timeout_secs) {
  if (!r) return ToolResult::error(fmt::format("shell session error: {}", r.error().message()));
  ShellOutput& out = *r;
  // Masked before the caps cut the texts, so that no cut leaves the head of a secret behind.
  const auto& secrets = *text::registered_secrets();
  secrets.mask(out.stdout_text);
  secrets.mask(out.stderr_text);
  if (out.timed_out)
    return ToolResult::error(fmt::format("command timed out after {}s\nstdout: {}\nstderr: {}", timeout_secs,
                                         engine::cap_text(out.stdout_text, engine::kCapQuoted),
                                         engine::cap_text(out.stderr_text, engine::kCapQuoted)));
  if (out.exit_code != 0)
    return ToolResult::error(fmt::format("exit code {}\nstdout: {}\nstderr: {}", out.exit_code,
                                         engine::cap_text(out.stdout_text, engine::kCapQuoted),
                                         engine::cap_text(out.stderr_text, engine::kCapQuoted)));
  if (out.stdout_text.empty()) return ToolResult::ok("(no output)");
  return ToolResult::ok(engine::cap_text(out.stdout_text, engine::kCapShell));
}

}  // namespace

std::chrono::nanoseconds shell_timeout(uint64_t secs) {
  return std::chrono::seconds(static_cast<int64_t>(std::min(secs, kMaxTimeoutSecs)));
}

const McpToolEntry* StaticToolTables::mcp_tool(std::string_view id) const {
  auto it = mcp_tools.find(id);
  return it == mcp_tools.end() ? nullptr : &it->second;
}

bool StaticToolTables::has_python_tool(std::string_view name) const { return python_tools.contains(name); }

const config::ToolConfig* StaticToolTables::declarative_tool(std::string_view name) const {
  auto it = declarative_tools.find(name);
  return it == declarative_tools.end() ? nullptr : &it->second;
}

std::string python_tool_error(PythonFailure failure, std::string_view name, std::string_view detail) {
  switch (failure) {
    case PythonFailure::NotRegistered: return fmt::format("python tool '{}' not registered", name);
    case PythonFailure::ArgConversion: return fmt::format("python tool '{}' arg conversion: {}", name, detail);
    case PythonFailure::Raised: return fmt::format("python tool '{}' raised: {}", name, detail);
    case PythonFailure::Coroutine: return fmt::format("python tool '{}' coroutine: {}", name, detail);
    case PythonFailure::Str: return fmt::format("python tool '{}' str(): {}", name, detail);
    case PythonFailure::Join: return fmt::format("python tool '{}' join: {}", name, detail);
  }
  return {};
}

DefaultActionExecutor::DefaultActionExecutor(std::shared_ptr<const ToolTables> catalog,
                                             std::shared_ptr<ShellSessionPool> shell_pool,
                                             std::shared_ptr<mcp::McpServerRegistry> mcp_registry,
                                             std::shared_ptr<PythonToolInvoker> python, ExecutorOptions options)
    : catalog_(std::move(catalog)),
      shell_pool_(std::move(shell_pool)),
      mcp_registry_(std::move(mcp_registry)),
      python_(std::move(python)),
      options_(std::move(options)) {}

std::expected<std::string, std::string> DefaultActionExecutor::execute(std::string_view tool_name,
                                                                       std::string_view arguments,
                                                                       const ToolCallContext& context) const {
  ToolResult r = run(tool_name, arguments, context);
  if (r.is_error) return std::unexpected(std::move(r.text));
  return std::move(r.text);
}

ToolResult DefaultActionExecutor::run(std::string_view tool_name, std::string_view arguments,
                                      const ToolCallContext& context) const {
  // The call and the gate's verdict are on the disk before the tool acts. A shell's command is
  // synced for by the pool, just before it is written, so that a session started for it is covered too.
  if (!runs_in_shell(tool_name)) (void)events::sync_before_effect();
  // Whatever a tool gives back (a shell's `env`, a file, a server's answer) goes to the log and to
  // the model: secret values never do.
  ToolResult r = run_unmasked(tool_name, arguments, context);
  text::mask_secrets(r.text);
  return r;
}

bool DefaultActionExecutor::runs_in_shell(std::string_view tool_name) const {
  if (!shell_pool_ || !shell_pool_->syncs_before_command()) return false;
  if (tool_name == "execute_shell_command") return true;
  if (!catalog_ || catalog_->mcp_tool(tool_name) || catalog_->has_python_tool(tool_name)) return false;
  const config::ToolConfig* t = catalog_->declarative_tool(tool_name);
  return t != nullptr && std::holds_alternative<config::ShellImplementation>(t->implementation);
}

ToolResult DefaultActionExecutor::run_unmasked(std::string_view tool_name, std::string_view arguments,
                                               const ToolCallContext& context) const {
  if (tool_name == "execute_shell_command") return execute_shell_command(arguments, context);
  if (catalog_) {
    if (const McpToolEntry* e = catalog_->mcp_tool(tool_name))
      return execute_mcp(tool_name, *e, arguments, context.cancel);
    if (catalog_->has_python_tool(tool_name)) return execute_python(tool_name, arguments, context.cancel);
    if (const config::ToolConfig* t = catalog_->declarative_tool(tool_name)) {
      if (const auto* http = std::get_if<config::HttpImplementation>(&t->implementation))
        return run_http_tool(*http, arguments, options_.http, &context.cancel);
      return execute_declarative_shell(std::get<config::ShellImplementation>(t->implementation), arguments, context);
    }
  }
  // A tool of a server that did not start is not a built-in: its error names the server's failure.
  if (auto unstarted = mcp::unstarted_server_tool(mcp_registry_.get(), tool_name))
    return ToolResult{std::move(unstarted->text), unstarted->is_error};
  return engine::builtin_tools::execute(tool_name, arguments, context.project_root, context.memory,
                                        context.stream_id, context.correlation_id);
}

ToolResult DefaultActionExecutor::run_shell(uint64_t timeout_secs, std::string_view command,
                                            const ToolCallContext& context) const {
  // The gate refuses such a command before judging it; a caller that reaches here without the
  // gate runs it neither.
  if (command.find('\0') != std::string_view::npos) return ToolResult::error(std::string(events::kNulCommandText));
  if (!shell_pool_) return ToolResult::error("shell session error: no shell session pool in this runtime");
  auto r = shell_pool_->run(shell_timeout(timeout_secs), context.stream_id, command, context.project_root,
                            context.cancel, context.shell_directory, context.outside_walls);
  return shell_result(std::move(r), timeout_secs);
}

ToolResult DefaultActionExecutor::execute_shell_command(std::string_view arguments,
                                                       const ToolCallContext& context) const {
  // Only the two members are built: the model may send anything beside them, of any size.
  auto v = json::parse_members(arguments, {"command", "timeout_secs"});
  if (!v) return ToolResult::error(fmt::format("invalid tool arguments JSON: {}", v.error().to_string()));
  const std::optional<json::Value>& cmd = v->values[0];
  const std::string* command = cmd ? cmd->as_string() : nullptr;
  if (!command) return ToolResult::error("missing 'command' argument");
  const std::optional<json::Value>& t = v->values[1];
  uint64_t timeout = kDefaultShellTimeoutSecs;
  if (t && t->as_u64()) timeout = *t->as_u64();
  return run_shell(timeout, *command, context);
}

ToolResult DefaultActionExecutor::execute_declarative_shell(const config::ShellImplementation& impl,
                                                            std::string_view arguments,
                                                            const ToolCallContext& context) const {
  auto command = render_shell_template(impl.command_template, parse_tool_arguments(arguments));
  if (!command) return ToolResult::error(command.error());
  return run_shell(impl.timeout_secs.value_or(kDefaultShellTimeoutSecs), *command, context);
}

ToolResult DefaultActionExecutor::execute_mcp(std::string_view id, const McpToolEntry& entry,
                                              std::string_view arguments, const task::CancelToken& cancel) const {
  mcp::McpToolOutcome o = mcp::run_mcp_tool(mcp_registry_.get(), id, entry.server, entry.tool, arguments, cancel);
  return ToolResult{std::move(o.text), o.is_error};
}

ToolResult DefaultActionExecutor::execute_python(std::string_view name, std::string_view arguments,
                                                 const task::CancelToken& cancel) const {
  json::Value args = json::Value::object();
  if (!text::trim(arguments).empty()) {
    auto v = json::parse(arguments);
    if (!v)
      return ToolResult::error(fmt::format("python tool '{}' invalid arguments json: {}", name, v.error().to_string()));
    // `null` is no arguments, as for MCP tools: the function is called as Python calls it.
    if (!v->is_null()) args = std::move(*v);
  }
  if (!python_) return ToolResult::error(python_tool_error(PythonFailure::NotRegistered, name));
  // The call runs on a thread of its own so that the caller never waits on the interpreter lock
  // itself; the thread owns its copies of the name, the arguments and the tables, and hands its
  // result over once.
  auto [tx, rx] = task::OneShot<ToolResult>::make();
  auto task = task::Task::spawn(
      [invoker = python_, tables = catalog_, tool = std::string(name), a = std::move(args),
       sender = std::make_shared<task::OneShot<ToolResult>::Sender>(std::move(tx))]() mutable {
        sender->send(invoker->run(tool, a, tables));
      },
      "python-tool");
  if (!task) return ToolResult::error(python_tool_error(PythonFailure::Join, name, task.error()));
  auto got = rx.recv(cancel);
  if (!got && got.error() == task::RecvError::Cancelled) {
    // Python cannot stop a running function from outside: it goes on alone, its result is
    // dropped, and neither the run nor the process waits for it.
    task->detach();
    return ToolResult::error(python_tool_error(PythonFailure::Join, name, "the run was cancelled during the call"));
  }
  auto joined = task->join();
  if (!joined) return ToolResult::error(python_tool_error(PythonFailure::Join, name, joined.error()));
  if (!got) return ToolResult::error(python_tool_error(PythonFailure::Join, name, "task ended without a result"));
  return std::move(*got);
}

}  // namespace kelo::runtime
