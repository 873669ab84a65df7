// The interfaces every connector kind plugs in through.
//
//   ConnectorFactory  turns one raw YAML entry into a Connector (`build`), keyed by its type name.
//   Connector         `start(name, ctx)` spawns the connector's task and returns its handle; the
//                     object is dropped after `start`, so the task gets copies of what it needs.
//   StartContext      the project root, the bus and the cursor store, copied into every start.
//   ConnectorHandle   the entry name, the kind, the stop token and the task's join handle.
//   ConnectorError    InvalidConfig / Bind / Internal, displayed by `text()`.
//
// `start` blocks only for the kind's own preparation (reading a file, binding a listener); it
// never waits for outside events. The runtime stops a connector by cancelling `stop` and joining
// `task` for a bounded time.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "events/bus/bus.hpp"
#include "platform/task/task.hpp"
#include "platform/yaml/value.hpp"
#include "plugin/plugin_error.hpp"
#include "plugin/registry.hpp"
#include "plugin/yaml_entry.hpp"

namespace kelo::connectors {

class CursorStore;

struct StartContext {
  std::filesystem::path project_root;
  events::EventBusPtr bus;
  std::shared_ptr<CursorStore> cursor_store;  // may be null where no kind needs it
};

struct ConnectorHandle {
  std::string name;
  std::string_view kind;  // the static type name
  task::CancelToken stop;
  task::Task task;
};

class ConnectorError {
 public:
  enum class Kind { InvalidConfig, Bind, Internal };

  static ConnectorError invalid_config(std::string text) { return {Kind::InvalidConfig, std::move(text), {}, 0}; }
  // `io_text` is the I/O error's display text; `os_error` its errno (0 when none).
  static ConnectorError bind(std::string addr, std::string io_text, int os_error) {
    return {Kind::Bind, std::move(io_text), std::move(addr), os_error};
  }
  static ConnectorError internal(std::string text) { return {Kind::Internal, std::move(text), {}, 0}; }

  Kind kind() const { return kind_; }
  // InvalidConfig/Internal: the message; Bind: the I/O error's text.
  const std::string& detail() const { return detail_; }
  const std::string& addr() const { return addr_; }
  int os_error() const { return os_error_; }

  // "invalid configuration: {}", "failed to bind listener on {}: {}", "internal error: {}".
  std::string text() const;

 private:
  ConnectorError(Kind k, std::string detail, std::string addr, int os_error)
      : kind_(k), detail_(std::move(detail)), addr_(std::move(addr)), os_error_(os_error) {}
  Kind kind_;
  std::string detail_;
  std::string addr_;
  int os_error_;
};

// A ConnectorError carried as a factory's build error.
plugin::BoxedFactoryError boxed(ConnectorError e);

class Connector {
 public:
  virtual ~Connector() = default;
  // The kind's type name.
  virtual std::string_view name() const = 0;
  // Spawns the connector's task; `name` is the resolved entry name.
  virtual std::expected<ConnectorHandle, ConnectorError> start(std::string name, StartContext ctx) = 0;
};

using ConnectorFactory = plugin::Factory<Connector, yaml::Value>;
using BuildResult = std::expected<std::unique_ptr<Connector>, plugin::BoxedFactoryError>;

// Writes "{name}: {text}" as one line on standard error, where serve's console reports what its
// connectors could not do: registered secrets masked, the text kept to one visible line (it may
// carry a server's words).
void console_report(std::string_view name, std::string_view text);

// Spawns `body` as a connector task named after the kind; a thread that cannot be started is an
// Internal error.
std::expected<task::Task, ConnectorError> spawn_task(std::move_only_function<void()> body, std::string_view kind);

}  // namespace kelo::connectors
