// Task-augmented tools/call and the task methods, over real pipes with a real project and store.
#include <gtest/gtest.h>

#include <thread>

#include "events/event.hpp"
#include "mcp/server/tasks.hpp"
#include "mcp_server_fixture.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"

namespace kelo::mcp_server {
namespace {

using testing::Project;
using testing::Session;

std::string call(const std::string& id, const std::string& tool, const std::string& task_fields) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":{"who":"ann"},"_meta":{"modelcontextprotocol.io/task":{)" + task_fields + "}}}}";
}
std::string method(const std::string& m, const std::string& task_id) {
  return R"({"jsonrpc":"2.0","id":9,"method":")" + m + R"(","params":{"taskId":")" + task_id + R"("}})";
}
json::Value parsed(const std::string& line) {
  auto v = json::parse(line);
  EXPECT_TRUE(v) << line;
  return v ? *v : json::Value();
}
// tasks/result until the task leaves working (bounded).
json::Value wait_result(Session& s, const std::string& task_id) {
  for (int i = 0; i < 200; ++i) {
    auto v = parsed(s.ask(method("tasks/result", task_id)));
    if (v.find("result") != nullptr) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return json::Value();
}

TEST(McpTasks, TaskCallRunsInTheBackground) {
  Project p;
  auto rt = p.runtime();
  Session s(rt);
  s.send(call("1", "say", R"("taskId":"t1","ttl":-5)") + "\n");
  EXPECT_EQ(s.next(),
            R"({"jsonrpc":"2.0","method":"notifications/tasks/created","params":{"_meta":{"modelcontextprotocol.io/related-task":{"taskId":"t1"}}}})");
  auto answer = parsed(s.next());
  const json::Value* task = answer.find("result")->find("task");
  ASSERT_NE(task, nullptr) << json::to_compact(answer);
  EXPECT_EQ(*task->find("taskId"), json::Value("t1"));
  EXPECT_EQ(*task->find("ttl"), json::Value(-5));
  EXPECT_EQ(*task->find("pollInterval"), json::Value(1000));
  EXPECT_TRUE(task->find("createdAt")->as_string()->ends_with("+00:00"));
  EXPECT_EQ(json::to_compact(*answer.find("result")->find("_meta")),
            R"({"modelcontextprotocol.io/related-task":{"taskId":"t1"}})");

  auto result = wait_result(s, "t1");
  EXPECT_EQ(json::to_compact(*result.find("result")),
            R"({"_meta":{"modelcontextprotocol.io/related-task":{"taskId":"t1"}},"content":[{"text":"hi ann","type":"text"}],"isError":false})");
  auto got = parsed(s.ask(method("tasks/get", "t1")));
  EXPECT_EQ(*got.find("result")->find("status"), json::Value("completed"));
  EXPECT_EQ(got.find("result")->find("statusMessage"), nullptr);

  EXPECT_EQ(s.ask(call("2", "say", R"("taskId":"t1")")),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"taskId `t1` is already in use"}})");

  // The run's own stream, opened and closed by the server's events.
  auto events = rt->store->read_stream("mcp-task-t1", 0);
  ASSERT_TRUE(events);
  ASSERT_GE(events->size(), 2u);
  EXPECT_NE(events->front().kind.get_if<events::PipelineRequested>(), nullptr);
  EXPECT_EQ(events->front().source, "mcp");
  const auto* done = events->back().kind.get_if<events::PipelineCompleted>();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(events->back().source, "mcp");
  EXPECT_TRUE(done->success);
  EXPECT_EQ(done->final_output, "hi ann");
  EXPECT_EQ(events->front().correlation_id, events->back().correlation_id);
}

TEST(McpTasks, FailedRunCancelAndList) {
  Project p;
  Session s(p.runtime());
  // A run that fails completes its task with the failure in the message and the tool result.
  s.send(call("1", "broken", R"("taskId":"b","ttl":1.5)") + "\n");
  (void)s.next();
  EXPECT_EQ(*parsed(s.next()).find("result")->find("task")->find("ttl"), json::Value());
  auto failed = wait_result(s, "b");
  EXPECT_EQ(*failed.find("result")->find("isError"), json::Value(true));
  // The driver ends a run whose tool step failed with an error: that text is the status message.
  auto b = parsed(s.ask(method("tasks/get", "b")));
  EXPECT_EQ(*b.find("result")->find("status"), json::Value("completed"));
  EXPECT_TRUE(b.find("result")->find("statusMessage")->as_string()->starts_with("deterministic tool step 's' failed"))
      << json::to_compact(b);
  EXPECT_TRUE(failed.find("result")->find("content")->at(0)->find("text")->as_string()->starts_with(
      "pipeline failed: deterministic tool step 's' failed"));

  // A slow run cancelled by tasks/cancel, another by notifications/cancelled naming its request.
  s.send(call("\"c1\"", "slow", R"("taskId":"c")") + "\n");
  (void)s.next();
  (void)s.next();
  EXPECT_EQ(s.ask(method("tasks/result", "c")),
            R"j({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"task `c` is not completed (status: working)"}})j");
  const std::string meta_c = R"({"jsonrpc":"2.0","id":9,"result":{"_meta":{"modelcontextprotocol.io/related-task":{"taskId":"c"}}}})";
  EXPECT_EQ(s.ask(method("tasks/cancel", "c")), meta_c);
  EXPECT_EQ(s.ask(method("tasks/cancel", "c")), meta_c);
  s.send(call("[7]", "slow", R"("taskId":"n")") + "\n");
  (void)s.next();
  (void)s.next();
  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":[7.0]}})" "\n");
  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":[7]}})" "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // past the runs' natural end
  for (const char* id : {"c", "n"}) {
    EXPECT_EQ(s.ask(method("tasks/result", id)),
              std::string(R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"task `)") + id +
                  "` is not completed (status: cancelled)\"}}");
    EXPECT_EQ(*parsed(s.ask(method("tasks/get", id))).find("result")->find("statusMessage"),
              json::Value("cancelled by requestor"));
  }
  // A cancel on a finished task changes nothing.
  (void)s.ask(method("tasks/cancel", "b"));
  EXPECT_EQ(*parsed(s.ask(method("tasks/get", "b"))).find("result")->find("status"), json::Value("completed"));

  auto list = parsed(s.ask(R"({"jsonrpc":"2.0","id":3,"method":"tasks/list"})"));
  std::string order;
  for (const auto& t : *list.find("result")->find("tasks")->as_array()) {
    order += *t.find("taskId")->as_string();
    EXPECT_EQ(t.find("_meta"), nullptr);
  }
  EXPECT_EQ(order, "bcn");

  const std::pair<std::string, std::string> errors[] = {
      {method("tasks/get", "zz"), R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"unknown taskId `zz`"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tasks/result","params":{"taskId":1}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"missing `taskId`"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tasks/cancel"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"missing params"}})"},
  };
  for (const auto& [line, answer] : errors) EXPECT_EQ(s.ask(line), answer) << line;
}

TEST(McpTasks, TaskRequestShapes) {
  struct Case {
    const char* params;
    std::optional<std::string> id;
    std::optional<std::int64_t> ttl;
  };
  const Case cases[] = {
      {R"({"_meta":{"modelcontextprotocol.io/task":{"taskId":"a","ttl":9223372036854775807}}})", "a", INT64_MAX},
      {R"({"_meta":{"modelcontextprotocol.io/task":{"taskId":"","ttl":"5"}}})", "", std::nullopt},
      {R"({"_meta":{"modelcontextprotocol.io/task":{"taskId":"a","ttl":9223372036854775808}}})", "a", std::nullopt},
      {R"({"_meta":{"modelcontextprotocol.io/task":{"taskId":3}}})", std::nullopt, std::nullopt},
      {R"({"_meta":{"io.modelcontextprotocol/task":{"taskId":"a"}}})", std::nullopt, std::nullopt},
      {R"({"_meta":[]})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_task_request(*json::parse(c.params));
    EXPECT_EQ(r.has_value(), c.id.has_value()) << c.params;
    if (r && c.id) {
      EXPECT_EQ(r->task_id, *c.id);
      EXPECT_EQ(r->ttl, c.ttl) << c.params;
    }
  }
}

}  // namespace
}  // namespace kelo::mcp_server
