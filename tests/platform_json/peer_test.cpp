// The reader and both writers against Python's json module on generated values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"

namespace kelo::json {
namespace {

// Builds a command from the Python interpreter path and test directory given as compile-time
// macros, runs json_peer.py with args, and returns std::system's status; callers treat 0 as
// success.
int run(const std::string& args) {
  std::string cmd = std::string(KELO_PYTHON) + " " + KELO_TEST_DIR + "/json_peer.py " + args;
  return std::system(cmd.c_str());
}

TEST(PythonPeer, ParseAndWriteGeneratedValues) {
  const std::string dir = testing::TempDir();
  const std::string cases = dir + "json_peer_cases.txt", compact = dir + "json_peer_compact.txt",
                    pretty = dir + "json_peer_pretty.txt";
  // The script writes the generated cases to the cases file, and the loop below parses each line
  // as one JSON text; 4000 is the count checked after the loop.
  ASSERT_EQ(run("generate 20251215 4000 " + cases), 0);
  std::ifstream in(cases);
  std::ofstream out_compact(compact), out_pretty(pretty);
  std::string line;
  int n = 0;
  // The 100000 cap only bounds the loop if the file runs longer than expected.
  while (std::getline(in, line) && n < 100000) {
    auto v = parse(line);
    ASSERT_TRUE(v) << line << ": " << v.error().to_string();
    if (n) {
      out_compact << '\n';
      // The explicit length 3 is needed because a string built from a plain literal would stop at
      // the NUL; pretty documents span several lines, so a bare newline could not separate them.
      out_pretty << std::string("\n\0\n", 3);
    }
    out_compact << to_compact(*v);
    out_pretty << to_pretty(*v);
    ++n;
  }
  EXPECT_EQ(n, 4000);
  // Both streams are closed so their contents are flushed before the script reads the files.
  out_compact.close();
  out_pretty.close();
  EXPECT_EQ(run("check " + cases + " " + compact + " " + pretty), 0);
}

}  // namespace
}  // namespace kelo::json

namespace kelo::json {
namespace {

// Decodes pairs of lowercase hex digits, so "7b" gives 7*16+11 = 123; a trailing odd digit is
// dropped.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out.push_back(static_cast<char>(nib(hex[i]) * 16 + nib(hex[i + 1])));
  }
  return out;
}

// Randomly broken texts: the reader accepts exactly what Python's json accepts (leaving aside
// what Python is more lenient about), and skipping agrees with parsing on well-formedness.
TEST(PythonPeer, AcceptsAndRejectsLikePython) {
  // The process id keeps this file apart from those of other test processes sharing the temp
  // directory.
  const std::string cases = testing::TempDir() + std::to_string(::getpid()) + "-json_peer_mutated.txt";
  ASSERT_EQ(run("mutate 4242 6000 " + cases), 0);
  std::ifstream in(cases);
  std::string line;
  int n = 0, mismatches = 0;
  while (std::getline(in, line) && n < 100000) {
    ++n;
    ASSERT_GE(line.size(), 2u);
    // Each line is a tag byte, one separator byte and then the hex text; tag A means Python
    // accepted the text.
    bool python_accepts = line[0] == 'A';
    std::string text = from_hex(std::string_view(line).substr(2));
    auto v = parse(text);
    if (v.has_value() != python_accepts) {
      // Only the first five disagreements are reported, and the total is checked after the loop.
      if (++mismatches <= 5)
        ADD_FAILURE() << "python " << (python_accepts ? "accepts" : "rejects") << " " << testing::PrintToString(text)
                      << (v ? "" : ": " + v.error().to_string());
    }
    if (v) {
      Reader r(text);
      EXPECT_TRUE(r.skip_value() && r.end()) << testing::PrintToString(text);
    }
  }
  EXPECT_EQ(n, 6000);
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace kelo::json
