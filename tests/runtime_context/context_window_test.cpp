/*
 * Tests the pure list operations behind the context window. group_turns splits messages into
 * Single and Exchange turns by half-open index ranges. mask_old_observations replaces tool results
 * older than a window of exchanges with short placeholders and shortens old assistant texts.
 * forget_old_turns drops everything before the newest exchanges, approx_context_chars measures
 * text, and is_error_result recognises error prefixes. Small helpers build messages and exchanges
 * so that each test states its input and expected output directly.
 */
#include <gtest/gtest.h>

#include "runtime/context/context_window.hpp"

namespace kelo::runtime {
namespace {

using llm::Message;
using llm::ToolCallInfo;

Message sys(std::string t) { return Message::system(std::move(t)); }
Message user(std::string t) { return Message::user(std::move(t)); }
Message asst(std::optional<std::string> t, std::vector<ToolCallInfo> calls = {}) {
  return Message::assistant(std::move(t), std::move(calls));
}
Message result(std::string id, std::string c) { return Message::tool_result(std::move(id), std::move(c)); }
// This assumes the message is a tool result.
const std::string& content(const Message& m) { return m.get_if<Message::ToolResult>()->content; }

// One exchange: a call of `tool` with `args` and its result.
std::vector<Message> exchange(const std::string& id, const std::string& tool, const std::string& args,
                              const std::string& out) {
  // An exchange is an assistant message with one call, followed by that call's result.
  return {asst("thinking", {{id, tool, args}}), result(id, out)};
}

TEST(GroupTurns, ExchangesAndSingles) {
  std::vector<Message> m = {sys("s"), result("x", "stray"), asst("a", {{"1", "t", "{}"}}), result("1", "r"),
                            result("2", "r2"), user("u"), asst("final")};
  // The system message and a result with no call before it are Singles. The assistant with a call
  // takes the following results, including id "2", which matches no call, into [2,5). An assistant
  // without calls still forms a one-message Exchange [6,7).
  std::vector<Turn> want = {{Turn::Kind::Single, 0, 1},
                            {Turn::Kind::Single, 1, 2},
                            {Turn::Kind::Exchange, 2, 5},
                            {Turn::Kind::Single, 5, 6},
                            {Turn::Kind::Exchange, 6, 7}};
  EXPECT_EQ(group_turns(m), want);
}

TEST(MaskOldObservations, Placeholders) {
  const std::string e = "\xC3\xA9";  // two bytes
  std::string long60(60, 'p'), long61(61, 'p');
  // Together with the trailing "p" in its row this gives 61 bytes; a 59-byte cut would split the
  // character, so only 58 p's are kept before the ellipsis.
  std::string boundary59 = std::string(58, 'p') + e;  // 60 bytes, char straddles byte 59
  struct Row {
    std::string tool, args, out, want;
  } rows[] = {
      {"read_file", R"({"path":"a.txt"})", "hello", "[masked: read_file(\"a.txt\") \u2192 ok, 5 chars]"},
      {"write_file", R"({"content":"x"})", "ok", "[masked: write_file \u2192 ok, 2 chars]"},
      {"write_file", R"({"path":3})", "ok", "[masked: write_file \u2192 ok, 2 chars]"},
      {"read_file", R"({"path":""})", "ok", "[masked: read_file \u2192 ok, 2 chars]"},
      {"web_search", R"({"query":"tea","a":"z"})", "[tool error] boom", "[masked: web_search(\"tea\") \u2192 error, 17 chars]"},
      {"web_scrape", R"({"url":"http://x"})", "[denied by policy] no", "[masked: web_scrape(\"http://x\") \u2192 error, 21 chars]"},
      {"read_memory", R"({"key":"k"})", "[rejected by human]", "[masked: read_memory(\"k\") \u2192 error, 19 chars]"},
      {"execute_shell_command", R"({"command":"ls"})", "[requires approval but no approval handler configured]",
       "[masked: execute_shell_command(\"ls\") \u2192 error, 54 chars]"},
      {"custom", R"({"a":1,"b":"bee","c":"sea"})", "[tool", "[masked: custom(\"bee\") \u2192 ok, 5 chars]"},
      {"custom", R"({"a":1})", "x", "[masked: custom \u2192 ok, 1 chars]"},
      {"custom", "not json", "x", "[masked: custom \u2192 ok, 1 chars]"},
      {"custom", "[1]", "x", "[masked: custom \u2192 ok, 1 chars]"},
      {"read_file", R"({"path":")" + long60 + "\"}", "x", "[masked: read_file(\"" + long60 + "\") \u2192 ok, 1 chars]"},
      {"read_file", R"({"path":")" + long61 + "\"}", "x",
       "[masked: read_file(\"" + std::string(59, 'p') + "\u2026\") \u2192 ok, 1 chars]"},
      {"read_file", R"({"path":")" + boundary59 + "p\"}", "x",
       "[masked: read_file(\"" + std::string(58, 'p') + "\u2026\") \u2192 ok, 1 chars]"},
  };
  for (const Row& r : rows) {
    std::vector<Message> m = {sys("s"), user("u")};
    for (auto& x : exchange("c1", r.tool, r.args, r.out)) m.push_back(x);
    // With window 0 every exchange counts as old, so the only result is masked.
    auto out = mask_old_observations(m, 0);
    ASSERT_EQ(out.size(), m.size());
    EXPECT_EQ(content(out[3]), r.want) << r.tool << " " << r.args;
    EXPECT_EQ(out[3].get_if<Message::ToolResult>()->tool_call_id, "c1");
    EXPECT_EQ(out[2], m[2]);  // a short assistant text and its calls stay
  }
}

TEST(MaskOldObservations, WindowCountsOnlyExchanges) {
  std::vector<Message> m = {sys("s"), user("u")};
  for (int i = 0; i < 3; ++i) {
    for (auto& x : exchange("c" + std::to_string(i), "read_file", R"({"path":"f"})", "data")) m.push_back(x);
    m.push_back(user("between"));
    // The stray results are Singles and do not count toward the window, so with three exchanges a
    // window of 3 masks nothing.
    m.push_back(result("stray", "stray result"));  // after a user message: a single
  }
  EXPECT_EQ(mask_old_observations(m, 3), m);
  auto out = mask_old_observations(m, 2);
  ASSERT_EQ(out.size(), m.size());
  EXPECT_EQ(content(out[3]), "[masked: read_file(\"f\") \u2192 ok, 4 chars]");
  // A window of 2 masks only the first exchange's result at index 3; every later message, stray
  // results included, is unchanged.
  for (std::size_t i = 4; i < m.size(); ++i) EXPECT_EQ(out[i], m[i]) << i;

  std::vector<Message> head_only = {sys("s"), user("u"), sys("m")};
  // A list without exchanges, and an empty list, pass through unchanged.
  EXPECT_EQ(mask_old_observations(head_only, 0), head_only);
  EXPECT_TRUE(mask_old_observations({}, 0).empty());
}

TEST(MaskOldObservations, AssistantTextsAndLookups) {
  const std::string e = "\xC3\xA9";
  std::string t200(200, 'a');
  // t200 has exactly 200 bytes and is kept. t201 is cut to 199 bytes plus an ellipsis, because its
  // last character crosses byte 200.
  std::string t201 = std::string(199, 'a') + e;  // 201 bytes, the last char crosses byte 200
  std::vector<Message> m = {user("u"),
                            asst(t200),
                            asst(t201, {{"d", "read_file", R"({"path":"first"})"}, {"d", "read_file", R"({"path":"second"})"}}),
                            result("d", "r"),
                            result("nope", "rr"),
                            asst(std::nullopt)};
  auto out = mask_old_observations(m, 0);
  EXPECT_EQ(out[1], m[1]);
  EXPECT_EQ(*out[2].get_if<Message::Assistant>()->content, std::string(199, 'a') + "\u2026");
  EXPECT_EQ(out[2].get_if<Message::Assistant>()->tool_calls, m[2].get_if<Message::Assistant>()->tool_calls);
  EXPECT_EQ(content(out[3]), "[masked: read_file(\"second\") \u2192 ok, 1 chars]");
  EXPECT_EQ(content(out[4]), "[masked: unknown \u2192 ok, 2 chars]");
  EXPECT_EQ(out[5], m[5]);
}

TEST(ForgetOldTurns, KeepsNewestExchangesAndWhatFollowsTheCut) {
  std::vector<Message> m = {sys("s"), asst("a1"), user("between"), asst("a2", {{"1", "t", "{}"}}), result("1", "r"),
                            user("after"), asst("a3")};
  struct Row {
    std::uint64_t limit;
    std::size_t first_kept;
  } rows[] = {{3, 0}, {5, 0}, {2, 2}, {1, 5}, {0, 7}};
  for (const Row& r : rows) {
    std::vector<Message> want(m.begin() + static_cast<std::ptrdiff_t>(r.first_kept), m.end());
    EXPECT_EQ(forget_old_turns(m, r.limit), want) << r.limit;
  }
  std::vector<Message> no_exchange = {sys("s"), user("u")};
  EXPECT_EQ(forget_old_turns(no_exchange, 0), no_exchange);
}

TEST(ApproxContextChars, CountsTextsNotCallsOrImages) {
  std::vector<Message> m = {sys("abc"), user("de"),
                            Message::user_multimodal({llm::ContentPart::text("fgh"), llm::ContentPart::image_base64("image/png", "AAAA")}),
                            asst(std::nullopt, {{"id", "name", "{\"a\":1}"}}), asst("ij"), result("longid", "klm")};
  // Only text counts: system, user, text parts, assistant content and tool-result content. Images,
  // tool calls and call ids add nothing, so 3 + 2 + 3 + 0 + 2 + 3 = 13.
  EXPECT_EQ(approx_context_chars(m), 3u + 2 + 3 + 0 + 2 + 3);
}

TEST(ErrorPrefix, Table) {
  struct Row {
    std::string text;
    bool error;
  } rows[] = {{"[tool error] x", true}, {"[denied by policy] x", true}, {"[denied", true}, {"[rejected by human]", true},
              {"[requires approval but", true}, {"[tool", false}, {" [tool error]", false}, {"ok", false}, {"", false}};
  for (const Row& r : rows) EXPECT_EQ(is_error_result(r.text), r.error) << r.text;
}

}  // namespace
}  // namespace kelo::runtime
