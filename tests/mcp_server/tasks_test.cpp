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

// id and task_fields are spliced in as raw JSON, so a string id must arrive already quoted. The
// task request is placed under the _meta key spelled modelcontextprotocol.io/task.
std::string call(const std::string& id, const std::string& tool, const std::string& task_fields) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":{"who":"ann"},"_meta":{"modelcontextprotocol.io/task":{)" + task_fields + "}}}}";
}
// Every task method is sent with request id 9 and the taskId as a string, so error answers can be
// compared as whole lines.
std::string method(const std::string& m, const std::string& task_id) {
  return R"({"jsonrpc":"2.0","id":9,"method":")" + m + R"(","params":{"taskId":")" + task_id + R"("}})";
}
// The related-task `_meta` under both spellings of its key.
std::string related(const std::string& task_id) {
  return R"({"io.modelcontextprotocol/related-task":{"taskId":")" + task_id +
         R"("},"modelcontextprotocol.io/related-task":{"taskId":")" + task_id + R"("}})";
}
// A parse failure is recorded as a test failure and yields a null Value, so the test goes on
// instead of aborting here.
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
  // The ttl of -5 is sent to show that a negative ttl is dropped rather than refused.
  s.send(call("1", "say", R"("taskId":"t1","ttl":-5)") + "\n");
  // The created notification comes before the call's own answer.
  EXPECT_EQ(s.next(),
            R"({"jsonrpc":"2.0","method":"notifications/tasks/created","params":{"_meta":)" + related("t1") + "}}");
  // The call is answered at once with the task, not with the tool result.
  auto answer = parsed(s.next());
  const json::Value* task = answer.find("result")->find("task");
  ASSERT_NE(task, nullptr) << json::to_compact(answer);
  EXPECT_EQ(*task->find("taskId"), json::Value("t1"));
  // A negative ttl is no ttl.
  EXPECT_EQ(*task->find("ttl"), json::Value());
  EXPECT_EQ(*task->find("pollInterval"), json::Value(1000));
  // createdAt is written with a +00:00 offset.
  EXPECT_TRUE(task->find("createdAt")->as_string()->ends_with("+00:00"));
  EXPECT_EQ(json::to_compact(*answer.find("result")->find("_meta")), related("t1"));

  auto result = wait_result(s, "t1");
  EXPECT_EQ(json::to_compact(*result.find("result")),
            R"({"_meta":)" + related("t1") + R"(,"content":[{"text":"hi ann","type":"text"}],"isError":false})");
  // A completed run that succeeded carries no statusMessage.
  auto got = parsed(s.ask(method("tasks/get", "t1")));
  EXPECT_EQ(json::to_compact(*got.find("result")->find("_meta")), related("t1"));
  EXPECT_EQ(*got.find("result")->find("status"), json::Value("completed"));
  EXPECT_EQ(got.find("result")->find("statusMessage"), nullptr);

  // Reusing a taskId, even a finished one, is refused with -32602.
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
  // A ttl of 1.5 is not an integer, so it is dropped like the negative one.
  EXPECT_EQ(*parsed(s.next()).find("result")->find("task")->find("ttl"), json::Value());
  auto failed = wait_result(s, "b");
  EXPECT_EQ(*failed.find("result")->find("isError"), json::Value(true));
  // The driver ends a run whose tool step failed with an error: that text is the status message.
  auto b = parsed(s.ask(method("tasks/get", "b")));
  // A failed run still ends with status completed; the failure shows only in isError and
  // statusMessage.
  EXPECT_EQ(*b.find("result")->find("status"), json::Value("completed"));
  EXPECT_TRUE(b.find("result")->find("statusMessage")->as_string()->starts_with("deterministic tool step 's' failed"))
      << json::to_compact(b);
  EXPECT_TRUE(failed.find("result")->find("content")->at(0)->find("text")->as_string()->starts_with(
      "pipeline failed: deterministic tool step 's' failed"));

  // A slow run cancelled by tasks/cancel, another by notifications/cancelled naming its request.
  s.send(call("\"c1\"", "slow", R"("taskId":"c")") + "\n");
  (void)s.next();
  (void)s.next();
  // tasks/result does not wait for a working task; it answers at once with an error naming the
  // status.
  EXPECT_EQ(s.ask(method("tasks/result", "c")),
            R"j({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"task `c` is not completed (status: working)"}})j");
  // tasks/cancel answers the task as the cancel left it; a second cancel changes nothing.
  auto cancelled = parsed(s.ask(method("tasks/cancel", "c")));
  const json::Value* c = cancelled.find("result");
  ASSERT_NE(c, nullptr) << json::to_compact(cancelled);
  EXPECT_EQ(json::to_compact(*c->find("_meta")), related("c"));
  EXPECT_EQ(*c->find("taskId"), json::Value("c"));
  EXPECT_EQ(*c->find("status"), json::Value("cancelled"));
  EXPECT_EQ(*c->find("statusMessage"), json::Value("cancelled by requestor"));
  EXPECT_EQ(*c->find("ttl"), json::Value());
  EXPECT_EQ(*c->find("pollInterval"), json::Value(1000));
  // The cancel updates lastUpdatedAt, so it now differs from createdAt.
  EXPECT_NE(*c->find("lastUpdatedAt"), *c->find("createdAt"));
  EXPECT_EQ(json::to_compact(*parsed(s.ask(method("tasks/cancel", "c"))).find("result")), json::to_compact(*c));
  EXPECT_EQ(json::to_compact(*parsed(s.ask(method("tasks/get", "c"))).find("result")), json::to_compact(*c));
  // An array request id; the cancel notifications below name it in two spellings.
  s.send(call("[7]", "slow", R"("taskId":"n")") + "\n");
  (void)s.next();
  (void)s.next();
  // The test checks only that task n ends cancelled, not which of the two spellings matched.
  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":[7.0]}})" "\n");
  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":[7]}})" "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // past the runs' natural end
  // Both tasks stay cancelled after the time their runs would have ended, and tasks/result refuses
  // them with that status.
  for (const char* id : {"c", "n"}) {
    EXPECT_EQ(s.ask(method("tasks/result", id)),
              std::string(R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"task `)") + id +
                  "` is not completed (status: cancelled)\"}}");
    EXPECT_EQ(*parsed(s.ask(method("tasks/get", id))).find("result")->find("statusMessage"),
              json::Value("cancelled by requestor"));
  }
  // A cancel on a finished task changes nothing and answers the task as it is.
  const std::string before = json::to_compact(*parsed(s.ask(method("tasks/get", "b"))).find("result"));
  EXPECT_EQ(json::to_compact(*parsed(s.ask(method("tasks/cancel", "b"))).find("result")), before);
  EXPECT_EQ(json::to_compact(*parsed(s.ask(method("tasks/get", "b"))).find("result")), before);

  // Listed in creation order b, c, n, and without the per-task _meta that tasks/get and
  // tasks/cancel add.
  auto list = parsed(s.ask(R"({"jsonrpc":"2.0","id":3,"method":"tasks/list"})"));
  std::string order;
  for (const auto& t : *list.find("result")->find("tasks")->as_array()) {
    order += *t.find("taskId")->as_string();
    EXPECT_EQ(t.find("_meta"), nullptr);
  }
  EXPECT_EQ(order, "bcn");

  // An unknown id, a taskId that is not a string, and missing params are all -32602 errors, each
  // with its own message.
  const std::pair<std::string, std::string> errors[] = {
      {method("tasks/get", "zz"), R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"unknown taskId `zz`"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tasks/result","params":{"taskId":1}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"missing `taskId`"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tasks/cancel"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"missing params"}})"},
  };
  for (const auto& [line, answer] : errors) EXPECT_EQ(s.ask(line), answer) << line;
}

// For each shape, the case gives whether parse_task_request sees a task call, and which id and ttl
// it yields.
TEST(McpTasks, TaskRequestShapes) {
  struct Case {
    const char* params;
    bool request;                   // a task call at all
    std::optional<std::string> id;  // absent: the server picks it
    std::optional<std::int64_t> ttl;
  };
  // A ttl is kept only as an integer that fits int64 and is not negative. INT64_MAX and 0 are
  // kept; 2^63, INT64_MIN, 1.5 and the string "5" become nullopt. An empty taskId is accepted. A
  // non-string taskId, the io.modelcontextprotocol/task spelling, or a params.task that is not an
  // object means no task call. The exception is a non-string _meta taskId next to a valid
  // params.task, which falls back to params.task and its ttl.
  const Case cases[] = {
      {R"({"_meta":{"modelcontextprotocol.io/task":{"taskId":"a","ttl":9223372036854775807}}})", true, "a", INT64_MAX},
      {R"({"_meta":{"modelcontextprotocol.io/task":{"taskId":"","ttl":"5"}}})", true, "", std::nullopt},
      {R"({"_meta":{"modelcontextprotocol.io/task":{"taskId":"a","ttl":9223372036854775808}}})", true, "a", std::nullopt},
      {R"({"_meta":{"modelcontextprotocol.io/task":{"taskId":3}}})", false, std::nullopt, std::nullopt},
      {R"({"_meta":{"io.modelcontextprotocol/task":{"taskId":"a"}}})", false, std::nullopt, std::nullopt},
      {R"({"_meta":[]})", false, std::nullopt, std::nullopt},
      // The protocol's own form: params.task, with no id of the client's.
      {R"({"task":{}})", true, std::nullopt, std::nullopt},
      {R"({"task":{"ttl":60000,"taskId":"ignored"}})", true, std::nullopt, 60000},
      {R"({"task":{"ttl":-1}})", true, std::nullopt, std::nullopt},
      {R"({"task":{"ttl":0}})", true, std::nullopt, 0},
      {R"({"_meta":{"modelcontextprotocol.io/task":{"taskId":"a","ttl":-9223372036854775808}}})", true, "a",
       std::nullopt},
      {R"({"task":{"ttl":1.5}})", true, std::nullopt, std::nullopt},
      {R"({"task":null})", false, std::nullopt, std::nullopt},
      {R"({"task":true})", false, std::nullopt, std::nullopt},
      {R"({"task":[{"ttl":1}]})", false, std::nullopt, std::nullopt},
      // Both forms: the client's own id wins, with its own ttl.
      {R"({"task":{"ttl":1},"_meta":{"modelcontextprotocol.io/task":{"taskId":"m"}}})", true, "m", std::nullopt},
      {R"({"task":{"ttl":1},"_meta":{"modelcontextprotocol.io/task":{"taskId":5}}})", true, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    auto r = parse_task_request(*json::parse(c.params));
    // The task's fields are compared only when a request was expected and found.
    ASSERT_EQ(r.has_value(), c.request) << c.params;
    if (r) {
      EXPECT_EQ(r->task_id, c.id) << c.params;
      EXPECT_EQ(r->ttl, c.ttl) << c.params;
    }
  }
}

// A task asked for as params.task: the server names it with a fresh UUID and the client follows
// it with that id.
TEST(McpTasks, TaskRequestedInParamsGetsAnIdFromTheServer) {
  Project p;
  auto rt = p.runtime();
  Session s(rt);
  std::vector<std::string> ids;
  // Two calls are made so that the two server-picked ids can be compared.
  for (int i = 1; i <= 2; ++i) {
    s.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
           R"(,"method":"tools/call","params":{"name":"say","arguments":{"who":"bo"},"task":{"ttl":60000}}})" "\n");
    // The created notification is read first and kept, so its _meta can be checked against the id
    // from the answer.
    auto note = parsed(s.next());
    EXPECT_EQ(*note.find("method"), json::Value("notifications/tasks/created"));
    auto answer = parsed(s.next());
    EXPECT_EQ(*answer.find("id"), json::Value(i));
    const json::Value* task = answer.find("result")->find("task");
    ASSERT_NE(task, nullptr) << json::to_compact(answer);
    const std::string id = *task->find("taskId")->as_string();
    // 36 characters is the hyphenated UUID text form; its version digit is at index 14.
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id[14], '4') << id;  // version 4
    // The ttl of params.task is kept as given.
    EXPECT_EQ(*task->find("ttl"), json::Value(60000));
    EXPECT_EQ(json::to_compact(*answer.find("result")->find("_meta")), related(id));
    EXPECT_EQ(json::to_compact(*note.find("params")), R"({"_meta":)" + related(id) + "}");
    ids.push_back(id);
  }
  // Two calls get two different ids.
  EXPECT_NE(ids[0], ids[1]);
  for (const auto& id : ids) {
    auto result = wait_result(s, id);
    EXPECT_EQ(json::to_compact(*result.find("result")),
              R"({"_meta":)" + related(id) + R"(,"content":[{"text":"hi bo","type":"text"}],"isError":false})");
    // Each task's run has its own stream under the server-picked id, ending with
    // PipelineCompleted.
    auto events = rt->store->read_stream("mcp-task-" + id, 0);
    ASSERT_TRUE(events);
    ASSERT_GE(events->size(), 2u);
    EXPECT_NE(events->back().kind.get_if<events::PipelineCompleted>(), nullptr);
  }
  EXPECT_TRUE(s.finish());
}

}  // namespace
}  // namespace kelo::mcp_server
