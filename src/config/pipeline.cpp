/*
 * Turns the text of one pipeline file into a `PipelineConfig`. Static name tables give the YAML
 * spellings of the three enums, and static record descriptors list each record's keys as required
 * (`req`), defaulted (`def`) or optional (`opt`). Two custom decoders sit inside the pipeline
 * record. Each `steps:` item is read as a `PipelineStepRaw` whose shape keys are all optional,
 * then `validate_step` turns it into an agent or tool step. `output:` is built as a generic YAML
 * value and then checked by `read_output`. `decode_pipeline` runs the shared pipeline decoder over
 * the file's document.
 */
#include "config/pipeline.hpp"

#include <fmt/format.h>

#include "platform/text/quote.hpp"

namespace kelo::config {

namespace {

// Function-local static, built on first use and shared afterwards; `closed_set` accepts exactly
// these spellings, and `pipeline_input_type_name` maps back through the same table.
const Names<PipelineInputType>& input_type_names() {
  static const Names<PipelineInputType> n{{{"string", PipelineInputType::String},
                                           {"integer", PipelineInputType::Integer},
                                           {"number", PipelineInputType::Number},
                                           {"boolean", PipelineInputType::Boolean},
                                           {"object", PipelineInputType::Object},
                                           {"array", PipelineInputType::Array}}};
  return n;
}

// The two spellings accepted for a step's `context: mode:`.
const Names<StepContextMode>& context_mode_names() {
  static const Names<StepContextMode> n{{{"inherit", StepContextMode::Inherit}, {"fresh", StepContextMode::Fresh}}};
  return n;
}

// The two spellings accepted for `expose: mcp: mode:`.
const Names<McpExposeMode>& expose_mode_names() {
  static const Names<McpExposeMode> n{{{"sync", McpExposeMode::Sync}, {"async", McpExposeMode::Async}}};
  return n;
}

// `steps:` items: the raw record, then the shape rule. A shape error arises once the item was read,
// so the `steps` list gives it its position.
Decoder<PipelineStep> step_decoder() {
  return then_check<PipelineStepRaw, PipelineStep>(record(pipeline_step_raw_desc()), validate_step);
}

// `fmt::runtime` is needed because the form is a runtime `string_view` rather than a compile-time
// format string; each form has one `{}`, which receives the step id.
std::string fmt_step(std::string_view form, const std::string& id) { return fmt::format(fmt::runtime(form), id); }

// `output:`: null is no output; otherwise a generic YAML value checked by `read_output`. Its errors
// skip the `output` value and take the position of the pipeline record.
Decoder<std::optional<PipelineOutput>> output_decoder() {
  Decoder<std::optional<PipelineOutput>> d;
  d.expecting = "struct PipelineOutput";
  d.read = [](Reader& r, std::size_t i) -> Decoded<std::optional<PipelineOutput>> {
    // A failure of the null check itself is passed on unchanged.
    auto n = is_null_form(r, i);
    if (!n) return std::unexpected(std::move(n.error()));
    // An explicit null such as `output: ~` gives no output without calling `read_output`.
    if (*n) return std::optional<PipelineOutput>();
    // The whole `output` subtree is built as one generic value, so `read_output` can inspect every
    // key before it picks a shape.
    auto v = build_value(r, i, true);
    if (!v) return std::unexpected(std::move(v.error()));
    auto out = read_output(*v);
    if (!out) out.error().for_enclosing();
    return out;
  };
  return d;
}

}  // namespace

std::string_view pipeline_input_type_name(PipelineInputType t) noexcept { return input_type_names().name(t); }
std::string_view step_context_mode_name(StepContextMode m) noexcept { return context_mode_names().name(m); }
std::string_view mcp_expose_mode_name(McpExposeMode m) noexcept { return expose_mode_names().name(m); }

// `agent` + `task` gives an AgentStep and `tool` (with optional `args`) gives a ToolStep. For
// example, `task` + `args` with neither `agent` nor `tool` fails with kBoth, `args` alone fails
// with kTool, and no shape key at all fails with kEither.
Decoded<PipelineStep> validate_step(PipelineStepRaw raw) {
  constexpr std::string_view kEither = "step `{}`: must specify either `agent:` + `task:` or `tool:` (ADR-0024)";
  constexpr std::string_view kBoth = "step `{}`: cannot specify both `agent:` and `tool:` (ADR-0024)";
  constexpr std::string_view kTask = "step `{}`: `task:` is required for agent steps";
  constexpr std::string_view kAgent = "step `{}`: `agent:` is required";
  constexpr std::string_view kTool = "step `{}`: `tool:` is required for tool steps";
  // The error message reads `raw.id`, so the id may be moved out only after the last failing
  // branch.
  auto fail = [&](std::string_view form) { return std::unexpected(DecodeError::custom(fmt_step(form, raw.id))); };
  PipelineStep s;
  if (raw.agent) {
    // `args` belongs to tool steps, so an agent step that also gives `args` counts as mixing both
    // shapes.
    if (raw.tool || raw.args) return fail(kBoth);
    if (!raw.task) return fail(kTask);
    s.kind = AgentStep{std::move(*raw.agent), std::move(*raw.task)};
  } else if (raw.tool) {
    if (raw.task) return fail(kBoth);
    // With `args` absent, the step gets YAML null rather than an empty mapping.
    s.kind = ToolStep{std::move(*raw.tool), raw.args ? std::move(*raw.args) : yaml::Value::null()};
  } else if (raw.task) {
    // A `task` without `agent` is reported as a mix of shapes when `args` is also present, and
    // otherwise as a missing `agent`.
    return fail(raw.args ? kBoth : kAgent);
  } else {
    return fail(raw.args ? kTool : kEither);
  }
  // Moving the id only after every check keeps it readable by `fail`.
  s.id = std::move(raw.id);
  s.depends_on = std::move(raw.depends_on);
  s.when = std::move(raw.when);
  s.context = std::move(raw.context);
  return s;
}

namespace {

DecodeError free_message(const char* m) { return DecodeError::custom(m); }

// Tags are stripped before the kind check. A non-string is described the way `invalid_type`
// expects: `-5` gives "integer `-5`", and the default branch covers maps.
Decoded<std::string> output_text(const yaml::Value& v) {
  const yaml::Value& u = v.untagged();
  if (u.kind() != yaml::Value::Kind::String) {
    std::string found;
    switch (u.kind()) {
      case yaml::Value::Kind::Null: found = "unit value"; break;
      case yaml::Value::Kind::Bool: found = u.as_bool() ? "boolean `true`" : "boolean `false`"; break;
      case yaml::Value::Kind::Int: {
        const auto& n = u.as_integer();
        // When the integer overflowed, its text as written is shown instead of sign and magnitude.
        found = n.overflow ? fmt::format("integer `{}`", n.text)
                           : fmt::format("integer `{}{}`", n.negative ? "-" : "", n.magnitude);
        break;
      }
      case yaml::Value::Kind::Float: found = fmt::format("floating point `{}`", yaml::float_text(u.as_float())); break;
      case yaml::Value::Kind::Sequence: found = "sequence"; break;
      default: found = "map"; break;
    }
    return std::unexpected(invalid_type(found, "a string"));
  }
  return u.text();
}

// Strings come back quoted. For other values, the description is cut from `output_text`'s error,
// so "invalid type: sequence, expected a string" yields "sequence". This depends on that message
// keeping its ": " and ", expected" parts.
std::string found_of(const yaml::Value& u) {
  auto t = output_text(u);
  if (t) return "string " + kelo::text::quote(*t);
  std::string m = t.error().message();
  // "invalid type: X, expected a string" → X
  auto start = m.find(": ") + 2;
  auto end = m.rfind(", expected");
  return m.substr(start, end - start);
}

}  // namespace

Decoded<std::optional<PipelineOutput>> read_output(const yaml::Value& value) {
  const yaml::Value& v = value.untagged();
  if (v.is_null()) return std::optional<PipelineOutput>();
  if (!v.is_mapping()) return std::unexpected(free_message("`output:` must be a mapping"));
  bool has_step = false, has_any = false;
  std::vector<std::string> found;
  // The first pass only looks at string keys, to decide the shape; non-string keys are skipped
  // here.
  for (const auto& [k, _] : v.entries()) {
    const yaml::Value& key = k.untagged();
    if (!key.is_string()) continue;
    found.push_back(key.text());
    if (key.text() == "step") has_step = true;
    if (key.text() == "any_of") has_any = true;
  }
  if (has_step && has_any)
    return std::unexpected(free_message("`output:` cannot specify both `step:` and `any_of:` (ADR-0029)"));
  // The string keys seen are listed in file order, so keys `steps` and `x` give "found keys:
  // [steps, x]".
  if (!has_step && !has_any) {
    std::string list;
    for (std::size_t i = 0; i < found.size(); ++i) list += (i ? ", " : "") + found[i];
    return std::unexpected(
        DecodeError::custom(fmt::format("`output:` must specify either `step:` or `any_of:`; found keys: [{}]", list)));
  }
  std::string_view field = has_step ? "step" : "any_of";
  StepOutput step;
  AnyOfOutput any;
  // The second pass rejects any non-string key, and ignores every string key other than the chosen
  // field.
  for (const auto& [k, val] : v.entries()) {
    const yaml::Value& key = k.untagged();
    if (!key.is_string()) return std::unexpected(invalid_type(found_of(key), "field identifier"));
    if (key.text() != field) continue;
    if (has_step) {
      auto t = output_text(val);
      if (!t) return std::unexpected(std::move(t.error()));
      // If the mapping holds `step` more than once, the last value read wins.
      step.step = std::move(*t);
    } else {
      const yaml::Value& list = val.untagged();
      // `any_of: ~` gives an AnyOfOutput with an empty list.
      if (list.is_null()) continue;
      if (!list.is_sequence()) return std::unexpected(invalid_type(found_of(list), "a sequence"));
      // Each item must be a string. If `any_of` appears twice, the items of both are appended.
      for (const auto& item : list.items()) {
        auto t = output_text(item);
        if (!t) return std::unexpected(std::move(t.error()));
        any.any_of.push_back(std::move(*t));
      }
    }
  }
  if (has_step) return std::optional<PipelineOutput>(std::move(step));
  return std::optional<PipelineOutput>(std::move(any));
}

// `name` must be present; `type` and `required` may be left out.
const RecordDesc<PipelineInput>& pipeline_input_desc() {
  static const RecordDesc<PipelineInput> d{
      "PipelineInput",
      "struct PipelineInput",
      "A declared input parameter for the pipeline.",
      {
          req("name", &PipelineInput::name, text()),
          def("type", &PipelineInput::type, closed_set(input_type_names())),
          def("required", &PipelineInput::required, boolean()),
          opt("description", &PipelineInput::description, text(),
              "Human/agent-facing description, surfaced in MCP `tools/list` (ADR-0033). Optional but strongly "
              "recommended on pipelines that opt in to MCP exposure."),
      }};
  return d;
}

const RecordDesc<StepContextConfig>& step_context_config_desc() {
  static const RecordDesc<StepContextConfig> d{
      "StepContextConfig",
      "struct StepContextConfig",
      "Per-step context construction policy (ADR-0031). The block is accepted on every step shape but only takes "
      "effect on agent steps — tool steps build no context.",
      {
          def("mode", &StepContextConfig::mode, closed_set(context_mode_names())),
      }};
  return d;
}

// Only `id` is required. The shape keys are all optional, so that `validate_step`, not the record
// decoder, reports a wrong combination.
const RecordDesc<PipelineStepRaw>& pipeline_step_raw_desc() {
  static const RecordDesc<PipelineStepRaw> d{
      "PipelineStepRaw",
      "struct PipelineStepRaw",
      "Wire format. Both arms' fields are optional so we can detect ambiguous (`agent:` + `tool:`) and empty "
      "configs ourselves with a clear error message instead of the generic no-variant-matched message of a "
      "decoder that tries each step shape in turn.",
      {
          req("id", &PipelineStepRaw::id, text()),
          opt("agent", &PipelineStepRaw::agent, text()),
          opt("task", &PipelineStepRaw::task, text()),
          opt("tool", &PipelineStepRaw::tool, text()),
          opt("args", &PipelineStepRaw::args, raw_value()),
          def("depends_on", &PipelineStepRaw::depends_on, list(text())),
          opt("when", &PipelineStepRaw::when, text()),
          opt("context", &PipelineStepRaw::context, record(step_context_config_desc())),
      }};
  return d;
}

const RecordDesc<McpExpose>& mcp_expose_desc() {
  static const RecordDesc<McpExpose> d{
      "McpExpose",
      "struct McpExpose",
      "MCP exposure for a single pipeline (ADR-0033 §2).",
      {
          opt("name", &McpExpose::name, text(),
              "Tool name surfaced via `tools/list`. Defaults to the pipeline name when omitted."),
          opt("description", &McpExpose::description, text(),
              "Tool description surfaced via `tools/list`. Defaults to the pipeline's `description:` when omitted."),
          def("mode", &McpExpose::mode, closed_set(expose_mode_names()),
              "Execution-mode hint. The tool descriptor is identical either way: whether a call runs sync (blocking "
              "`tools/call`) or async is decided by the *client* task-augmenting the request (SEP-1686). `async` "
              "signals that callers SHOULD task-augment because the pipeline runs long."),
      }};
  return d;
}

const RecordDesc<PipelineExpose>& pipeline_expose_desc() {
  static const RecordDesc<PipelineExpose> d{
      "PipelineExpose",
      "struct PipelineExpose",
      "Container for per-pipeline exposure surfaces. Today only `mcp:` matters (ADR-0033); future adapters (HTTP, "
      "websocket, etc.) slot in as additional optional fields.",
      {
          opt("mcp", &PipelineExpose::mcp, record(mcp_expose_desc())),
      }};
  return d;
}

// `name` and `steps` are required. Each `steps` item passes through `step_decoder`, and `output`
// goes through `output_decoder` instead of a plain record decoder.
const RecordDesc<PipelineConfig>& pipeline_config_desc() {
  static const RecordDesc<PipelineConfig> d{
      "PipelineConfig",
      "struct PipelineConfig",
      "Pipeline configuration (`pipelines/*.yml`).",
      {
          req("name", &PipelineConfig::name, text()),
          opt("description", &PipelineConfig::description, text()),
          def("inputs", &PipelineConfig::inputs, list(record(pipeline_input_desc()))),
          req("steps", &PipelineConfig::steps, list(step_decoder())),
          def("output", &PipelineConfig::output, output_decoder()),
          opt("approval_channel", &PipelineConfig::approval_channel, text(),
              "Per-pipeline approval channel override (ADR-0022 §\"Resolution order\"). When set, takes precedence "
              "over the project's `default_approval_channel:`. The value must match the `name:` of an entry under "
              "`project.yml::approvals:`."),
          opt("expose", &PipelineConfig::expose, record(pipeline_expose_desc()),
              "Exposure declarations (ADR-0033). Opt-in per pipeline — `None` means the pipeline is invisible to MCP "
              "clients."),
      }};
  return d;
}

// Built once from the descriptor and shared by every call to `decode_pipeline`.
const Decoder<PipelineConfig>& pipeline_config_decoder() {
  static const Decoder<PipelineConfig> d = record(pipeline_config_desc());
  return d;
}

// The text is expected to have had its placeholders replaced already; `decode_document` reads its
// document with the shared decoder.
Decoded<PipelineConfig> decode_pipeline(std::string_view text) {
  return decode_document(text, pipeline_config_decoder());
}

}  // namespace kelo::config
