// The record of one declarative tool file (`tools/*.yml`): `ToolConfig` with its implementation,
// a union tagged by `kind` (`http` or `shell`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/decode.hpp"
#include "platform/json/value.hpp"

namespace kelo::config {

enum class HttpMethod { Get, Post, Put, Patch, Delete };

// "GET", "POST", "PUT", "PATCH", "DELETE".
std::string_view http_method_name(HttpMethod m) noexcept;
// Exact upper-case names; anything else fails with the unknown-variant text.
Decoded<HttpMethod> http_method_from_name(std::string_view name);

struct HttpImplementation {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body_template;
  friend bool operator==(const HttpImplementation&, const HttpImplementation&) = default;
};

struct ShellImplementation {
  std::string command_template;
  std::optional<std::uint64_t> timeout_secs;
  friend bool operator==(const ShellImplementation&, const ShellImplementation&) = default;
};

using ImplementationConfig = std::variant<HttpImplementation, ShellImplementation>;

struct ToolConfig {
  std::string name;
  std::string description;
  json::Value parameters;
  std::optional<bool> requires_approval;
  std::optional<bool> no_resume;
  ImplementationConfig implementation;
  friend bool operator==(const ToolConfig&, const ToolConfig&) = default;
};

const RecordDesc<HttpImplementation>& http_implementation_desc();
const RecordDesc<ShellImplementation>& shell_implementation_desc();
const Decoder<ImplementationConfig>& implementation_config_decoder();
const RecordDesc<ToolConfig>& tool_config_desc();
const Decoder<ToolConfig>& tool_config_decoder();

// Decodes the single document of a tool file (after placeholder interpolation).
Decoded<ToolConfig> decode_tool(std::string_view text, std::vector<UnknownKey>* unknown = nullptr);

}  // namespace kelo::config
