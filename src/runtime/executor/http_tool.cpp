/*
 * Runs one declarative HTTP tool call and turns the exchange into a tool result. run_http_tool
 * renders the URL, headers and body from the call's arguments, sends the request through a freshly
 * built client, decodes the response body to UTF-8 by its Content-Type charset, and reports a 2xx
 * status as success and any other status as an error with its status line. run_http_tool_apart
 * runs the same call on a spawned thread while the caller is parked. Every failure text goes
 * through request_failed, so shown URLs lose their query and fragment.
 */
#include "runtime/executor/http_tool.hpp"

#include <iconv.h>

#include <cerrno>
#include <fmt/format.h>
#include <optional>

#include "engine/cap_text.hpp"
#include "platform/task/park.hpp"
#include "platform/text/utf8.hpp"
#include "runtime/executor/arguments.hpp"

namespace kelo::runtime {

namespace {

// Lowercases ASCII letters only; every other byte, including the bytes of UTF-8 sequences, is
// copied unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Strips spaces and tabs only, not other whitespace; a text made only of blanks gives the empty
// view.
std::string_view trim_blanks(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Reads each ';'-separated parameter after the media type and returns the value of the first one
// whose name is charset in any case, unquoted and lowercased; a parameter without '=' is skipped.
// Example: text/html; Charset="UTF-8" yields the parameter Charset="UTF-8", whose name lowercases
// to charset, so the quotes are dropped and the result is utf-8. No such parameter gives nullopt.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::size_t next = content_type.find(';', pos + 1);
    std::string_view param =
        trim_blanks(content_type.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && lower_ascii(trim_blanks(param.substr(0, eq))) == "charset") {
      std::string_view v = trim_blanks(param.substr(eq + 1));
      // Only a pair of quotes around the whole value is removed; a lone quote at one end stays.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return lower_ascii(v);
    }
    pos = next;
  }
  return std::nullopt;
}

// Exact match against a label that charset_of has already lowercased; decode_body sends every
// label here, the ASCII ones included, to the one table-based decoder below.
bool is_windows_1252_label(std::string_view l) {
  for (std::string_view x : {"windows-1252", "cp1252", "x-cp1252", "iso-8859-1", "iso8859-1", "iso_8859-1",
                             "iso88591", "iso_8859-1:1987", "latin1", "l1", "us-ascii", "ascii", "ansi_x3.4-1968",
                             "cp819", "ibm819", "csisolatin1", "iso-ir-100"})
    if (l == x) return true;
  return false;
}

// Maps each byte to one code point: bytes below 0x80 are copied, bytes 0x80 to 0x9F look up the
// 32-entry table at c - 0x80, and bytes from 0xA0 up become the code point of the same number, so
// byte 0xE9 becomes U+00E9. No byte is rejected, and every byte yields at least one output byte.
std::string decode_windows_1252(std::string_view body) {
  static constexpr char32_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(body.size());
  for (unsigned char c : body) {
    if (c < 0x80)
      out += static_cast<char>(c);
    else if (c < 0xA0)
      text::append_utf8(out, kHigh[c - 0x80]);
    else
      text::append_utf8(out, c);
  }
  return out;
}

// Decoding through iconv, with U+FFFD for each byte it cannot take; nullopt when the charset is
// unknown to it.
std::optional<std::string> decode_iconv(std::string_view body, const std::string& charset) {
  // iconv_open returns (iconv_t)-1 for a charset name iconv does not know; decode_body then falls
  // back to lossy UTF-8.
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char buf[4096];
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    // Converts as much as fits in the 4096-byte buffer, advancing in and in_left; whatever was
    // written is appended before the result is checked, so output produced before an error is
    // kept.
    std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r != static_cast<std::size_t>(-1)) continue;
    // E2BIG only means the buffer filled up; the loop goes round again with an empty buffer.
    if (errno == E2BIG) continue;
    out += "\xEF\xBF\xBD";
    if (errno == EINVAL) break;  // an incomplete sequence at the end
    ++in;                        // EILSEQ: skip the byte and resynchronise
    --in_left;
    // Resets the conversion state after a skipped byte, so a stateful encoding starts afresh at
    // the next byte.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return text::from_utf8_lossy(out);
}

// Works on a copy, so the caller's error keeps its full URL; only the shown text loses the query
// and fragment.
std::string request_failed(const http::Error& e) {
  http::Error shown = e;
  if (shown.url) shown.url = url_without_query(*shown.url);
  return shown.description();
}

}  // namespace

http::ClientOptions default_http_tool_options() {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(300);
  o.connect_timeout = std::chrono::seconds(30);
  o.max_redirects = 10;
  // 8 << 20 is 8,388,608 bytes.
  o.max_body_bytes = std::size_t{8} << 20;
  return o;
}

std::string url_without_query(std::string_view url) {
  std::size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // A code without an entry, such as 599, gives the empty view that status_line replaces.
    default: return {};
  }
}

std::string status_line(uint16_t status) {
  std::string_view r = reason_phrase(status);
  return fmt::format("{} {}", status, r.empty() ? std::string_view("<unknown status code>") : r);
}

// No Content-Type, no charset parameter or a UTF-8 label reads the bytes as UTF-8 with lossy
// repair. Windows-1252 and its aliases use the built-in table. Any other label goes to iconv, and
// a label iconv does not know falls back to lossy UTF-8.
std::string decode_body(std::string_view body, const std::string_view* content_type) {
  std::optional<std::string> cs = content_type ? charset_of(*content_type) : std::nullopt;
  if (!cs || *cs == "utf-8" || *cs == "utf8" || *cs == "unicode-1-1-utf-8") return text::from_utf8_lossy(body);
  if (is_windows_1252_label(*cs)) return decode_windows_1252(body);
  if (auto d = decode_iconv(body, *cs)) return std::move(*d);
  return text::from_utf8_lossy(body);
}

engine::ToolResult run_http_tool(const config::HttpImplementation& impl, std::string_view arguments,
                                 const http::ClientOptions& options, const task::CancelToken* cancel) {
  // Arguments that are not a JSON object give an empty map, so every placeholder stays as written
  // instead of failing the call.
  ToolArgs args = parse_tool_arguments(arguments);
  http::Request req;
  req.method = std::string(config::http_method_name(impl.method));
  req.url = render_url_template(impl.url, args);
  // Points at the configured, unrendered header value, not the rendered one. With several
  // Content-Type headers, the last one in the loop decides whether the body is treated as JSON.
  const std::string* content_type = nullptr;
  for (const auto& [name, value] : impl.headers) {
    req.headers.push_back(http::Header{name, render_header_template(value, args), false});
    // Header names are matched in any case.
    if (lower_ascii(name) == "content-type") content_type = &value;
  }
  // Without a body template the request carries no body.
  if (impl.body_template)
    req.body = render_body_template(*impl.body_template, args, is_json_body(*impl.body_template, content_type));

  auto client = http::Client::build(options);
  // A client that cannot be built is reported like a send failure, with its URL trimmed by
  // request_failed.
  if (!client) return engine::ToolResult::error(fmt::format("HTTP request failed: {}", request_failed(client.error())));
  auto resp = client->send(req, cancel);
  if (!resp) {
    // Only a failure while reading the body gets its own prefix; every other send error is
    // reported as a failed request.
    if (resp.error().kind == http::ErrorKind::Body)
      return engine::ToolResult::error(fmt::format("failed to read response body: {}", request_failed(resp.error())));
    return engine::ToolResult::error(fmt::format("HTTP request failed: {}", request_failed(resp.error())));
  }
  std::optional<std::string_view> ct = resp->header("Content-Type");
  // The response's Content-Type picks the charset, not the request's. When that header is absent,
  // null is passed and the body is read as UTF-8.
  std::string body = decode_body(resp->body, ct ? &*ct : nullptr);
  // Statuses 200 to 299 succeed with the body capped at kCapHttpBody. Any other status becomes an
  // error quoting the status line and the body capped at kCapQuoted.
  if (resp->status >= 200 && resp->status <= 299) return engine::ToolResult::ok(engine::cap_text(body, engine::kCapHttpBody));
  return engine::ToolResult::error(
      fmt::format("HTTP {}: {}", status_line(resp->status), engine::cap_text(body, engine::kCapQuoted)));
}

engine::ToolResult run_http_tool_apart(const config::HttpImplementation& impl, std::string_view arguments,
                                       const http::ClientOptions& options, const task::CancelToken* cancel) {
  // The spawned thread writes this through the reference capture, and it is read only after join
  // returns, so the two threads never touch it at once.
  std::optional<engine::ToolResult> result;
  auto exchange =
      task::Task::spawn([&] { result = run_http_tool(impl, arguments, options, cancel); }, "http-tool");
  if (!exchange) return engine::ToolResult::error(fmt::format("HTTP request failed: cannot start a thread: {}", exchange.error()));
  std::expected<void, std::string> joined;
  {
    // The exchange ends by itself (its time limits, a cancel of the run): it is waited for to its end.
    task::Parked parked;
    // The Parked scope covers only the join, so the calling thread's slots are given back just
    // while it waits.
    joined = exchange->join();
  }
  if (!joined) return engine::ToolResult::error(fmt::format("HTTP request failed: {}", joined.error()));
  // After a successful join, the thread has run to its end and stored its result.
  return std::move(*result);
}

}  // namespace kelo::runtime
