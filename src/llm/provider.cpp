/*
 * Holds the LLM error type and the helpers shared by providers: constructors for the four error
 * kinds, their text and user-facing advice, the HTTP client setup, float formatting for the
 * temperature field, and detail helpers that join message text, describe a provider and run one
 * HTTP exchange. Errors are classified in exchange: a transport failure or cancellation becomes
 * Http, an unreadable 2xx body Serialization, and any other status Api with the masked URL.
 * unreachable_hint later turns Api and Http errors into advice about project.yml settings.
 */
#include "llm/provider.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"

namespace kelo::llm {

LlmError LlmError::http(http::Error e) {
  LlmError out;
  out.kind_ = Kind::Http;
  // The cancel flag is copied out so unreachable_hint stays silent for a cancelled call.
  out.cancelled_ = e.cancelled;
  out.http_ = std::move(e);
  return out;
}

LlmError LlmError::api(std::uint16_t status, std::string body) {
  LlmError out;
  out.kind_ = Kind::Api;
  out.status_ = status;
  out.text_ = std::move(body);
  return out;
}

LlmError LlmError::config(std::string message) {
  LlmError out;
  out.kind_ = Kind::Config;
  out.text_ = std::move(message);
  return out;
}

LlmError LlmError::serialization(std::string message) {
  LlmError out;
  out.kind_ = Kind::Serialization;
  out.text_ = std::move(message);
  return out;
}

std::string LlmError::to_string() const {
  switch (kind_) {
    // An Http error with no stored http::Error prints just the prefix.
    case Kind::Http: return "HTTP request failed: " + (http_ ? http_->description() : std::string());
    case Kind::Api: return "API error (status " + std::to_string(status_) + "): " + text_;
    case Kind::Config: return "invalid LLM config: " + text_;
    case Kind::Serialization: return "serialization error: " + text_;
  }
  // Reached only for a kind value outside the four cases.
  return text_;
}

namespace {

// A byte that may continue a model's name (`gpt-4o-mini`, `llama3.2:8b`, `org/model`).
bool name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':' || c == '/';
}

// Whether a 404's body is about the model rather than the path: a server that knows the route but
// not the model says `model_not_found`, or names the model (as a word of its own, so a short name
// is not found inside another word).
bool names_unknown_model(std::string_view body, std::string_view model) {
  if (body.find("model_not_found") != std::string_view::npos) return true;
  // An empty name would match at every offset.
  if (model.empty()) return false;
  // The search restarts one byte after each hit, so an embedded hit does not hide a standalone
  // one. For model "o1" and body "foo1 unknown: o1", the first hit at 2 follows 'o' and is
  // skipped; the last one follows a space and ends the body, so it counts.
  for (std::size_t at = body.find(model); at != std::string_view::npos; at = body.find(model, at + 1)) {
    const std::size_t end = at + model.size();
    if ((at == 0 || !name_byte(body[at - 1])) && (end == body.size() || !name_byte(body[end]))) return true;
  }
  return false;
}

}  // namespace

std::string LlmError::unreachable_hint() const {
  // The checks run in order: 401/403, then a 404 naming the model, then a 404 with a URL, then
  // transport failures; anything else gives an empty string.
  if (kind_ == Kind::Api && (status_ == 401 || status_ == 403)) {
    const std::string refused = std::string("the model endpoint refused the request (") +
                                (status_ == 401 ? "401 Unauthorized" : "403 Forbidden") + "): ";
    // A recorded key origin replaces the default advice about llm.api_key.
    return refused + (key_origin_.empty() ? "check `llm.api_key` in project.yml" : key_origin_);
  }
  if (kind_ == Kind::Api && status_ == 404 && names_unknown_model(text_, model_))
    return "the endpoint does not know the model `" + model_ + "`: check `llm.model` in project.yml";
  if (kind_ == Kind::Api && status_ == 404 && !url_.empty())
    return "the model endpoint answered 404 Not Found at " + url_ +
           ": check `llm.base_url` in project.yml (OpenAI-style servers usually end in `/v1`)";
  // Cancellation is checked on both objects, since either may carry it.
  if (kind_ != Kind::Http || !http_ || cancelled_ || http_->cancelled) return {};
  const http::Error& e = *http_;
  // Only failures before any answer get advice.
  if (e.kind != http::ErrorKind::Request) return {};  // an answer (or a bad URL) was there
  std::string_view advice;
  switch (e.failure) {
    case http::Failure::ConnectionRefused:
      advice = "Nothing listens there: start the model server, or set `llm.base_url` in project.yml to the "
               "address it listens on.";
      break;
    case http::Failure::Unreachable:
      advice = "Check the network route to it (VPN, firewall) or the address in `llm.base_url` of project.yml.";
      break;
    case http::Failure::NameResolution:
      advice = "Check the host name in `llm.base_url` of project.yml (without it, the provider's public "
               "endpoint is used), and this machine's network and DNS.";
      break;
    case http::Failure::ConnectTimeout:
      advice = "Check that the server is up and reachable from here (firewall, proxy), or the address in "
               "`llm.base_url` of project.yml.";
      break;
    case http::Failure::Timeout:
      advice = "The server accepted the call but did not finish its answer in time; check its load and its logs.";
      break;
    case http::Failure::Tls:
      advice = "Check the server's certificate (behind a proxy that re-signs TLS, its certificate authority "
               "must be in the system's bundle), or whether `llm.base_url` should start with http://.";
      break;
    case http::Failure::ConnectionClosed:
      advice = "Check the server's logs, and that `llm.base_url` names the API of the configured provider.";
      break;
    case http::Failure::NotHttp:
      advice = "Check that `llm.base_url` in project.yml names the HTTP address of the model server (its scheme "
               "and port), not another service.";
      break;
    case http::Failure::Other:
      advice = "Check `llm.base_url` in project.yml and this machine's network.";
      break;
  }
  std::string reason = e.reason();
  // A failure without its own reason still gets a readable sentence before the advice.
  if (reason.empty()) reason = "the request could not be sent";
  // Reached, but what answered does not speak HTTP.
  const std::string_view what = e.failure == http::Failure::NotHttp ? "the model endpoint does not answer in HTTP: "
                                                                    : "the model endpoint cannot be reached: ";
  return std::string(what) + reason + ". " + std::string(advice);
}

http::ClientOptions llm_http_client_options() {
  http::ClientOptions o;
  // Five minutes for the whole call allows slow generations, while the 15-second connect limit
  // reports a dead address quickly.
  o.timeout = std::chrono::seconds(300);
  o.connect_timeout = std::chrono::seconds(15);
  return o;
}

http::Client build_llm_http_client() {
  if (auto c = http::Client::build(llm_http_client_options())) return std::move(*c);
  // If the tuned options fail, a client with default options is tried, and only when both fail
  // does the process abort.
  if (auto c = http::Client::build()) return std::move(*c);
  std::fputs("fatal: could not build the HTTP client of the LLM provider\n", stderr);
  std::abort();
}

std::string format_f32(float value) {
  // Shortest round-trip digits of the f32 itself, never of its f64 widening.
  char buf[64];
  // std::to_chars on a float gives the shortest digits that read back to the same float, e.g. 0.7f
  // gives "7e-01", not the digits of its double widening.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading '+', so it is stripped; "-07" still parses to -7.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // Zero is kept on the fixed path, so 0.0f gives "0.0" and -0.0f gives "-0.0".
  if (digits == "0") exp = 0;

  // Exponents below -6 or above 12 use exponent form: 1e-7f gives "1e-7", and 1.25e13f gives
  // "1.25e+13".
  if (exp < -6 || exp > 12) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // Exponent -3 with digits "125" gives "0.00125": exp - 1 zeros after "0.".
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  auto int_len = static_cast<std::size_t>(exp) + 1;
  // Digits "12" with exponent 3 give int_len 4 and "1200.0"; digits "125" with exponent 1 give
  // "12.5". 2.0f gives "2.0", so the value always reads as a number with a fraction.
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
  return out;
}

void json_write_temperature_field(json::JsonObjectWriter& w, float value) {
  json::json_write_member_key(w, "temperature");
  // JSON has no NaN or infinity, so a non-finite temperature is written as null.
  if (std::isfinite(value)) {
    *w.out += format_f32(value);
  } else {
    *w.out += "null";
  }
}

namespace detail {

std::string joined_text_parts(const Message::UserMultimodal& m) {
  std::string out;
  bool first = true;
  for (const ContentPart& p : m.parts) {
    if (const auto* t = std::get_if<ContentPart::Text>(&p.value)) {
      // first flips only after a text part, so leading images add no leading newline.
      if (!first) out += '\n';
      out += t->text;
      first = false;
    }
  }
  return out;
}

std::string provider_debug(std::string_view type_name, const http::Client& client, std::string_view base_url,
                           bool key_set, std::string_view model) {
  std::string out(type_name);
  out += " { client: ";
  out += client.debug();
  out += ", base_url: ";
  // The URL goes through http::mask_url before quoting; the key appears only as set or unset.
  out += text::quote(http::mask_url(base_url));
  out += ", api_key: ";
  out += key_set ? "<set>" : "<unset>";
  out += ", model: ";
  out += text::quote(model);
  out += " }";
  return out;
}

std::expected<std::string, LlmError> exchange(const http::Client& client, const http::Request& request,
                                              const task::CancelToken* cancel) {
  auto resp = client.send(request, cancel);
  if (!resp) {
    http::Error& e = resp.error();
    // An abandoned exchange is a transport failure whatever stage it was in.
    if (!e.status || e.cancelled) return std::unexpected(LlmError::http(std::move(e)));
    // A 2xx whose body failed to read is a decoding problem, not a refusal.
    if (*e.status >= 200 && *e.status <= 299) return std::unexpected(LlmError::serialization(e.description()));
    // The error body could not be read: the refusal is still reported, with an empty text.
    return std::unexpected(LlmError::api(*e.status, std::string()).with_url(http::mask_url(request.url)));
  }
  // The error body is decoded lossily, so invalid UTF-8 cannot stop the status being reported; the
  // URL is masked before it is stored.
  if (resp->status < 200 || resp->status > 299)
    return std::unexpected(
        LlmError::api(resp->status, text::from_utf8_lossy(resp->body)).with_url(http::mask_url(resp->url)));
  return std::move(resp->body);
}

}  // namespace detail

}  // namespace kelo::llm
