/*
 * Builds and runs the `stdin` input and the `stdout` output. Each factory deserializes the entry's
 * untagged value into its config and makes the connector; `start` then spawns one task and returns
 * a handle holding the same cancel token the task body captured. The stdin task reads lines from
 * its source, strips the line ending and publishes each non-empty line to the bus. The stdout task
 * takes events from a bus subscription, keeps those the kind filter passes, renders the template
 * and writes the text to the descriptor.
 */
#include "connectors/stdio.hpp"

#include <cerrno>
#include <exception>
#include <unistd.h>

#include "connectors/publish.hpp"
#include "events/store/effect_barrier.hpp"
#include "platform/text/utf8.hpp"

namespace kelo::connectors {

BuildResult StdinFactory::build(std::string, yaml::Value entry) const {
  auto cfg = StdinConfig::deserialize(entry.untagged());
  if (!cfg) return std::unexpected(plugin::factory_error(cfg.error().message()));
  return std::make_unique<StdinConnector>(std::move(*cfg));
}

std::expected<ConnectorHandle, ConnectorError> StdinConnector::start(std::string name, StartContext ctx) {
  task::CancelToken stop;
  // A null `source_` selects the process's one standard input reader, so only a test or caller
  // that passed a source reads elsewhere.
  stdinput::LineSource* source = source_ != nullptr ? source_ : &stdinput::standard_input();
  // Without `stream_id` the stream is the connector's own name: an entry named "cli" publishes on
  // stream "cli".
  std::string stream = cfg_.stream_id.value_or(name);
  auto body = [source, stop, bus = ctx.bus, connector = name, stream = std::move(stream), pipeline = cfg_.pipeline,
               input = cfg_.pipeline_input] {
    for (;;) {
      // The token is passed in so that cancellation ends the read with an error result, which
      // returns below.
      auto line = source->read_line(&stop);
      if (!line) {
        // An over-long line was skipped by the reader; the next line follows it.
        if (line.error().kind == stdinput::ReadError::LineTooLong) continue;
        // Any other error ends the task for good; nothing restarts it.
        return;  // cancelled, end of input, read error
      }
      std::string_view text = *line;
      // Only one "\n" and then a trailing CR are removed, so "hi\r\n" becomes "hi".
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      text = trim_trailing_cr(text);
      // A line that is not valid UTF-8 stops the whole input, not just that line.
      if (!text::is_valid_utf8(text)) return;
      // Blank lines, including a bare "\r\n", publish nothing.
      if (text.empty()) continue;
      publish_text(*bus, stream, connector, std::string(text), pipeline, input);
    }
  };
  // A spawn failure is returned as the error and no handle exists, so nothing is left to stop.
  auto t = spawn_task(std::move(body), kKind);
  if (!t) return std::unexpected(std::move(t.error()));
  return ConnectorHandle{std::move(name), kKind, stop, std::move(*t)};
}

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // Each pass writes what is left: a short write of 3 of 10 bytes is followed by one of the
    // remaining 7.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this a descriptor that accepts zero bytes would loop forever.
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void finish_line(std::string& text, bool newline) {
  // With `newline` set, "ok" becomes "ok\n", "ok\n" is unchanged and "" becomes "\n".
  if (newline && (text.empty() || text.back() != '\n')) text += '\n';
}

BuildResult StdoutFactory::build(std::string, yaml::Value entry) const {
  auto cfg = StdoutConfig::deserialize(entry.untagged());
  if (!cfg) return std::unexpected(plugin::factory_error(cfg.error().message()));
  // The template is checked at build time, so a bad one fails the whole section before any
  // connector starts.
  if (auto ok = check_template("body", cfg->template_); !ok) {
    return std::unexpected(plugin::factory_error("template: " + ok.error()));
  }
  KindSet kinds(cfg->on);
  return std::make_unique<StdoutSink>(std::move(*cfg), std::move(kinds));
}

std::expected<ConnectorHandle, ConnectorError> StdoutSink::start(std::string name, StartContext ctx) {
  task::CancelToken stop;
  // The subscription is taken in `start`, before the task is spawned, so it already exists when
  // `start` returns.
  events::Subscription sub = ctx.bus->subscribe();
  OutputFilter filter{kinds_, name, kKind};
  auto body = [sub = std::move(sub), stop, filter = std::move(filter), source = cfg_.template_,
               newline = cfg_.newline, fd = fd_] {
    // The loop ends when `next_event` yields an empty event, which also ends the task.
    while (events::SharedEvent event = next_event(sub, stop)) {
      if (!filter.passes(*event)) continue;
      try {
        auto text = render_event_template(*event, "body", source);
        // A render that yields no text drops only this event.
        if (!text) continue;
        finish_line(*text, newline);
        (void)events::sync_before_effect();
        (void)write_all(fd, *text);  // a raw descriptor has nothing to flush
      } catch (const std::exception&) {
        // Failures of this output are dropped; it goes on with the next event.
      }
    }
  };
  auto t = spawn_task(std::move(body), kKind);
  if (!t) return std::unexpected(std::move(t.error()));
  return ConnectorHandle{std::move(name), kKind, stop, std::move(*t)};
}

}  // namespace kelo::connectors
