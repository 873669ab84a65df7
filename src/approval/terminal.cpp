#include "approval/terminal.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "approval/channel_config.hpp"
#include "approval/decision.hpp"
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

namespace {

struct RequestSnapshot {
  std::string description;
  std::string approval_id;
  std::string stream_id;
  std::optional<std::string> explanation;
  std::optional<uuid::Uuid> correlation_id;
};

}  // namespace

// The requests a channel has taken up and not served yet, and whether a task serves them now: one
// prompt at a time, in the order the listener took the requests up, by one task that ends when none
// is left (and is started again by the next request).
struct PromptQueue {
  std::mutex mutex;
  std::deque<RequestSnapshot> waiting;
  bool serving = false;
};

namespace {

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

void write_shown(const TerminalIo& io, std::string_view text) {
  std::lock_guard lock(*io.output_lock);
  std::function<void()> hook;
  {
    std::lock_guard hook_lock(hook_mutex);
    hook = before_prompt_hook;
  }
  if (hook) hook();
  write_all(io.output_fd, text);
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
  write_shown(io, terminal_prompt_text(description, explanation));
  auto line = early ? std::move(*early) : io.input->read_line();
  if (line) return terminal_answer_approves(*line) ? Answer::Approved : Answer::Refused;
  if (line.error().kind == stdinput::ReadError::Eof && io.input_fd >= 0 && ::isatty(io.input_fd) == 0)
    return Answer::NobodyToAsk;
  return Answer::Refused;
}

// Puts one request to the person, unless it was decided meanwhile (its run closed, another channel
// answered): then nobody is asked. An answer that comes after another decision is not the request's;
// the person is told which decision stands.
void serve_request(const RequestSnapshot& s, const std::string& channel_name, events::EventBus& bus,
                   const TerminalIo& io) {
  if (const auto& store = bus.store(); store && find_decision(*store, s.stream_id, s.approval_id)) return;
  Answer answer = Answer::Refused;
  try {
    answer = prompt_for_approval(io, s.description, s.explanation);
  } catch (...) {
    answer = Answer::Refused;  // a prompt that ends abnormally refuses
  }
  events::Event decision = decision_event(answer == Answer::Approved, s.approval_id, s.stream_id,
                                          "terminal:" + channel_name, s.correlation_id);
  if (answer == Answer::NobodyToAsk) decision.kind.get_if<events::ApprovalDenied>()->reason = std::string(kNoTerminalReason);
  const DecisionOutcome outcome = decide_once(bus, std::move(decision));
  if (outcome.kind == DecisionOutcome::Kind::AlreadyDecided && answer != Answer::NobodyToAsk) {
    write_shown(io, "  " + already_decided_text(outcome.earlier) + "\n");
  }
}

// The task that serves a channel's queue until it is empty.
void serve_queue(const std::shared_ptr<PromptQueue>& queue, const std::string& channel_name,
                 const events::EventBusPtr& bus, const TerminalIo& io) {
  for (;;) {
    RequestSnapshot next;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->waiting.empty()) {
        queue->serving = false;
        return;
      }
      next = std::move(queue->waiting.front());
      queue->waiting.pop_front();
    }
    serve_request(next, channel_name, *bus, io);
  }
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
      [name = name_, sub, queue = prompt_lock_, bus, io = io_, stop] {
        while (true) {
          auto next = sub->recv(stop);
          if (!next) return;  // stopped, or the bus is gone
          const events::Event& event = **next;
          const auto* req = event.kind.get_if<events::ApprovalRequested>();
          if (req == nullptr || req->channel != name) continue;
          std::lock_guard lock(queue->mutex);
          queue->waiting.push_back(
              RequestSnapshot{req->description, req->approval_id, req->stream_id, req->explanation, event.correlation_id});
          if (queue->serving) continue;
          // Detached: a prompt already shown still completes after the listener stops.
          auto t = task::Task::spawn([queue, name, bus, io] { serve_queue(queue, name, bus, io); }, "kelo-approve");
          if (t) {
            queue->serving = true;
            t->detach();
          } else {
            queue->waiting.pop_back();  // no thread for it: the request stays undecided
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
