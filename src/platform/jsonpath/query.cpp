/*
 * Parses a JSONPath query text into segments and selectors, with filter expressions held as an
 * Expr tree, then evaluates that tree against a JSON document. Parser is a recursive-descent
 * parser that throws Fail internally and turns it into a ParseError carrying a byte position.
 * Query::parse wraps the resulting QueryNode in a shared pointer. Query::select calls run_query
 * from the root; run_query turns the current node list into the next one, segment by segment, and
 * filters call back into eval_logical, eval_value and eval_cmp for each candidate child. One Work
 * counter per select call counts every node taken in, filter queries included, and evaluation is
 * abandoned once it passes kMaxNodes.
 */
#include "platform/jsonpath/query.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/json/write.hpp"
#include "platform/jsonpath/iregexp.hpp"
#include "platform/text/utf8.hpp"

namespace kelo::jsonpath {

namespace {
// integer() rejects index and slice integers beyond plus or minus this bound; number literals in
// filters are not held to it.
constexpr std::int64_t kMaxSafe = 9007199254740991;  // 2^53 - 1, the RFC's integer range
// depth_ counts each active basic() call plus each link of an && or || chain, so parentheses, '!'
// and long chains all use it up.
constexpr int kMaxDepth = 64;  // nesting of filter expressions; deeper fails instead of exhausting the stack
struct Expr;
}  // namespace

// One selector of a segment; kind decides which fields matter: name for Name, index for Index,
// start/end/step for Slice, filter for Filter, and none for Wildcard.
struct Selector {
  enum class Kind { Name, Wildcard, Index, Slice, Filter } kind;
  std::string name;
  std::int64_t index = 0;
  // An absent start or end takes its default from the sign of the step in apply_selector: 0 and
  // len for a positive step, len-1 and -len-1 for a negative one.
  std::optional<std::int64_t> start, end;
  // A step of zero selects nothing.
  std::int64_t step = 1;
  // Shared and const, so copies of a selector share one filter tree.
  std::shared_ptr<const Expr> filter;
};

// descendant is set for '..', whose selectors apply to each input node and to everything beneath
// it; only bracket lists give more than one selector.
struct Segment {
  bool descendant = false;
  std::vector<Selector> selectors;
};

struct QueryNode {
  bool relative = false;  // '@' instead of '$'
  std::vector<Segment> segments;

  // True when every segment is a plain segment holding exactly one Name or Index selector, so the
  // query yields at most one node: @.a[0] is singular, while @.a[*] and @..a are not. A bare @ or
  // $ has no segments and is singular.
  bool singular() const {
    for (const auto& s : segments) {
      if (s.descendant || s.selectors.size() != 1) return false;
      auto k = s.selectors[0].kind;
      if (k != Selector::Kind::Name && k != Selector::Kind::Index) return false;
    }
    return true;
  }
};

namespace {

// Declared types of function arguments and results: Value is one JSON value or Nothing, Logical is
// true or false, Nodes is a node list.
enum class Type { Value, Logical, Nodes };
enum class Fn { Length, Count, Match, Search, Value };

// k decides the fields in use: kids for Or and And (two), Not (one), Cmp (two) and Func (its
// arguments); op for Cmp; literal for Literal; query for Query; fn for Func.
struct Expr {
  enum class K { Or, And, Not, Cmp, Literal, Query, Func } k;
  std::vector<std::unique_ptr<Expr>> kids;
  std::string op;
  json::Value literal;
  QueryNode query;
  Fn fn = Fn::Length;
  std::optional<IRegexp> re;  // match/search with a literal pattern
  // Set when the second argument of match or search is a literal; re is then empty if that literal
  // is not a string or not a valid I-Regexp, and the function is false for every node.
  bool re_literal = false;
};

// ---- parsing ----

struct Fail {
  std::string message;
  // Byte offset reported in the error; for fail_at it is the start of the offending construct
  // rather than the current position.
  std::size_t pos;
};

class Parser {
public:
  explicit Parser(std::string_view t) : t_(t) {}

  // The text must begin with '$' and be consumed entirely by segments(). Because segments() gives
  // back trailing blanks, whitespace after the last segment is reported as an unexpected
  // character. Every Fail thrown anywhere below is caught here and gets "at position N" appended.
  std::expected<QueryNode, ParseError> run() {
    try {
      if (t_.empty() || t_[0] != '$') fail("query must begin with '$'");
      ++pos_;
      QueryNode q;
      segments(q);
      if (pos_ != t_.size()) fail(fmt::format("unexpected character '{}'", shown(pos_)));
      return q;
    } catch (const Fail& f) {
      return std::unexpected(ParseError{fmt::format("{} at position {}", f.message, f.pos), f.pos});
    }
  }

private:
  // fail reports the current position; fail_at reports a given one, so a message can point at the
  // start of a number or name.
  [[noreturn]] void fail(std::string msg) const { throw Fail{std::move(msg), pos_}; }
  [[noreturn]] void fail_at(std::string msg, std::size_t p) const { throw Fail{std::move(msg), p}; }
  bool at_end() const { return pos_ >= t_.size(); }
  // Reads past the end return '\0', so character tests need no separate bounds check.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < t_.size() ? t_[pos_ + ahead] : '\0'; }
  // Returns the whole UTF-8 character at p for error messages, so a multi-byte character is never
  // split.
  std::string shown(std::size_t p) const {
    if (p >= t_.size()) return "end of input";
    std::size_t q = p;
    text::decode_utf8(t_, q);
    return std::string(t_.substr(p, q - p));
  }
  // Only space, tab, LF and CR count as blanks.
  void blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }
  void expect(char c, std::string_view what) {
    if (peek() != c) {
      if (at_end()) fail(fmt::format("expected {} but the query ended", what));
      fail(fmt::format("expected {} but found '{}'", what, shown(pos_)));
    }
    ++pos_;
  }

  // Accepts ASCII letters, '_', and every code point from 0x80 up except the surrogates 0xD800 to
  // 0xDFFF; digits are allowed only after the first character.
  static bool name_first(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 0x80 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0x10FFFF);
  }

  // After a segment-introducing position: zero or more segments (blanks allowed before each).
  void segments(QueryNode& q) {
    for (;;) {
      // Blanks are consumed only if a segment follows, so whitespace before ')', ',' or an
      // operator is left for the caller.
      std::size_t save = pos_;
      blanks();
      // '.' and '..' both begin with '.', and segment() tells them apart.
      if (peek() == '[' || (peek() == '.')) {
        q.segments.push_back(segment());
      } else {
        pos_ = save;
        return;
      }
    }
  }

  Segment segment() {
    Segment s;
    if (peek() == '[') {
      s.selectors = bracketed();
      return s;
    }
    // No blanks are allowed after '.', so ". a" fails in shorthand(). After '..', a '[' gives a
    // bracketed descendant segment; otherwise '*' or a name follows.
    ++pos_;  // '.'
    if (peek() == '.') {
      ++pos_;
      s.descendant = true;
      if (peek() == '[') {
        s.selectors = bracketed();
        return s;
      }
    }
    if (peek() == '*') {
      ++pos_;
      s.selectors.push_back(Selector{Selector::Kind::Wildcard, {}, 0, {}, {}, 1, nullptr});
      return s;
    }
    s.selectors.push_back(Selector{Selector::Kind::Name, shorthand(), 0, {}, {}, 1, nullptr});
    return s;
  }

  // Reads a dot-notation member name as raw bytes, without escapes, stopping at the first
  // character that is neither a name character nor a digit. For ".a1-b" it returns "a1" and leaves
  // "-b", which run() then rejects.
  std::string shorthand() {
    std::size_t start = pos_;
    if (at_end()) fail("expected a member name but the query ended");
    // A zero sequence length is taken as invalid UTF-8 and checked before decoding.
    if (!text::utf8_sequence_length(t_, pos_)) fail("invalid UTF-8");
    std::size_t p = pos_;
    char32_t c = text::decode_utf8(t_, p);
    if (!name_first(c)) fail(fmt::format("expected a member name but found '{}'", shown(pos_)));
    pos_ = p;
    while (!at_end()) {
      if (!text::utf8_sequence_length(t_, pos_)) fail("invalid UTF-8");
      p = pos_;
      c = text::decode_utf8(t_, p);
      if (!name_first(c) && !(c >= '0' && c <= '9')) break;
      pos_ = p;
    }
    return std::string(t_.substr(start, pos_ - start));
  }

  // Comma-separated selectors, with blanks allowed around each; "[]" fails in selector() because
  // ']' starts no selector.
  std::vector<Selector> bracketed() {
    ++pos_;  // '['
    std::vector<Selector> out;
    for (;;) {
      blanks();
      out.push_back(selector());
      blanks();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      expect(']', "',' or ']'");
      return out;
    }
  }

  Selector selector() {
    char c = peek();
    // Either quote style gives a Name selector whose escapes are already decoded.
    if (c == '\'' || c == '"') return Selector{Selector::Kind::Name, string_literal(), 0, {}, {}, 1, nullptr};
    if (c == '*') {
      ++pos_;
      return Selector{Selector::Kind::Wildcard, {}, 0, {}, {}, 1, nullptr};
    }
    if (c == '?') {
      // The whole logical expression after '?' becomes the filter.
      ++pos_;
      blanks();
      auto e = logical_or();
      return Selector{Selector::Kind::Filter, {}, 0, {}, {}, 1, std::shared_ptr<const Expr>(std::move(e))};
    }
    // A leading ':' means a slice without a start. "1:5:2" gives start 1, end 5, step 2; "::-1"
    // leaves start and end absent with step -1; "-1" alone is Index -1.
    if (c == ':' || c == '-' || (c >= '0' && c <= '9')) {
      std::optional<std::int64_t> first;
      if (c != ':') first = integer();
      blanks();
      if (peek() != ':') {
        if (!first) fail("expected an index");
        return Selector{Selector::Kind::Index, {}, *first, {}, {}, 1, nullptr};
      }
      ++pos_;
      Selector s{Selector::Kind::Slice, {}, 0, first, {}, 1, nullptr};
      blanks();
      if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
        s.end = integer();
        blanks();
      }
      if (peek() == ':') {
        ++pos_;
        blanks();
        // The step is optional even after the second colon, so "1:5:" keeps step 1.
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) s.step = integer();
      }
      return s;
    }
    if (at_end()) fail("expected a selector but the query ended");
    // fail is [[noreturn]], so no return statement is needed after it.
    fail(fmt::format("expected a selector but found '{}'", shown(pos_)));
  }

  // Rejects "-0" and leading zeros, reporting at the integer's start. from_chars fails on int64
  // overflow, and anything beyond the safe bound is rejected too: 9007199254740992 is out of
  // range, 9007199254740991 is accepted.
  std::int64_t integer() {
    std::size_t start = pos_;
    bool neg = peek() == '-';
    if (neg) ++pos_;
    if (!(peek() >= '0' && peek() <= '9')) fail("expected a digit");
    if (peek() == '0' && (neg || (peek(1) >= '0' && peek(1) <= '9')))
      fail_at(neg ? "'-0' is not a valid integer" : "integers cannot have leading zeros", start);
    while (peek() >= '0' && peek() <= '9') ++pos_;
    std::string_view digits = t_.substr(start, pos_ - start);
    std::int64_t v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (r.ec != std::errc() || v > kMaxSafe || v < -kMaxSafe) fail_at("integer out of range", start);
    return v;
  }

  // q is the opening quote. The other quote style may appear unescaped, and only the same quote
  // may be escaped, so \' inside "..." is an invalid escape. Raw bytes below 0x20 are rejected,
  // and other bytes are copied one validated UTF-8 sequence at a time.
  std::string string_literal() {
    char q = t_[pos_++];
    std::string out;
    for (;;) {
      if (at_end()) fail("unterminated string literal");
      unsigned char c = static_cast<unsigned char>(t_[pos_]);
      if (c == static_cast<unsigned char>(q)) {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("control character in string literal");
      if (c == '\\') {
        ++pos_;
        char e = peek();
        // At the end of input e is '\0', which falls to default and fails; --pos_ makes the error
        // point at the escape character.
        ++pos_;
        switch (e) {
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case '/': out.push_back('/'); break;
          case '\\': out.push_back('\\'); break;
          case 'u': text::append_utf8(out, unicode_escape()); break;
          default:
            if (e == q) {
              out.push_back(q);
              break;
            }
            --pos_;
            fail("invalid escape in string literal");
        }
        continue;
      }
      std::size_t n = text::utf8_sequence_length(t_, pos_);
      if (!n) fail("invalid UTF-8");
      out.append(t_.substr(pos_, n));
      pos_ += n;
    }
  }

  // Four hex digits of either case, most significant first: "00e9" gives 0xE9. It fails at the
  // first non-hex character, including the end of input.
  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = peek();
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else fail("invalid \\u escape");
      v = v * 16 + static_cast<std::uint32_t>(d);
      ++pos_;
    }
    return v;
  }

  char32_t unicode_escape() {
    std::uint32_t hi = hex4();
    if (hi >= 0xDC00 && hi <= 0xDFFF) fail("lone low surrogate in \\u escape");
    if (hi >= 0xD800 && hi <= 0xDBFF) {
      if (peek() != '\\' || peek(1) != 'u') fail("high surrogate without a low surrogate");
      pos_ += 2;
      std::uint32_t lo = hex4();
      if (lo < 0xDC00 || lo > 0xDFFF) fail("high surrogate without a low surrogate");
      return static_cast<char32_t>(0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
    }
    return static_cast<char32_t>(hi);
  }

  // ---- filter expressions ----

  static Type type_of(const Expr& e) {
    switch (e.k) {
      case Expr::K::Literal: return Type::Value;
      case Expr::K::Query: return Type::Nodes;
      case Expr::K::Func: return (e.fn == Fn::Match || e.fn == Fn::Search) ? Type::Logical : Type::Value;
      default: return Type::Logical;
    }
  }

  // Left-associative, so a || b || c becomes Or(Or(a, b), c). Each link adds one to depth_ because
  // the left-deep tree nests that deeply during evaluation.
  std::unique_ptr<Expr> logical_or() {
    auto left = logical_and();
    int chained = 0;  // a left-deep chain nests as deeply as its length
    // The guard takes back every link this call added when the function returns or throws.
    struct Leave {
      int& d;
      int& n;
      ~Leave() { d -= n; }
    } leave{depth_, chained};
    for (;;) {
      // With no "||" ahead, the skipped blanks are given back.
      std::size_t save = pos_;
      blanks();
      if (peek() == '|' && peek(1) == '|') {
        if (++chained, ++depth_ > kMaxDepth) fail("filter nested too deeply");
        pos_ += 2;
        blanks();
        auto e = std::make_unique<Expr>(Expr{Expr::K::Or, {}, {}, {}, {}, {}, {}, false});
        e->kids.push_back(std::move(left));
        e->kids.push_back(logical_and());
        left = std::move(e);
      } else {
        pos_ = save;
        return left;
      }
    }
  }

  // Works like logical_or, one level lower: && binds tighter than ||.
  std::unique_ptr<Expr> logical_and() {
    auto left = basic();
    int chained = 0;  // a left-deep chain nests as deeply as its length
    struct Leave {
      int& d;
      int& n;
      ~Leave() { d -= n; }
    } leave{depth_, chained};
    for (;;) {
      std::size_t save = pos_;
      blanks();
      if (peek() == '&' && peek(1) == '&') {
        if (++chained, ++depth_ > kMaxDepth) fail("filter nested too deeply");
        pos_ += 2;
        blanks();
        auto e = std::make_unique<Expr>(Expr{Expr::K::And, {}, {}, {}, {}, {}, {}, false});
        e->kids.push_back(std::move(left));
        e->kids.push_back(basic());
        left = std::move(e);
      } else {
        pos_ = save;
        return left;
      }
    }
  }

  // Parses a negation, a parenthesised expression, a comparison or a test. Each call costs one
  // depth level, so "((@.a))" uses three.
  std::unique_ptr<Expr> basic() {
    if (++depth_ > kMaxDepth) fail("filter nested too deeply");
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth_};
    if (peek() == '!') {
      ++pos_;
      blanks();
      std::size_t at = pos_;
      // Without parentheses, '!' takes only one operand, so "!@.a == 1" negates @.a and then fails
      // on "==" with "expected ',' or ']'".
      auto inner = peek() == '(' ? paren() : test_operand();
      // !length(@) and !'x' are rejected; a query or a match/search call may be negated.
      if (inner->k == Expr::K::Literal || (inner->k == Expr::K::Func && type_of(*inner) == Type::Value))
        fail_at("this expression has no truth value", at);
      auto e = std::make_unique<Expr>(Expr{Expr::K::Not, {}, {}, {}, {}, {}, {}, false});
      e->kids.push_back(std::move(inner));
      return e;
    }
    if (peek() == '(') return paren();
    std::size_t at = pos_;
    auto left = comparable_or_test();
    std::size_t save = pos_;
    blanks();
    std::string op;
    // Two-character operators are tried first, so "<=" is not read as "<". A lone '=' or '!' is no
    // operator.
    char c = peek(), d = peek(1);
    if ((c == '=' || c == '!' || c == '<' || c == '>') && d == '=') op = {c, d};
    else if (c == '<' || c == '>') op = {c};
    // No operator follows, so this is a test, and the blanks are given back.
    if (op.empty()) {
      pos_ = save;
      // A test: a query, or a function whose result is logical.
      if (left->k == Expr::K::Literal) fail_at("a literal must be compared", at);
      if (left->k == Expr::K::Func && type_of(*left) == Type::Value)
        fail_at("function result must be compared", at);
      return left;
    }
    pos_ += op.size();
    blanks();
    // The left side is checked before the right is parsed; each side must be a literal, a singular
    // query or a value-typed function.
    check_comparable(*left, at);
    std::size_t at2 = pos_;
    auto right = comparable_or_test();
    check_comparable(*right, at2);
    auto e = std::make_unique<Expr>(Expr{Expr::K::Cmp, {}, op, {}, {}, {}, {}, false});
    e->kids.push_back(std::move(left));
    e->kids.push_back(std::move(right));
    return e;
  }

  void check_comparable(const Expr& e, std::size_t at) const {
    if (e.k == Expr::K::Query && !e.query.singular()) fail_at("a compared query must be singular", at);
    if (e.k == Expr::K::Func && type_of(e) != Type::Value) fail_at("function result cannot be compared", at);
  }

  // Consumes '(' and then a full || expression.
  std::unique_ptr<Expr> paren() {
    ++pos_;
    blanks();
    auto e = logical_or();
    blanks();
    expect(')', "')'");
    return e;
  }

  std::unique_ptr<Expr> test_operand() {
    std::size_t at = pos_;
    auto e = comparable_or_test();
    // Value-typed functions pass here; basic() rejects them after the call.
    if (e->k == Expr::K::Literal) fail_at("a literal has no truth value", at);
    return e;
  }

  // A literal, a query or a function call.
  std::unique_ptr<Expr> comparable_or_test() {
    // A '@' or '$' starts a query whose segments may be empty, so a bare "@" is a query of the
    // current node.
    char c = peek();
    if (c == '@' || c == '$') {
      ++pos_;
      auto e = std::make_unique<Expr>(Expr{Expr::K::Query, {}, {}, {}, {}, {}, {}, false});
      e->query.relative = c == '@';
      segments(e->query);
      return e;
    }
    if (c == '\'' || c == '"') {
      auto e = std::make_unique<Expr>(Expr{Expr::K::Literal, {}, {}, {}, {}, {}, {}, false});
      e->literal = json::Value(string_literal());
      return e;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    // A word of lowercase letters, digits and '_' must be followed at once by '(' to be a function
    // call, so "length (" fails as an unknown name. Otherwise the word must be true, false or
    // null.
    if (c >= 'a' && c <= 'z') {
      std::size_t start = pos_;
      while ((peek() >= 'a' && peek() <= 'z') || (peek() >= '0' && peek() <= '9') || peek() == '_') ++pos_;
      std::string_view word = t_.substr(start, pos_ - start);
      if (peek() == '(') return function(word, start);
      auto e = std::make_unique<Expr>(Expr{Expr::K::Literal, {}, {}, {}, {}, {}, {}, false});
      if (word == "true") e->literal = json::Value(true);
      else if (word == "false") e->literal = json::Value(false);
      else if (word == "null") e->literal = json::Value();
      else fail_at(fmt::format("unknown name '{}'", word), start);
      return e;
    }
    if (at_end()) fail("expected an expression but the query ended");
    fail(fmt::format("expected an expression but found '{}'", shown(pos_)));
  }

  // JSON-style number grammar; unlike integer(), "-0" is accepted. Without a fraction or exponent,
  // negative values become i64 and others u64; 18446744073709551616 overflows u64 and becomes a
  // double. Values that are not finite after strtod, such as 1e400, are rejected.
  std::unique_ptr<Expr> number() {
    std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (!(peek() >= '0' && peek() <= '9')) fail("expected a digit");
    // After an optional '-', a '0' followed by a digit fails, so both "01" and "-01" are rejected.
    if (peek() == '0' && peek(1) >= '0' && peek(1) <= '9') fail("numbers cannot have leading zeros");
    while (peek() >= '0' && peek() <= '9') ++pos_;
    bool is_float = false;
    if (peek() == '.') {
      is_float = true;
      ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) fail("expected a fraction digit");
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) fail("expected an exponent digit");
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    std::string s(t_.substr(start, pos_ - start));
    auto e = std::make_unique<Expr>(Expr{Expr::K::Literal, {}, {}, {}, {}, {}, {}, false});
    if (!is_float) {
      if (s[0] == '-') {
        std::int64_t v;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (r.ec == std::errc()) e->literal = json::Value(v);
        else is_float = true;
      } else {
        std::uint64_t v;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (r.ec == std::errc()) e->literal = json::Value(v);
        else is_float = true;
      }
    }
    if (is_float) {
      double d = std::strtod(s.c_str(), nullptr);
      if (!std::isfinite(d)) fail_at("number out of range", start);
      e->literal = json::Value(d);
    }
    return e;
  }

  // Maps the name to fn and its declared parameter types, then parses the arguments. An argument
  // starting with '(' or '!' is a full logical expression. Otherwise a comparable is read first,
  // and if an operator follows, the parser rewinds to the argument's start and parses it again
  // with logical_or().
  std::unique_ptr<Expr> function(std::string_view name, std::size_t at) {
    Fn fn;
    std::vector<Type> params;
    if (name == "length") fn = Fn::Length, params = {Type::Value};
    else if (name == "count") fn = Fn::Count, params = {Type::Nodes};
    else if (name == "match") fn = Fn::Match, params = {Type::Value, Type::Value};
    else if (name == "search") fn = Fn::Search, params = {Type::Value, Type::Value};
    else if (name == "value") fn = Fn::Value, params = {Type::Nodes};
    else fail_at(fmt::format("unknown function '{}'", name), at);
    ++pos_;  // '('
    auto e = std::make_unique<Expr>(Expr{Expr::K::Func, {}, {}, {}, {}, fn, {}, false});
    blanks();
    if (peek() != ')') {
      for (;;) {
        std::size_t arg_at = pos_;
        std::unique_ptr<Expr> arg;
        if (peek() == '(' || peek() == '!') {
          arg = basic_logical_arg();
        } else {
          arg = comparable_or_test();
          // A logical expression may follow a query or function as an argument.
          std::size_t save = pos_;
          blanks();
          char c = peek(), d = peek(1);
          bool more = ((c == '=' || c == '!' || c == '<' || c == '>') && d == '=') || c == '<' || c == '>' ||
                      (c == '&' && d == '&') || (c == '|' && d == '|');
          pos_ = save;
          if (more) {
            pos_ = arg_at;
            arg = logical_or();
          }
        }
        // An extra argument fails before its type is checked, pointing at its start.
        if (e->kids.size() >= params.size()) fail_at(fmt::format("too many arguments to {}()", name), arg_at);
        check_arg(*arg, params[e->kids.size()], name, arg_at);
        e->kids.push_back(std::move(arg));
        blanks();
        if (peek() == ',') {
          ++pos_;
          blanks();
          continue;
        }
        break;
      }
    }
    expect(')', "')'");
    // The argument count is checked after ')', and the error points at the function name.
    if (e->kids.size() != params.size()) fail_at(fmt::format("{}() takes {} argument(s)", name, params.size()), at);
    // A literal pattern is compiled once, at parse time. A literal that is not a string, as in
    // match(@.a, 1), leaves re empty with re_literal set, so the call is false for every node.
    if ((fn == Fn::Match || fn == Fn::Search) && e->kids[1]->k == Expr::K::Literal) {
      e->re_literal = true;
      if (const std::string* s = e->kids[1]->literal.as_string()) e->re = IRegexp::compile(*s);
    }
    return e;
  }

  std::unique_ptr<Expr> basic_logical_arg() { return logical_or(); }

  // Value parameters accept value-typed expressions or singular queries; Nodes parameters accept
  // only queries; Logical accepts logical or node-list expressions.
  void check_arg(const Expr& arg, Type want, std::string_view name, std::size_t at) const {
    Type got = type_of(arg);
    bool ok = false;
    switch (want) {
      case Type::Value:
        ok = got == Type::Value || (arg.k == Expr::K::Query && arg.query.singular());
        break;
      case Type::Nodes:
        ok = arg.k == Expr::K::Query;
        break;
      case Type::Logical:
        ok = got == Type::Logical || got == Type::Nodes;
        break;
    }
    if (!ok) fail_at(fmt::format("argument of the wrong type to {}()", name), at);
  }

  // A view into the caller's text, which must outlive the parser; Query::parse uses it only inside
  // the call.
  std::string_view t_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// ---- evaluation ----

using Nodes = std::vector<const json::Value*>;

// The nodes one query has taken in so far, its filters' queries included.
struct Work {
  // Shared by the top-level query and every filter query it runs.
  std::size_t nodes = 0;
};

// Thrown when a query takes in more than kMaxNodes: the evaluation is given up.
struct TooManyNodes {};

// Counts one node and throws once the count exceeds kMaxNodes; the throw is caught only in
// Query::select.
void take(Work& w) {
  if (++w.nodes > kMaxNodes) throw TooManyNodes{};
}

void add(Nodes& out, const json::Value* v, Work& w) {
  take(w);
  out.push_back(v);
}

// Pre-order: the node itself, then each child recursively, arrays in order and objects in
// iteration order. Every visited node counts toward the limit, and recursion depth follows the
// document's nesting.
void descend(const json::Value& v, Nodes& out, Work& w) {
  add(out, &v, w);
  if (const auto* a = v.as_array()) {
    for (const auto& e : *a) descend(e, out, w);
  } else if (const auto* o = v.as_object()) {
    for (const auto& [k, e] : *o) descend(e, out, w);
  }
}

bool eval_logical(const Expr& e, const json::Value& root, const json::Value& current, Work& w);

// Appends the matches of one selector on one node to out. Wildcard, Index, Slice and Filter give
// nothing on values that are not containers.
void apply_selector(const Selector& s, const json::Value& v, const json::Value& root, Nodes& out, Work& w) {
  switch (s.kind) {
    case Selector::Kind::Name:
      if (const auto* m = v.find(s.name)) add(out, m, w);
      break;
    case Selector::Kind::Wildcard:
      if (const auto* a = v.as_array()) {
        for (const auto& e : *a) add(out, &e, w);
      } else if (const auto* o = v.as_object()) {
        for (const auto& [k, e] : *o) add(out, &e, w);
      }
      break;
    case Selector::Kind::Index:
      if (const auto* a = v.as_array()) {
        std::int64_t n = static_cast<std::int64_t>(a->size());
        // A negative index counts from the end: -1 on three elements selects index 2, while -4
        // gives -1 and selects nothing.
        std::int64_t i = s.index < 0 ? n + s.index : s.index;
        if (i >= 0 && i < n) add(out, &(*a)[static_cast<std::size_t>(i)], w);
      }
      break;
    case Selector::Kind::Slice:
      if (const auto* a = v.as_array()) {
        std::int64_t len = static_cast<std::int64_t>(a->size());
        std::int64_t step = s.step;
        if (step == 0) break;
        // Negative bounds are shifted by len and then clamped. With len 5, "1:4:2" gives 1 and 3.
        // "::-1" uses start 4 and end -6, clamped to -1, giving 4, 3, 2, 1, 0.
        auto norm = [len](std::int64_t i) { return i >= 0 ? i : len + i; };
        std::int64_t start = s.start ? norm(*s.start) : (step > 0 ? 0 : len - 1);
        std::int64_t end = s.end ? norm(*s.end) : (step > 0 ? len : -len - 1);
        if (step > 0) {
          std::int64_t lo = std::min(std::max(start, std::int64_t{0}), len);
          std::int64_t hi = std::min(std::max(end, std::int64_t{0}), len);
          for (std::int64_t i = lo; i < hi; i += step) add(out, &(*a)[static_cast<std::size_t>(i)], w);
        } else {
          std::int64_t hi = std::min(std::max(start, std::int64_t{-1}), len - 1);
          std::int64_t lo = std::min(std::max(end, std::int64_t{-1}), len - 1);
          for (std::int64_t i = hi; lo < i; i += step) add(out, &(*a)[static_cast<std::size_t>(i)], w);
        }
      }
      break;
    case Selector::Kind::Filter:
      // Each child becomes '@' for the filter; children that test true are kept, in array order or
      // object iteration order.
      if (const auto* a = v.as_array()) {
        for (const auto& e : *a)
          if (eval_logical(*s.filter, root, e, w)) add(out, &e, w);
      } else if (const auto* o = v.as_object()) {
        for (const auto& [k, e] : *o)
          if (eval_logical(*s.filter, root, e, w)) add(out, &e, w);
      }
      break;
  }
}

// take() charges the run itself, so even a query with an empty result costs one node. Selectors
// are applied per input node and then per selector in order, so "[0,0]" yields the same node
// twice.
Nodes run_query(const QueryNode& q, const json::Value& root, const json::Value& start, Work& w) {
  take(w);
  Nodes cur{&start};
  Nodes next, inputs;
  for (const auto& seg : q.segments) {
    next.clear();
    if (seg.descendant) {
      inputs.clear();
      for (const auto* n : cur) descend(*n, inputs, w);
    } else {
      inputs = cur;
    }
    for (const auto* n : inputs)
      for (const auto& sel : seg.selectors) apply_selector(sel, *n, root, next, w);
    std::swap(cur, next);
    // An empty list cannot produce nodes in later segments.
    if (cur.empty()) break;
  }
  return cur;
}

// A value or Nothing.
struct Val {
  const json::Value* ptr = nullptr;
  json::Value owned;
  bool has = false;
  const json::Value& get() const { return ptr ? *ptr : owned; }
};

Val eval_value(const Expr& e, const json::Value& root, const json::Value& current, Work& w);

Nodes eval_nodes(const Expr& e, const json::Value& root, const json::Value& current, Work& w) {
  // '@' queries start at the current node, '$' queries at the root.
  return run_query(e.query, root, e.query.relative ? current : root, w);
}


// A subject or pattern that is not a string makes the call false. Patterns computed from the
// document are compiled once per thread and text, failures included; when 64 entries are held, the
// whole cache is emptied before the next one is added.
bool regex_fn(const Expr& e, const json::Value& root, const json::Value& current, Work& w) {
  Val subject = eval_value(*e.kids[0], root, current, w);
  if (!subject.has || !subject.get().is_string()) return false;
  const std::string& s = *subject.get().as_string();
  if (e.re_literal) {
    if (!e.re) return false;
    return e.fn == Fn::Match ? e.re->full_match(s) : e.re->search(s);
  }
  Val pat = eval_value(*e.kids[1], root, current, w);
  if (!pat.has || !pat.get().is_string()) return false;
  // Patterns taken from documents repeat across nodes: keep the recent ones per thread.
  thread_local std::unordered_map<std::string, std::optional<IRegexp>> cache;
  const std::string& text = *pat.get().as_string();
  auto it = cache.find(text);
  if (it == cache.end()) {
    if (cache.size() >= 64) cache.clear();
    it = cache.emplace(text, IRegexp::compile(text)).first;
  }
  const auto& re = it->second;
  if (!re) return false;
  return e.fn == Fn::Match ? re->full_match(s) : re->search(s);
}

// A query is a value only when it yields exactly one node. length gives code points for strings,
// sizes for arrays and objects, and Nothing otherwise; count always gives a value. Logical kinds
// return Nothing here, and the parser's type checks keep them out of value positions.
Val eval_value(const Expr& e, const json::Value& root, const json::Value& current, Work& w) {
  Val out;
  switch (e.k) {
    case Expr::K::Literal:
      out.ptr = &e.literal;
      out.has = true;
      return out;
    case Expr::K::Query: {
      Nodes n = eval_nodes(e, root, current, w);
      if (n.size() == 1) {
        out.ptr = n[0];
        out.has = true;
      }
      return out;
    }
    case Expr::K::Func:
      switch (e.fn) {
        case Fn::Length: {
          Val a = eval_value(*e.kids[0], root, current, w);
          if (!a.has) return out;
          const json::Value& v = a.get();
          if (const auto* s = v.as_string()) out.owned = json::Value(text::char_count(*s));
          else if (v.is_array() || v.is_object()) out.owned = json::Value(v.size());
          else return out;
          out.has = true;
          return out;
        }
        case Fn::Count:
          out.owned = json::Value(eval_nodes(*e.kids[0], root, current, w).size());
          out.has = true;
          return out;
        case Fn::Value: {
          Nodes n = eval_nodes(*e.kids[0], root, current, w);
          if (n.size() == 1) {
            out.ptr = n[0];
            out.has = true;
          }
          return out;
        }
        default:
          return out;
      }
    default:
      return out;
  }
}

// Exact three-way comparison of two numbers of any class.
int compare_numbers(const json::Value& a, const json::Value& b) {
  auto key = [](const json::Value& v) -> long double {
    if (auto u = v.as_u64()) return static_cast<long double>(*u);
    if (v.is_i64()) return static_cast<long double>(*v.as_i64());
    return static_cast<long double>(*v.as_float());
  };
  // Integers of the same sign compare exactly as integers.
  if (a.is_u64() && b.is_u64()) return *a.as_u64() < *b.as_u64() ? -1 : (*a.as_u64() > *b.as_u64() ? 1 : 0);
  if (a.is_i64() && b.is_i64()) return *a.as_i64() < *b.as_i64() ? -1 : (*a.as_i64() > *b.as_i64() ? 1 : 0);
  long double x = key(a), y = key(b);  // 64-bit mantissa: every u64, i64 and double is exact
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Only number with number and string with string can be less; every other pair, such as 1 < "a",
// is false.
bool less(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) < 0;
  if (a.is_string() && b.is_string()) return *a.as_string() < *b.as_string();  // UTF-8 byte order = code points
  return false;
}

// Nothing equals only Nothing, so @.missing == @.gone is true and @.missing <= @.gone is true
// through eq(), while @.missing < 1 is false. The operators > and >= swap the operands of lt.
bool eval_cmp(const Expr& e, const json::Value& root, const json::Value& current, Work& w) {
  Val l = eval_value(*e.kids[0], root, current, w);
  Val r = eval_value(*e.kids[1], root, current, w);
  auto eq = [&] {
    if (!l.has || !r.has) return !l.has && !r.has;
    return values_equal(l.get(), r.get());
  };
  auto lt = [&](const Val& a, const Val& b) { return a.has && b.has && less(a.get(), b.get()); };
  const std::string& op = e.op;
  if (op == "==") return eq();
  if (op == "!=") return !eq();
  if (op == "<") return lt(l, r);
  if (op == ">") return lt(r, l);
  if (op == "<=") return lt(l, r) || eq();
  return lt(r, l) || eq();  // ">="
}

// || and && short-circuit, so nodes of a skipped side are never counted. A query test is true for
// any non-empty result, even one whose only node is false or null.
bool eval_logical(const Expr& e, const json::Value& root, const json::Value& current, Work& w) {
  switch (e.k) {
    case Expr::K::Or: return eval_logical(*e.kids[0], root, current, w) || eval_logical(*e.kids[1], root, current, w);
    case Expr::K::And: return eval_logical(*e.kids[0], root, current, w) && eval_logical(*e.kids[1], root, current, w);
    case Expr::K::Not: return !eval_logical(*e.kids[0], root, current, w);
    case Expr::K::Cmp: return eval_cmp(e, root, current, w);
    case Expr::K::Query: return !eval_nodes(e, root, current, w).empty();
    case Expr::K::Func:
      if (e.fn == Fn::Match || e.fn == Fn::Search) return regex_fn(e, root, current, w);
      return false;
    case Expr::K::Literal: return false;
  }
  return false;
}

}  // namespace

// Numbers compare by value across classes, so 1 equals 1.0; otherwise the types must match. Arrays
// compare element by element in order. Objects are equal only when walking both in iteration order
// pairs equal keys with equal values.
bool values_equal(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.type() != b.type()) return false;
  if (const auto* x = a.as_array()) {
    const auto* y = b.as_array();
    if (x->size() != y->size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i)
      if (!values_equal((*x)[i], (*y)[i])) return false;
    return true;
  }
  if (const auto* x = a.as_object()) {
    const auto* y = b.as_object();
    if (x->size() != y->size()) return false;
    for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j)
      if (i->first != j->first || !values_equal(i->second, j->second)) return false;
    return true;
  }
  return a == b;
}

std::expected<Query, ParseError> Query::parse(std::string_view text) {
  auto q = Parser(text).run();
  if (!q) return std::unexpected(std::move(q.error()));
  // The parsed tree is shared and kept with a copy of the query text.
  return Query(std::make_shared<const QueryNode>(std::move(*q)), std::string(text));
}

std::expected<std::vector<const json::Value*>, SelectError> Query::select(const json::Value& root) const {
  // A fresh counter for each call, so the node limit applies per select. The returned pointers
  // point into root.
  Work w;
  try {
    return run_query(*node_, root, root, w);
  } catch (const TooManyNodes&) {
    return std::unexpected(SelectError{fmt::format("query takes in more than {} nodes", kMaxNodes)});
  }
}

}  // namespace kelo::jsonpath
