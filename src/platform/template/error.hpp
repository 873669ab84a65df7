// Errors of the template engine.
//
// The text of an error is "<kind>: <detail>" (or "<kind>" alone), followed by " (in <name>:<line>)"
// when the error has a place in a template, for example
//   "syntax error: unexpected end of input, expected end of variable block (in body:1)"
//   "undefined value (in body:3)"
//   "render budget exceeded: more than 20000000 steps (in body:1)"
#pragma once

#include <cstddef>
#include <string>

namespace kelo::tmpl {

enum class ErrorKind {
  Syntax,            // "syntax error"
  Undefined,         // "undefined value"
  InvalidOperation,  // "invalid operation"
  UnknownFilter,     // "unknown filter"
  UnknownTest,       // "unknown test"
  UnknownFunction,   // "unknown function"
  TemplateNotFound,  // "template not found"
  TooManyArguments,  // "too many arguments"
  MissingArgument,   // "missing argument"
  BudgetExceeded,    // "render budget exceeded"
};

struct Error {
  ErrorKind kind;
  std::string detail;  // may be empty
  std::string name;    // template name; empty when the error has no place
  std::size_t line = 0;

  std::string to_string() const;
};

}  // namespace kelo::tmpl
