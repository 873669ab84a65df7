/*
 * Tests verify_command against a real event store in a temporary project directory. The fixture
 * appends events through SqliteEventStore and can then edit the database directly with sqlite3 to
 * damage or strip the hash chain. Its run helper captures what the command prints and returns it
 * with the command's result. Cases cover a missing project or log, healthy streams, a broken
 * stream, events without hashes, and a store with no events.
 */
#include "cli/verify.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>

#include "events/store/sqlite_store.hpp"

namespace kelo::cli {
namespace {

class VerifyCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelo-verify-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Opens and closes the store on each call, so repeated calls add further streams to the same
  // file; with n of 0 it only opens the store.
  void append(const std::string& stream, int n) {
    std::filesystem::create_directories(dir_ / ".kelo");
    auto store = events::SqliteEventStore::open(dir_ / ".kelo" / "events.db");
    ASSERT_TRUE(store.has_value());
    for (int i = 0; i < n; ++i) {
      auto e = events::Event::create(stream, events::WorkflowCompleted{.success = true}, "test");
      ASSERT_TRUE(store->append(e).has_value());
    }
  }

  // Edits rows directly with sqlite3, outside the store, so each row keeps whatever hash it was
  // given when it was appended.
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / ".kelo" / "events.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  std::pair<CommandResult, std::string> run(const std::optional<std::string>& stream) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    CommandResult r = verify_command(stream, dir_);
    std::fflush(stdout);
    return {r, ::testing::internal::GetCapturedStdout()};
  }

  std::filesystem::path dir_;
};

TEST_F(VerifyCommand, MissingStoreIsNotCreated) {
  // Outside a project the project is what is missing; in one, its log.
  auto [r, out] = run(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no project.yml found in " + dir_.string() + ". Run `kelo init` first.");
  std::FILE* project = std::fopen((dir_ / "project.yml").c_str(), "w");
  ASSERT_NE(project, nullptr);
  std::fclose(project);
  auto [in_project, ignored] = run(std::nullopt);
  ASSERT_FALSE(in_project);
  EXPECT_EQ(in_project.error(), "no event store found at " + (dir_ / ".kelo" / "events.db").string() +
                                    ". Run a pipeline first or check --dir.");
  // verify only reads: a missing log is reported, never created empty.
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".kelo" / "events.db"));
}

TEST_F(VerifyCommand, HealthyLogAndSingleStreams) {
  append("a", 2);
  append("b", 3);
  auto [r, out] = run(std::nullopt);
  EXPECT_TRUE(r);
  EXPECT_EQ(out, "  a: 2/2 events OK\n  b: 3/3 events OK\n\nAll 2 stream(s) verified successfully.\n");
  auto [r2, out2] = run("b");
  EXPECT_TRUE(r2);
  EXPECT_EQ(out2, "Stream 'b': 3 event(s) verified, hash chain intact.\n");
  // A stream with no events is not an error; it is reported as empty.
  auto [r3, out3] = run("nope");
  EXPECT_TRUE(r3);
  EXPECT_EQ(out3, "Stream 'nope': empty (nothing to verify).\n");
}

TEST_F(VerifyCommand, BrokenStreamIsReportedAndFails) {
  append("a", 1);
  append("b", 2);
  append("c", 1);
  // Flipping 'true' to 'false' in the payload of b's event with sequence 2 leaves its stored hash
  // stale, so only b's chain fails.
  exec("UPDATE events SET data = replace(data, 'true', 'false') WHERE stream_id = 'b' AND sequence = 2");
  auto [r, out] = run(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "hash chain verification failed for one or more streams");
  // Every stream is still reported after b fails, and the closing success line is left out. With a
  // single stream, the failure text goes into the error and nothing is printed.
  EXPECT_NE(out.find("  a: 1/1 events OK\n  b: FAILED — "), std::string::npos) << out;
  EXPECT_NE(out.find("\n  c: 1/1 events OK\n\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("All "), std::string::npos);
  auto [r2, out2] = run("b");
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().starts_with("stream 'b': hash chain BROKEN — ")) << r2.error();
  EXPECT_EQ(out2, "");
}

TEST_F(VerifyCommand, LegacyEventsAreExempt) {
  append("old", 2);
  // Clearing both hash columns marks the events as predating the chain. They are counted as exempt
  // rather than verified (0/2 OK) and do not make the command fail.
  exec("UPDATE events SET hash = '', prev_hash = ''");
  auto [r, out] = run("old");
  EXPECT_TRUE(r);
  EXPECT_EQ(out, "Stream 'old': 2 legacy event(s) predating the hash chain — exempt, nothing to verify.\n");
  auto [r2, out2] = run(std::nullopt);
  EXPECT_TRUE(r2);
  EXPECT_EQ(out2, "  old: 0/2 events OK (2 legacy, pre-hash — exempt)\n\nAll 1 stream(s) verified successfully.\n");
}

TEST_F(VerifyCommand, EmptyStoreFile) {
  // Zero appends still leave a store file behind, so this reaches an existing store with no
  // streams rather than the missing-store error.
  append("x", 0);
  auto [r, out] = run(std::nullopt);
  EXPECT_TRUE(r);
  EXPECT_EQ(out, "No streams in the store. Nothing to verify.\n");
}

}  // namespace
}  // namespace kelo::cli
