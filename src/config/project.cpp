#include "config/project.hpp"

#include <algorithm>

namespace kelo::config {

namespace {

Decoder<Secret> secret_text() {
  return map_to<std::string, Secret>(text(), [](std::string s) { return Secret(std::move(s)); });
}

Decoder<std::vector<std::string>> texts() { return list(text()); }

}  // namespace

std::ostream& operator<<(std::ostream& os, const LlmConfig& c) {
  os << "LlmConfig { provider: \"" << c.provider << "\", base_url: ";
  if (c.base_url) os << '"' << *c.base_url << '"'; else os << "None";
  os << ", model: \"" << c.model << "\", api_key: " << (c.api_key ? "Some(***)" : "None") << " }";
  return os;
}

std::ostream& operator<<(std::ostream& os, const LangfuseConfig& c) {
  return os << "LangfuseConfig { base_url: \"" << c.base_url << "\", public_key: ***, secret_key: ***, batch_size: "
            << c.batch_size << ", flush_interval_secs: " << c.flush_interval_secs << " }";
}

const RecordDesc<LlmConfig>& llm_config_desc() {
  static const RecordDesc<LlmConfig> d{
      "LlmConfig",
      "struct LlmConfig",
      "LLM provider configuration.",
      {
          req("provider", &LlmConfig::provider, text()),
          opt("base_url", &LlmConfig::base_url, text()),
          req("model", &LlmConfig::model, text()),
          opt("api_key", &LlmConfig::api_key, secret_text()),
      }};
  return d;
}

const RecordDesc<DefaultsConfig>& defaults_config_desc() {
  static const RecordDesc<DefaultsConfig> d{"DefaultsConfig",
                                            "struct DefaultsConfig",
                                            "Default values inherited by agents unless overridden.",
                                            {
                                                def("timeout_secs", &DefaultsConfig::timeout_secs, u64()),
                                                def("max_iterations", &DefaultsConfig::max_iterations, usize()),
                                            }};
  return d;
}

const RecordDesc<PolicyConfig>& policy_config_desc() {
  static const RecordDesc<PolicyConfig> d{
      "PolicyConfig",
      "struct PolicyConfig",
      {},
      {
          def("enabled", &PolicyConfig::enabled, boolean()),
          def("allow", &PolicyConfig::allow, texts(), "Commands always allowed (glob patterns). Matched first."),
          def("deny", &PolicyConfig::deny, texts(), "Commands always denied (glob patterns). Matched second."),
          def("require_approval", &PolicyConfig::require_approval, texts(),
              "Commands that require human approval even if allow matches (glob patterns)."),
      }};
  return d;
}

const RecordDesc<FileWriteContract>& file_write_contract_desc() {
  static const RecordDesc<FileWriteContract> d{
      "FileWriteContract",
      "struct FileWriteContract",
      "Configuration for file write boundary contracts.",
      {
          def("allowed_dirs", &FileWriteContract::allowed_dirs, texts(),
              "Directory prefixes where writes are allowed (e.g., \"/tmp/\", \"./memory/\"). Empty means all writes "
              "require approval."),
          def("deny_patterns", &FileWriteContract::deny_patterns, texts(),
              "Glob patterns for paths that are always denied (e.g., \"*.env\", \"*.key\")."),
      }};
  return d;
}

const RecordDesc<RateLimitConfig>& rate_limit_config_desc() {
  static const RecordDesc<RateLimitConfig> d{
      "RateLimitConfig",
      "struct RateLimitConfig",
      "Configuration for rate limiting intentions.",
      {
          def("shell_commands_per_minute", &RateLimitConfig::shell_commands_per_minute, u32(),
              "Maximum shell commands per minute. 0 = unlimited."),
          def("web_requests_per_minute", &RateLimitConfig::web_requests_per_minute, u32(),
              "Maximum web requests per minute. 0 = unlimited."),
      }};
  return d;
}

const RecordDesc<ContractsConfig>& contracts_config_desc() {
  static const RecordDesc<ContractsConfig> d{
      "ContractsConfig",
      "struct ContractsConfig",
      "Boundary contract configuration.",
      {
          def("file_write", &ContractsConfig::file_write, record(file_write_contract_desc())),
          def("rate_limit", &ContractsConfig::rate_limit, record(rate_limit_config_desc())),
      }};
  return d;
}

const RecordDesc<ShellConfig>& shell_config_desc() {
  static const RecordDesc<ShellConfig> d{
      "ShellConfig",
      "struct ShellConfig",
      "Configuration for persistent shell sessions (ADR-0015 §6).\n\nControls the `ShellSessionPool` that backs "
      "`execute_shell_command` and declarative `kind: shell` tools.",
      {
          def("idle_timeout_seconds", &ShellConfig::idle_timeout_seconds, u64(),
              "Seconds a session can be idle before the reaper kills it."),
          def("max_sessions", &ShellConfig::max_sessions, usize(),
              "Maximum number of concurrent shell sessions. When exceeded the least-recently-used session is "
              "evicted."),
          def("shell_path", &ShellConfig::shell_path, text(),
              "Path to the shell binary. Falls back to `sh` if the configured path is not executable."),
          def("interactive", &ShellConfig::interactive, boolean(),
              "Pass `-i` (interactive) to the shell on spawn. When `true`, the user's shell init (PS1, aliases) runs "
              "— useful for coding agents that need a realistic shell, but slower to start."),
      }};
  return d;
}

const RecordDesc<ContextWindowConfig>& context_window_config_desc() {
  static const RecordDesc<ContextWindowConfig> d{
      "ContextWindowConfig",
      "struct ContextWindowConfig",
      "Context window management configuration (ADR-0016 §5).\n\nControls observation masking, soft/hard caps, and "
      "compaction behaviour. Each value maps one to one onto the matching setting of the context builder.",
      {
          def("observation_window", &ContextWindowConfig::observation_window, usize(),
              "Number of recent turns whose tool results are kept verbatim. Older observations are replaced with a "
              "compact placeholder."),
          def("soft_cap_chars", &ContextWindowConfig::soft_cap_chars, usize(),
              "Character count that triggers hybrid compaction (LLM summarization of the oldest masked batch). Only "
              "fires when a provider is wired."),
          def("hard_cap_chars", &ContextWindowConfig::hard_cap_chars, usize(),
              "Absolute character limit. Exceeding this after compaction is a fatal `HardCapExceeded` error that "
              "stops the agent step."),
          def("min_tail_turns", &ContextWindowConfig::min_tail_turns, usize(),
              "Minimum recent turns preserved even under compaction pressure."),
          opt("forget_after_turns", &ContextWindowConfig::forget_after_turns, usize(),
              "Opt-in hard turn cap (ADR-0016 §Slice 6). When set, turns older than the last `forget_after_turns` "
              "are dropped from the context entirely — no placeholder is left behind. Default `null` keeps ADR-0016 "
              "§3 behaviour (mask, never drop). Use for conversational workloads (e.g. "
              "`runtime.context.forget_after_turns: 12` for a Telegram bot where 20-turn-old \"Привет!\" carries no "
              "trajectory info)."),
      }};
  return d;
}

const RecordDesc<RuntimeConfig>& runtime_config_desc() {
  static const RecordDesc<RuntimeConfig> d{
      "RuntimeConfig",
      "struct RuntimeConfig",
      "Runtime configuration block (`runtime:` in `project.yml`).",
      {
          def("shell", &RuntimeConfig::shell, record(shell_config_desc()),
              "Persistent shell session settings (ADR-0015)."),
          def("context", &RuntimeConfig::context, record(context_window_config_desc()),
              "Context window management settings (ADR-0016)."),
      }};
  return d;
}

const RecordDesc<LangfuseConfig>& langfuse_config_desc() {
  static const RecordDesc<LangfuseConfig> d{
      "LangfuseConfig",
      "struct LangfuseConfig",
      "LangFuse observability service configuration.",
      {
          def("base_url", &LangfuseConfig::base_url, text(), "LangFuse API base URL."),
          req("public_key", &LangfuseConfig::public_key, secret_text(),
              "Public key for Basic auth (supports `${env.*}` templates)."),
          req("secret_key", &LangfuseConfig::secret_key, secret_text(),
              "Secret key for Basic auth (supports `${env.*}` templates)."),
          def("batch_size", &LangfuseConfig::batch_size, usize(), "Max events to buffer before flushing to LangFuse."),
          def("flush_interval_secs", &LangfuseConfig::flush_interval_secs, u64(), "Max seconds between flushes."),
      }};
  return d;
}

const RecordDesc<ServicesConfig>& services_config_desc() {
  static const RecordDesc<ServicesConfig> d{
      "ServicesConfig",
      "struct ServicesConfig",
      "Services configuration — external integrations that subscribe to the event bus.",
      {
          opt("langfuse", &ServicesConfig::langfuse, record(langfuse_config_desc())),
      }};
  return d;
}

const RecordDesc<McpRestartConfig>& mcp_restart_config_desc() {
  static const RecordDesc<McpRestartConfig> d{
      "McpRestartConfig",
      "struct McpRestartConfig",
      "Per-server restart policy (ADR-0023 §Lifecycle). Reactive: a crash is detected on the first `tools/call` "
      "after the subprocess exits, and the registry re-spawns + re-handshakes before retrying the call.",
      {
          opt("max_restarts", &McpRestartConfig::max_restarts, u32(),
              "Maximum number of restart attempts over the lifetime of the runtime. `0` or unset is equivalent to "
              "omitting `restart:`."),
          opt("backoff_secs", &McpRestartConfig::backoff_secs, list(u64()),
              "Per-attempt backoff in seconds. `[1, 5, 30]` means attempt 1 waits 1s, attempt 2 waits 5s, attempt 3 "
              "(and later, if any) waits 30s. Empty or unset defaults to `[1]`."),
      }};
  return d;
}

const RecordDesc<McpServerConfig>& mcp_server_config_desc() {
  static const RecordDesc<McpServerConfig> d{
      "McpServerConfig",
      "struct McpServerConfig",
      "One entry in the top-level `mcp_servers:` list (ADR-0023).",
      {
          req("name", &McpServerConfig::name, text(),
              "Logical server name. Becomes the `<server>` segment of every catalog id produced for this server. "
              "Must not contain `__`."),
          req("command", &McpServerConfig::command, texts(),
              "argv for the server subprocess. First element is the program."),
          def("env", &McpServerConfig::env, text_map(),
              "Explicit environment variables. Parent env is **not** inherited by default (ADR-0023 §security "
              "posture)."),
          opt("allow", &McpServerConfig::allow, texts(),
              "Allow-list of tool names to import. Mutually exclusive with `deny`. Omitting both loads zero tools "
              "from the server with a startup warning (opt-in UX)."),
          opt("deny", &McpServerConfig::deny, texts(),
              "Deny-list of tool names to skip. Mutually exclusive with `allow`."),
          opt("requires_approval", &McpServerConfig::requires_approval, boolean(),
              "If `true`, every tool imported from this server requires human approval by default (per-tool "
              "overrides still go through the policy engine). Defaults to `false`."),
          opt("no_resume", &McpServerConfig::no_resume, texts(),
              "Short tool names (no `mcp__server__` prefix) from this server that have irreversible side-effects "
              "and must be shadowed on `kelo resume`. Cf. `ToolCatalog::no_resume`. MCP protocol does not expose "
              "this attribute, so it's declared here per project. Empty/absent means no MCP tool from this server "
              "is marked."),
          opt("init_timeout_secs", &McpServerConfig::init_timeout_secs, u64(),
              "Timeout for the `initialize` handshake. Defaults to 10s."),
          opt("call_timeout_secs", &McpServerConfig::call_timeout_secs, u64(),
              "Timeout for individual `tools/list` / `tools/call` requests. Defaults to 60s."),
          opt("restart", &McpServerConfig::restart, record(mcp_restart_config_desc()),
              "Restart policy on subprocess crash. Absent = no auto-restart: a transport failure surfaces to the "
              "caller and the server stays down until the runtime is restarted."),
          opt("cwd", &McpServerConfig::cwd, path_text(),
              "Working directory for the subprocess. Relative paths resolve against the project root. Absent → the "
              "project root itself, preserving prior behaviour. The MCP spec already allows a per-server `cwd`; "
              "some servers (e.g. filesystem) resolve their own arguments relative to it, so a per-server override "
              "is the right granularity."),
      }};
  return d;
}

const Decoder<PolicyConfig>& policy_config_decoder() {
  static const Decoder<PolicyConfig> d = record(policy_config_desc());
  return d;
}

const Decoder<McpServerConfig>& mcp_server_config_decoder() {
  static const Decoder<McpServerConfig> d = record(mcp_server_config_desc());
  return d;
}

const RecordDesc<ProjectConfig>& project_config_desc() {
  static const RecordDesc<ProjectConfig> d{
      "ProjectConfig",
      "struct ProjectConfig",
      "Top-level project configuration (`project.yml`).",
      {
          req("name", &ProjectConfig::name, text()),
          opt("schema_version", &ProjectConfig::schema_version, text(),
              "YAML-schema version this project targets. See [`SCHEMA_VERSION`] and ADR-0020 for the compatibility "
              "contract. Omitting the field is equivalent to \"pinned to whatever the running kelo-core supports\" "
              "— tolerated for backwards compatibility but warned about in CLI validation (future slice). New "
              "projects scaffolded by `kelo init` set this field explicitly."),
          opt("version", &ProjectConfig::version, text()),
          def("variables", &ProjectConfig::variables, text_map()),
          opt("llm", &ProjectConfig::llm, record(llm_config_desc())),
          def("defaults", &ProjectConfig::defaults, record(defaults_config_desc())),
          def("policy", &ProjectConfig::policy, record(policy_config_desc())),
          def("contracts", &ProjectConfig::contracts, record(contracts_config_desc())),
          opt("runtime", &ProjectConfig::runtime, record(runtime_config_desc())),
          opt("services", &ProjectConfig::services, record(services_config_desc())),
          def("mcp_servers", &ProjectConfig::mcp_servers, list(record(mcp_server_config_desc())),
              "MCP servers to spawn at startup (ADR-0023). Each entry produces one subprocess whose advertised tools "
              "are registered in the `ToolCatalog` under `mcp__<name>__<tool>` ids."),
          def("connectors", &ProjectConfig::connectors, list(raw_value()),
              "Inbound connectors — event sources (http_inbound, http_poll, ...). Dispatched at runtime by the "
              "`InboundConnector` plugin registry (ADR-0020 / ADR-0021). Entries are stored as raw YAML so that the "
              "configuration layer can parse projects without pulling in connector dependencies; the JSON schema "
              "therefore exposes them as a permissive array of objects (each entry's `type:` selects a plugin whose "
              "own shape is validated at runtime)."),
          def("outputs", &ProjectConfig::outputs, list(raw_value()),
              "Outbound sinks — event consumers (http_post, ...). Dispatched via the `OutboundSink` plugin registry. "
              "Stored as raw YAML for the same reason as `connectors`; permissive JSON schema for the same reason."),
          def("approvals", &ProjectConfig::approvals, list(raw_value()),
              "Approval channels (ADR-0022). Each entry is dispatched at runtime by the `ApprovalChannel` plugin "
              "registry: terminal prompt, HTTP endpoint, Telegram bot, etc. Entries are stored as raw YAML so that the "
              "configuration layer can parse projects without pulling in webhook or connector dependencies; "
              "permissive JSON schema for the same reason."),
          opt("default_approval_channel", &ProjectConfig::default_approval_channel, text(),
              "Project-wide default approval channel name (ADR-0022 §\"Resolution order\"). Used when a pipeline "
              "does not declare its own `approval_channel:`. `None` means: if `--approval=` is also unset and no "
              "`approvals:` section is configured, the runtime auto-spawns a terminal channel when stdin is "
              "attached (zero-config UX); otherwise the orchestrator fail-closes."),
          opt("store", &ProjectConfig::store, text(),
              "Override the event store backend (ADR-0012). Accepts:\n\n* `sqlite` or omitted → embedded SQLite at "
              "`<root>/.kelo/events.db` (the zero-config default). * `postgres://user:pass@host/db` → networked "
              "Postgres backend. It must be compiled into the build; this build supports SQLite stores only and "
              "reports the Postgres backend as not compiled in.\n\n"
              "Templated like every other secret-bearing field — write `store: ${env.DATABASE_URL}` and keep the URL "
              "out of the YAML."),
      }};
  return d;
}

const Decoder<ProjectConfig>& project_config_decoder() {
  static const Decoder<ProjectConfig> d = record(project_config_desc());
  return d;
}

Decoded<ProjectConfig> decode_project(std::string_view text, std::vector<UnknownKey>* unknown) {
  auto config = decode_document(text, project_config_decoder(), unknown);
  if (!config || !unknown) return config;
  check_plugin_entries("connectors", config->connectors, *unknown);
  check_plugin_entries("outputs", config->outputs, *unknown);
  check_plugin_entries("approvals", config->approvals, *unknown);
  std::stable_sort(unknown->begin(), unknown->end(), [](const UnknownKey& a, const UnknownKey& b) {
    return a.mark.index < b.mark.index;
  });
  drop_repeated_keys(*unknown);
  return config;
}

}  // namespace kelo::config
