// Shared fixture of the connector tests: a project directory, a real SQLite event store and bus,
// and helpers to read back what was published.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/connector.hpp"
#include "connectors/cursor_store.hpp"
#include "events/store/factory.hpp"
#include "config/decode.hpp"
#include "platform/yaml/event.hpp"

namespace kelo::connectors::testing {

inline std::filesystem::path fresh_dir(const std::string& tag) {
  static int counter = 0;
  auto dir = std::filesystem::temp_directory_path() /
             ("kelo-conn-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream f(p, std::ios::binary);
  f << content;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Project {
  std::filesystem::path root;
  events::EventStorePtr store;
  events::EventBusPtr bus;

  explicit Project(const std::string& tag) : root(fresh_dir(tag)) {
    auto s = events::open_store(events::StoreBackend{events::StoreBackend::Sqlite{root / "events.db"}});
    if (!s) throw std::runtime_error(s.error().to_string());
    store = *s;
    bus = std::make_shared<events::EventBus>(store);
  }
  ~Project() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  StartContext ctx() const { return StartContext{root, bus, nullptr}; }
};

// The raw value of one YAML document, as project loading keeps an entry.
inline yaml::Value yaml_of(std::string_view text) {
  yaml::Parser parser(text);
  auto doc = parser.next_document();
  if (!doc || doc->error) throw std::runtime_error("bad test yaml");
  config::Reader reader(*doc);
  auto v = reader.read(config::raw_value(), 0);
  if (!v) throw std::runtime_error(v.error().display());
  return std::move(*v);
}

// The entries of a YAML list document.
inline std::vector<yaml::Value> entries_of(std::string_view text) {
  yaml::Value list = yaml_of(text);
  return list.items();
}

// Receives until `n` events arrived or two seconds passed.
inline std::vector<events::SharedEvent> take(const events::Subscription& sub, std::size_t n,
                                             std::chrono::milliseconds within = std::chrono::milliseconds(2000)) {
  std::vector<events::SharedEvent> out;
  auto deadline = task::Clock::now() + within;
  while (out.size() < n) {
    auto e = sub.recv(task::CancelToken::never(), deadline);
    if (!e) break;
    out.push_back(*e);
  }
  return out;
}

}  // namespace kelo::connectors::testing
