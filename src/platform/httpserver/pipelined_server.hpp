#pragma once
// An httplib server with a connection loop of its own, so that requests pipelined on one
// connection are each read, handled and answered in the order they were sent.
//
//   PipelinedServer server;
//   server.Post("/hook", handler);             // routes, handlers and limits as for httplib::Server
//   server.bind_to_port("127.0.0.1", 8080);
//   std::thread t([&] { server.serve(); });  // until stop()
//   server.stop();                            // from any thread, also before serve() began
//
// httplib's own loop makes a fresh stream, with a fresh read buffer, for every request of a
// connection: bytes of a second request that arrived with the first are read into the first
// request's buffer and lost, and the connection waits for more and closes. Here each connection
// keeps one buffered stream for its whole life and hands it to httplib's request processing
// (parsing, routing, answering) once per request. The stream follows each request's body by its
// framing (Content-Length or chunked), so what a handler left unread (a refusal answered before
// the body was looked at) is read and dropped before the next request; more than 1 MiB of it closes
// the connection after the answer instead.
//
// Framing is judged strictly, as HTTP/1.1 asks of a server that may sit behind a proxy: each head
// is read whole and judged before it is parsed, and each body's framing byte by byte as it is read.
// Bare LF or CR line ends, malformed request or field lines, two differing Content-Length values,
// a Content-Length beside a Transfer-Encoding, a Transfer-Encoding other than one "chunked" (or in
// an HTTP/1.0 request) are answered 400; so is a chunked body whose sizes, extensions or trailers
// are not well formed (its reader fails). After such an answer the connection closes: no byte that
// follows a framing error is ever read as a request. Limits: 8 KiB per line (a longer request line
// is answered 414, a longer field line 431), 64 KiB per head and per trailer section (431).
//
// Every accepted connection runs on a thread of its own (at most `max_connections` at once; the
// accept loop waits for one to end beyond that, the rest wait in the listen backlog), so slow or idle
// clients cannot hold up the others. A connection ends when the client closes it or asks to, when a
// request cannot be read, or after `keep_alive` seconds without a new request.
//
// A handler that throws is answered 500 with no body and no header of its own: nothing of the
// exception reaches the client.
//
// `stop` closes the listener at once, lets every request already being handled finish and be
// answered (its answer says the connection closes), closes idle connections, and returns once every
// connection has ended; `serve` returns then.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <mutex>

#include <httplib.h>

namespace kelo::http {

class PipelinedServer : public httplib::Server {
 public:
  static constexpr std::size_t kMaxConnections = 512;

  explicit PipelinedServer(std::size_t max_connections = kMaxConnections, std::time_t keep_alive_secs = 5);
  ~PipelinedServer() override;
  PipelinedServer(const PipelinedServer&) = delete;
  PipelinedServer& operator=(const PipelinedServer&) = delete;

  // Accepts and serves connections on the listener bound with bind_to_port / bind_to_any_port until
  // `stop`. False when nothing was bound or accepting failed (the connections already open are
  // still served to their end first).
  bool serve();

  // Idempotent, from any thread; a stop that comes before `serve` makes `serve` return at once.
  void stop();

 private:
  void serve_connection(int fd);
  void drain(int fd);
  bool wait_for_slot();
  void connection_ended();

  const std::size_t max_connections_;
  const std::time_t keep_alive_secs_;
  // Readable once `stop` was called: every wait between requests and the accept loop watch it.
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t active_ = 0;
  bool serving_ = false;
  bool served_ = false;
};

}  // namespace kelo::http
