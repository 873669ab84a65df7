/*
 * Runs JSONPath queries end to end. Document text is parsed into a json::Value, the query is
 * parsed and selected against it, and each selected node is written back as compact JSON, so a
 * whole result list compares as one string. Tables cover selectors, descendant segments, filters
 * and their functions, rejected queries, escaped names, the regular-expression subset used by
 * match and search, and deep nesting. The order of results is part of every expectation.
 */
#include "platform/jsonpath/query.hpp"

#include <gtest/gtest.h>

#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"
#include "platform/jsonpath/iregexp.hpp"

namespace kelo::jsonpath {
namespace {

// A document that fails to parse records a failure and yields a null Value, so the rest of the
// table still runs.
json::Value doc(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The selected nodes as compact JSON texts joined by " ", or "ERR" when the query does not parse.
std::string run(std::string_view query, const json::Value& root) {
  // A query that doesn't parse gives "ERR" and a failed selection gives "FAIL: " plus its message.
  // An expected empty string therefore means a valid query that matched nothing.
  auto q = Query::parse(query);
  if (!q) return "ERR";
  auto nodes = q->select(root);
  if (!nodes) return "FAIL: " + nodes.error().message;
  std::string out;
  for (const auto* n : *nodes) {
    if (!out.empty()) out += ' ';
    // Compact output sorts object keys, which is why {"s":...,"p":...} prints with "p" first
    // further down.
    out += json::to_compact(*n);
  }
  return out;
}

struct Case {
  const char* query;
  const char* expected;
};

// The document is parsed once per table and shared by all of its queries.
void check_table(const char* document, std::initializer_list<Case> cases) {
  json::Value root = doc(document);
  for (const auto& c : cases) EXPECT_EQ(run(c.query, root), c.expected) << c.query;
}

// Bracketed names may hold spaces, dots and quotes that dot notation can't. A missing member
// selects nothing and is not an error.
TEST(JsonPath, NameWildcardIndexAndSliceSelectors) {
  check_table(R"({"o": {"j j": {"k.k": 3}}, "'": {"@": 2}})", {
                  {"$.o['j j']", R"({"k.k":3})"},
                  {"$.o['j j']['k.k']", "3"},
                  {R"($.o["j j"]["k.k"])", "3"},
                  {R"($["'"]["@"])", "2"},
                  {"$.missing", ""},
              });
  // Root members come in key order, "a" before "o". Each selector in a bracket list runs in turn
  // and duplicates are kept, so [*, *] gives 1 2 1 2.
  check_table(R"({"o": {"j": 1, "k": 2}, "a": [5, 3]})", {
                  {"$[*]", R"([5,3] {"j":1,"k":2})"},
                  {"$.o[*]", "1 2"},
                  {"$.o[*, *]", "1 2 1 2"},
                  {"$.a[*]", "5 3"},
                  {"$.*[0]", "5"},
              });
  // Negative indices count from the end, so on two elements -2 is index 0. Index 2 and index -3
  // both fall outside and select nothing.
  check_table(R"(["a", "b"])", {{"$[1]", R"("b")"}, {"$[-2]", R"("a")"}, {"$[2]", ""}, {"$[-3]", ""}});
  // Slices are start:end:step with end exclusive. A negative step walks down from start, so 5:1:-2
  // takes indices 5 and 3, giving "f" "d". A step of 0 selects nothing. Out-of-range bounds are
  // clamped, so -100:100:3 on seven elements gives indices 0, 3 and 6.
  check_table(R"(["a", "b", "c", "d", "e", "f", "g"])", {
                  {"$[1:3]", R"("b" "c")"},
                  {"$[5:]", R"("f" "g")"},
                  {"$[1:5:2]", R"("b" "d")"},
                  {"$[5:1:-2]", R"("f" "d")"},
                  {"$[::-1]", R"("g" "f" "e" "d" "c" "b" "a")"},
                  {"$[:2]", R"("a" "b")"},
                  {"$[-2:]", R"("f" "g")"},
                  {"$[0:7:0]", ""},
                  {"$[-100:100:3]", R"("a" "d" "g")"},
                  {"$[ 1 : 3 ]", R"("b" "c")"},
              });
}

// "$.store..price" lists the bicycle's 399 first because "bicycle" sorts before "book". In the
// last query the C++ literal yields the query text 'R\\.', which the string literal unescapes to
// the pattern R\. for a literal "R.", and only one author contains that.
TEST(JsonPath, BookstoreExamples) {
  check_table(R"({"store": {
      "book": [
        {"category": "reference", "author": "Nigel Rees", "title": "Sayings of the Century", "price": 8.95},
        {"category": "fiction", "author": "Evelyn Waugh", "title": "Sword of Honour", "price": 12.99},
        {"category": "fiction", "author": "Herman Melville", "title": "Moby Dick", "isbn": "0-553-21311-3",
         "price": 8.99},
        {"category": "fiction", "author": "J. R. R. Tolkien", "title": "The Lord of the Rings",
         "isbn": "0-395-19395-8", "price": 22.99}
      ],
      "bicycle": {"color": "red", "price": 399}}})",
              {
                  {"$.store.book[*].author", R"("Nigel Rees" "Evelyn Waugh" "Herman Melville" "J. R. R. Tolkien")"},
                  {"$..author", R"("Nigel Rees" "Evelyn Waugh" "Herman Melville" "J. R. R. Tolkien")"},
                  {"$.store..price", "399 8.95 12.99 8.99 22.99"},
                  {"$..book[2].author", R"("Herman Melville")"},
                  {"$..book[2].publisher", ""},
                  {"$..book[-1].title", R"("The Lord of the Rings")"},
                  {"$..book[0,1].title", R"("Sayings of the Century" "Sword of Honour")"},
                  {"$..book[:2].price", "8.95 12.99"},
                  {"$..book[?@.isbn].title", R"("Moby Dick" "The Lord of the Rings")"},
                  {"$..book[?@.price<10].title", R"("Sayings of the Century" "Moby Dick")"},
                  {"$.store.*.color", R"("red")"},
                  {"$..[?@.price > 20 && @.category == 'fiction'].author", R"("J. R. R. Tolkien")"},
                  {"$..book[?search(@.author, 'R\\\\.')].price", "22.99"},
              });
}

// A descendant segment applies its selector to the start node and then to every descendant in
// document order (a node before its children, arrays by index, objects by key), concatenating the
// results. So "$..*" lists both root members, then the children of "a", then those of its nested
// array, and only at the end the children of "o".
TEST(JsonPath, DescendantSegmentsInDocumentOrder) {
  // Object members come in key order ("a" before "o").
  check_table(R"({"o": {"j": 1, "k": 2}, "a": [5, 3, [{"j": 4}, {"k": 6}]]})", {
                  {"$..j", "4 1"},
                  {"$..[0]", R"(5 {"j":4})"},
                  {"$..o", R"({"j":1,"k":2})"},
                  {"$.o..[*, *]", "1 2 1 2"},
                  {"$.a..[0, 1]", R"(5 3 {"j":4} {"k":6})"},
                  {"$..*", R"([5,3,[{"j":4},{"k":6}]] {"j":1,"k":2} 5 3 [{"j":4},{"k":6}] {"j":4} {"k":6} 4 6 1 2)"},
              });
}

// @ is the child under test, and a path in a test is true when it selects anything, so "$[?@.*]"
// keeps the two containers and not the string "f". Comparing a path that selects nothing against
// another empty path is true, which is why "@.b == $.x" picks the elements without "b". A number
// comparison skips objects. match must cover the whole string, while search may match inside it,
// so only search accepts "kilo". length of an object counts its members.
TEST(JsonPath, FilterExamples) {
  check_table(R"({"a": [3, 5, 1, 2, 4, 6, {"b": "j"}, {"b": "k"}, {"b": {}}, {"b": "kilo"}],
                  "o": {"p": 1, "q": 2, "r": 3, "s": 5, "t": {"u": 6}}, "e": "f"})",
              {
                  {"$.a[?@.b == 'kilo']", R"({"b":"kilo"})"},
                  {"$.a[?(@.b == 'kilo')]", R"({"b":"kilo"})"},
                  {"$.a[?@>3.5]", "5 4 6"},
                  {"$.a[?@.b]", R"({"b":"j"} {"b":"k"} {"b":{}} {"b":"kilo"})"},
                  {"$[?@.*]", R"([3,5,1,2,4,6,{"b":"j"},{"b":"k"},{"b":{}},{"b":"kilo"}] {"p":1,"q":2,"r":3,"s":5,"t":{"u":6}})"},
                  {"$[?@[?@.b]]", R"([3,5,1,2,4,6,{"b":"j"},{"b":"k"},{"b":{}},{"b":"kilo"}])"},
                  {"$.o[?@<3, ?@<3]", "1 2 1 2"},
                  {R"($.a[?@<2 || @.b == "k"])", R"(1 {"b":"k"})"},
                  {R"($.a[?match(@.b, "[jk]")])", R"({"b":"j"} {"b":"k"})"},
                  {R"($.a[?search(@.b, "[jk]")])", R"({"b":"j"} {"b":"k"} {"b":"kilo"})"},
                  {"$.o[?@>1 && @<4]", "2 3"},
                  {"$.o[?@.u || @.x]", R"({"u":6})"},
                  {"$.a[?@.b == $.x]", "3 5 1 2 4 6"},
                  {"$.a[?@ == @]", R"(3 5 1 2 4 6 {"b":"j"} {"b":"k"} {"b":{}} {"b":"kilo"})"},
                  {"$.a[?!@.b]", "3 5 1 2 4 6"},
                  {"$.a[?!(@ > 2 && @ < 6)]", R"(1 2 6 {"b":"j"} {"b":"k"} {"b":{}} {"b":"kilo"})"},
                  {"$.o[?length(@) == 1]", R"({"u":6})"},
                  {"$[?count(@.*) == 5]", R"({"p":1,"q":2,"r":3,"s":5,"t":{"u":6}})"},
                  {"$.a[?value(@..b) == 'k']", R"({"b":"k"})"},
                  {"$.a[?length(@.b) == 4]", R"({"b":"kilo"})"},
              });
}

// Comparisons whose outcome does not depend on the current node: true selects both children.
TEST(JsonPath, ComparisonTable) {
  // The root's children come in key order, "arr" then "obj", which fixes the expected text for a
  // true comparison.
  json::Value root = doc(R"({"obj": {"x": "y"}, "arr": [2, 3]})");
  struct Cmp {
    const char* expr;
    bool result;
  };
  // Two empty operands are equal, so == and <= hold and != fails. An empty operand is unequal to
  // any value. A container equals only itself here. An ordering that involves a container, or
  // values of different types, is false in both directions, so neither 1 < $.arr nor 1 >= $.arr
  // holds.
  const Cmp cases[] = {
      {"$.absent1 == $.absent2", true}, {"$.absent1 <= $.absent2", true}, {"$.absent == 'g'", false},
      {"$.absent1 != $.absent2", false}, {"$.absent != 'g'", true},      {"1 <= 2", true},
      {"1 > 2", false},                 {"13 == '13'", false},           {"'a' <= 'b'", true},
      {"'a' > 'b'", false},             {"$.obj == $.arr", false},       {"$.obj != $.arr", true},
      {"$.obj == $.obj", true},         {"$.obj != $.obj", false},       {"$.arr == $.arr", true},
      {"$.arr != $.arr", false},        {"$.obj == 17", false},          {"$.obj != 17", true},
      {"$.obj <= $.arr", false},        {"$.obj < $.arr", false},        {"$.obj <= $.obj", true},
      {"$.arr <= $.arr", true},         {"1 <= $.arr", false},           {"1 >= $.arr", false},
      {"1 > $.arr", false},             {"1 < $.arr", false},            {"true <= true", true},
      {"true > true", false},
      // Numbers compare by value across integer and float forms.
      {"1 == 1.0", true},               {"$.arr[0] == 2.0", true},       {"-1 < 0", true},
      {"1e2 == 100", true},             {"18446744073709551615 > 9223372036854775807", true},
      {"null == null", true},           {"'b' > 'a'", true},             {"'é' > 'z'", true},
  };
  for (const auto& c : cases) {
    // Each expression becomes a filter on the root's children.
    std::string q = std::string("$[?") + c.expr + "]";
    EXPECT_EQ(run(q, root), c.result ? R"([2,3] {"x":"y"})" : "") << c.expr;
  }
}

TEST(JsonPath, RejectsMalformedAndIllTypedQueries) {
  // Refused: whitespace before or after the whole query, leading zeros and -0 in indices, indices
  // beyond 9007199254740991 either way, a comparison chained onto another, bare literals as tests,
  // functions that are unknown or given the wrong argument types or counts, logical results
  // compared with ==, value results used as tests, and paths that may select several nodes used in
  // comparisons.
  const char* bad[] = {
      "", "a", "$.", "$..", "$[", "$]", "$[01]", "$[-0]", "$.1", "$[?@.a ==]", " $", "$ ", "$['a]", "$['a\"]",
      "$[9007199254740992]", "$[-9007199254740992]", "$[?(@.a]", "$[?@.a == 'x' == 1]", "$['\\x']", "$[?1]",
      "$[?@.a === 1]", "$[?length(@.*) < 3]", "$[?count(1) == 1]", "$[?match(@.a, 'x') == true]",
      "$[?value(@..c)]", "$[?length(@)]", "$[?foo(@)]", "$[?length(@, @)]", "$[?@.* == 1]", "$[?@..a == 1]",
      "$. a", "$['\u0001']", "$[?!1]", "$[1:2:-0]", "$[?true]", "$[?@.a && ]",
  };
  for (const char* q : bad) EXPECT_FALSE(Query::parse(q).has_value()) << q;

  // Accepted: whitespace inside brackets and between $ and a dot, function results used in their
  // own type, and names written in non-ASCII or as escapes, surrogate pairs included.
  const char* good[] = {
      "$", "$ .a", "$[?length(@) < 3]", "$[?count(@.*) == 1]", "$[?match(@.tz, 'Europe/.*')]",
      "$[?value(@..color) == \"red\"]", "$['\\u00e9\\ud83d\\ude00']", "$.é", "$._x1", "$[?@.a==1]",
      "$[ ?  @.a  ,  0  ]", "$[9007199254740991]", "$[?!(@.a)]", "$[?(!@.a)]", "$[?@['a'][0].b]",
  };
  for (const char* q : good) EXPECT_TRUE(Query::parse(q).has_value()) << q;

  // The message gives the byte position where parsing stopped.
  auto e = Query::parse("a.b");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message, "query must begin with '$' at position 0");
}

// Escapes in a query's string decode to the same UTF-8 as the document's escapes. length of a
// number has no value, so the last row selects nothing.
TEST(JsonPath, EscapedNamesAndUnicode) {
  check_table(R"({"é": 1, "a\"b": 2, "a'b": 3, "\ud83d\ude00": 4})", {
                  {"$.é", "1"},
                  {"$['\\u00e9']", "1"},
                  {"$[\"a\\\"b\"]", "2"},
                  {"$['a\\'b']", "3"},
                  {"$['\\ud83d\\ude00']", "4"},
                  {"$[?length(@) == 1]", ""},
              });
  // length counts characters, not bytes.
  check_table(R"(["é😀", "abc", ""])", {{"$[?length(@) == 2]", R"("é😀")"}, {"$[?length(@) == 0]", R"("")"}});
}

// full_match must cover the whole text, while search may match any part of it. '.' matches neither
// newline nor carriage return, and ^ and $ are plain characters. Refused patterns include \d, \w,
// empty classes, reversed ranges and bounds, non-capturing groups, an open-ended {,2}, a range
// continued past its end, and a count of 1001.
TEST(IRegexp, MatchAndSearchFollowIRegexpRules) {
  struct R {
    const char* pattern;
    const char* text;
    int full;    // 1 match, 0 no match, -1 pattern refused
    int search;
  };
  const R cases[] = {
      {"a.c", "abc", 1, 1},         {"a.c", "a\nc", 0, 0},      {"a.c", "a\rc", 0, 0},
      {"b", "xabcx", 0, 1},         {"a|b", "ab", 0, 1},        {"a^b$", "a^b$", 1, 1},
      {"\\p{Ll}", "é", 1, 1},       {"\\P{L}+", "12", 1, 1},    {"[a-c]+", "cab", 1, 1},
      {"[^a-c]", "d", 1, 1},        {"[-a]", "-", 1, 1},        {"[a-]", "-", 1, 1},
      {"x{2,3}", "xxx", 1, 1},      {"x{2}", "xxx", 0, 1},      {"(ab)*", "abab", 1, 1},
      {"\\.\\*", ".*", 1, 1},       {"\\n", "\n", 1, 1},        {"", "", 1, 1},
      {"\\d", "1", -1, -1},         {"\\w", "a", -1, -1},       {"[]", "a", -1, -1},
      {"[^]", "a", -1, -1},         {"a{2,1}", "aa", -1, -1},   {"x{1001}", "x", -1, -1},
      {"(a", "a", -1, -1},          {"a)", "a", -1, -1},        {"*a", "a", -1, -1},
      {"[z-a]", "a", -1, -1},       {"\\p{Xx}", "a", -1, -1},   {"(?:a)", "a", -1, -1},
      {"a{,2}", "a", -1, -1},       {"[a-c-e]", "a", -1, -1},   {"^", "^", 1, 1},
  };
  for (const auto& c : cases) {
    auto re = IRegexp::compile(c.pattern);
    // A refused pattern must fail to compile, and then the row's two match columns are not used.
    if (c.full < 0) {
      EXPECT_FALSE(re.has_value()) << c.pattern;
      continue;
    }
    ASSERT_TRUE(re.has_value()) << c.pattern;
    EXPECT_EQ(re->full_match(c.text), c.full == 1) << c.pattern << " / " << c.text;
    EXPECT_EQ(re->search(c.text), c.search == 1) << c.pattern << " / " << c.text;
  }
  // A refused pattern makes match() false, also when the pattern comes from the document.
  check_table(R"([{"s": "1", "p": "\\d"}, {"s": "a", "p": "[a-z]"}])", {
                  {"$[?match(@.s, '\\\\d')]", ""},
                  {"$[?match(@.s, @.p)]", R"({"p":"[a-z]","s":"a"})"},
                  {"$[?search(@.s, @.p)]", R"({"p":"[a-z]","s":"a"})"},
                  {"$[?match(@.p, 1)]", ""},
              });
}

}  // namespace
}  // namespace kelo::jsonpath

namespace kelo::jsonpath {
namespace {

// Ten thousand nested parentheses and a flat chain of ten thousand || operands must both come back
// as parse failures. Twenty levels of parentheses still parse.
TEST(JsonPath, DeepNestingFailsCleanly) {
  std::string deep = "$[?" + std::string(10000, '(') + "@" + std::string(10000, ')') + "]";
  EXPECT_FALSE(Query::parse(deep).has_value());
  std::string chain = "$[?@";
  for (int i = 0; i < 10000; ++i) chain += " || @";
  EXPECT_FALSE(Query::parse(chain + "]").has_value());
  std::string nested = "$";
  for (int i = 0; i < 10000; ++i) nested += "[?@";
  EXPECT_FALSE(Query::parse(nested).has_value());
  EXPECT_TRUE(Query::parse("$[?" + std::string(20, '(') + "@.a" + std::string(20, ')') + "]").has_value());
}

}  // namespace
}  // namespace kelo::jsonpath
