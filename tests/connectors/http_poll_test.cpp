/*
 * Tests the polling connector against a local httplib feed server whose answer can be changed
 * between polls and which records every request target. A poller from `make_poller` is driven one
 * `poll_once` at a time, which returns the new cursor without applying it. The caller must pass
 * that cursor to `set_cursor` before it is sent as a query parameter. A full `start` loop is also
 * checked, reading and writing its cursor through an SQLite-backed cursor store. Pure helpers for
 * query building and cursor comparison are tested directly.
 */
#include "connectors/http_poll.hpp"

#include <mutex>
#include <thread>

#include <httplib.h>

#include <gtest/gtest.h>

#include "events/event_kind.hpp"
#include "support.hpp"

namespace kelo::connectors {
namespace {

using testing::Project;

// Answers every GET with the current (status, body) and records the request targets.
struct FeedServer {
  // The handler runs on server threads while the test thread changes the answer and reads the
  // targets, so `m` guards `status`, `body` and `targets`.
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex m;
  int status = 200;
  std::string body = "[]";
  std::vector<std::string> targets;

  FeedServer() {
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(m);
      targets.push_back(req.target);
      res.status = status;
      res.set_content(body, "application/json");
    });
    // Binds a free loopback port first, so `port` is known before listening starts on the
    // background thread.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // Waits up to about 1 second (500 × 2 ms) for the server to report that it is running; it does
    // not fail if it never does.
    for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~FeedServer() {
    server.stop();
    thread.join();
  }
  void answer(int s, std::string b) {
    std::lock_guard<std::mutex> g(m);
    status = s;
    body = std::move(b);
  }
  // Returns a copy taken under the lock, so callers can inspect it while the server keeps
  // recording.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> g(m);
    return targets;
  }
  std::string url(const std::string& rest) const { return "http://127.0.0.1:" + std::to_string(port) + rest; }
};

// Returns nullptr after recording a non-fatal failure when the config is rejected.
std::unique_ptr<HttpPollConnector> build(const std::string& yaml) {
  auto c = http_poll_build(testing::yaml_of(yaml));
  EXPECT_TRUE(c) << (c ? "" : c.error()->text());
  return c ? std::move(*c) : nullptr;
}

// Keeps only user-message events and formats each as "stream:content". It reads the User
// alternative of the message content without checking that it is present.
std::vector<std::string> message_texts(const std::vector<events::SharedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* u = e->kind.get_if<events::UserMessageReceived>()) {
      out.push_back(e->stream_id + ":" + u->content.get_if<llm::Message::User>()->content);
    }
  }
  return out;
}

TEST(HttpPoll, ItemsFiltersAndCursors) {
  FeedServer srv;
  struct Case {
    std::string extra;  // YAML keys after the extract mapping
    std::string items;  // the items query
    int status;
    std::string body;
    std::vector<std::string> published;  // "stream:content"
    // Three expected outcomes: `unexpected` when `poll_once` fails, `nullopt` when no cursor is
    // produced, and a value for the cursor that should be returned.
    std::expected<std::optional<std::string>, bool> cursor;  // unexpected: the poll fails
  } cases[] = {
      {"", "$.data[*]", 200, R"({"data": [{"s": "a", "c": "x"}, {"s": 7, "c": {"k": 1}}]})", {"a:x", "7:{\"k\":1}"},
       std::nullopt},
      {"", "$.data[*]", 200, R"({"data": []})", {}, std::nullopt},
      {"", "$.data[*]", 404, "{}", {}, std::unexpected(false)},
      {"", "$.data[*]", 200, "{} x", {}, std::unexpected(false)},
      {"", "$", 200, R"({"s": "one", "c": "whole"})", {"one:whole"}, std::nullopt},
      {", filter: {$.kind: {equals: 1}}", "$[*]", 200,
       R"([{"s": "a", "c": "1", "kind": 1}, {"s": "b", "c": "2", "kind": 1.0}, {"s": "c", "c": "3", "kind": "1"}, {"s": "d", "c": "4"}])",
       {"a:1"}, std::nullopt},
      {", filter: {'$.tags[*]': {one_of: [a, b]}}", "$[*]", 200,
       R"([{"s": "k", "c": "kept", "tags": ["x", "b"]}, {"s": "d", "c": "dropped", "tags": ["x"]}])", {"k:kept"},
       std::nullopt},
      {", cursor: {param: since, from_item: $.id}", "$[*]", 200,
       R"([{"id": 9, "s": "a", "c": "1"}, {"id": 10, "s": null, "c": "2"}, {"id": 2, "s": "c"}])", {"a:1"},
       std::optional<std::string>("10")},
      {", cursor: {param: since, from_item: $.id}", "$[*]", 200, R"([{"id": "b"}, {"id": "a10"}])", {},
       std::optional<std::string>("b")},
      {", cursor: {param: since, from_item: $.id}", "$[*]", 200, R"([{"id": "10"}, {"id": "x"}])", {},
       std::optional<std::string>("x")},
      {", cursor: {param: since, from_item: $.id}", "$[*]", 200, R"([{"id": "007"}, {"id": "7"}])", {},
       std::optional<std::string>("007")},
      {", cursor: {param: since, from_item: $.id, plus_one: true}", "$[*]", 200, R"([{"id": 41}, {"id": 1.5}])", {},
       std::optional<std::string>("42")},
      {", cursor: {param: since, from_item: $.id, plus_one: true}", "$[*]", 200, R"([{"id": -1}, {"id": "-5"}])", {},
       std::optional<std::string>("0")},
      {", cursor: {param: since, from_item: $.id}", "$[*]", 200, R"([{"id": true}, {"id": null}])", {},
       std::nullopt},
  };
  // Builds a new connector and project for each case but reuses one feed server. The answer is set
  // before the poll.
  for (auto& c : cases) {
    Project p("poll");
    srv.answer(c.status, c.body);
    auto conn = build("{type: http_poll, url: '" + srv.url("/feed") + "', extract: {items: '" + c.items +
                      "', stream_id: $.s, content: $.c}" + c.extra + "}");
    ASSERT_TRUE(conn);
    auto poller = conn->make_poller("poll", p.ctx());
    ASSERT_TRUE(poller);
    auto sub = p.bus->subscribe();
    auto got = poller->poll_once();
    if (!c.cursor) {
      EXPECT_FALSE(got) << c.body;
    } else {
      ASSERT_TRUE(got) << c.body << " " << got.error();
      EXPECT_EQ(*got, *c.cursor) << c.body;
    }
    // Asks for one event more than expected and waits up to 50 ms, so an unexpected extra
    // publication would make the lists differ.
    EXPECT_EQ(message_texts(testing::take(sub, c.published.size() + 1, std::chrono::milliseconds(50))), c.published)
        << c.body;
  }
}

TEST(HttpPoll, CursorGoesBackAsAQueryParameter) {
  // A space becomes "+", reserved characters are percent-encoded, é is encoded as its two UTF-8
  // bytes, and the pair goes before any fragment.
  EXPECT_EQ(append_query_pair("http://h/x?limit=5", "since", "12 b"), "http://h/x?limit=5&since=12+b");
  EXPECT_EQ(append_query_pair("http://h/x", "since", "a&b=c/é"), "http://h/x?since=a%26b%3Dc%2F%C3%A9");
  EXPECT_EQ(append_query_pair("http://h/x#top", "s", "1"), "http://h/x?s=1#top");
  EXPECT_TRUE(cursor_greater("10", "9"));
  // Numeric strings compare by value, so "+10" is greater than "9". Strings that are not both
  // numeric compare as text, so "b" is greater than "a10" and "ab" is greater than "a".
  EXPECT_TRUE(cursor_greater("+10", "9"));
  EXPECT_FALSE(cursor_greater("7", "007"));
  EXPECT_TRUE(cursor_greater("b", "a10"));
  EXPECT_TRUE(cursor_greater("ab", "a"));
  // Adding one to the largest signed 64-bit value still gives a result, written as text. Adding
  // one to the unsigned maximum would overflow, so no candidate is made.
  EXPECT_EQ(cursor_candidate(json::Value(std::uint64_t{9223372036854775807ull}), true), "9223372036854775808");
  EXPECT_EQ(cursor_candidate(json::Value(std::numeric_limits<std::uint64_t>::max()), true), std::nullopt);

  FeedServer srv;
  Project p("pollq");
  auto conn = build("{type: http_poll, method: get, url: '" + srv.url("/feed?limit=5") +
                    "', extract: {items: '$[*]', stream_id: $.s, content: $.c}, cursor: {param: since, from_item: $.id}}");
  auto poller = conn->make_poller("poll", p.ctx());
  ASSERT_TRUE(poller);
  srv.answer(200, R"([{"id": "12 b"}])");
  // `poll_once` returns the cursor but does not store it; without the `set_cursor` call, the
  // second request would go out without the parameter.
  ASSERT_EQ(poller->poll_once().value(), "12 b");
  poller->set_cursor("12 b");
  ASSERT_TRUE(poller->poll_once());
  // The first request has no cursor. The second appends it to the existing query, with the space
  // encoded as "+".
  EXPECT_EQ(srv.seen(), (std::vector<std::string>{"/feed?limit=5", "/feed?limit=5&since=12+b"}));
}

TEST(HttpPoll, TheLoopPollsEachIntervalAndPersistsTheCursor) {
  FeedServer srv;
  Project p("pollloop");
  // The store is seeded under the connector's name "poller" before start, so the loop begins from
  // cursor 5 instead of having none.
  auto store = open_cursor_store(p.root, events::StoreBackend{events::StoreBackend::Sqlite{p.root / "events.db"}});
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->set("poller", "5"));
  StartContext ctx = p.ctx();
  ctx.cursor_store = *store;
  srv.answer(200, R"([{"id": 6, "s": "s", "c": "new"}])");
  auto conn = build("{type: http_poll, interval_secs: 1, url: '" + srv.url("/f") +
                    "', pipeline: triage, extract: {items: '$[*]', stream_id: $.s, content: $.c}, "
                    "cursor: {param: after, from_item: $.id}}");
  auto sub = p.bus->subscribe();
  auto h = conn->start("poller", ctx);
  ASSERT_TRUE(h);
  // The wait of up to 4 seconds covers more than one 1-second interval, in case the first poll is
  // not immediate.
  auto got = testing::take(sub, 2, std::chrono::milliseconds(4000));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]->kind.get_if<events::PipelineRequested>()->inputs,
            (std::map<std::string, std::string>{{"message", "new"}}));
  EXPECT_EQ(got[0]->correlation_id, got[1]->correlation_id);
  h->stop.cancel();
  ASSERT_TRUE(h->task.join());
  auto seen = srv.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "/f?after=5");  // the stored cursor is the first one sent
  // After the poll, the loop has written the item's id back to the store under the same name.
  EXPECT_EQ((*store)->get("poller").value(), "6");
}

TEST(HttpPoll, BuildAndStartErrors) {
  Project p("pollerr");
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"{type: http_poll, url: u, extract: {items: $, stream_id: $.a, content: 'c'}}",
       "invalid configuration: extract.content: invalid JSONPath 'c': "},
      {"{type: http_poll, url: u, extract: {items: $, stream_id: $.a, content: $.c}, cursor: {param: p, from_item: x}}",
       "invalid configuration: cursor.from_item: invalid JSONPath 'x': "},
      {"{type: http_poll, url: u, interval_secs: 0, extract: {items: $, stream_id: $.a, content: $.c}}",
       "invalid configuration: interval_secs must be at least 1"},
      {"{type: http_poll, url: u}", "missing field `extract`"},
  };
  // Each error is matched by prefix only, because the JSONPath parser appends its own detail.
  for (const auto& c : cases) {
    auto r = http_poll_build(testing::yaml_of(c.yaml));
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_TRUE(r.error()->text().starts_with(c.error)) << r.error()->text();
  }
  // The method string is not validated at build, so build succeeds and the invalid method is only
  // reported by `start`.
  auto bad = build("{type: http_poll, url: u, method: 'GE T', extract: {items: $, stream_id: $.a, content: $.c}}");
  auto h = bad->start("p", p.ctx());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "invalid configuration: invalid HTTP method 'GE T'");
}

}  // namespace
}  // namespace kelo::connectors
