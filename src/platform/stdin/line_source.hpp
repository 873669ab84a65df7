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

// The longest line a reader gives out by default, its line feed included.
inline constexpr std::size_t kDefaultMaxLine = std::size_t{64} << 20;
// How much of each end of an over-long line is kept for its reader.
inline constexpr std::size_t kLongLineExcerpt = 4096;

struct Error {
  ReadError kind;
  // Io: the OS error text ("... (os error N)"); otherwise "end of input", "cancelled",
  // "timed out", "line too long".
  std::string message;
  // LineTooLong: the first and the last kLongLineExcerpt bytes of the line (its line feed not
  // counted), so that a reader can still tell what the line was about. They overlap when the
  // line is shorter than twice the excerpt.
  std::string line_start;
  std::string line_end;
};

class LineSource {
 public:
  // Reads `fd` (not owned, never closed, left in blocking mode). A line longer than `max_line`
  // bytes (its line feed included) is read to its end without being kept, then reported as one
  // LineTooLong carrying its two ends.
  explicit LineSource(int fd, std::size_t max_line = kDefaultMaxLine);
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
