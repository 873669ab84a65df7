/*
 * Implements an HTTP/1.1 client over libcurl. send checks the method, URL and headers, then works
 * hop by hop. run_hop performs one request on an easy handle, driven by a pooled multi handle, and
 * on_header and on_body collect status, headers and body into an Exchange. send then returns the
 * response, turns a failure into an Error, or follows a redirect itself, rewriting method, body
 * and headers as each redirect needs. DNS answers and TLS sessions are shared through one share
 * handle guarded by per-kind mutexes. One deadline bounds the whole chain of hops.
 */
#include "platform/http/client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "platform/task/task.hpp"

namespace kelo::http {

namespace {

// Connections are close-on-exec: no child kelo starts (a session shell) inherits one.
curl_socket_t open_socket(void*, curlsocktype, struct curl_sockaddr* address) {
  // Installed as CURLOPT_OPENSOCKETFUNCTION; a failed socket() returns -1, which libcurl takes as
  // a failed connect.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

using namespace std::chrono;

void ensure_curl_global() {
  // The static's initialiser runs curl_global_init once per process, even when several threads
  // build clients at once; its result is not checked further.
  static const bool ok = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)ok;
}

// ASCII-only lowering, independent of the C locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 maps A-Z onto a-z and moves no other byte into that range, so one test covers both
  // cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // The remaining characters HTTP allows in a token (method or header name).
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(c); });
}

// Control characters other than tab (0x7F included) would let a value break out of its line.
bool is_clean_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// These headers are dropped on a cross-origin or downgrading redirect even when the caller did not
// mark them sensitive.
bool always_sensitive(std::string_view name) {
  return iequals(name, "authorization") || iequals(name, "x-api-key");
}

// The userinfo password of `url` replaced by "***". Works on the text as given, so that a URL
// libcurl cannot parse is masked too.
std::string mask_text(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t auth_begin = scheme_end + 3;
  std::size_t auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_begin, auth_end - auth_begin);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_begin + colon + 1));
  out += "***";
  out += url.substr(auth_begin + at);
  return out;
}

// Owns a CURLU handle; h is null when curl_url fails, and parse_target checks that before use.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  // Copies libcurl's allocated string and frees it with curl_free; an error or a null part gives
  // nullopt.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* p = nullptr;
    if (curl_url_get(h, part, &p, flags) != CURLUE_OK || p == nullptr) return std::nullopt;
    std::string s(p);
    curl_free(p);
    return s;
  }
};

struct Target {
  std::string url;      // what libcurl is given
  std::string display;  // what errors show
  std::string scheme;
  std::string host;
  std::string port;
};

// Parses an absolute http(s) URL. Surrounding blanks are dropped and inner spaces encoded (as URL
// parsers of browsers do); any other control character is refused.
std::expected<Target, Error> parse_target(std::string_view text) {
  // Every byte up to 0x20 counts as blank at the ends; the same bytes inside the URL are refused
  // below, except the encoded space.
  auto is_trim = [](unsigned char c) { return c <= 0x20; };
  while (!text.empty() && is_trim(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_trim(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (unsigned char c : text) {
    if (c == ' ') {
      cleaned += "%20";
    } else if (c < 0x20 || c == 0x7F) {
      return std::unexpected(Error::builder("URL holds a control character"));
    } else {
      cleaned += static_cast<char>(c);
    }
  }
  CurlUrl u;
  if (u.h == nullptr) return std::unexpected(Error::builder("out of memory"));
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so the scheme check below gives its own
  // message.
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, cleaned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(Error::builder(curl_url_strerror(rc)));
  Target t;
  // From here on the URL as libcurl normalises it is used; the cleaned text stands in if it cannot
  // be read back.
  t.url = u.get(CURLUPART_URL).value_or(cleaned);
  t.display = mask_text(t.url);
  t.scheme = u.get(CURLUPART_SCHEME).value_or("");
  for (char& c : t.scheme) c = ascii_lower(c);
  if (t.scheme != "http" && t.scheme != "https")
    return std::unexpected(Error::builder("URL scheme is not allowed", t.display));
  t.host = u.get(CURLUPART_HOST).value_or("");
  if (t.host.empty()) return std::unexpected(Error::builder("URL has no host", t.display));
  for (char& c : t.host) c = ascii_lower(c);
  t.port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return t;
}

// Scheme and host were lowercased in parse_target, so letter case never splits an origin.
bool same_origin(const Target& a, const Target& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// A failed append returns null and leaves the old list intact, so add keeps it for the destructor
// to free.
struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* n = curl_slist_append(list, line.c_str());
    if (n == nullptr) return false;
    list = n;
    return true;
  }
};

// One exchange with one URL (no redirect following).
struct Exchange {
  // cap is the most body bytes accepted, and overflow records that a chunk would have passed it.
  std::size_t cap = 0;
  bool overflow = false;
  // True once a final (non-1xx) head has ended; send uses it to tell a body failure from a request
  // failure.
  bool head_done = false;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

size_t on_header_line(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // A status line resets the collected head; "HTTP/1.1 204 No Content" sets status to 204.
  if (line.starts_with("HTTP/")) {
    // A new response head (after 1xx or a proxy's): start over.
    ex->headers.clear();
    ex->head_done = false;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      auto first = line.data() + sp + 1;
      // from_chars stops at the first non-digit; an unreadable code leaves status at 0.
      std::from_chars(first, line.data() + line.size(), code);
      ex->status = code;
    }
    return size * n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The blank line ending a 1xx head does not complete the head, since status is still below 200
    // there.
    if (ex->status >= 200) ex->head_done = true;
    return size * n;
  }
  std::size_t colon = line.find(':');
  // A line without a colon is accepted but not recorded.
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Names are kept as received; Response::header matches them without regard to case.
  ex->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

// libcurl calls these from C: nothing may propagate out of them (a failed allocation aborts the
// transfer instead).
size_t on_header(char* data, size_t size, size_t n, void* user) {
  try {
    return on_header_line(data, size, n, user);
  } catch (...) {
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  // Example: with cap 1000, a body of 900 and a chunk of 200, 1100 exceeds the cap and the
  // transfer stops.
  if (ex->body.size() + len > ex->cap) {
    ex->overflow = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  try {
    // Room for the whole body at once when its length is declared (within the cap): a large answer
    // grown by doubling is copied once per step. A wrong length only makes the hint wrong.
    if (ex->body.empty() && ex->body.capacity() < len + 1) {
      for (const auto& [name, value] : ex->headers) {
        std::size_t declared = 0;
        if (!iequals(name, "content-length")) continue;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
        // Only a Content-Length made entirely of digits is used, and the reservation never exceeds
        // cap.
        if (ec == std::errc() && end == value.data() + value.size()) ex->body.reserve(std::min(declared, ex->cap));
        // The first Content-Length header decides, whether or not it was readable.
        break;
      }
    }
    ex->body.append(data, len);
  } catch (...) {
    return 0;
  }
  return len;
}

// The class of a failed transfer, from libcurl's code and what it records of the connect.
Failure failure_of(CURL* e, CURLcode code, std::string_view message) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Failure::NameResolution;
    case CURLE_COULDNT_CONNECT: {
      long os_errno = 0;
      // The errno of the last connect attempt separates refusal, missing route and time-out.
      curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno == ECONNREFUSED) return Failure::ConnectionRefused;
      if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH) return Failure::Unreachable;
      if (os_errno == ETIMEDOUT) return Failure::ConnectTimeout;
      return Failure::Other;
    }
    case CURLE_OPERATION_TIMEDOUT: {
      // A transfer that never connected has no connect time; libcurl's own text tells a
      // resolver that did not answer from a peer that did not.
      curl_off_t connected = 0;
      curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected != 0) return Failure::Timeout;
      return message.starts_with("Resolving") ? Failure::NameResolution : Failure::ConnectTimeout;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return Failure::Tls;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      // Each of these means the peer or the link broke off the exchange.
      return Failure::ConnectionClosed;
    default:
      return Failure::Other;
  }
}

// The statuses send follows; any other 3xx is returned as a response.
bool is_redirect_status(long s) {
  return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string Error::description() const {
  // The stage text, then the masked URL when the error carries one.
  std::string_view stage;
  switch (kind) {
    case ErrorKind::Builder: stage = "builder error"; break;
    case ErrorKind::Request: stage = "error sending request"; break;
    case ErrorKind::Redirect: stage = "error following redirect"; break;
    case ErrorKind::Body: stage = "request or response body error"; break;
    case ErrorKind::Decode: stage = "error decoding response body"; break;
  }
  std::string out(stage);
  if (url) {
    out += " for url (";
    out += *url;
    out += ')';
  }
  return out;
}

std::string Error::reason() const {
  // Example: host example.com with port 443 gives "example.com port 443".
  const std::string where = port.empty() ? host : host + " port " + port;
  switch (failure) {
    case Failure::ConnectionRefused: return "connection refused by " + where;
    case Failure::Unreachable: return where + " is unreachable (no route to it)";
    case Failure::NameResolution: return "the host name '" + host + "' does not resolve";
    case Failure::ConnectTimeout: return "no connection to " + where + " within the connect time-out";
    case Failure::Timeout: return "no complete answer from " + where + " within the time-out";
    case Failure::Tls: return "TLS failed with " + where + (cause.empty() ? std::string() : ": " + cause);
    case Failure::ConnectionClosed: return where + " closed the connection before the answer ended";
    case Failure::NotHttp: return where + " answered with something that is not HTTP (" + cause + ")";
    case Failure::Other: break;
  }
  // For Other, a cancellation wins over the cause text.
  return cancelled ? std::string("cancelled") : cause;
}

Error Error::builder(std::string cause, std::optional<std::string> url) {
  Error e;
  e.kind = ErrorKind::Builder;
  e.url = std::move(url);
  e.cause = std::move(cause);
  return e;
}

Error Error::decode() {
  Error e;
  e.kind = ErrorKind::Decode;
  return e;
}

// Returns the first header whose name matches without regard to ASCII case; the view lives as long
// as this Response.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::string mask_url(std::string_view url) { return mask_text(url); }

struct Client::Impl {
  ClientOptions options;
  // DNS answers and TLS sessions are shared by every call. Connections live in the cache of a
  // multi handle; idle multi handles are pooled (the most recently used first), so successive calls
  // reuse warm connections while concurrent calls each hold their own handle. (libcurl does not
  // support one shared connection cache used by concurrent threads.)
  CURLSH* share = nullptr;
  // One mutex per curl_lock_data kind, indexed by the value libcurl passes, so DNS and TLS-session
  // locking do not contend.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // The most idle multi handles kept; give_back frees any beyond this.
  static constexpr std::size_t kMaxIdle = 16;
  std::mutex pool_mu;
  std::vector<CURLM*> idle;

  ~Impl() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
    if (share != nullptr) curl_share_cleanup(share);
  }

  // Takes the most recently returned handle, whose cached connections are the most recent. With
  // none idle it creates one, which may be null.
  CURLM* take_multi() {
    {
      std::lock_guard<std::mutex> l(pool_mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  // A handle beyond the limit is cleaned up, closing the connections it cached.
  void give_back(CURLM* m) {
    {
      std::lock_guard<std::mutex> l(pool_mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

  // The access mode is ignored: every access takes its mutex exclusively.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // code is CURLE_OK only when the transfer finished; redirect_url is filled only then.
  struct HopResult {
    Exchange ex;
    CURLcode code = CURLE_OK;
    bool cancelled = false;
    std::string redirect_url;
    std::string cause;
    Failure failure = Failure::Other;
    bool sent = false;  // the request went out on a connection: a failure after it is the exchange's
  };

  HopResult run_hop(const Target& target, std::string_view method, const std::optional<std::string>& body,
                    const std::vector<Header>& headers, task::Deadline deadline,
                    const task::CancelToken* cancel);
};

// Impl is held by shared_ptr, so copies of a Client and calls in flight share one pool. The share
// handle's user data is impl.get(), valid as long as Impl lives.
std::expected<Client, Error> Client::build(ClientOptions options) {
  ensure_curl_global();
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->share = curl_share_init();
  if (impl->share == nullptr) return std::unexpected(Error::builder("could not create a connection pool"));
  // Only DNS answers and TLS sessions are shared; connections stay in each multi handle's cache.
  bool ok = curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock) == CURLSHE_OK &&
            curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock) == CURLSHE_OK &&
            curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get()) == CURLSHE_OK &&
            curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) return std::unexpected(Error::builder("could not configure the connection pool"));
  return Client(std::move(impl));
}

const ClientOptions& Client::options() const { return impl_->options; }

// Durations print in whole seconds when exact: 30000 ms gives "Some(30s)", 1500 ms gives
// "Some(1500ms)".
std::string Client::debug() const {
  auto dur = [](const std::optional<milliseconds>& d) -> std::string {
    if (!d) return "None";
    auto ms = d->count();
    if (ms % 1000 == 0) return "Some(" + std::to_string(ms / 1000) + "s)";
    return "Some(" + std::to_string(ms) + "ms)";
  };
  return "Client { timeout: " + dur(impl_->options.timeout) +
         ", connect_timeout: " + dur(impl_->options.connect_timeout) +
         ", max_redirects: " + std::to_string(impl_->options.max_redirects) + " }";
}

Client::Impl::HopResult Client::Impl::run_hop(const Target& target, std::string_view method,
                                              const std::optional<std::string>& body,
                                              const std::vector<Header>& headers,
                                              task::Deadline deadline,
                                              const task::CancelToken* cancel) {
  HopResult r;
  r.ex.cap = options.max_body_bytes;
  CURL* e = curl_easy_init();
  if (e == nullptr) {
    r.code = CURLE_OUT_OF_MEMORY;
    return r;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  SList list;
  bool has_content_type = false;
  bool list_ok = true;
  for (const Header& h : headers) {
    if (iequals(h.name, "content-type")) has_content_type = true;
    std::string_view v = h.value;
    // An empty value counts as blank too, so it is sent with the ';' form.
    bool blank = std::all_of(v.begin(), v.end(), [](char c) { return c == ' ' || c == '\t'; });
    // "Name:" alone would make libcurl drop the header; "Name;" sends it with an empty value.
    list_ok = list_ok && list.add(blank ? h.name + ";" : h.name + ": " + h.value);
  }
  if (body) {
    // libcurl otherwise labels bodies as form data and waits for 100-continue on large ones.
    if (!has_content_type) list_ok = list_ok && list.add("Content-Type:");
    list_ok = list_ok && list.add("Expect:");
  }
  // On any failed append the easy handle is freed and out-of-memory reported; SList frees the
  // partial list.
  if (!list_ok) {
    curl_easy_cleanup(e);
    r.code = CURLE_OUT_OF_MEMORY;
    return r;
  }

  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(e, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Only http and https may be used for this hop and for any redirect.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // send follows redirects itself, so it can change method, body and headers between hops.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &r.ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r.ex);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.list);
  // Each hop gets only what remains of the whole call's deadline, at least 1 ms, because 0 would
  // mean no time-out to libcurl.
  if (deadline != task::kNoDeadline) {
    auto left = duration_cast<milliseconds>(task::remaining(deadline)).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  // The same floor of 1 ms, since 0 would select libcurl's default connect time-out.
  if (options.connect_timeout)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(options.connect_timeout->count(), 1)));

  std::string method_z(method);
  if (body) {
    // CURLOPT_POSTFIELDS does not copy, so the body must outlive the transfer; send passes a
    // reference that does.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    // method_z outlives the transfer, as CURLOPT_CUSTOMREQUEST keeps the pointer.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_z.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_z.c_str());
  }

  CURLM* m = take_multi();
  if (m == nullptr || curl_multi_add_handle(m, e) != CURLM_OK) {
    // A handle whose add failed is freed rather than returned to the pool.
    if (m != nullptr) curl_multi_cleanup(m);
    curl_easy_cleanup(e);
    r.code = CURLE_OUT_OF_MEMORY;
    return r;
  }
  bool done = false;
  for (;;) {
    // Cancellation is checked before each step of the transfer, so a cancel is seen within one
    // poll slice.
    if (cancel != nullptr && cancel->cancelled()) {
      r.cancelled = true;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      // A multi-interface failure is reported as a send error carrying the multi handle's message.
      r.code = CURLE_SEND_ERROR;
      r.cause = curl_multi_strerror(mc);
      break;
    }
    int queued = 0;
    // Drains every queued message; only the DONE message carries the transfer's result.
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        r.code = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    int wake = cancel != nullptr ? cancel->wake_fd() : -1;
    curl_waitfd extra{};
    extra.fd = wake;
    extra.events = CURL_WAIT_POLLIN;
    // Without a wake descriptor the token is looked at in short slices.
    int slice = (cancel != nullptr && wake < 0) ? 50 : 1000;
    // Waits up to slice milliseconds, or until the wake descriptor becomes readable or there is
    // socket activity.
    curl_multi_poll(m, wake >= 0 ? &extra : nullptr, wake >= 0 ? 1u : 0u, slice, nullptr);
  }
  if (done && r.code == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    // libcurl's recorded code overrides the one parsed from the status line when it is nonzero.
    if (code != 0) r.ex.status = code;
    char* loc = nullptr;
    // libcurl resolves the Location against the current URL even with following turned off.
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc != nullptr) r.redirect_url = loc;
  } else if (done) {
    // libcurl's detailed error buffer is preferred to the generic text for the code.
    if (r.cause.empty()) r.cause = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(r.code));
    r.failure = failure_of(e, r.code, r.cause);
    long request_size = 0;
    // A nonzero request size means bytes went out. A protocol error after sending is then an
    // answer that is not HTTP, not a bad URL.
    r.sent = curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &request_size) == CURLE_OK && request_size > 0;
    if (r.sent && (r.code == CURLE_UNSUPPORTED_PROTOCOL || r.code == CURLE_WEIRD_SERVER_REPLY))
      r.failure = Failure::NotHttp;
  }
  // Removing an unfinished transfer closes its connection; a finished one stays cached in `m`.
  curl_multi_remove_handle(m, e);
  // Removing the handle first keeps a finished transfer's connection cached in m for the next
  // call.
  curl_easy_cleanup(e);
  give_back(m);
  return r;
}

std::expected<Response, Error> Client::send(const Request& request, const task::CancelToken* cancel) const {
  std::shared_ptr<Impl> impl = impl_;  // keeps the pool alive for the whole call
  // The method must be an HTTP token, so it cannot carry spaces or line breaks into the request
  // line.
  if (!is_token(request.method)) return std::unexpected(Error::builder("invalid HTTP method"));
  auto target = parse_target(request.url);
  if (!target) return std::unexpected(std::move(target.error()));
  for (const Header& h : request.headers) {
    if (!is_token(h.name)) return std::unexpected(Error::builder("invalid header name"));
    if (!is_clean_header_value(h.value)) return std::unexpected(Error::builder("invalid header value"));
  }

  // One deadline covers every hop of the call, redirects included.
  task::Deadline deadline =
      impl->options.timeout ? task::deadline_after(*impl->options.timeout) : task::kNoDeadline;
  std::string method = request.method;
  std::optional<std::string> body_copy;  // only once a redirect changes the body
  // Points at the request's body until a 301, 302 or 303 switches it to the empty body_copy.
  const std::optional<std::string>* body = &request.body;
  std::vector<Header> headers = request.headers;
  Target current = std::move(*target);
  unsigned redirects = 0;

  for (;;) {
    // An expired deadline between hops is reported as a time-out without starting another request.
    if (deadline != task::kNoDeadline && task::remaining(deadline) <= task::Clock::duration::zero()) {
      Error err;
      err.kind = ErrorKind::Request;
      err.url = current.display;
      err.timed_out = true;
      err.cause = "operation timed out";
      err.failure = Failure::Timeout;
      err.host = current.host;
      err.port = current.port;
      return std::unexpected(std::move(err));
    }
    Impl::HopResult hop = impl->run_hop(current, method, *body, headers, deadline, cancel);
    if (hop.cancelled || hop.code != CURLE_OK) {
      Error err;
      err.cancelled = hop.cancelled;
      // timed_out holds only for libcurl's own time-out, not for a cancellation.
      err.timed_out = hop.code == CURLE_OPERATION_TIMEDOUT;
      err.cause = hop.cancelled ? "cancelled" : hop.cause;
      if (!hop.cancelled) err.failure = hop.failure;
      err.host = current.host;
      err.port = current.port;
      // A body over the cap replaces libcurl's write-error text with the limit.
      if (hop.ex.overflow) {
        err.cause = "response body exceeds " + std::to_string(impl->options.max_body_bytes) + " bytes";
      }
      // Once a final head has arrived, the failure belongs to the body, and its status is kept.
      if (hop.ex.head_done) {
        err.kind = ErrorKind::Body;
        err.status = static_cast<uint16_t>(hop.ex.status);
      } else if (!hop.sent && (hop.code == CURLE_UNSUPPORTED_PROTOCOL || hop.code == CURLE_URL_MALFORMAT)) {
        // libcurl reports an answer that is not HTTP (an unknown version, HTTP/0.9) with the same
        // code as a URL it cannot use; only the latter fails before anything is sent.
        err.kind = ErrorKind::Builder;
        err.url = current.display;
      } else {
        err.kind = ErrorKind::Request;
        err.url = current.display;
      }
      return std::unexpected(std::move(err));
    }
    // A redirect status without a resolvable Location is returned as an ordinary response.
    if (is_redirect_status(hop.ex.status) && !hop.redirect_url.empty()) {
      auto next = parse_target(hop.redirect_url);
      if (!next) {
        Error err = std::move(next.error());
        // A parse error may lack a URL (a control character, say), so the masked redirect text is
        // attached.
        if (!err.url) err.url = mask_text(hop.redirect_url);
        return std::unexpected(std::move(err));
      }
      // Example: with max_redirects 2, the third redirect fails; with 0, the first one does.
      if (redirects >= impl->options.max_redirects) {
        Error err;
        err.kind = ErrorKind::Redirect;
        err.url = next->display;
        err.cause = "too many redirects";
        return std::unexpected(std::move(err));
      }
      ++redirects;
      long s = hop.ex.status;
      // 307 and 308 keep method, body and content headers; these three drop the body, and HEAD
      // stays HEAD.
      if (s == 301 || s == 302 || s == 303) {
        // The body does not follow; what described it goes with it.
        if (method != "GET" && method != "HEAD") method = "GET";
        body_copy.reset();
        body = &body_copy;
        std::erase_if(headers, [](const Header& h) {
          return iequals(h.name, "content-type") || iequals(h.name, "content-length") ||
                 iequals(h.name, "content-encoding") || iequals(h.name, "transfer-encoding");
        });
      }
      bool downgrade = current.scheme == "https" && next->scheme == "http";
      // Credentials never go to another origin, nor over plain http after https.
      if (downgrade || !same_origin(current, *next)) {
        std::erase_if(headers, [](const Header& h) { return h.sensitive || always_sensitive(h.name); });
      }
      current = std::move(*next);
      continue;
    }
    Response resp;
    resp.status = static_cast<uint16_t>(hop.ex.status);
    resp.headers = std::move(hop.ex.headers);
    resp.body = std::move(hop.ex.body);
    // The reported URL is the final hop's, with any password masked.
    resp.url = current.display;
    return resp;
  }
}

}  // namespace kelo::http
