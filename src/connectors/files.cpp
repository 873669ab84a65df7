/*
 * Implements the `file_read` input, the `file_append` output and the path, read and append helpers
 * they share. `FileReadConnector::start` resolves the configured path, reads the whole file as
 * UTF-8 before spawning anything, so a missing or bad file fails start; its task then publishes
 * the content once or line by line. `FileAppendSink::start` probes `append_blocker` once, then its
 * task takes each event from a bus subscription, filters it by kind, renders the template and
 * appends it, returning the outcome to `deliver_and_record`. A `said` flag, seeded at start and
 * carried into the task, limits console reports to one per streak of failures.
 */
#include "connectors/files.hpp"

#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "connectors/publish.hpp"
#include "connectors/stdio.hpp"
#include "platform/text/utf8.hpp"
#include "platform/fs/read_file.hpp"

namespace kelo::connectors {

// An absolute `p` comes back as given; a relative one is joined, e.g. root `/proj` with `out.log`
// gives `/proj/out.log`.
std::filesystem::path resolve_path(const std::filesystem::path& root, const std::filesystem::path& p) {
  if (p.is_absolute()) return p;
  return root / p;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto out = fs::read_file(path);
  if (!out) return std::unexpected(task::os_error_text(out.error()));
  // The check runs on the whole buffer after the read, so one bad byte fails the file entirely and
  // nothing partial is returned.
  if (!text::is_valid_utf8(*out)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*out);
}

std::expected<void, AppendFailure> append_text(const std::filesystem::path& path, std::string_view text) {
  // `O_APPEND` puts every write at the current end of file; `O_CREAT` creates a missing file (mode
  // 0666 less the umask) but not missing directories, which make the open fail. The file is opened
  // and closed on each call, so a file removed between events is recreated on the next append.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    // errno is saved at once, before the formatting calls below can change it.
    const int err = errno;
    return std::unexpected(AppendFailure{err, fmt::format("open {}: {}", path.string(), task::os_error_text(err))});
  }
  // `write_all` yields 0 on success or an error number; the descriptor is closed either way before
  // the result is inspected.
  int err = write_all(fd, text);
  ::close(fd);
  if (err != 0) {
    // A write that accepted nothing reports as the write-zero error.
    std::string why = err == EIO ? "failed to write whole buffer" : task::os_error_text(err);
    return std::unexpected(AppendFailure{err, "write: " + why});
  }
  return {};
}

int append_blocker(const std::filesystem::path& path) {
  if (::access(path.c_str(), F_OK) == 0) return ::access(path.c_str(), W_OK) == 0 ? 0 : errno;
  // Any error other than "missing" on the existence check (e.g. a path component that is a plain
  // file, or a search permission denied) is itself the blocker.
  if (errno != ENOENT) return errno;
  // A bare file name such as `out.log` is checked against the current directory; creating an entry
  // needs both write and search permission on it, and a missing directory fails here with ENOENT.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  return ::access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

// The path as configured, not as resolved, so the message matches what the user wrote.
std::string cannot_append_text(const std::filesystem::path& configured, int os_error) {
  return fmt::format("cannot append to {}: {}; its events are logged as OutboundFailed", configured.string(),
                     std::strerror(os_error));
}

BuildResult FileReadFactory::build(std::string, yaml::Value entry) const {
  auto cfg = FileReadConfig::deserialize(entry.untagged());
  if (!cfg) return std::unexpected(plugin::factory_error(cfg.error().message()));
  return std::make_unique<FileReadConnector>(std::move(*cfg));
}

std::expected<ConnectorHandle, ConnectorError> FileReadConnector::start(std::string name, StartContext ctx) {
  // Reading happens synchronously here, so a failure becomes InvalidConfig and no task is spawned.
  std::filesystem::path path = resolve_path(ctx.project_root, cfg_.path);
  auto content = read_text_file(path);
  if (!content) {
    return std::unexpected(ConnectorError::invalid_config(
        fmt::format("file_read '{}': cannot read {}: {}", name, path.string(), content.error())));
  }
  task::CancelToken stop;
  // Without `stream_id` the connector's own name is the stream.
  std::string stream = cfg_.stream_id.value_or(name);
  // The content is moved into the task, which owns the text after start returns.
  auto body = [content = std::move(*content), stop, bus = ctx.bus, connector = name, stream = std::move(stream),
               mode = cfg_.mode, pipeline = cfg_.pipeline, input = cfg_.pipeline_input] {
    // Whole mode publishes once, and not at all when already cancelled.
    if (mode == FileReadMode::Whole) {
      if (!stop.cancelled()) publish_text(*bus, stream, connector, content, pipeline, input);
      return;
    }
    std::string_view rest = content;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // With no further newline, `substr(0, npos)` takes the remainder and `rest` empties, ending
      // the loop; e.g. "a\r\n\nb" publishes "a" and "b" and skips the empty middle line.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // Cancellation is checked before each line, so a stop takes effect between publishes, never
      // within one.
      if (stop.cancelled()) return;
      line = trim_trailing_cr(line);
      if (line.empty()) continue;
      publish_text(*bus, stream, connector, std::string(line), pipeline, input);
    }
  };
  auto t = spawn_task(std::move(body), kKind);
  if (!t) return std::unexpected(std::move(t.error()));
  return ConnectorHandle{std::move(name), kKind, stop, std::move(*t)};
}

BuildResult FileAppendFactory::build(std::string, yaml::Value entry) const {
  auto cfg = FileAppendConfig::deserialize(entry.untagged());
  if (!cfg) return std::unexpected(plugin::factory_error(cfg.error().message()));
  // The template is checked at build time so a bad template fails configuration rather than every
  // delivery.
  if (auto ok = check_template("body", cfg->template_); !ok) {
    return std::unexpected(plugin::factory_error("template: " + ok.error()));
  }
  KindSet kinds(cfg->on);
  return std::make_unique<FileAppendSink>(std::move(*cfg), std::move(kinds));
}

std::expected<ConnectorHandle, ConnectorError> FileAppendSink::start(std::string name, StartContext ctx) {
  std::filesystem::path path = resolve_path(ctx.project_root, cfg_.path);
  // Said at start where it shows; then once for each streak of failed appends. The events of a
  // streak are not said one by one: each is in the log.
  bool said = false;
  // A blocker found here is reported but does not stop start; the sink still runs and each failed
  // append is recorded.
  if (const int blocked = append_blocker(path); blocked != 0) {
    console_report(name, cannot_append_text(cfg_.path, blocked));
    said = true;
  }
  task::CancelToken stop;
  events::Subscription sub = ctx.bus->subscribe();
  OutputFilter filter{kinds_, name, kKind};
  auto body = [sub = std::move(sub), stop, filter = std::move(filter), bus = ctx.bus, path = std::move(path),
               source = cfg_.template_, newline = cfg_.newline, sink = name, configured = cfg_.path, said]() mutable {
    while (events::SharedEvent event = next_event(sub, stop)) {
      if (!filter.passes(*event)) continue;
      deliver_and_record(*bus, *event, sink, kKind, [&]() -> DeliveryResult {
        auto text = render_event_template(*event, "body", source);
        if (!text) {
          // Compile failures get a prefix so they can be told apart from render failures, whose
          // text passes unchanged.
          return std::unexpected(text.error().stage == RenderFailure::Stage::Compile
                                     ? "template compile: " + text.error().text
                                     : std::move(text.error().text));
        }
        finish_line(*text, newline);
        // The path was resolved once at start; each delivery reopens it.
        auto appended = append_text(path, *text);
        if (appended) {
          // A success ends the streak, so the next failure is reported again; 200 is the recorded
          // delivery status.
          said = false;
          return 200;
        }
        // `exchange` returns the old flag, so only a failure after a success (or the first one)
        // reports: fail, fail, ok, fail reports on the first and the fourth.
        if (!std::exchange(said, true)) console_report(sink, cannot_append_text(configured, appended.error().os_error));
        return std::unexpected(std::move(appended.error().text));
      });
    }
  };
  auto t = spawn_task(std::move(body), kKind);
  if (!t) return std::unexpected(std::move(t.error()));
  return ConnectorHandle{std::move(name), kKind, stop, std::move(*t)};
}

}  // namespace kelo::connectors
