/*
 * Binds a PipelinedServer for HttpServer and routes its requests through a route table of its own.
 * `bind` first probes the address to get an exact OS error, then registers catch-all httplib
 * handlers for each method that all end in `Impl::dispatch`. For POST, PUT, PATCH and DELETE the
 * body is read through a content reader capped at `max_body`; GET and OPTIONS pass httplib's
 * `req.body`. The expected order is bind, route, serve, and then stop, which the destructor also
 * calls.
 */
#include "platform/httpserver/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <httplib.h>

#include "platform/httpserver/pipelined_server.hpp"
#include "platform/task/task.hpp"

namespace kelo::http {

namespace {

// Folds only ASCII A–Z, so "Content-Type" matches "content-type", while other bytes must be equal
// as they stand.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// Opens, binds and closes a probe socket to learn why binding fails; 0 when it would succeed.
int probe_bind(const SocketAddress& a) {
  const int fd = ::socket(a.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int rc;
  // The IPv6 probe sets IPV6_V6ONLY, so it binds the IPv6 family alone.
  if (a.v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(a.port);
    ::inet_pton(AF_INET6, a.ip.c_str(), &sa.sin6_addr);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(a.port);
    ::inet_pton(AF_INET, a.ip.c_str(), &sa.sin_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // errno is saved before close, so close cannot overwrite the bind error.
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

std::string SocketAddress::to_string() const {
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  const std::string bad = "invalid socket address syntax";
  SocketAddress out;
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // Rejects "[::1]" with no port and "[::1]x80", and also a missing ']'.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(bad);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    // Without brackets the last colon splits host and port, so "::1:80" gives host "::1", which
    // the IPv4 parse below rejects.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(bad);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Allows at most five digits; "65536" passes this length check but fails the range test below.
  // Leading zeros are allowed: "080" gives 80.
  if (port.empty() || port.size() > 5) return std::unexpected(bad);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::unexpected(bad);
  out.port = static_cast<std::uint16_t>(value);
  out.ip = std::string(host);
  unsigned char buf[sizeof(in6_addr)];
  // The buffer has the size of in6_addr, which holds either family.
  if (::inet_pton(out.v6 ? AF_INET6 : AF_INET, out.ip.c_str(), buf) != 1) return std::unexpected(bad);
  // IPv6 is stored in canonical form, so "[0:0::1]:80" keeps ip "::1".
  if (out.v6) {
    char canon[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, buf, canon, sizeof canon);
    out.ip = canon;
  }
  return out;
}

// Names match without regard to ASCII case, and the first of any duplicate headers wins.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequal(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

struct HttpServer::Impl {
  PipelinedServer server;
  std::uint16_t port = 0;
  struct Route {
    std::string method;
    std::string path;
    HttpHandler handler;
  };
  std::vector<Route> routes;
  std::size_t max_body = 0;

  // Paths match exactly and routes are tried in insertion order. A known path with no matching
  // method gives 405, and an unknown path gives 404; both have no body. Only the status, body and
  // content type of the handler's answer are copied. The content type is set only when the body is
  // non-empty.
  void dispatch(const httplib::Request& req, httplib::Response& res, std::string body) {
    bool path_known = false;
    for (const auto& r : routes) {
      if (r.path != req.path) continue;
      path_known = true;
      if (r.method != req.method) continue;
      HttpRequest in;
      in.method = req.method;
      in.path = req.path;
      for (const auto& [k, v] : req.headers) in.headers.emplace_back(k, v);
      in.body = std::move(body);
      HttpResponse out;
      try {
        out = r.handler(in);
      } catch (...) {
        out = HttpResponse{500, {}, {}};
      }
      res.status = out.status;
      if (!out.body.empty()) res.set_content(out.body, out.content_type.c_str());
      return;
    }
    res.status = path_known ? 405 : 404;
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() { stop(); }

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(const SocketAddress& address,
                                                                         std::size_t max_body_bytes) {
  const std::string shown = address.to_string();
  // Port 0 skips the probe, since any free port will be picked.
  if (address.port != 0) {
    if (const int err = probe_bind(address); err != 0) {
      return std::unexpected("failed to bind " + shown + ": " + task::os_error_text(err));
    }
  }
  std::unique_ptr<HttpServer> s(new HttpServer());
  auto& svr = s->impl_->server;
  // Without SO_REUSEPORT, so a second server on a taken port fails instead of sharing it.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr.set_payload_max_length(max_body_bytes);
  Impl* impl = s->impl_.get();
  impl->max_body = max_body_bytes;
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->dispatch(req, res, req.body); };
  // Bodies are read here: the library's own cap misses chunked and compressed ones.
  auto reading = [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    std::string body;
    bool too_long = false;
    const bool complete = read([&](const char* data, std::size_t len) {
      // The check runs before each append, so the body never grows past `max_body`. With a cap of
      // 10, 8 bytes held and a 3-byte piece, 11 > 10 stops the read.
      if (body.size() + len > impl->max_body) {
        too_long = true;
        return false;
      }
      body.append(data, len);
      return true;
    });
    if (!complete) {
      // An overlong body, or httplib's own 413, gives 413. Any other failed read, such as
      // malformed chunking, gives 400.
      res.status = (too_long || res.status == 413) ? 413 : 400;
      return;
    }
    impl->dispatch(req, res, std::move(body));
  };
  // ".*" sends every path to dispatch, so 404 and 405 are decided there.
  svr.Get(".*", handler);
  svr.Post(".*", reading);
  svr.Put(".*", reading);
  svr.Patch(".*", reading);
  svr.Delete(".*", reading);
  svr.Options(".*", handler);
  // errno is cleared because httplib reports failure only as a bool. If nothing set errno,
  // EADDRINUSE is assumed.
  errno = 0;
  int port = -1;
  if (address.port == 0) {
    port = svr.bind_to_any_port(address.ip);
  } else if (svr.bind_to_port(address.ip, address.port)) {
    port = address.port;
  }
  if (port < 0) {
    const int err = errno != 0 ? errno : EADDRINUSE;
    return std::unexpected("failed to bind " + shown + ": " + task::os_error_text(err));
  }
  impl->port = static_cast<std::uint16_t>(port);
  return s;
}

// The port actually bound, which is useful when 0 was asked for.
std::uint16_t HttpServer::port() const { return impl_->port; }

// Takes no lock while dispatch reads `routes` from connection threads, so routes belong before
// `serve`.
void HttpServer::route(std::string method, std::string path, HttpHandler handler) {
  impl_->routes.push_back(Impl::Route{std::move(method), std::move(path), std::move(handler)});
}

bool HttpServer::serve() { return impl_->server.serve(); }

void HttpServer::stop() {
  if (impl_) impl_->server.stop();
}

}  // namespace kelo::http
