/*
 * Describes how one tool file decodes into ToolConfig. Each record is a static descriptor of its
 * keys, decoders and doc text, built on first use and returned by reference. The implementation
 * union is decoded by an internally tagged decoder: it reads `kind` and hands the rest of the same
 * mapping to the HTTP or shell record, then wraps the result in the variant. HTTP methods go
 * through one name table, which the method decoder, the name lookup and the schema all share, so
 * the three accept and print the same names. decode_tool runs the ToolConfig record over a single
 * document.
 */
#include "config/tool.hpp"

#include "platform/yaml/scalar.hpp"

namespace kelo::config {

namespace {

// Function-local static, built on the first call. It is shared by http_method_name,
// http_method_from_name and the schema of method_decoder, so the accepted names and the printed
// names come from one list.
const Names<HttpMethod>& method_names() {
  static const Names<HttpMethod> n{{{"GET", HttpMethod::Get},
                                    {"POST", HttpMethod::Post},
                                    {"PUT", HttpMethod::Put},
                                    {"PATCH", HttpMethod::Patch},
                                    {"DELETE", HttpMethod::Delete}},
                                   "HttpMethod",
                                   {}};
  return n;
}

// `method` inside the buffered variant: a text naming the method, or a mapping with one entry whose
// key names it and whose value is null.
Decoder<HttpMethod> method_decoder() {
  // The decoder is filled field by field. expecting is the text used in type errors, schema is
  // taken from the closed set of the same names, to_json prints the name, and read walks the YAML
  // events.
  Decoder<HttpMethod> d;
  d.expecting = "string or map";
  d.schema = closed_set(method_names()).schema;
  d.to_json = [](const HttpMethod& m) { return json::Value(http_method_name(m)); };
  // i indexes the event where the value starts. A failing r.event is passed on unchanged as the
  // unexpected value, here and at each later lookup.
  d.read = [](Reader& r, std::size_t i) -> Decoded<HttpMethod> {
    auto ev = r.event(i);
    if (!ev) return std::unexpected(ev.error());
    const yaml::Event& e = **ev;
    // A scalar whose core type is not String fails as a wrong type before any name lookup, so a
    // number or boolean is never reported as an unknown method.
    if (e.type == yaml::EventType::Scalar) {
      if (yaml::type_scalar(e).type != yaml::CoreType::String)
        return std::unexpected(invalid_type(describe(e, true), "string or map"));
      return http_method_from_name(e.value);
    }
    // Mapping form, as in `method: {POST: ~}`. count tracks how many entries were seen, and chosen
    // keeps the method read from the first entry.
    if (e.type == yaml::EventType::MappingStart) {
      std::size_t count = 0;
      std::optional<Decoded<HttpMethod>> chosen;
      auto res = r.entries(i, [&](std::size_t k, std::size_t v) -> Decoded<void> {
        ++count;
        // Only the first entry is decoded. Later entries are skipped through the reader so that it
        // stays in step, and the count check after the walk turns them into an error.
        if (count > 1) return r.skip(v);
        auto kev = r.event(k);
        if (!kev) return std::unexpected(kev.error());
        if ((*kev)->type != yaml::EventType::Scalar)
          return std::unexpected(invalid_type(describe(**kev, true), "variant identifier"));
        auto m = http_method_from_name((*kev)->value);
        if (!m) return std::unexpected(std::move(m.error()));
        auto vev = r.event(v);
        if (!vev) return std::unexpected(vev.error());
        // The entry's value must be a null scalar: `{POST: ~}` decodes and `{POST: x}` fails as
        // not a unit variant.
        if ((*vev)->type != yaml::EventType::Scalar || yaml::type_scalar(**vev).type != yaml::CoreType::Null)
          return std::unexpected(invalid_type(describe(**vev, true), "unit variant"));
        chosen = std::move(m);
        return {};
      });
      if (!res) return std::unexpected(std::move(res.error()));
      // Zero entries (`{}`) and two or more both fail here. With exactly one entry, chosen was
      // set, because every failure inside the callback returned early and was handled above.
      if (count != 1) return std::unexpected(invalid_value("map", "map with a single key"));
      return std::move(*chosen);
    }
    // Sequences and any other event match neither accepted form.
    return std::unexpected(invalid_type(describe(e, true), "string or map"));
  };
  return d;
}

}  // namespace

std::string_view http_method_name(HttpMethod m) noexcept { return method_names().name(m); }

Decoded<HttpMethod> http_method_from_name(std::string_view name) {
  // find returns a pointer into the static table, or null when the name is unknown. The error for
  // an unknown name carries the list of every known name.
  if (const HttpMethod* m = method_names().find(name)) return *m;
  return std::unexpected(unknown_variant(name, method_names().list()));
}

// HTTP record: method and url are declared with req, headers with def and body_template with opt.
// The descriptor is built once and shared by the record decoder and the `http` schema fragment.
const RecordDesc<HttpImplementation>& http_implementation_desc() {
  static const RecordDesc<HttpImplementation> d{
      "Http",
      "struct variant ImplementationConfig::Http",
      "HTTP request. `${args.X}` placeholders in url, headers, and body_template are resolved at call time from the "
      "LLM's arguments.",
      {
          req("method", &HttpImplementation::method, method_decoder()),
          req("url", &HttpImplementation::url, text()),
          def("headers", &HttpImplementation::headers, text_map()),
          opt("body_template", &HttpImplementation::body_template, text()),
      },
      true};
  return d;
}

// Shell record: command_template is required and timeout_secs is optional, decoded as an unsigned
// 64-bit count into an optional that can stay empty.
const RecordDesc<ShellImplementation>& shell_implementation_desc() {
  static const RecordDesc<ShellImplementation> d{
      "Shell",
      "struct variant ImplementationConfig::Shell",
      "Shell command. `${args.X}` placeholders in `command_template` are resolved at call time. The command runs "
      "in the persistent `ShellSessionPool`, the same pool that backs the built-in `execute_shell_command`.\n\n"
      "**Default `requires_approval: true`** — see ADR-0014 §4.",
      {
          req("command_template", &ShellImplementation::command_template, text(),
              "Command template with `${args.X}` placeholders."),
          opt("timeout_secs", &ShellImplementation::timeout_secs, u64(),
              "Per-command timeout in seconds (default: 30)."),
      },
      true};
  return d;
}

// The `kind` value selects the variant. Each entry pairs the record decoder, mapped into
// ImplementationConfig, with a schema fragment built from the same descriptor, so decoding and
// schema cannot name different fields.
const Decoder<ImplementationConfig>& implementation_config_decoder() {
  static const Decoder<ImplementationConfig> d = internally_tagged<ImplementationConfig>(
      "ImplementationConfig", "kind",
      {
          {"http",
           map_to<HttpImplementation, ImplementationConfig>(
               record(http_implementation_desc()), [](HttpImplementation h) { return ImplementationConfig(std::move(h)); }),
           [](SchemaGenerator& g) { return record_fragment(g, http_implementation_desc()); }},
          {"shell",
           map_to<ShellImplementation, ImplementationConfig>(
               record(shell_implementation_desc()), [](ShellImplementation s) { return ImplementationConfig(std::move(s)); }),
           [](SchemaGenerator& g) { return record_fragment(g, shell_implementation_desc()); }},
      },
      "Implementation backend for a declarative tool.");
  return d;
}

// parameters is taken as arbitrary JSON. requires_approval and no_resume are optionals, so an
// absent key stays distinguishable from an explicit false.
const RecordDesc<ToolConfig>& tool_config_desc() {
  static const RecordDesc<ToolConfig> d{
      "ToolConfig",
      "struct ToolConfig",
      "Custom tool configuration (`tools/*.yml`).",
      {
          req("name", &ToolConfig::name, text()),
          req("description", &ToolConfig::description, text()),
          req("parameters", &ToolConfig::parameters, any_json(),
              "JSON Schema for the tool's parameters (sent to the LLM)."),
          opt("requires_approval", &ToolConfig::requires_approval, boolean(),
              "Whether this tool requires human approval before execution. Defaults depend on implementation kind "
              "(see [`ImplementationConfig`])."),
          opt("no_resume", &ToolConfig::no_resume, boolean(),
              "Mark this tool as having an irreversible side-effect (sending an email, charging a card, posting to a "
              "public channel). When a step is re-executed via `kelo resume`, dispatcher returns a synthetic "
              "placeholder result instead of invoking the tool body, and the resulting `ToolCallCompleted` event "
              "carries `replayed: true`. Has no effect on fresh runs. Default `false`."),
          req("implementation", &ToolConfig::implementation, implementation_config_decoder(),
              "The implementation backend for this tool."),
      }};
  return d;
}

// Built from the descriptor once; every caller, decode_tool included, shares this instance.
const Decoder<ToolConfig>& tool_config_decoder() {
  static const Decoder<ToolConfig> d = record(tool_config_desc());
  return d;
}

// The unknown pointer defaults to null in the header and is forwarded unchanged to decode_document
// together with the whole text.
Decoded<ToolConfig> decode_tool(std::string_view text, std::vector<UnknownKey>* unknown) {
  return decode_document(text, tool_config_decoder(), unknown);
}

}  // namespace kelo::config
