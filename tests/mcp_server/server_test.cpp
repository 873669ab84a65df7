// The server driven over real pipes: lines in on one pipe, answers read back from the wire pipe,
// with a real project (a declarative shell tool behind an exposed pipeline) and a real store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/loader.hpp"
#include "mcp/server/dispatch.hpp"
#include "mcp/server/filter.hpp"
#include "mcp/server/serve.hpp"
#include "mcp_server_fixture.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"

namespace kelo::mcp_server {
namespace {

using testing::Project;
using testing::Session;

// Each line below is paired with the one exact answer it must get. The sends before the first ask
// are lines that get no answer at all: blank lines, a JSON array, bare scalars, and objects
// without a method.
TEST(McpServer, MalformedLinesAndTheirAnswers) {
  Project p;
  Session s(p.runtime());
  // Lines that get no answer are sent first; the ping after them proves they were passed over.
  s.send("\n   \n[{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}]\n5\n\"x\"\n{}\n{\"foo\":1}\n");
  // A request with no id, or with a null id, counts as a notification and is not answered, even
  // though ping would otherwise get a result.
  s.send("{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}\n");
  // A wrong jsonrpc version on a line with no id stays silent. A line that carries the server's
  // own request id and a result is taken as the client's reply, not as a request, so it gets no
  // answer either.
  s.send("{\"jsonrpc\":\"1.0\",\"method\":\"ping\"}\n{\"id\":\"kelo-srv-1\",\"result\":{}}\n");
  // The line ends in a carriage return before the line feed that ask adds; the ping is still
  // answered, so the trailing \r does not stop the line from parsing.
  EXPECT_EQ(s.ask("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r"), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // Unparsable JSON and a non-string method both get a null id, even when an id is present. A
  // wrong jsonrpc field keeps the client's id, even an array one. The leading no-break space and
  // trailing blanks are trimmed, 1.50 is echoed as 1.5, and ping ignores non-object params. Method
  // names are case-sensitive. notifications/cancelled sent with an id is an unknown method. With
  // duplicate keys the last one wins (id 7), and a stray result member does not stop a line from
  // being a request.
  const std::pair<std::string, std::string> cases[] = {
      {"{", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid json: EOF while parsing an object at line 1 column 1"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":5})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: invalid type: integer `5`, expected a string"}})"},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"missing or wrong `jsonrpc` field"}})"},
      {R"({"jsonrpc":null,"id":[1],"method":"ping"})",
       R"({"jsonrpc":"2.0","id":[1],"error":{"code":-32600,"message":"missing or wrong `jsonrpc` field"}})"},
      {"\xC2\xA0{\"jsonrpc\":\"2.0\",\"id\":1.50,\"method\":\"ping\",\"params\":7}  ", R"({"jsonrpc":"2.0","id":1.5,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown method `Ping`"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"notifications/cancelled","params":{"requestId":1}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"unknown method `notifications/cancelled`"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":null})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"missing params"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"ping","id":7,"result":1})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
  };
  // The failing line is printed with the mismatch, so a broken case can be found in the table.
  for (const auto& [line, answer] : cases) EXPECT_EQ(s.ask(line), answer) << line;
  // finish is expected to report success: none of the malformed lines stopped the server.
  EXPECT_TRUE(s.finish());
}

// A line past the reader's limit is refused, and answered under the id its two ends show, so
// its caller is not left waiting.
TEST(McpServer, OverlongLinesAreAnsweredUnderTheirId) {
  Project p;
  // The fourth argument is the line limit under test, so every case line below, built around the
  // large pad, is over it.
  Session s(p.runtime(), {}, {}, 1024);
  // Because the pad is three excerpts long, an id is only recovered when it lies within the head
  // or the tail excerpt of the line.
  const std::string big(3 * stdinput::kLongLineExcerpt, 'x');  // the middle is seen by no excerpt
  // The id is spliced in as raw JSON text, so callers pass quoted strings and normalised numbers
  // exactly as they must appear in the answer.
  auto refused = [](const std::string& id) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32700,"message":"invalid json: line too long"}})";
  };
  const std::pair<std::string, std::string> cases[] = {
      // Among the leading members, and as the last member (the order the TypeScript SDK writes).
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"say","arguments":{"who":")" + big + R"("}}})",
       refused("7")},
      {R"({"method":"tools/call","params":{"name":"say","arguments":{"who":")" + big + R"("}},"jsonrpc":"2.0","id":8})",
       refused("8")},
      {R"( {"\u0069d" : {"k":[1,"}"]}, "params":")" + big + R"("})", refused(R"({"k":[1,"}"]})")},
      {R"({"method":"ping","params":")" + big + R"(", "id" : "a\"b\\" } )" "\r", refused(R"("a\"b\\")")},
      {R"({"pad":")" + big + R"(","id":-1.5e3})", refused("-1500.0")},
      // A later member wins, as in a line read whole.
      {R"({"id":1,"pad":")" + big + R"(","id":2})", refused("2")},
      // An "id" inside the last string or inside a nested object is no id of the request.
      {R"({"id":1,"pad":")" + big + R"(,\"id\":2}"})", refused("1")},
      {R"({"params":{"pad":")" + big + R"(","id":5}})", refused("null")},
      {R"({"params":")" + big + R"(","jsonrpc":"2.0","method":"ping","id":3,"x":{}})", refused("null")},
      {R"({"jsonrpc":"2.0","method":"ping","params":")" + big + R"("})", refused("null")},
      {"[\"" + big + "\"]", refused("null")},
      // The client's answer to a server request carries the server's id: it is not answered under it.
      {R"({"jsonrpc":"2.0","id":"kelo-srv-1","result":{"pad":")" + big + R"("}})", refused("null")},
      {R"({"result":{"pad":")" + big + R"("},"jsonrpc":"2.0","id":"kelo-srv-1"})", refused("null")},
      {R"({"method":"ping","result":")" + big + R"(","id":4})", refused("4")},
  };
  // Only the first 60 bytes are printed on failure, since each line holds the whole pad.
  for (const auto& [line, answer] : cases) EXPECT_EQ(s.ask(line), answer) << line.substr(0, 60);
  // The input goes on after a refused line.
  EXPECT_EQ(s.ask(R"({"jsonrpc":"2.0","id":9,"method":"ping"})"), R"({"jsonrpc":"2.0","id":9,"result":{}})");
  // An over-long last line without a line feed is answered too.
  s.send(R"({"jsonrpc":"2.0","id":10,"pad":")" + big + "\"}");
  // Closing the input gives the reader end of file, which is the only thing that ends a last line
  // with no line feed.
  s.end_input();
  // The refused answer is still read from the wire after the input has ended; finish then checks
  // that the server stopped cleanly.
  EXPECT_EQ(s.next(), refused("10"));
  EXPECT_TRUE(s.finish());
}

// The default limit, to the byte: a line of 64 MiB (its line feed included) is read.
TEST(McpServer, LinesUpToTheDefaultLimitAreRead) {
  // The line limit counts the line feed: a line of exactly kDefaultMaxLine bytes is read, and one
  // byte more is refused.
  Project p;
  Session s(p.runtime());
  auto line = [](int id, std::size_t size) {
    std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"pad":")";
    std::string tail = "\"}}";
    // Worked size: with size = kDefaultMaxLine, the pad is size minus head, tail and one byte. The
    // line sent, including the line feed that ask adds, is therefore exactly size bytes.
    return head + std::string(size - head.size() - tail.size() - 1, 'p') + tail;  // ask() adds the line feed
  };
  EXPECT_EQ(s.ask(line(1, stdinput::kDefaultMaxLine)), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // The over-long line is still answered under id 2, because the id sits among its leading
  // members.
  EXPECT_EQ(s.ask(line(2, stdinput::kDefaultMaxLine + 1)),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32700,"message":"invalid json: line too long"}})");
  EXPECT_TRUE(s.finish());
}

// Invalid UTF-8 is fatal, unlike malformed JSON: a single 0xFF byte inside a string makes serve
// fail with a read error, and finish returns that error.
TEST(McpServer, InvalidUtf8EndsTheServer) {
  Project p;
  Session s(p.runtime());
  s.send("{\"x\":\"\xFF\"}\n");
  auto r = s.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mcp serve: read error: stream did not contain valid UTF-8");
}

TEST(McpServer, BadGlobFailsBeforeReading) {
  // With the escapes every glob compiles; a pattern too large for the engine is the failure left.
  std::string huge(200000, '?');
  // Two hundred thousand single-character wildcards exceed the engine's size, so compilation
  // fails.
  auto m = compile_glob(huge);
  ASSERT_FALSE(m);
  // The message quotes the pattern between backticks and then gives the reason; only its two ends
  // are compared, because the pattern itself is huge.
  EXPECT_TRUE(m.error().starts_with("invalid pattern `??")) << m.error().substr(0, 40);
  EXPECT_TRUE(m.error().ends_with("`: pattern too large - compile failed")) << m.error().substr(m.error().size() - 60);

  // serve gives up before anything is read or written.
  Project p;
  // Nothing is ever written to this pipe, so any read from wire[0] would block. The test only
  // returns because serve checks the globs before it reads.
  OutgoingQueue q;
  int wire[2];
  ASSERT_EQ(pipe(wire), 0);
  stdinput::LineSource never_read(wire[0]);
  // The last two fields carry the include and exclude globs; the huge pattern, which cannot
  // compile, is passed as the exclude list.
  auto r = serve(never_read, ServeConfig{p.runtime(), std::make_shared<ClientLink>(q), q, wire[1], {"ok"}, {huge}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), m.error());
  // No frame was queued and the queue was not closed, so the failure happened before any output
  // was set up.
  EXPECT_EQ(q.size(), 0u);
  EXPECT_FALSE(q.closed());
  // serve did not take ownership of the pipe, so both ends are closed here.
  close(wire[0]);
  close(wire[1]);
}

// A glob must match the whole name. ? stands for one character, and a multibyte é counts as one. *
// does not cross a line feed. Case matters. Regex metacharacters such as . ( ) | [ ] match only
// themselves.
TEST(McpServer, GlobMatching) {
  struct Case {
    const char* glob;
    const char* name;
    bool match;
  };
  const Case cases[] = {{"a?c", "abc", true},   {"a?c", "ac", false},  {"a?c", "abcd", false}, {"*", "", true},
                        {"*", "any name", true}, {"x.y", "x.y", true},  {"x.y", "xzy", false},  {"Main", "main", false},
                        {"a?", "a\xC3\xA9", true}, {"a*", "a\nb", false}, {"(x)|[y]", "(x)|[y]", true}};
  for (const auto& c : cases) {
    auto m = compile_glob(c.glob);
    ASSERT_TRUE(m) << c.glob;
    EXPECT_EQ(m->is_match(c.name), c.match) << c.glob << " / " << c.name;
  }
}

// The initialize answer is the same fixed text whatever params are sent; only the link's
// elicitation flag changes with them.
TEST(McpServer, InitializeAndElicitationFlag) {
  Project p;
  Session s(p.runtime());
  const std::string answer =
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tasks":{"cancel":{},"list":{},"requests":{"tools":{"call":{}}}},"tools":{}},"protocolVersion":"2025-11-25","serverInfo":{"name":"kelo","version":"0.7.3"}}})";
  EXPECT_EQ(s.ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"), answer);
  // With no params at all the flag stays unset (nullopt).
  EXPECT_EQ(s.link().client_elicitation(), std::nullopt);
  // An elicitation key, even one with a null value, sets the flag to true.
  EXPECT_EQ(s.ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"elicitation":null}}})"), answer);
  EXPECT_EQ(s.link().client_elicitation(), true);
  // A later initialize whose capabilities lack elicitation leaves the flag true.
  EXPECT_EQ(s.ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{}}})"), answer);
  EXPECT_EQ(s.link().client_elicitation(), true);

  ClientLink other{OutgoingQueue{}};
  // A ServerState is built directly, with null runtime parts, around a ClientLink on the stack.
  // The no-op deleter keeps the shared_ptr from deleting that stack object.
  ServerState st{nullptr, nullptr, std::shared_ptr<ClientLink>(&other, [](ClientLink*) {}), OutgoingQueue{}};
  // With params that are a number rather than an object, the flag ends false, not unset.
  ASSERT_TRUE(handle_request(st, RpcRequest{"2.0", json::Value(1), "initialize", json::Value(3)}));
  EXPECT_EQ(other.client_elicitation(), false);
}

// Tools are listed in the order broken, say, alpha, not sorted by name, and the cursor param is
// ignored. Filters match the pipeline behind each tool, not the tool's name: including say selects
// nothing, while hello (say's pipeline, as the next test's error shows) and z?ta select tools.
TEST(McpServer, ToolsListOrderSchemaAndFilter) {
  Project p;
  auto rt = p.runtime();
  // The schema sets additionalProperties to false and lists the required inputs under required.
  // broken has no description member at all.
  const std::string say =
      R"({"description":"says hi","inputSchema":{"additionalProperties":false,"properties":{"n":{"type":"integer"},"who":{"description":"whom","type":"string"}},"required":["who"],"type":"object"},"name":"say"})";
  const std::string broken =
      R"({"inputSchema":{"additionalProperties":false,"properties":{},"required":[],"type":"object"},"name":"broken"})";
  const std::string alpha =
      R"({"description":"first","inputSchema":{"additionalProperties":false,"properties":{},"required":[],"type":"object"},"name":"alpha"})";
  struct Case {
    std::vector<std::string> include, exclude;
    std::string tools;
  };
  const Case cases[] = {
      {{}, {"slow"}, broken + "," + say + "," + alpha},
      {{"h*", "z?ta"}, {}, say + "," + alpha},
      {{"say"}, {}, ""},
      {{}, {"broken", "hello", "s*"}, alpha},
  };
  for (const auto& c : cases) {
    // A fresh Session is started for each filter set, over the same runtime and store.
    Session s(rt, c.include, c.exclude);
    EXPECT_EQ(s.ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})"),
              R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)" + c.tools + "]}}");
  }
}

TEST(McpServer, ToolsCallRunsThePipeline) {
  Project p;
  auto rt = p.runtime();
  // Excluding zeta hides alpha, which is why calling alpha below is an unknown tool.
  Session s(rt, {}, {"zeta"});
  auto call = [&](const std::string& params) {
    return s.ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}");
  };
  const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":)";
  // Null arguments are dropped, and an object argument reaches the shell as compact JSON. A
  // missing required input is a failed tool result, while a bad name, an unexposed pipeline or
  // non-object arguments are protocol errors.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"say","arguments":{"who":"bob o'neil","x":null}})",
       ok + R"({"content":[{"text":"hi bob o'neil","type":"text"}],"isError":false}})"},
      {R"({"name":"say","arguments":{"who":{"k":[1,2.5]}}})",
       ok + R"({"content":[{"text":"hi {\"k\":[1,2.5]}","type":"text"}],"isError":false}})"},
      {R"({"name":"say","arguments":{"who":3}})", ok + R"({"content":[{"text":"hi 3","type":"text"}],"isError":false}})"},
      // A required input missing: a failed tool call, and no run.
      {R"({"name":"say"})",
       ok + R"j({"content":[{"text":"pipeline failed: missing required input 'who' for pipeline 'hello' (declared inputs: who (required), n)","type":"text"}],"isError":true}})j"},
      {R"({})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"missing tool `name`"}})"},
      {R"({"name":5})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"missing tool `name`"}})"},
      {R"({"name":"hello"})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown tool `hello`"}})"},
      {R"({"name":"hidden"})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown tool `hidden`"}})"},
      {R"({"name":"alpha"})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown tool `alpha`"}})"},
      {R"({"name":"say","arguments":[1]})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"`arguments` must be an object"}})"},
      {R"({"name":"say","arguments":"x"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"`arguments` must be an object"}})"},
  };
  for (const auto& [params, answer] : cases) EXPECT_EQ(call(params), answer) << params;

  // A failed tool step: the run ends unsuccessful, answered as a tool result with isError true.
  auto failed = json::parse(call(R"({"name":"broken"})"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->find("result")->find("isError")->as_bool(), true) << json::to_compact(*failed);

  // The runs went to the store under the driver's stream names.
  auto streams = rt->store->list_streams();
  ASSERT_TRUE(streams);
  std::size_t hello_runs = 0;
  for (const auto& [id, n] : *streams) hello_runs += id.starts_with("pipeline-hello-") && id.find(":step:") == std::string::npos;
  EXPECT_EQ(hello_runs, 3u);
}

TEST(McpServer, LongCallDoesNotDelayLaterRequests) {
  Project p;
  Session s(p.runtime());
  // The slow call is sent without waiting for its answer.
  s.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})" "\n");
  // The ping is answered first, so the running call does not hold up the read loop.
  EXPECT_EQ(s.ask(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // slow prints nothing, so its answer is the placeholder text.
  EXPECT_EQ(s.next(), R"j({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"(no output)","type":"text"}],"isError":false}})j");
  EXPECT_TRUE(s.finish());
}

TEST(McpServer, ToolResultTexts) {
  // On success the output is used, or "(no output)", and the error is ignored. On failure any
  // partial output wins; otherwise the text is "pipeline failed", followed by ": " and the error
  // when one is given.
  auto text = [](bool ok, std::optional<std::string> out, std::optional<std::string> err) {
    return json::to_compact(pipeline_tool_result(ok, out, err));
  };
  EXPECT_EQ(text(true, "done", "e"), R"({"content":[{"text":"done","type":"text"}],"isError":false})");
  EXPECT_EQ(text(true, std::nullopt, "e"), R"j({"content":[{"text":"(no output)","type":"text"}],"isError":false})j");
  EXPECT_EQ(text(false, "partial", "e"), R"({"content":[{"text":"partial","type":"text"}],"isError":true})");
  EXPECT_EQ(text(false, std::nullopt, "boom"), R"({"content":[{"text":"pipeline failed: boom","type":"text"}],"isError":true})");
  EXPECT_EQ(text(false, std::nullopt, std::nullopt), R"({"content":[{"text":"pipeline failed","type":"text"}],"isError":true})");

  // Null values are dropped, strings are passed raw, and everything else becomes compact JSON
  // text, so 3.0 stays "3.0".
  auto in = arguments_to_inputs(*json::parse(R"({"a":null,"b":true,"c":2,"d":"x","e":{"k":[1,2]},"f":3.0,"g":-1})"));
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, (std::map<std::string, std::string>{{"b", "true"}, {"c", "2"}, {"d", "x"}, {"e", R"({"k":[1,2]})"},
                                                     {"f", "3.0"}, {"g", "-1"}}));
}

TEST(McpServer, FramesOnTheWire) {
  // Each frame is compact JSON followed by one line feed.
  EXPECT_EQ(encode_line(Notification{"n/x", nullptr}), "{\"jsonrpc\":\"2.0\",\"method\":\"n/x\",\"params\":null}\n");
  EXPECT_EQ(encode_line(OutboundRequest{"kelo-srv-1", "elicitation/create", json::Value::object()}),
            "{\"id\":\"kelo-srv-1\",\"jsonrpc\":\"2.0\",\"method\":\"elicitation/create\",\"params\":{}}\n");
  // The error's data member is written when it is present and left out when it is nullopt, as the
  // second error below shows.
  EXPECT_EQ(encode_line(error_response(7, RpcErrorObject{-1, "m", json::Value("d")})),
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-1,\"message\":\"m\",\"data\":\"d\"}}\n");
  // Texts that are not UTF-8 (a tool's bytes, a path in an error) never break a line: the bad
  // bytes become U+FFFD, keys and values alike, and the rest is kept.
  json::Value result = json::Value::object();
  // The two lone bytes \xff and \xfe become two replacement characters, the truncated \xe2\x82
  // becomes one, and the valid é is kept.
  result.set("text", std::string("ok \xff\xfe \xe2\x82 end \xc3\xa9"));
  result.set(std::string("k\x80"), 1);
  // The result's keys come out as k before text, not in the order they were set.
  EXPECT_EQ(encode_line(success_response(1, result)),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"k\xef\xbf\xbd\":1,\"text\":\"ok \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd end \xc3\xa9\"}}\n");
  EXPECT_EQ(encode_line(error_response(2, RpcErrorObject{-32603, "bad \xc0", std::nullopt})),
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32603,\"message\":\"bad \xef\xbf\xbd\"}}\n");
}

}  // namespace
}  // namespace kelo::mcp_server
