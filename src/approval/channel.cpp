/*
 * Builds the configured approval channels through a plugin registry that holds the terminal and
 * telegram factories, then starts each one against the bus, keeping started handles apart from
 * failures. After a restart, replay_pending_approvals pages through every approval event in the
 * store and keeps the requests that no grant or denial answered. Each one is then either denied
 * through decide_once, when its run has ended or it is older than the timeout, or handed back to
 * the bus for delivery. decision_event builds the grant or denial a channel publishes. A
 * mutex-guarded string records why standard input is reserved, for any thread to read.
 */
#include "approval/channel.hpp"

#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "approval/close_requests.hpp"
#include "approval/decision.hpp"
#include "approval/factories.hpp"

namespace kelo::approval {

events::Event decision_event(bool granted, std::string approval_id, std::string stream_id, std::string decided_by,
                             std::optional<uuid::Uuid> correlation_id) {
  // stream_id is copied here, not moved, because it is moved into Event::create below.
  events::ApprovalDecision d{std::move(approval_id), stream_id, std::move(decided_by), std::nullopt};
  events::EventKind kind = granted ? events::EventKind(events::ApprovalGranted{std::move(d)})
                                   : events::EventKind(events::ApprovalDenied{std::move(d)});
  events::Event e = events::Event::create(std::move(stream_id), std::move(kind), "approval_channel");
  e.correlation_id = correlation_id;
  return e;
}

std::expected<ApprovalChannelSet, std::string> build_approval_channels(std::vector<yaml::Value> entries,
                                                                       const events::EventBusPtr& bus) {
  ApprovalChannelSet set;
  // With no entries the result is an empty set, and no registry is built.
  if (entries.empty()) return set;
  plugin::PluginRegistry<ApprovalChannelFactory> registry;
  registry.register_factory(make_terminal_factory());
  registry.register_factory(make_telegram_factory());
  std::vector<ApprovalEntry> raw;
  raw.reserve(entries.size());
  for (auto& e : entries) raw.push_back(ApprovalEntry{std::move(e)});
  auto built = registry.build_section(std::move(raw));
  if (!built) return std::unexpected("approvals: " + built.error().text());
  // A channel whose start fails is recorded under its name with the error, and the remaining
  // channels still start.
  for (auto& [name, channel] : *built) {
    auto handle = channel->start(bus);
    if (handle) {
      set.started.push_back(std::move(*handle));
    } else {
      set.failed.emplace_back(name, std::move(handle.error()));
    }
    channel.reset();
  }
  return set;
}

std::expected<ApprovalReplaySummary, std::string> replay_pending_approvals(const events::EventBusPtr& bus,
                                                                          ApprovalTimeout timeout) {
  constexpr std::uint64_t kPage = 1024;
  static constexpr std::string_view kApprovalKinds[] = {"approval_requested", "approval_granted", "approval_denied"};
  const events::EventStorePtr store = bus->store();
  std::map<std::string, events::Event> pending;
  std::unordered_set<std::string> resolved;
  std::uint64_t after = 0;
  while (true) {
    auto page = store->read_kinds(kApprovalKinds, after, kPage);
    if (!page) return std::unexpected("approval replay: tail: " + page.error().to_string());
    for (auto& row : *page) {
      events::Event& event = row.event;
      if (const auto* g = event.kind.get_if<events::ApprovalGranted>()) {
        resolved.insert(g->approval_id);
      } else if (const auto* d = event.kind.get_if<events::ApprovalDenied>()) {
        resolved.insert(d->approval_id);
      } else if (const auto* r = event.kind.get_if<events::ApprovalRequested>()) {
        std::string id = r->approval_id;
        // If one approval id is requested twice, the event read last is kept.
        pending.insert_or_assign(std::move(id), std::move(event));
      }
    }
    // Pages hold at most kPage rows after global id `after`, so a short page means the read is
    // done.
    if (page->size() < kPage) break;
    after = page->back().global_id;
  }
  // Answers are removed only after all pages are read, so an answer read before its request still
  // clears it.
  for (const auto& id : resolved) pending.erase(id);

  // A request of a run that has ended is never asked again: nobody waits for its answer. A run's end is a
  // PipelineCompleted in the request's stream with the request's correlation id (one stream may hold
  // several runs, each with its own); a request without one counts any end in its stream.
  std::set<std::pair<std::string, std::optional<uuid::Uuid>>> ended;  // (stream, correlation), and (stream, none)
  if (!pending.empty()) {
    static constexpr std::string_view kEnds[] = {"pipeline_completed"};
    after = 0;
    while (true) {
      auto page = store->read_kinds(kEnds, after, kPage);
      if (!page) return std::unexpected("approval replay: tail: " + page.error().to_string());
      for (auto& row : *page) {
        // Each end is stored both as (stream, none) and as (stream, correlation), so a request
        // without a correlation matches any end in its stream.
        ended.emplace(row.stream_id, std::nullopt);
        if (row.event.correlation_id) ended.emplace(std::move(row.stream_id), row.event.correlation_id);
      }
      if (page->size() < kPage) break;
      after = page->back().global_id;
    }
  }

  // The limit in nanoseconds, wide enough for any u64 seconds; more than 2^63-1 ms becomes 300 s.
  constexpr std::uint64_t kMaxMillis = static_cast<std::uint64_t>(INT64_MAX);
  // __int128 keeps secs*1000 from overflowing for any u64. For example, secs 30 and nanos
  // 500000000 give millis 30500 and a limit of 30500000000 ns.
  const __int128 millis = static_cast<__int128>(timeout.secs) * 1000 + timeout.nanos / 1000000;
  const __int128 limit = millis > static_cast<__int128>(kMaxMillis)
                             ? static_cast<__int128>(300) * 1000000000
                             : static_cast<__int128>(timeout.secs) * 1000000000 + timeout.nanos;
  const time::Timestamp now = time::Timestamp::now();

  ApprovalReplaySummary summary;
  for (auto& [id, event] : pending) {
    const auto& request = *event.kind.get_if<events::ApprovalRequested>();
    const bool run_closed = ended.contains({request.stream_id, event.correlation_id});
    const __int128 age = static_cast<__int128>((now - event.timestamp).count());
    if (run_closed || age >= limit) {
      events::Event e = orchestrator_denial(event, run_closed ? kInterruptedReason : "restart_timeout");
      // Only an Appended denial is listed, so a request another writer already decided is not
      // reported as interrupted or expired.
      if (decide_once(*bus, std::move(e)).kind == DecisionOutcome::Kind::Appended) {
        (run_closed ? summary.interrupted : summary.expired).push_back(id);
      }
    } else {
      bus->deliver_persisted(std::make_shared<const events::Event>(std::move(event)));
      summary.redelivered.push_back(id);
    }
  }
  return summary;
}

void shutdown_approval_channels(ApprovalChannelHandle handle) {
  // Every stop token is cancelled before any join, so no join waits on a task that has not yet
  // been told to stop.
  for (auto& t : handle.tasks) t.stop.cancel();
  for (auto& t : handle.tasks) (void)t.task.join();
}

namespace {
std::mutex reserved_mutex;
std::string reserved_reason;
}  // namespace

void reserve_standard_input(std::string reason) {
  std::lock_guard lock(reserved_mutex);
  // The last call wins, and standard_input_reservation returns a copy taken under the same lock.
  reserved_reason = std::move(reason);
}

std::string standard_input_reservation() {
  std::lock_guard lock(reserved_mutex);
  return reserved_reason;
}

}  // namespace kelo::approval
