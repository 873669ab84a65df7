// HTTP/1.1 client over libcurl.
//
// One `Client` owns a connection pool (kept-alive connections, DNS answers, TLS sessions) that
// every call made through it, from any thread, reuses. A call blocks its thread until the whole response has
// arrived, fails, times out or is cancelled; nothing of an abandoned call keeps running.
//
// Guarantees:
//   - only http and https URLs are accepted, for the request and for every redirect;
//   - TLS peers are always verified (Debian's CA bundle unless `ca_file` names another);
//   - header names must be tokens and header values may hold no control character but tab, so
//     nothing a caller passes can add a header or a line to the wire;
//   - `Authorization` and `x-api-key` (and any header flagged `sensitive`) are never shown and are
//     not sent on when a redirect leads to another origin or from https to http;
//   - a URL shown in an error has its userinfo password replaced by "***";
//   - response bodies are bounded in memory (`max_body_bytes`).
//
// Error descriptions name only the stage that failed ("builder error", "error sending request",
// "error following redirect", "request or response body error", "error decoding response body"),
// followed by " for url ({})" when the URL is known; the underlying cause is kept apart
// (`failure`, `cause`) and told in plain words by `reason()`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::task {
class CancelToken;
}

namespace kelo::http {

enum class ErrorKind : uint8_t {
  Builder,   // the request could not be built (bad URL, scheme, header)
  Request,   // sending failed or the response head did not arrive (connect, TLS, time-out)
  Redirect,  // a redirect could not be followed (too many hops)
  Body,      // the response head arrived but its body could not be read
  Decode,    // the body arrived but does not decode as expected (callers' parse failures)
};

// What underneath made an exchange fail, as far as the transport can tell.
enum class Failure : uint8_t {
  Other,              // see `cause`
  ConnectionRefused,  // nothing accepts connections at the host and port
  Unreachable,        // no route to the host or its network
  NameResolution,     // the host name does not resolve (or resolving it timed out)
  ConnectTimeout,     // no connection within the connect time-out
  Timeout,            // connected, but the exchange did not end within the time-out
  Tls,                // the TLS handshake or the certificate check failed
  ConnectionClosed,   // the peer closed or reset the connection before the answer ended
  NotHttp,            // the peer answered the request with something that is not HTTP/1.x
};

struct Error {
  ErrorKind kind = ErrorKind::Request;
  Failure failure = Failure::Other;
  // The host and port the failed hop went to (port as a decimal text); empty when unknown.
  std::string host;
  std::string port;
  // The URL as shown (password masked); absent when the URL is unknown or unusable.
  std::optional<std::string> url;
  // The status of the response head, when it had arrived before the failure.
  std::optional<uint16_t> status;
  bool timed_out = false;
  bool cancelled = false;
  // What went wrong underneath (for diagnostics; never holds header values). Not part of
  // `description()`.
  std::string cause;

  // "<stage>[ for url (<url>)]".
  std::string description() const;

  // The cause in plain words: "connection refused by 127.0.0.1 port 9", "the host name 'x' does
  // not resolve", "no connection to h port 443 within the connect time-out", "TLS failed: …";
  // `cause` itself for other failures.
  std::string reason() const;

  static Error builder(std::string cause, std::optional<std::string> url = std::nullopt);
  static Error decode();
};

struct Header {
  std::string name;
  std::string value;
  // Never shown; dropped on a redirect to another origin or from https to http.
  // `Authorization` and `x-api-key` are treated so whatever this flag says.
  bool sensitive = false;
};

struct Request {
  std::string method = "GET";  // any HTTP token, sent as given
  std::string url;
  std::vector<Header> headers;  // sent in this order
  std::optional<std::string> body;
};

struct Response {
  uint16_t status = 0;
  // Headers of the final response, in arrival order, names as received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The URL of the final response (password masked).
  std::string url;

  // First header with this name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct ClientOptions {
  // Whole exchange (all redirect hops, body included); nullopt = none.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  unsigned max_redirects = 10;
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // CA bundle in PEM; empty = the system bundle.
  std::string ca_file;
};

class Client {
 public:
  // Fails with a builder error when libcurl cannot set up the pool.
  static std::expected<Client, Error> build(ClientOptions options = {});

  // Sends `request` and waits for the whole response (any status). `cancel`, when given and
  // cancelled, abandons the exchange at once with an error whose `cancelled` is set.
  std::expected<Response, Error> send(const Request& request,
                                      const task::CancelToken* cancel = nullptr) const;

  const ClientOptions& options() const;

  // "Client { timeout: Some(300s), connect_timeout: Some(15s), max_redirects: 10 }".
  std::string debug() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// `url` with the userinfo password replaced by "***" (unchanged when it has none or does not
// parse).
std::string mask_url(std::string_view url);

}  // namespace kelo::http
