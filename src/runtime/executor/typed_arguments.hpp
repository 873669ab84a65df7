// Arguments given as text where a tool's parameter schema declares another type: a tool step's
// `args` are texts once their references are filled in (`times: "${inputs.n}"` gives "3"), and a
// model may send a number as text. Such a text takes the declared type when it reads as a value of
// it; one that does not is refused, named, before the tool runs.
//
//   integer  "3", "-12"           (JSON integer syntax, blanks around it allowed)
//   number   "2.5", "1e3", "7"
//   boolean  "true", "false", "True", "False"
//   array    "[1, 2]"             (JSON text of that kind)
//   object   "{\"a\": 1}"
//
// Values that are not texts, parameters whose schema names no such type (a text parameter, one
// without a schema), and names the schema does not list are passed on as they are.
#pragma once

#include <optional>
#include <string>

#include "platform/json/value.hpp"

namespace kelo::runtime {

// A text that does not read as its parameter's declared type.
struct ArgumentMismatch {
  std::string name;  // the parameter
  std::string type;  // the JSON Schema type: "integer", "number", "boolean", "array", "object"
  std::string text;  // the text given
};

// Converts the members of the arguments object `args` (anything else is left alone) by the
// `properties` of the object schema `parameters`; the first mismatch, in name order, when a text
// does not read as its type (`args` is then left partly converted).
std::optional<ArgumentMismatch> type_arguments(json::Value& args, const json::Value& parameters);

// For an MCP tool, whose server judges its own arguments: a text of an `integer`, `number` or
// `boolean` parameter that reads as that type becomes one; every other text stays as it is, so
// the server's own error about it stands.
void type_scalar_arguments(json::Value& args, const json::Value& parameters);

}  // namespace kelo::runtime
