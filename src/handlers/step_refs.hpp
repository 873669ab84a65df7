// References resolved at run time: "${inputs.NAME}" and "${steps.ID.output}".
//
// Plain replacement, pass after pass: first every input (map order), then every step output (map
// order); text one pass inserts is searched by the later passes; unknown references stay as written.
// `substitute_step_refs` inserts at most the first 2000 bytes of an output (cut on a character
// boundary, no marker); the `_full` form inserts it whole.
#pragma once
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "platform/yaml/value.hpp"

namespace kelo::handlers {

using TextMap = std::map<std::string, std::string>;

inline constexpr std::size_t kStepRefOutputBytes = 2000;

std::string substitute_step_refs(std::string_view text, const TextMap& inputs, const TextMap& outputs);
std::string substitute_step_refs_full(std::string_view text, const TextMap& inputs, const TextMap& outputs);

// A tool step's `args` as JSON: tags dropped, strings resolved with the full form, NaN and the
// infinities as null, non-text mapping keys as their trimmed YAML text, a later equal key winning.
json::Value resolve_step_args(const yaml::Value& args, const TextMap& inputs, const TextMap& outputs);

// Decides a step's `when:` condition after resolving its references. The error is the text the run
// stops with: "step '{}' when-expression eval failed after substitution: {} (resolved: {})".
std::expected<bool, std::string> decide_when(std::string_view step_id, std::string_view when, const TextMap& inputs,
                                             const TextMap& outputs);

}  // namespace kelo::handlers
