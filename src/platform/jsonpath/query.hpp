// JSONPath queries (RFC 9535) over json::Value.
//
//   auto q = Query::parse("$.store.book[?@.price < 10].title");
//   if (!q) { q.error().message ... }
//   for (const json::Value* node : q->select(document)) ...
//
// The whole RFC is supported: name, wildcard, index, slice and filter selectors, child and
// descendant segments, filter expressions with `||`, `&&`, `!`, parentheses, comparisons and
// existence tests, and the functions `length`, `count`, `match`, `search` and `value` with their
// well-typedness rules checked at parse time. Comparisons follow the RFC: numbers compare by value
// whatever their class (1 == 1.0), texts by code points, arrays and objects by deep equality.
// `match` and `search` take I-Regexp patterns (iregexp.hpp); a pattern that is not I-Regexp makes
// the function false. Literal patterns are compiled once, with the query.
//
// A parsed Query is immutable and may be shared between threads. Results are pointers into the
// queried document, in the order the RFC defines (object members in the Value's key order).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace kelo::jsonpath {

struct ParseError {
  std::string message;   // e.g. "query must begin with '$'" ; includes the position
  std::size_t position;  // byte offset in the query text
};

struct QueryNode;  // parsed form

class Query {
public:
  static std::expected<Query, ParseError> parse(std::string_view text);

  // The nodes the query selects in `root`, possibly none.
  std::vector<const json::Value*> select(const json::Value& root) const;

  const std::string& text() const { return text_; }

private:
  Query(std::shared_ptr<const QueryNode> node, std::string text) : node_(std::move(node)), text_(std::move(text)) {}
  std::shared_ptr<const QueryNode> node_;
  std::string text_;
};

// RFC 9535 comparison of two values (used by filters): numbers by value, deep equality of
// containers. Exposed for callers that compare the same way.
bool values_equal(const json::Value& a, const json::Value& b);

}  // namespace kelo::jsonpath
