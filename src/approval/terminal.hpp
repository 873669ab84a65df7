#pragma once
// The terminal approval channel: shows each request addressed to it on standard output, reads one
// line from standard input and publishes the decision. One prompt per channel at a time, in the
// order requests arrived, all served by one detached task while any is waiting, so a prompt outlives
// the channel's shutdown until its line (or the end of input) arrives. A request decided by the time
// its turn comes (its run was closed, another channel answered) is not shown; an answer that comes
// after another decision is not appended (decision.hpp), and the person is told which one stands:
// "  already decided: denied (interrupted)\n".
//
// Prompt (control characters of the texts shown as \u{..}):
//   "\n--- approval required ----------------------------\n  {description}\n"
//   ["  reason: {explanation}\n"] "  approve? [y/N]: "
// The answer approves only when the line is valid UTF-8 and, trimmed and ASCII-lowered, is "y" or
// "yes"; anything else, the end of input and read errors refuse. An end of input that is no
// terminal refuses with the reason `kNoTerminalReason`, and shows no prompt when the input has
// ended (or holds its line) by the time the request's turn comes: a line already there is read
// first, then the prompt is shown as it would have been.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "approval/channel.hpp"
#include "platform/stdin/line_source.hpp"

namespace kelo::approval {

// The reason of the ApprovalDenied published when the input ended without an answer and is no
// terminal: nobody was there to ask.
inline constexpr std::string_view kNoTerminalReason = "no_terminal";

// The process-wide lock of standard output; console lines written beside prompts take it too.
std::mutex& console_output_lock();

// Runs right before every prompt is written, under the output lock: a host that buffers its own
// standard output (the Python interpreter's sys.stdout) flushes it here so that its lines come
// before the prompt. Empty by default.
void set_before_prompt_hook(std::function<void()> hook);

// Where a terminal channel prompts. The default is the process's standard input reader, fd 1 and
// `console_output_lock()`. `input` and `output_lock` must outlive every request task.
struct TerminalIo {
  stdinput::LineSource* input = nullptr;
  int output_fd = 1;
  std::mutex* output_lock = nullptr;
  // The descriptor `input` reads, to tell whether anyone could have answered: when it is no
  // terminal and ends without a line, the refusal says so (reason `kNoTerminalReason`). -1: not
  // known, an end of input is a refusal like any other.
  int input_fd = -1;

  static TerminalIo standard();
};

// The prompt text of one request.
std::string terminal_prompt_text(std::string_view description, const std::optional<std::string>& explanation);

// True when the line read approves.
bool terminal_answer_approves(std::string_view line);

struct PromptQueue;

class TerminalChannel final : public ApprovalChannel {
 public:
  // The channel named "terminal" on the process's terminal.
  TerminalChannel();
  explicit TerminalChannel(std::string name, TerminalIo io = TerminalIo::standard());

  std::string_view name() const override { return name_; }
  // Never fails, except when standard input is reserved (`reserve_standard_input`).
  std::expected<ApprovalChannelHandle, std::string> start(events::EventBusPtr bus) override;

 private:
  std::string name_;
  TerminalIo io_;
  std::shared_ptr<PromptQueue> prompt_lock_;
};

}  // namespace kelo::approval
