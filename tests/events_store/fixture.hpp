// Shared helpers for the store tests: temporary directories and direct SQL on a database file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/sqlite/sqlite.hpp"

namespace kelo::testing {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/kelo-store-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a batch on its own connection to the file (as another tool would).
inline void sql_exec(const std::filesystem::path& db, const std::string& sql) {
  auto conn = sqlite::Connection::open(db.string());
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  ASSERT_TRUE(conn->set_busy_timeout(5000).has_value());
  auto r = conn->exec(sql);
  ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << sql;
}

// Every row of a query, each column rendered as text ("NULL" for null).
inline std::vector<std::vector<std::string>> sql_rows(const std::filesystem::path& db, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  auto conn = sqlite::Connection::open(db.string());
  EXPECT_TRUE(conn.has_value());
  if (!conn) return rows;
  auto st = conn->prepare(sql);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message);
  if (!st) return rows;
  for (;;) {
    auto has = st->step();
    EXPECT_TRUE(has.has_value());
    if (!has || !*has) break;
    std::vector<std::string> row;
    for (int i = 0; i < st->column_count(); ++i) {
      switch (st->column_type(i)) {
        case sqlite::ColumnType::Null: row.emplace_back("NULL"); break;
        case sqlite::ColumnType::Integer: row.push_back(std::to_string(*st->column_i64(i))); break;
        case sqlite::ColumnType::Text: {
          auto t = st->column_text(i);
          row.emplace_back(t ? std::string(*t) : "<bad utf-8>");
          break;
        }
        default: row.emplace_back("<other>"); break;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

inline std::string sql_value(const std::filesystem::path& db, const std::string& sql) {
  auto rows = sql_rows(db, sql);
  return rows.empty() || rows[0].empty() ? std::string("<none>") : rows[0][0];
}

}  // namespace kelo::testing

#include "events/event.hpp"
#include "events/store/sqlite_store.hpp"

namespace kelo::testing {

// A store over `path`, failing the test when it cannot be opened.
inline std::shared_ptr<events::SqliteEventStore> open_store_at(const std::filesystem::path& path) {
  auto store = events::SqliteEventStore::open(path);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().to_string());
  if (!store) return nullptr;
  return std::make_shared<events::SqliteEventStore>(std::move(*store));
}

inline events::Event make_event(const std::string& stream, bool success = true, const std::string& source = "test") {
  return events::Event::create(stream, events::WorkflowCompleted{.success = success}, source);
}

// An event read from its JSON text, so that id and timestamp are fixed.
inline events::Event event_from_json(const std::string& json) {
  auto event = events::Event::from_json(json);
  EXPECT_TRUE(event.has_value()) << (event ? "" : event.error().message);
  return event ? std::move(*event) : events::Event{};
}

}  // namespace kelo::testing
