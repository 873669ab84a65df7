// What a run needs of the runtime's tools, as two narrow interfaces the runtime fills:
//
//   ToolCatalog     the tools a runtime knows: definitions offered to the model, the no_resume and
//                   requires_approval flags, and the Intention the policy gate judges for a call.
//                   Lookups never fail; an unknown name gives nothing / false / CallCustomTool.
//   ActionExecutor  runs one tool call of any kind to its end: the result text, or an error text.
//                   It may be called on a small stack (platform/task): its deep work goes where a
//                   full stack is, and a call waiting on a server waits on the calling thread.
//   ToolCallContext what every call receives besides its name and arguments.
//
// Both are shared, read-only and callable from several step threads at once.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/run_memory.hpp"
#include "events/intention.hpp"
#include "llm/provider.hpp"
#include "platform/task/task.hpp"
#include "platform/uuid/uuid.hpp"

namespace kelo::runtime {

struct ToolCallContext {
  std::string project_root;
  std::shared_ptr<engine::RunMemory> memory;
  std::string stream_id;  // the run stream: tools publish their own events there
  uuid::Uuid correlation_id;
  // The run's token: a shell command cancelled by it is ended with its shell.
  task::CancelToken cancel = task::CancelToken::never();
  // A shell command runs only in the directory of its session it was judged in (see
  // ShellSessionPool::run); nothing: wherever the session is.
  std::optional<std::string> shell_directory = std::nullopt;
  // A shell command a human let through although the session's walls would refuse it: it runs
  // once in a shell of its own outside them (ShellSessionPool::run).
  bool outside_walls = false;
  // The run's barrier just before the call acts (a shell's: just before its command is written):
  // it syncs the log, and says false once the run's log failed, when the call must not act. None:
  // the log is synced alone.
  std::function<bool()> before_effect = {};
};

class ToolCatalog {
 public:
  virtual ~ToolCatalog() = default;
  virtual std::optional<llm::ToolDefinition> definition(std::string_view name) const = 0;
  virtual bool no_resume(std::string_view name) const = 0;
  virtual bool requires_approval(std::string_view name) const = 0;
  virtual events::Intention build_intention(std::string_view name, std::string_view arguments) const = 0;
};

class ActionExecutor {
 public:
  virtual ~ActionExecutor() = default;
  virtual std::expected<std::string, std::string> execute(std::string_view tool_name, std::string_view arguments,
                                                          const ToolCallContext& context) const = 0;
};

using SharedToolCatalog = std::shared_ptr<const ToolCatalog>;
using SharedActionExecutor = std::shared_ptr<const ActionExecutor>;

}  // namespace kelo::runtime
