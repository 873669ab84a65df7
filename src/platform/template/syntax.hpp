// Parsed form of a template (internal to the engine).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/template/environment.hpp"

namespace kelo::tmpl {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Arg {
  std::string keyword;  // empty for a positional argument
  ExprPtr value;
};

struct Expr {
  enum class K {
    Const,     // value
    Var,       // name
    List,      // kids
    Map,       // kids: key, value, key, value ...
    GetAttr,   // kids[0], name
    GetItem,   // kids[0], kids[1]
    Slice,     // kids[0], kids[1..3] (may be null)
    Unary,     // op ("-", "+", "not"), kids[0]
    Binary,    // op, kids[0], kids[1]
    Compare,   // kids[0] ops[0] kids[1] ops[1] kids[2] ...: a chain, each pair compared
    And,       // kids[0], kids[1]
    Or,        // kids[0], kids[1]
    Cond,      // kids[0] value, kids[1] condition, kids[2] else (may be null)
    Filter,    // name, kids[0] subject, args
    Test,      // name, kids[0] subject, args, negated
    Call,      // name (global function), args
    Method,    // name, kids[0] subject, args
  } k;
  std::size_t line = 0;
  Value value;
  std::string name;
  std::string op;
  std::vector<std::string> ops;  // Compare
  bool negated = false;
  std::vector<ExprPtr> kids;
  std::vector<Arg> args;
};

struct Stmt;
using Body = std::vector<std::unique_ptr<Stmt>>;

struct Stmt {
  enum class K { Text, Emit, If, For, Set } k;
  std::size_t line = 0;
  std::string text;                   // Text
  ExprPtr expr;                       // Emit, Set value, For iterable
  std::vector<std::pair<ExprPtr, Body>> branches;  // If: condition + body; a null condition is else
  std::vector<std::string> targets;   // For targets, Set name
  ExprPtr filter;                     // For `if` condition
  Body body;                          // For body
  Body else_body;                     // For else
};

struct CompiledTemplate {
  std::string name;
  AutoEscape escape = AutoEscape::None;
  Body body;
};

std::expected<void, Error> parse_template(std::string_view source, CompiledTemplate& out);

// Names the engine knows; used to refuse unknown ones when a template is added.
bool is_known_filter(std::string_view name);
bool is_known_test(std::string_view name);
bool is_known_function(std::string_view name);

}  // namespace kelo::tmpl
