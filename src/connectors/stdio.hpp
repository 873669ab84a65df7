// The standard stream kinds: the `stdin` input (one message per non-empty line) and the `stdout`
// output (one rendered template per delivered event).
#pragma once

#include <memory>

#include "connectors/config/stdio_config.hpp"
#include "connectors/connector.hpp"
#include "connectors/context.hpp"
#include "platform/stdin/line_source.hpp"

namespace kelo::connectors {

class StdinConnector final : public Connector {
 public:
  // `source` is the line reader to use; the process's one standard input reader by default.
  explicit StdinConnector(StdinConfig cfg, stdinput::LineSource* source = nullptr)
      : cfg_(std::move(cfg)), source_(source) {}
  static constexpr std::string_view kKind = "stdin";
  std::string_view name() const override { return kKind; }
  std::expected<ConnectorHandle, ConnectorError> start(std::string name, StartContext ctx) override;

 private:
  StdinConfig cfg_;
  stdinput::LineSource* source_;
};

class StdinFactory final : public ConnectorFactory {
 public:
  std::string_view name() const override { return StdinConnector::kKind; }
  BuildResult build(std::string name, yaml::Value entry) const override;
};

class StdoutSink final : public Connector {
 public:
  // `fd` is where the texts go; standard output by default.
  StdoutSink(StdoutConfig cfg, KindSet kinds, int fd = 1) : cfg_(std::move(cfg)), kinds_(std::move(kinds)), fd_(fd) {}
  static constexpr std::string_view kKind = "stdout";
  std::string_view name() const override { return kKind; }
  std::expected<ConnectorHandle, ConnectorError> start(std::string name, StartContext ctx) override;

 private:
  StdoutConfig cfg_;
  KindSet kinds_;
  int fd_;
};

class StdoutFactory final : public ConnectorFactory {
 public:
  std::string_view name() const override { return StdoutSink::kKind; }
  BuildResult build(std::string name, yaml::Value entry) const override;
};

// Writes all of `text` to `fd`, retrying interrupted and short writes; the errno of a failure, 0
// on success (a write that accepts nothing is EIO).
int write_all(int fd, std::string_view text);

// Adds a line feed when `newline` is set and the text is empty or does not end with one.
void finish_line(std::string& text, bool newline);

}  // namespace kelo::connectors
