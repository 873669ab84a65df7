/*
 * Fills ${inputs.NAME} and ${steps.ID.output} references in step texts, turns a step's YAML
 * arguments into JSON with their strings filled, and evaluates a `when:` text after filling it.
 * Outputs are cut to kStepRefOutputBytes only by substitute_step_refs; arguments and `when:` see
 * them whole.
 */
#include "handlers/step_refs.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "config/when_expr.hpp"
#include "platform/text/utf8.hpp"

namespace kelo::handlers {
namespace {

// An empty pattern is ignored, since it would match at every position, and a text with no match is
// returned without copying. Inserted values are not searched again, so a value that holds the
// pattern stays as it is.
void replace_all(std::string& text, std::string_view pattern, std::string_view value) {
  if (pattern.empty()) return;
  std::size_t pos = text.find(pattern);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (pos != std::string::npos) {
    out.append(text, from, pos - from);
    out += value;
    from = pos + pattern.size();
    pos = text.find(pattern, from);
  }
  out.append(text, from);
  text = std::move(out);
}

std::string substitute(std::string_view text, const TextMap& inputs, const TextMap& outputs, bool cut) {
  std::string s(text);
  // Inputs are filled first, so a ${steps.ID.output} inside an input's value is then filled by the
  // outputs loop. An input whose value is "${steps.a.output}" ends up as step a's output.
  for (const auto& [name, value] : inputs) replace_all(s, "${inputs." + name + "}", value);
  for (const auto& [id, output] : outputs) {
    std::string_view v = cut ? text::truncate_utf8(output, kStepRefOutputBytes) : std::string_view(output);
    replace_all(s, "${steps." + id + ".output}", v);
  }
  return s;
}

std::string trim_ws(std::string s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// A key that is not a string is emitted as YAML text and trimmed, so the key 1 becomes "1". A key
// that cannot be emitted becomes an empty name.
std::string key_text(const yaml::Value& key) {
  const yaml::Value& k = key.untagged();
  if (k.is_string()) return k.text();
  try {
    return trim_ws(yaml::emit(k));
  } catch (...) {
    return {};
  }
}

}  // namespace

std::string substitute_step_refs(std::string_view text, const TextMap& inputs, const TextMap& outputs) {
  return substitute(text, inputs, outputs, true);
}

std::string substitute_step_refs_full(std::string_view text, const TextMap& inputs, const TextMap& outputs) {
  return substitute(text, inputs, outputs, false);
}

json::Value resolve_step_args(const yaml::Value& args, const TextMap& inputs, const TextMap& outputs) {
  const yaml::Value& v = args.untagged();
  switch (v.kind()) {
    case yaml::Value::Kind::Null:
      return nullptr;
    case yaml::Value::Kind::Bool:
      return v.as_bool();
    case yaml::Value::Kind::Int: {
      const yaml::Integer& i = v.as_integer();
      // An integer too large for its magnitude field is read as a double from its text. A value
      // beyond double range becomes JSON null.
      if (i.overflow) {
        double d = std::strtod(i.text.c_str(), nullptr);
        return std::isfinite(d) ? json::Value(d) : json::Value(nullptr);
      }
      if (!i.negative) return json::Value(i.magnitude);
      // Negative zero is kept as unsigned 0. Other negatives are negated in unsigned arithmetic
      // and cast, so a magnitude of 2^63 gives the lowest int64.
      if (i.magnitude == 0) return json::Value(std::uint64_t{0});
      return json::Value(static_cast<std::int64_t>(0 - i.magnitude));
    }
    case yaml::Value::Kind::Float: {
      double d = v.as_float();
      return std::isfinite(d) ? json::Value(d) : json::Value(nullptr);
    }
    case yaml::Value::Kind::String:
      return json::Value(substitute_step_refs_full(v.text(), inputs, outputs));
    case yaml::Value::Kind::Sequence: {
      json::Value arr = json::Value::array();
      for (const auto& item : v.items()) arr.push(resolve_step_args(item, inputs, outputs));
      return arr;
    }
    case yaml::Value::Kind::Mapping: {
      json::Value obj = json::Value::object();
      for (const auto& [k, val] : v.entries()) obj.set(key_text(k), resolve_step_args(val, inputs, outputs));
      return obj;
    }
    case yaml::Value::Kind::Tagged:
      break;  // untagged() never returns one
  }
  return nullptr;
}

std::expected<bool, std::string> decide_when(std::string_view step_id, std::string_view when, const TextMap& inputs,
                                             const TextMap& outputs) {
  std::string resolved = substitute_step_refs_full(when, inputs, outputs);
  config::when_expr::Parser p{resolved, 0};
  auto value = config::when_expr::eval_chain(p);
  std::optional<config::WhenExprError> err;
  if (!value) {
    err = value.error();
  } else {
    // After a successful parse, only blank characters may follow. Anything else is reported as
    // TrailingInput at its offset, together with the text that remains.
    std::size_t pos = p.pos;
    while (pos < resolved.size() && config::when_expr::is_blank(resolved[pos])) ++pos;
    if (pos < resolved.size()) {
      err = config::WhenExprError{config::WhenExprError::Kind::TrailingInput, pos, resolved.substr(pos)};
    }
  }
  if (err) {
    return std::unexpected(fmt::format("step '{}' when-expression eval failed after substitution: {} (resolved: {})",
                                       step_id, err->display(), resolved));
  }
  return *value;
}

}  // namespace kelo::handlers
