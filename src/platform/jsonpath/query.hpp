// JSONPath queries (RFC 9535) over json::Value.
//
//   auto q = Query::parse("$.store.book[?@.price < 10].title");
//   if (!q) { q.error().message ... }
//   auto nodes = q->select(document);        // an error only past kMaxNodes
//   for (const json::Value* node : *nodes) ...
//
// The whole RFC is supported: name, wildcard, index, slice and filter selectors, child and
// descendant segments, filter expressions with `||`, `&&`, `!`, parentheses, comparisons and
// existence tests, and the functions `length`, `count`, `match`, `search` and `value` with their
// well-typedness rules checked at parse time. Comparisons follow the RFC: numbers compare by value
// whatever their class (1 == 1.0), texts by code points, arrays and objects by deep equality.
// `match` and `search` take I-Regexp patterns (iregexp.hpp); a pattern that is not I-Regexp makes
// the function false. Literal patterns are compiled once, with the query.
//
// The work of one query is bounded: every node a segment visits or selects, those of the queries
// inside its filters included, counts, and past kMaxNodes the query fails (descendant segments
// multiply: `$..*..*..*` on a few hundred bytes of nested lists reaches millions).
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

inline constexpr std::size_t kMaxNodes = 1'000'000;

struct SelectError {
  std::string message;  // "query takes in more than 1000000 nodes"
};

class Query {
public:
  static std::expected<Query, ParseError> parse(std::string_view text);

  // The nodes the query selects in `root`, possibly none; an error when the query takes in more
  // than kMaxNodes nodes on the way.
  std::expected<std::vector<const json::Value*>, SelectError> select(const json::Value& root) const;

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
