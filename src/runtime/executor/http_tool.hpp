// The HTTP branch of declarative tools: one request per call through the HTTP client (its own
// client each time: http/https only, at most 10 redirects, bounded body, time limits).
//
// Result: a 2xx status gives the body capped at 8000; any other status gives the error
// "HTTP {status} {reason}: {body capped at 2000}". Failures: "HTTP request failed: {}" (building or
// sending, a header value with a line break included) and "failed to read response body: {}".
// URLs in these texts are shown without their query or fragment (API keys often live there) and
// with any password masked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/tool.hpp"
#include "engine/tool_result.hpp"
#include "platform/http/client.hpp"
#include "platform/task/task.hpp"

namespace kelo::runtime {

// The client settings of the HTTP branch: 300 s for the whole exchange, 30 s to connect,
// 10 redirects, bodies up to 8 MiB.
http::ClientOptions default_http_tool_options();

// A cancelled `cancel` (may be null) abandons the exchange at once.
engine::ToolResult run_http_tool(const config::HttpImplementation& impl, std::string_view arguments,
                                 const http::ClientOptions& options, const task::CancelToken* cancel = nullptr);

// run_http_tool on a thread of its own, while the calling thread (which may have a small stack)
// waits with its slots given back (platform/task/park.hpp): a run waiting on a server holds no
// full-stack worker and no run slot. A thread that cannot be started fails the call:
// "HTTP request failed: cannot start a thread: {os error}".
engine::ToolResult run_http_tool_apart(const config::HttpImplementation& impl, std::string_view arguments,
                                       const http::ClientOptions& options, const task::CancelToken* cancel = nullptr);

// "404 Not Found", "599 <unknown status code>".
std::string status_line(uint16_t status);
// The standard reason phrase; empty when the code has none.
std::string_view reason_phrase(uint16_t status);

// A body decoded to UTF-8 by the charset its Content-Type names (UTF-8 when it names none or one
// this system does not know); undecodable bytes become U+FFFD.
std::string decode_body(std::string_view body, const std::string_view* content_type);

// `url` without its query and fragment.
std::string url_without_query(std::string_view url);

}  // namespace kelo::runtime
