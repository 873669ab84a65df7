// The file kinds: the `file_read` input (reads one file once at start; one message per non-empty
// line or one for the whole content) and the `file_append` output (appends one rendered template
// per delivered event and records the outcome). An output that cannot append says so on the
// console: at start where that shows (`append_blocker`), and at the first failed append after a
// success; every failure is also an `OutboundFailed` event.
#pragma once

#include <filesystem>

#include "connectors/config/file_append_config.hpp"
#include "connectors/config/file_read_config.hpp"
#include "connectors/connector.hpp"
#include "connectors/context.hpp"

namespace kelo::connectors {

class FileReadConnector final : public Connector {
 public:
  explicit FileReadConnector(FileReadConfig cfg) : cfg_(std::move(cfg)) {}
  static constexpr std::string_view kKind = "file_read";
  std::string_view name() const override { return kKind; }
  // Fails with InvalidConfig "file_read '{}': cannot read {}: {}" when the file cannot be read as
  // UTF-8 text.
  std::expected<ConnectorHandle, ConnectorError> start(std::string name, StartContext ctx) override;

 private:
  FileReadConfig cfg_;
};

class FileReadFactory final : public ConnectorFactory {
 public:
  std::string_view name() const override { return FileReadConnector::kKind; }
  BuildResult build(std::string name, yaml::Value entry) const override;
};

class FileAppendSink final : public Connector {
 public:
  FileAppendSink(FileAppendConfig cfg, KindSet kinds) : cfg_(std::move(cfg)), kinds_(std::move(kinds)) {}
  static constexpr std::string_view kKind = "file_append";
  std::string_view name() const override { return kKind; }
  std::expected<ConnectorHandle, ConnectorError> start(std::string name, StartContext ctx) override;

 private:
  FileAppendConfig cfg_;
  KindSet kinds_;
};

class FileAppendFactory final : public ConnectorFactory {
 public:
  std::string_view name() const override { return FileAppendSink::kKind; }
  BuildResult build(std::string name, yaml::Value entry) const override;
};

// A configured path against the project root: absolute paths stay, relative ones are joined.
std::filesystem::path resolve_path(const std::filesystem::path& root, const std::filesystem::path& p);

// Reads the whole file as UTF-8 text; the I/O error's text on failure ("stream did not contain
// valid UTF-8" for bad bytes).
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// Why appending failed: the OS error (0 when there is none) and the failure text "open {}: {}" or
// "write: {}".
struct AppendFailure {
  int os_error = 0;
  std::string text;
};

// Appends `text` to `path` (created when missing, parents not).
std::expected<void, AppendFailure> append_text(const std::filesystem::path& path, std::string_view text);

// The OS error that would make an append to `path` fail, where it shows before any is tried: the
// file is there but not writable, or it is missing and its directory is missing, no directory, or
// not writable. 0 when none shows.
int append_blocker(const std::filesystem::path& path);

// What the console hears of a file_append output that cannot append, at start and once for each
// streak of failed appends: "cannot append to {path as configured}: {OS error}; its events are
// logged as OutboundFailed".
std::string cannot_append_text(const std::filesystem::path& configured, int os_error);

}  // namespace kelo::connectors
