/*
 * Checks that HttpServer's body limit, 1024 bytes here, holds both for a Content-Length body
 * exactly at and one byte past it, and for a chunked body that declares no length. The route only
 * stores the size it received, so seen staying 0 shows that a refused body never reached the
 * handler.
 */
#include "platform/httpserver/server.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

namespace kelo::http {
namespace {

TEST(HttpServerBodyLimit, HoldsForEveryFraming) {
  auto addr = parse_socket_address("127.0.0.1:0");
  ASSERT_TRUE(addr);
  auto bound = HttpServer::bind(*addr, 1024);
  ASSERT_TRUE(bound) << bound.error();
  auto& server = **bound;
  std::size_t seen = 0;
  server.route("POST", "/x", [&](const HttpRequest& r) {
    seen = r.body.size();
    return HttpResponse{200, "ok"};
  });
  std::thread serving([&] { server.serve(); });

  httplib::Client cli("127.0.0.1", server.port());
  cli.set_read_timeout(5, 0);
  auto exact = cli.Post("/x", std::string(1024, 'a'), "text/plain");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(seen, 1024u);
  seen = 0;
  auto over = cli.Post("/x", std::string(1025, 'a'), "text/plain");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  // A chunked body declares no length: it is held to the limit as it arrives.
  std::size_t sent = 0;
  auto chunked = cli.Post(
      "/x",
      [&](std::size_t, httplib::DataSink& sink) {
        if (sent >= (1u << 20)) {
          sink.done();
          return true;
        }
        std::string piece(4096, 'a');
        sent += piece.size();
        return sink.write(piece.data(), piece.size());
      },
      "text/plain");
  // The server may answer and close before the 1 MiB upload finishes, so the post can fail; the
  // status is checked only when an answer came back.
  if (chunked) {
    EXPECT_EQ(chunked->status, 413);
  }
  EXPECT_EQ(seen, 0u);
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace kelo::http
