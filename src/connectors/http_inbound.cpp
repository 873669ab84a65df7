/*
 * Serves the `http_inbound` webhook: an `http::PipelinedServer` whose pre-routing handler turns
 * away other paths and methods, a POST handler that reads the body itself under
 * `kInboundBodyLimit`, and `inbound_webhook_handler`, which authenticates, parses JSON, extracts
 * fields with compiled JSONPath queries and publishes events. `http_inbound_build` compiles the
 * queries at build time so bad configuration fails before start, and the resulting immutable
 * queries reach every request through a shared `InboundHandlerState`. `start` binds synchronously
 * so address and bind errors return to the caller, then a task runs `serve` on its own thread
 * until the cancel token fires and stops the server.
 */
#include "connectors/http_inbound.hpp"

#include <charconv>
#include <cerrno>
#include <sys/socket.h>
#include <thread>

#include <httplib.h>

#include <fmt/format.h>

#include "connectors/util.hpp"
#include "events/event_kind.hpp"
#include "events/store/effect_barrier.hpp"
#include "llm/message/message.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/httpserver/pipelined_server.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"
#include "platform/uuid/parse.hpp"

namespace kelo::connectors {

namespace {

// Folds only ASCII A-Z; bytes at or above 0x80 compare exactly, so "Content-Length" equals
// "content-length".
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first matching header in received order wins; later duplicates are ignored.
std::optional<std::string_view> first_header(const InboundHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (ascii_iequal(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Tab and 0x20-0x7E only; any other control or non-ASCII byte makes the header count as absent for
// authentication.
bool printable_ascii(std::string_view v) {
  for (char c : v) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  }
  return true;
}

// Both strings are JSON-escaped, giving e.g. {"error":"unauthorized","detail":"bearer token
// missing or invalid"}.
InboundResponse error_body(int status, std::string_view error, std::string_view detail) {
  std::string out = "{\"error\":";
  json::write_string(out, error);
  out += ",\"detail\":";
  json::write_string(out, detail);
  out += '}';
  return {status, std::move(out)};
}

// With neither bearer nor HMAC configured the request passes and `refusal` is left untouched.
bool authenticated(const AuthConfig& auth, const InboundHeaders& headers, std::string_view body,
                   InboundResponse& refusal) {
  if (const auto* bearer = std::get_if<AuthConfig::Bearer>(&auth.variant)) {
    auto v = first_header(headers, "Authorization");
    // The "Bearer " prefix is matched case-sensitively with exactly one space, and only the text
    // after those 7 characters is compared, in constant time.
    bool ok = v && printable_ascii(*v) && v->starts_with("Bearer ") &&
              crypto::constant_time_equal(v->substr(7), bearer->token.expose());
    if (!ok) refusal = error_body(401, "unauthorized", "bearer token missing or invalid");
    return ok;
  }
  if (const auto* hmac = std::get_if<AuthConfig::Hmac>(&auth.variant)) {
    // The HMAC is taken over the raw body bytes before any JSON parsing, and the configured prefix
    // (if any) is prepended to its hex form before comparing.
    std::string expected = hmac->prefix.value_or("") + crypto::to_hex(crypto::hmac_sha256(hmac->secret.expose(), body));
    auto v = first_header(headers, hmac->header);
    // A missing or non-printable header becomes an empty string so the same constant-time
    // comparison still runs and fails.
    std::string_view got = v && printable_ascii(*v) ? *v : std::string_view();
    bool ok = crypto::constant_time_equal(got, expected);
    if (!ok) {
      refusal = error_body(401, "unauthorized", fmt::format("invalid HMAC signature in header '{}'", hmac->header));
    }
    return ok;
  }
  return true;
}

}  // namespace

InboundResponse inbound_webhook_handler(const InboundHandlerState& state, const InboundHeaders& headers,
                                        std::string_view body) {
  InboundResponse refusal;
  // Authentication comes first, so an unauthenticated body is never parsed.
  if (!authenticated(state.auth, headers, body, refusal)) return refusal;
  auto doc = json::parse(body);
  if (!doc) return error_body(400, "invalid_json", doc.error().to_string());
  auto stream = extract_string(state.queries->stream_id, *doc, "extract.stream_id");
  if (!stream) return error_body(400, "extract_failed", stream.error());
  auto content = extract_string(state.queries->content, *doc, "extract.content");
  if (!content) return error_body(400, "extract_failed", content.error());
  std::optional<uuid::Uuid> correlation;
  // Unlike stream and content, the correlation id is optional: no node, a value with no text form,
  // or text that is not a UUID all fall through to a fresh v4 id rather than an error.
  if (state.queries->correlation_id) {
    auto nodes = state.queries->correlation_id->select(*doc);
    if (!nodes) return error_body(400, "extract_failed", "extract.correlation_id: " + nodes.error().message);
    if (!nodes->empty()) {
      if (auto text = value_to_text(*nodes->front())) {
        if (auto parsed = uuid::parse(*text)) correlation = *parsed;
      }
    }
  }
  if (!correlation) correlation = uuid::Uuid::new_v4();

  // The message and any pipeline request carry the same correlation id, tying them together.
  events::Event message =
      events::Event::create(*stream, events::UserMessageReceived{llm::Message::user(*content), state.name}, state.name)
          .with_correlation(*correlation);
  // A failed message publish returns 500 before the pipeline request is attempted.
  if (auto r = state.bus->publish(std::move(message)); !r) {
    return error_body(500, "publish_failed", r.error().to_string());
  }
  if (state.pipeline) {
    std::map<std::string, std::string> inputs{{state.pipeline_input, *content}};
    events::Event request =
        events::Event::create(*stream, events::PipelineRequested{*state.pipeline, std::move(inputs)}, state.name)
            .with_correlation(*correlation);
    // A pipeline that was asked for and not requested is not a success.
    if (auto r = state.bus->publish(std::move(request)); !r) {
      return error_body(500, "publish_failed", r.error().to_string());
    }
  }
  // An empty body means the POST handler sets no content on success.
  return {200, {}};
}

std::expected<std::unique_ptr<HttpInboundConnector>, plugin::BoxedFactoryError> http_inbound_build(
    const yaml::Value& entry) {
  auto cfg = HttpInboundConfig::deserialize(entry.untagged());
  if (!cfg) return std::unexpected(plugin::factory_error(cfg.error().message()));
  auto stream = compile_json_path("extract.stream_id", cfg->extract.stream_id);
  if (!stream) return std::unexpected(boxed(std::move(stream.error())));
  auto content = compile_json_path("extract.content", cfg->extract.content);
  if (!content) return std::unexpected(boxed(std::move(content.error())));
  std::optional<jsonpath::Query> user, corr;
  if (cfg->extract.user) {
    auto q = compile_json_path("extract.user", *cfg->extract.user);
    if (!q) return std::unexpected(boxed(std::move(q.error())));
    user = std::move(*q);
  }
  if (cfg->extract.correlation_id) {
    auto q = compile_json_path("extract.correlation_id", *cfg->extract.correlation_id);
    if (!q) return std::unexpected(boxed(std::move(q.error())));
    corr = std::move(*q);
  }
  // Shared and const, so every request handler reads the same compiled queries without copying
  // them.
  auto queries = std::make_shared<const InboundQueries>(
      InboundQueries{std::move(*stream), std::move(*content), std::move(user), std::move(corr)});
  return std::make_unique<HttpInboundConnector>(std::move(*cfg), std::move(queries));
}

BuildResult HttpInboundFactory::build(std::string, yaml::Value entry) const {
  auto c = http_inbound_build(entry);
  if (!c) return std::unexpected(std::move(c.error()));
  return std::unique_ptr<Connector>(std::move(*c));
}

std::expected<ConnectorHandle, ConnectorError> HttpInboundConnector::start(std::string name, StartContext ctx) {
  auto addr = http::parse_socket_address(fmt::format("{}:{}", cfg_.host, cfg_.port));
  if (!addr) {
    return std::unexpected(ConnectorError::invalid_config(
        fmt::format("invalid host/port '{}:{}': {}", cfg_.host, cfg_.port, addr.error())));
  }
  if (!cfg_.path.starts_with('/')) {
    return std::unexpected(ConnectorError::invalid_config(fmt::format("invalid path '{}': must begin with '/'", cfg_.path)));
  }
  // Its own connection loop: a thread per connection, so slow senders do not hold up the others,
  // and requests pipelined on one connection answered in order.
  auto server = std::make_shared<http::PipelinedServer>();
  // SO_REUSEADDR only: with SO_REUSEPORT a second listener on a taken port would bind and starve.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The library's own cap catches declared lengths early; the POST handler enforces the same limit
  // on what it reads.
  server->set_payload_max_length(kInboundBodyLimit);
  auto state = std::make_shared<const InboundHandlerState>(
      InboundHandlerState{name, cfg_.pipeline_input, cfg_.pipeline, cfg_.auth, queries_, ctx.bus});
  const std::string path = cfg_.path;
  server->set_pre_routing_handler([path](const httplib::Request& req, httplib::Response& res) {
    std::string_view target = req.target;
    // The query string is cut off before matching, so "/hook?x=1" reaches the "/hook" route, while
    // "/ho%6Fk" gets 404 since nothing is decoded.
    target = target.substr(0, target.find('?'));
    if (target != path) {
      res.status = 404;
      return httplib::Server::HandlerResponse::Handled;
    }
    // The method is checked only after the path, so an unknown path answers 404 whatever the
    // method.
    if (req.method != "POST") {
      res.status = 405;
      res.set_header("Allow", "POST");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // A 413 the library produced with no body gets the same text the POST handler uses for its own
    // 413.
    if (res.status == 413 && res.body.empty()) {
      res.set_content("Failed to buffer the request body: length limit exceeded", "text/plain; charset=utf-8");
    }
  });
  // The body is read here rather than by the library: its own cap misses chunked bodies and
  // refuses form-typed ones above 8 KiB.
  server->Post(".*", [state](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    std::string body;
    bool too_long = false;
    // Returning false stops the read; the size is checked before appending, so the buffer never
    // exceeds the limit: 2097000 bytes held plus a 200-byte chunk sets `too_long`.
    bool complete = read([&](const char* data, std::size_t len) {
      if (body.size() + len > kInboundBodyLimit) {
        too_long = true;
        return false;
      }
      body.append(data, len);
      return true;
    });
    // A read that failed without hitting this cap may be the library refusing an oversized
    // declared length; a Content-Length that does not parse leaves it a 400.
    if (!complete && !too_long && req.has_header("Content-Length")) {
      // The library refuses a declared length over its cap before reading anything.
      std::uint64_t declared = 0;
      const std::string v = req.get_header_value("Content-Length");
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), declared);
      too_long = ec == std::errc() && declared > kInboundBodyLimit;
    }
    if (!complete && !too_long) {
      res.status = 400;
      res.set_content("Failed to buffer the request body: error reading a body from connection",
                      "text/plain; charset=utf-8");
      return;
    }
    if (too_long) {
      res.status = 413;
      res.set_content("Failed to buffer the request body: length limit exceeded", "text/plain; charset=utf-8");
      return;
    }
    InboundHeaders headers;
    for (const auto& [k, v] : req.headers) headers.emplace_back(k, v);
    InboundResponse out = inbound_webhook_handler(*state, headers, body);
    (void)events::sync_before_effect();  // the sender learns of nothing the disk does not hold
    res.status = out.status;
    if (!out.body.empty()) res.set_content(out.body, "application/json");
  });

  const std::string shown = addr->to_string();
  // errno is cleared so a bind that fails without setting it is reported as EADDRINUSE.
  errno = 0;
  int port = -1;
  // Port 0 lets the system choose; the chosen port, or a negative value on failure, comes back
  // from the call.
  if (addr->port == 0) {
    port = server->bind_to_any_port(addr->ip);
  } else if (server->bind_to_port(addr->ip, addr->port)) {
    port = addr->port;
  }
  if (port < 0) {
    const int err = errno != 0 ? errno : EADDRINUSE;
    return std::unexpected(ConnectorError::bind(shown, task::os_error_text(err), err));
  }
  // Recorded only after a successful bind, so `bound_port()` gives the real port even when 0 was
  // configured.
  bound_port_ = static_cast<std::uint16_t>(port);

  task::CancelToken stop;
  auto body = [server, stop] {
    // The thread refers to the task's captured `server` by reference; that is valid because it is
    // joined before the task returns.
    std::thread listener([&] { server->serve(); });
    // Blocks the task until the connector is cancelled; only then does the server stop.
    stop.wait();
    // Closes the listener, lets the requests being handled finish, closes idle connections and
    // returns once every connection has ended.
    server->stop();
    listener.join();
  };
  auto t = spawn_task(std::move(body), kKind);
  if (!t) return std::unexpected(std::move(t.error()));
  return ConnectorHandle{std::move(name), kKind, stop, std::move(*t)};
}

}  // namespace kelo::connectors
