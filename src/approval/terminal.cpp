#include "approval/terminal.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

#include "approval/channel_config.hpp"
#include "approval/display.hpp"
#include "approval/factories.hpp"
#include "events/store/effect_barrier.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"

namespace kelo::approval {

std::mutex& console_output_lock() {
  static std::mutex m;
  return m;
}

namespace {
std::mutex hook_mutex;
std::function<void()> before_prompt_hook;
}  // namespace

void set_before_prompt_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  before_prompt_hook = std::move(hook);
}

TerminalIo TerminalIo::standard() { return TerminalIo{&stdinput::standard_input(), 1, &console_output_lock(), 0}; }

std::string terminal_prompt_text(std::string_view description, const std::optional<std::string>& explanation) {
  std::string out = "\n--- approval required ----------------------------\n  ";
  out += visible_text(description);
  out += '\n';
  if (explanation) {
    out += "  reason: ";
    out += visible_text(*explanation);
    out += '\n';
  }
  out += "  approve? [y/N]: ";
  return out;
}

bool terminal_answer_approves(std::string_view line) {
  if (line.empty() || !text::is_valid_utf8(line)) return false;
  std::string answer(text::trim(line));
  for (char& c : answer) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return answer == "y" || answer == "yes";
}

namespace {

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed prompt write is ignored; the answer is still read
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// One prompt at a time, in the order the listener took the requests up: the listener draws a
// ticket for each request without waiting, and each request task waits for its turn.
struct PromptQueue {
  std::mutex mutex;
  std::condition_variable turn;
  std::uint64_t next_ticket = 0;
  std::uint64_t now_serving = 0;

  std::uint64_t draw() {
    std::lock_guard lock(mutex);
    return next_ticket++;
  }
  void wait_turn(std::uint64_t ticket) {
    std::unique_lock lock(mutex);
    turn.wait(lock, [&] { return now_serving == ticket; });
  }
  void done() {
    {
      std::lock_guard lock(mutex);
      ++now_serving;
    }
    turn.notify_all();
  }
};

namespace {

struct RequestSnapshot {
  std::string description;
  std::string approval_id;
  std::string stream_id;
  std::string channel_name;
  std::optional<std::string> explanation;
  std::shared_ptr<PromptQueue> prompt_lock;
  std::uint64_t ticket;
  events::EventBusPtr bus;
  std::optional<uuid::Uuid> correlation_id;
  TerminalIo io;
};

enum class Answer { Approved, Refused, NobodyToAsk };

// Whether the input is no terminal and has something to give at once: a line, or its end. Then
// the line is read before anything is shown, so that an input that has ended (nobody to ask) gets
// no prompt; one still open and silent (a program that answers once it sees the prompt) gets it first.
bool readable_without_terminal(const TerminalIo& io) {
  if (io.input_fd < 0 || ::isatty(io.input_fd) != 0) return false;
  pollfd p{io.input_fd, POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

Answer prompt_for_approval(const TerminalIo& io, std::string_view description,
                           const std::optional<std::string>& explanation) {
  std::optional<std::expected<std::string, stdinput::Error>> early;
  if (readable_without_terminal(io)) {
    early = io.input->read_line();
    if (!*early) {
      if (early->error().kind == stdinput::ReadError::Eof) return Answer::NobodyToAsk;
      return Answer::Refused;
    }
  }
  (void)events::sync_before_effect();  // the request is on the disk before a person sees it
  {
    std::lock_guard lock(*io.output_lock);
    std::function<void()> hook;
    {
      std::lock_guard hook_lock(hook_mutex);
      hook = before_prompt_hook;
    }
    if (hook) hook();
    write_all(io.output_fd, terminal_prompt_text(description, explanation));
  }
  auto line = early ? std::move(*early) : io.input->read_line();
  if (line) return terminal_answer_approves(*line) ? Answer::Approved : Answer::Refused;
  if (line.error().kind == stdinput::ReadError::Eof && io.input_fd >= 0 && ::isatty(io.input_fd) == 0)
    return Answer::NobodyToAsk;
  return Answer::Refused;
}

void request_task(RequestSnapshot s) {
  s.prompt_lock->wait_turn(s.ticket);
  Answer answer = Answer::Refused;
  try {
    answer = prompt_for_approval(s.io, s.description, s.explanation);
  } catch (...) {
    answer = Answer::Refused;  // a prompt that ends abnormally refuses
  }
  events::Event decision = decision_event(answer == Answer::Approved, s.approval_id, s.stream_id,
                                          "terminal:" + s.channel_name, s.correlation_id);
  if (answer == Answer::NobodyToAsk) decision.kind.get_if<events::ApprovalDenied>()->reason = std::string(kNoTerminalReason);
  (void)s.bus->publish(std::move(decision));
  s.prompt_lock->done();
}

class TerminalFactory final : public ApprovalChannelFactory {
 public:
  std::string_view name() const override { return "terminal"; }
  std::expected<std::unique_ptr<ApprovalChannel>, plugin::BoxedFactoryError> build(std::string name,
                                                                                  ApprovalEntry entry) const override {
    auto config = TerminalChannelConfig::deserialize(entry.value);
    if (!config) return std::unexpected(plugin::factory_error(std::move(config.error())));
    return std::make_unique<TerminalChannel>(std::move(name));
  }
};

}  // namespace

std::unique_ptr<ApprovalChannelFactory> make_terminal_factory() { return std::make_unique<TerminalFactory>(); }

TerminalChannel::TerminalChannel() : TerminalChannel("terminal") {}

TerminalChannel::TerminalChannel(std::string name, TerminalIo io)
    : name_(std::move(name)), io_(io), prompt_lock_(std::make_shared<PromptQueue>()) {}

std::expected<ApprovalChannelHandle, std::string> TerminalChannel::start(events::EventBusPtr bus) {
  if (std::string reason = standard_input_reservation(); !reason.empty()) return std::unexpected(std::move(reason));
  auto sub = std::make_shared<events::Subscription>(bus->subscribe());
  task::CancelToken stop;
  auto listener = task::Task::spawn(
      [name = name_, sub, lock = prompt_lock_, bus, io = io_, stop] {
        while (true) {
          auto next = sub->recv(stop);
          if (!next) return;  // stopped, or the bus is gone
          const events::Event& event = **next;
          const auto* req = event.kind.get_if<events::ApprovalRequested>();
          if (req == nullptr || req->channel != name) continue;
          RequestSnapshot snapshot{req->description, req->approval_id, req->stream_id, name, req->explanation,
                                   lock, lock->draw(), bus, event.correlation_id, io};
          const std::uint64_t ticket = snapshot.ticket;
          // Detached: a prompt already shown still completes after the listener stops.
          if (auto t = task::Task::spawn([s = std::move(snapshot)]() mutable { request_task(std::move(s)); },
                                         "kelo-approve")) {
            t->detach();
          } else {
            lock->wait_turn(ticket);  // no thread for it: give its turn up, the request stays undecided
            lock->done();
          }
        }
      },
      "kelo-terminal");
  if (!listener) return std::unexpected(std::move(listener.error()));
  ApprovalChannelHandle handle{name_, {}};
  handle.tasks.push_back(ChannelTask{std::move(*listener), stop});
  return handle;
}

}  // namespace kelo::approval
