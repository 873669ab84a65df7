// Server-to-client requests through a running server: ids, answer routing and failure texts.
#include <gtest/gtest.h>

#include <future>

#include "mcp/server/client_link.hpp"
#include "mcp_server_fixture.hpp"
#include "platform/json/write.hpp"

namespace kelo::mcp_server {
namespace {

using testing::Project;
using testing::Session;

TEST(McpClientLink, RequestsAreAnsweredThroughTheReaderLoop) {
  Project p;
  Session s(p.runtime());
  struct Case {
    std::string answer;  // the client's answer line; {id} stands for the request's id
    std::string reply;   // the outcome: "ok:" + compact result, or "err:" + failure text
  };
  const Case cases[] = {
      {R"({"id":"{id}","error":{"code":-1,"message":"nope"},"result":1})", "err:nope"},
      {R"({"id":"{id}","error":"x"})", "err:client error"},
      {R"({"id":"{id}","error":{}})", "err:client error"},
      {R"({"id":"{id}","result":{"action":"accept"}})", R"(ok:{"action":"accept"})"},
      {R"({"id":"{id}"})", "ok:null"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto pending = std::async(std::launch::async, [&] {
      auto r = s.link().request("elicitation/create", json::Value::object());
      return r ? "ok:" + json::to_compact(*r) : "err:" + r.error();
    });
    const std::string id = "kelo-srv-" + std::to_string(n++);
    EXPECT_EQ(s.next(), R"({"id":")" + id + R"(","jsonrpc":"2.0","method":"elicitation/create","params":{}})");
    // Ids in other forms are not this request's.
    s.send(R"({"id":)" + id.substr(9) + R"(,"result":1})" "\n" R"({"id":")" + id.substr(9) + R"(","result":1})" "\n");
    std::string answer = c.answer;
    answer.replace(answer.find("{id}"), 4, id);
    s.send(answer + "\n" + answer + "\n");
    EXPECT_EQ(pending.get(), c.reply) << c.answer;
  }
  // Answers get no response of their own: the next line is the ping's.
  EXPECT_EQ(s.ask(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"({"jsonrpc":"2.0","id":1,"result":{}})");

  auto timed = s.link().request("x", nullptr, task::CancelToken::never(), task::deadline_after(std::chrono::milliseconds(20)));
  EXPECT_EQ(timed.error(), "timed out");
  ASSERT_TRUE(s.finish());
  auto closed = s.link().request("elicitation/create", json::Value::object());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "mcp client link closed");
}

TEST(McpClientLink, ElicitationFlagIsSetOnce) {
  ClientLink link{OutgoingQueue{}};
  EXPECT_EQ(link.client_elicitation(), std::nullopt);
  link.set_client_elicitation(true);
  link.set_client_elicitation(false);
  EXPECT_EQ(link.client_elicitation(), true);
}

}  // namespace
}  // namespace kelo::mcp_server
