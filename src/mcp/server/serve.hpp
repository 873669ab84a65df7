// The MCP server over a line stream: newline-delimited JSON-RPC 2.0, one compact message a line.
//
//   mcp_server::ServeConfig cfg{runtime, link, queue, wire_fd};
//   cfg.include = {"review*"};
//   auto done = mcp_server::serve(stdinput::standard_input(), std::move(cfg), cancel);
//
// `serve` compiles the globs (a bad one fails at once, before anything is read or written),
// starts the one writer thread that owns `wire_fd`, then reads lines until end of input:
//   - a line that is not JSON: -32700 "invalid json: {reader's text}" with id null;
//   - an object with "method" that does not decode: -32600 "invalid request: {}" with id null;
//   - a request whose "jsonrpc" is not "2.0": -32600 "missing or wrong `jsonrpc` field" with its
//     id (a notification like that is dropped);
//   - a request (with an id) runs in a thread of its own through `handle_request`, so a long
//     tools/call never delays the lines after it; its answer is queued when it ends;
//   - an object with "id" and no "method" is the client's answer to a server request and goes
//     to `ClientLink::resolve`;
//   - "notifications/cancelled" whose params hold the "requestId" of a task-augmented tools/call
//     cancels that task; no notification is answered;
//   - blank lines, non-objects (batches too) and `{}` get no answer.
// A line longer than the reader's limit (64 MiB by default) is answered with -32700 "invalid json:
// line too long", under the request's id when the line's first or last bytes show it (the last
// member, or one of the leading members), else under id null (also for what shows as the
// client's answer to a server request).
//
// At end of input the server requests still waiting for the client (elicitations) are given up,
// and later ones fail at once: nobody can answer them any more. The requests already read are
// still answered: they are waited for up to `end_grace`; those still running then are dropped
// unanswered (cancelled, their runs end as cancelled), `note` is told how many and the result counts
// them. Then the
// background task runs are cancelled and joined, and the writer writes what is queued and stops,
// so nothing the server started outlives the call. Bytes that are not UTF-8, or a read error, end
// the server the same way with "mcp serve: read error: {}". Cancelling `cancel` ends it at once:
// the running requests are cancelled without a grace.
// The wire must be a descriptor nothing else writes to (the command points fd 1 elsewhere). Once a
// write to it fails nothing more is written; the server reads on to the end of its input and
// reports the failure in its result.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/server/client_link.hpp"
#include "mcp/server/tool_provider.hpp"
#include "platform/stdin/line_source.hpp"
#include "runtime/assembly/runtime.hpp"

namespace kelo::mcp_server {

struct ServeConfig {
  assembly::SharedRuntime runtime;
  std::shared_ptr<ClientLink> link;
  // The receiving end of the queue the link sends into; the writer is its only reader.
  OutgoingQueue receiver;
  int wire_fd = -1;  // not owned, not closed
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  // Extra tools (the observability tools), absent unless enabled.
  SharedToolProvider observability = nullptr;
  // How long the requests read before the end of input may still take to be answered.
  std::chrono::nanoseconds end_grace = std::chrono::seconds(10);
  // Told, as one line without its line feed, what the end of input dropped; nothing when unset.
  std::function<void(const std::string&)> note = nullptr;
};

// Why lines meant for the wire were not written.
struct WireFailure {
  // The error of the failed write; 0 when the writer was stopped in the middle of a line (a client
  // that stopped reading).
  int os_error = 0;
};

// How a server that ran to its end finished.
struct ServeEnd {
  // Set when an answer (or any other line) could not be written.
  std::optional<WireFailure> unwritten;
  // How many requests read before the end of input were still running past `end_grace` and got
  // no answer (0 when the server was cancelled: nothing was owed then).
  std::size_t dropped = 0;
};

// The failure is a bad glob (nothing was read) or "mcp serve: read error: {}".
std::expected<ServeEnd, std::string> serve(stdinput::LineSource& input, ServeConfig config,
                                           const task::CancelToken& cancel = task::CancelToken::never());

// The writer: takes messages off `receiver` and writes each as one line to `wire_fd`, until the
// queue is closed and drained, a write fails, or `stop` is cancelled. A line it could not write
// whole is its failure; the queue is then closed, so that later sends fail.
std::optional<WireFailure> writer_task(int wire_fd, OutgoingQueue receiver, task::CancelToken stop);

}  // namespace kelo::mcp_server
