// The error of decoding a configuration document: a message, the key path of the value being read
// and the mark of the node where it arose, or a malformed-YAML error of the reader.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/yaml/event.hpp"

namespace kelo::config {

struct PathSegment {
  std::string key;         // mapping key text, when !is_index
  std::size_t index = 0;   // sequence position, when is_index
  bool is_index = false;
  friend bool operator==(const PathSegment&, const PathSegment&) = default;
};

class DecodeError {
public:
  // An error with a message and no position yet: the reader of the value whose reading it leaves
  // gives it that value's path and mark.
  static DecodeError custom(std::string message);
  static DecodeError syntax(yaml::ParseError e);

  const std::string& message() const noexcept { return message_; }
  const std::vector<PathSegment>& path() const noexcept { return path_; }
  const std::optional<yaml::Mark>& mark() const noexcept { return mark_; }
  const std::optional<yaml::ParseError>& syntax_error() const noexcept { return syntax_; }
  bool positioned() const noexcept { return mark_.has_value() || syntax_.has_value(); }

  void set_position(std::vector<PathSegment> path, yaml::Mark mark);
  // Marks the error to be positioned by the value around the one being read.
  DecodeError& for_enclosing() noexcept {
    defer_ = true;
    return *this;
  }
  // Consumes the mark set by `for_enclosing`; true when it was set.
  bool take_deferral() noexcept { return std::exchange(defer_, false); }
  // Drops path and mark so that an enclosing reader positions the error again.
  void clear_position();

  // "path: message at line L column C" (no path at the root, no position at 1:1); malformed YAML
  // shows the reader's own text.
  std::string display() const;
  // Display form of the key path: keys joined by ".", sequence entries as `\[i\]`.
  std::string path_text() const;
  // The line and column the error reports (zero-based), when it has one.
  std::optional<yaml::Mark> location() const;

private:
  std::string message_;
  std::vector<PathSegment> path_;
  std::optional<yaml::Mark> mark_;
  std::optional<yaml::ParseError> syntax_;
  bool defer_ = false;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// The number of a "floating point `N`" description, in the JSON writers' float layout (`1.5`,
// `1000.0`, `1e+16`); `inf`, `-inf` and `NaN` for the values JSON cannot hold.
std::string float_found(double d);

// The fixed messages.
DecodeError missing_field(std::string_view key);
DecodeError duplicate_field(std::string_view key);
DecodeError invalid_type(std::string_view found, std::string_view expected);
DecodeError invalid_value(std::string_view found, std::string_view expected);
DecodeError invalid_length(std::size_t n, std::string_view expected);
DecodeError unknown_variant(std::string_view name, const std::vector<std::string_view>& names);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_names(const std::vector<std::string_view>& names);

inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kRepetitionLimit = "repetition limit exceeded";
inline constexpr std::string_view kUnknownAnchor = "unknown anchor";
inline constexpr std::string_view kEof = "EOF while parsing a value";
inline constexpr std::string_view kMultipleDocuments =
    "deserializing from YAML containing more than one document is not supported";

}  // namespace kelo::config
