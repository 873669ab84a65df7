// A builder that keeps what it decoded must send the model exactly what a build from sequence 0
// sends. Random step streams are grown a few events at a time; after every build the kept
// builder's list is compared byte for byte (as JSON text) with
//   - the history rebuilt from the whole stream by the pure operations (collect, forget, mask), and
//   - a builder made afresh for every build, running in lockstep on a second store,
// and both stores must hold the same compaction records. Compaction (soft caps), failed summary
// calls, hand-written ContextCompacted records, forgetting, masking windows down to 0, the fresh
// context filter and changes of the configuration between builds all occur.
#include <gtest/gtest.h>

#include <random>

#include "events_store/forwarding_store.hpp"
#include "runtime/context/context_builder.hpp"
#include "platform/text/utf8.hpp"
#include "runtime/context/context_window.hpp"
#include "runtime_context/fakes.hpp"

namespace kelo::runtime {
namespace {

using events::Event;
using llm::Message;

constexpr const char* kStream = "run-9:step:s";

std::string list_json(const llm::MessageList& list) {
  std::string out;
  for (const Message& m : list) {
    m.write_json(out);
    out += '\n';
  }
  return out;
}

std::string outcome_text(const std::expected<llm::MessageList, ContextError>& r) {
  return r ? list_json(*r) : "error: " + r.error().to_string();
}

// A store whose reads can be made to fail; everything else goes to the real store.
class FlakyStore final : public events::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  bool fail_reads = false;
  events::StoreResult<std::vector<Event>> read_stream(std::string_view s, std::uint64_t from) override {
    if (fail_reads) return std::unexpected(events::StoreError::connection("disk went away"));
    return ForwardingStore::read_stream(s, from);
  }
};

// The list a build gives from the whole stream, by the pure operations alone (no compaction).
std::expected<llm::MessageList, ContextError> full_rebuild(const ContextBuilder& b) {
  std::vector<Message> list{Message::system(b.system_prompt)};
  if (!b.user_message.empty()) list.push_back(Message::user(b.user_message));
  auto events = b.store->read_stream(b.step_stream_id, 0);
  if (!events) return std::unexpected(ContextError{ContextError::Kind::Store, events.error()});
  if (b.step_start) std::erase_if(*events, [&](const Event& e) { return e.timestamp < *b.step_start; });
  std::vector<Message> history = build_step_messages(*events);
  if (b.config.forget_after_turns) history = forget_old_turns(history, *b.config.forget_after_turns);
  history = mask_old_observations(history, b.config.observation_window);
  list.insert(list.end(), history.begin(), history.end());
  std::uint64_t measure = approx_context_chars(list);
  if (measure > b.config.hard_cap_chars)
    return std::unexpected(ContextError{ContextError::Kind::HardCapExceeded, {}, measure, b.config.hard_cap_chars});
  return llm::MessageList(std::move(list));
}

// The payloads of a stream (ids, timestamps and correlations differ between the two stores).
std::string payloads(events::EventStore& store) {
  std::string out;
  const auto events = store.read_stream(kStream, 0);
  if (!events) return "error: " + events.error().to_string();
  for (const Event& e : *events) {
    out += std::to_string(e.sequence) + " " + e.source + " ";
    e.kind.to_json(out);
    out += '\n';
  }
  return out;
}

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string text(std::size_t max) {
    static const char* pieces[] = {"a", "bc", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", " ", "x\n"};
    std::string s;
    const std::size_t n = static_cast<std::size_t>(pick(static_cast<int>(max) + 1));
    while (s.size() < n) s += pieces[pick(7)];
    return s;
  }

  // The next few events of the step, in log order.
  std::vector<events::EventKind> next(std::uint64_t highest_seq) {
    std::vector<events::EventKind> out;
    switch (pick(10)) {
      case 0:
        out.push_back(events::UserMessageReceived{Message::user(text(40)), "cli"});
        if (pick(3) == 0) out.push_back(events::ToolCallCompleted{"stray", text(30), "p", false, 0, false});
        break;
      case 1:
        out.push_back(events::LlmCallStarted{1, 2, 3});
        out.push_back(events::LlmCallCompleted{std::nullopt, false, std::nullopt,
                                               pick(2) ? std::optional<std::string>(text(250)) : std::nullopt});
        break;
      case 2:
        if (highest_seq > 2) {  // a compaction record written by someone else
          std::uint64_t lo = 1 + static_cast<std::uint64_t>(pick(static_cast<int>(highest_seq / 2) + 1));
          if (pick(2)) lo = 1;
          std::uint64_t hi = lo + static_cast<std::uint64_t>(pick(static_cast<int>(highest_seq - lo) + 1));
          out.push_back(events::ContextCompacted{{lo, hi}, pick(4) ? text(60) : std::string(), 10});
          break;
        }
        [[fallthrough]];
      default: {
        static const char* tools[] = {"read_file", "write_file", "web_search", "lookup", "execute_shell_command"};
        static const char* args[] = {R"({"path":"a/b.txt"})", R"({"query":"long )" "query text that goes on and on "
                                     R"(and on beyond sixty bytes of text"})", R"({"n":1,"b":"bee"})", "not json",
                                     R"({"path":7})", "{}", R"({"command":"ls -la"})"};
        std::vector<llm::ToolCallInfo> calls;
        const int ncalls = pick(4);
        for (int i = 0; i < ncalls; ++i)
          calls.push_back({"c" + std::to_string(counter_) + "-" + std::to_string(i), tools[pick(5)], args[pick(7)]});
        ++counter_;
        std::optional<std::string> reply;
        if (pick(4)) reply = text(pick(3) == 0 ? 400 : 30);
        out.push_back(events::LlmCallStarted{1, 2, 3});
        out.push_back(events::LlmCallCompleted{Message::assistant(reply, calls), !calls.empty(), llm::TokenUsage{},
                                               reply ? std::optional<std::string>(text::truncate_utf8(*reply, 10)) : std::nullopt});
        for (const auto& c : calls) {
          out.push_back(events::ToolCallRequested{c.name, c.arguments, c.id});
          std::string result = pick(5) == 0 ? "[tool error] boom" : text(pick(2) ? 300 : 20);
          out.push_back(events::ToolCallCompleted{pick(6) ? c.id : "nobody", pick(8) ? result : "", "preview",
                                                  false, 1, false});
        }
      }
    }
    return out;
  }

 private:
  std::mt19937 rng_;
  int counter_ = 0;
};

struct Side {
  Side() : flaky(std::make_shared<FlakyStore>(ts.store)), bus(std::make_shared<events::EventBus>(flaky)) {
    provider->route = [](const llm::ChatRequest& r) -> testing::ScriptedProvider::Answer {
      const std::size_t n = r.messages.back().get_if<Message::User>()->content.size();
      if (n % 3 == 0) return std::unexpected(llm::LlmError::api(503, "busy"));
      return testing::reply("summary of " + std::to_string(n) + " bytes");
    };
  }
  ContextBuilder fresh_builder(const ContextConfig& config, const std::optional<time::Timestamp>& start) const {
    ContextBuilder b;
    b.config = config;
    b.step_stream_id = kStream;
    b.system_prompt = "You are s.";
    b.user_message = "carry on";
    b.store = flaky;
    b.provider = provider;
    b.bus = bus;
    b.step_start = start;
    return b;
  }
  void append(const events::EventKind& kind, time::Timestamp at) {
    Event e = Event::create(kStream, kind, "engine");
    e.timestamp = at;
    ASSERT_TRUE(flaky->append(e).has_value());
  }
  testing::TempStore ts;
  std::shared_ptr<FlakyStore> flaky;
  events::EventBusPtr bus;
  std::shared_ptr<testing::ScriptedProvider> provider = std::make_shared<testing::ScriptedProvider>();
};

ContextConfig random_config(Generator& g) {
  static const std::uint64_t windows[] = {0, 1, 3, 10};
  ContextConfig c;
  c.observation_window = windows[g.pick(4)];
  c.soft_cap_chars = g.pick(3) == 0 ? 400000 : 600 + static_cast<std::uint64_t>(g.pick(3000));
  c.hard_cap_chars = g.pick(6) == 0 ? 1500 : 1000000;
  c.min_tail_turns = static_cast<std::uint64_t>(g.pick(5));
  if (g.pick(2)) c.forget_after_turns = static_cast<std::uint64_t>(g.pick(6));
  return c;
}

// What a scenario went through, so that the test can show it reached every path.
struct Coverage {
  std::size_t summaries = 0;       // compactions that logged a summary
  std::size_t failed_calls = 0;    // compaction calls that failed
  std::size_t foreign_ranges = 0;  // ContextCompacted records not written by a build
  std::size_t hard_caps = 0;
  std::size_t open_exchanges = 0;  // builds whose last exchange later gained a tool result
};

void run_scenario(unsigned seed, Coverage& cov) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  Generator g(seed);
  Side kept, fresh;
  const time::Timestamp now = time::Timestamp::now();
  std::optional<time::Timestamp> start;
  if (g.pick(3) == 0) start = now;
  ContextConfig config = random_config(g);
  ContextBuilder builder = kept.fresh_builder(config, start);

  std::vector<events::EventKind> pending;
  std::uint64_t appended = 0;
  for (int round = 0; round < 45; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A few events, possibly splitting an exchange from its tool results.
    int n = g.pick(7);
    while (n-- > 0) {
      if (pending.empty()) {
        pending = g.next(*kept.flaky->last_sequence(kStream));
        std::reverse(pending.begin(), pending.end());
      }
      // Before the fresh context's start now and then: those events must never show.
      const time::Timestamp at = start && g.pick(5) == 0 ? now - std::chrono::seconds(1) : now;
      kept.append(pending.back(), at);
      fresh.append(pending.back(), at);
      pending.pop_back();
      ++appended;
    }
    if (g.pick(12) == 0) {
      config = random_config(g);
      builder.config = config;
    }
    if (g.pick(15) == 0) {  // a failed read keeps nothing half-done
      kept.flaky->fail_reads = true;
      auto failed = builder.build();
      kept.flaky->fail_reads = false;
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().to_string(), "event store error: connection error: disk went away");
    }

    if (!pending.empty() && pending.back().get_if<events::ToolCallCompleted>()) ++cov.open_exchanges;
    auto incremental = builder.build();
    if (!incremental && incremental.error().kind == ContextError::Kind::HardCapExceeded) ++cov.hard_caps;
    auto from_zero = fresh.fresh_builder(config, start).build();
    ASSERT_EQ(outcome_text(incremental), outcome_text(from_zero));
    ASSERT_EQ(outcome_text(incremental), outcome_text(full_rebuild(builder)));
    ASSERT_EQ(payloads(*kept.flaky), payloads(*fresh.flaky));
    // A copy of a warm builder goes on from where it stands (without a model, so that it writes
    // nothing: its list is the uncompacted one).
    ContextBuilder copy = builder;
    copy.provider = nullptr;
    ASSERT_EQ(outcome_text(copy.build()), outcome_text(full_rebuild(builder)));
  }
  EXPECT_GT(appended, 60u);
  const auto requests = kept.provider->requests();
  ASSERT_EQ(requests.size(), fresh.provider->requests().size());
  for (std::size_t i = 0; i < requests.size(); ++i)
    EXPECT_EQ(list_json(requests[i].messages), list_json(fresh.provider->requests()[i].messages));
  std::size_t started = 0, summaries = 0;
  const auto logged = kept.flaky->read_stream(kStream, 0);
  ASSERT_TRUE(logged) << logged.error().to_string();
  for (const Event& e : *logged) {
    const bool by_build = e.source == kCompactionSource;
    if (by_build && e.kind.get_if<events::LlmCallStarted>()) ++started;
    if (e.kind.get_if<events::ContextCompacted>()) ++(by_build ? summaries : cov.foreign_ranges);
  }
  cov.summaries += summaries;
  cov.failed_calls += started - summaries;
}

TEST(IncrementalContext, SameListsAsABuildFromSequenceZero) {
  Coverage cov;
  for (unsigned seed = 1; seed <= 8; ++seed) run_scenario(seed, cov);
  EXPECT_GT(cov.summaries, 0u);
  EXPECT_GT(cov.failed_calls, 0u);
  EXPECT_GT(cov.foreign_ranges, 0u);
  EXPECT_GT(cov.hard_caps, 0u);
  EXPECT_GT(cov.open_exchanges, 0u);
}

// Long steps: most of the history is settled and handed out as shared runs. Every build matches a
// rebuild (the hard cap's text carries the measured size, so the measure is compared too), and a
// list handed out earlier still reads as it did when later builds extend and re-mask the history.
TEST(IncrementalContext, LongHistoriesMatchAndEarlierListsStayAsBuilt) {
  struct Case {
    std::uint64_t window;
    std::optional<std::uint64_t> forget;
  };
  for (const Case& c : {Case{0, std::nullopt}, Case{3, std::nullopt}, Case{10, std::nullopt}, Case{3, 5},
                        Case{10, 100}, Case{0, 70}}) {
    SCOPED_TRACE("window " + std::to_string(c.window) + " forget " + (c.forget ? std::to_string(*c.forget) : "-"));
    Side side;
    ContextConfig config;
    config.observation_window = c.window;
    config.forget_after_turns = c.forget;
    config.hard_cap_chars = 30000;
    ContextBuilder builder = side.fresh_builder(config, std::nullopt);
    builder.provider = nullptr;
    std::optional<llm::MessageList> kept;
    std::string kept_json;
    const time::Timestamp now = time::Timestamp::now();
    for (int i = 0; i < 260; ++i) {
      const std::string id = "c" + std::to_string(i);
      const std::string n = std::to_string(i);
      if (i % 7 == 3) side.append(events::UserMessageReceived{Message::user("note " + n), "cli"}, now);
      std::vector<llm::ToolCallInfo> calls;
      for (int k = 0; k < i % 3; ++k) calls.push_back({id + "-" + std::to_string(k), "read_file", R"({"path":"f"})"});
      side.append(events::LlmCallCompleted{Message::assistant("step " + n + std::string(i % 5 * 60, 'a'), calls),
                                           !calls.empty(), llm::TokenUsage{}, std::nullopt},
                  now);
      for (const auto& call : calls)
        side.append(events::ToolCallCompleted{call.id, "result " + n + std::string(i % 4 * 90, 'r'), "p", false, 1,
                                              false},
                    now);
      auto built = builder.build();
      ASSERT_EQ(outcome_text(built), outcome_text(full_rebuild(builder))) << "after iteration " << i;
      if (i == 150 && built) {
        kept = *built;
        kept_json = list_json(*kept);
      }
    }
    if (kept) {
      EXPECT_EQ(list_json(*kept), kept_json);
    }
  }
}

}  // namespace
}  // namespace kelo::runtime
