// A handler that throws is answered with a plain 500: no text of the exception, nothing the
// handler had set before it threw, and the connection goes on serving.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

#include "platform/httpserver/pipelined_server.hpp"
#include "platform/httpserver/server.hpp"
#include "platform_httpserver/raw_client.hpp"

namespace kelo::http {
namespace {

using kelo::testing::post_request;
using kelo::testing::RawConnection;

// Nothing of the exception or of the half-made answer shows in the head.
void expect_plain_500(const kelo::testing::RawResponse& r) {
  EXPECT_EQ(r.status, 500) << r.head;
  EXPECT_EQ(r.body, "");
  // X-Half-Made is the header the /half handler sets before it throws; its absence shows the
  // half-built response was dropped.
  for (const char* leak : {"EXCEPTION", "secret-detail", "bad_alloc", "UNKNOWN", "X-Half-Made"}) {
    EXPECT_EQ(r.head.find(leak), std::string::npos) << leak << " in " << r.head;
  }
}

// The throws cover a std::exception subtype, std::bad_alloc, a non-exception type (int), and a
// throw after the response was partly filled. All go over one connection, and /ok then checks that
// the connection still serves.
TEST(HttpServerExceptions, AThrowingHandlerGetsAPlain500AndTheConnectionGoesOn) {
  PipelinedServer server;
  server.Post("/runtime", [](const httplib::Request&, httplib::Response&) {
    throw std::runtime_error("secret-detail of the handler");
  });
  server.Post("/alloc", [](const httplib::Request&, httplib::Response&) { throw std::bad_alloc(); });
  server.Post("/other", [](const httplib::Request&, httplib::Response&) { throw 42; });
  server.Post("/half", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Half-Made", "1");
    res.set_content("secret-detail in the body", "text/plain");
    throw std::logic_error("secret-detail");
  });
  server.Post("/ok", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got:" + req.body, "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  kelo::testing::ServingThread serving(server);

  RawConnection conn(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(conn.ok());
  // Each request is sent and answered before the next, so every 500 is matched to its path.
  for (const char* path : {"/runtime", "/alloc", "/other", "/half"}) {
    ASSERT_TRUE(conn.send_all(post_request(path, "x")));
    auto r = conn.next();
    ASSERT_TRUE(r) << path;
    SCOPED_TRACE(path);
    expect_plain_500(*r);
  }
  ASSERT_TRUE(conn.send_all(post_request("/ok", "after")));
  auto r = conn.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->head;
  EXPECT_EQ(r->body, "got:after");
}

// The same rule through HttpServer::route, whose handlers return an HttpResponse: a bad_alloc
// thrown there still yields the plain 500.
TEST(HttpServerExceptions, ARouteThatThrowsGetsAPlain500) {
  auto addr = parse_socket_address("127.0.0.1:0");
  auto bound = HttpServer::bind(*addr, 1024);
  ASSERT_TRUE(bound) << bound.error();
  auto& server = **bound;
  server.route("POST", "/x", [](const HttpRequest&) -> HttpResponse { throw std::bad_alloc(); });
  kelo::testing::ServingThread serving(server);
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.send_all(post_request("/x", "x")));
  auto r = conn.next();
  ASSERT_TRUE(r);
  expect_plain_500(*r);
}

}  // namespace
}  // namespace kelo::http
