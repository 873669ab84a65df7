// The kind envelope's own errors, the nesting budget, and the UUID and RFC 3339 text readers.
#include <gtest/gtest.h>

#include <string>

#include "events/event.hpp"
#include "events/kind_read.hpp"
#include "platform/time/parse.hpp"
#include "platform/uuid/parse.hpp"

namespace kelo::events {
namespace {

// One malformed kind text and the exact message the reader must give. An empty error marks a case
// that is checked by prefix instead.
struct Case {
  std::string text;
  std::string error;
};

// A valid WorkflowCompleted payload of 16 characters. It is spliced in by wc so that the columns
// in the cases can be traced through it.
constexpr const char* kPayload = R"({"success":true})";

// Puts kPayload between two fragments. After the 35-character prefix
// {"type":"WorkflowCompleted","data": the payload fills columns 36 to 51. A second "data" key
// after it therefore ends at column 58, and a text that stops there reports EOF at column 51.
std::string wc(std::string_view before, std::string_view after = "") {
  return std::string(before) + kPayload + std::string(after);
}

// Each malformed envelope must fail, and its message, including the line and column, is compared
// exactly.
TEST(KindEnvelope, MalformedEnvelopesFailWithTheirTexts) {
  // Missing-field errors point at the last character before the closing brace. For example,
  // {"type":"WorkflowCompleted"} reports column 27 and {} reports column 1. Variant names are
  // case-sensitive. The tag may also be a map from one variant to null, and extra keys or a
  // non-null value there fail. A non-string tag fails at the tag's first character, column 9. The
  // array form takes exactly two elements: zero or one is a length error, and a third is reported
  // as trailing characters.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected adjacently tagged enum EventKind at line 1 column 4"},
      {"\"WorkflowCompleted\"",
       "invalid type: string \"WorkflowCompleted\", expected adjacently tagged enum EventKind at line 1 column 19"},
      {"5", "invalid type: integer `5`, expected adjacently tagged enum EventKind at line 1 column 1"},
      {"}", "expected value at line 1 column 1"},
      {"{}", "missing field `type` at line 1 column 1"},
      {R"({"x":1})", "missing field `type` at line 1 column 6"},
      {R"({"type":"WorkflowCompleted"})", "missing field `data` at line 1 column 27"},
      {wc(R"({"data":)", "}"), "missing field `type` at line 1 column 24"},
      {wc(R"({"type":"WorkflowCompleted","type":"WorkflowCompleted","data":)", "}"),
       "duplicate field `type` at line 1 column 34"},
      {wc(R"({"type":"WorkflowCompleted","data":)", R"(,"data":1})"), "duplicate field `data` at line 1 column 58"},
      {wc(R"({"data":)", R"(,"data":1,"type":"WorkflowCompleted"})"), "duplicate field `data` at line 1 column 31"},
      {wc(R"({"type":"WorkflowCompleted","data":)", R"(,"type":"WorkflowCompleted"})"),
       "duplicate field `type` at line 1 column 58"},
      {wc(R"({"type":5,"data":)", "}"), "expected value at line 1 column 9"},
      {wc(R"({"type":null,"data":)", "}"), "expected value at line 1 column 9"},
      {wc(R"({"type":{"WorkflowCompleted":true},"data":)", "}"),
       "invalid type: boolean `true`, expected unit at line 1 column 33"},
      {wc(R"({"type":{"WorkflowCompleted":null,"x":null},"data":)", "}"), "expected value at line 1 column 34"},
      {wc(R"({"type":{},"data":)", "}"), "expected value at line 1 column 10"},
      {wc(R"({"type":"workflowCompleted","data":)", "}"),
       "unknown variant `workflowCompleted`, expected one of `UserMessageReceived`, `ScheduledTaskTriggered`, "
       "`AgentProcessingStarted`, `AgentProcessingCompleted`, `LlmCallStarted`, `LlmCallCompleted`, "
       "`ToolCallRequested`, `ApprovalRequested`, `ApprovalGranted`, `ApprovalDenied`, `ToolCallCompleted`, "
       "`IntentionEmitted`, `IntentionEvaluated`, `ResponseReady`, `WorkflowStarted`, `WorkflowNodeStarted`, "
       "`WorkflowNodeCompleted`, `WorkflowCompleted`, `StepSkipped`, `OutputResolved`, `MemoryWritten`, "
       "`MemoryDeleted`, `ContextCompacted`, `ShellSessionStarted`, `ShellSessionClosed`, `PipelineRequested`, "
       "`PipelineCompleted`, `McpServerConnected`, `McpServerDisconnected`, `ResumeForked`, `OutboundDispatched`, "
       "`OutboundFailed` at line 1 column 27"},
      {wc(R"({"x":[1 2],"type":"WorkflowCompleted","data":)", "}"), "expected `,` or `]` at line 1 column 9"},
      {wc(R"({"type":"WorkflowCompleted","data":)", ""), "EOF while parsing an object at line 1 column 51"},
      {wc(R"({"type":"WorkflowCompleted","data":)", ",}"), "trailing comma at line 1 column 53"},
      {wc(R"({"type":"WorkflowCompleted" "data":)", "}"), "expected `,` or `}` at line 1 column 29"},
      {wc(R"({"type" "WorkflowCompleted","data":)", "}"), "expected `:` at line 1 column 9"},
      {"[]", "invalid length 0, expected adjacently tagged enum EventKind at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"(["WorkflowCompleted"])", "invalid length 1, expected adjacently tagged enum EventKind at line 1 column 20"},
      {R"(["WorkflowCompleted",])", "trailing comma at line 1 column 22"},
      {R"(["WorkflowCompleted",)", "EOF while parsing a value at line 1 column 21"},
      {R"(["WorkflowCompleted" 1])", "expected `,` or `]` at line 1 column 22"},
      {wc(R"([5,)", "]"), "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {wc(R"([null,)", "]"), "invalid type: null, expected variant identifier at line 1 column 5"},
      {wc(R"(["WorkflowCompleted",)", ",1]"), "trailing characters at line 1 column 39"},
      {wc(R"(["WorkflowCompleted",)", ",]"), "trailing comma at line 1 column 39"},
      {wc(R"(["WorkflowCompleted",)", ""), "EOF while parsing a list at line 1 column 37"},
      {R"({"type":"Nope","data":{}})", ""},  // checked by prefix below
  };
  for (const auto& c : cases) {
    // from_json reads only the kind envelope here, not a whole event record.
    auto kind = EventKind::from_json(c.text);
    ASSERT_FALSE(kind) << c.text;
    // An empty expected message means only the prefix is compared, since the full list of variant
    // names would repeat the case above.
    if (c.error.empty()) {
      EXPECT_TRUE(kind.error().message.starts_with("unknown variant `Nope`, expected one of `UserMessageReceived`"));
      continue;
    }
    // The failing text is streamed into the log so that the one case among many can be found.
    EXPECT_EQ(kind.error().message, c.error) << c.text;
  }
}

// Escapes in keys, in the tag and in payload keys are decoded before names are compared.
TEST(KindEnvelope, EscapedNamesAndKeysAreDecodedBeforeMatching) {
  auto kind = EventKind::from_json(R"({"t\u0079pe":"Workflow\u0043ompleted","data":{"succ\u0065ss":true}})");
  ASSERT_TRUE(kind) << kind.error().message;
  EXPECT_EQ(*kind, EventKind(WorkflowCompleted{true}));
  // The tag is not trimmed, so a trailing space makes it an unknown variant, and the message
  // quotes the name with its space.
  auto spaced = EventKind::from_json(R"({"type":"WorkflowCompleted ","data":{"success":true}})");
  ASSERT_FALSE(spaced);
  EXPECT_TRUE(spaced.error().message.starts_with("unknown variant `WorkflowCompleted `"));
}

// Wraps inner in depth opening and depth closing brackets. For example, nested(2, "1") gives
// [[1]].
std::string nested(int depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(KindEnvelope, NestingBudgetIs127LevelsForTheWholeText) {
  // Event object, kind object and payload object take three levels; the extra member adds more.
  auto event_with = [](int depth, bool payload_first) {
    // The extra member sits inside the payload, so its first bracket opens the fourth level.
    std::string member = "\"x\":" + nested(depth, "1");
    // payload_first decides whether the reader meets data before it knows the type, which decides
    // whether the payload must be held whole.
    std::string kind = payload_first ? "{\"data\":{\"success\":true," + member + "},\"type\":\"WorkflowCompleted\"}"
                                     : "{\"type\":\"WorkflowCompleted\",\"data\":{\"success\":true," + member + "}}";
    // The other members of the record are valid, so only the nesting depth can make reading fail.
    return R"({"id":"00000000-0000-4000-8000-000000000001","stream_id":"s","sequence":1,"timestamp":"2025-03-01T12:00:00Z","kind":)" +
           kind + R"(,"source":"t"})";
  };
  // Tag first: an unknown member is skipped without spending budget, at any depth.
  EXPECT_TRUE(Event::from_json(event_with(500, false)));
  // Payload first: the payload is buffered whole, so its depth counts.
  EXPECT_TRUE(Event::from_json(event_with(124, true)));
  // 125 arrays inside the event, kind and payload objects need 128 levels, one over the budget.
  // The 124 above needs exactly 127.
  auto deep = Event::from_json(event_with(125, true));
  ASSERT_FALSE(deep);
  // Only the message prefix is pinned for this record, not its column.
  EXPECT_TRUE(deep.error().message.starts_with("recursion limit exceeded at line 1 column ")) << deep.error().message;

  // Values that are read into buffered form take levels too: the members of `via` beside its form,
  // even when the payload comes first in the text (kind, payload and `via` take three levels).
  auto via_with = [](int depth) {
    // The via object holds its form and an extra member x, and the arrays in x are what get
    // counted.
    return R"({"type":"OutputResolved","data":{"chosen_step":"c","via":{"form":"step","x":)" + nested(depth, "1") +
           "}}}";
  };
  // 124 arrays plus the kind, payload and via objects reach exactly 127 levels. The extra member
  // is dropped, leaving a plain step form.
  auto fits = EventKind::from_json(via_with(124));
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(*fits, EventKind(OutputResolved{"c", OutputResolutionVia::step()}));
  auto over = EventKind::from_json(via_with(125));
  ASSERT_FALSE(over);
  // The text before the arrays is 76 characters long. The 125th bracket is therefore at column
  // 201, and it is the one that would open level 128.
  EXPECT_EQ(over.error().message, "recursion limit exceeded at line 1 column 201");
}

// Form names are compared byte for byte. An unmatched name that holds an invalid UTF-8 byte is
// reported with that byte replaced by the three-byte replacement sequence, not copied raw.
TEST(OutputResolutionForm, RawNamesAreMatchedExactlyAndShownLossily) {
  EXPECT_EQ(output_resolution_form_name("step"), ResolutionForm::Step);
  EXPECT_EQ(output_resolution_form_name("any_of"), ResolutionForm::AnyOf);
  auto bad = output_resolution_form_name("st\xff" "ep");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "unknown variant `st\xEF\xBF\xBD" "ep`, expected `step` or `any_of`");
  // kind_tag gives a lower-case, underscore-separated tag, unlike the variant name used in the
  // envelope.
  EXPECT_EQ(kind_tag(EventKind(McpServerConnected{})), "mcp_server_connected");
}

TEST(UuidText, AcceptedFormsAndDiagnoses) {
  // The reference id comes from the plain hyphenated form that the loop also accepts first.
  const uuid::Uuid expected = *uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // Each accepted spelling reads as the same id: either case, simple, braced, or with the
  // lower-case URN prefix. Each one writes back as lower-case hyphenated text.
  for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto id = uuid::parse(text);
    ASSERT_TRUE(id) << text << ": " << id.error();
    EXPECT_EQ(*id, expected);
    EXPECT_EQ(id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
  // Positions in these messages are one-based. The last character of a 36-character id is at 36,
  // and after the 9-character urn:uuid: prefix it is at 45. The URN prefix is case-sensitive.
  // Braces need the hyphenated form, so a braced simple id counts as one group.
  const std::pair<const char*, const char*> rejected[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"abc", "invalid length: expected length 32 for simple format, found 3"},
      {"1234", "invalid length: expected length 32 for simple format, found 4"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 36"},
      {"g7e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `g` at 1"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `U` at 1"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cz", "invalid character: found `z` at 45"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cé}", "invalid character: found `é` at 37"},
      {"{}", "invalid group count: expected 5, found 1"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"67e55044-10b-1426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 4, found 3"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
      {"{12345678-1234-1234-1234-12345678901}", "invalid group length in group 4: expected 12, found 13"},
  };
  // Messages are compared whole, so their wording and numbers are part of what the reader must
  // keep.
  for (const auto& [text, reason] : rejected) {
    auto id = uuid::parse(text);
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(id.error(), reason) << text;
  }
}

// Lenient forms that give the same instant include lower-case t and z, a space for the T, UTC as
// the offset, offsets without a colon or with a space, and spaces before the separators.
TEST(TimestampText, LenientFormsGiveTheSameInstant) {
  const time::Timestamp noon{1740830400, 0};  // 2025-03-01T12:00:00Z
  // Fractions longer than nine digits are truncated. A leap second at :60 is kept as one billion
  // nanoseconds past the previous second. Years past 9999 need an explicit sign. The offset is
  // subtracted, so 14:00 at +02:00 is 12:00 UTC.
  const std::pair<const char*, time::Timestamp> accepted[] = {
      {"2025-03-01T12:00:00Z", noon},
      {"2025-03-01t12:00:00z", noon},
      {"2025-03-01 12:00:00Z", noon},
      {"2025-03-01T12:00:00 UTC", noon},
      {"2025-03-01T12:00:00utc ", noon},
      {"2025-03-01T14:00:00+02:00", noon},
      {"2025-03-01T14:00:00+0200", noon},
      {"2025-03-01T14:00:00 +02 00", noon},
      {"2025-03-01T10:30:00-01:30", noon},
      {"2025-03-01T10:30:00\xE2\x88\x92" "01:30", noon},
      {"2025 -03 -01T12 :00 :00Z", noon},
      {"2025-03-01T12:00:00.123456789Z", {1740830400, 123456789}},
      {"2025-03-01T12:00:00.1234567891Z", {1740830400, 123456789}},
      {"2025-03-01T12:00:00.5Z", {1740830400, 500000000}},
      {"2016-12-31T23:59:60Z", {1483228799, 1000000000}},
      {"+10000-01-01T00:00:00Z", {253402300800, 0}},
      {"-0001-01-01T00:00:00Z", {-62198755200, 0}},
      {"1970-01-01T00:00:00+01:00", {-3600, 0}},
  };
  // Each accepted text must give exactly its listed seconds and nanoseconds.
  for (const auto& [text, t] : accepted) {
    auto parsed = time::parse_rfc3339(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, t) << text;
  }
  // An offset is required, so a time with none, or with only an hour of offset, ends early. Fields
  // outside the calendar or clock range, unknown separators, an empty fraction and an unsigned
  // five-digit year are each rejected with their own message.
  const std::pair<const char*, const char*> rejected[] = {
      {"2025-03-01T12:00:00", "premature end of input"},
      {"2025-03-01", "premature end of input"},
      {"2025-03-01T12:00:00+02", "premature end of input"},
      {"2025-03-01T12:00:00Zx", "trailing input"},
      {"2025-03-01T12:00:00Z x", "trailing input"},
      {"2025-13-01T12:00:00Z", "input is out of range"},
      {"2025-02-29T12:00:00Z", "input is out of range"},
      {"2025-03-01T24:00:00Z", "input is out of range"},
      {"2025-03-01T12:60:00Z", "input is out of range"},
      {"2025-03-01T12:00:61Z", "input is out of range"},
      {"2025-03-01T12:00:00+01:60", "input is out of range"},
      {"2025-03-01X12:00:00Z", "input contains invalid characters"},
      {"2025/03/01T12:00:00Z", "input contains invalid characters"},
      {"2025-03-01T12:00:00.Z", "input contains invalid characters"},
      {"2025-03-01T12:00:00Q", "input contains invalid characters"},
      {"10000-01-01T00:00:00Z", "input contains invalid characters"},
  };
  for (const auto& [text, reason] : rejected) {
    auto parsed = time::parse_rfc3339(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), reason) << text;
  }
  // Leap years by the Gregorian rule.
  EXPECT_TRUE(time::parse_rfc3339("2024-02-29T00:00:00Z"));
  EXPECT_TRUE(time::parse_rfc3339("2000-02-29T00:00:00Z"));
  // 1900 is divisible by 100 but not by 400, so it has no February 29. 2000 does.
  EXPECT_FALSE(time::parse_rfc3339("1900-02-29T00:00:00Z"));
}

}  // namespace
}  // namespace kelo::events
