/*
 * Builds and renders configuration decode errors. An error is either a plain message with an
 * optional key path and mark, or a wrapped YAML syntax error whose own display text and position
 * take precedence over everything else. The free helpers build the fixed message texts, and
 * float_found renders numbers for them.
 */
#include "config/decode_error.hpp"

#include <fmt/format.h>

#include "platform/json/write.hpp"

namespace kelo::config {

DecodeError DecodeError::custom(std::string message) {
  DecodeError e;
  e.message_ = std::move(message);
  return e;
}

// The message is copied from the parse error before the parse error is moved into syntax_.
DecodeError DecodeError::syntax(yaml::ParseError p) {
  DecodeError e;
  e.message_ = p.display();
  e.syntax_ = std::move(p);
  return e;
}

void DecodeError::set_position(std::vector<PathSegment> path, yaml::Mark mark) {
  path_ = std::move(path);
  mark_ = mark;
}

void DecodeError::clear_position() {
  // A syntax error keeps its position, so clearing does nothing for it.
  if (syntax_) return;
  path_.clear();
  mark_.reset();
}

std::string DecodeError::path_text() const {
  std::string out;
  for (std::size_t i = 0; i < path_.size(); ++i) {
    if (i) out += '.';
    if (path_[i].is_index)
      out += fmt::format("\\[{}\\]", path_[i].index);
    else
      out += path_[i].key;
  }
  return out;
}

std::string DecodeError::display() const {
  if (syntax_) return syntax_->display();
  std::string out;
  if (!path_.empty()) out = path_text() + ": ";
  out += message_;
  if (mark_ && (mark_->line != 0 || mark_->column != 0))
    out += fmt::format(" at line {} column {}", mark_->line + 1, mark_->column + 1);
  return out;
}

std::optional<yaml::Mark> DecodeError::location() const {
  if (syntax_) {
    if (syntax_->has_position()) return syntax_->problem_mark;
    return std::nullopt;
  }
  if (mark_ && (mark_->line != 0 || mark_->column != 0)) return mark_;
  return std::nullopt;
}

std::string float_found(double d) {
  // NaN is the only value that compares unequal to itself.
  if (d != d) return "NaN";
  // For a finite d, d - d is 0. For an infinity it is NaN, which compares unequal to 0.
  if (d - d != 0.0) return d < 0 ? "-inf" : "inf";
  return json::format_f64(d);
}

DecodeError missing_field(std::string_view key) { return DecodeError::custom(fmt::format("missing field `{}`", key)); }

DecodeError duplicate_field(std::string_view key) {
  return DecodeError::custom(fmt::format("duplicate field `{}`", key));
}

DecodeError invalid_type(std::string_view found, std::string_view expected) {
  return DecodeError::custom(fmt::format("invalid type: {}, expected {}", found, expected));
}

DecodeError invalid_value(std::string_view found, std::string_view expected) {
  return DecodeError::custom(fmt::format("invalid value: {}, expected {}", found, expected));
}

DecodeError invalid_length(std::size_t n, std::string_view expected) {
  return DecodeError::custom(fmt::format("invalid length {}, expected {}", n, expected));
}

std::string expected_names(const std::vector<std::string_view>& names) {
  // An empty list yields "no variants". Three names a, b, c go through the loop.
  if (names.empty()) return "no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

DecodeError unknown_variant(std::string_view name, const std::vector<std::string_view>& names) {
  return DecodeError::custom(fmt::format("unknown variant `{}`, expected {}", name, expected_names(names)));
}

}  // namespace kelo::config
