// The records of one pipeline file (`pipelines/*.yml`): `PipelineConfig` with its inputs, steps
// (validated into agent or tool steps), output and MCP exposure.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/decode.hpp"
#include "platform/yaml/value.hpp"

namespace kelo::config {

enum class PipelineInputType { String, Integer, Number, Boolean, Object, Array };
std::string_view pipeline_input_type_name(PipelineInputType t) noexcept;

struct PipelineInput {
  std::string name;
  PipelineInputType type = PipelineInputType::String;
  bool required = false;
  std::optional<std::string> description;
  friend bool operator==(const PipelineInput&, const PipelineInput&) = default;
};

enum class StepContextMode { Inherit, Fresh };
std::string_view step_context_mode_name(StepContextMode m) noexcept;

struct StepContextConfig {
  StepContextMode mode = StepContextMode::Inherit;
  friend bool operator==(const StepContextConfig&, const StepContextConfig&) = default;
};

// A step as written: every key of both shapes optional.
struct PipelineStepRaw {
  std::string id;
  std::optional<std::string> agent;
  std::optional<std::string> task;
  std::optional<std::string> tool;
  std::optional<yaml::Value> args;
  std::vector<std::string> depends_on;
  std::optional<std::string> when;
  std::optional<StepContextConfig> context;
};

struct AgentStep {
  std::string agent;
  std::string task;
  friend bool operator==(const AgentStep&, const AgentStep&) = default;
};

struct ToolStep {
  std::string tool;
  yaml::Value args;  // YAML null when the file gives none
  friend bool operator==(const ToolStep&, const ToolStep&) = default;
};

using StepKind = std::variant<AgentStep, ToolStep>;

struct PipelineStep {
  std::string id;
  StepKind kind;
  std::vector<std::string> depends_on;
  std::optional<std::string> when;
  std::optional<StepContextConfig> context;
  friend bool operator==(const PipelineStep&, const PipelineStep&) = default;
};

// The shape rule: an agent step needs `agent` and `task`, a tool step `tool` (and maybe `args`);
// every other combination fails with one of five fixed messages naming the step.
Decoded<PipelineStep> validate_step(PipelineStepRaw raw);

struct StepOutput {
  std::string step;
  friend bool operator==(const StepOutput&, const StepOutput&) = default;
};

struct AnyOfOutput {
  std::vector<std::string> any_of;
  friend bool operator==(const AnyOfOutput&, const AnyOfOutput&) = default;
};

using PipelineOutput = std::variant<StepOutput, AnyOfOutput>;

// Reads an `output:` value (already read as a YAML value, aliases expanded): no output for null,
// else the shape checks; its errors are free messages without a position.
Decoded<std::optional<PipelineOutput>> read_output(const yaml::Value& v);

enum class McpExposeMode { Sync, Async };
std::string_view mcp_expose_mode_name(McpExposeMode m) noexcept;

struct McpExpose {
  std::optional<std::string> name;
  std::optional<std::string> description;
  McpExposeMode mode = McpExposeMode::Sync;
  friend bool operator==(const McpExpose&, const McpExpose&) = default;
};

struct PipelineExpose {
  std::optional<McpExpose> mcp;
  friend bool operator==(const PipelineExpose&, const PipelineExpose&) = default;
};

struct PipelineConfig {
  std::string name;
  std::optional<std::string> description;
  std::vector<PipelineInput> inputs;
  std::vector<PipelineStep> steps;
  std::optional<PipelineOutput> output;
  std::optional<std::string> approval_channel;
  std::optional<PipelineExpose> expose;
  friend bool operator==(const PipelineConfig&, const PipelineConfig&) = default;
};

// The inputs of a run checked against the pipeline's declared inputs, before the run starts: every
// input declared `required` must be given, or the run is refused with
// "missing required input 'topic' for pipeline 'hello' (declared inputs: topic (required), tone)".
// With `refuse_undeclared` (the command line, where a misspelt name is a typo), a pipeline that
// declares inputs also refuses names it does not declare: "unknown input 'tpoic' for pipeline …".
// Other entries pass undeclared inputs on, as connectors add their own.
std::expected<void, std::string> check_run_inputs(const PipelineConfig& pipeline,
                                                  const std::map<std::string, std::string>& inputs,
                                                  bool refuse_undeclared);

const RecordDesc<PipelineInput>& pipeline_input_desc();
const RecordDesc<StepContextConfig>& step_context_config_desc();
const RecordDesc<PipelineStepRaw>& pipeline_step_raw_desc();
const RecordDesc<McpExpose>& mcp_expose_desc();
const RecordDesc<PipelineExpose>& pipeline_expose_desc();
const RecordDesc<PipelineConfig>& pipeline_config_desc();
const Decoder<PipelineConfig>& pipeline_config_decoder();

// Decodes the single document of a pipeline file (after placeholder interpolation).
Decoded<PipelineConfig> decode_pipeline(std::string_view text, std::vector<UnknownKey>* unknown = nullptr);

}  // namespace kelo::config
