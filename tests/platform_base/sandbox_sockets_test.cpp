// What a program in a sandbox can reach of the machine's sockets: listeners this test makes outside
// (a named and an abstract unix socket, a TCP port on 127.0.0.1, a tmux server), tried first from
// outside, where each is reachable, then from inside the same way.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/sandbox.hpp"

using namespace kelo::process;
using namespace std::chrono_literals;
using kelo::task::deadline_after;

namespace {

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-sockets-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

struct Listener {
  int fd = -1;
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// A unix listener at `path`; an abstract one when `path` starts with NUL.
void listen_unix(Listener& l, const std::string& path) {
  l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l.fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof a.sun_path);
  std::memcpy(a.sun_path, path.data(), path.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  ASSERT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(l.fd, 8), 0);
}

// A TCP listener on 127.0.0.1; its port.
int listen_tcp(Listener& l) {
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(l.fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(l.fd, 8), 0);
  socklen_t len = sizeof a;
  EXPECT_EQ(::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  return ntohs(a.sin_port);
}

struct Ran {
  std::string out;
  std::string err;
};

// `argv` to its end, in a sandbox or as a plain child.
Ran run(const std::vector<std::string>& argv, bool inside) {
  Ran r;
  if (!inside) {
    SpawnOptions o;
    o.argv = argv;
    o.cwd = "/";
    auto ran = kelo::process::run(o, std::string_view(), 1 << 20, nullptr, deadline_after(120s));
    EXPECT_TRUE(ran) << ran.error().message;
    if (ran) r = {ran->stdout_text, ran->stderr_text};
    return r;
  }
  SandboxSpawn s;
  s.argv = argv;
  s.cwd = "/";
  auto box = Sandbox::spawn(s, nullptr, deadline_after(120s));
  EXPECT_TRUE(box) << box.error().message;
  if (!box) return r;
  box->stdin_pipe()->close();
  auto err = box->stderr_pipe()->read_to_end(1 << 20, {.deadline = deadline_after(120s)});
  auto out = box->stdout_pipe()->read_to_end(1 << 20, {.deadline = deadline_after(120s)});
  EXPECT_TRUE(out && err);
  if (out) r.out = *out;
  if (err) r.err = *err;
  return r;
}

// "name result" lines as a map.
std::map<std::string, std::string> rows_of(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string name, result;
  while (in >> name >> result) m[name] = result;
  return m;
}

std::optional<std::string> unavailable() {
  SandboxSpawn s;
  s.argv = {"/bin/true"};
  s.cwd = "/";
  auto box = Sandbox::spawn(s, nullptr, deadline_after(60s));
  if (!box && box.error().kind == SandboxError::Kind::Unavailable) return box.error().message;
  return std::nullopt;
}

#define SKIP_WITHOUT_SANDBOX() \
  if (auto cause = unavailable()) GTEST_SKIP() << "no sandbox: " << *cause

// Each try prints its name and what came of it: "ok", or the error's name. The raw calls give the
// family with its upper half set (the kernel reads the low 32 bits only) and make an io_uring, which
// could make sockets without the socket call.
constexpr const char* kProbe = R"(
import ctypes, errno, socket, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
def row(name, f):
    try:
        f()
        print(name, "ok")
    except OSError as e:
        print(name, errno.errorcode.get(e.errno, e.errno))
def raw(*args):
    if libc.syscall(*[ctypes.c_long(a) for a in args]) < 0:
        e = ctypes.get_errno()
        raise OSError(e, "")
def pair():
    a, b = socket.socketpair()
    a.send(b"x")
    assert b.recv(1) == b"x"
named, abstract, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
params = ctypes.create_string_buffer(120)  # the ring's parameters, which the kernel fills in
row("named", lambda: socket.socket(socket.AF_UNIX).connect(named))
row("abstract", lambda: socket.socket(socket.AF_UNIX).connect("\0" + abstract))
row("datagram", lambda: socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM))
row("wide", lambda: raw(41, (1 << 32) | socket.AF_UNIX, socket.SOCK_STREAM, 0))
row("uring", lambda: raw(425, 8, ctypes.addressof(params)))
row("tcp", lambda: socket.create_connection(("127.0.0.1", port), timeout=60))
row("udp", lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"x", ("127.0.0.1", port)))
row("pair", pair)
)";

}  // namespace

TEST(SandboxSockets, NoUnixSocketButPairsAndTheNetworkStays) {
  SKIP_WITHOUT_SANDBOX();
  Scratch tmp;
  const std::string named = (tmp.dir / "s.sock").string();
  const std::string abstract = "kelo-sockets-" + std::to_string(::getpid());
  Listener a, b, c;
  listen_unix(a, named);
  listen_unix(b, std::string(1, '\0') + abstract);
  const int port = listen_tcp(c);
  const std::vector<std::string> argv = {"/usr/bin/python3", "-c", kProbe, named, abstract, std::to_string(port)};

  const auto outside = rows_of(run(argv, false).out);
  // Every listener answers from outside: what fails inside fails for the walls' sake.
  for (const char* name : {"named", "abstract", "datagram", "tcp", "udp", "pair"}) {
    EXPECT_EQ(outside.count(name) ? outside.at(name) : "", "ok") << name;
  }
  const Ran in = run(argv, true);
  const std::map<std::string, std::string> want = {
      {"named", "EACCES"}, {"abstract", "EACCES"}, {"datagram", "EACCES"}, {"wide", "EACCES"},
      {"uring", "ENOSYS"}, {"tcp", "ok"},          {"udp", "ok"},          {"pair", "ok"},
  };
  EXPECT_EQ(rows_of(in.out), want) << in.err;
}

// A call through another system-call ABI (x32's socket here), where the filter could not read the
// family, ends the process instead.
TEST(SandboxSockets, AnotherAbiEndsTheProcess) {
  SKIP_WITHOUT_SANDBOX();
#if !defined(__x86_64__)
  GTEST_SKIP() << "x32 is an ABI of x86_64";
#endif
  const std::vector<std::string> argv = {
      "/bin/sh", "-c",
      "/usr/bin/python3 -c 'import ctypes; l = ctypes.CDLL(None); l.syscall.restype = ctypes.c_long; "
      "print(l.syscall(ctypes.c_long(0x40000000 | 41), 1, 1, 0))'; echo status $?"};
  EXPECT_EQ(rows_of(run(argv, true).out), (std::map<std::string, std::string>{{"status", "159"}}));
}

// tmux's server runs what a client asks, outside any sandbox: no client inside reaches it.
TEST(SandboxSockets, NoTmuxServerOfTheMachineInReach) {
  SKIP_WITHOUT_SANDBOX();
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  Scratch tmp;
  const std::string sock = (tmp.dir / "tmux.sock").string();
  const std::string marker = (tmp.dir / "marker").string();
  const auto tmux = [&](const std::string& args) {
    return std::vector<std::string>{"/bin/sh", "-c", "unset TMUX; /usr/bin/tmux -S '" + sock + "' " + args};
  };
  ASSERT_EQ(run(tmux("new-session -d -s kelo-test 'sleep 600'; echo started $?"), false).out, "started 0\n");
  struct Kill {
    std::vector<std::string> argv;
    ~Kill() { (void)run(argv, false); }
  } kill{tmux("kill-server")};
  // From outside the server answers; `run-shell` returns once the command it ran has ended.
  ASSERT_EQ(run(tmux("display-message -p reached"), false).out, "reached\n");
  const Ran in = run(tmux("run-shell 'touch " + marker + "'; echo status $?"), true);
  EXPECT_EQ(in.out, "status 1\n");
  EXPECT_NE(in.err.find("Permission denied"), std::string::npos) << in.err;
  EXPECT_FALSE(std::filesystem::exists(marker));
}
