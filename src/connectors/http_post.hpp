// The `http_post` output: renders a URL, header values and an optional body over each delivered
// event, sends one request with the configured method, retries on 429, 5xx and transport
// failures, and records the outcome as OutboundDispatched or OutboundFailed.
//
// Header values are checked by the HTTP client before sending (no control characters but tab), so
// a rendered value cannot add a header; such a request fails like a transport failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "connectors/config/http_post_config.hpp"
#include "connectors/connector.hpp"
#include "connectors/context.hpp"

namespace kelo::connectors {

class HttpPostSink final : public Connector {
 public:
  HttpPostSink(HttpPostConfig cfg, KindSet kinds) : cfg_(std::move(cfg)), kinds_(std::move(kinds)) {}
  static constexpr std::string_view kKind = "http_post";
  std::string_view name() const override { return kKind; }
  // Fails with InvalidConfig "invalid HTTP method '{}'" or Internal when no client can be made.
  std::expected<ConnectorHandle, ConnectorError> start(std::string name, StartContext ctx) override;

 private:
  HttpPostConfig cfg_;
  KindSet kinds_;
};

class HttpPostFactory final : public ConnectorFactory {
 public:
  std::string_view name() const override { return HttpPostSink::kKind; }
  BuildResult build(std::string name, yaml::Value entry) const override;
};

// The upper-cased method when it is an HTTP token.
std::optional<std::string> parse_http_method(std::string_view configured);

// The server's pause in seconds: a `retry-after` value of digits (optional "+"), else for 429 the
// JSON body's parameters.retry_after when it is a non-negative integer.
std::optional<std::uint64_t> server_pause(std::uint16_t status, std::optional<std::string_view> retry_after,
                                          std::string_view body);

// "404 Not Found"; "<code> <unknown status code>" for a code without a standard phrase.
std::string status_text(std::uint16_t status);

// The back-off pause after attempt `n` (from 1): entry min(n, L), 1 second for an empty list.
std::uint64_t backoff_pause(const std::vector<std::uint64_t>& backoff_secs, std::uint32_t n);

}  // namespace kelo::connectors
