/*
 * Checks Value's number classes and container editing. Constructors keep unsigned, signed and
 * floating numbers in separate classes that do not compare equal across classes, store
 * non-negative signed integers as unsigned, and turn non-finite doubles into null. The editing
 * tests show that a null value becomes an object or array on first use, and that object keys
 * iterate in unsigned byte order.
 */
#include "platform/json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelo::json {
namespace {

// char must not convert, so a character literal cannot silently become a number or a string.
static_assert(!std::is_constructible_v<Value, char>);

TEST(Value, NumberClassesStayApart) {
  EXPECT_TRUE(Value(1).is_u64());
  EXPECT_TRUE(Value(std::int64_t{-1}).is_i64());
  EXPECT_TRUE(Value(std::int64_t{0}).is_u64());
  EXPECT_EQ(Value(1), Value(1u));
  EXPECT_EQ(Value(short{7}), Value(std::uint64_t{7}));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(-1), Value(-1.0));
  EXPECT_NE(Value(0), Value(false));
  EXPECT_NE(Value(""), Value());
  // as_i64 refuses an unsigned value above the signed range, and as_f64 converts integers while
  // as_float answers only for stored doubles.
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).as_i64(), std::nullopt);
  EXPECT_EQ(Value(-3).as_i64(), -3);
  EXPECT_EQ(Value(-3).as_u64(), std::nullopt);
  EXPECT_EQ(Value(2).as_f64(), 2.0);
  EXPECT_EQ(Value(2).as_float(), std::nullopt);
  EXPECT_TRUE(Value(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(Value(std::nan("")).is_null());
  EXPECT_TRUE(Value("x").is_string());
  EXPECT_TRUE(Value(std::string_view("x")).is_string());
  EXPECT_TRUE(Value(true).is_bool());
}

TEST(Value, ObjectAndArrayEditing) {
  Value v;
  // Indexing a null value turns it into an object; set then replaces the existing "b" rather than
  // adding a second one.
  v["b"] = 1;
  v.set("a", "x");
  v.set("b", 2);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(*v.find("b"), Value(2));
  EXPECT_EQ(v.find("c"), nullptr);
  // "a" comes first although "b" was inserted before it, because keys iterate in sorted order.
  EXPECT_EQ(v.as_object()->begin()->first, "a");
  Value list;
  list.push(1);
  list.push("two");
  EXPECT_EQ(list, Value(Value::Array{1, "two"}));
  EXPECT_EQ(*list.at(1), Value("two"));
  EXPECT_EQ(list.at(2), nullptr);
  EXPECT_EQ(Value(3).find("a"), nullptr);
  // Byte order: a prefix first, then by unsigned bytes (non-ASCII after ASCII).
  Value o;
  o.set("\xc3\xa9", 1);
  o.set("ab", 1);
  o.set("a", 1);
  o.set("Z", 1);
  std::vector<std::string> keys;
  for (const auto& [k, _] : *o.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a", "ab", "\xc3\xa9"}));
}

}  // namespace
}  // namespace kelo::json
