// The `when:` condition language of pipeline steps: comparisons of two operands with "==" or "!="
// joined by "&&" and "||", folded strictly left to right. Operands are single-quoted texts (no
// escapes) or bare tokens ending at a blank or an operator pair. Positions are byte offsets.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kelo::config {

struct WhenExprError {
  enum class Kind { ExpectedOperator, ExpectedValue, UnterminatedString, UnexpectedToken, TrailingInput };
  Kind kind;
  std::size_t position = 0;
  std::string text;  // `found` of UnexpectedToken, `rest` of TrailingInput

  std::string display() const;
  friend bool operator==(const WhenExprError&, const WhenExprError&) = default;
};

namespace when_expr {

// Blanks: tab, line feed, form feed, carriage return, space (not vertical tab).
bool is_blank(char c) noexcept;

struct Parser {
  std::string_view text;
  std::size_t pos = 0;
};

std::expected<std::string, WhenExprError> parse_operand(Parser& p);
std::expected<bool, WhenExprError> eval_comparison(Parser& p);
// Stops without error at the first text that cannot continue the expression.
std::expected<bool, WhenExprError> eval_chain(Parser& p);
// The whole text: a chain followed only by blanks.
std::expected<bool, WhenExprError> evaluate(std::string_view text);

}  // namespace when_expr

}  // namespace kelo::config
