/*
 * Evaluates `when:` conditions with a recursive-descent parser whose only state is a Parser
 * holding the text and a byte cursor. evaluate runs eval_chain, which folds eval_comparison
 * results left to right, and each comparison reads two operands through parse_operand around `==`
 * or `!=`. Every function advances the shared cursor and reports errors at the byte where it
 * stands. evaluate then demands that only blanks remain and turns any leftover into TrailingInput.
 */
#include "config/when_expr.hpp"

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace kelo::config {

std::string WhenExprError::display() const {
  switch (kind) {
    case Kind::ExpectedOperator: return fmt::format("expected comparison operator (`==` or `!=`) at position {}", position);
    case Kind::ExpectedValue: return fmt::format("expected value at position {}", position);
    case Kind::UnterminatedString: return fmt::format("unterminated string starting at position {}", position);
    case Kind::UnexpectedToken:
      return fmt::format("unexpected `{}` at position {} (expected `&&` or `||`)", text, position);
    case Kind::TrailingInput: return fmt::format("unexpected trailing input `{}` at position {}", text, position);
  }
  // Reached only for a kind value outside the enumeration.
  return {};
}

namespace when_expr {

bool is_blank(char c) noexcept { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

namespace {

void skip_blanks(Parser& p) {
  while (p.pos < p.text.size() && is_blank(p.text[p.pos])) ++p.pos;
}

// True when the two bytes at i equal op; false when fewer than two bytes remain from i.
bool pair_at(const Parser& p, std::size_t i, std::string_view op) {
  return i + 1 < p.text.size() && p.text[i] == op[0] && p.text[i + 1] == op[1];
}

bool operator_at(const Parser& p, std::size_t i) {
  return pair_at(p, i, "==") || pair_at(p, i, "!=") || pair_at(p, i, "&&") || pair_at(p, i, "||");
}

WhenExprError err(WhenExprError::Kind k, std::size_t pos, std::string text = {}) {
  return WhenExprError{k, pos, std::move(text)};
}

}  // namespace

std::expected<std::string, WhenExprError> parse_operand(Parser& p) {
  skip_blanks(p);
  // At the end of the text the error points at the text's length, one past the last byte.
  if (p.pos >= p.text.size()) return std::unexpected(err(WhenExprError::Kind::ExpectedValue, p.text.size()));
  if (p.text[p.pos] == '\'') {
    std::size_t open = p.pos;
    auto close = p.text.find('\'', open + 1);
    if (close == std::string_view::npos) {
      // The cursor jumps to the end so nothing after the stray quote is parsed; the error points
      // at the opening quote.
      p.pos = p.text.size();
      return std::unexpected(err(WhenExprError::Kind::UnterminatedString, open));
    }
    p.pos = close + 1;
    // The quotes are dropped and there is no escape, so `'a'b'` yields `a` and leaves `b'` behind.
    return std::string(p.text.substr(open + 1, close - open - 1));
  }
  // A bare token stops before an operator pair even without blanks, so `x==y` splits into `x`,
  // `==`, `y`.
  std::size_t start = p.pos;
  while (p.pos < p.text.size() && !is_blank(p.text[p.pos]) && !operator_at(p, p.pos)) ++p.pos;
  // Empty when the cursor sits on an operator pair, as in `== y`.
  if (p.pos == start) return std::unexpected(err(WhenExprError::Kind::ExpectedValue, start));
  return std::string(p.text.substr(start, p.pos - start));
}

std::expected<bool, WhenExprError> eval_comparison(Parser& p) {
  auto left = parse_operand(p);
  if (!left) return std::unexpected(left.error());
  skip_blanks(p);
  bool eq = pair_at(p, p.pos, "==");
  bool ne = pair_at(p, p.pos, "!=");
  if (!eq && !ne) return std::unexpected(err(WhenExprError::Kind::ExpectedOperator, p.pos));
  p.pos += 2;
  auto right = parse_operand(p);
  if (!right) return std::unexpected(right.error());
  // Operands compare as exact byte texts: `x == 'x'` is true, `X == x` false.
  return eq ? *left == *right : *left != *right;
}

std::expected<bool, WhenExprError> eval_chain(Parser& p) {
  auto value = eval_comparison(p);
  if (!value) return value;
  bool v = *value;
  for (;;) {
    skip_blanks(p);
    // Fewer than two bytes left cannot form `&&` or `||`; the caller judges any single leftover
    // byte.
    if (p.pos >= p.text.size() || p.pos + 1 >= p.text.size()) return v;
    bool is_or = pair_at(p, p.pos, "||");
    bool is_and = pair_at(p, p.pos, "&&");
    if (is_or || is_and) {
      p.pos += 2;
      auto next = eval_comparison(p);
      if (!next) return next;
      // No precedence: `a==a || b==c && c==d` folds as (true || false) && false, giving false.
      v = is_or ? (v || *next) : (v && *next);
      continue;
    }
    char c = p.text[p.pos];
    // A lone `&` or `|` is reported with the two bytes found, e.g. `& ` for `a==a & b==b`; other
    // text is left for the caller.
    if ((c == '&' || c == '|') && p.text[p.pos + 1] != c)
      return std::unexpected(
          err(WhenExprError::Kind::UnexpectedToken, p.pos, text::from_utf8_lossy(p.text.substr(p.pos, 2))));
    return v;
  }
}

std::expected<bool, WhenExprError> evaluate(std::string_view text) {
  Parser p{text, 0};
  auto v = eval_chain(p);
  if (!v) return v;
  skip_blanks(p);
  if (p.pos < text.size())
    return std::unexpected(err(WhenExprError::Kind::TrailingInput, p.pos, std::string(text.substr(p.pos))));
  return v;
}

}  // namespace when_expr

}  // namespace kelo::config
