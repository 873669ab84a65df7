#include "platform/httpserver/pipelined_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace kelo::http {

namespace {

// The most of a refused request's body read and dropped to keep its connection; beyond it the
// connection closes after the answer.
constexpr std::size_t kMaxDroppedBody = 1 << 20;
// How long a connection closed on a refusal reads and drops what the client still sends.
constexpr int kDrainMs = 1000;

int timeout_ms(std::time_t sec, std::time_t usec) {
  const long long ms = static_cast<long long>(sec) * 1000 + static_cast<long long>(usec) / 1000;
  return static_cast<int>(std::clamp<long long>(ms, 0, 24LL * 3600 * 1000));
}

// Polls `fds` for up to `ms` milliseconds, retrying after signals with the time that is left.
int poll_for(pollfd* fds, nfds_t n, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const int r = ::poll(fds, n, ms);
    if (r >= 0 || errno != EINTR) return r;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ms = static_cast<int>(std::max<long long>(left.count(), 0));
  }
}

void ip_and_port(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

// Framing is read as HTTP/1.1 has it (RFC 9112), strictly: whatever two readers of the same bytes
// could take differently (a proxy in front, and this server) is refused and the connection closed,
// so that no byte after it is ever read as a request.
constexpr std::size_t kMaxLine = 8192;       // a request line, a field line, a chunk-size line (with CRLF)
constexpr std::size_t kMaxHead = 64 * 1024;  // a request head, the trailers of a chunked body
constexpr int kMaxSizeDigits = 15;           // significant hex digits of a chunk size

bool is_tchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_ws(char c) { return c == ' ' || c == '\t'; }
// A byte a field value may hold: visible ASCII, obs-text, space and tab (no control byte).
bool is_field_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

std::size_t token_end(std::string_view s, std::size_t i) {
  while (i < s.size() && is_tchar(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// "name: value" without its CRLF: a token, the colon right after it (no space before it), a value of
// field bytes. The value comes back without the spaces around it.
bool split_field_line(std::string_view line, std::string_view& name, std::string_view& value) {
  const std::size_t colon = token_end(line, 0);
  if (colon == 0 || colon >= line.size() || line[colon] != ':') return false;
  for (std::size_t i = colon + 1; i < line.size(); ++i) {
    if (!is_field_byte(static_cast<unsigned char>(line[i]))) return false;
  }
  name = line.substr(0, colon);
  value = trim_ws(line.substr(colon + 1));
  return true;
}

// "METHOD SP target SP HTTP/1.x" without its CRLF.
bool valid_request_line(std::string_view line, bool& http10) {
  const std::size_t method = token_end(line, 0);
  if (method == 0 || method >= line.size() || line[method] != ' ') return false;
  std::size_t i = method + 1;
  const std::size_t target = i;
  while (i < line.size() && static_cast<unsigned char>(line[i]) > 0x20 && line[i] != 0x7f) ++i;
  if (i == target || i >= line.size() || line[i] != ' ') return false;
  const std::string_view version = line.substr(i + 1);
  http10 = version == "HTTP/1.0";
  return http10 || version == "HTTP/1.1";
}

// A Content-Length value: one length, or a list of copies of one length; digits only.
std::optional<std::uint64_t> content_length(std::string_view value) {
  std::optional<std::uint64_t> out;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trim_ws(value.substr(0, comma));
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size()) return std::nullopt;
    if (out && *out != n) return std::nullopt;
    out = n;
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

struct Framing {
  std::optional<std::uint64_t> length;
  bool chunked = false;
};

// Judges a whole request head (request line, field lines, each ended by CRLF, without the empty
// line that ends the head) and tells how its body is framed. Refused: two differing lengths, a
// length beside a transfer coding, a transfer coding other than one "chunked", a coding in an
// HTTP/1.0 request, and every line that is not well formed.
std::optional<Framing> judge_head(std::string_view head) {
  Framing out;
  bool http10 = false;
  bool first = true;
  int codings = 0;
  std::optional<std::uint64_t> length;
  bool has_length = false;
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    if (first) {
      if (!valid_request_line(line, http10)) return std::nullopt;
      first = false;
      continue;
    }
    std::string_view name, value;
    if (!split_field_line(line, name, value)) return std::nullopt;
    if (iequal(name, "Content-Length")) {
      const auto n = content_length(value);
      if (!n || (length && *length != *n)) return std::nullopt;
      length = n;
      has_length = true;
    } else if (iequal(name, "Transfer-Encoding")) {
      if (++codings > 1 || !iequal(value, "chunked")) return std::nullopt;
      out.chunked = true;
    }
  }
  if (first) return std::nullopt;
  if (out.chunked && (has_length || http10)) return std::nullopt;
  out.length = length;
  return out;
}

// chunk-size [ chunk-ext ] without its CRLF: hex digits, then any number of
// BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ].
bool parse_size_line(std::string_view line, std::uint64_t& size) {
  std::size_t i = 0;
  int significant = 0;
  size = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) break;
    if ((size != 0 || d != 0) && ++significant > kMaxSizeDigits) return false;
    size = size * 16 + static_cast<std::uint64_t>(d);
  }
  if (i == 0) return false;
  auto skip_ws = [&] {
    while (i < line.size() && is_ws(line[i])) ++i;
  };
  while (i < line.size()) {
    skip_ws();
    if (i >= line.size() || line[i] != ';') return false;
    ++i;
    skip_ws();
    const std::size_t name_end = token_end(line, i);
    if (name_end == i) return false;
    i = name_end;
    const std::size_t before = i;
    skip_ws();
    if (i < line.size() && line[i] == '=') {
      ++i;
      skip_ws();
      if (i < line.size() && line[i] == '"') {
        for (++i;; ++i) {
          if (i >= line.size()) return false;
          const unsigned char c = static_cast<unsigned char>(line[i]);
          if (c == '"') break;
          if (c == '\\') {
            if (++i >= line.size() || !is_field_byte(static_cast<unsigned char>(line[i]))) return false;
          } else if (!is_field_byte(c)) {
            return false;
          }
        }
        ++i;
      } else {
        const std::size_t value_end = token_end(line, i);
        if (value_end == i) return false;
        i = value_end;
      }
    } else {
      i = before;  // the spaces belong to the next ";", or end the line badly
    }
  }
  return true;
}

// Follows one request body through the bytes the connection reads after its head, to tell where
// it ends: by its Content-Length, or by the chunked framing (sizes, extensions, trailers). It turns
// broken at the first byte that breaks the framing.
class BodyTracker {
 public:
  void begin(const Framing& framing) {
    active_ = true;
    broken_ = false;
    left_ = framing.chunked ? 0 : framing.length.value_or(0);
    line_.clear();
    trailer_bytes_ = 0;
    state_ = framing.chunked ? State::Size : left_ > 0 ? State::Fixed : State::Done;
  }
  void reset() { active_ = false; }

  bool active() const { return active_; }
  bool complete() const { return !active_ || (!broken_ && state_ == State::Done); }
  bool broken() const { return active_ && broken_; }

  // How many bytes can be read next without passing the body's end: the rest of a fixed length or
  // of a chunk's data, else one (framing is followed byte by byte).
  std::uint64_t safe_span() const {
    return state_ == State::Fixed || state_ == State::Data ? left_ : 1;
  }

  // The bytes a Content-Length body still has to come.
  std::uint64_t declared_left() const { return state_ == State::Fixed ? left_ : 0; }

  // Takes bytes of the body as they are read.
  void feed(const char* data, std::size_t n) {
    if (!active_) return;
    for (std::size_t i = 0; i < n && !broken_ && state_ != State::Done; ++i) step(data[i]);
  }

 private:
  // Size and Trailer gather a line up to its CR; the LF after it ends the line.
  enum class State { Fixed, Size, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLf, Done };

  // A byte of a line being gathered; a bare LF or any other control byte breaks the framing.
  void gather(char c, State on_cr) {
    if (c == '\r') {
      state_ = on_cr;
    } else if (!is_field_byte(static_cast<unsigned char>(c)) || line_.size() + 2 >= kMaxLine) {
      broken_ = true;
    } else {
      line_ += c;
    }
  }

  void step(char c) {
    switch (state_) {
      case State::Fixed:
        if (--left_ == 0) state_ = State::Done;
        return;
      case State::Size:
        gather(c, State::SizeLf);
        return;
      case State::SizeLf:
        if (c != '\n' || !parse_size_line(line_, left_)) {
          broken_ = true;
          return;
        }
        line_.clear();
        state_ = left_ == 0 ? State::Trailer : State::Data;
        return;
      case State::Data:
        if (--left_ == 0) state_ = State::DataCr;
        return;
      case State::DataCr:
        if (c == '\r') state_ = State::DataLf;
        else broken_ = true;
        return;
      case State::DataLf:
        if (c == '\n') state_ = State::Size;
        else broken_ = true;
        return;
      case State::Trailer:
        if (++trailer_bytes_ > kMaxHead) broken_ = true;
        else gather(c, State::TrailerLf);
        return;
      case State::TrailerLf: {
        std::string_view name, value;
        if (c != '\n' || (!line_.empty() && !split_field_line(line_, name, value))) {
          broken_ = true;
          return;
        }
        state_ = line_.empty() ? State::Done : State::Trailer;
        line_.clear();
        return;
      }
      case State::Done:
        return;
    }
  }

  bool active_ = false;
  bool broken_ = false;
  std::uint64_t left_ = 0;
  std::string line_;
  std::size_t trailer_bytes_ = 0;
  State state_ = State::Done;
};

// How reading the next request head ended.
enum class Head { Ready, Ended, Refused };

// One connection's stream for its whole life: what was read past the end of one request stays in
// the buffer for the next. Reads never take more from the socket than the buffer holds, and larger
// reads (bodies) go straight into the caller's memory, at most the size it asked for.
class BufferedSocketStream final : public httplib::Stream {
 public:
  BufferedSocketStream(int fd, int read_ms, int write_ms) : fd_(fd), read_ms_(read_ms), write_ms_(write_ms) {}

  bool buffered() const { return off_ < len_; }

  // Reads the next request head whole into the buffer (empty lines before it are dropped) and
  // judges it, before the library parses it. Ended: the client closed or went quiet before a head
  // was complete. Refused: `status` is the answer, and the connection must close.
  Head read_head(int& status) {
    std::size_t scanned = 0;  // bytes from off_ known to be whole CRLF-ended lines
    std::size_t line_start = 0;
    std::size_t skipped = 0;
    for (;;) {
      while (off_ + scanned < len_) {
        const char* base = buffer_.data() + off_;
        const char c = base[scanned++];
        const std::size_t line_len = scanned - line_start;
        const bool request_line = line_start == 0;
        if (line_len > kMaxLine) {
          status = request_line ? 414 : 431;
          return Head::Refused;
        }
        if (c == '\r' && off_ + scanned < len_ && base[scanned] != '\n') {
          status = 400;  // a bare CR
          return Head::Refused;
        }
        if (c != '\n') continue;
        if (line_len < 2 || base[scanned - 2] != '\r') {
          status = 400;  // a bare LF
          return Head::Refused;
        }
        if (line_len == 2) {
          if (request_line) {
            // Empty lines before the request line are ignored (a few clients send one after a body).
            off_ += 2;
            scanned = 0;
            if ((skipped += 2) > kMaxHead) {
              status = 400;
              return Head::Refused;
            }
            continue;
          }
          status = 400;
          const auto framing = judge_head(std::string_view(base, line_start));
          if (!framing) return Head::Refused;
          framing_ = *framing;
          return Head::Ready;
        }
        line_start = scanned;
      }
      if (scanned > kMaxHead) {
        status = 431;
        return Head::Refused;
      }
      // Room for more: first at the end, else by moving what is held to the front, else by growing.
      if (len_ == buffer_.size()) {
        if (off_ > 0) {
          std::memmove(buffer_.data(), buffer_.data() + off_, len_ - off_);
          len_ -= off_;
          off_ = 0;
        } else {
          buffer_.resize(std::min(buffer_.size() * 2, kMaxHead + kMaxLine));
        }
      }
      // The part of a head already held does not count: only the socket can bring the rest.
      pollfd p{fd_, POLLIN, 0};
      if (poll_for(&p, 1, read_ms_) <= 0) return Head::Ended;
      const ssize_t n = receive(buffer_.data() + len_, buffer_.size() - len_);
      if (n <= 0) return Head::Ended;
      len_ += static_cast<std::size_t>(n);
    }
  }

  // From here on the bytes read belong to the body of `req`, the request whose head was just read.
  void begin_body(httplib::Request& req) {
    request_ = &req;
    body_.begin(framing_);
  }
  // The library is done with the request.
  void end_request() { request_ = nullptr; }
  // Whether the library reached the body of the last request at all; when it did not (it refused
  // the head itself), where that request ends is not known.
  bool body_begun() const { return body_.active(); }

  // After the request was answered: reads and drops what its handler left of its body, so the
  // next request starts where it should. False when that cannot be done (more than `limit` bytes
  // left, a broken framing, the client gone): the connection must close then.
  bool finish_body(std::size_t limit) {
    std::size_t dropped = 0;
    char scratch[4096];
    while (!body_.complete()) {
      if (body_.broken() || dropped >= limit || body_.declared_left() > limit - dropped) return false;
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>({sizeof scratch, limit - dropped, body_.safe_span()}));
      const ssize_t n = read(scratch, want);
      if (n <= 0) return false;
      dropped += static_cast<std::size_t>(n);
    }
    body_.reset();
    return true;
  }

  bool is_readable() const override {
    if (buffered()) return true;
    pollfd p{fd_, POLLIN, 0};
    return poll_for(&p, 1, read_ms_) > 0;
  }

  bool is_writable() const override {
    pollfd p{fd_, POLLOUT, 0};
    return poll_for(&p, 1, write_ms_) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
  }

  // A read that meets a broken body framing fails: the body's reader sees an error, and nothing
  // more of the connection is read.
  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (body_.broken()) return -1;
    ssize_t n;
    if (buffered()) {
      n = take(ptr, size);
    } else if (!is_readable()) {
      return -1;
    } else if (size >= buffer_.size()) {
      n = receive(ptr, size);
      if (n > 0) body_.feed(ptr, static_cast<std::size_t>(n));
    } else {
      n = receive(buffer_.data(), buffer_.size());
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<std::size_t>(n);
      n = take(ptr, size);
    }
    if (body_.broken()) {
      // The answer the library is about to give says the connection closes, as it will.
      if (request_ != nullptr) {
        request_->headers.erase("Connection");
        request_->headers.emplace("Connection", "close");
      }
      return -1;
    }
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = write(bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    port = 0;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip_and_port(addr, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    port = 0;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip_and_port(addr, ip, port);
  }

  socket_t socket() const override { return fd_; }

 private:
  ssize_t take(char* ptr, size_t size) {
    const std::size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buffer_.data() + off_, n);
    body_.feed(ptr, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t receive(char* ptr, size_t size) {
    for (;;) {
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  const int fd_;
  const int read_ms_;
  const int write_ms_;
  std::vector<char> buffer_ = std::vector<char>(4096);
  std::size_t off_ = 0;
  std::size_t len_ = 0;
  Framing framing_;
  httplib::Request* request_ = nullptr;
  BodyTracker body_;
};

std::string refusal(int status) {
  const char* reason = status == 414 ? "URI Too Long" : status == 431 ? "Request Header Fields Too Large" : "Bad Request";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace

PipelinedServer::PipelinedServer(std::size_t max_connections, std::time_t keep_alive_secs)
    : max_connections_(std::max<std::size_t>(max_connections, 1)),
      keep_alive_secs_(std::max<std::time_t>(keep_alive_secs, 0)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = fds[0];
    wake_write_ = fds[1];
  }
  // A handler that throws gets a plain 500. The library's default answer names the exception in a
  // header, and what a handler had set before it threw is dropped as well.
  set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.reason.clear();
    res.headers.clear();
    res.body.clear();
    res.location.clear();
    res.content_length_ = 0;
    res.content_provider_ = nullptr;
    res.is_chunked_content_provider_ = false;
  });
}

PipelinedServer::~PipelinedServer() {
  stop();
  const int listener = svr_sock_.exchange(INVALID_SOCKET);
  if (listener != INVALID_SOCKET) ::close(listener);
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

bool PipelinedServer::wait_for_slot() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return active_ < max_connections_ || stopping_; });
  if (stopping_) return false;
  ++active_;
  return true;
}

void PipelinedServer::connection_ended() {
  std::lock_guard lock(mutex_);
  --active_;
  changed_.notify_all();
}

bool PipelinedServer::serve() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return true;
    serving_ = true;
  }
  const int listener = svr_sock_;
  bool ok = listener != INVALID_SOCKET && wake_read_ >= 0;
  // The library listens with a backlog of a few connections; a burst of clients needs more.
  if (ok) ::listen(listener, SOMAXCONN);
  while (ok && wait_for_slot()) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int r = poll_for(fds, 2, -1);
    if (r < 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) ok = false;
    if (!ok || fds[1].revents != 0) {
      connection_ended();
      break;
    }
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      connection_ended();
      const int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: the connection waits in the backlog while others end.
        pollfd wake{wake_read_, POLLIN, 0};
        poll_for(&wake, 1, 100);
      } else if (err != EINTR && err != EAGAIN && err != ECONNABORTED && err != EPROTO) {
        ok = false;
      }
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    try {
      std::thread([this, fd] {
        serve_connection(fd);
        connection_ended();
      }).detach();
    } catch (...) {
      // No thread to be had: serve the connection here rather than drop it unanswered.
      serve_connection(fd);
      connection_ended();
    }
  }
  const int closing = svr_sock_.exchange(INVALID_SOCKET);
  if (closing != INVALID_SOCKET) {
    ::shutdown(closing, SHUT_RDWR);
    ::close(closing);
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return active_ == 0; });
  served_ = true;
  changed_.notify_all();
  return ok || stopping_;
}

void PipelinedServer::serve_connection(int fd) {
  BufferedSocketStream stream(fd, timeout_ms(read_timeout_sec_, read_timeout_usec_),
                              timeout_ms(write_timeout_sec_, write_timeout_usec_));
  // Set when the connection closes with bytes of the client's perhaps still unread.
  bool refused = false;
  for (;;) {
    if (stopping_) break;
    if (!stream.buffered()) {
      // Between two requests: wait for the next one, for the end of the keep-alive time or for stop.
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      const int r = poll_for(fds, 2, timeout_ms(keep_alive_secs_, 0));
      if (r <= 0 || fds[1].revents != 0) break;
    }
    int status = 400;
    const Head head = stream.read_head(status);
    if (head == Head::Ended) break;
    if (head == Head::Refused) {
      (void)stream.write_all(refusal(status));
      refused = true;
      break;
    }
    bool closed = false;
    bool ok = false;
    try {
      ok = process_request(stream, stopping_, closed, [&](httplib::Request& req) { stream.begin_body(req); });
    } catch (...) {
      ok = false;
    }
    stream.end_request();
    // A request the library answered before it reached the body (it refused the head): where the
    // next one would begin is not known.
    if (!stream.body_begun()) {
      refused = true;
      break;
    }
    // A handler that answered without reading the whole body (a refusal) leaves the rest to be
    // dropped here; the next pipelined request starts after it.
    if (!ok || closed) break;
    if (!stream.finish_body(kMaxDroppedBody)) {
      refused = true;
      break;
    }
  }
  if (refused) {
    // The answer goes out before the connection closes: closing with unread bytes would reset it
    // and could drop the answer. What the client still sends is read and dropped, never parsed,
    // for a bounded time.
    ::shutdown(fd, SHUT_WR);
    drain(fd);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void PipelinedServer::drain(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
  std::size_t dropped = 0;
  char scratch[4096];
  while (dropped < kMaxDroppedBody) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (poll_for(fds, 2, static_cast<int>(left)) <= 0 || fds[1].revents != 0) return;
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n <= 0 && !(n < 0 && errno == EINTR)) return;
    if (n > 0) dropped += static_cast<std::size_t>(n);
  }
}

void PipelinedServer::stop() {
  std::unique_lock lock(mutex_);
  if (!stopping_.exchange(true) && wake_write_ >= 0) {
    const char byte = 1;
    while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  changed_.notify_all();
  if (!serving_) return;
  changed_.wait(lock, [&] { return served_; });
}

}  // namespace kelo::http
