// The event record: construction, exact text, reading back, and the envelope's errors.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "platform/time/parse.hpp"

namespace kelo::events {
namespace {

using testing::uuid_of;

// Fixes every field of the event. The stream id holds a quote and the source a newline, so the
// golden texts also check string escaping.
Event fixed_event(EventKind kind) {
  Event e;
  e.id = uuid_of("00000000-0000-4000-8000-000000000001");
  e.stream_id = "run/\"1\"";
  e.sequence = 42;
  e.timestamp = time::Timestamp{1740830400, 123456700};  // 2025-03-01T12:00:00.1234567Z
  e.kind = std::move(kind);
  e.source = "test\n";
  return e;
}

// create draws a fresh version 4 id, stamps the current time, starts at sequence 0 and leaves both
// links empty. Two calls must give different ids and times that never go backwards.
TEST(EventRecord, CreateGivesAFreshVersion4IdTheTimeAndNoLinks) {
  time::Timestamp before = time::Timestamp::now();
  Event a = Event::create("s", WorkflowCompleted{true}, "src");
  Event b = Event::create("s", WorkflowCompleted{true}, "src");
  EXPECT_NE(a.id, b.id);
  std::string id = a.id.to_string();
  // In the hyphenated form, index 14 holds the version digit and index 19 the variant digit, which
  // must be one of 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_GE(a.timestamp, before);
  EXPECT_LE(a.timestamp, b.timestamp);
  EXPECT_EQ(a.sequence, 0u);
  EXPECT_FALSE(a.correlation_id);
  EXPECT_FALSE(a.causation_id);
  std::string text = a.to_json();
  EXPECT_NE(text.find(R"("sequence":0,)"), std::string::npos);
  // Empty links are written as explicit nulls just before source, the last key, rather than left
  // out.
  EXPECT_NE(text.find(R"("correlation_id":null,"causation_id":null,"source":"src"})"), std::string::npos);
}

// Each setter returns the changed event, so the calls chain.
TEST(EventRecord, SettersReplaceAndCloneKeepsEverything) {
  uuid::Uuid c1 = uuid_of("11111111-1111-4111-8111-111111111111");
  uuid::Uuid c2 = uuid_of("22222222-2222-4222-8222-222222222222");
  // Calling with_correlation twice keeps only the last value, and with_causation sets the other
  // link on its own.
  Event e = fixed_event(WorkflowCompleted{true}).with_correlation(c1).with_correlation(c2).with_causation(c1);
  EXPECT_EQ(e.correlation_id, c2);
  EXPECT_EQ(e.causation_id, c1);
  Event copy = e.clone();
  // The clone must match both by comparison and by its written text.
  EXPECT_EQ(copy, e);
  EXPECT_EQ(copy.to_json(), e.to_json());
}

// For every kind case in the fixtures, with and without links, the written text must match exactly
// and must read back into an equal event.
TEST(EventRecord, GoldenTextOfEveryKindReadsBackEqual) {
  uuid::Uuid corr = uuid_of("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
  for (const auto& c : testing::all_kind_cases()) {
    SCOPED_TRACE(std::string(c.kind.name()));
    for (bool linked : {false, true}) {
      Event e = fixed_event(c.kind);
      // The correlation id is given in upper case but must be written in lower case, as the
      // expected links text shows.
      if (linked) e = std::move(e).with_correlation(corr).with_causation(e.id);
      std::string links = linked ? R"("correlation_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","causation_id":"00000000-0000-4000-8000-000000000001")"
                                 : R"("correlation_id":null,"causation_id":null)";
      // Members come in a fixed order: id, stream_id, sequence, timestamp, kind, correlation_id,
      // causation_id, source. The quote and newline in the fixture strings appear escaped.
      std::string expected = R"({"id":"00000000-0000-4000-8000-000000000001","stream_id":"run/\"1\"","sequence":42,)"
                             R"("timestamp":"2025-03-01T12:00:00.123456700Z","kind":{"type":")" +
                             std::string(c.kind.name()) + "\",\"data\":" + c.data + "}," + links +
                             R"(,"source":"test\n"})";
      EXPECT_EQ(e.to_json(), expected);
      // Reading the expected text, not the written one, checks that the reader accepts the
      // canonical form on its own.
      auto back = Event::from_json(expected);
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(*back, e);
    }
  }
}

// The fraction is written with the fewest of three, six or nine digits that hold the nanoseconds
// exactly, and is left out when zero. For example, 120000000 gives .120 and 123400000 gives
// .123400. Nanoseconds of a billion or more mark a leap second, so 1500000000 is written as second
// 60 with .500.
TEST(EventRecord, TimestampsAreWrittenWithTheirFractionAndReadBackExactly) {
  struct Case {
    time::Timestamp t;
    const char* text;
  } cases[] = {
      {{1740830400, 0}, "2025-03-01T12:00:00Z"},
      {{1740830400, 120000000}, "2025-03-01T12:00:00.120Z"},
      {{1740830400, 123400000}, "2025-03-01T12:00:00.123400Z"},
      {{1740830400, 123456700}, "2025-03-01T12:00:00.123456700Z"},
      {{1740830400, 7000000}, "2025-03-01T12:00:00.007Z"},
      {{253402300800, 0}, "+10000-01-01T00:00:00Z"},
      {{-62198755200, 0}, "-0001-01-01T00:00:00Z"},
      {{1483228799, 1500000000}, "2016-12-31T23:59:60.500Z"},
  };
  for (const auto& c : cases) {
    // Only the timestamp changes between cases, so any failure comes from writing or reading time.
    Event e = fixed_event(WorkflowCompleted{true});
    e.timestamp = c.t;
    std::string text = e.to_json();
    EXPECT_NE(text.find(std::string("\"timestamp\":\"") + c.text + "\""), std::string::npos) << text;
    auto back = Event::from_json(text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message;
    EXPECT_EQ(back->timestamp, c.t) << c.text;
  }
}

// Each text differs from the canonical record only in layout or spelling and must read as the same
// event. The differences are outer whitespace, reordered keys, unknown members, absent or null
// links, other UUID spellings, other time offsets, and the positional array form.
TEST(EventRecord, AcceptedVariationsReadAsTheSameEvent) {
  Event e = fixed_event(WorkflowCompleted{true});
  e.stream_id = "s";
  e.source = "t";
  const char* kind = R"({"type":"WorkflowCompleted","data":{"success":true}})";
  std::string id = R"("00000000-0000-4000-8000-000000000001")";
  // The timestamp at 13:00 with +01:00 is the same instant as 12:00 UTC, so it still compares
  // equal.
  const std::string texts[] = {
      // keys in another order, unknown members of every shape, absent optional ids
      std::string(R"( {"source":"t","x":{"a":[1,{"b":null}]},"kind":)") + kind +
          R"(,"timestamp":"2025-03-01T12:00:00.1234567Z","sequence":42,"stream_id":"s","id":)" + id + "} \n",
      // null ids, upper-case, braced, URN and simple UUID forms of the id
      std::string(R"({"id":"00000000-0000-4000-8000-000000000001","stream_id":"s","sequence":42,"timestamp":"2025-03-01T12:00:00.1234567Z","kind":)") +
          kind + R"(,"correlation_id":null,"causation_id":null,"source":"t"})",
      std::string(R"({"id":"{00000000-0000-4000-8000-000000000001}","stream_id":"s","sequence":42,"timestamp":"2025-03-01 13:00:00.1234567+01:00","kind":)") +
          kind + R"(,"source":"t"})",
      std::string(R"({"id":"urn:uuid:00000000-0000-4000-8000-000000000001","stream_id":"s","sequence":42,"timestamp":"2025-03-01t12:00:00.1234567z","kind":)") +
          kind + R"(,"source":"t"})",
      std::string(R"({"id":"00000000000040008000000000000001","stream_id":"s","sequence":42,"timestamp":"2025-03-01T12:00:00.1234567 UTC","kind":)") +
          kind + R"(,"source":"t"})",
      // the array form
      std::string(R"([ "00000000-0000-4000-8000-000000000001" , "s", 42, "2025-03-01T12:00:00.1234567Z", ["WorkflowCompleted", {"success": true}], null, null, "t" ])"),
  };
  for (const std::string& text : texts) {
    auto back = Event::from_json(text);
    ASSERT_TRUE(back) << text << "\n" << back.error().message;
    EXPECT_EQ(*back, e) << text;
  }
}

struct ErrorCase {
  std::string text;
  std::string error;
};

// A valid event text with one member replaced ("@" stands for the member's value).
std::string with_member(std::string_view key, std::string_view value) {
  // Replaces one member's value in a valid record. The value runs from the end of its key to the
  // next comma followed by a quote. source is last, so its value ends before the final brace. The
  // kind value has such a pair inside it, so its end comes from the closing braces after the
  // payload, plus one to keep kind's own brace.
  std::string base = R"({"id":"00000000-0000-4000-8000-000000000001","stream_id":"s","sequence":1,"timestamp":"2025-03-01T12:00:00Z","kind":{"type":"WorkflowCompleted","data":{"success":true}},"correlation_id":null,"causation_id":null,"source":"t"})";
  std::string marker = "\"" + std::string(key) + "\":";
  std::size_t start = base.find(marker) + marker.size();
  std::size_t end = base.find(",\"", start);
  if (key == "source") end = base.size() - 1;
  if (key == "kind") end = base.find("},\"", start) + 1;
  return base.substr(0, start) + std::string(value) + base.substr(end);
}

TEST(EventRecord, MalformedEventsFailWithTheirTextAndPosition) {
  // Only source is reported missing when the links are absent, because links are optional.
  // 18446744073709551616 is one more than the largest u64, so it is read as floating point and
  // shown in exponent form.
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"42", "invalid type: integer `42`, expected struct Event at line 1 column 2"},
      {"\"x\"", "invalid type: string \"x\", expected struct Event at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"?", "expected value at line 1 column 1"},
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\n}", "missing field `id` at line 2 column 1"},
      {"[]", "invalid length 0, expected struct Event with 8 elements at line 1 column 2"},
      {R"(["00000000-0000-4000-8000-000000000001","s",1,"2025-03-01T12:00:00Z",["WorkflowCompleted",{"success":true}],null,null])",
       "invalid length 7, expected struct Event with 8 elements at line 1 column 118"},
      {R"(["00000000-0000-4000-8000-000000000001","s",1,"2025-03-01T12:00:00Z",["WorkflowCompleted",{"success":true}],null,null,"t",1])",
       "trailing characters at line 1 column 123"},
      {R"(["00000000-0000-4000-8000-000000000001","s",1,"2025-03-01T12:00:00Z",["WorkflowCompleted",{"success":true}],null,null,"t",])",
       "trailing comma at line 1 column 123"},
      {R"(["00000000-0000-4000-8000-000000000001","s",1,"2025-03-01T12:00:00Z",["WorkflowCompleted",{"success":true}],null,null,"t")",
       "EOF while parsing a list at line 1 column 121"},
      {with_member("source", "\"t\",\"kind\":1"), "duplicate field `kind` at line 1 column 230"},
      {with_member("source", "\"t\",\"causation_id\" :1"), "duplicate field `causation_id` at line 1 column 239"},
      {with_member("source", "\"t\",\"source\""), "duplicate field `source` at line 1 column 233"},
      {R"({"id":"00000000-0000-4000-8000-000000000001","stream_id":"s","sequence":1,"timestamp":"2025-03-01T12:00:00Z","kind":{"type":"WorkflowCompleted","data":{"success":true}}})",
       "missing field `source` at line 1 column 169"},
      {with_member("id", "null"), "invalid type: null, expected a formatted UUID string at line 1 column 10"},
      {with_member("id", "\"abc\""),
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 3 at line 1 column 11"},
      {with_member("stream_id", "null"), "invalid type: null, expected a string at line 1 column 61"},
      {with_member("sequence", "-1"), "invalid value: integer `-1`, expected u64 at line 1 column 74"},
      {with_member("sequence", "1.0"), "invalid type: floating point `1.0`, expected u64 at line 1 column 75"},
      {with_member("sequence", "18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 92"},
      {with_member("timestamp", "null"),
       "invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column 90"},
      {with_member("timestamp", "5"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 87"},
      {with_member("timestamp", "\"2025-03-01T12:00:61Z\""), "input is out of range at line 1 column 108"},
      {with_member("timestamp", "\"2025-03-01T12:00:00\""), "premature end of input at line 1 column 107"},
      {with_member("kind", "null"), "invalid type: null, expected adjacently tagged enum EventKind at line 1 column 120"},
      {with_member("correlation_id", "nulx"), "expected ident at line 1 column 190"},
      {with_member("correlation_id", "5"),
       "invalid type: integer `5`, expected a formatted UUID string at line 1 column 187"},
      {with_member("source", "\"t\"} {"), "trailing characters at line 1 column 226"},
  };
  for (const auto& c : cases) {
    auto e = Event::from_json(c.text);
    ASSERT_FALSE(e) << c.text;
    // The whole message, position included, must match, so the columns here follow from
    // with_member's splicing.
    EXPECT_EQ(e.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace kelo::events
