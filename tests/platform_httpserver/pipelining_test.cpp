#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/httpserver/pipelined_server.hpp"
#include "platform/httpserver/server.hpp"
#include "platform_httpserver/raw_client.hpp"

namespace kelo::http {
namespace {

using kelo::testing::post_request;
using kelo::testing::RawConnection;

struct Served {
  std::unique_ptr<HttpServer> server;
  std::thread thread;
  std::mutex mutex;
  std::vector<std::string> seen;  // bodies in the order the handler ran

  Served() {
    auto addr = parse_socket_address("127.0.0.1:0");
    auto bound = HttpServer::bind(*addr, 1024);
    EXPECT_TRUE(bound) << bound.error();
    server = std::move(*bound);
    server->route("POST", "/x", [this](const HttpRequest& r) {
      std::lock_guard lock(mutex);
      seen.push_back(r.body);
      return HttpResponse{200, "echo:" + r.body};
    });
    thread = std::thread([this] { server->serve(); });
  }
  ~Served() {
    server->stop();
    thread.join();
  }
};

TEST(HttpServerPipelining, AnswersEveryRequestOfOneWriteInOrder) {
  Served s;
  RawConnection conn(s.server->port());
  ASSERT_TRUE(conn.ok());
  // Different framings back to back in one write: lengths, an empty body, a chunked body, a
  // refused one (over the cap), an unknown path, and one more after them all.
  const std::string chunked =
      "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  std::string burst = post_request("/x", "one") + post_request("/x", "") + chunked + post_request("/x", "two") +
                      post_request("/x", std::string(1025, 'z')) + post_request("/nowhere", "n") +
                      post_request("/x", "last");
  ASSERT_TRUE(conn.send_all(burst));
  struct Expected {
    int status;
    std::string body;
  } expected[] = {{200, "echo:one"}, {200, "echo:"}, {200, "echo:abcde"}, {200, "echo:two"},
                  {413, ""},         {404, ""},      {200, "echo:last"}};
  for (const auto& e : expected) {
    auto r = conn.next();
    ASSERT_TRUE(r) << "no answer for " << e.body;
    EXPECT_EQ(r->status, e.status) << r->head;
    EXPECT_EQ(r->body, e.body);
  }
  std::lock_guard lock(s.mutex);
  EXPECT_EQ(s.seen, (std::vector<std::string>{"one", "", "abcde", "two", "last"}));
}

TEST(HttpServerPipelining, RequestsSplitAcrossWritesAndConnectionClose) {
  Served s;
  RawConnection conn(s.server->port());
  ASSERT_TRUE(conn.ok());
  // The second request's head arrives in the same write as the first body, its body later.
  const std::string first = post_request("/x", "a");
  const std::string second = post_request("/x", "bb", "Connection: close\r\n");
  ASSERT_TRUE(conn.send_all(first + second.substr(0, second.size() - 2)));
  auto r1 = conn.next();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->body, "echo:a");
  ASSERT_TRUE(conn.send_all(second.substr(second.size() - 2)));
  auto r2 = conn.next();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "echo:bb");
  // Asked to close: the server ends the connection after the answer.
  EXPECT_TRUE(conn.closed_by_peer());
}

TEST(HttpServerPipelining, StopClosesIdleConnectionsAndFinishesBusyOnes) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Connections may idle for ten minutes: only the stop can close the idle one within the test.
  PipelinedServer server(8, 600);
  server.Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    res.set_content("done", "text/plain");
  });
  server.Post("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.serve(); });

  RawConnection idle(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(idle.send_all(post_request("/x", "1")));
  ASSERT_TRUE(idle.next());  // now idle, kept alive

  RawConnection busy(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(busy.send_all(post_request("/slow", "s")));
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  auto stopped = std::async(std::launch::async, [&] { server.stop(); });
  EXPECT_TRUE(idle.closed_by_peer(60000));
  // The stop waits for the request being handled; that request still gets its answer.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  auto answer = busy.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "done");
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  serving.join();
  // The listener is closed: a new connection is refused.
  RawConnection late(static_cast<std::uint16_t>(port));
  EXPECT_FALSE(late.ok());
}

TEST(HttpServerPipelining, BodiesLeftUnreadByARefusalAreSkipped) {
  PipelinedServer server;
  // Refusals answered before any body is read, as a route check does.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/no") return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Post("/yes", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got:" + req.body, "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  kelo::testing::ServingThread serving(server);
  {
    RawConnection conn(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(conn.ok());
    // A fixed-length body and a chunked one with an extension and a trailer, both left unread,
    // then one that is read: the third request is found where it begins.
    const std::string chunked =
        "POST /no HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4;ext=1\r\nPOST\r\nB\r\n /yes HTTP/\r\n0\r\nX-Trailer: 1\r\n\r\n";
    ASSERT_TRUE(conn.send_all(post_request("/no", "POST /yes HTTP/1.1\r\n\r\n") + chunked + post_request("/yes", "z")));
    for (int expected : {403, 403, 200}) {
      auto r = conn.next();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, expected) << r->head;
      if (expected == 200) {
        EXPECT_EQ(r->body, "got:z");
      }
    }
  }
  {
    // More left unread than is worth dropping: answered, then the connection closes at once.
    RawConnection conn(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(conn.send_all("POST /no HTTP/1.1\r\nHost: h\r\nContent-Length: 3000000\r\n\r\nabc"));
    auto r = conn.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_TRUE(conn.closed_by_peer());
  }
}

TEST(HttpServerPipelining, AHeadTheLibraryRefusesClosesTheConnection) {
  // Well formed, but a method the request parser does not take: where its body ends is not looked
  // at, so the connection ends after the answer and the request inside the body is never served.
  Served s;
  RawConnection conn(s.server->port());
  ASSERT_TRUE(conn.ok());
  const std::string inner = post_request("/x", "smuggled");
  ASSERT_TRUE(conn.send_all("BREW /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(inner.size()) +
                            "\r\n\r\n" + inner));
  auto r = conn.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->head;
  EXPECT_TRUE(conn.closed_by_peer());
  std::lock_guard lock(s.mutex);
  EXPECT_TRUE(s.seen.empty());
}

TEST(HttpServerPipelining, AHeadThatStopsHalfWayEndsTheConnectionAfterTheReadTimeout) {
  PipelinedServer server(8, 600);
  server.set_read_timeout(1, 0);
  server.Post("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.serve(); });
  {
    RawConnection conn(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send_all("POST /x HTTP/1.1\r\nHost: h\r\nContent-Le"));
    EXPECT_TRUE(conn.closed_by_peer(60000));
  }
  server.stop();
  serving.join();
}

TEST(HttpServerPipelining, StopBeforeServeIsKept) {
  PipelinedServer server;
  ASSERT_GT(server.bind_to_any_port("127.0.0.1"), 0);
  server.stop();
  EXPECT_TRUE(server.serve());  // returns at once instead of serving for ever
}

}  // namespace
}  // namespace kelo::http
