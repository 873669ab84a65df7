/*
 * Checks the text helpers against fixed case tables and two outside references. UTF-8 validation,
 * lossy decoding, truncation and counting, Unicode-aware trimming and the debug quoting form each
 * run over a table of inputs and expected outputs. Lossy decoding is also compared byte for byte
 * with a Python interpreter on random input. The committed Unicode tables are compared with a
 * fresh run of their generator script. The Python-backed tests need the KELO_PYTHON and
 * KELO_TEST_DIR macros from the build, and name their scratch files in the test temp directory
 * after the process id.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"

namespace kelo::text {
namespace {

// Each case pairs the input bytes with the offset where the first invalid sequence begins, or
// nullopt when every byte is valid. So "ok\xe2\x82" reports 2 rather than 4, and a lead byte cut
// off by the end of input reports its own offset (8 for the nine-byte case).
TEST(Utf8, Validation) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> bad;
  } cases[] = {
      {"", std::nullopt},
      {"plain ascii text that is longer than eight", std::nullopt},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", std::nullopt},  // U+FFFF, U+10FFFF
      {"abc\x80", 3},
      {"\xc0\xaf", 0},                 // overlong
      {"\xe0\x80\xaf", 0},             // overlong
      {"a\xed\xa0\x80", 1},            // surrogate
      {"\xf4\x90\x80\x80", 0},         // above U+10FFFF
      {"xxxxxxxx\xc3", 8},             // truncated at end
      {"\xf5", 0},
      {"ok\xe2\x82", 2},
  };
  // PrintToString escapes the raw bytes, so a failing case shows up readably in the message.
  for (const auto& c : cases) EXPECT_EQ(first_invalid_utf8(c.bytes), c.bad) << testing::PrintToString(c.bytes);
}

// Each ill-formed stretch becomes one U+FFFD per maximal subpart. A well-begun but truncated
// prefix such as F1 80 80 collapses to one replacement, while each byte that can neither continue
// nor start a sequence gets its own. So the surrogate ED A0 80 yields three and the overlong C0 80
// yields two.
TEST(Utf8, LossyUsesMaximalSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xf1\x80\x80\xe1\x80\xc2" "b\x80" "c\x80\xbf" "d",
       "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xf0\x9f\x98", "\uFFFD"},
      {"\xc0\x80", "\uFFFD\uFFFD"},
      {"fine \xc3\xa9", "fine \xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
}

// Python's "replace" error handler substitutes maximal subparts too: compare on random bytes.
TEST(Utf8, LossyAgreesWithPython) {
  // A fixed seed regenerates the same 3000 inputs on every run, so the input index printed on
  // failure stays meaningful.
  std::mt19937 rng(12345);
  // Drawing from this small pool rather than from all 256 byte values makes ill-formed and partial
  // sequences frequent even in strings of at most eight bytes.
  const unsigned char pool[] = {'a', 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0,
                                0xe1, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  std::vector<std::string> inputs;
  // The process id keeps concurrent runs from sharing one input file.
  std::string path = testing::TempDir() + std::to_string(::getpid()) + "-lossy_inputs.txt";
  {
    // The stream is closed at the end of this block, so every line is flushed before Python opens
    // the file.
    std::ofstream f(path);
    for (int n = 0; n < 3000; ++n) {
      std::string s;
      // Lengths run from 0 to 8, so empty lines occur too; they map to empty hex on both sides.
      int len = static_cast<int>(rng() % 9);
      for (int k = 0; k < len; ++k) s.push_back(static_cast<char>(pool[rng() % sizeof pool]));
      inputs.push_back(s);
      // Writing hex keeps arbitrary bytes in a text file that Python can read line by line with
      // bytes.fromhex.
      for (unsigned char b : s) f << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
      f << '\n';
    }
  }
  // Python decodes each line with the 'replace' handler and prints the re-encoded UTF-8 as hex. It
  // prints one line per input in file order, so output line i pairs with inputs[i].
  std::string cmd = std::string(KELO_PYTHON) +
                    " -c \"import sys\nfor l in open(sys.argv[1]):\n"
                    " print(bytes.fromhex(l.strip()).decode('utf-8','replace').encode().hex())\" " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // An eight-byte input can grow to at most eight three-byte U+FFFD, which is 48 hex digits plus a
  // newline, well inside 256.
  char line[256];
  std::size_t i = 0;
  // The loop ends at whichever runs out first; the count check after the loop catches Python
  // printing too few lines.
  while (i < inputs.size() && std::fgets(line, sizeof line, p)) {
    std::string expected_hex(line);
    while (!expected_hex.empty() && expected_hex.back() == '\n') expected_hex.pop_back();
    std::string got = from_utf8_lossy(inputs[i]), got_hex;
    for (unsigned char b : got) {
      got_hex.push_back("0123456789abcdef"[b >> 4]);
      got_hex.push_back("0123456789abcdef"[b & 15]);
    }
    ASSERT_EQ(got_hex, expected_hex) << "input #" << i;
    ++i;
  }
  // A nonzero status means the interpreter or the script itself failed.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(i, inputs.size());
}

// The byte offsets in s are a at 0, é at 1, € at 3 and 😀 at 6. truncate_utf8 keeps the longest
// whole-character prefix within max bytes, so max 5 keeps 3 bytes, because € would end at byte 6.
TEST(Utf8, CutsAndCounts) {
  std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a é € 😀 : 1+2+3+4 bytes
  struct Case {
    std::size_t max;
    std::size_t len;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {99, 10}};
  for (const auto& c : cases) EXPECT_EQ(truncate_utf8(s, c.max).size(), c.len) << c.max;
  EXPECT_EQ(char_count(s), 4u);
  EXPECT_EQ(char_count(""), 0u);
  // decode_utf8 reads the character that starts at pos and advances pos past it, here from 1 to 3.
  std::size_t pos = 1;
  EXPECT_EQ(decode_utf8(s, pos), U'\u00e9');
  EXPECT_EQ(pos, 3u);
  std::string enc;
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) append_utf8(enc, c);
  EXPECT_EQ(enc, s);
}

// Trimming removes Unicode White_Space at both ends, including no-break, ideographic and
// line-separator spaces. Format characters and bytes that are not valid UTF-8 stop the trim and
// are left in place.
TEST(Whitespace, TrimUnicode) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  x  ", "x"},
      {"\t\n\v\f\r x y \r\n", "x y"},
      {"\u00a0\u3000x\u2028\u205f\u0085", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not White_Space
      {"\u2000\u200a", ""},
      {"", ""},
      {"\xc3", "\xc3"},
      {"x\x80", "x\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << testing::PrintToString(c.in);
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
}

TEST(Quote, DebugForm) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"x", R"("x")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"it's /", R"("it's /")"},
      {"é€😀", "\"é€😀\""},
      {"\u00a0\u00ad\u200b\u2028", R"("\u{a0}\u{ad}\u{200b}\u{2028}")"},
      {"e\u0301", R"("e\u{301}")"},
      {"\ue000\U000e0001", R"("\u{e000}\u{e0001}")"},
      {"\u0378", R"("\u{378}")"},  // unassigned
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace kelo::text

namespace kelo::text {
namespace {

// The committed tables are what the generator makes from this Python's Unicode database.
TEST(UnicodeTables, MatchGenerator) {
  const std::string src = std::string(KELO_TEST_DIR) + "/../../src/platform/text/";
  // Named for this process: suites of other checkouts may regenerate at the same time.
  const std::string out = testing::TempDir() + "unicode_tables_regenerated." + std::to_string(::getpid()) + ".cpp";
  // The generator writes its table source to stdout, which is redirected into the scratch file.
  std::string cmd = std::string(KELO_PYTHON) + " " + src + "gen_unicode_tables.py > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto slurp = [](const std::string& path) {
    std::ifstream f(path);
    // A file that cannot be opened reads as an empty string, which is why the committed copy is
    // asserted non-empty.
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };
  std::string committed = slurp(src + "unicode_tables.cpp");
  ASSERT_FALSE(committed.empty());
  const std::string regenerated = slurp(out);
  // The scratch file is deleted before the comparison, so it does not linger when the comparison
  // fails.
  std::remove(out.c_str());
  // Comparing with == inside EXPECT_TRUE prints only the hint on mismatch rather than both whole
  // files.
  EXPECT_TRUE(committed == regenerated) << "regenerate src/platform/text/unicode_tables.cpp";
}

}  // namespace
}  // namespace kelo::text
