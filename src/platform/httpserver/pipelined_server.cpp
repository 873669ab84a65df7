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

// Follows one request body through the bytes the connection reads after its head, to tell where
// it ends: by its Content-Length, or by the chunked framing (sizes, extensions, trailers).
class BodyTracker {
 public:
  void begin(std::optional<std::uint64_t> length, bool chunked, bool other_coding) {
    active_ = true;
    broken_ = other_coding;  // a framing this server cannot follow
    left_ = chunked ? 0 : length.value_or(0);
    size_digits_ = 0;
    state_ = chunked ? State::Size : left_ > 0 ? State::Fixed : State::Done;
  }
  void reset() { active_ = false; }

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
  enum class State { Fixed, Size, Ext, SizeLf, Data, DataCr, DataLf, TrailerStart, Trailer, FinalLf, Done };

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  void step(char c) {
    switch (state_) {
      case State::Fixed:
        if (--left_ == 0) state_ = State::Done;
        return;
      case State::Size:
        if (const int d = hex(c); d >= 0) {
          if (++size_digits_ > 15) broken_ = true;
          left_ = left_ * 16 + static_cast<std::uint64_t>(d);
        } else if (size_digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
          state_ = State::Ext;
        } else if (size_digits_ > 0 && c == '\r') {
          state_ = State::SizeLf;
        } else {
          broken_ = true;
        }
        return;
      case State::Ext:
        if (c == '\r') state_ = State::SizeLf;
        return;
      case State::SizeLf:
        if (c != '\n') {
          broken_ = true;
        } else {
          size_digits_ = 0;
          state_ = left_ == 0 ? State::TrailerStart : State::Data;
        }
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
      case State::TrailerStart:
        state_ = c == '\r' ? State::FinalLf : State::Trailer;
        return;
      case State::Trailer:
        if (c == '\n') state_ = State::TrailerStart;
        return;
      case State::FinalLf:
        if (c == '\n') state_ = State::Done;
        else broken_ = true;
        return;
      case State::Done:
        return;
    }
  }

  bool active_ = false;
  bool broken_ = false;
  std::uint64_t left_ = 0;
  int size_digits_ = 0;
  State state_ = State::Done;
};

// One connection's stream for its whole life: what was read past the end of one request stays in
// the buffer for the next. Reads never take more from the socket than the buffer holds, and larger
// reads (bodies) go straight into the caller's memory, at most the size it asked for.
class BufferedSocketStream final : public httplib::Stream {
 public:
  BufferedSocketStream(int fd, int read_ms, int write_ms) : fd_(fd), read_ms_(read_ms), write_ms_(write_ms) {}

  bool buffered() const { return off_ < len_; }

  // From here on the bytes read belong to the body of the request whose head was just read.
  void begin_body(std::optional<std::uint64_t> length, bool chunked, bool other_coding) {
    body_.begin(length, chunked, other_coding);
  }

  // After the request was answered: reads and drops what its handler left of its body, so the
  // next request starts where it should. False when that cannot be done (more than `limit` bytes
  // left, a framing that cannot be followed, the client gone): the connection must close then.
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

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (buffered()) return take(ptr, size);
    if (!is_readable()) return -1;
    if (size >= buffer_.size()) {
      const ssize_t n = receive(ptr, size);
      if (n > 0) body_.feed(ptr, static_cast<std::size_t>(n));
      return n;
    }
    const ssize_t n = receive(buffer_.data(), buffer_.size());
    if (n <= 0) return n;
    off_ = 0;
    len_ = static_cast<std::size_t>(n);
    return take(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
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
  BodyTracker body_;
};

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Tells the stream how the body of the request whose head was just parsed is framed.
void note_body(BufferedSocketStream& stream, const httplib::Request& req) {
  bool chunked = false, other = false;
  if (req.has_header("Transfer-Encoding")) {
    const std::string te = req.get_header_value("Transfer-Encoding");
    chunked = iequal(te, "chunked");
    other = !chunked;
  }
  std::optional<std::uint64_t> length;
  if (!chunked && req.has_header("Content-Length")) {
    const std::string v = req.get_header_value("Content-Length");
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size()) {
      length = n;
    } else {
      other = true;
    }
  }
  stream.begin_body(length, chunked, other);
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
  for (;;) {
    if (stopping_) break;
    if (!stream.buffered()) {
      // Between two requests: wait for the next one, for the end of the keep-alive time or for stop.
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      const int r = poll_for(fds, 2, timeout_ms(keep_alive_secs_, 0));
      if (r <= 0 || fds[1].revents != 0) break;
    }
    bool closed = false;
    bool ok = false;
    try {
      ok = process_request(stream, stopping_, closed, [&](httplib::Request& req) { note_body(stream, req); });
    } catch (...) {
      ok = false;
    }
    // A handler that answered without reading the whole body (a refusal) leaves the rest to be
    // dropped here; the next pipelined request starts after it.
    if (!ok || closed || !stream.finish_body(kMaxDroppedBody)) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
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
