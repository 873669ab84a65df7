#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "platform/sqlite/sqlite.hpp"

namespace kelo::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelo-sqlite-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Connection open_db(const std::string& name = "t.db") {
    auto c = Connection::open((dir_ / name).string());
    EXPECT_TRUE(c.has_value()) << c.error().message;
    return std::move(*c);
  }

  std::filesystem::path dir_;
};

TEST_F(SqliteTest, OpenFailuresCarrySqliteMessages) {
  auto missing = Connection::open((dir_ / "no" / "such" / "t.db").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no"));

  // A file that is not a database opens; the first statement that reads it fails.
  { std::ofstream(dir_ / "junk.db") << std::string(4096, 'x'); }
  auto junk = Connection::open((dir_ / "junk.db").string());
  ASSERT_TRUE(junk.has_value());
  auto r = junk->exec("PRAGMA journal_mode=WAL;");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "file is not a database");
  EXPECT_EQ(r.error().code, SQLITE_NOTADB);
}

// A URI filename names exactly the file: characters that mean something in a URI are escaped.
TEST_F(SqliteTest, FileUriKeepsAnyNameAndTakesAQuery) {
  EXPECT_EQ(file_uri("/a b/c?d#e%f.db", "mode=ro"), "file:/a%20b/c%3Fd%23e%25f.db?mode=ro");
  EXPECT_EQ(file_uri("rel/x-y_z.~db", ""), "file:rel/x-y_z.~db");
  EXPECT_EQ(file_uri("/\xc3\xa9", ""), "file:/%C3%A9");
  const auto odd = dir_ / "we?ird #100%";
  std::filesystem::create_directories(odd);
  {
    auto c = Connection::open((odd / "t.db").string());
    ASSERT_TRUE(c.has_value()) << c.error().message;
    ASSERT_TRUE(c->exec("CREATE TABLE t(x); INSERT INTO t VALUES (7);"));
  }
  auto ro = Connection::open(file_uri((odd / "t.db").string(), "mode=ro"), open_readonly | open_uri);
  ASSERT_TRUE(ro.has_value()) << ro.error().message;
  auto st = ro->prepare("SELECT x FROM t");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->column_i64(0).value_or(0), 7);
  auto write = ro->exec("INSERT INTO t VALUES (8)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, "attempt to write a readonly database");
}

TEST_F(SqliteTest, BatchRunsInOrderAndStopsAtFirstFailure) {
  Connection db = open_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a); INSERT INTO t VALUES (1); SELECT * FROM t;").has_value());
  auto r = db.exec("INSERT INTO t VALUES (2); INSERT INTO nope VALUES (3); INSERT INTO t VALUES (4);");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no such table: nope");
  auto count = db.prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.has_value());
  ASSERT_TRUE(*count->step());
  EXPECT_EQ(*count->column_u64(0), 2u);
}

TEST_F(SqliteTest, ColumnsAreReadOnlyAsTheirStorageClass) {
  Connection db = open_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(v);"
                      "INSERT INTO t VALUES (5), ('5'), (-3), (2.5), (NULL), (x'41'), (CAST(x'c328' AS TEXT)),"
                      " ('h\u00e9');")
                  .has_value());
  auto st = db.prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(st.has_value());
  struct Row {
    const char* u64;   // expected column_u64 value or error text
    const char* text;  // expected column_text value or error text
  };
  const Row rows[] = {
      {"5", "Invalid column type Integer at index: 0, name: v"},
      {"Invalid column type Text at index: 0, name: v", "5"},
      {"Integer -3 out of range at index 0", "Invalid column type Integer at index: 0, name: v"},
      {"Invalid column type Real at index: 0, name: v", "Invalid column type Real at index: 0, name: v"},
      {"Invalid column type Null at index: 0, name: v", "Invalid column type Null at index: 0, name: v"},
      {"Invalid column type Blob at index: 0, name: v", "Invalid column type Blob at index: 0, name: v"},
      {"Invalid column type Text at index: 0, name: v", "Invalid UTF-8 text at index: 0, name: v"},
      {"Invalid column type Text at index: 0, name: v", "h\u00e9"},
  };
  for (const Row& row : rows) {
    auto has = st->step();
    ASSERT_TRUE(has.has_value() && *has);
    auto u = st->column_u64(0);
    EXPECT_EQ(u ? std::to_string(*u) : u.error().message, row.u64);
    auto t = st->column_text(0);
    EXPECT_EQ(t ? std::string(*t) : t.error().message, row.text);
  }
  EXPECT_FALSE(*st->step());
}

TEST_F(SqliteTest, BindingKeepsBytesAndRefusesHugeUnsigned) {
  Connection db = open_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(s TEXT, n INTEGER, o TEXT);").has_value());
  const std::string with_nul("a\0b", 3);
  auto ins = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(ins.has_value());
  ASSERT_TRUE(ins->bind_text(1, with_nul).has_value());
  ASSERT_TRUE(ins->bind_u64(2, std::numeric_limits<std::int64_t>::max()).has_value());
  ASSERT_TRUE(ins->bind_optional_text_ref(3, std::nullopt).has_value());
  ASSERT_TRUE(ins->run().has_value());
  ASSERT_TRUE(ins->reset().has_value());
  ASSERT_TRUE(ins->bind_text(1, "").has_value());
  auto huge = ins->bind_u64(2, std::uint64_t{1} << 63);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message, "out of range integral type conversion attempted");

  auto sel = db.prepare("SELECT s, n, o, length(s) FROM t WHERE s = ?1");
  ASSERT_TRUE(sel.has_value());
  ASSERT_TRUE(sel->bind_text(1, with_nul).has_value());
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(*sel->column_text(0), with_nul);
  EXPECT_EQ(*sel->column_u64(1), 9223372036854775807u);
  EXPECT_FALSE(sel->column_optional_text(2)->has_value());
  EXPECT_FALSE(*sel->step());
}

TEST_F(SqliteTest, ConstraintAndPrepareErrorsUseExtendedCodes) {
  Connection db = open_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(k TEXT NOT NULL UNIQUE);").has_value());
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES ('x');").has_value());
  auto ins = db.prepare("INSERT INTO t VALUES ('x')");
  ASSERT_TRUE(ins.has_value());
  auto r = ins->step();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "UNIQUE constraint failed: t.k");
  EXPECT_EQ(r.error().code, 2067);

  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error");
  EXPECT_FALSE(db.prepare("  -- nothing").has_value());
}

TEST_F(SqliteTest, HeldWriteLockFailsAfterBusyTimeout) {
  Connection a = open_db();
  Connection b = open_db();
  ASSERT_TRUE(a.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x);").has_value());
  ASSERT_TRUE(b.set_busy_timeout(200).has_value());
  ASSERT_TRUE(a.exec("BEGIN IMMEDIATE").has_value());
  EXPECT_TRUE(a.in_transaction());
  const auto start = std::chrono::steady_clock::now();
  auto r = b.exec("BEGIN IMMEDIATE");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "database is locked");
  EXPECT_EQ(r.error().code, SQLITE_BUSY);
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_FALSE(b.in_transaction());
  // A reader is not blocked by the writer under the write-ahead log.
  auto read = b.prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->step().has_value());
  ASSERT_TRUE(a.exec("COMMIT").has_value());
}

TEST(Utf8, Validation) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii text longer than eight bytes", true},
      {"\xc3\xa9", true},
      {"\xe2\x80\x94", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xc3", false},
      {"\xc3\x28", false},
      {"\xc0\xaf", false},              // overlong
      {"\xe0\x80\xaf", false},          // overlong
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xff", false},
      {"abcdefgh\x80", false},
      {"abcdefghijklmno\xe2\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace kelo::sqlite
