/*
 * Tests the file-write contract: deny glob patterns and allowed directories are compiled against a
 * temporary project root, and a path is then judged allowed, requiring approval, or denied, with a
 * reason that ends in the path. One table covers glob syntax, case, directory prefixes, upward
 * steps and symlinks that lead into or out of an allowed directory. Another checks that paths a
 * command only names are judged against the project's governance and not against the write lists.
 * Smaller tests pin the JSON form of the records, the regex text a glob becomes, and path
 * normalization.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/json/write.hpp"
#include "vuve/contracts.hpp"

namespace kelo::vuve {
namespace {

namespace fs = std::filesystem;
using Kind = FileWriteCheck::Kind;
using List = std::vector<std::string>;

class ContractTest : public ::testing::Test {
 protected:
  // The two links let the table check that symlinks are followed: out/esc leaves the root for
  // /etc, and mem leads back into memory.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kelo-contract-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "memory");
    fs::create_directories(root_ / "out");
    fs::create_symlink("/etc", root_ / "out" / "esc");
    fs::create_symlink(root_ / "memory", root_ / "mem");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Compiles a fresh contract for each call, with relative entries resolved against root_.
  FileWriteCheck check(List dirs, List deny, const std::string& path) {
    const auto c = CompiledFileWriteContract::compile(FileWriteContract{std::move(dirs), std::move(deny)}, root_.string());
    return check_file_write(c, path);
  }
  fs::path root_;
};

TEST_F(ContractTest, Table) {
  struct Row {
    List dirs, deny;
    std::string path;
    Kind kind;
    std::string reason_prefix;  // reason = prefix + path
  };
  const std::string denied = "File write denied by pattern: ";
  const std::string none = "No allowed_dirs configured, file write requires approval: ";
  const std::string outside = "File write outside allowed directories: ";
  // Deny patterns are checked first and win even under "/". The rows show a pattern denying a
  // nested or absolute path, case-sensitive matching, ? also matching a slash, * matching the
  // empty path, and brackets and backslashes taken literally. Directory entries match whole
  // components only, so /tmpx is outside /tmp. With no allowed_dirs at all, a path that no pattern
  // denies needs approval.
  const std::vector<Row> rows = {
      {{}, {"*.env"}, "config/prod.env", Kind::Denied, denied},
      {{}, {"*.env"}, ".env", Kind::Denied, denied},
      {{}, {"*.env"}, "/a/b/x.env", Kind::Denied, denied},
      {{"/"}, {"*.env"}, "x.ENV", Kind::Allowed, ""},
      {{"/"}, {"*.env"}, "x.env.bak", Kind::Allowed, ""},
      {{}, {"secret?.txt"}, "secret1.txt", Kind::Denied, denied},
      {{}, {"secret?.txt"}, "secret/.txt", Kind::Denied, denied},
      {{}, {"secret?.txt"}, "secret\xC3\xA9.txt", Kind::Denied, denied},  // ? is one character
      {{"/"}, {"secret?.txt"}, "secret.txt", Kind::Allowed, ""},
      {{"/"}, {"secret?.txt"}, "secret12.txt", Kind::Allowed, ""},
      {{"/"}, {"[ab].txt"}, "[ab].txt", Kind::Denied, denied},
      {{"/"}, {"[ab].txt"}, "a.txt", Kind::Allowed, ""},
      {{"/"}, {"a\\*"}, "a\\x", Kind::Denied, denied},
      {{"/"}, {"a\\*"}, "ax", Kind::Allowed, ""},
      {{"/"}, {"*"}, "", Kind::Denied, denied},
      {{"/tmp/"}, {"*.key"}, "/tmp/id.key", Kind::Denied, denied},
      {{}, {"*.key"}, "notes.md", Kind::RequiresApproval, none},
      {{"/tmp/"}, {}, "/tmp/a.txt", Kind::Allowed, ""},
      {{"/tmp/"}, {}, "/tmpx/a.txt", Kind::RequiresApproval, outside},
      {{"/tmp/"}, {}, "/tmp/../etc/hosts", Kind::RequiresApproval, outside},
      {{"/tmp"}, {}, "/tmpx/a.txt", Kind::RequiresApproval, outside},
      {{"./memory/"}, {}, "./memory/a.md", Kind::Allowed, ""},
      {{"./memory/"}, {}, "memory/a.md", Kind::Allowed, ""},
      {{"./memory/"}, {}, "./Memory/a.md", Kind::RequiresApproval, outside},
      {{"./memory"}, {}, "./memory_evil/x", Kind::RequiresApproval, outside},
      {{"./memory"}, {}, "mem/a.md", Kind::Allowed, ""},          // a link into the allowed directory
      {{"./out"}, {}, "out/esc/passwd", Kind::RequiresApproval, outside},  // a link out of it
      {{"./out"}, {}, "out/.../x", Kind::Allowed, ""},
      {{"./out"}, {}, "out/a..b/x", Kind::Allowed, ""},
      {{"./out"}, {}, "out/x\\..\\..\\y", Kind::RequiresApproval, outside},
      // The empty entry covers every path without an upward step; deny patterns still win.
      {{""}, {}, "anything.txt", Kind::Allowed, ""},
      {{""}, {}, "a/b/c.txt", Kind::Allowed, ""},
      {{""}, {}, "/var/tmp/x", Kind::Allowed, ""},
      {{"./out", ""}, {}, "elsewhere/x", Kind::Allowed, ""},
      {{""}, {}, "a/../b.txt", Kind::RequiresApproval, outside},
      {{""}, {}, "../b.txt", Kind::RequiresApproval, outside},
      {{""}, {"*.env"}, "x.env", Kind::Denied, denied},
  };
  for (const auto& row : rows) {
    const auto got = check(row.dirs, row.deny, row.path);
    // Allowed results carry an empty reason. Every other kind's reason is its row prefix followed
    // by the path exactly as given.
    const std::string reason = row.kind == Kind::Allowed ? "" : row.reason_prefix + row.path;
    EXPECT_EQ(got, (FileWriteCheck{row.kind, reason})) << "path: " << row.path << " got reason: " << got.reason;
  }
  // A deny pattern that cannot compile is dropped; the next one still denies.
  std::string huge;
  // A 100000-character pattern of repeated "*a". The size check below expects it to fail
  // compilation and be dropped, leaving only *.env.
  for (int i = 0; i < 50000; ++i) huge += "*a";
  EXPECT_EQ(glob_list_to_regexes({huge, "*.env"}).size(), 1u);
  EXPECT_EQ(check({"/"}, {huge, "*.env"}, "x.env").kind, Kind::Denied);
}

// A path a command only names is judged by the governance alone: the contract's deny patterns
// and allowed_dirs are for writes.
TEST_F(ContractTest, NamesAreJudgedByTheGovernanceOnly) {
  // The contract's lists must not apply here: *.key and *.yml would deny, yet notes/secret.key is
  // allowed and project.yml asks only as governance.
  const auto c = CompiledFileWriteContract::compile(FileWriteContract{{"./out"}, {"*.key", "*.yml"}}, root_.string());
  struct Row {
    std::string path;
    bool tree;
    bool unanchored;
    Kind kind;
  };
  const Row rows[] = {
      {"project.yml", false, false, Kind::RequiresApproval},
      {".kelo/events.db", false, false, Kind::RequiresApproval},
      {".venv/bin/kelo", false, false, Kind::RequiresApproval},
      {".", true, false, Kind::RequiresApproval},
      {".", false, false, Kind::Allowed},
      {"notes/secret.key", false, false, Kind::Allowed},
      {"/etc/hosts", false, false, Kind::Allowed},
      {"../project.yml", false, false, Kind::Allowed},
      {"../project.yml", false, true, Kind::RequiresApproval},  // from an unknown directory
      {"sub/tools/x.py", false, true, Kind::RequiresApproval},
      {"sub/x.py", false, true, Kind::Allowed},
  };
  for (const Row& r : rows) {
    // tree marks the path as a whole tree, so "." as a tree reaches the governance in the root
    // while "." alone does not. unanchored means the path's base directory is unknown:
    // ../project.yml and sub/tools/x.py then ask, while sub/x.py does not.
    const FileWriteCheck got = check_project_name(c, r.path, r.tree, r.unanchored);
    EXPECT_EQ(got.kind, r.kind) << r.path << " " << got.reason;
    if (r.kind == Kind::RequiresApproval) {
      EXPECT_EQ(got.reason, "Command names the project's governance, approval required: " + r.path);
    }
  }
}

TEST(ContractJson, RecordsAndGlobText) {
  // An empty contract still writes both keys as empty arrays, and entries keep their order.
  EXPECT_EQ(json::to_compact(to_json(FileWriteContract{})), R"({"allowed_dirs":[],"deny_patterns":[]})");
  EXPECT_EQ(json::to_compact(to_json(FileWriteContract{{"/tmp/", "./m"}, {"*.env"}})),
            R"({"allowed_dirs":["/tmp/","./m"],"deny_patterns":["*.env"]})");
  EXPECT_EQ(json::to_compact(to_json(RateLimitConfig{})),
            R"({"shell_commands_per_minute":0,"web_requests_per_minute":0})");
  // The backslash becomes an escaped literal backslash, * becomes .*, ? becomes ., and the dot and
  // #&-~ are escaped. The whole regex is anchored at both ends.
  EXPECT_EQ(file_glob_to_regex_text("a\\*.?#&-~"), "^a\\\\.*\\..\\#\\&\\-\\~$");
}

TEST(NormalizePath, Forms) {
  // Relative paths are joined to the root, and "." and repeated or trailing slashes are dropped.
  // Absolute paths ignore the root, and ".." collapses lexically, since the root need not exist.
  EXPECT_EQ(normalize_project_path("/nonexistent-root", "a/./b//c/"), "/nonexistent-root/a/b/c");
  EXPECT_EQ(normalize_project_path("/nonexistent-root", "/x/y/../z"), "/x/z");
  EXPECT_TRUE(path_within("/", "/etc"));
  EXPECT_TRUE(path_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_within("/a/b", "/a/b/c"));
  // Containment compares whole components, so /a/bc is not inside /a/b.
  EXPECT_FALSE(path_within("/a/b", "/a/bc"));
}

}  // namespace
}  // namespace kelo::vuve
