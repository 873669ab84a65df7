// JSONPath helpers shared by the HTTP inputs.
//
//   auto q = compile_json_path("extract.content", "$.message.text");   // or InvalidConfig
//   auto text = extract_string(*q, document, "extract.content");       // text or failure text
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/connector.hpp"
#include "platform/json/value.hpp"
#include "platform/jsonpath/query.hpp"

namespace kelo::connectors {

// "{label}: invalid JSONPath '{query}': {parser message}" on failure.
std::expected<jsonpath::Query, ConnectorError> compile_json_path(std::string_view label, std::string_view query);

// null: nothing; booleans "true"/"false"; numbers their JSON text; texts themselves; arrays and
// objects their compact JSON text.
std::optional<std::string> value_to_text(const json::Value& v);

// Equality for filters: null/bool/text by value, numbers only within the same class (1 is not
// 1.0), everything else by compact JSON text.
bool json_values_match(const json::Value& node, const json::Value& expected);

// The text of the first node the query selects; "{label}: no match" or "{label}: value is null".
std::expected<std::string, std::string> extract_string(const jsonpath::Query& query, const json::Value& document,
                                                       std::string_view label);

}  // namespace kelo::connectors
