#include "mcp/server/serve.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "mcp/server/dispatch.hpp"
#include "platform/json/reader.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"

namespace kelo::mcp_server {

namespace {

bool write_all(int fd, const std::string& line, const task::CancelToken& stop) {
  std::size_t done = 0;
  while (done < line.size()) {
    pollfd p{fd, POLLOUT, 0};
    auto r = task::poll_until(std::span<pollfd>(&p, 1), &stop, task::kNoDeadline);
    if (r.status != task::PollStatus::Ready) return false;
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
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

}  // namespace

void writer_task(int wire_fd, OutgoingQueue receiver, task::CancelToken stop) {
  for (;;) {
    auto m = receiver.recv(stop);
    if (!m) break;
    if (!write_all(wire_fd, encode_line(*m), stop)) break;
  }
  // Later sends must fail rather than pile up.
  receiver.close();
}

std::expected<void, std::string> serve(stdinput::LineSource& input, ServeConfig config,
                                       const task::CancelToken& cancel) {
  auto include = build_pipeline_filter(config.include);
  if (!include) return std::unexpected(include.error());
  auto exclude = build_pipeline_filter(config.exclude);
  if (!exclude) return std::unexpected(exclude.error());

  auto filter = std::make_shared<PipelineExposeFilter>(PipelineExposeFilter{std::move(*include), std::move(*exclude)});
  task::CancelToken writer_stop = cancel.child();
  task::CancelToken requests_stop = cancel.child();
  auto runs = std::make_shared<BackgroundTasks>();

  auto writer = task::Task::spawn(
      [fd = config.wire_fd, rx = config.receiver, writer_stop] { writer_task(fd, rx, writer_stop); }, "mcp-writer");
  if (!writer) return std::unexpected(fmt::format("mcp serve: {}", writer.error()));

  ServerState state{config.runtime, filter, config.link, config.link->sender(), requests_stop};
  state.runs = runs;
  state.observability = config.observability;
  const OutgoingQueue& out = state.outgoing;
  std::vector<task::Task> requests;
  std::expected<void, std::string> ended;

  for (;;) {
    auto line = input.read_line(&cancel);
    if (!line) {
      using stdinput::ReadError;
      const auto kind = line.error().kind;
      if (kind == ReadError::LineTooLong) {
        queue(out, error_response(nullptr, err(-32700, "invalid json: line too long")));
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

  // What is queued already still goes out; then the writer stops.
  config.receiver.close();
  if (!writer->join_for(std::chrono::seconds(2))) writer_stop.cancel();
  (void)writer->join();
  config.link->drop_pending();
  requests_stop.cancel();
  for (auto& r : requests) (void)r.join();
  runs->join_all();
  return ended;
}

}  // namespace kelo::mcp_server
