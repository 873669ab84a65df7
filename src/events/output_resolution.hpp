#pragma once
// How the output step of a pipeline run was chosen: one named step, or the first of several
// candidates, with the candidates passed over before it.
// JSON: {"form":"step"} or {"form":"any_of","skipped":["a","b"]} ("form" always first).

#include <string>
#include <variant>
#include <vector>

namespace kelo::events {

struct OutputResolutionVia {
  struct Step {
    friend bool operator==(const Step&, const Step&) = default;
  };
  struct AnyOf {
    std::vector<std::string> skipped;
    friend bool operator==(const AnyOf&, const AnyOf&) = default;
  };
  std::variant<Step, AnyOf> value;

  static OutputResolutionVia step() { return {Step{}}; }
  static OutputResolutionVia any_of(std::vector<std::string> skipped) { return {AnyOf{std::move(skipped)}}; }
  bool is_step() const noexcept { return value.index() == 0; }
  // nullptr for Step.
  const std::vector<std::string>* skipped() const noexcept {
    const AnyOf* a = std::get_if<AnyOf>(&value);
    return a ? &a->skipped : nullptr;
  }
  friend bool operator==(const OutputResolutionVia&, const OutputResolutionVia&) = default;
};

}  // namespace kelo::events
