#include "plugin/transport.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "platform/json/write.hpp"
#include "platform/task/park.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"

namespace kelo::plugin {

RpcError RpcError::rpc(int64_t code, std::string message, std::optional<json::Value> data) {
  RpcError e(Kind::Rpc, std::move(message));
  e.code_ = code;
  e.data_ = std::move(data);
  return e;
}

std::string RpcError::text() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("io error: {}", message_);
    case Kind::Serialize:
      return fmt::format("serialize error: {}", message_);
    case Kind::Closed:
      return "transport closed";
    case Kind::Timeout:
      return "request timed out";
    case Kind::Rpc:
      return fmt::format("rpc error {}: {}", code_, message_);
    case Kind::Cancelled:
      return "request cancelled";
  }
  return {};
}

std::string encode_request(const RpcRequest& r) {
  std::string out;
  out.reserve(64);
  out += "{\"jsonrpc\":";
  json::write_string(out, r.jsonrpc);
  out += ",\"id\":";
  json::write_u64(out, r.id);
  out += ",\"method\":";
  json::write_string(out, r.method);
  if (r.params != nullptr) {
    out += ",\"params\":";
    json::write_compact(out, *r.params);
  }
  out += "}\n";
  return out;
}

std::string encode_notification(std::string_view method, const json::Value* params) {
  std::string out;
  out += "{\"jsonrpc\":\"2.0\",\"method\":";
  json::write_string(out, method);
  if (params != nullptr) {
    out += ",\"params\":";
    json::write_compact(out, *params);
  }
  out += "}\n";
  return out;
}

LineTransport::LineTransport(process::PipeWriter w, std::shared_ptr<Shared> shared)
    : writer_(std::move(w)), shared_(std::move(shared)) {}

std::expected<std::shared_ptr<LineTransport>, std::string> LineTransport::start(process::PipeWriter child_stdin,
                                                                                process::PipeReader child_stdout) {
  auto shared = std::make_shared<Shared>();
  std::shared_ptr<LineTransport> t(new LineTransport(std::move(child_stdin), shared));
  auto reader = task::Task::spawn(
      [r = std::make_shared<process::PipeReader>(std::move(child_stdout)), shared, stop = t->stop_]() mutable {
        reader_loop(std::move(*r), std::move(shared), std::move(stop));
      },
      "rpc-reader");
  if (!reader) return std::unexpected(reader.error());
  t->reader_ = std::move(*reader);
  return t;
}

LineTransport::~LineTransport() {
  // Stop the reader at its next wait; it completes nothing. Then close the child's stdin.
  stop_.cancel();
  (void)reader_.join();
  std::lock_guard<std::timed_mutex> g(writer_mu_);
  writer_.close();
}

void LineTransport::close_input() {
  std::lock_guard<std::timed_mutex> g(writer_mu_);
  writer_.close();
}

void LineTransport::reader_loop(process::PipeReader reader, std::shared_ptr<Shared> shared, task::CancelToken stop) {
  std::string line;
  process::ReadLimits limits;
  limits.token = &stop;
  limits.max_line = kMaxInboundLine;
  for (;;) {
    auto got = reader.read_line(line, limits);
    if (!got) {
      if (got.error().kind == process::ErrorKind::Cancelled) return;  // the transport is going away
      if (got.error().kind == process::ErrorKind::LineTooLong) continue;
      break;  // a read error ends the conversation
    }
    if (!*got) break;  // end of the stream
    if (!text::is_valid_utf8(line)) break;
    std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    auto frame = decode_inbound_frame(trimmed);
    if (!frame) continue;
    // Only replies are matched: the child's own requests and notifications are dropped.
    if (frame->method || !frame->id) continue;
    task::OneShot<Outcome>::Sender sender;
    {
      std::lock_guard<std::mutex> g(shared->pending_mu);
      auto it = shared->pending.find(*frame->id);
      if (it == shared->pending.end()) continue;  // late reply, unknown id
      sender = std::move(it->second);
      shared->pending.erase(it);
    }
    if (frame->error) {
      sender.send(std::unexpected(RpcError::rpc(frame->error->code, std::move(frame->error->message),
                                                std::move(frame->error->data))));
    } else {
      sender.send(frame->result ? std::move(*frame->result) : json::Value());
    }
  }
  shared->ended.store(true);
  fail_all_pending(*shared);
}

void LineTransport::fail_all_pending(Shared& shared) {
  std::lock_guard<std::mutex> g(shared.pending_mu);
  auto taken = std::move(shared.pending);
  shared.pending.clear();
  for (auto& [id, sender] : taken) sender.send(std::unexpected(RpcError::closed()));
}

void LineTransport::remove_pending(uint64_t id) {
  std::lock_guard<std::mutex> g(shared_->pending_mu);
  shared_->pending.erase(id);
}

std::expected<void, RpcError> LineTransport::write_line(const std::string& line, uint64_t id_to_drop,
                                                        task::Deadline deadline, const task::CancelToken& cancel) {
  // Another writer may be stuck on a child that stopped reading: the lock is waited for in slices,
  // so that the deadline and the token still hold.
  std::unique_lock<std::timed_mutex> g(writer_mu_, std::defer_lock);
  while (!g.try_lock_for(std::chrono::milliseconds(20))) {
    const bool late = deadline != process::kNoDeadline && task::Clock::now() >= deadline;
    if (!late && !cancel.cancelled()) continue;
    if (id_to_drop != 0) remove_pending(id_to_drop);
    if (late) return std::unexpected(RpcError::timeout());
    return std::unexpected(RpcError::cancelled(0));
  }
  process::ReadLimits limits;
  limits.deadline = deadline;
  limits.token = &cancel;
  auto written = writer_.write_all(line, limits);
  if (written) written = writer_.flush();
  if (!written) {
    // Removed while the writer lock is still held (lock order: writer, then pending).
    if (id_to_drop != 0) remove_pending(id_to_drop);
    const process::ErrorKind kind = written.error().kind;
    if (kind == process::ErrorKind::TimedOut || kind == process::ErrorKind::Cancelled) {
      // A child that stopped reading its input: the line may be cut short, so no later line could
      // be read whole either. Closing its input ends the conversation instead of garbling it.
      writer_.close();
      if (kind == process::ErrorKind::Cancelled) return std::unexpected(RpcError::cancelled(0));
      return std::unexpected(RpcError::timeout());
    }
    return std::unexpected(RpcError::io(written.error().message));
  }
  return {};
}

LineTransport::Outcome LineTransport::request(std::string_view method, std::optional<json::Value> params,
                                              std::chrono::nanoseconds timeout, const task::CancelToken& cancel) {
  const uint64_t id = next_id_.fetch_add(1);
  auto [tx, rx] = task::OneShot<Outcome>::make();
  {
    // The entry exists before any byte is written, so a fast reply always finds it.
    std::lock_guard<std::mutex> g(shared_->pending_mu);
    shared_->pending.emplace(id, std::move(tx));
  }
  // Writing JSON goes as deep as the value; the value goes with the work, so it also ends there.
  std::string line = task::on_full_stack([&, owned = std::move(params)]() mutable {
    const std::optional<json::Value> held = std::move(owned);
    RpcRequest frame;
    frame.id = id;
    frame.method = method;
    frame.params = held ? &*held : nullptr;
    return encode_request(frame);
  });
  // A child that never reads its input must not hold the request forever: the write gets the
  // same time limit, and the wait for the reply its own one afterwards.
  if (cancel.cancelled()) {
    remove_pending(id);
    return std::unexpected(RpcError::cancelled(0));
  }
  if (auto w = write_line(line, id, task::deadline_after(timeout), cancel); !w) return std::unexpected(w.error());

  auto got = [&] {
    // A server may take minutes to answer: the slots this thread works in go to others meanwhile.
    task::Parked parked;
    return rx.recv(cancel, task::deadline_after(timeout));
  }();
  if (got) return std::move(*got);
  if (got.error() == task::RecvError::TimedOut || got.error() == task::RecvError::Cancelled) {
    // From here on a reply to this id finds no entry and is dropped.
    remove_pending(id);
    // The reader may have delivered in the meantime; that outcome still wins.
    if (auto late = rx.try_recv()) return std::move(*late);
    if (got.error() == task::RecvError::Cancelled) return std::unexpected(RpcError::cancelled(id));
    return std::unexpected(RpcError::timeout(id));
  }
  return std::unexpected(RpcError::closed());
}

std::expected<void, RpcError> LineTransport::notify(std::string_view method, std::optional<json::Value> params,
                                                    task::Deadline deadline) {
  std::string line = encode_notification(method, params ? &*params : nullptr);
  return write_line(line, 0, deadline, task::CancelToken::never());
}

}  // namespace kelo::plugin
