/*
 * JSONPath helpers: compiling a query into a ConnectorError on bad syntax, turning a JSON value
 * into text, comparing values for filters, and taking the text of a query's first match.
 * `extract_string` runs the query and passes its first node through `value_to_text`, so a null
 * match becomes a failure text rather than an empty string.
 */
#include "connectors/util.hpp"

#include <fmt/format.h>

#include "platform/json/write.hpp"

namespace kelo::connectors {

std::expected<jsonpath::Query, ConnectorError> compile_json_path(std::string_view label, std::string_view query) {
  auto q = jsonpath::Query::parse(query);
  if (!q) {
    return std::unexpected(
        ConnectorError::invalid_config(fmt::format("{}: invalid JSONPath '{}': {}", label, query, q.error().message)));
  }
  return std::move(*q);
}

std::optional<std::string> value_to_text(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  // Strings come back without JSON quotes: the value "a" gives a, not "a" in quotes.
  if (const std::string* s = v.as_string()) return *s;
  return json::to_compact(v);
}

bool json_values_match(const json::Value& node, const json::Value& expected) {
  if (node.is_null() && expected.is_null()) return true;
  if (node.is_bool() && expected.is_bool()) return node == expected;
  // Comparing `type()` first makes an integer 1 and a floating 1.0 unequal even if `==` would
  // accept them.
  if (node.is_number() && expected.is_number()) return node.type() == expected.type() && node == expected;
  if (node.is_string() && expected.is_string()) return *node.as_string() == *expected.as_string();
  // Mixed kinds fall through to compact text, so the number 1 ("1") never matches the string "1"
  // (quoted).
  return json::to_compact(node) == json::to_compact(expected);
}

std::expected<std::string, std::string> extract_string(const jsonpath::Query& query, const json::Value& document,
                                                       std::string_view label) {
  auto nodes = query.select(document);
  if (!nodes) return std::unexpected(fmt::format("{}: {}", label, nodes.error().message));
  if (nodes->empty()) return std::unexpected(fmt::format("{}: no match", label));
  // Only the first selected node is used; later matches are ignored.
  auto text = value_to_text(*nodes->front());
  if (!text) return std::unexpected(fmt::format("{}: value is null", label));
  return std::move(*text);
}

}  // namespace kelo::connectors
