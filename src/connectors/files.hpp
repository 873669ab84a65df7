// The file kinds: the `file_read` input (reads one file once at start; one message per non-empty
// line or one for the whole content) and the `file_append` output (appends one rendered template
// per delivered event and records the outcome).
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

// Appends `text` to `path` (created when missing, parents not); the failure text "open {}: {}",
// "write: {}" on failure.
std::expected<void, std::string> append_text(const std::filesystem::path& path, std::string_view text);

}  // namespace kelo::connectors
