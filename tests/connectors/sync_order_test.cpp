// What the connectors send out leaves after the events behind it are on the disk: a webhook's answer,
// an output's request, a poll's request and its stored cursor. The log's writes and syncs are seen
// through events_store/wal_probe.hpp; each server below takes that record as a request arrives,
// before it answers.
#include <httplib.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "connectors/http_inbound.hpp"
#include "connectors/http_poll.hpp"
#include "connectors/http_post.hpp"
#include "events/event_kind.hpp"
#include "events_store/wal_probe.hpp"
#include "support.hpp"

namespace kelo::connectors {
namespace {

using kelo::testing::WalOp;
using kelo::testing::WalProbe;
using kelo::testing::WalRecord;
using testing::Project;

// Answers every request with `body`, keeping what the probe recorded when each one arrived.
struct RecordingServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex m;
  std::condition_variable arrived;
  std::string body;
  std::vector<std::vector<WalRecord>> at_arrival;

  explicit RecordingServer(std::string answer) : body(std::move(answer)) {
    auto handler = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(m);
      at_arrival.push_back(WalProbe::take());
      res.set_content(body, "application/json");
      arrived.notify_all();
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~RecordingServer() {
    server.stop();
    thread.join();
  }
  void answer(std::string b) {
    std::lock_guard<std::mutex> g(m);
    body = std::move(b);
  }
  // The records of the requests so far, once `n` have come (or a minute has passed).
  std::vector<std::vector<WalRecord>> arrivals(std::size_t n = 0) {
    std::unique_lock<std::mutex> lock(m);
    arrived.wait_for(lock, std::chrono::seconds(60), [&] { return at_arrival.size() >= n; });
    return at_arrival;
  }
  std::string url(const std::string& rest) const { return "http://127.0.0.1:" + std::to_string(port) + rest; }
};

// A started connector, stopped when it goes (a failed assertion returns early).
struct Started {
  std::optional<ConnectorHandle> handle;
  ~Started() { stop(); }
  void stop() {
    if (!handle) return;
    handle->stop.cancel();
    EXPECT_TRUE(handle->task.join());
    handle.reset();
  }
};

template <class Built>
void start(Started& out, Built& built, const std::string& name, StartContext ctx) {
  ASSERT_TRUE(built) << built.error()->text();
  auto h = (*built)->start(name, std::move(ctx));
  ASSERT_TRUE(h) << h.error().text();
  out.handle.emplace(std::move(*h));
}

TEST(ConnectorSyncOrder, AWebhookIsAnsweredAfterItsEventsAreSynced) {
  WalProbe probe;  // before the store opens: its connection goes through the probe
  Project p("sync-hook");
  auto built = http_inbound_build(testing::yaml_of(
      "{type: http_inbound, port: 0, pipeline: triage, extract: {stream_id: $.id, content: $.text}}"));
  Started hook;
  start(hook, built, "hook", p.ctx());
  ASSERT_TRUE(hook.handle);
  WalProbe::take();
  httplib::Client client("127.0.0.1", (*built)->bound_port());
  client.set_read_timeout(60, 0);
  auto r = client.Post("/", R"({"id": "s-1", "text": "hello"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Nothing of the connector writes or syncs after its answer: what the record shows came before it.
  const auto ops = WalProbe::take_ops();
  EXPECT_TRUE(WalProbe::all_synced(ops));
  EXPECT_EQ(p.store->count("s-1", std::nullopt).value(), 2u);
}

TEST(ConnectorSyncOrder, AnOutputSendsAfterTheEventItCarriesIsSynced) {
  WalProbe probe;
  RecordingServer srv("");
  Project p("sync-post");
  auto built = HttpPostFactory{}.build("out", testing::yaml_of("{type: http_post, url: '" + srv.url("/m") +
                                                              "', on: [ResponseReady], body_template: '{{ event.content }}'}"));
  Started out;
  start(out, built, "out", p.ctx());
  ASSERT_TRUE(out.handle);
  auto sub = p.bus->subscribe();
  WalProbe::take();
  ASSERT_TRUE(p.bus->publish(events::Event::create("chat", events::ResponseReady{"c", "hi"}, "agent")));
  auto outcome = testing::take(sub, 2, std::chrono::seconds(60));
  ASSERT_EQ(outcome.size(), 2u);
  ASSERT_NE(outcome[1]->kind.get_if<events::OutboundDispatched>(), nullptr)
      << outcome[1]->kind.get_if<events::OutboundFailed>()->reason;
  auto arrivals = srv.arrivals();
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_TRUE(WalProbe::all_synced(WalProbe::ops_of(arrivals[0])));
}

TEST(ConnectorSyncOrder, APollAndItsStoredCursorFollowTheSyncOfTheLastPollsEvents) {
  for (const bool persist : {false, true}) {
    SCOPED_TRACE(persist ? "cursor stored" : "cursor kept in memory");
    WalProbe probe;
    RecordingServer srv(R"([{"id": 1, "s": "feed", "c": "first"}])");
    Project p("sync-poll");
    auto cursors = open_cursor_store(p.root, events::StoreBackend{events::StoreBackend::Sqlite{p.root / "events.db"}});
    ASSERT_TRUE(cursors);
    StartContext ctx = p.ctx();
    ctx.cursor_store = *cursors;
    auto sub = p.bus->subscribe();
    auto built = http_poll_build(testing::yaml_of(
        "{type: http_poll, interval_secs: 1, url: '" + srv.url("/f") +
        "', extract: {items: '$[*]', stream_id: $.s, content: $.c}, cursor: {param: after, from_item: $.id, "
        "persist: " + (persist ? "true" : "false") + "}}"));
    Started poller;
    start(poller, built, "poller", ctx);
    ASSERT_TRUE(poller.handle);
    // The first poll's message, then the second poll (the connector's own interval apart).
    ASSERT_EQ(testing::take(sub, 1, std::chrono::seconds(60)).size(), 1u);
    srv.answer("[]");
    auto arrivals = srv.arrivals(2);
    poller.stop();
    ASSERT_GE(arrivals.size(), 2u);
    // Between the polls: the message written and the log synced, and only then the cursor's commit.
    const std::vector<WalRecord>& between = arrivals[1];
    EXPECT_TRUE(WalProbe::all_synced(WalProbe::ops_of(between)));
    auto cursor_write = std::find_if(between.begin(), between.end(), [](const WalRecord& r) {
      return r.file == "connectors.db-wal" && r.op == WalOp::Write;
    });
    EXPECT_EQ(cursor_write != between.end(), persist);
    if (persist) {
      EXPECT_TRUE(WalProbe::all_synced(WalProbe::ops_of({between.begin(), cursor_write})));
      EXPECT_EQ((*cursors)->get("poller").value(), std::optional<std::string>("1"));
    }
  }
}

}  // namespace
}  // namespace kelo::connectors
