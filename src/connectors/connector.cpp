/*
 * Holds the shared connector helpers: the display text of ConnectorError, its wrapping as a plugin
 * factory error, a one-line report on standard error, and task spawning where a start failure
 * becomes an Internal error.
 */
#include "connectors/connector.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "platform/text/secret_mask.hpp"
#include "platform/text/visible.hpp"

namespace kelo::connectors {

std::string ConnectorError::text() const {
  switch (kind_) {
    case Kind::InvalidConfig:
      return fmt::format("invalid configuration: {}", detail_);
    case Kind::Bind:
      return fmt::format("failed to bind listener on {}: {}", addr_, detail_);
    case Kind::Internal:
      // Internal leaves the switch and reaches the final return, which also catches any value
      // outside the enum.
      break;
  }
  return fmt::format("internal error: {}", detail_);
}

namespace {
class ConnectorFactoryError final : public plugin::FactoryError {
 public:
  explicit ConnectorFactoryError(ConnectorError e) : e_(std::move(e)) {}
  std::string text() const override { return e_.text(); }

 private:
  ConnectorError e_;
};
}  // namespace

plugin::BoxedFactoryError boxed(ConnectorError e) { return std::make_unique<ConnectorFactoryError>(std::move(e)); }

void console_report(std::string_view name, std::string_view text) {
  // The whole "{name}: {text}" string is masked first and only then reduced to one visible line.
  std::string line = text::visible_line(text::masked_secrets(fmt::format("{}: {}", name, text)));
  line += '\n';
  // One write per line, so lines of connectors reporting at once do not interleave.
  std::fputs(line.c_str(), stderr);
  // Flushing after each line makes it appear at once, even if standard error is buffered.
  std::fflush(stderr);
}

std::expected<task::Task, ConnectorError> spawn_task(std::move_only_function<void()> body, std::string_view kind) {
  auto t = task::Task::spawn(std::move(body), std::string(kind));
  // The task layer's own error text is kept inside the Internal message, after the kind name.
  if (!t) return std::unexpected(ConnectorError::internal(fmt::format("cannot start the {} task: {}", kind, t.error())));
  return std::move(*t);
}

}  // namespace kelo::connectors
