/*
 * BusFixture gives each test its own directory, named from the process id and the test name,
 * holding an SQLite event store with an EventBus over it. open_bus can be called again to reopen
 * both after they were released. Tests publish requests with request and read the store back
 * through log, log_of or wait_decisions, which polls because decisions may be appended from other
 * threads.
 */
#pragma once
// Shared pieces of the approval tests: a real SQLite store and bus in a temporary directory, YAML
// entries parsed from text, and a collector of the events a bus delivers.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "config/decode.hpp"
#include "events/bus/bus.hpp"
#include "events/store/sqlite_store.hpp"
#include "platform/task/task.hpp"
#include "platform/yaml/event.hpp"

namespace kelo::approval::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the first YAML document of text as a raw value. On a parse or read error it records a test
// failure and returns an empty Value, so the caller can carry on.
inline yaml::Value parse_yaml(std::string_view text) {
  yaml::Parser parser(text);
  auto doc = parser.next_document();
  EXPECT_TRUE(doc && !doc->error) << text;
  if (!doc || doc->error) return {};
  config::Reader reader(*doc);
  auto v = reader.read(config::raw_value(), 0);
  EXPECT_TRUE(v) << text;
  return v ? *v : yaml::Value();
}

class BusFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel test processes and successive tests apart.
    // remove_all clears whatever an earlier run left there.
    dir_ = fs::temp_directory_path() / ("kelo-approval-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    open_bus();
  }
  void TearDown() override {
    // The bus is released before the store it holds, and both before the directory is removed.
    bus_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }
  void open_bus() {
    // Reopening the same file lets a test see what another connection wrote, as the replay tests
    // do after their forked child.
    auto store = events::SqliteEventStore::open(dir_ / "events.db");
    ASSERT_TRUE(store) << store.error().to_string();
    store_ = std::make_shared<events::SqliteEventStore>(std::move(*store));
    bus_ = std::make_shared<events::EventBus>(store_);
  }
  std::vector<events::Event> log() {
    // Reads from position 0 with a limit of one million events, which these tests treat as the
    // whole log.
    auto all = store_->read_all(0, 1000000);
    EXPECT_TRUE(all);
    return all ? *all : std::vector<events::Event>{};
  }
  template <class K>
  std::vector<events::Event> log_of() {
    std::vector<events::Event> out;
    for (auto& e : log()) {
      if (e.kind.get_if<K>()) out.push_back(e);
    }
    return out;
  }
  // Publishes a request addressed to `channel`; returns its approval id.
  std::string request(std::string channel, std::string description = "do it",
                      std::optional<std::string> explanation = std::nullopt,
                      std::optional<uuid::Uuid> correlation = uuid::Uuid::new_v4(), std::string stream = "run-1") {
    std::string id = uuid::Uuid::new_v4().to_string();
    auto e = events::Event::create(stream, events::ApprovalRequested{id, stream, std::move(description),
                                                                     std::move(explanation), std::move(channel)},
                                   "orchestrator");
    e.correlation_id = correlation;
    EXPECT_TRUE(bus_->publish(std::move(e)));
    return id;
  }
  // Waits (bounded) until the log holds `n` decisions; returns them.
  std::vector<events::Event> wait_decisions(size_t n, std::chrono::milliseconds limit = 5000ms) {
    const auto end = task::Clock::now() + limit;
    std::vector<events::Event> out;
    // Re-reads the whole log each round. It returns once n decisions are present, or at the limit
    // with whatever it found. A caller proving that something is absent asks for more than it
    // expects, with a short limit.
    while (task::Clock::now() < end) {
      out.clear();
      for (auto& e : log()) {
        if (e.kind.get_if<events::ApprovalGranted>() || e.kind.get_if<events::ApprovalDenied>()) out.push_back(e);
      }
      if (out.size() >= n) break;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }

  fs::path dir_;
  std::shared_ptr<events::SqliteEventStore> store_;
  events::EventBusPtr bus_;
};

// Returns the decision part shared by a grant and a denial; e must be one of the two.
inline const events::ApprovalDecision& decision_of(const events::Event& e) {
  if (const auto* g = e.kind.get_if<events::ApprovalGranted>()) return *g;
  return *e.kind.get_if<events::ApprovalDenied>();
}

}  // namespace kelo::approval::testing
