/*
 * Builds the one-line text of an Error: the kind's fixed phrase, then ": detail" when a detail
 * exists, then " (in name:line)" when the error names a template.
 */
#include "platform/template/error.hpp"

#include <fmt/format.h>

namespace kelo::tmpl {

namespace {
const char* kind_text(ErrorKind k) {
  switch (k) {
    case ErrorKind::Syntax: return "syntax error";
    case ErrorKind::Undefined: return "undefined value";
    case ErrorKind::InvalidOperation: return "invalid operation";
    case ErrorKind::UnknownFilter: return "unknown filter";
    case ErrorKind::UnknownTest: return "unknown test";
    case ErrorKind::UnknownFunction: return "unknown function";
    case ErrorKind::TemplateNotFound: return "template not found";
    case ErrorKind::TooManyArguments: return "too many arguments";
    case ErrorKind::MissingArgument: return "missing argument";
    case ErrorKind::BudgetExceeded: return "render budget exceeded";
  }
  // Reached only for a value outside the listed enumerators, since each one has its case.
  return "error";
}
}  // namespace

std::string Error::to_string() const {
  std::string out = kind_text(kind);
  if (!detail.empty()) out += ": " + detail;
  if (!name.empty()) out += fmt::format(" (in {}:{})", name, line);
  return out;
}

}  // namespace kelo::tmpl
