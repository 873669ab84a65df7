#pragma once
// A small HTTP/1.1 server over cpp-httplib: literal routes (exact path and method), 404 for other
// paths, 405 for other methods on a routed path, a request-body cap (413 beyond it), and binding
// that reports the operating system's error ("Address already in use (os error 98)"). Requests
// pipelined on one connection are answered in order (pipelined_server.hpp).
//
//   auto addr = parse_socket_address("127.0.0.1:8088");          // numeric only, no host names
//   auto server = HttpServer::bind(*addr, 64 * 1024);
//   (*server)->route("POST", "/hook", [](const HttpRequest& r) { return HttpResponse{200}; });
//   (*server)->serve();        // blocks until stop() (from any thread)
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::http {

// A numeric socket address: an IPv4 address and port ("127.0.0.1:8088") or a bracketed IPv6
// address and port ("[::1]:8088").
struct SocketAddress {
  std::string ip;  // without brackets
  std::uint16_t port = 0;
  bool v6 = false;

  // "127.0.0.1:8088" or "[::1]:8088".
  std::string to_string() const;
};

// Error text: "invalid socket address syntax".
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

struct HttpRequest {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header with this name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";  // sent only with a non-empty body
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener (port 0 picks a free port). Error: "failed to bind {addr}: {os error}".
  // Bodies over `max_body_bytes` are refused with 413 before any handler runs.
  static std::expected<std::unique_ptr<HttpServer>, std::string> bind(const SocketAddress& address,
                                                                      std::size_t max_body_bytes);

  // The bound port.
  std::uint16_t port() const;

  // Adds a literal route; call before `serve`.
  void route(std::string method, std::string path, HttpHandler handler);

  // Serves until `stop`; returns false when serving ended by an error.
  bool serve();
  // Stops serving (idempotent, any thread); `serve` returns soon after.
  void stop();

 private:
  HttpServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelo::http
