#include "mcp/server/serve.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <optional>
#include <string_view>
#include <fmt/format.h>

#include "events/store/effect_barrier.hpp"
#include "mcp/server/dispatch.hpp"
#include "platform/json/reader.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"

namespace kelo::mcp_server {

namespace {

std::optional<WireFailure> write_all(int fd, const std::string& line, const task::CancelToken& stop) {
  std::size_t done = 0;
  while (done < line.size()) {
    pollfd p{fd, POLLOUT, 0};
    auto r = task::poll_until(std::span<pollfd>(&p, 1), &stop, task::kNoDeadline);
    if (r.status == task::PollStatus::Error) return WireFailure{r.error};
    if (r.status != task::PollStatus::Ready) return WireFailure{0};
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return WireFailure{errno};
    }
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Waits for the request tasks to end until `deadline`, or until `cancel`; joins those that ended
// and gives how many still run.
std::size_t await_requests(std::vector<task::Task>& requests, task::Deadline deadline, const task::CancelToken& cancel) {
  // Slices, so that a Ctrl+C during the grace is not held up by a long request.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (task::Task& r : requests) {
    while (!r.join_for(std::min<task::Clock::duration>(kSlice, task::remaining(deadline)))) {
      if (cancel.cancelled() || task::Clock::now() >= deadline) break;
    }
  }
  std::erase_if(requests, [](task::Task& r) { return !r.joinable(); });
  return requests.size();
}

void queue(const OutgoingQueue& q, OutboundMessage m) { (void)q.send(std::move(m)); }

void request_task(RpcRequest request, json::Value id, ServerState state) {
  auto outcome = handle_request(state, request);
  if (outcome) {
    for (auto& n : outcome->notifications) queue(state.outgoing, std::move(n));
    queue(state.outgoing, success_response(std::move(id), std::move(outcome->value)));
  } else {
    queue(state.outgoing, error_response(std::move(id), std::move(outcome.error())));
  }
}

// Only "notifications/cancelled" with an object params holding "requestId" acts: it cancels the
// task that the request of that id created. Plain calls are not stopped by it.
void handle_cancelled_notification(const RpcRequest& n, const TaskStore& tasks) {
  if (n.method != "notifications/cancelled" || !n.params || !n.params->is_object()) return;
  const json::Value* id = n.params->find("requestId");
  if (id == nullptr) return;
  if (auto entry = tasks.find_by_request(*id)) cancel_task(*entry);
}

RpcErrorObject err(std::int64_t code, std::string message) { return RpcErrorObject{code, std::move(message), {}}; }

// Recovering the id of a line too long to be read whole, from the two ends the reader kept:
// the caller of a request that large is answered instead of waiting for ever. Clients write the
// id near the start ({"jsonrpc":"2.0","id":7,...}) or as the last member ({...,"id":7}).

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One past the end of the JSON value that starts at `at`, when it ends inside `s`. Only the
// extent is found; the reader checks the value itself.
std::optional<std::size_t> value_end(std::string_view s, std::size_t at) {
  if (at >= s.size()) return std::nullopt;
  if (s[at] == '{' || s[at] == '[' || s[at] == '"') {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = at; i < s.size(); ++i) {
      const char c = s[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::nullopt;
  }
  std::size_t i = at;
  while (i < s.size() && !json_blank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  if (i == s.size()) return std::nullopt;  // a number may go on past the excerpt
  return i;
}

// What the leading members of the object that `start` opens show: the last "id", and whether
// the line is the client's answer to a server request ("result" or "error" with no "method").
struct LeadingMembers {
  std::optional<json::Value> id;
  bool method = false;
  bool answer = false;
};

LeadingMembers leading_members(std::string_view start) {
  LeadingMembers seen;
  std::string_view s = text::trim_start(start);
  if (s.empty() || s[0] != '{') return seen;
  std::size_t i = 1;
  auto blanks = [&] {
    while (i < s.size() && json_blank(s[i])) ++i;
  };
  for (;;) {
    blanks();
    if (i >= s.size() || s[i] != '"') break;
    auto key_end = value_end(s, i);
    if (!key_end) break;
    auto key = json::parse(s.substr(i, *key_end - i));
    if (!key || !key->is_string()) break;
    i = *key_end;
    blanks();
    if (i >= s.size() || s[i] != ':') break;
    ++i;
    blanks();
    const std::string& name = *key->as_string();
    seen.method = seen.method || name == "method";
    seen.answer = seen.answer || name == "result" || name == "error";
    auto end = value_end(s, i);
    if (!end) break;
    if (name == "id") {
      auto v = json::parse(s.substr(i, *end - i));
      if (!v) break;
      seen.id = std::move(*v);
    }
    i = *end;
    blanks();
    if (i >= s.size() || s[i] != ',') break;
    ++i;
  }
  return seen;
}

// Whether the quote at `q` is escaped; unknown when the backslashes before it reach the cut.
std::optional<bool> quote_escaped(std::string_view s, std::size_t q) {
  std::size_t n = 0;
  while (n < q && s[q - 1 - n] == '\\') ++n;
  if (n == q && n > 0) return std::nullopt;
  return n % 2 == 1;
}

// The "id" when it is the last member of the object that `end` closes and its value is a
// string, number or literal. Read backwards: outside strings every quote is a delimiter, so the
// value's start and the key before it are found without seeing the rest of the line.
std::optional<json::Value> id_at_end(std::string_view end) {
  std::string_view s = text::trim_end(end);
  if (s.empty() || s.back() != '}') return std::nullopt;
  std::size_t e = s.size() - 1;
  while (e > 0 && json_blank(s[e - 1])) --e;
  if (e == 0) return std::nullopt;
  std::size_t b = e;
  if (s[e - 1] == '"') {
    if (quote_escaped(s, e - 1) != false) return std::nullopt;
    b = e - 1;
    for (;;) {
      if (b == 0) return std::nullopt;
      --b;
      if (s[b] != '"') continue;
      auto escaped = quote_escaped(s, b);
      if (!escaped) return std::nullopt;
      if (!*escaped) break;
    }
  } else {
    auto scalar = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E';
    };
    while (b > 0 && scalar(s[b - 1])) --b;
    if (b == e) return std::nullopt;
  }
  std::size_t k = b;
  auto blanks = [&] {
    while (k > 0 && json_blank(s[k - 1])) --k;
  };
  blanks();
  if (k == 0 || s[k - 1] != ':') return std::nullopt;
  --k;
  blanks();
  if (k < 4 || s.substr(k - 4, 4) != "\"id\"") return std::nullopt;
  k -= 4;
  blanks();
  if (k == 0 || (s[k - 1] != ',' && s[k - 1] != '{')) return std::nullopt;
  auto v = json::parse(s.substr(b, e - b));
  if (!v) return std::nullopt;
  return std::move(*v);
}

// A later member wins, as when the line is read whole. The client's own answers keep id null:
// their id is the server's request id, and answers are not answered.
json::Value long_line_id(const stdinput::Error& e) {
  LeadingMembers lead = leading_members(e.line_start);
  if (lead.answer && !lead.method) return json::Value();
  if (auto id = id_at_end(e.line_end)) return std::move(*id);
  if (lead.id) return std::move(*lead.id);
  return json::Value();
}

}  // namespace

std::optional<WireFailure> writer_task(int wire_fd, OutgoingQueue receiver, task::CancelToken stop) {
  std::optional<WireFailure> failed;
  for (;;) {
    auto m = receiver.recv(stop);
    if (!m) break;
    (void)events::sync_before_effect();  // the client is told nothing the disk does not hold
    failed = write_all(wire_fd, encode_line(*m), stop);
    if (failed) break;
  }
  // Later sends must fail rather than pile up.
  receiver.close();
  return failed;
}

std::expected<ServeEnd, std::string> serve(stdinput::LineSource& input, ServeConfig config,
                                           const task::CancelToken& cancel) {
  auto include = build_pipeline_filter(config.include);
  if (!include) return std::unexpected(include.error());
  auto exclude = build_pipeline_filter(config.exclude);
  if (!exclude) return std::unexpected(exclude.error());

  auto filter = std::make_shared<PipelineExposeFilter>(PipelineExposeFilter{std::move(*include), std::move(*exclude)});
  task::CancelToken writer_stop = cancel.child();
  task::CancelToken requests_stop = cancel.child();
  auto runs = std::make_shared<BackgroundTasks>();

  auto unwritten = std::make_shared<std::optional<WireFailure>>();
  auto writer = task::Task::spawn(
      [fd = config.wire_fd, rx = config.receiver, writer_stop, unwritten] {
        *unwritten = writer_task(fd, rx, writer_stop);
      },
      "mcp-writer");
  if (!writer) return std::unexpected(fmt::format("mcp serve: {}", writer.error()));

  ServerState state{config.runtime, filter, config.link, config.link->sender(), requests_stop};
  state.runs = runs;
  state.observability = config.observability;
  const OutgoingQueue& out = state.outgoing;
  std::vector<task::Task> requests;
  std::expected<ServeEnd, std::string> ended;
  std::size_t dropped = 0;

  for (;;) {
    auto line = input.read_line(&cancel);
    if (!line) {
      using stdinput::ReadError;
      const auto kind = line.error().kind;
      if (kind == ReadError::LineTooLong) {
        queue(out, error_response(long_line_id(line.error()), err(-32700, "invalid json: line too long")));
        continue;
      }
      if (kind == ReadError::Io) ended = std::unexpected(fmt::format("mcp serve: read error: {}", line.error().message));
      break;
    }
    if (!text::is_valid_utf8(*line)) {
      ended = std::unexpected(std::string("mcp serve: read error: stream did not contain valid UTF-8"));
      break;
    }
    std::string_view trimmed = text::trim(*line);
    if (trimmed.empty()) continue;
    auto value = json::parse(trimmed);
    if (!value) {
      queue(out, error_response(nullptr, err(-32700, fmt::format("invalid json: {}", value.error().to_string()))));
      continue;
    }
    if (!value->is_object() || value->size() == 0) continue;
    if (value->find("method") != nullptr) {
      auto request = decode_request(*value);
      if (!request) {
        queue(out, error_response(nullptr, err(-32600, fmt::format("invalid request: {}", request.error()))));
        continue;
      }
      if (request->jsonrpc != "2.0") {
        if (request->id) queue(out, error_response(*request->id, err(-32600, "missing or wrong `jsonrpc` field")));
        continue;
      }
      if (!request->id) {
        handle_cancelled_notification(*request, *state.tasks);
        continue;
      }
      json::Value id = *request->id;
      auto t = task::Task::spawn(
          [req = std::move(*request), id = std::move(id), state]() mutable {
            request_task(std::move(req), std::move(id), std::move(state));
          },
          "mcp-request");
      if (!t) {
        queue(out, error_response(*value->find("id"), err(-32603, t.error())));
        continue;
      }
      requests.push_back(std::move(*t));
      std::erase_if(requests, [](task::Task& r) {
        if (!r.finished()) return false;
        (void)r.join();
        return true;
      });
      continue;
    }
    if (const json::Value* id = value->find("id")) {
      ClientReply reply;
      if (const json::Value* e = value->find("error")) {
        const json::Value* msg = e->is_object() && e->size() > 0 ? e->find("message") : nullptr;
        reply = std::unexpected(msg != nullptr && msg->is_string() ? *msg->as_string() : std::string("client error"));
      } else if (const json::Value* r = value->find("result")) {
        reply = *r;
      } else {
        reply = json::Value();
      }
      config.link->resolve(*id, std::move(reply));
    }
  }

  // Nothing can answer the server's own requests any more.
  config.link->close();
  // The requests read so far are owed an answer, unless the server was told to stop.
  if (!cancel.cancelled()) {
    dropped = await_requests(requests, task::deadline_after(config.end_grace), cancel);
    if (cancel.cancelled()) dropped = 0;
    if (dropped > 0) {
      // Closed before they are cancelled: what they would answer now is not written.
      config.receiver.close();
      if (config.note) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(config.end_grace).count();
        config.note(fmt::format("{} request{} still running {} s after the end of input, dropped unanswered",
                                dropped, dropped == 1 ? "" : "s", secs));
      }
    }
  }
  requests_stop.cancel();
  for (auto& r : requests) (void)r.join();
  runs->join_all();
  // What is queued already still goes out; then the writer stops.
  config.receiver.close();
  if (!writer->join_for(std::chrono::seconds(2))) writer_stop.cancel();
  (void)writer->join();
  if (ended) {
    ended->unwritten = *unwritten;
    ended->dropped = dropped;
  }
  return ended;
}

}  // namespace kelo::mcp_server
