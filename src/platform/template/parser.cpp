/*
 * Compiles a template's source into a Body of statement and expression trees in two passes. Lexer
 * walks the text once, cutting literal data from the `{{ }}`, `{% %}` and `{# #}` tags, applying
 * `-` whitespace trims, dropping comments, turning raw blocks into data and splitting tag contents
 * into names, literals and operators, each stamped with its line. Parser descends over that token
 * vector with one method per precedence level, from conditional expressions down to literals,
 * while Nest and Chain keep a shared depth count below kMaxDepth. Both throw SyntaxFail, which
 * parse_template turns into an Error carrying the template's name.
 */
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "platform/template/syntax.hpp"
#include "platform/text/utf8.hpp"

namespace kelo::tmpl {
namespace {

// One lexical unit. `num` is filled only for Int and Float tokens; `line` is where the token
// starts, so a string spanning lines reports the line of its opening quote.
struct Token {
  enum class T { Data, VarStart, VarEnd, BlockStart, BlockEnd, Name, String, Int, Float, Op, Eof } t;
  std::string text;  // data, name, string value, operator, number text
  Value num;
  std::size_t line;
};

// Aborts lexing or parsing by being thrown. `kind` stays Syntax except for unknown filters, tests
// and functions, which parse_template then reports under their own kinds.
struct SyntaxFail {
  std::string detail;
  std::size_t line;
  ErrorKind kind = ErrorKind::Syntax;
};

// The six ASCII whitespace characters, used for trims and between tokens; non-ASCII spaces count
// as data, or as an unexpected character inside a tag.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

class Lexer {
public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // Each turn emits one run of literal data and then handles the tag that follows it. `trim_next`
  // carries a `-` from the previous tag's closer into the next turn, where it strips the run's
  // leading whitespace.
  std::vector<Token> run() {
    bool trim_next = false;
    while (pos_ < s_.size()) {
      // With no opener left, find_open returns the end of input, so the rest is one final data run
      // and the loop ends at the break below.
      std::size_t open = find_open(pos_);
      std::string_view data = s_.substr(pos_, open - pos_);
      // A `-` right after the opener (`{{-`, `{%-`, `{#-`) strips the whitespace at the end of
      // this data run; e.g. "a" followed by spaces and a line break before `{{- x }}` keeps only
      // "a".
      bool trim_before = open + 2 < s_.size() && s_[open + 2] == '-';
      if (trim_next) {
        std::size_t i = 0;
        while (i < data.size() && is_space(data[i])) ++i;
        // Line breaks in the stripped prefix are counted now, before data_line is taken, so the
        // Data token reports the line its kept text starts on.
        advance_lines(data.substr(0, i));
        data.remove_prefix(i);
      }
      std::size_t data_line = line_;
      std::string_view kept = data;
      if (trim_before && open < s_.size()) {
        while (!kept.empty() && is_space(kept.back())) kept.remove_suffix(1);
      }
      if (!kept.empty()) out_.push_back(Token{Token::T::Data, std::string(kept), {}, data_line});
      // The whole run is counted here, dropped trailing whitespace included, since those line
      // breaks still lie in the source.
      advance_lines(data);
      pos_ = open;
      trim_next = false;
      if (pos_ >= s_.size()) break;
      // find_open guarantees a second character here: `{` opens a variable tag, `%` a statement
      // tag, `#` a comment.
      char kind = s_[pos_ + 1];
      pos_ += trim_before ? 3 : 2;
      if (kind == '#') {
        std::size_t close = s_.find("#}", pos_);
        // The error names the last line of the input, where the search for the closer ended.
        if (close == std::string_view::npos) throw SyntaxFail{"unexpected end of comment", count_to(s_.size())};
        // Comments end at the first `#}` and so do not nest. `close > pos_` keeps the opener's own
        // `-` in `{#-#}` from also counting as a trim after the comment.
        trim_next = close > pos_ && s_[close - 1] == '-';
        advance_lines(s_.substr(pos_, close + 2 - pos_));
        pos_ = close + 2;
        continue;
      }
      // raw_block consumes a whole raw block and sets trim_next itself; any other statement tag
      // becomes a BlockStart followed by its tokens.
      if (kind == '%' && raw_block(trim_next)) continue;
      out_.push_back(Token{kind == '{' ? Token::T::VarStart : Token::T::BlockStart, {}, {}, line_});
      // tokens reads through the closer and reports whether it was `-}}` or `-%}`, which trims the
      // next data run.
      trim_next = tokens(kind == '{' ? '}' : '%');
    }
    // Every successful run ends with Eof, so the parser can always read cur() and may peek one
    // token past any Name.
    out_.push_back(Token{Token::T::Eof, {}, {}, line_});
    return std::move(out_);
  }

private:
  // Only `{{`, `{%` and `{#` open a tag; a lone `{`, or one at the last byte, stays data.
  std::size_t find_open(std::size_t from) const {
    for (std::size_t i = from; i + 1 < s_.size(); ++i) {
      if (s_[i] == '{' && (s_[i + 1] == '{' || s_[i + 1] == '%' || s_[i + 1] == '#')) return i;
    }
    return s_.size();
  }
  void advance_lines(std::string_view t) {
    for (char c : t)
      if (c == '\n') ++line_;
  }
  // The line of position `end`, counted from pos_ without moving the lexer; used for error lines
  // and for the raw content's start line.
  std::size_t count_to(std::size_t end) const {
    std::size_t l = line_;
    for (std::size_t i = pos_; i < end && i < s_.size(); ++i)
      if (s_[i] == '\n') ++l;
    return l;
  }

  // At the content of a "{%": a `raw` block is taken as data up to its `endraw`.
  bool raw_block(bool& trim_next) {
    // Returns false with pos_ unmoved unless the tag is exactly `raw`, an optional `-` and `%}`,
    // so `{% rawx %}` goes on to be parsed as an ordinary statement and fails there as unknown.
    std::size_t p = pos_;
    while (p < s_.size() && is_space(s_[p])) ++p;
    if (s_.substr(p, 3) != "raw") return false;
    p += 3;
    while (p < s_.size() && is_space(s_[p])) ++p;
    bool trim_inner_start = false;
    // `{% raw -%}` strips the leading whitespace of the raw content.
    if (p < s_.size() && s_[p] == '-') trim_inner_start = true, ++p;
    if (s_.substr(p, 2) != "%}") return false;
    p += 2;
    std::size_t q = p;
    for (;;) {
      // Every `{%` is tried as a possible endraw; one that is not stays part of the content, so
      // raw blocks do not nest and can hold other tags verbatim.
      std::size_t open = s_.find("{%", q);
      if (open == std::string_view::npos) throw SyntaxFail{"unexpected end of raw block", count_to(s_.size())};
      std::size_t r = open + 2;
      // `{%- endraw %}` strips the trailing whitespace of the content.
      bool trim_inner_end = r < s_.size() && s_[r] == '-';
      if (trim_inner_end) ++r;
      while (r < s_.size() && is_space(s_[r])) ++r;
      if (s_.substr(r, 6) == "endraw") {
        r += 6;
        while (r < s_.size() && is_space(s_[r])) ++r;
        bool trim_after = r < s_.size() && s_[r] == '-';
        if (trim_after) ++r;
        // An `endraw` not followed by `%}` is content too, and the search goes on after its `{%`.
        if (s_.substr(r, 2) == "%}") {
          std::string_view content = s_.substr(p, open - p);
          if (trim_inner_start)
            while (!content.empty() && is_space(content.front())) content.remove_prefix(1);
          if (trim_inner_end)
            while (!content.empty() && is_space(content.back())) content.remove_suffix(1);
          // Taken before pos_ moves, since count_to counts from pos_.
          std::size_t content_line = count_to(p);
          if (!content.empty()) out_.push_back(Token{Token::T::Data, std::string(content), {}, content_line});
          advance_lines(s_.substr(pos_, r + 2 - pos_));
          pos_ = r + 2;
          // A `-%}` on endraw trims the data after the block, as any tag closer does.
          trim_next = trim_after;
          return true;
        }
      }
      q = open + 2;
    }
  }

  // Tokens of one tag up to its closing delimiter; returns whether the closer trims after it.
  bool tokens(char closer) {
    // Each turn skips whitespace, then reads one closer, string, number, name or operator.
    for (;;) {
      while (pos_ < s_.size() && is_space(s_[pos_])) {
        if (s_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ >= s_.size()) return false;  // the parser reports the missing end
      char c = s_[pos_];
      auto at = [&](std::string_view t) { return s_.substr(pos_, t.size()) == t; };
      std::string close = std::string(1, closer) + "}";
      // The closer is checked before operators: in a variable tag `}}` and `-}}` always end the
      // tag, even where they might close a map, and in a statement tag `%}` is never read as
      // modulo.
      if (at(close) || (c == '-' && s_.substr(pos_ + 1, 2) == close)) {
        bool trim = c == '-';
        pos_ += trim ? 3 : 2;
        out_.push_back(Token{closer == '}' ? Token::T::VarEnd : Token::T::BlockEnd, {}, {}, line_});
        return trim;
      }
      if (c == '"' || c == '\'') {
        string_token(c);
        continue;
      }
      if (c >= '0' && c <= '9') {
        number_token();
        continue;
      }
      // Keywords such as `and`, `in` or `if` are plain Name tokens; the parser tells them apart by
      // text.
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
        std::size_t start = pos_;
        while (pos_ < s_.size() && ((s_[pos_] >= 'a' && s_[pos_] <= 'z') || (s_[pos_] >= 'A' && s_[pos_] <= 'Z') ||
                                    (s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '_'))
          ++pos_;
        out_.push_back(Token{Token::T::Name, std::string(s_.substr(start, pos_ - start)), {}, line_});
        continue;
      }
      // Two-character operators are listed first so that `//`, `**`, `==`, `!=`, `<=` and `>=` are
      // not split into single characters.
      static constexpr std::string_view ops[] = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%",
                                                 "~", "<", ">", "=", "(", ")", "[", "]", "{", "}", ",",
                                                 ".", ":", "|"};
      bool found = false;
      for (auto op : ops) {
        if (at(op)) {
          out_.push_back(Token{Token::T::Op, std::string(op), {}, line_});
          pos_ += op.size();
          found = true;
          break;
        }
      }
      if (!found) {
        std::size_t q = pos_;
        text::decode_utf8(s_, q);
        throw SyntaxFail{fmt::format("unexpected character '{}'", s_.substr(pos_, q - pos_)), line_};
      }
    }
  }

  // Reads a quoted literal into its value. Either quote may enclose it; raw line breaks are kept
  // and counted; escapes are JSON's set plus `\'`, and any other backslash pair fails.
  void string_token(char quote) {
    std::size_t start_line = line_;
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) throw SyntaxFail{"unexpected end of string", line_};
      char c = s_[pos_++];
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) throw SyntaxFail{"unexpected end of string", line_};
      char e = s_[pos_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case '\\': out.push_back('\\'); break;
        case '\'': out.push_back('\''); break;
        case '"': out.push_back('"'); break;
        case '/': out.push_back('/'); break;
        case 'u': {
          std::uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            char h = pos_ < s_.size() ? s_[pos_] : '\0';
            int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                                  : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
            if (d < 0) throw SyntaxFail{"bad string escape", line_};
            cp = cp * 16 + static_cast<std::uint32_t>(d);
            ++pos_;
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) throw SyntaxFail{"bad string escape", line_};
          text::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: throw SyntaxFail{"bad string escape", line_};
      }
    }
    out_.push_back(Token{Token::T::String, std::move(out), {}, start_line});
  }

  // Underscores may follow any digit and are removed before conversion: `1_000` becomes 1000. A
  // literal has no sign; `-5` is a unary minus applied to 5.
  void number_token() {
    std::size_t start = pos_;
    auto digits = [&] {
      while (pos_ < s_.size() && ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '_')) ++pos_;
    };
    digits();
    bool is_float = false;
    // A dot counts as a decimal point only when a digit follows, so `1.x` lexes as 1, `.` and `x`.
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
      is_float = true;
      ++pos_;
      digits();
    }
    // An exponent needs a digit after its optional sign; `2e` lexes as Int 2 followed by Name `e`.
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      std::size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') {
        is_float = true;
        pos_ = p;
        digits();
      }
    }
    std::string t;
    for (char c : s_.substr(start, pos_ - start))
      if (c != '_') t.push_back(c);
    Token tok{is_float ? Token::T::Float : Token::T::Int, t, {}, line_};
    if (is_float) {
      double d = std::strtod(t.c_str(), nullptr);
      // Literals that overflow a double, such as `1e999`, fail here instead of becoming infinity.
      if (!std::isfinite(d)) throw SyntaxFail{"number out of range", line_};
      tok.num = Value(d);
    } else {
      std::uint64_t u;
      // Integer literals must fit in 64 unsigned bits: 18446744073709551615 is accepted, one more
      // fails.
      auto r = std::from_chars(t.data(), t.data() + t.size(), u);
      if (r.ec != std::errc()) throw SyntaxFail{"integer literal out of range", line_};
      tok.num = Value::from_u64(u);
    }
    out_.push_back(std::move(tok));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::vector<Token> out_;
};

// Nesting beyond this fails cleanly instead of exhausting the stack.
constexpr int kMaxDepth = 500;

// Recursive descent over the token vector, with `i_` the cursor and `depth_` the nesting count
// shared by Nest and Chain. Each method consumes its construct and leaves `i_` on the first token
// after it.
class Parser {
public:
  explicit Parser(std::vector<Token> toks) : t_(std::move(toks)) {}

  // Top-level statements accept no end tags, so this returns only at Eof; a stray `{% endif %}`
  // falls through to statement() and fails as unknown.
  Body parse() {
    std::string end;
    Body b = body({}, end);
    return b;
  }

private:
  const Token& cur() const { return t_[i_]; }
  const Token& next() { return t_[i_++]; }
  bool is_op(std::string_view op) const { return cur().t == Token::T::Op && cur().text == op; }
  bool is_name(std::string_view n) const { return cur().t == Token::T::Name && cur().text == n; }

  static std::string describe(const Token& t) {
    switch (t.t) {
      case Token::T::Eof: return "end of input";
      case Token::T::VarEnd: return "end of variable block";
      case Token::T::BlockEnd: return "end of block";
      case Token::T::VarStart: return "start of variable block";
      case Token::T::BlockStart: return "start of block";
      case Token::T::Data: return "template data";
      case Token::T::String: return "string";
      case Token::T::Int: return "integer";
      case Token::T::Float: return "float";
      case Token::T::Name: return fmt::format("`{}`", t.text);
      case Token::T::Op: return fmt::format("`{}`", t.text);
    }
    return "token";
  }
  // Builds messages such as "unexpected `)`, expected end of block" from the current token and its
  // line.
  [[noreturn]] void unexpected(std::string_view expected) const {
    throw SyntaxFail{fmt::format("unexpected {}, expected {}", describe(cur()), expected), cur().line};
  }
  void expect_op(std::string_view op) {
    if (!is_op(op)) unexpected(fmt::format("`{}`", op));
    ++i_;
  }
  void expect_block_end() {
    if (cur().t != Token::T::BlockEnd) unexpected("end of block");
    ++i_;
  }
  std::string expect_name(std::string_view what) {
    if (cur().t != Token::T::Name) unexpected(what);
    return next().text;
  }

  // Statements until `{% <one of ends> %}`; `end` receives the closing tag name (the tag's
  // remaining tokens are left for the caller).
  Body body(std::initializer_list<std::string_view> ends, std::string& end) {
    Body out;
    for (;;) {
      const Token& tk = cur();
      switch (tk.t) {
        case Token::T::Eof:
          // Inside an open block, end of input lists the tags awaited, e.g. "expected `elif` or
          // `else` or `endif`".
          if (ends.size() != 0) {
            std::string list;
            for (auto e : ends) list += (list.empty() ? "" : " or ") + fmt::format("`{}`", e);
            throw SyntaxFail{fmt::format("unexpected end of input, expected {}", list), tk.line};
          }
          return out;
        case Token::T::Data: {
          auto s = std::make_unique<Stmt>();
          s->k = Stmt::K::Text;
          s->line = tk.line;
          s->text = tk.text;
          out.push_back(std::move(s));
          ++i_;
          break;
        }
        case Token::T::VarStart: {
          ++i_;
          auto s = std::make_unique<Stmt>();
          s->k = Stmt::K::Emit;
          s->line = tk.line;
          s->expr = expression();
          if (cur().t != Token::T::VarEnd) unexpected("end of variable block");
          ++i_;
          out.push_back(std::move(s));
          break;
        }
        case Token::T::BlockStart: {
          ++i_;
          if (cur().t != Token::T::Name) unexpected("statement");
          std::string name = cur().text;
          for (auto e : ends) {
            if (name == e) {
              ++i_;
              end = name;
              return out;
            }
          }
          out.push_back(statement());
          break;
        }
        default:
          unexpected("template data");
      }
    }
  }

  // Nest counts each statement as one level, so statements nested 500 deep fail with a syntax
  // error.
  std::unique_ptr<Stmt> statement() {
    Nest nest(*this);
    const Token& tk = next();
    auto s = std::make_unique<Stmt>();
    s->line = tk.line;
    if (tk.text == "if") {
      // Each branch pairs a condition with its body; the `else` branch has a null condition and is
      // always last.
      s->k = Stmt::K::If;
      ExprPtr cond = expression();
      for (;;) {
        expect_block_end();
        std::string end;
        Body b = body({"elif", "else", "endif"}, end);
        s->branches.emplace_back(std::move(cond), std::move(b));
        if (end == "endif") break;
        if (end == "else") {
          expect_block_end();
          Body eb = body({"endif"}, end);
          s->branches.emplace_back(nullptr, std::move(eb));
          break;
        }
        // After `elif` comes its condition; the next turn reads its `%}` and body.
        cond = expression();
      }
      expect_block_end();
      return s;
    }
    if (tk.text == "for") {
      s->k = Stmt::K::For;
      s->targets.push_back(expect_name("identifier"));
      while (is_op(",")) {
        ++i_;
        s->targets.push_back(expect_name("identifier"));
      }
      if (!is_name("in")) unexpected("`in`");
      ++i_;
      // The iterable and the loop filter are or_expr, not full expressions, so an `if` after the
      // iterable starts the filter rather than a conditional expression.
      s->expr = or_expr();
      if (is_name("if")) {
        ++i_;
        s->filter = or_expr();
      }
      expect_block_end();
      std::string end;
      // The optional `else` body is stored apart and must itself be closed by `endfor`.
      s->body = body({"else", "endfor"}, end);
      if (end == "else") {
        expect_block_end();
        s->else_body = body({"endfor"}, end);
      }
      expect_block_end();
      return s;
    }
    if (tk.text == "set") {
      s->k = Stmt::K::Set;
      // `set` takes one name only; `{% set a, b = ... %}` fails at the comma.
      s->targets.push_back(expect_name("identifier"));
      expect_op("=");
      s->expr = expression();
      expect_block_end();
      return s;
    }
    // Any other tag name lands here, including end tags such as `endfor` that appear outside their
    // block.
    throw SyntaxFail{fmt::format("unknown statement {}", tk.text), tk.line};
  }

  ExprPtr make(Expr::K k, std::size_t line) {
    auto e = std::make_unique<Expr>();
    e->k = k;
    e->line = line;
    return e;
  }

  // For `x if c else y` the condition is an or_expr and the else part a full expression, so `a if
  // p else b if q else c` nests to the right; without `else` the third kid is null.
  ExprPtr expression() {
    std::size_t line = cur().line;
    ExprPtr value = or_expr();
    if (is_name("if")) {
      ++i_;
      auto e = make(Expr::K::Cond, line);
      e->kids.push_back(std::move(value));
      e->kids.push_back(or_expr());
      if (is_name("else")) {
        ++i_;
        e->kids.push_back(expression());
      } else {
        e->kids.push_back(nullptr);
      }
      return e;
    }
    return value;
  }

  // `or` chains, like `and` chains below, are left-deep: `a or b or c` is Or(Or(a, b), c), and
  // Chain counts each operator against the depth limit.
  ExprPtr or_expr() {
    ExprPtr left = and_expr();
    Chain chain(*this);
    while (is_name("or")) {
      chain.step();
      std::size_t line = next().line;
      auto e = make(Expr::K::Or, line);
      e->kids.push_back(std::move(left));
      e->kids.push_back(and_expr());
      left = std::move(e);
    }
    return left;
  }

  ExprPtr and_expr() {
    ExprPtr left = not_expr();
    Chain chain(*this);
    while (is_name("and")) {
      chain.step();
      std::size_t line = next().line;
      auto e = make(Expr::K::And, line);
      e->kids.push_back(std::move(left));
      e->kids.push_back(not_expr());
      left = std::move(e);
    }
    return left;
  }

  // Recursion lets `not not x` stack; `not` binds looser than comparisons, so `not a == b` negates
  // the whole comparison.
  ExprPtr not_expr() {
    Nest nest(*this);
    if (is_name("not")) {
      std::size_t line = next().line;
      auto e = make(Expr::K::Unary, line);
      e->op = "not";
      e->kids.push_back(not_expr());
      return e;
    }
    return compare();
  }

  // Comparisons chain as one node: `a < b <= c` gives kids [a, b, c] and ops ["<", "<="]. A single
  // operand without an operator comes back unchanged.
  ExprPtr compare() {
    ExprPtr left = math1();
    ExprPtr chain;
    for (;;) {
      std::string op;
      std::size_t line = cur().line;
      if (cur().t == Token::T::Op &&
          (cur().text == "==" || cur().text == "!=" || cur().text == "<" || cur().text == "<=" ||
           cur().text == ">" || cur().text == ">=")) {
        op = next().text;
      } else if (is_name("in")) {
        ++i_;
        op = "in";
      } else if (is_name("not") && t_[i_ + 1].t == Token::T::Name && t_[i_ + 1].text == "in") {
        i_ += 2;
        op = "not in";
      } else {
        return chain ? std::move(chain) : std::move(left);
      }
      if (!chain) {
        chain = make(Expr::K::Compare, line);
        chain->kids.push_back(std::move(left));
      }
      chain->ops.push_back(op);
      chain->kids.push_back(math1());
    }
  }

  // One left-associative level: `a - b - c` becomes Binary(-, Binary(-, a, b), c). The ladder
  // below puts `+ -` loosest, then `~`, then `* / // %`, then `**`, so `a + b ~ c` is a + (b ~ c)
  // and `2 ** 3 ** 2` is (2 ** 3) ** 2.
  ExprPtr binary_level(ExprPtr (Parser::*sub)(), std::initializer_list<std::string_view> ops) {
    ExprPtr left = (this->*sub)();
    Chain chain(*this);
    for (;;) {
      bool hit = false;
      for (auto op : ops) {
        if (is_op(op)) {
          chain.step();
          std::size_t line = next().line;
          auto e = make(Expr::K::Binary, line);
          e->op = std::string(op);
          e->kids.push_back(std::move(left));
          e->kids.push_back((this->*sub)());
          left = std::move(e);
          hit = true;
          break;
        }
      }
      if (!hit) return left;
    }
  }

  ExprPtr math1() { return binary_level(&Parser::concat, {"+", "-"}); }
  ExprPtr concat() { return binary_level(&Parser::math2, {"~"}); }
  ExprPtr math2() { return binary_level(&Parser::pow, {"*", "/", "//", "%"}); }
  ExprPtr pow() { return binary_level(&Parser::unary_filtered, {"**"}); }

  // Filters and tests bind tighter than every binary operator but apply after a unary sign: `-x |
  // abs` filters `-x`, and `-2 ** 2` squares -2.
  ExprPtr unary_filtered() { return filters(unary()); }

  ExprPtr unary() {
    Nest nest(*this);
    if (is_op("-") || is_op("+")) {
      const Token& tk = next();
      auto e = make(Expr::K::Unary, tk.line);
      e->op = tk.text;
      e->kids.push_back(unary());
      return e;
    }
    return postfix(primary());
  }

  // Positional arguments come first, then `name=value` ones; a positional after a keyword fails. A
  // trailing comma is allowed, as in `f(a,)`.
  std::vector<Arg> call_args() {
    std::vector<Arg> args;
    expect_op("(");
    bool keyword_seen = false;
    while (!is_op(")")) {
      Arg a;
      // Spotting a keyword peeks at the `=` after the Name; Eof stays last, so the peek stays in
      // the vector.
      if (cur().t == Token::T::Name && t_[i_ + 1].t == Token::T::Op && t_[i_ + 1].text == "=") {
        a.keyword = next().text;
        ++i_;
        keyword_seen = true;
      } else if (keyword_seen) {
        throw SyntaxFail{"non-keyword argument after keyword argument", cur().line};
      }
      a.value = expression();
      args.push_back(std::move(a));
      if (!is_op(",")) break;
      ++i_;
    }
    expect_op(")");
    return args;
  }

  // Applies `| name(args)` and `is [not] test args` left to right, so `x | lower is string` tests
  // the filtered value. Unknown filter and test names fail here, when the template is added.
  ExprPtr filters(ExprPtr subject) {
    Chain chain(*this);
    for (;;) {
      chain.step();
      if (is_op("|")) {
        std::size_t line = next().line;
        auto e = make(Expr::K::Filter, line);
        e->name = expect_name("identifier");
        if (!is_known_filter(e->name)) {
          throw SyntaxFail{fmt::format("filter {} is unknown", e->name), line, ErrorKind::UnknownFilter};
        }
        e->kids.push_back(std::move(subject));
        if (is_op("(")) e->args = call_args();
        subject = std::move(e);
      } else if (is_name("is")) {
        std::size_t line = next().line;
        auto e = make(Expr::K::Test, line);
        if (is_name("not")) {
          ++i_;
          e->negated = true;
        }
        // Comparison operators are accepted as test names as well, as in `x is >= 3`.
        if (cur().t == Token::T::Name) {
          e->name = next().text;
        } else if (cur().t == Token::T::Op &&
                   (cur().text == "==" || cur().text == "!=" || cur().text == "<" || cur().text == "<=" ||
                    cur().text == ">" || cur().text == ">=")) {
          e->name = next().text;
        } else {
          unexpected("test name");
        }
        if (!is_known_test(e->name)) throw SyntaxFail{fmt::format("test {} is unknown", e->name), line, ErrorKind::UnknownTest};
        e->kids.push_back(std::move(subject));
        if (is_op("(")) {
          e->args = call_args();
        } else if (starts_operand()) {
          Arg a;
          a.value = unary();
          e->args.push_back(std::move(a));
        }
        subject = std::move(e);
      } else {
        return subject;
      }
    }
  }

  // Whether the current token can begin a bare test argument: a literal, a non-keyword name, an
  // opening bracket or a minus sign.
  bool starts_operand() const {
    const Token& t = cur();
    if (t.t == Token::T::String || t.t == Token::T::Int || t.t == Token::T::Float) return true;
    if (t.t == Token::T::Name)
      return t.text != "and" && t.text != "or" && t.text != "if" && t.text != "else" && t.text != "in" &&
             t.text != "is" && t.text != "not";
    if (t.t == Token::T::Op) return t.text == "(" || t.text == "[" || t.text == "{" || t.text == "-";
    return false;
  }

  // Applies `.name`, `.N`, `.method(args)` and `[...]` lookups left to right; each turn adds one
  // level to the depth count.
  ExprPtr postfix(ExprPtr subject) {
    Chain chain(*this);
    for (;;) {
      chain.step();
      if (is_op(".")) {
        std::size_t line = next().line;
        // An integer after the dot reads as an index: `items.0` builds the same GetItem as
        // `items[0]`.
        if (cur().t == Token::T::Int) {
          auto e = make(Expr::K::GetItem, line);
          e->kids.push_back(std::move(subject));
          auto idx = make(Expr::K::Const, line);
          idx->value = next().num;
          e->kids.push_back(std::move(idx));
          subject = std::move(e);
          continue;
        }
        std::string name = expect_name("identifier");
        if (is_op("(")) {
          auto e = make(Expr::K::Method, line);
          e->name = name;
          e->kids.push_back(std::move(subject));
          e->args = call_args();
          // Only the map methods items, keys, values and get may be called; the check runs after
          // the arguments are parsed, so a syntax error inside them is reported first.
          if (e->name != "items" && e->name != "keys" && e->name != "values" && e->name != "get")
            throw SyntaxFail{fmt::format("{} is unknown", e->name), line, ErrorKind::UnknownFunction};
          subject = std::move(e);
          continue;
        }
        auto e = make(Expr::K::GetAttr, line);
        e->name = std::move(name);
        e->kids.push_back(std::move(subject));
        subject = std::move(e);
      } else if (is_op("[")) {
        std::size_t line = next().line;
        // Slots for start, stop and step: each `:` moves to the next slot and a third one fails;
        // two expressions in one slot, as in `[a b]`, fail as well.
        ExprPtr parts[3];
        bool slice = false;
        int idx = 0;
        while (true) {
          if (is_op(":")) {
            slice = true;
            ++i_;
            if (++idx > 2) unexpected("`]`");
            continue;
          }
          if (is_op("]")) break;
          if (parts[idx]) unexpected("`]`");
          parts[idx] = expression();
        }
        ++i_;
        // `[]` fails, while `[:]` is a slice with every part null.
        if (!slice && !parts[0]) throw SyntaxFail{"empty subscript", line};
        auto e = make(slice ? Expr::K::Slice : Expr::K::GetItem, line);
        e->kids.push_back(std::move(subject));
        if (slice) {
          // A slice node always has four kids: the subject, then start, stop and step, null where
          // omitted; `s[::2]` has null start and stop.
          for (auto& p : parts) e->kids.push_back(std::move(p));
        } else {
          e->kids.push_back(std::move(parts[0]));
        }
        subject = std::move(e);
      } else if (is_op("(")) {
        // Only bare names and `.method` may be called; `x[0](1)` or `(f)(x)` stop here.
        throw SyntaxFail{"value is not callable", cur().line};
      } else {
        return subject;
      }
    }
  }

  // Builds a leaf or bracketed node from the current token; any other token fails as "expected
  // expression".
  ExprPtr primary() {
    const Token& tk = cur();
    switch (tk.t) {
      case Token::T::String: {
        auto e = make(Expr::K::Const, tk.line);
        std::string s;
        while (cur().t == Token::T::String) s += next().text;  // adjacent literals join
        e->value = Value(std::move(s));
        return e;
      }
      case Token::T::Int:
      case Token::T::Float: {
        auto e = make(Expr::K::Const, tk.line);
        e->value = next().num;
        return e;
      }
      case Token::T::Name: {
        std::string n = next().text;
        // The node starts as a Const and becomes a Call or Var below unless the name is a literal
        // keyword; true, false and none are accepted in lower case or capitalised.
        auto e = make(Expr::K::Const, tk.line);
        if (n == "true" || n == "True") e->value = Value(true);
        else if (n == "false" || n == "False") e->value = Value(false);
        else if (n == "none" || n == "None") e->value = Value::none();
        else if (is_op("(")) {
          // A global function must be known when the template is added; otherwise the
          // UnknownFunction kind is reported.
          if (!is_known_function(n)) throw SyntaxFail{fmt::format("{} is unknown", n), tk.line, ErrorKind::UnknownFunction};
          e->k = Expr::K::Call;
          e->name = n;
          e->args = call_args();
        } else {
          e->k = Expr::K::Var;
          e->name = n;
        }
        return e;
      }
      case Token::T::Op:
        // Parentheses: `()` is an empty List, `(x)` only groups, and a comma makes a List, so
        // `(x,)` and `(a, b)` are tuples held as Lists.
        if (tk.text == "(") {
          ++i_;
          if (is_op(")")) {
            ++i_;
            auto e = make(Expr::K::List, tk.line);
            return e;
          }
          ExprPtr first = expression();
          if (is_op(",")) {
            auto e = make(Expr::K::List, tk.line);
            e->kids.push_back(std::move(first));
            while (is_op(",")) {
              ++i_;
              if (is_op(")")) break;
              e->kids.push_back(expression());
            }
            expect_op(")");
            return e;
          }
          expect_op(")");
          return first;
        }
        if (tk.text == "[") {
          ++i_;
          auto e = make(Expr::K::List, tk.line);
          while (!is_op("]")) {
            e->kids.push_back(expression());
            if (!is_op(",")) break;
            ++i_;
          }
          expect_op("]");
          return e;
        }
        // Map kids alternate key and value: `{'a': 1}` gives kids ['a', 1]; a trailing comma is
        // allowed, as in lists.
        if (tk.text == "{") {
          ++i_;
          auto e = make(Expr::K::Map, tk.line);
          while (!is_op("}")) {
            e->kids.push_back(expression());
            expect_op(":");
            e->kids.push_back(expression());
            if (!is_op(",")) break;
            ++i_;
          }
          expect_op("}");
          return e;
        }
        break;
      default:
        break;
    }
    // unexpected is [[noreturn]], so no value is needed after it.
    unexpected("expression");
  }

  // Counts the operators of a left-deep chain (a + b + c ...) as nesting too: rendering recurses
  // through them.
  struct Chain {
    explicit Chain(Parser& p) : p_(p) {}
    // Adds one level per operator; the destructor gives them all back at once when the level's
    // method returns or throws.
    void step() {
      ++n_;
      if (++p_.depth_ > kMaxDepth) throw SyntaxFail{"template nested too deeply", p_.cur().line};
    }
    ~Chain() { p_.depth_ -= n_; }
    Parser& p_;
    int n_ = 0;
  };

  struct Nest {
    // Holds one level for the lifetime of a recursive call of unary, not_expr or statement;
    // entering level 501 throws.
    Nest(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxDepth) throw SyntaxFail{"template nested too deeply", p_.cur().line};
    }
    ~Nest() { --p_.depth_; }
    Parser& p_;
  };

  std::vector<Token> t_;
  std::size_t i_ = 0;
  // Current nesting, raised by Nest and Chain and checked against kMaxDepth.
  int depth_ = 0;
};

}  // namespace

// Compiles `source` into `out.body`; `out.name` must already be set, since a failure's Error takes
// its name from it. On failure `out.body` is left as it was.
std::expected<void, Error> parse_template(std::string_view source, CompiledTemplate& out) {
  // One final line break (LF or CR LF) is not part of the output.
  if (source.ends_with("\r\n")) source.remove_suffix(2);
  else if (source.ends_with('\n')) source.remove_suffix(1);
  try {
    Lexer lx(source);
    Parser p(lx.run());
    out.body = p.parse();
    return {};
  } catch (const SyntaxFail& f) {
    // Both lexer and parser failures end here; the Error keeps SyntaxFail's kind and line.
    return std::unexpected(Error{f.kind, f.detail, out.name, f.line});
  }
}

}  // namespace kelo::tmpl
