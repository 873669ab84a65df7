// The `http_inbound` input: one POST route on a bound address whose requests are authenticated
// (none, bearer or HMAC), parsed as JSON and published as a message event and, when a pipeline is
// configured, a pipeline request.
//
// The route path is matched against the request target exactly as sent (no percent-decoding);
// other paths get 404, other methods 405 with `Allow: POST`; bodies are capped at 2 MiB (413).
// Requests pipelined on one keep-alive connection are each handled and answered, in order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connectors/config/http_inbound_config.hpp"
#include "connectors/connector.hpp"
#include "platform/jsonpath/query.hpp"

namespace kelo::connectors {

struct InboundQueries {
  jsonpath::Query stream_id;
  jsonpath::Query content;
  std::optional<jsonpath::Query> user;
  std::optional<jsonpath::Query> correlation_id;
};

struct InboundHandlerState {
  std::string name;
  std::string pipeline_input;
  std::optional<std::string> pipeline;
  AuthConfig auth;
  std::shared_ptr<const InboundQueries> queries;
  events::EventBusPtr bus;
};

struct InboundResponse {
  int status = 200;
  std::string body;  // empty, or an ErrorBody sent as application/json
};

// Headers as received (first value of a name wins; names compare without case).
using InboundHeaders = std::vector<std::pair<std::string, std::string>>;

// Handles one POST that reached the route, body read whole.
InboundResponse inbound_webhook_handler(const InboundHandlerState& state, const InboundHeaders& headers,
                                        std::string_view body);

inline constexpr std::size_t kInboundBodyLimit = 2097152;

class HttpInboundConnector final : public Connector {
 public:
  HttpInboundConnector(HttpInboundConfig cfg, std::shared_ptr<const InboundQueries> q)
      : cfg_(std::move(cfg)), queries_(std::move(q)) {}
  static constexpr std::string_view kKind = "http_inbound";
  std::string_view name() const override { return kKind; }
  // Binds before returning: InvalidConfig for an unusable host/port or path, Bind when the
  // listener cannot be bound.
  std::expected<ConnectorHandle, ConnectorError> start(std::string name, StartContext ctx) override;
  // The port bound by the last successful start (useful with port 0).
  std::uint16_t bound_port() const { return bound_port_; }

 private:
  HttpInboundConfig cfg_;
  std::shared_ptr<const InboundQueries> queries_;
  std::uint16_t bound_port_ = 0;
};

class HttpInboundFactory final : public ConnectorFactory {
 public:
  std::string_view name() const override { return HttpInboundConnector::kKind; }
  BuildResult build(std::string name, yaml::Value entry) const override;
};

// The factory's build as a typed result.
std::expected<std::unique_ptr<HttpInboundConnector>, plugin::BoxedFactoryError> http_inbound_build(
    const yaml::Value& entry);

}  // namespace kelo::connectors
