// The records of `project.yml`: `ProjectConfig` and its sections (LLM, defaults, policy,
// contracts, runtime, services, MCP servers), with their decoders.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/decode.hpp"
#include "config/secret.hpp"
#include "platform/yaml/value.hpp"

namespace kelo::config {

struct LlmConfig {
  std::string provider;
  std::optional<std::string> base_url;
  std::string model;
  std::optional<Secret> api_key;
  // Not a key of the file: where `api_key` took its value from, in words that end in what to do,
  // for the hint of a refused key (set by project loading; see `api_key_origin` in loader.hpp).
  std::string api_key_origin{};
  friend bool operator==(const LlmConfig&, const LlmConfig&) = default;
};

struct DefaultsConfig {
  std::uint64_t timeout_secs = 30;
  std::uint64_t max_iterations = 10;
  friend bool operator==(const DefaultsConfig&, const DefaultsConfig&) = default;
};

struct PolicyConfig {
  bool enabled = false;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> require_approval;
  friend bool operator==(const PolicyConfig&, const PolicyConfig&) = default;
};

struct FileWriteContract {
  std::vector<std::string> allowed_dirs;
  std::vector<std::string> deny_patterns;
  friend bool operator==(const FileWriteContract&, const FileWriteContract&) = default;
};

struct RateLimitConfig {
  std::uint32_t shell_commands_per_minute = 0;
  std::uint32_t web_requests_per_minute = 0;
  friend bool operator==(const RateLimitConfig&, const RateLimitConfig&) = default;
};

struct ContractsConfig {
  FileWriteContract file_write;
  RateLimitConfig rate_limit;
  friend bool operator==(const ContractsConfig&, const ContractsConfig&) = default;
};

inline constexpr std::string_view kDefaultShellPath = "/bin/bash";

struct ShellConfig {
  std::uint64_t idle_timeout_seconds = 600;
  std::uint64_t max_sessions = 32;
  std::string shell_path = std::string(kDefaultShellPath);
  bool interactive = false;
  friend bool operator==(const ShellConfig&, const ShellConfig&) = default;
};

struct ContextWindowConfig {
  std::uint64_t observation_window = 10;
  std::uint64_t soft_cap_chars = 400000;
  std::uint64_t hard_cap_chars = 600000;
  std::uint64_t min_tail_turns = 4;
  std::optional<std::uint64_t> forget_after_turns;
  friend bool operator==(const ContextWindowConfig&, const ContextWindowConfig&) = default;
};

struct RuntimeConfig {
  ShellConfig shell;
  ContextWindowConfig context;
  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};

// The hosted tracing service; the decoding default and the schema default of `base_url`.
inline constexpr std::string_view kDefaultLangfuseBaseUrl = "https://cloud.langfuse.com";

struct LangfuseConfig {
  std::string base_url = std::string(kDefaultLangfuseBaseUrl);
  Secret public_key;
  Secret secret_key;
  std::uint64_t batch_size = 10;
  std::uint64_t flush_interval_secs = 5;
  friend bool operator==(const LangfuseConfig&, const LangfuseConfig&) = default;
};

struct ServicesConfig {
  std::optional<LangfuseConfig> langfuse;
  friend bool operator==(const ServicesConfig&, const ServicesConfig&) = default;
};

struct McpRestartConfig {
  std::optional<std::uint32_t> max_restarts;
  std::optional<std::vector<std::uint64_t>> backoff_secs;
  friend bool operator==(const McpRestartConfig&, const McpRestartConfig&) = default;
};

struct McpServerConfig {
  std::string name;
  std::vector<std::string> command;
  std::map<std::string, std::string> env;
  std::optional<std::vector<std::string>> allow;
  std::optional<std::vector<std::string>> deny;
  std::optional<bool> requires_approval;
  std::optional<std::vector<std::string>> no_resume;
  std::optional<std::uint64_t> init_timeout_secs;
  std::optional<std::uint64_t> call_timeout_secs;
  std::optional<McpRestartConfig> restart;
  std::optional<std::string> cwd;
  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

struct ProjectConfig {
  std::string name;
  std::optional<std::string> schema_version;
  std::optional<std::string> version;
  std::map<std::string, std::string> variables;
  std::optional<LlmConfig> llm;
  DefaultsConfig defaults;
  PolicyConfig policy;
  ContractsConfig contracts;
  std::optional<RuntimeConfig> runtime;
  std::optional<ServicesConfig> services;
  std::vector<McpServerConfig> mcp_servers;
  std::vector<yaml::Value> connectors;
  std::vector<yaml::Value> outputs;
  std::vector<yaml::Value> approvals;
  std::optional<std::string> default_approval_channel;
  std::optional<std::string> store;
  // Not a key of the file: the environment variables its `${env.NAME}` placeholders read (kelo's
  // own credentials and settings, which no session shell gets), set by project loading.
  std::vector<std::string> env_read{};
  friend bool operator==(const ProjectConfig&, const ProjectConfig&) = default;
};

// Debug forms; credentials show as "***".
std::ostream& operator<<(std::ostream& os, const LlmConfig& c);
std::ostream& operator<<(std::ostream& os, const LangfuseConfig& c);

// Record descriptors (key tables with descriptions) and decoders.
const RecordDesc<LlmConfig>& llm_config_desc();
const RecordDesc<DefaultsConfig>& defaults_config_desc();
const RecordDesc<PolicyConfig>& policy_config_desc();
const RecordDesc<FileWriteContract>& file_write_contract_desc();
const RecordDesc<RateLimitConfig>& rate_limit_config_desc();
const RecordDesc<ContractsConfig>& contracts_config_desc();
const RecordDesc<ShellConfig>& shell_config_desc();
const RecordDesc<ContextWindowConfig>& context_window_config_desc();
const RecordDesc<RuntimeConfig>& runtime_config_desc();
const RecordDesc<LangfuseConfig>& langfuse_config_desc();
const RecordDesc<ServicesConfig>& services_config_desc();
const RecordDesc<McpRestartConfig>& mcp_restart_config_desc();
const RecordDesc<McpServerConfig>& mcp_server_config_desc();
const RecordDesc<ProjectConfig>& project_config_desc();

const Decoder<PolicyConfig>& policy_config_decoder();
const Decoder<McpServerConfig>& mcp_server_config_decoder();
const Decoder<ProjectConfig>& project_config_decoder();

// Decodes the single document of `project.yml` (after its placeholders were replaced). `unknown`
// receives the keys nothing reads, the entries of the plugin sections included, in file order.
Decoded<ProjectConfig> decode_project(std::string_view text, std::vector<UnknownKey>* unknown = nullptr);

}  // namespace kelo::config
