// Every kind: exact bytes written, the same kind read back from every accepted envelope form.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "events/kind_read.hpp"
#include "fixtures.hpp"

namespace kelo::events {
namespace {

using testing::all_kind_cases;

// Derives the expected kind tag from a kind name. Each uppercase letter becomes lowercase,
// preceded by an underscore unless it is the first character, so "LlmCallStarted" gives
// "llm_call_started".
std::string snake_case(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (!out.empty()) out.push_back('_');
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Inserts blanks and line feeds between all tokens of a compact JSON text (outside strings).
std::string spaced(std::string_view compact) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    out.push_back(c);
    if (in_string) {
      // Copies the byte after a backslash as well, so an escaped quote such as \" inside a value
      // does not end the string.
      if (c == '\\') out.push_back(compact[++i]);
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    // Whitespace goes only after opening brackets, commas and colons, and never inside strings, so
    // the text keeps its meaning.
    if (c == '{' || c == '[' || c == ',' || c == ':') out += " \n\t";
  }
  // The outer blanks include a carriage return, so the reader must skip whitespace both before and
  // after the whole value.
  return " \r\n" + out + " \n";
}

TEST(KindWriting, EveryKindHasItsExactBytesNameAndTag) {
  std::set<std::size_t> covered;
  for (const auto& c : all_kind_cases()) {
    std::string name(c.kind.name());
    SCOPED_TRACE(name);
    covered.insert(c.kind.index());
    EXPECT_EQ(c.kind.to_json(), "{\"type\":\"" + name + "\",\"data\":" + c.data + "}");
    EXPECT_EQ(c.kind.kind_tag(), snake_case(name));
    EXPECT_EQ(kind_index(name), c.kind.index());
  }
  // Indices are collected in a set, so this equality holds only if the table covers every variant
  // at least once.
  EXPECT_EQ(covered.size(), kKindCount);
}

TEST(KindWriting, ApprovalDecisionsDifferOnlyInTheirName) {
  ApprovalDecision d{"a", "s", "u", std::nullopt};
  std::string granted = EventKind(ApprovalGranted{d}).to_json();
  std::string denied = EventKind(ApprovalDenied{d}).to_json();
  // Both texts are compared from their ,"data" member onward, so only the type name before it may
  // differ.
  EXPECT_EQ(granted.substr(granted.find(",\"data\"")), denied.substr(denied.find(",\"data\"")));
}

TEST(KindReading, EveryEnvelopeFormGivesTheWrittenKind) {
  for (const auto& c : all_kind_cases()) {
    std::string name(c.kind.name());
    SCOPED_TRACE(name);
    // The forms are: the written envelope, payload first, a two-element array, the tag as a
    // one-key map, unknown members on all sides (one holding a nested "type" and one whose value
    // is the string "data"), and spaced copies of the first two.
    const std::string forms[] = {
        c.kind.to_json(),
        "{\"data\":" + c.data + ",\"type\":\"" + name + "\"}",
        "[\"" + name + "\"," + c.data + "]",
        "{\"type\":{\"" + name + "\":null},\"data\":" + c.data + "}",
        "{\"x\":[{\"type\":1}],\"type\":\"" + name + "\",\"y\":{},\"data\":" + c.data + ",\"z\":null}",
        "{\"x\":1,\"data\":" + c.data + ",\"y\":[[]],\"type\":\"" + name + "\",\"z\":\"data\"}",
        spaced(c.kind.to_json()),
        spaced("{\"data\":" + c.data + ",\"type\":\"" + name + "\"}"),
    };
    for (const std::string& text : forms) {
      auto kind = EventKind::from_json(text);
      ASSERT_TRUE(kind) << text << "\n" << kind.error().message;
      EXPECT_EQ(*kind, c.kind) << text;
    }
  }
}

TEST(KindReading, PayloadFirstAndTagFirstAgreeOnUnknownPayloadMembers) {
  // Unknown members inside the payload are skipped on both paths, whatever they hold.
  auto tag_first = EventKind::from_json(R"({"type":"WorkflowCompleted","data":{"x":{"a":[[{}],[1,2]]},"success":true}})");
  auto data_first = EventKind::from_json(R"({"data":{"x":{"a":[[{}],[1,2]]},"success":true},"type":"WorkflowCompleted"})");
  ASSERT_TRUE(tag_first);
  ASSERT_TRUE(data_first);
  EXPECT_EQ(*tag_first, EventKind(WorkflowCompleted{true}));
  EXPECT_EQ(*data_first, *tag_first);
}

TEST(KindReading, KindAloneLeavesTheReaderAfterTheEnvelope) {
  json::Reader r(R"({"type":"WorkflowCompleted","data":{"success":false}} tail)");
  auto kind = read_kind(r);
  ASSERT_TRUE(kind);
  // The envelope is 53 bytes long, so read_kind stops right after its closing brace and leaves "
  // tail" unread.
  EXPECT_EQ(r.offset(), 53u);
  auto alone = EventKind::from_json(R"({"type":"WorkflowCompleted","data":{"success":false}} tail)");
  ASSERT_FALSE(alone);
  // from_json skips the blank and reports the 't' at 0-based offset 54, which is column 55.
  EXPECT_EQ(alone.error().message, "trailing characters at line 1 column 55");
}

}  // namespace
}  // namespace kelo::events
