// Test parts shared by the context and pipeline tests: a real SQLite store in a temporary
// directory with a bus over it, and a scripted model that answers from a queue.
#pragma once
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "events/bus/bus.hpp"
#include "events/store/sqlite_store.hpp"
#include "llm/provider.hpp"

namespace kelo::testing {

class TempStore {
 public:
  TempStore() {
    static std::atomic<int> n{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("kelo-pipe-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(dir_);
    auto s = events::SqliteEventStore::open(dir_ / "events.db");
    if (!s) throw std::runtime_error(s.error().to_string());
    store = std::make_shared<events::SqliteEventStore>(std::move(*s));
    bus = std::make_shared<events::EventBus>(store);
  }
  ~TempStore() {
    bus.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }
  std::vector<events::Event> stream(const std::string& id) const {
    auto r = store->read_stream(id, 0);
    return r ? *r : std::vector<events::Event>{};
  }

  events::EventStorePtr store;
  events::EventBusPtr bus;

 private:
  std::filesystem::path dir_;
};

inline llm::ChatResponse reply(std::optional<std::string> text, std::vector<llm::ToolCallInfo> calls = {}) {
  llm::ChatResponse r;
  r.message = llm::Message::assistant(std::move(text), std::move(calls));
  r.usage = {10, 5, 0, 0};
  return r;
}

// Answers each chat from the front of its queue (an empty queue gives an API error) and records
// every request. A `route` may pick the answer itself (parallel steps share one model).
class ScriptedProvider : public llm::LlmProvider {
 public:
  using Answer = std::expected<llm::ChatResponse, llm::LlmError>;
  std::string debug() const override { return "ScriptedProvider"; }
  std::expected<llm::ChatResponse, llm::LlmError> chat(const llm::ChatRequest& request,
                                                       const task::CancelToken* = nullptr) const override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (route) return route(request);
    if (answers_.empty()) return std::unexpected(llm::LlmError::api(500, "script exhausted"));
    Answer a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }
  void push(Answer a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  std::vector<llm::ChatRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::function<Answer(const llm::ChatRequest&)> route;

 private:
  mutable std::mutex mu_;
  mutable std::deque<Answer> answers_;
  mutable std::vector<llm::ChatRequest> requests_;
};

}  // namespace kelo::testing
