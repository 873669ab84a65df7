// Decoding of "tools/list" and "tools/call" results, and the McpError texts.
#include <gtest/gtest.h>

#include "mcp/connection.hpp"
#include "mcp/error.hpp"
#include "mcp/tool.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"

namespace kelo::mcp {
namespace {

// Checks how "tools/list" and "tools/call" results decode into McpTool lists and McpCallResult
// values, the text each McpError form prints, and how timeout_from_secs clamps large values. Each
// table case is parsed from JSON text, decoded, then turned into one comparable string, either
// through show or as compact JSON of the content list. A decode failure is compared as "error: "
// plus its message, so success and failure share one expected column. A parse failure of the
// fixture text fails the test and yields a default Value, so its case still runs.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string show(const std::expected<std::vector<McpTool>, std::string>& r) {
  if (!r) return "error: " + r.error();
  std::string out;
  for (const McpTool& t : *r)
    out += t.name + "|" + (t.description ? *t.description : "<none>") + "|" + json::to_compact(t.input_schema) + ";";
  return out;
}

TEST(ToolsList, Decoding) {
  struct Case {
    const char* result;
    const char* want;
  };
  // Tools decode from an object or from a positional array of up to 3 elements (name, description,
  // schema). A repeated key keeps its last value ("b"), a null description counts as absent, a
  // missing schema shows as null, and nextCursor is ignored.
  const Case cases[] = {
      {R"({"tools":[]})", ""},
      {R"({"tools":[{"name":"a","description":"A","inputSchema":{"type":"object"},"annotations":{"x":1}}]})",
       R"(a|A|{"type":"object"};)"},
      {R"({"tools":[{"name":"a"},{"name":"b","description":null}]})", "a|<none>|null;b|<none>|null;"},
      {R"({"tools":[{"name":"a","name":"b"}]})", "b|<none>|null;"},
      {R"({"tools":[["a"],["b","B"],["c",null,{"k":1}]]})", R"(a|<none>|null;b|B|null;c|<none>|{"k":1};)"},
      {R"({"tools":[{"name":"p"}],"nextCursor":"page2"})", "p|<none>|null;"},
      {R"({})", "error: response missing `tools` field"},
      {R"([])", "error: response missing `tools` field"},
      {R"(null)", "error: response missing `tools` field"},
      {R"({"tools":null})", "error: invalid type: null, expected a sequence"},
      {R"({"tools":{"name":"a"}})", "error: invalid type: map, expected a sequence"},
      {R"({"tools":[{"description":"no name"}]})", "error: missing field `name`"},
      {R"({"tools":[{"name":"a"},{"description":"d"}]})", "error: missing field `name`"},
      {R"({"tools":[{"name":5}]})", "error: invalid type: integer `5`, expected a string"},
      {R"({"tools":[{"name":"a","description":5}]})", "error: invalid type: integer `5`, expected a string"},
      {R"({"tools":[{"name":"a","description":-1.5}]})", "error: invalid type: floating point `-1.5`, expected a string"},
      {R"({"tools":[{"name":"a","description":true}]})", "error: invalid type: boolean `true`, expected a string"},
      {R"({"tools":[{"name":["x"]}]})", "error: invalid type: sequence, expected a string"},
      {R"({"tools":["echo"]})", "error: invalid type: string \"echo\", expected struct McpTool"},
      {R"({"tools":[null]})", "error: invalid type: null, expected struct McpTool"},
      {R"({"tools":[[]]})", "error: invalid length 0, expected struct McpTool with 3 elements"},
      {R"({"tools":[["a",null,{},1]]})", "error: invalid length 4, expected 3 elements in sequence"},
  };
  // Streaming the input after the check labels which table row failed.
  for (const Case& c : cases) EXPECT_EQ(show(decode_tools_list(parse(c.result))), c.want) << c.result;
}

TEST(CallResult, Decoding) {
  struct Case {
    const char* result;
    const char* content;  // compact JSON of the content list, or the error
    bool is_error;
  };
  // A result decodes from an object or a two-element array [content, isError]. Missing fields
  // default to an empty list and false, and content items are kept whatever their type (1 and "x"
  // pass through). Compact output sorts keys, so "text" prints before "type".
  const Case cases[] = {
      {R"({})", "[]", false},
      {R"({"content":[{"type":"text","text":"a"}],"isError":true})", R"([{"text":"a","type":"text"}])", true},
      {R"({"content":[{"type":"image","data":"AA==","mimeType":"image/png"},1,"x"],"isError":false,"_meta":{}})",
       R"([{"data":"AA==","mimeType":"image/png","type":"image"},1,"x"])", false},
      {R"([[{"type":"text","text":"a"}],true])", R"([{"text":"a","type":"text"}])", true},
      {R"([])", "[]", false},
      {R"({"isError":null})", "error: invalid type: null, expected a boolean", false},
      {R"({"isError":"true"})", "error: invalid type: string \"true\", expected a boolean", false},
      {R"({"content":"x"})", "error: invalid type: string \"x\", expected a sequence", false},
      {R"({"content":null})", "error: invalid type: null, expected a sequence", false},
      {R"(null)", "error: invalid type: null, expected struct McpCallResult", false},
      {R"("done")", "error: invalid type: string \"done\", expected struct McpCallResult", false},
      {R"([[],false,1])", "error: invalid length 3, expected 2 elements in sequence", false},
  };
  // When decoding fails, only the error text is compared and the case's is_error value is not
  // checked.
  for (const Case& c : cases) {
    auto r = decode_call_result(parse(c.result));
    if (!r) {
      EXPECT_EQ("error: " + r.error(), c.content) << c.result;
      continue;
    }
    // The content vector is wrapped in an Array Value so it prints as one compact JSON list.
    EXPECT_EQ(json::to_compact(json::Value(json::Value::Array(r->content))), c.content) << c.result;
    EXPECT_EQ(r->is_error, c.is_error) << c.result;
  }
}

// Each kind adds its own prefix. A transport error wraps the RpcError text, as in "rpc error
// -32601: nope".
TEST(McpErrorText, Forms) {
  EXPECT_EQ(McpError::transport(plugin::RpcError::timeout()).text(), "transport: request timed out");
  EXPECT_EQ(McpError::transport(plugin::RpcError::rpc(-32601, "nope")).text(), "transport: rpc error -32601: nope");
  EXPECT_EQ(McpError::spawn_failed("No such file or directory (os error 2)").text(),
            "spawn failed: No such file or directory (os error 2)");
  EXPECT_EQ(McpError::missing_stdio().text(), "server missing stdio handles");
  EXPECT_EQ(McpError::config_invalid("empty command").text(), "server config invalid: empty command");
  EXPECT_EQ(McpError::malformed("response missing `tools` field").text(),
            "malformed server response: response missing `tools` field");
}

// 9'223'372'036 seconds is 9.223372036e18 ns, which still fits in a signed 64-bit nanosecond
// count. One more second would go past nanoseconds::max(), so the result clamps to max instead of
// wrapping.
TEST(Timeouts, FromSecondsSaturates) {
  EXPECT_EQ(timeout_from_secs(0), std::chrono::nanoseconds(0));
  EXPECT_EQ(timeout_from_secs(30), std::chrono::seconds(30));
  EXPECT_EQ(timeout_from_secs(9'223'372'036), std::chrono::seconds(9'223'372'036));
  EXPECT_EQ(timeout_from_secs(9'223'372'037), std::chrono::nanoseconds::max());
  EXPECT_EQ(timeout_from_secs(UINT64_MAX), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace kelo::mcp
