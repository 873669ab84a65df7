// Local HTTP peers for client tests, listening on 127.0.0.1 only.
//
//   StubServer  cpp-httplib server: records each request (method, path, headers, body, peer port)
//               and answers from canned responses by path (delays before the head or mid-body).
//   RawServer   a plain socket server that records the exact request bytes (header order, no
//               injected lines) and answers with one fixed raw response.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelo::testing {

// One captured request, copied under the server mutex in handle() and read back through
// requests(). header() gives the first matching value, or an empty string when there is none, so a
// header sent empty and a missing header look alike there; has_header() tells them apart.
struct Recorded {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;
  int remote_port = 0;

  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Response template that on() stores under an exact path. Defaults are status 200, an empty body
// and a JSON content type. delayed() and stalled() chain onto a temporary, as in
// Canned::ok("{}").delayed(300).
struct Canned {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;       // wait before the head is sent
  int body_stall_ms = 0;  // send the head and half the body, then wait this long

  static Canned ok(std::string body) {
    Canned c;
    c.body = std::move(body);
    return c;
  }
  static Canned status_body(int status, std::string body) {
    Canned c;
    c.status = status;
    c.body = std::move(body);
    return c;
  }
  // Sets only the status and Location; the body stays empty and the content type stays JSON.
  static Canned redirect(int status, std::string location) {
    Canned c;
    c.status = status;
    c.headers = {{"Location", std::move(location)}};
    return c;
  }
  // Callable only on an rvalue: it sets the field and moves the object out, so the chain ends in a
  // fresh value.
  Canned delayed(int ms) && {
    delay_ms = ms;
    return std::move(*this);
  }
  Canned stalled(int ms) && {
    body_stall_ms = ms;
    return std::move(*this);
  }
};

class StubServer {
 public:
  // One handler is registered for all five verbs with the pattern ".*", so every request reaches
  // handle(), which matches paths exactly. The port is bound before the thread starts, so port_ is
  // valid on return. The loop then waits up to 500 × 2 ms (about one second) for the listener, so
  // a test's first request does not race its start.
  StubServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Patch(".*", handler);
    server_.Delete(".*", handler);
    // A 5 s idle timeout and up to 1000 requests per connection let a client reuse one connection
    // across a test; remote_port in each Recorded shows which connection it was.
    server_.set_keep_alive_timeout(5);
    server_.set_keep_alive_max_count(1000);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // stopping_ is set and the wait is woken before stop(), so a handler blocked in pause() returns
  // at once instead of sitting out its delay or stall while join waits.
  ~StubServer() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

  // Replaces any earlier response for the same path; safe to call while serving, since routes_ is
  // guarded by mu_.
  void on(const std::string& path, Canned c) {
    std::lock_guard<std::mutex> l(mu_);
    routes_[path] = std::move(c);
  }
  // Returns a copy, so the caller holds no lock while handlers keep appending.
  std::vector<Recorded> requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return recorded_;
  }

 private:
  // Waits up to `ms`, cut short when the server stops.
  void pause(int ms) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::milliseconds(ms), [this] { return stopping_; });
  }

  // Every request is recorded, even one with no route, which gets 404 "no route". The Canned is
  // copied out under the lock so that delays run with mu_ released, letting other requests and the
  // destructor proceed.
  void handle(const httplib::Request& req, httplib::Response& res) {
    Canned c;
    {
      std::lock_guard<std::mutex> l(mu_);
      recorded_.push_back(Recorded{req.method, req.path, {req.headers.begin(), req.headers.end()}, req.body,
                                   req.remote_port});
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        res.set_content("no route", "text/plain");
        return;
      }
      c = it->second;
    }
    // The client gets nothing until this returns, because status and headers are only set
    // afterwards.
    if (c.delay_ms > 0) pause(c.delay_ms);
    res.status = c.status;
    for (auto& [k, v] : c.headers) res.set_header(k, v);
    // The stall path uses a chunked provider. The body sits in a shared_ptr because the lambda
    // outlives this call. With an 11-byte body, the call at offset 0 writes 5 bytes; the next
    // call, at offset 5, pauses and then writes the other 6 and ends the stream.
    if (c.body_stall_ms > 0) {
      auto body = std::make_shared<std::string>(c.body);
      int stall = c.body_stall_ms;
      res.set_chunked_content_provider(c.content_type, [this, body, stall](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write(body->data(), body->size() / 2);
          return true;
        }
        pause(stall);
        sink.write(body->data() + offset, body->size() - offset);
        sink.done();
        return true;
      });
      return;
    }
    // Without a stall the whole body goes out at once with its length.
    res.set_content(c.body, c.content_type);
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Canned> routes_;
  std::vector<Recorded> recorded_;
};

// Handles one connection at a time on its own thread: accept, read one request, record its bytes,
// send the fixed response, close. Every request therefore arrives on a new connection.
class RawServer {
 public:
  explicit RawServer(std::string response) : response_(std::move(response)) {
    // The zeroed sin_port asks the kernel for a free port, and getsockname() reads back the one
    // assigned.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // run() polls with a 20 ms timeout, so it sees stop_ soon after it is set, unless it is inside a
  // read that can last up to 2 s. The join comes before close(), so the loop never polls a closed
  // descriptor.
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return raw_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string got = read_request(c);
      {
        std::lock_guard<std::mutex> l(mu_);
        raw_.push_back(got);
      }
      ::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  // Head, then as many body bytes as Content-Length says; bounded by a 2 s budget.
  std::string read_request(int c) {
    std::string got;
    // One 2 s budget covers the whole request, not each recv.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // npos means the end of the head has not been seen yet.
    std::size_t need = std::string::npos;
    while (std::chrono::steady_clock::now() < until) {
      if (need == std::string::npos) {
        auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::size_t length = 0;
          auto cl = got.find("Content-Length: ");
          // The length is taken only from the exact spelling "Content-Length: " before the blank
          // line; any other spelling counts as no body. If the head ends at 100 with length 5,
          // need = 100 + 4 + 5 = 109 bytes.
          if (cl != std::string::npos && cl < end) length = std::stoul(got.substr(cl + 16));
          need = end + 4 + length;
        }
      }
      if (need != std::string::npos && got.size() >= need) break;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // 0 means the peer closed; whatever has arrived is returned.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> raw_;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
inline int closed_port() {
  // The kernel picks a free port for the zeroed sin_port; the socket never listens and is closed
  // before the number is returned.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace kelo::testing
