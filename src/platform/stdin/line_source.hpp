// Line reading from a descriptor by one background thread, on behalf of any number of askers.
//
// Standard input has exactly one reader in the process (`standard_input()`): terminal approvals,
// the stdin connector and the MCP server all ask it for lines instead of reading fd 0 themselves,
// so no bytes are split between competing buffers. The thread starts on the first ask, reads only
// while someone is waiting (bytes are not taken from the descriptor before they are wanted,
// beyond the current buffer) and is never joined; it ends at end of input.
//
//   auto line = kelo::stdinput::standard_input().read_line(&token, deadline);
//   if (!line && line.error().kind == ReadError::Eof) ...
//
// A line that an asker gave up on (cancelled or timed out while it was being read) is kept for
// the next asker; nothing is lost. End of input and read errors are sticky.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "platform/task/task.hpp"

namespace kelo::stdinput {

enum class ReadError { Eof, Cancelled, TimedOut, LineTooLong, Io };

struct Error {
  ReadError kind;
  // Io: the OS error text ("... (os error N)"); otherwise "end of input", "cancelled",
  // "timed out", "line too long".
  std::string message;
};

class LineSource {
 public:
  // Reads `fd` (not owned, never closed, left in blocking mode). Lines longer than `max_line`
  // bytes are reported as LineTooLong once and their remainder skipped.
  explicit LineSource(int fd, std::size_t max_line = 1 << 20);
  ~LineSource();
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  // The next line with its line feed (the last line of the input may lack one).
  std::expected<std::string, Error> read_line(const task::CancelToken* token = nullptr,
                                              task::Deadline deadline = task::kNoDeadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide reader of fd 0.
LineSource& standard_input();

}  // namespace kelo::stdinput
