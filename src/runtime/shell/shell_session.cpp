#include "runtime/shell/shell_session.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>
#include <fmt/format.h>

#include "platform/process/shell_env.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"

namespace kelo::runtime {

namespace {

constexpr std::size_t kReadChunk = 65536;

// Length of the prefix of `s` that does not end inside an incomplete UTF-8 sequence.
std::size_t complete_prefix(std::string_view s) {
  std::size_t n = s.size();
  for (std::size_t i = 1; i <= 4 && i <= n; ++i) {
    auto c = static_cast<unsigned char>(s[n - i]);
    if ((c & 0xC0) == 0x80) continue;
    if (c >= 0xC0) {
      std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      return need > i ? n - i : n;
    }
    return n;
  }
  return n;
}

void append_bounded(std::string& text, bool& cut, std::string_view s, std::size_t max) {
  if (cut) return;
  if (text.size() + s.size() <= max) {
    text.append(s);
    return;
  }
  text.append(text::truncate_utf8(s, max - text.size()));
  cut = true;
}

std::string finish_text(std::string& text, bool cut) {
  std::string out(text::trim_end(text));
  if (cut) out += kTruncatedNote;
  return out;
}

}  // namespace

std::string ShellError::message() const {
  switch (kind) {
    case Kind::Spawn:
      return fmt::format("failed to spawn shell: {}", detail);
    case Kind::StdinWrite:
      return fmt::format("failed to write to shell stdin: {}", detail);
    case Kind::Died:
      return "shell session died unexpectedly";
    case Kind::Timeout:
      return fmt::format("command timed out after {}", format_duration_compact(timeout));
    case Kind::SentinelParse:
      return fmt::format("sentinel parse error: {}", detail);
    case Kind::Interrupted:
      return "command interrupted";
    case Kind::Moved:
      return fmt::format("the session's directory changed after the command was judged: {}", detail);
  }
  return "shell error";
}

std::string format_duration_compact(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns <= 0) return "0ns";
  uint64_t total = static_cast<uint64_t>(ns);
  // Integer part in the largest unit that fits, then the remainder as a decimal fraction without
  // trailing zeros.
  struct Unit {
    uint64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "\u00b5s"}, {1, "ns"}};
  for (const auto& u : kUnits) {
    if (total < u.size && u.size != 1) continue;
    uint64_t whole = total / u.size;
    uint64_t frac = total % u.size;
    std::string out = std::to_string(whole);
    if (frac != 0) {
      std::string digits = std::to_string(frac);
      std::size_t width = std::to_string(u.size).size() - 1;
      digits.insert(0, width - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += '.';
      out += digits;
    }
    out += u.name;
    return out;
  }
  return "0ns";
}

std::string frame_command(std::string_view command, std::string_view command_id) {
  std::string marker = fmt::format("{}{}__", kMarkerPrefix, command_id);
  std::string f;
  f.reserve(command.size() + 2 * marker.size() + 48);
  f += "{ ";
  f += command;
  f += "\n}\nprintf '\\n";
  f += marker;
  f += "%d\\n' \"$?\"; printf '\\n";
  f += marker;
  f += "\\n' >&2\n";
  return f;
}

std::expected<int32_t, std::string> parse_exit_status(std::string_view text) {
  if (text.empty()) return 0;
  auto fail = [&](const char* reason) {
    return std::unexpected(fmt::format("bad exit code '{}': {}", text, reason));
  };
  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > (int64_t{1} << 31)) break;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) return fail("number too large to fit in target type");
  if (v < INT32_MIN) return fail("number too small to fit in target type");
  return static_cast<int32_t>(v);
}

SentinelRead::SentinelRead(std::string_view command_id) : marker(fmt::format("{}{}__", kMarkerPrefix, command_id)) {}

// ---------------------------------------------------------------- ShellSession

std::expected<ShellSession, ShellError> ShellSession::spawn(std::string stream_id, std::string working_dir,
                                                            const std::string& shell_path, bool interactive,
                                                            OutputLimits limits) {
  process::SpawnOptions o;
  o.argv.push_back(shell_path);
  if (interactive) {
    o.argv.push_back("-i");
  } else {
    auto slash = shell_path.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(shell_path)
                                                       : std::string_view(shell_path).substr(slash + 1);
    if (last == "bash" || last == "zsh") {
      o.argv.push_back("--norc");
      o.argv.push_back("--noprofile");
    }
  }
  o.cwd = working_dir;
  // Nothing in the environment may make the shell run code of its own before the command.
  o.env = process::shell_environment();
  // Out of the terminal's session (Ctrl+C is kelo's to handle, job control cannot stop it), and
  // gone when kelo is.
  o.own_group = true;
  auto child = process::Child::spawn(o);
  if (!child) return std::unexpected(ShellError{ShellError::Kind::Spawn, child.error().message, {}});
  ShellSession s;
  s.child_ = std::move(*child);
  s.stream_id_ = std::move(stream_id);
  s.working_dir_ = std::move(working_dir);
  s.limits_ = limits;
  if (s.limits_.max_line < 256) s.limits_.max_line = 256;  // a marker line always fits
  s.last_used = task::Clock::now();
  return s;
}

std::optional<pid_t> ShellSession::pid() const {
  if (!child_.valid() || child_.reaped()) return std::nullopt;
  return child_.pid();
}

bool ShellSession::exited() {
  auto s = child_.try_wait();
  return !s || s->has_value();
}

void ShellSession::kill() { (void)child_.kill(); }

void ShellSession::terminate_command() { (void)child_.signal_group_members(SIGTERM); }

void ShellSession::kill_and_wait() {
  if (child_.kill()) (void)child_.wait();
}

void ShellSession::stop_frame(std::chrono::nanoseconds grace) {
  if (!child_.valid()) return;
  // The shell's exit status is only observed, never reaped, while the session holds it: its pid
  // (and its group's id) cannot have been reused.
  if (!child_.reaped()) (void)::kill(child_.pid(), SIGKILL);
  if (child_.signal_group_members(SIGTERM) > 0) {
    using namespace std::chrono_literals;
    const auto deadline = task::deadline_after(grace);
    while (child_.signal_group_members(0) > 0 && task::Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  }
  kill_and_wait();
}

std::expected<void, ShellError> ShellSession::write_framed_command(std::string_view command,
                                                                   std::string_view command_id) {
  auto* in = child_.stdin_pipe();
  if (in == nullptr) return std::unexpected(ShellError{ShellError::Kind::StdinWrite, "stdin closed", {}});
  auto r = in->write_all(frame_command(command, command_id));
  if (!r) return std::unexpected(ShellError{ShellError::Kind::StdinWrite, r.error().message, {}});
  if (auto f = in->flush(); !f) return std::unexpected(ShellError{ShellError::Kind::StdinWrite, f.error().message, {}});
  return {};
}

bool ShellSession::consume(StreamBuf& b, bool is_stdout, SentinelRead& state) {
  std::string& text = is_stdout ? state.stdout_text : state.stderr_text;
  bool& cut = is_stdout ? state.stdout_cut : state.stderr_cut;
  std::size_t pos = 0;
  bool found = false;
  std::string_view all(b.pending);
  while (!found) {
    auto nl = all.find('\n', pos);
    if (nl == std::string_view::npos) {
      std::string_view rest = all.substr(pos);
      if (b.eof && !rest.empty()) {
        // A last line without a line feed: the stream ends right after it.
        std::string decoded = text::from_utf8_lossy(rest);
        std::string_view trimmed = text::trim(decoded);
        if (!b.long_line && trimmed.starts_with(state.marker)) {
          if (is_stdout) state.exit_text = std::string(trimmed.substr(state.marker.size()));
          found = true;
        } else {
          append_bounded(text, cut, decoded, limits_.max_output);
        }
        pos = all.size();
      } else if (rest.size() > limits_.max_line) {
        // An over-long line cannot hold a marker near its start any more: pass its bytes on now
        // so memory stays bounded.
        std::size_t take = complete_prefix(rest);
        if (take == 0) take = rest.size();
        append_bounded(text, cut, text::from_utf8_lossy(rest.substr(0, take)), limits_.max_output);
        pos += take;
        b.long_line = true;
      }
      break;
    }
    std::string_view line = all.substr(pos, nl + 1 - pos);
    pos = nl + 1;
    std::string decoded = text::from_utf8_lossy(line);
    if (b.long_line) {
      b.long_line = false;
      append_bounded(text, cut, decoded, limits_.max_output);
      continue;
    }
    std::string_view trimmed = text::trim(decoded);
    if (trimmed.starts_with(state.marker)) {
      if (is_stdout) state.exit_text = std::string(trimmed.substr(state.marker.size()));
      found = true;
      break;
    }
    append_bounded(text, cut, decoded, limits_.max_output);
  }
  b.pending.erase(0, pos);
  return found;
}

std::expected<ReadStatus, ShellError> ShellSession::read_until_sentinel(SentinelRead& state, task::Deadline deadline,
                                                                        ShellOutput& out,
                                                                        const task::CancelToken* cancel) {
  const ShellError died{ShellError::Kind::Died, {}, {}};
  auto* so = child_.stdout_pipe();
  auto* se = child_.stderr_pipe();
  if (so == nullptr || se == nullptr) return std::unexpected(died);
  std::string chunk(kReadChunk, '\0');
  // Reads what is available on one stream without waiting; false on a read error.
  auto pull = [&](int fd, StreamBuf& b, bool& progressed) {
    for (;;) {
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n > 0) {
        b.pending.append(chunk.data(), static_cast<std::size_t>(n));
        progressed = true;
        return true;
      }
      if (n == 0) {
        b.eof = true;
        progressed = true;
        return true;
      }
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  };
  for (;;) {
    if (cancel != nullptr && cancel->cancelled()) return ReadStatus::Cancelled;
    if (!state.stdout_done) state.stdout_done = consume(out_, true, state);
    if (!state.stderr_done) state.stderr_done = consume(err_, false, state);
    if (state.stdout_done && state.stderr_done) break;
    if ((!state.stdout_done && out_.eof && out_.pending.empty()) ||
        (!state.stderr_done && err_.eof && err_.pending.empty())) {
      return std::unexpected(died);
    }
    bool progressed = false;
    if (!state.stdout_done && !out_.eof && !pull(so->fd(), out_, progressed)) return std::unexpected(died);
    if (!state.stderr_done && !err_.eof && !pull(se->fd(), err_, progressed)) return std::unexpected(died);
    if (progressed) continue;
    if (task::Clock::now() >= deadline) return ReadStatus::TimedOut;
    struct pollfd fds[2];
    std::size_t n = 0;
    if (!state.stdout_done) fds[n++] = {so->fd(), POLLIN, 0};
    if (!state.stderr_done) fds[n++] = {se->fd(), POLLIN, 0};
    auto r = task::poll_until(std::span(fds, n), cancel, deadline);
    if (r.status == task::PollStatus::Cancelled) return ReadStatus::Cancelled;
    if (r.status == task::PollStatus::TimedOut) return ReadStatus::TimedOut;
    if (r.status == task::PollStatus::Error) return std::unexpected(died);
  }
  auto code = parse_exit_status(state.exit_text);
  if (!code) return std::unexpected(ShellError{ShellError::Kind::SentinelParse, code.error(), {}});
  out.stdout_text = finish_text(state.stdout_text, state.stdout_cut);
  out.stderr_text = finish_text(state.stderr_text, state.stderr_cut);
  out.exit_code = *code;
  out.timed_out = false;
  return ReadStatus::Complete;
}

}  // namespace kelo::runtime
