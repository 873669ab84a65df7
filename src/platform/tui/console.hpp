// The console as a full-screen view takes it: raw mode, the alternate screen, a hidden cursor,
// console events (keys, resizes, signals) and the restoring of all of it on every way out.
//
//   auto console = Console::enable_raw_mode();         // "…(os error 25)" without a terminal
//   console->enter_alternate_screen();
//   for (;;) {
//     auto ev = console->wait(deadline, extra_fd);     // Key, Resize, Redraw, Signal, Extra, ...
//     ...
//   }
//   console->restore();                                // also done by the destructor
//
// While a console is active:
// - SIGWINCH gives a Resize event; SIGTSTP gives the console back (cooked mode, main screen),
//   stops the process and, once continued, takes it again and gives a Redraw event; SIGCONT also
//   gives Redraw.
// - SIGINT, SIGTERM, SIGHUP and SIGQUIT give a Signal event: the caller ends the view and decides
//   how the process ends (by convention with 128 + the signal).
// - SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and std::terminate restore the console from where
//   they happen (async-signal-safe calls only) before the previous handler runs.
// The previous signal dispositions are put back by `restore`. Only one console is active at a time.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/tui/buffer.hpp"
#include "platform/tui/keys.hpp"

namespace kelo::tui {

struct ResizeEvent {};
struct RedrawEvent {};   // the screen was taken away: redraw everything
struct SignalEvent {
  int signo;
};
struct ExtraReady {};    // the caller's descriptor became readable
struct TimedOut {};
struct InputClosed {};   // end of console input
using ConsoleEvent = std::variant<Key, ResizeEvent, RedrawEvent, SignalEvent, ExtraReady, TimedOut, InputClosed>;

class Console {
 public:
  // Saves the terminal settings of `in_fd`, installs the signal handling above and switches the
  // terminal to raw mode (no echo, no line editing, no signal keys: Ctrl+C arrives as a key).
  // Error: the OS error text (ENOTTY "Inappropriate ioctl for device (os error 25)").
  static std::expected<std::unique_ptr<Console>, std::string> enable_raw_mode(int in_fd = 0, int out_fd = 1);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Switches to the alternate screen and hides the cursor. Error: the OS error text of the write.
  std::expected<void, std::string> enter_alternate_screen();
  // Cooked mode back, main screen back, cursor shown, signal dispositions back. Idempotent;
  // failures are ignored.
  void restore();

  // The next console event, waiting until `deadline` (then TimedOut) or until `extra_fd`
  // (ignored when negative) is readable (then ExtraReady). A lone ESC becomes the Esc key after
  // `escape_timeout` without further bytes. Error: the OS error text of a failed read or poll.
  std::expected<ConsoleEvent, std::string> wait(std::chrono::steady_clock::time_point deadline, int extra_fd = -1,
                                                std::chrono::milliseconds escape_timeout = std::chrono::milliseconds(30));

  // Columns and rows of the terminal. Error: the OS error text.
  std::expected<Rect, std::string> size() const;
  // Writes all of `bytes` to the output. Error: the OS error text.
  std::expected<void, std::string> write(std::string_view bytes) const;

 private:
  Console(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}
  int in_fd_, out_fd_;
  KeyDecoder decoder_;
  bool restored_ = false;
};

// What an unrecoverable-failure path calls: restores an active console with async-signal-safe
// calls only (no-op when none is active).
void emergency_restore() noexcept;

// A full-screen terminal over a console: each `draw` builds a frame the size of the terminal and
// writes only the cells that changed since the last one.
class Terminal {
 public:
  explicit Terminal(Console& console) : console_(console) {}
  // Error: the OS error text of the size query or of the write.
  template <class F>
  std::expected<void, std::string> draw(F&& render) {
    auto area = console_.size();
    if (!area) return std::unexpected(area.error());
    Buffer next(*area);
    render(next);
    auto done = console_.write(render_diff(previous_, next));
    if (!done) return done;
    previous_ = std::move(next);
    return {};
  }
  // The next draw writes every cell.
  void invalidate() { previous_ = Buffer(); }

 private:
  Console& console_;
  Buffer previous_;
};

}  // namespace kelo::tui
