/*
 * Renders a compiled template into a string by walking its statement list and evaluating
 * expressions against a stack of variable scopes. Every step, every built value and every output
 * byte is charged against a RenderBudget. Renderer holds the state for one render: the output
 * buffer, the scope stack, step and built-byte counters, and a steady-clock deadline. run seeds
 * the bottom scope from a root map and executes the body; errors are thrown as RenderFail and
 * turned into an unexpected Error by Template::render, which does the same for allocation
 * failures. The namespace-level functions report the recognized filter, test and function names,
 * pick auto-escaping from a template's file extension, and let Environment compile and look up
 * templates by name.
 */
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/json/write.hpp"
#include "platform/template/syntax.hpp"
#include "platform/text/utf8.hpp"

namespace kelo::tmpl {

namespace {

// Caps the repeat count of string-times-integer, which is clamped to it, and the element count of
// range, which fails beyond it.
constexpr std::size_t kMaxRange = 100000;

// Wraps an Error so that fail can unwind from any depth of recursion straight to Template::render,
// which catches it.
struct RenderFail {
  Error err;
};

using I128 = __int128;

bool is_float(const Value& v) { return v.kind() == Value::Kind::Float; }

// Reads an integer-like value as 128 bits, so Int and UInt can be mixed and combined without
// overflowing. Bool counts as 0 or 1 and every other kind yields 0, so callers check the kind
// first.
I128 int_of(const Value& v) {
  if (v.kind() == Value::Kind::Int) return v.as_int();
  if (v.kind() == Value::Kind::UInt) return static_cast<I128>(v.as_uint());
  if (v.kind() == Value::Kind::Bool) return v.as_bool() ? 1 : 0;
  return 0;
}

// Narrows a 128-bit result back to a Value. Results in int64 range stay signed, positive results
// up to uint64 max become unsigned, and anything else is nullopt, which callers report as integer
// overflow. Example: 2^63 becomes an unsigned value, and -2^63-1 gives nullopt.
std::optional<Value> from_i128(I128 x) {
  if (x >= std::numeric_limits<std::int64_t>::min() && x <= std::numeric_limits<std::int64_t>::max())
    return Value(static_cast<std::int64_t>(x));
  if (x > 0 && x <= static_cast<I128>(std::numeric_limits<std::uint64_t>::max()))
    return Value::from_u64(static_cast<std::uint64_t>(x));
  return std::nullopt;
}

// Exact three-way comparison of numbers.
int compare_numbers(const Value& a, const Value& b) {
  // With no float involved, both sides are compared exactly as 128-bit integers, so a UInt above
  // int64 max still orders correctly against a negative Int.
  if (!is_float(a) && !is_float(b)) {
    I128 x = int_of(a), y = int_of(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Mixed or float operands go through long double. A NaN on either side makes both tests below
  // false, so the result is 0.
  auto ld = [](const Value& v) -> long double {
    return is_float(v) ? static_cast<long double>(v.as_float()) : static_cast<long double>(int_of(v));
  };
  long double x = ld(a), y = ld(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Replaces the five HTML-special characters with entities, byte by byte; every other byte,
// including those of UTF-8 sequences, passes through unchanged. The reserve is only a lower bound,
// since each replacement grows the text.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Splits s into one string per UTF-8 character. The decoded code point is discarded; only
// decode_utf8's advance of q is used to find where each character ends. Empty input gives an empty
// vector.
std::vector<std::string> chars_of(std::string_view s) {
  std::vector<std::string> out;
  std::size_t p = 0;
  while (p < s.size()) {
    std::size_t q = p;
    text::decode_utf8(s, q);
    out.emplace_back(s.substr(p, q - p));
    p = q;
  }
  return out;
}

// Changes only the bytes A–Z, so multi-byte UTF-8 sequences are left as they are.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
// ASCII letters only; percent_encode uses it to decide which bytes stay unescaped.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

using SteadyClock = std::chrono::steady_clock;

// Steps between two looks at the clock.
constexpr std::uint64_t kClockEvery = 1024;
// Bytes a text operation touches per step.
constexpr std::size_t kBytesPerStep = 256;

// Executes one compiled template once. It keeps references to the template and the budget, so both
// must outlive it; Template::render builds it as a temporary. All recursion (exec, eval, the
// printers) shares the counters, so any part of the render can exhaust the budget.
class Renderer {
public:
  // The deadline is fixed at construction from budget.max_time, so all work from here on counts
  // toward the time limit.
  Renderer(const CompiledTemplate& t, const RenderBudget& budget)
      : t_(t), budget_(budget), deadline_(SteadyClock::now() + budget.max_time) {}

  // Only a Map root contributes variables, copied into the bottom scope; a root of any other kind
  // leaves the template with no variables. out_ is moved out, so a Renderer is used for a single
  // run.
  std::string run(const Value& root) {
    scopes_.emplace_back();
    if (root.kind() == Value::Kind::Map)
      for (const auto& [k, v] : root.as_map()) scopes_.back()[k] = v;
    exec(t_.body);
    return std::move(out_);
  }

  // Const so that const helpers such as need and check_growth can fail too. It attaches the
  // template name and the given line to the error.
  [[noreturn]] void fail(ErrorKind k, std::string detail, std::size_t line) const {
    throw RenderFail{Error{k, std::move(detail), t_.name, line}};
  }

private:
  // ---- the budget ----

  void tick(std::uint64_t n, std::size_t line) {
    // Steps accumulate across the whole render, and the render fails as soon as the total passes
    // max_steps.
    steps_ += n;
    if (steps_ > budget_.max_steps)
      fail(ErrorKind::BudgetExceeded, fmt::format("more than {} steps", budget_.max_steps), line);
    // The clock is read only when steps_ reaches next_clock_, and the next read is then scheduled
    // kClockEvery steps later, so now() is called rarely. Example: the first read happens once
    // 1024 steps are counted. A single large tick still causes only one read.
    if (steps_ >= next_clock_) {
      next_clock_ = steps_ + kClockEvery;
      if (SteadyClock::now() > deadline_)
        fail(ErrorKind::BudgetExceeded, fmt::format("took longer than {} ms", budget_.max_time.count()), line);
    }
  }

  // Room for `bytes` more built bytes, else the render fails; nothing is counted yet.
  void need(std::size_t bytes, std::size_t line) const {
    // The min keeps the subtraction from wrapping when built_ already meets the limit, making the
    // room 0. Example: max 1000 and built 990 leave room 10, so a request for 11 bytes fails.
    if (bytes > budget_.max_built_bytes - std::min(built_, budget_.max_built_bytes))
      fail(ErrorKind::BudgetExceeded, fmt::format("values built larger than {} bytes", budget_.max_built_bytes), line);
  }

  // Counts `bytes` of a value just built.
  void charge(std::size_t bytes, std::size_t line) {
    // Checks before counting, so a failed charge leaves built_ unchanged. Besides bytes, each
    // charge costs one step plus one step per 256 bytes.
    need(bytes, line);
    built_ += bytes;
    tick(1 + bytes / kBytesPerStep, line);
  }
  // A sequence's cost is taken as one Value slot per item.
  void charge_seq(std::size_t items, std::size_t line) { charge(items * sizeof(Value), line); }

  // The steps of reading `v` once (comparing, searching): its text's bytes or its items.
  std::uint64_t weight(const Value& v) const {
    // Strings weigh one per 256 bytes, so short strings weigh 0. Containers weigh one per direct
    // item; nested items are not visited.
    if (v.is_string()) return v.as_string().size() / kBytesPerStep;
    if (v.kind() == Value::Kind::Seq) return v.as_seq().size();
    if (v.kind() == Value::Kind::Map) return v.as_map().size();
    return 0;
  }

  void emit(std::string_view text, std::size_t line) {
    // Text that would take the output past max_output_bytes is refused before anything is
    // appended. The output then costs one step plus one per 256 bytes.
    if (text.size() > budget_.max_output_bytes - out_.size())
      fail(ErrorKind::BudgetExceeded, fmt::format("output larger than {} bytes", budget_.max_output_bytes), line);
    out_ += text;
    tick(1 + text.size() / kBytesPerStep, line);
  }

  // The room a growing text has: what may still be built, or what the output may still take.
  struct Room {
    // The byte total the checked text may reach.
    std::size_t bytes;
    // Chooses which limit the failure message names: the output limit when true, otherwise the
    // built-value limit.
    bool output;
  };
  // The built budget still unused, clamped at 0. Taking this room counts nothing; the finished
  // text is charged separately by the caller.
  Room built_room() const { return {budget_.max_built_bytes - std::min(built_, budget_.max_built_bytes), false}; }
  // What the output buffer may still take.
  Room output_room() const { return {budget_.max_output_bytes - out_.size(), true}; }

  void check_growth(const std::string& out, Room room, std::size_t line) const {
    // This compares the whole size of out, not just what was added, against room.bytes. Callers
    // therefore take the room before they start writing; when writing straight into out_, which
    // already holds earlier output, they pass the full max_output_bytes instead.
    if (out.size() <= room.bytes) return;
    if (room.output)
      fail(ErrorKind::BudgetExceeded, fmt::format("output larger than {} bytes", budget_.max_output_bytes), line);
    fail(ErrorKind::BudgetExceeded, fmt::format("values built larger than {} bytes", budget_.max_built_bytes), line);
  }

  // The printed form of `v` (Value::to_string), built within the budget.
  std::string text_of(const Value& v, std::size_t line) {
    // Printing is bounded by the built room, and the finished text is then charged, so a printed
    // value counts toward built_ once.
    std::string out;
    print_to(out, v, built_room(), line);
    charge(out.size(), line);
    return out;
  }

  // Recurses through containers, checking growth after every value, so a wide or deep container
  // fails soon after passing the room rather than after being fully printed. Example: a map
  // holding k→[1, "a"] prints as {"k": [1, "a"]}; keys are always JSON-quoted.
  void print_to(std::string& out, const Value& v, Room limit, std::size_t line) {
    switch (v.kind()) {
      case Value::Kind::Seq: {
        out += '[';
        bool first = true;
        for (const auto& e : v.as_seq()) {
          if (!first) out += ", ";
          first = false;
          print_item(out, e, limit, line);
        }
        out += ']';
        break;
      }
      case Value::Kind::Map: {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v.as_map()) {
          if (!first) out += ", ";
          first = false;
          json::write_string(out, k);
          out += ": ";
          print_item(out, e, limit, line);
        }
        out += '}';
        break;
      }
      // A string at the top of the printed value goes in unquoted; other scalars use the value's
      // own to_string.
      case Value::Kind::String: out += v.as_string(); break;
      default: out += v.to_string();
    }
    check_growth(out, limit, line);
  }

  // An item inside a printed container: texts quoted, undefined named.
  void print_item(std::string& out, const Value& v, Room limit, std::size_t line) {
    // Each item printed costs a step, so printing a large container is bounded by the step budget
    // as well as by the room.
    tick(1, line);
    if (v.is_string()) {
      json::write_string(out, v.as_string());
      check_growth(out, limit, line);
    } else if (v.is_undefined()) {
      // Undefined items appear as the bare word undefined inside printed containers.
      out += "undefined";
    } else {
      print_to(out, v, limit, line);
    }
  }

  // tojson's text (without the HTML-safe replacements), `out` kept within `limit`.
  bool write_json(std::string& out, const Value& v, int indent, int depth, Room limit, std::size_t line) {
    // Returns false for a non-finite float or an Invalid value anywhere inside v, and the caller
    // raises the error. Every value costs a step and checks growth on entry, so large or deep
    // values fail early. A negative indent gives compact output, which the JSON auto-escape uses.
    tick(1, line);
    check_growth(out, limit, line);
    switch (v.kind()) {
      case Value::Kind::Undefined:
      // Undefined and None both become null.
      case Value::Kind::None: out += "null"; return true;
      case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return true;
      case Value::Kind::Int: json::write_i64(out, v.as_int()); return true;
      case Value::Kind::UInt: json::write_u64(out, v.as_uint()); return true;
      case Value::Kind::Float:
        // NaN and infinities have no JSON form.
        if (!std::isfinite(v.as_float())) return false;
        json::write_f64(out, v.as_float());
        return true;
      case Value::Kind::String: json::write_string(out, v.as_string()); return true;
      case Value::Kind::Invalid: return false;
      case Value::Kind::Seq:
      case Value::Kind::Map: break;
    }
    bool is_seq = v.kind() == Value::Kind::Seq;
    std::size_t n = is_seq ? v.as_seq().size() : v.as_map().size();
    out.push_back(is_seq ? '[' : '{');
    // Empty containers print as [] or {} with no newline, even when indenting.
    if (n == 0) {
      out.push_back(is_seq ? ']' : '}');
      return true;
    }
    // Writes a newline and indent*d spaces. Example: with indent 2, the items of a top-level list
    // get 2 spaces and its closing bracket 0.
    auto newline = [&](int d) {
      if (indent < 0) return;
      out.push_back('\n');
      out.append(static_cast<std::size_t>(indent * d), ' ');
    };
    bool first = true;
    // Puts a comma before every item but the first, then the newline and indent at the child's
    // depth.
    auto sep = [&] {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
    };
    if (is_seq) {
      for (const auto& e : v.as_seq()) {
        sep();
        if (!write_json(out, e, indent, depth + 1, limit, line)) return false;
      }
    } else {
      for (const auto& [k, e] : v.as_map()) {
        sep();
        json::write_string(out, k);
        // Compact mode omits the space after the colon, giving {"a":1}; indented mode gives {"a":
        // 1}.
        out += indent < 0 ? ":" : ": ";
        if (!write_json(out, e, indent, depth + 1, limit, line)) return false;
      }
    }
    // The closing bracket goes on its own line at the parent's depth.
    newline(depth);
    out.push_back(is_seq ? ']' : '}');
    check_growth(out, limit, line);
    return true;
  }

  // ---- statements ----

  void exec(const Body& body) {
    for (const auto& s : body) {
      // Every statement costs a step before it runs.
      tick(1, s->line);
      switch (s->k) {
        case Stmt::K::Text: emit(s->text, s->line); break;
        // Printing goes through write, which skips undefined values and applies the template's
        // escaping.
        case Stmt::K::Emit: write(eval(*s->expr), s->line); break;
        case Stmt::K::If:
          // Branches are tried in order; a branch with no condition acts as the else. The first
          // branch that passes runs, and the rest are skipped.
          for (const auto& [cond, b] : s->branches) {
            if (!cond || test_truth(eval(*cond))) {
              exec(b);
              break;
            }
          }
          break;
        // Assigns into the innermost scope. Inside a for body, that scope is the loop's own: it is
        // cleared every turn and popped at the end, so the variable is gone afterwards.
        case Stmt::K::Set: scopes_.back()[s->targets[0]] = eval(*s->expr); break;
        case Stmt::K::For: exec_for(*s); break;
      }
    }
  }

  bool test_truth(const Value& v) const { return v.truthy(); }

  // A single target takes the whole item. Several targets need a sequence of exactly that length.
  // Example: for a, b over [[1, 2]] binds a=1 and b=2, while [1, 2, 3] fails.
  void bind(const std::vector<std::string>& targets, const Value& item, std::size_t line) {
    auto& scope = scopes_.back();
    if (targets.size() == 1) {
      scope[targets[0]] = item;
      return;
    }
    if (item.kind() != Value::Kind::Seq || item.as_seq().size() != targets.size())
      fail(ErrorKind::InvalidOperation, fmt::format("cannot unpack {} into {} values", item.kind_name(), targets.size()),
           line);
    for (std::size_t i = 0; i < targets.size(); ++i) scope[targets[i]] = item.as_seq()[i];
  }

  // Turns a value into a sequence to loop over. Undefined gives an empty sequence, so looping over
  // a missing variable runs the else body. Sequences are copied, maps give their keys in the map's
  // iteration order, and strings give one string per character. Sequences and maps are charged one
  // slot per item; any other kind fails.
  Seq iterate(const Value& v, std::size_t line) {
    switch (v.kind()) {
      case Value::Kind::Undefined: return {};
      case Value::Kind::Seq: charge_seq(v.as_seq().size(), line); return v.as_seq();
      case Value::Kind::Map: {
        charge_seq(v.as_map().size(), line);
        Seq out;
        for (const auto& [k, e] : v.as_map()) out.emplace_back(k);
        return out;
      }
      case Value::Kind::String: {
        Seq out;
        for (auto& c : chars(v.as_string(), line)) out.emplace_back(std::move(c));
        return out;
      }
      default: fail(ErrorKind::InvalidOperation, fmt::format("{} is not iterable", v.kind_name()), line);
    }
  }

  // The characters of `s`, counted against the budget.
  std::vector<std::string> chars(std::string_view s, std::size_t line) {
    // Before splitting, one string slot per byte is required, which bounds the real count because
    // each character takes at least one byte. Afterwards only the actual number of characters is
    // charged.
    need(s.size() * sizeof(std::string), line);
    auto out = chars_of(s);
    charge(out.size() * sizeof(std::string), line);
    return out;
  }

  void exec_for(const Stmt& s) {
    // The iterable is evaluated before the loop scope is pushed, so it sees only the outer
    // variables.
    Seq items = iterate(eval(*s.expr), s.line);
    scopes_.emplace_back();
    // The filter is evaluated with each candidate bound in the loop scope. Those bindings linger
    // until the first turn clears the scope.
    if (s.filter) {
      Seq kept;
      for (auto& it : items) {
        tick(1, s.line);
        bind(s.targets, it, s.line);
        if (eval(*s.filter).truthy()) kept.push_back(std::move(it));
      }
      items = std::move(kept);
    }
    // n is taken after filtering, so loop.length, revindex and last describe only the kept items.
    // Example: with 3 kept items, the first turn has index 1, index0 0, revindex 3, revindex0 2,
    // first true and last false.
    std::int64_t n = static_cast<std::int64_t>(items.size());
    for (std::int64_t i = 0; i < n; ++i) {
      tick(1 + 8, s.line);  // the turn and its `loop` map
      // Clearing each turn keeps variables set in one turn from leaking into the next.
      scopes_.back().clear();
      bind(s.targets, items[static_cast<std::size_t>(i)], s.line);
      Map loop;
      loop["index"] = Value(i + 1);
      loop["index0"] = Value(i);
      loop["revindex"] = Value(n - i);
      loop["revindex0"] = Value(n - i - 1);
      loop["first"] = Value(i == 0);
      loop["last"] = Value(i == n - 1);
      loop["length"] = Value(n);
      scopes_.back()["loop"] = Value(std::move(loop));
      exec(s.body);
    }
    // The loop scope is popped before the else body, so the else body runs in the outer scope. It
    // runs whenever no item is left, including when the filter rejected them all.
    scopes_.pop_back();
    if (items.empty()) exec(s.else_body);
  }

  void write(const Value& v, std::size_t line) {
    // Undefined prints nothing, and Invalid fails with its stored message.
    if (v.is_undefined()) return;
    if (v.kind() == Value::Kind::Invalid) fail(ErrorKind::InvalidOperation, v.invalid_error(), line);
    // Values marked safe are emitted as they are under every escape mode.
    if (v.is_safe()) {
      emit(v.as_string(), line);
      return;
    }
    switch (t_.escape) {
      // Without escaping, strings go out raw and other values are printed, limited by the output
      // room.
      case AutoEscape::None:
        if (v.is_string()) {
          emit(v.as_string(), line);
        } else {
          std::string printed;
          print_to(printed, v, output_room(), line);
          emit(printed, line);
        }
        break;
      case AutoEscape::Html: emit(escaped(v, line), line); break;
      case AutoEscape::Json:
        // JSON mode writes directly into out_, in compact form and without tojson's HTML
        // replacements. The room is the full output limit because check_growth measures all of
        // out_, including earlier output. Only write_json's per-value steps are charged here, not
        // emit's per-byte steps.
        if (!write_json(out_, v, -1, 0, Room{budget_.max_output_bytes, true}, line))
          fail(ErrorKind::InvalidOperation, "value cannot be written as JSON", line);
        check_growth(out_, Room{budget_.max_output_bytes, true}, line);
        break;
    }
  }

  // The HTML-escaped printed form of `v`.
  std::string escaped(const Value& v, std::size_t line) {
    // Non-strings are printed first through text_of, which charges the printed form; the escaped
    // result is then charged as well.
    std::string out = v.is_string() ? html_escape(v.as_string()) : html_escape(text_of(v, line));
    charge(out.size(), line);
    return out;
  }

  // ---- expressions ----

  Value lookup(const std::string& name, std::size_t line) const {
    // Searches from the innermost scope outward, and the first match wins, so loop variables
    // shadow outer and root ones. Reading a stored Invalid value fails here. A name found nowhere
    // gives a default-constructed Value.
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      auto f = it->find(name);
      if (f != it->end()) {
        if (f->second.kind() == Value::Kind::Invalid)
          fail(ErrorKind::InvalidOperation, f->second.invalid_error(), line);
        return f->second;
      }
    }
    return Value();
  }

  Value eval(const Expr& e) {
    // Every expression node costs a step.
    tick(1, e.line);
    switch (e.k) {
      case Expr::K::Const: return e.value;
      case Expr::K::Var: return lookup(e.name, e.line);
      case Expr::K::List: {
        // Element slots are charged before the elements are evaluated.
        charge_seq(e.kids.size(), e.line);
        Seq s;
        for (const auto& k : e.kids) s.push_back(eval(*k));
        return Value(std::move(s));
      }
      case Expr::K::Map: {
        charge_seq(e.kids.size(), e.line);
        Map m;
        // Kids alternate key and value; a trailing odd kid is skipped by the i + 1 bound. With a
        // repeated key, the later value wins. A key that is not a string fails.
        for (std::size_t i = 0; i + 1 < e.kids.size(); i += 2) {
          Value k = eval(*e.kids[i]);
          if (!k.is_string()) fail(ErrorKind::InvalidOperation, "map keys must be strings", e.line);
          m[k.as_string()] = eval(*e.kids[i + 1]);
        }
        return Value(std::move(m));
      }
      case Expr::K::GetAttr: {
        Value base = eval(*e.kids[0]);
        // Only a base that is itself undefined fails; a missing attribute on a map does not fail
        // here.
        if (base.is_undefined()) fail(ErrorKind::Undefined, "", e.line);
        return attr(base, e.name);
      }
      case Expr::K::GetItem: {
        Value base = eval(*e.kids[0]);
        if (base.is_undefined()) fail(ErrorKind::Undefined, "", e.line);
        return item(base, eval(*e.kids[1]), e.line);
      }
      case Expr::K::Slice: return slice(e);
      case Expr::K::Unary: return unary(e);
      case Expr::K::Binary: return binary(e.op, eval(*e.kids[0]), eval(*e.kids[1]), e.line);
      case Expr::K::Compare: {
        // a < b < c means a < b and b < c, each operand evaluated once.
        Value left = eval(*e.kids[0]);
        for (std::size_t i = 0; i < e.ops.size(); ++i) {
          Value right = eval(*e.kids[i + 1]);
          // Stops at the first false link, so the remaining operands are never evaluated.
          if (!binary(e.ops[i], left, right, e.line).truthy()) return Value(false);
          left = std::move(right);
        }
        return Value(true);
      }
      // And and Or return one of their operands, not a bool. Example: 0 or "x" gives "x", and 0
      // and "x" gives 0.
      case Expr::K::And: {
        Value l = eval(*e.kids[0]);
        return l.truthy() ? eval(*e.kids[1]) : l;
      }
      case Expr::K::Or: {
        Value l = eval(*e.kids[0]);
        return l.truthy() ? l : eval(*e.kids[1]);
      }
      case Expr::K::Cond:
        // kids[1] is the condition, kids[0] the value when it holds, and the optional kids[2] the
        // value otherwise.
        if (eval(*e.kids[1]).truthy()) return eval(*e.kids[0]);
        return e.kids[2] ? eval(*e.kids[2]) : Value();
      case Expr::K::Filter: return filter(e);
      case Expr::K::Test: {
        bool r = test(e);
        return Value(e.negated ? !r : r);
      }
      case Expr::K::Call: return call(e);
      case Expr::K::Method: return method(e);
    }
    return Value();
  }

  // Only maps have attributes; any other base, or a missing key, gives a default Value.
  static Value attr(const Value& base, std::string_view name) {
    if (base.kind() == Value::Kind::Map) {
      auto f = base.as_map().find(name);
      if (f != base.as_map().end()) return f->second;
    }
    return Value();
  }

  // Maps take only string keys. Sequences and strings take integer indices, where negatives count
  // from the end: index -1 into [a, b, c] becomes 2 and gives c. An index still out of range gives
  // a default Value.
  Value item(const Value& base, const Value& key, std::size_t line) {
    if (base.kind() == Value::Kind::Map) {
      if (key.is_string()) return attr(base, key.as_string());
      return Value();
    }
    if (!key.is_integer()) return Value();
    I128 i = int_of(key);
    if (base.kind() == Value::Kind::Seq) {
      I128 n = static_cast<I128>(base.as_seq().size());
      if (i < 0) i += n;
      if (i < 0 || i >= n) return Value();
      return base.as_seq()[static_cast<std::size_t>(i)];
    }
    if (base.is_string()) {
      // Strings are indexed by character, not byte, so the whole string is split and charged on
      // every index.
      auto cs = chars(base.as_string(), line);
      I128 n = static_cast<I128>(cs.size());
      if (i < 0) i += n;
      if (i < 0 || i >= n) return Value();
      return Value(cs[static_cast<std::size_t>(i)]);
    }
    return Value();
  }

  // Slices as in Python: start, stop and step, each optional or none. A string slice is cut by
  // character and joined back into a string.
  Value slice(const Expr& e) {
    Value base = eval(*e.kids[0]);
    if (base.is_undefined()) fail(ErrorKind::Undefined, "", e.line);
    std::optional<I128> parts[3];
    for (int i = 0; i < 3; ++i) {
      if (!e.kids[static_cast<std::size_t>(i) + 1]) continue;
      Value v = eval(*e.kids[static_cast<std::size_t>(i) + 1]);
      if (v.is_none()) continue;
      if (!v.is_integer()) fail(ErrorKind::InvalidOperation, "slice indices must be integers", e.line);
      parts[i] = int_of(v);
    }
    I128 step = parts[2].value_or(1);
    // A zero step could never reach the stop, so it is rejected.
    if (step == 0) fail(ErrorKind::InvalidOperation, "slice step cannot be zero", e.line);
    Seq src;
    bool is_str = base.is_string();
    if (is_str) {
      for (auto& c : chars(base.as_string(), e.line)) src.emplace_back(std::move(c));
    } else if (base.kind() == Value::Kind::Seq) {
      // A sequence source goes through iterate so that its copy is charged.
      src = iterate(base, e.line);
    } else {
      fail(ErrorKind::InvalidOperation, fmt::format("cannot slice {}", base.kind_name()), e.line);
    }
    I128 n = static_cast<I128>(src.size());
    // Adds n to a negative index once, then clamps it into [lo, hi]; a missing index takes dflt.
    auto norm = [&](std::optional<I128> v, I128 dflt, I128 lo, I128 hi) {
      if (!v) return dflt;
      I128 x = *v < 0 ? *v + n : *v;
      return std::clamp(x, lo, hi);
    };
    Seq out;
    if (step > 0) {
      // A forward slice clamps both ends into [0, n]. Example: n=5 and [1:-1] give a=1 and b=4,
      // selecting indices 1, 2 and 3.
      I128 a = norm(parts[0], 0, 0, n), b = norm(parts[1], n, 0, n);
      for (I128 i = a; i < b; i += step) out.push_back(src[static_cast<std::size_t>(i)]);
    } else {
      // A backward slice clamps into [-1, n-1], where -1 means before the first element. Example:
      // n=5 and [::-2] give a=4 and b=-1, selecting indices 4, 2 and 0.
      I128 a = norm(parts[0], n - 1, -1, n - 1), b = norm(parts[1], -1, -1, n - 1);
      for (I128 i = a; i > b; i += step) out.push_back(src[static_cast<std::size_t>(i)]);
    }
    // The result is charged after it is collected; a string result is charged again as its joined
    // bytes.
    charge_seq(out.size(), e.line);
    if (!is_str) return Value(std::move(out));
    std::string s;
    for (const auto& c : out) s += c.as_string();
    charge(s.size(), e.line);
    return Value(std::move(s));
  }

  Value unary(const Expr& e) {
    Value v = eval(*e.kids[0]);
    // not is handled before the undefined check, so not on an undefined value is allowed.
    if (e.op == "not") return Value(!v.truthy());
    if (v.is_undefined()) fail(ErrorKind::Undefined, "", e.line);
    if (!v.is_number())
      fail(ErrorKind::InvalidOperation, fmt::format("tried to use {} operator on {}", e.op, v.kind_name()), e.line);
    if (e.op == "+") return v;
    if (is_float(v)) return Value(-v.as_float());
    // Negation goes through 128 bits. Negating the smallest int64 gives the unsigned value 2^63,
    // while negating an unsigned value above 2^63 overflows.
    auto r = from_i128(-int_of(v));
    if (!r) fail(ErrorKind::InvalidOperation, "integer overflow", e.line);
    return *r;
  }

  Value binary(const std::string& op, const Value& l, const Value& r, std::size_t line) {
    if (op == "==" || op == "!=") {
      // Equality costs the lighter operand's weight in steps.
      tick(std::min(weight(l), weight(r)), line);
      return Value((l == r) == (op == "=="));
    }
    if (op == "~") {
      // ~ joins the printed forms of both sides. The left part is checked against the built room
      // before the right part is appended, and the whole result is charged once.
      std::string joined = l.is_string() ? l.as_string() : text_of(l, line);
      need(joined.size(), line);
      joined += r.is_string() ? r.as_string() : text_of(r, line);
      charge(joined.size(), line);
      return Value(std::move(joined));
    }
    if (op == "in" || op == "not in") {
      // The right operand is the container and the left the value looked for.
      bool found = contains(r, l, line);
      return Value(op == "in" ? found : !found);
    }
    if (op == "<" || op == "<=" || op == ">" || op == ">=") {
      int c;
      // Numbers are compared exactly and strings bytewise; any other pairing fails.
      if (l.is_number() && r.is_number()) c = compare_numbers(l, r);
      else if (l.is_string() && r.is_string()) c = l.as_string().compare(r.as_string());
      else
        fail(ErrorKind::InvalidOperation, fmt::format("tried to compare {} and {}", l.kind_name(), r.kind_name()),
             line);
      if (op == "<") return Value(c < 0);
      if (op == "<=") return Value(c <= 0);
      if (op == ">") return Value(c > 0);
      return Value(c >= 0);
    }
    // All the operators below fail with Undefined when either side is undefined.
    if (l.is_undefined() || r.is_undefined()) fail(ErrorKind::Undefined, "", line);
    auto unsupported = [&]() {
      fail(ErrorKind::InvalidOperation,
           fmt::format("tried to use {} operator on unsupported types {} and {}", op, l.kind_name(), r.kind_name()),
           line);
    };
    // + joins two strings or two sequences; every other pairing falls through to the numeric
    // rules.
    if (op == "+") {
      if (l.is_string() && r.is_string()) {
        charge(l.as_string().size() + r.as_string().size(), line);
        return Value(l.as_string() + r.as_string());
      }
      if (l.kind() == Value::Kind::Seq && r.kind() == Value::Kind::Seq) {
        charge_seq(l.as_seq().size() + r.as_seq().size(), line);
        Seq s = l.as_seq();
        s.insert(s.end(), r.as_seq().begin(), r.as_seq().end());
        return Value(std::move(s));
      }
    }
    // The repeat count is clamped to [0, kMaxRange], so a negative count gives an empty string. A
    // total beyond the built limit is forced to fail through need with the usual message. Example:
    // "ab" * 3 charges 6 bytes and builds "ababab".
    if (op == "*" && l.is_string() && r.is_integer()) {
      const I128 times = std::clamp<I128>(int_of(r), 0, static_cast<I128>(kMaxRange));
      const I128 total = times * static_cast<I128>(l.as_string().size());
      if (total > static_cast<I128>(budget_.max_built_bytes)) need(budget_.max_built_bytes + 1, line);
      charge(static_cast<std::size_t>(total), line);
      std::string s;
      s.reserve(static_cast<std::size_t>(total));
      for (I128 i = 0; i < times; ++i) s += l.as_string();
      return Value(std::move(s));
    }
    if (!l.is_number() || !r.is_number()) unsupported();
    bool fl = is_float(l) || is_float(r);
    // / always yields a float. It fails when the divisor converts to 0.0.
    if (op == "/") {
      if (r.to_double() == 0.0) fail(ErrorKind::InvalidOperation, "division by zero", line);
      return Value(l.to_double() / r.to_double());
    }
    if (fl) {
      double a = l.to_double(), b = r.to_double();
      if (op == "+") return Value(a + b);
      if (op == "-") return Value(a - b);
      if (op == "*") return Value(a * b);
      if (op == "**") return Value(std::pow(a, b));
      // The zero check comes only after +, - and **, which accept a zero right side; it guards //,
      // % and the modulo below.
      if (b == 0.0) fail(ErrorKind::InvalidOperation, "division by zero", line);
      if (op == "//") return Value(std::floor(a / b));
      double m = std::fmod(a, b);
      // The remainder takes the sign of the divisor. Example: fmod(-7, 3) is -1; since -1 and 3
      // differ in sign, the result is 2.
      if (m != 0.0 && ((m < 0) != (b < 0))) m += b;
      return Value(m);
    }
    // Both operands fit in 65 bits, so + and - cannot overflow 128 bits; from_i128 then decides
    // whether the result fits a Value.
    I128 a = int_of(l), b = int_of(r);
    std::optional<Value> res;
    if (op == "+") res = from_i128(a + b);
    else if (op == "-") res = from_i128(a - b);
    else if (op == "*") {
      // Both fit in 65 bits, so the product fits in 130: check before multiplying.
      long double approx = static_cast<long double>(a) * static_cast<long double>(b);
      // 2e19 lies above uint64 max and -1e19 below int64 min. Products past these bounds are
      // rejected without multiplying; products within them are multiplied exactly, and from_i128
      // makes the final decision.
      if (approx > 2e19L || approx < -1e19L) res = std::nullopt;
      else res = from_i128(a * b);
    } else if (op == "**") {
      // A negative exponent gives a float. Example: 2 ** -1 is 0.5.
      if (b < 0) return Value(std::pow(static_cast<double>(a), static_cast<double>(b)));
      I128 acc = 1;
      bool ok = true;
      // Multiplies at most b times and stops once acc leaves [int64 min, uint64 max]; for a base
      // of magnitude 2 or more that takes fewer than 65 turns. Example: 3 ** 4 goes through 3, 9,
      // 27 and 81.
      for (I128 i = 0; i < b && ok; ++i) {
        acc *= a;
        if (acc > static_cast<I128>(std::numeric_limits<std::uint64_t>::max()) ||
            acc < static_cast<I128>(std::numeric_limits<std::int64_t>::min()))
          ok = false;
        if (acc == 0 || acc == 1) break;
      }
      if (ok && a == -1 && b % 2 == 0) acc = 1;
      res = ok ? from_i128(acc) : std::nullopt;
    } else {
      // Floor division and modulo follow the divisor's sign. Example: -7 // 2 first gives q=-3 and
      // m=-1; since the signs differ, the result becomes q=-4 and m=1.
      if (b == 0) fail(ErrorKind::InvalidOperation, "division by zero", line);
      I128 q = a / b, m = a % b;
      if (m != 0 && ((m < 0) != (b < 0))) {
        q -= 1;
        m += b;
      }
      res = from_i128(op == "//" ? q : m);
    }
    if (!res) fail(ErrorKind::InvalidOperation, "integer overflow", line);
    return *res;
  }

  bool contains(const Value& hay, const Value& needle, std::size_t line) {
    // The container's weight is charged up front, whichever branch runs.
    tick(weight(hay), line);
    switch (hay.kind()) {
      case Value::Kind::String:
        if (!needle.is_string())
          fail(ErrorKind::InvalidOperation, "the left operand of `in` must be a string here", line);
        // A string container tests for a substring.
        return hay.as_string().find(needle.as_string()) != std::string::npos;
      case Value::Kind::Seq:
        // A sequence container tests each item for equality with the needle.
        return std::find(hay.as_seq().begin(), hay.as_seq().end(), needle) != hay.as_seq().end();
      case Value::Kind::Map:
        // A map container tests for a key, so a non-string needle is never found.
        return needle.is_string() && hay.as_map().count(needle.as_string()) > 0;
      case Value::Kind::Undefined: return false;  // lenient: an undefined container holds nothing
      default:
        fail(ErrorKind::InvalidOperation, fmt::format("cannot look for a value in {}", hay.kind_name()), line);
    }
  }

  // ---- arguments ----

  struct Bound {
    // One slot per parameter, left empty when that parameter was not passed.
    std::vector<std::optional<Value>> v;
    const std::optional<Value>& operator[](std::size_t i) const { return v[i]; }
  };

  // Evaluates every argument in order. Positional arguments fill the slots from first onward, and
  // keyword arguments fill their named slot; a keyword that names no parameter, or one before
  // first, fails. A later argument for a slot already filled replaces it silently. Example: with
  // parameters value and boolean, default("x", boolean=true) fills slot 0 with "x" and slot 1 with
  // true.
  Bound bind_args(const Expr& e, std::initializer_list<std::string_view> params, std::size_t first = 0) {
    std::vector<std::string_view> names(params);
    Bound b;
    b.v.resize(names.size());
    std::size_t pos = first;
    for (const auto& a : e.args) {
      Value v = eval(*a.value);
      if (a.keyword.empty()) {
        // A positional argument beyond the last parameter fails with TooManyArguments.
        if (pos >= names.size()) fail(ErrorKind::TooManyArguments, "", e.line);
        b.v[pos++] = std::move(v);
      } else {
        auto it = std::find(names.begin(), names.end(), a.keyword);
        if (it == names.end() || static_cast<std::size_t>(it - names.begin()) < first)
          fail(ErrorKind::InvalidOperation, fmt::format("unknown keyword argument `{}`", a.keyword), e.line);
        b.v[static_cast<std::size_t>(it - names.begin())] = std::move(v);
      }
    }
    return b;
  }

  void need_string(const Value& v, std::string_view what, std::size_t line) const {
    if (!v.is_string())
      fail(ErrorKind::InvalidOperation, fmt::format("{} expects a string, got {}", what, v.kind_name()), line);
  }

  Seq sorted(Seq s, bool case_sensitive, bool reverse, std::size_t line, const std::optional<Value>& attribute) {
    // The sort key is the named attribute of each item when one is given, lowercased when it is a
    // string and case_sensitive is off.
    auto key = [&](const Value& v) -> Value {
      Value k = v;
      if (attribute && attribute->is_string()) k = attr(v, attribute->as_string());
      if (k.is_string() && !case_sensitive) return Value(ascii_lower(k.as_string()));
      return k;
    };
    bool bad = false;
    // Numbers are compared exactly and strings bytewise. Any other pairing sets bad and answers
    // false, which keeps the sort running; the failure is raised once the sort is done. Each
    // comparison costs steps in proportion to both items' weights.
    auto less = [&](const Value& a, const Value& b) {
      tick(1 + weight(a) + weight(b), line);
      Value x = key(a), y = key(b);
      if (x.is_number() && y.is_number()) return compare_numbers(x, y) < 0;
      if (x.is_string() && y.is_string()) return x.as_string() < y.as_string();
      bad = true;
      return false;
    };
    std::stable_sort(s.begin(), s.end(), less);
    if (bad) fail(ErrorKind::InvalidOperation, "cannot sort values of mixed or unordered kinds", line);
    // Reversing after a stable sort also reverses the order of items with equal keys.
    if (reverse) std::reverse(s.begin(), s.end());
    return s;
  }

  // Keeps ASCII letters, digits and _ . - ~ and escapes every other byte as %XX in uppercase hex,
  // so a UTF-8 character becomes several escapes. Query mode turns a space into + and escapes /;
  // the other mode keeps /. Example: "a b/c" gives "a+b%2Fc" as a query and "a%20b/c" otherwise.
  static std::string percent_encode(std::string_view s, bool for_query) {
    std::string out;
    for (unsigned char c : s) {
      if (is_alpha(static_cast<char>(c)) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' ||
          c == '~' || (!for_query && c == '/'))
        out.push_back(static_cast<char>(c));
      else if (for_query && c == ' ')
        out.push_back('+');
      else
        out += fmt::format("%{:02X}", c);
    }
    return out;
  }

  Value filter(const Expr& e) {
    // The piped value is evaluated first, and an Invalid value fails before any filter runs. Every
    // branch calls bind_args, even with no parameters, so unexpected arguments fail.
    Value v = eval(*e.kids[0]);
    const std::string& f = e.name;
    std::size_t line = e.line;
    if (v.kind() == Value::Kind::Invalid) fail(ErrorKind::InvalidOperation, v.invalid_error(), line);
    if (f == "default" || f == "d") {
      auto a = bind_args(e, {"value", "boolean"});
      bool by_truth = a[1] && a[1]->truthy();
      // An undefined value is replaced, and so is a falsy one when boolean is true. With no
      // replacement given, the result is "". Example: "" | default("x", true) gives "x".
      if (v.is_undefined() || (by_truth && !v.truthy())) return a[0] ? *a[0] : Value("");
      return v;
    }
    if (f == "tojson") {
      auto a = bind_args(e, {"indent"});
      int indent = -1;
      if (a[0] && !a[0]->is_none()) {
        // The indent must be none or an integer from 0 to 64.
        if (!a[0]->is_integer() || int_of(*a[0]) < 0 || int_of(*a[0]) > 64)
          fail(ErrorKind::InvalidOperation, "indent must be a small non-negative integer", line);
        indent = static_cast<int>(int_of(*a[0]));
      }
      std::string raw;
      // The JSON is built in a fresh string, limited by the built room.
      if (!write_json(raw, v, indent, 0, built_room(), line))
        fail(ErrorKind::InvalidOperation, "value cannot be written as JSON", line);
      check_growth(raw, built_room(), line);
      // Requires room for twice the raw size before escaping; the charge below then counts the
      // actual raw and escaped sizes.
      need(raw.size() * 2, line);
      // Safe to embed in HTML as well.
      std::string out;
      for (char c : raw) {
        switch (c) {
          case '<': out += "\\u003c"; break;
          case '>': out += "\\u003e"; break;
          case '&': out += "\\u0026"; break;
          case '\'': out += "\\u0027"; break;
          default: out.push_back(c);
        }
      }
      charge(raw.size() + out.size(), line);
      // Marked safe, so auto-escaping does not escape the JSON again.
      return Value::safe(std::move(out));
    }
    if (f == "safe") {
      bind_args(e, {});
      // A value already marked safe is returned as is; anything else is printed if needed and
      // marked safe.
      return v.is_safe() ? v : Value::safe(v.is_string() ? v.as_string() : text_of(v, line));
    }
    if (f == "escape" || f == "e") {
      bind_args(e, {});
      // Safe values are returned untouched, so escaping never happens twice; anything else is
      // escaped and marked safe.
      return v.is_safe() ? v : Value::safe(escaped(v, line));
    }
    if (f == "string") {
      bind_args(e, {});
      // Safe values and strings are kept; everything else is replaced by its printed form.
      return v.is_safe() || v.is_string() ? v : Value(text_of(v, line));
    }
    if (f == "length" || f == "count") {
      bind_args(e, {});
      switch (v.kind()) {
        case Value::Kind::Undefined: return Value(0);
        case Value::Kind::String:
          tick(weight(v), line);
          // Strings are measured in characters, not bytes.
          return Value(static_cast<std::int64_t>(text::char_count(v.as_string())));
        case Value::Kind::Seq: return Value(static_cast<std::int64_t>(v.as_seq().size()));
        case Value::Kind::Map: return Value(static_cast<std::int64_t>(v.as_map().size()));
        default: fail(ErrorKind::InvalidOperation, fmt::format("cannot calculate the length of {}", v.kind_name()), line);
      }
    }
    if (f == "items" || f == "dictsort") {
      bind_args(e, {});
      // An undefined value gives an empty list.
      if (v.is_undefined()) return Value(Seq{});
      if (v.kind() != Value::Kind::Map)
        fail(ErrorKind::InvalidOperation, fmt::format("cannot convert {} into a list of pairs", v.kind_name()), line);
      // Three slots per entry are charged: the pair and its two items. Both names return [key,
      // value] pairs in the map's iteration order; no extra sorting happens here.
      charge_seq(3 * v.as_map().size(), line);
      Seq out;
      for (const auto& [k, x] : v.as_map()) out.emplace_back(Seq{Value(k), x});
      return Value(std::move(out));
    }
    if (f == "list") {
      bind_args(e, {});
      return Value(iterate(v, line));
    }
    if (f == "upper" || f == "lower" || f == "capitalize" || f == "title" || f == "trim") {
      auto a = f == "trim" ? bind_args(e, {"chars"}) : bind_args(e, {});
      // Non-strings are printed first. All the case changes below affect ASCII letters only.
      std::string s = v.is_string() ? v.as_string() : text_of(v, line);
      charge(s.size(), line);
      if (f == "upper") return Value(ascii_upper(s));
      if (f == "lower") return Value(ascii_lower(s));
      if (f == "capitalize") {
        // capitalize lowers everything, then raises the first byte if it is a letter.
        s = ascii_lower(s);
        if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
        return Value(s);
      }
      if (f == "title") {
        // A word begins after a blank, '-', '(', '{', '[' or '<'.
        bool start = true;
        for (char& c : s) {
          bool boundary = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '-' ||
                          c == '(' || c == '{' || c == '[' || c == '<';
          if (boundary) {
            start = true;
            continue;
          }
          // Raises a letter at the start of a word and lowers every other letter. Example:
          // "hello-WORLD" becomes "Hello-World".
          if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          else if (!start && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          start = false;
        }
        return Value(s);
      }
      // The default set is ASCII whitespace; a chars argument replaces it with its own bytes, each
      // trimmed from both ends.
      std::string chars = " \t\n\r\v\f";
      if (a[0] && !a[0]->is_none()) {
        need_string(*a[0], "trim", line);
        chars = a[0]->as_string();
      }
      std::size_t b = s.find_first_not_of(chars);
      // Text made only of trimmed bytes becomes "".
      if (b == std::string::npos) return Value("");
      std::size_t en = s.find_last_not_of(chars);
      return Value(s.substr(b, en - b + 1));
    }
    if (f == "replace") {
      auto a = bind_args(e, {"old", "new", "count"});
      if (!a[0] || !a[1]) fail(ErrorKind::MissingArgument, "", line);
      need_string(*a[0], "replace", line);
      need_string(*a[1], "replace", line);
      std::string s = v.is_string() ? v.as_string() : text_of(v, line);
      const std::string& from = a[0]->as_string();
      const std::string& to = a[1]->as_string();
      // A missing, negative or non-integer count means no limit.
      I128 limit = (a[2] && a[2]->is_integer()) ? int_of(*a[2]) : -1;
      std::string out;
      const Room room = built_room();
      // With an empty search text, the replacement goes before each character and after the last,
      // up to the count. Example: "ab" | replace("", "-") gives "-a-b-", and with count 2 gives
      // "-a-b".
      if (from.empty()) {
        auto cs = chars(s, line);
        I128 done = 0;
        for (std::size_t i = 0; i <= cs.size(); ++i) {
          if (limit < 0 || done < limit) out += to, ++done;
          if (i < cs.size()) out += cs[i];
          check_growth(out, room, line);
        }
        charge(out.size(), line);
        return Value(std::move(out));
      }
      std::size_t p = 0;
      I128 done = 0;
      for (;;) {
        // Once the count is reached, the search stops, and the rest of s is copied as is.
        std::size_t q = (limit >= 0 && done >= limit) ? std::string::npos : s.find(from, p);
        if (q == std::string::npos) break;
        out.append(s, p, q - p);
        out += to;
        check_growth(out, room, line);
        p = q + from.size();
        ++done;
      }
      out.append(s, p);
      charge(out.size() + s.size() / 2, line);
      return Value(std::move(out));
    }
    if (f == "join") {
      auto a = bind_args(e, {"d", "attribute"});
      // The separator is printed through text_of, and the default is "".
      std::string sep = a[0] ? text_of(*a[0], line) : "";
      std::string out;
      const Room room = built_room();
      bool first = true;
      for (const auto& x : iterate(v, line)) {
        if (!first) out += sep;
        first = false;
        // With an attribute, each item's field of that name is joined instead of the item itself;
        // non-strings are printed in their top-level form.
        const Value& part = (a[1] && a[1]->is_string()) ? attr(x, a[1]->as_string()) : x;
        tick(1, line);
        if (part.is_string()) out += part.as_string();
        else print_to(out, part, room, line);
        check_growth(out, room, line);
      }
      charge(out.size(), line);
      return Value(std::move(out));
    }
    if (f == "first" || f == "last") {
      bind_args(e, {});
      // The whole iterable is copied just to take one end; an empty one gives a default Value.
      Seq s = iterate(v, line);
      if (s.empty()) return Value();
      return f == "first" ? s.front() : s.back();
    }
    if (f == "reverse") {
      bind_args(e, {});
      // Strings are reversed by character, so multi-byte UTF-8 characters stay whole. Example:
      // "añ" gives "ña".
      if (v.is_string()) {
        auto cs = chars(v.as_string(), line);
        charge(v.as_string().size(), line);
        std::string out;
        for (auto it = cs.rbegin(); it != cs.rend(); ++it) out += *it;
        return Value(out);
      }
      Seq s = iterate(v, line);
      std::reverse(s.begin(), s.end());
      return Value(std::move(s));
    }
    if (f == "sort") {
      auto a = bind_args(e, {"reverse", "case_sensitive", "attribute"});
      // The positional order is reverse, case_sensitive, attribute, so sort(true) sorts
      // descending.
      return Value(sorted(iterate(v, line), a[1] && a[1]->truthy(), a[0] && a[0]->truthy(), line, a[2]));
    }
    if (f == "unique") {
      auto a = bind_args(e, {"case_sensitive"});
      bool cs = a[0] && a[0]->truthy();
      Seq out, keys;
      for (const auto& x : iterate(v, line)) {
        // Each item is compared against every kept key, so the cost grows with the number of keys,
        // and the tick reflects that.
        tick(1 + keys.size(), line);
        // Case-insensitive by default, keeping the first spelling seen. Example: ["A", "a"] gives
        // ["A"].
        Value k = (x.is_string() && !cs) ? Value(ascii_lower(x.as_string())) : x;
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) {
          keys.push_back(k);
          out.push_back(x);
        }
      }
      return Value(std::move(out));
    }
    if (f == "min" || f == "max") {
      auto a = bind_args(e, {"case_sensitive", "attribute"});
      // The minimum and maximum come from a full sort, so mixed kinds fail just as they do in
      // sort.
      Seq s = sorted(iterate(v, line), a[0] && a[0]->truthy(), false, line, a[1]);
      if (s.empty()) return Value();
      return f == "min" ? s.front() : s.back();
    }
    if (f == "sum") {
      auto a = bind_args(e, {"attribute", "start"});
      Value acc = a[1] ? *a[1] : Value(0);
      for (const auto& x : iterate(v, line))
        acc = binary("+", acc, (a[0] && a[0]->is_string()) ? attr(x, a[0]->as_string()) : x, line);
      return acc;
    }
    if (f == "abs") {
      bind_args(e, {});
      if (is_float(v)) return Value(std::fabs(v.as_float()));
      if (!v.is_integer()) fail(ErrorKind::InvalidOperation, fmt::format("cannot take abs of {}", v.kind_name()), line);
      // Works through 128 bits, so abs of the smallest int64 gives the unsigned value 2^63.
      auto r = from_i128(int_of(v) < 0 ? -int_of(v) : int_of(v));
      if (!r) fail(ErrorKind::InvalidOperation, "integer overflow", line);
      return *r;
    }
    if (f == "int") {
      auto a = bind_args(e, {"default", "base"});
      Value dflt = a[0] ? *a[0] : Value(0);
      if (v.is_integer()) return v;
      if (v.kind() == Value::Kind::Bool) return Value(v.as_bool() ? 1 : 0);
      if (is_float(v)) {
        // Floats are truncated toward zero. A non-finite result, or one beyond about ±9.2e18,
        // gives the default.
        double d = std::trunc(v.as_float());
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return dflt;
        return Value(static_cast<std::int64_t>(d));
      }
      if (v.is_string()) {
        std::string s = v.as_string();
        std::size_t b = s.find_first_not_of(" \t\n\r");
        std::size_t en = s.find_last_not_of(" \t\n\r");
        if (b == std::string::npos) return dflt;
        s = s.substr(b, en - b + 1);
        // The base applies only to strings and must lie in 2–36; otherwise the default is
        // returned.
        int base = a[1] && a[1]->is_integer() ? static_cast<int>(int_of(*a[1])) : 10;
        if (base < 2 || base > 36) return dflt;
        bool neg = false;
        std::size_t p = 0;
        // An optional sign is taken by hand. The p < size test below rejects a lone sign. Example:
        // "-42" parses 42, which is then negated to -42.
        if (s[0] == '+' || s[0] == '-') neg = s[0] == '-', p = 1;
        std::uint64_t u;
        auto r = std::from_chars(s.data() + p, s.data() + s.size(), u, base);
        if (r.ec == std::errc() && r.ptr == s.data() + s.size() && p < s.size()) {
          auto res = from_i128(neg ? -static_cast<I128>(u) : static_cast<I128>(u));
          if (res) return *res;
        }
        char* endp = nullptr;
        // If the integer parse fails in base 10, a decimal form is accepted and truncated.
        // Example: "3.7" gives 3.
        double d = std::strtod(s.c_str(), &endp);
        if (base == 10 && endp == s.c_str() + s.size() && std::isfinite(d) && std::fabs(d) < 9.2e18)
          return Value(static_cast<std::int64_t>(std::trunc(d)));
      }
      return dflt;
    }
    if (f == "float") {
      auto a = bind_args(e, {"default"});
      Value dflt = a[0] ? *a[0] : Value(0.0);
      // Numbers and bools convert directly; strings must parse fully to a finite double, otherwise
      // the default, 0.0, is returned.
      if (v.is_number() || v.kind() == Value::Kind::Bool) return Value(v.to_double());
      if (v.is_string()) {
        std::string s = v.as_string();
        std::size_t b = s.find_first_not_of(" \t\n\r");
        std::size_t en = s.find_last_not_of(" \t\n\r");
        if (b == std::string::npos) return dflt;
        s = s.substr(b, en - b + 1);
        char* endp = nullptr;
        double d = std::strtod(s.c_str(), &endp);
        if (endp == s.c_str() + s.size() && std::isfinite(d)) return Value(d);
      }
      return dflt;
    }
    if (f == "round") {
      auto a = bind_args(e, {"precision", "method"});
      if (!v.is_number()) fail(ErrorKind::InvalidOperation, fmt::format("cannot round {}", v.kind_name()), line);
      I128 prec = a[0] && a[0]->is_integer() ? int_of(*a[0]) : 0;
      std::string method = a[1] && a[1]->is_string() ? a[1]->as_string() : "common";
      // Scales by 10^precision, rounds, and scales back, so a negative precision rounds to tens
      // and hundreds. Example: round(1234, -2) scales to 12.34, rounds to 12 and gives 1200.0. The
      // result is always a float.
      double scale = std::pow(10.0, static_cast<double>(prec));
      double x = v.to_double() * scale;
      if (method == "common") x = std::round(x);
      else if (method == "ceil") x = std::ceil(x);
      else if (method == "floor") x = std::floor(x);
      else fail(ErrorKind::InvalidOperation, "method must be common, ceil or floor", line);
      return Value(x / scale);
    }
    if (f == "urlencode") {
      bind_args(e, {});
      // Maps and lists of pairs become key=value parts joined by &, with both sides printed and
      // query-encoded. Example: a map with key "a b" and value "x/y" gives "a+b=x%2Fy".
      if (v.kind() == Value::Kind::Map || v.kind() == Value::Kind::Seq) {
        std::string out;
        const Room room = built_room();
        auto pair = [&](const Value& k, const Value& x) {
          if (!out.empty()) out += '&';
          out += percent_encode(text_of(k, line), true) + "=" + percent_encode(text_of(x, line), true);
          check_growth(out, room, line);
        };
        if (v.kind() == Value::Kind::Map) {
          for (const auto& [k, x] : v.as_map()) pair(Value(k), x);
        } else {
          for (const auto& p : v.as_seq()) {
            if (p.kind() != Value::Kind::Seq || p.as_seq().size() != 2)
              fail(ErrorKind::InvalidOperation, "urlencode expects pairs", line);
            pair(p.as_seq()[0], p.as_seq()[1]);
          }
        }
        charge(out.size(), line);
        return Value(std::move(out));
      }
      // Any other value is printed and encoded in path mode, keeping /.
      std::string out = percent_encode(v.is_string() ? v.as_string() : text_of(v, line), false);
      charge(out.size(), line);
      return Value(std::move(out));
    }
    fail(ErrorKind::UnknownFilter, fmt::format("filter {} is unknown", f), line);
  }

  bool test(const Expr& e) {
    // The tested value is evaluated before any argument. one binds a single other argument and
    // fails if it is absent.
    Value v = eval(*e.kids[0]);
    const std::string& t = e.name;
    std::size_t line = e.line;
    auto one = [&]() -> Value {
      auto a = bind_args(e, {"other"});
      if (!a[0]) fail(ErrorKind::MissingArgument, "", line);
      return *a[0];
    };
    // Only defined and undefined accept an Invalid value; every other test fails on it.
    if (t != "defined" && t != "undefined" && v.kind() == Value::Kind::Invalid)
      fail(ErrorKind::InvalidOperation, v.invalid_error(), line);
    // The comma runs bind_args to reject stray arguments, then yields the test result.
    if (t == "defined") return bind_args(e, {}), !v.is_undefined();
    if (t == "undefined") return bind_args(e, {}), v.is_undefined();
    if (t == "none") return bind_args(e, {}), v.is_none();
    if (t == "boolean") return bind_args(e, {}), v.kind() == Value::Kind::Bool;
    if (t == "true") return bind_args(e, {}), v.kind() == Value::Kind::Bool && v.as_bool();
    if (t == "false") return bind_args(e, {}), v.kind() == Value::Kind::Bool && !v.as_bool();
    if (t == "number") return bind_args(e, {}), v.is_number();
    if (t == "integer") return bind_args(e, {}), v.is_integer();
    if (t == "float") return bind_args(e, {}), is_float(v);
    if (t == "string") return bind_args(e, {}), v.is_string();
    if (t == "mapping") return bind_args(e, {}), v.kind() == Value::Kind::Map;
    // Also true for maps and strings, not only sequences.
    if (t == "sequence" || t == "iterable")
      return bind_args(e, {}), v.kind() == Value::Kind::Seq || v.kind() == Value::Kind::Map || v.is_string();
    if (t == "odd" || t == "even") {
      bind_args(e, {});
      // A non-integer is neither odd nor even; the test answers false instead of failing.
      if (!v.is_integer()) return false;
      bool odd = (int_of(v) % 2) != 0;
      return t == "odd" ? odd : !odd;
    }
    if (t == "divisibleby") {
      Value d = one();
      if (!v.is_integer() || !d.is_integer()) return false;
      if (int_of(d) == 0) fail(ErrorKind::InvalidOperation, "division by zero", line);
      return int_of(v) % int_of(d) == 0;
    }
    if (t == "lower" || t == "upper") {
      bind_args(e, {});
      if (!v.is_string()) return false;
      const std::string& s = v.as_string();
      // A string counts as lower when lowering leaves it unchanged, so strings with no letters,
      // such as "123", pass both lower and upper.
      return t == "lower" ? ascii_lower(s) == s : ascii_upper(s) == s;
    }
    if (t == "startingwith" || t == "endingwith") {
      Value o = one();
      if (!v.is_string() || !o.is_string()) return false;
      return t == "startingwith" ? v.as_string().starts_with(o.as_string()) : v.as_string().ends_with(o.as_string());
    }
    // Here the argument is the container and the tested value the needle.
    if (t == "in") return contains(one(), v, line);
    // Maps each comparison test name to the binary operator it uses; the result is read back as a
    // bool.
    static const std::pair<std::string_view, std::string_view> cmp[] = {
        {"eq", "=="}, {"equalto", "=="}, {"==", "=="}, {"ne", "!="}, {"!=", "!="}, {"lt", "<"}, {"lessthan", "<"},
        {"<", "<"},   {"le", "<="},      {"<=", "<="}, {"gt", ">"},  {">", ">"},   {"greaterthan", ">"},
        {"ge", ">="}, {">=", ">="}};
    for (const auto& [name, op] : cmp)
      if (t == name) return binary(std::string(op), v, one(), line).as_bool();
    // A test name not handled above fails as unknown.
    fail(ErrorKind::UnknownTest, fmt::format("test {} is unknown", t), line);
  }

  Value call(const Expr& e) {
    // range(stop) or range(start, stop[, step])
    auto a = bind_args(e, {"a", "b", "c"});
    // Every call expression is evaluated as range; the expression's name is not consulted here.
    // Every argument given must be an integer.
    for (const auto& x : a.v)
      if (x && !x->is_integer()) fail(ErrorKind::InvalidOperation, "range expects integers", e.line);
    if (!a[0]) fail(ErrorKind::MissingArgument, "", e.line);
    I128 start = 0, stop, step = 1;
    // One argument is the stop; two or three give start, stop and step. Example: range(5, 0, -2)
    // gives 5, 3 and 1.
    if (a[1]) {
      start = int_of(*a[0]);
      stop = int_of(*a[1]);
      if (a[2]) step = int_of(*a[2]);
    } else {
      stop = int_of(*a[0]);
    }
    if (step == 0) fail(ErrorKind::InvalidOperation, "range step cannot be zero", e.line);
    Seq out;
    for (I128 i = start; step > 0 ? i < stop : i > stop; i += step) {
      // The cap is checked before each push, so an oversized range fails after kMaxRange elements
      // instead of building them all.
      if (out.size() >= kMaxRange)
        fail(ErrorKind::InvalidOperation, fmt::format("range has more than {} elements", kMaxRange), e.line);
      out.push_back(*from_i128(i));
    }
    // The list is charged only after it is built.
    charge_seq(out.size(), e.line);
    return Value(std::move(out));
  }

  Value method(const Expr& e) {
    Value base = eval(*e.kids[0]);
    if (base.is_undefined()) fail(ErrorKind::Undefined, "", e.line);
    // Only maps have methods; calling one on anything else fails.
    if (base.kind() != Value::Kind::Map)
      fail(ErrorKind::InvalidOperation, fmt::format("{} has no method named {}", base.kind_name(), e.name), e.line);
    const Map& m = base.as_map();
    if (e.name == "get") {
      auto a = bind_args(e, {"key", "default"});
      if (!a[0]) fail(ErrorKind::MissingArgument, "", e.line);
      Value r = a[0]->is_string() ? attr(base, a[0]->as_string()) : Value();
      // get returns the default, or none if no default is given, when the key is missing or not a
      // string.
      return r.is_undefined() ? (a[1] ? *a[1] : Value::none()) : r;
    }
    bind_args(e, {});
    // Three slots per entry are charged. items gives pairs and keys gives keys; any other method
    // name gives the values.
    charge_seq(3 * m.size(), e.line);
    Seq out;
    for (const auto& [k, x] : m) {
      if (e.name == "items") out.emplace_back(Seq{Value(k), x});
      else if (e.name == "keys") out.emplace_back(k);
      else out.push_back(x);
    }
    return Value(std::move(out));
  }

  // Held by reference; the template must outlive the renderer.
  const CompiledTemplate& t_;
  const RenderBudget& budget_;
  const SteadyClock::time_point deadline_;
  // Steps counted so far across the whole render.
  std::uint64_t steps_ = 0;
  // The step count at which the clock is next read.
  std::uint64_t next_clock_ = kClockEvery;
  // Bytes charged so far for built values.
  std::size_t built_ = 0;
  // The innermost scope is last. The transparent comparator lets map lookups use string views as
  // well as strings.
  std::vector<std::map<std::string, Value, std::less<>>> scopes_;
  // The rendered text; run moves it out.
  std::string out_;
};

}  // namespace

// These names match the ones the filter method dispatches on.
bool is_known_filter(std::string_view n) {
  static constexpr std::string_view names[] = {
      "abs",   "capitalize", "count", "d",       "default", "dictsort", "e",       "escape", "first",   "float",
      "int",   "items",      "join",  "last",    "length",  "list",     "lower",   "max",    "min",     "replace",
      "reverse", "round",    "safe",  "sort",    "string",  "sum",      "title",   "tojson", "trim",    "unique",
      "upper", "urlencode"};
  return std::find(std::begin(names), std::end(names), n) != std::end(names);
}

// These names match the ones the test method handles.
bool is_known_test(std::string_view n) {
  static constexpr std::string_view names[] = {
      "defined", "undefined", "none",     "boolean",  "true",        "false",   "number", "integer", "float",
      "string",  "mapping",   "sequence", "iterable", "odd",         "even",    "divisibleby", "eq", "equalto",
      "==",      "ne",        "!=",       "lt",       "lessthan",    "<",       "le",     "<=",      "gt",
      "greaterthan", ">",     "ge",       ">=",       "in",          "lower",   "upper",  "startingwith",
      "endingwith"};
  return std::find(std::begin(names), std::end(names), n) != std::end(names);
}

bool is_known_function(std::string_view n) { return n == "range"; }

AutoEscape auto_escape_for(std::string_view name) {
  // Only the text after the last dot counts, and case matters. Example: "a.json" gives Json,
  // "page.HTML" gives None, and a name with no dot gives None.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return AutoEscape::None;
  std::string_view ext = name.substr(dot + 1);
  if (ext == "html" || ext == "htm" || ext == "xml") return AutoEscape::Html;
  if (ext == "js" || ext == "json" || ext == "json5" || ext == "yaml" || ext == "yml") return AutoEscape::Json;
  return AutoEscape::None;
}

const std::string& Template::name() const { return c_->name; }

std::expected<std::string, Error> Template::render(const Value& root, const RenderBudget& budget) const {
  try {
    // Each render builds a fresh Renderer, so counters and scopes are never shared between
    // renders.
    return Renderer(*c_, budget).run(root);
  } catch (const RenderFail& f) {
    return std::unexpected(f.err);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{ErrorKind::BudgetExceeded, "out of memory", "", 0});
  } catch (const std::length_error&) {
    return std::unexpected(Error{ErrorKind::BudgetExceeded, "out of memory", "", 0});
  }
}

std::expected<void, Error> Environment::add_template(std::string name, std::string_view source) {
  auto c = std::make_shared<CompiledTemplate>();
  c->name = name;
  // The escape mode is fixed from the name before parsing.
  c->escape = auto_escape_for(name);
  // On a parse error nothing is stored, and any earlier template with the same name stays in
  // place; on success, a template with the same name is replaced.
  if (auto r = parse_template(source, *c); !r) return std::unexpected(std::move(r.error()));
  templates_[std::move(name)] = std::move(c);
  return {};
}

std::expected<Template, Error> Environment::get_template(std::string_view name) const {
  auto it = templates_.find(name);
  if (it == templates_.end())
    return std::unexpected(
        Error{ErrorKind::TemplateNotFound, fmt::format("template \"{}\" does not exist", name), "", 0});
  return Template(it->second);
}

}  // namespace kelo::tmpl
