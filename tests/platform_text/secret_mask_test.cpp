#include "platform/text/secret_mask.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelo::text {
namespace {

// The plain replacement a masker must agree with: every occurrence of every value found by
// repeated search, occurrences that overlap merged (those that merely touch stay apart).
std::string naive_mask(const std::string& text, const std::vector<std::string>& values) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  for (const std::string& v : values)
    for (std::size_t at = text.find(v); at != std::string::npos; at = text.find(v, at + 1))
      found.emplace_back(at, at + v.size());
  std::sort(found.begin(), found.end());
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (const auto& f : found) {
    if (!runs.empty() && f.first < runs.back().second)
      runs.back().second = std::max(runs.back().second, f.second);
    else
      runs.push_back(f);
  }
  std::string out;
  std::size_t copied = 0;
  for (const auto& [start, end] : runs) {
    out += text.substr(copied, start - copied) + "***";
    copied = end;
  }
  return out + text.substr(copied);
}

TEST(SecretMasker, MasksEachFormOfEachValue) {
  const std::vector<std::string> values = {"sk-live-0123456789", "hunter22", "p\"ss\\wd\n!", "s\xc3\xa9same!",
                                           "short", ""};
  SecretMasker m(values);
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"nothing here", "nothing here"},
      {"OPENAI_API_KEY=sk-live-0123456789\n", "OPENAI_API_KEY=***\n"},
      {"hunter22hunter22 and hunter22", "****** and ***"},
      {"pre sk-live-0123456789", "pre ***"},
      // The writer's JSON form and the ASCII-only form of values with escapable characters.
      {R"({"v":"p\"ss\\wd\n!"})", R"({"v":"***"})"},
      {"raw p\"ss\\wd\n! too", "raw *** too"},
      {R"({"v":"s\u00e9same!"})", R"({"v":"***"})"},
      {"s\xc3\xa9same!", "***"},
      // Shorter than six bytes: never masked.
      {"short and shorter", "short and shorter"},
      // A prefix of a value is not the value.
      {"sk-live-012345678 hunter2", "sk-live-012345678 hunter2"},
  };
  for (const Case& c : cases) {
    std::string s = c.text;
    EXPECT_EQ(m.mask(s), c.text != c.expected) << c.text;
    EXPECT_EQ(s, c.expected) << c.text;
    EXPECT_EQ(m.masked(c.text), c.expected);
    EXPECT_EQ(m.contains(c.text), c.text != c.expected) << c.text;
  }
}

TEST(SecretMasker, OverlappingValuesBecomeOneMask) {
  // A later, longer value that begins before earlier occurrences swallows them.
  SecretMasker m(std::vector<std::string>{"cdefgh", "abcdefghijkl", "ijklmnop"});
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"xxabcdefghijklmnopyy", "xx***yy"},
      {"cdefgh-cdefghij", "***-***ij"},
      {"ijklmnop", "***"},
  };
  for (const Case& c : cases) EXPECT_EQ(m.masked(c.text), c.expected) << c.text;
}

TEST(SecretMasker, AgreesWithRepeatedSearchOnMixedTexts) {
  const std::vector<std::string> values = {"aabbaa", "abab-ab", "bbaabb", "aaaaaa"};
  SecretMasker m(values);
  // Texts over the values' own bytes, where the automaton's failure links are exercised hardest.
  const std::string alphabet = "ab-";
  std::uint32_t seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = 6 + (seed >> 16) % 40;
    for (std::size_t i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      text += alphabet[(seed >> 16) % alphabet.size()];
    }
    ASSERT_EQ(m.masked(text), naive_mask(text, values)) << text;
  }
}

TEST(SecretMasker, LongValueOfManyDistinctBytes) {
  // A key or certificate of 64 KiB over all printable ASCII and some accented letters, and a value
  // that overlaps its end.
  std::string value;
  std::uint32_t seed = 7;
  while (value.size() < 65536) {
    seed = seed * 1103515245u + 12345u;
    const std::uint32_t r = (seed >> 16) % 100;
    value += r < 95 ? std::string(1, static_cast<char>(0x20 + r)) : std::string("\xc3\xa9");
  }
  const std::string tail = value.substr(value.size() - 10) + "ZZZZZZ";
  const std::vector<std::string> values = {value, tail};
  SecretMasker m(values);
  std::string json;  // as a JSON writer puts it in a string
  for (char c : value) {
    if (c == '"' || c == '\\') json += '\\';
    json += c;
  }
  std::string altered = value;
  altered[altered.size() / 2] = '\x01';
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"a " + value + " b", "a *** b"},
      {"{\"k\":\"" + json + "\"}", "{\"k\":\"***\"}"},
      {value + value, "******"},  // occurrences that only touch stay apart
      {value + "ZZZZZZ!", "***!"},  // one run where they overlap
      {altered, altered},
      {value.substr(1), value.substr(1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m.masked(c.text), c.expected) << c.text.size();
    EXPECT_EQ(m.contains(c.text), c.text != c.expected) << c.text.size();
  }
  for (const std::string& text : {cases[0].text, cases[2].text, cases[3].text, altered})
    EXPECT_EQ(m.masked(text), naive_mask(text, values));
}

TEST(SecretMasker, EachLineOfAValueOfSeveralLines) {
  const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\r\nb3BlbnNzaC1rZXktdjEAAAAA\n  tiny \n"
                          "  QyNTUxOQAAACD9vXk  \n-----END OPENSSH PRIVATE KEY-----\n";
  SecretMasker m(std::vector<std::string>{pem});
  struct Case {
    std::string text, expected;
  } cases[] = {
      {pem, "***"},
      {"line 2: b3BlbnNzaC1rZXktdjEAAAAA.", "line 2: ***."},
      {"QyNTUxOQAAACD9vXk", "***"},  // the blanks around a line are not part of it
      {"{\"l\":\"-----END OPENSSH PRIVATE KEY-----\"}", "{\"l\":\"***\"}"},
      {"a tiny line stays", "a tiny line stays"},  // shorter than six bytes
      {"b3BlbnNzaC1rZXktdjEAAAA", "b3BlbnNzaC1rZXktdjEAAAA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m.masked(c.text), c.expected) << c.text;
    EXPECT_EQ(m.contains(c.text), c.text != c.expected) << c.text;
  }
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    for (std::size_t k = 0; k < 3; ++k)
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// The base64 of a text that holds the value, at each of the three byte alignments and with bytes
// or none after it: the digits that carry any bit of the value are masked, the others kept.
TEST(SecretMasker, Base64OfAValueAtEachAlignment) {
  const std::string token = "hf_Tok3nValue-0042";
  SecretMasker m(std::vector<std::string>{token});
  for (const std::string before : {"", "u", "us", "user:", "ab\xff"}) {
    for (const std::string after : {"", "!", "!!", " and more"}) {
      const std::string encoded = base64(before + token + after);
      const std::size_t lo = 8 * before.size() / 6, hi = (8 * (before.size() + token.size()) + 5) / 6;
      const std::string expected = encoded.substr(0, lo) + "***" + encoded.substr(hi);
      for (const std::string prefix : {"Authorization: Basic ", "{\"auth\":\"", "AB", "x"}) {
        const std::string text = prefix + encoded + "\"";
        // Digits glued before the text ("AB", "x") shift where its groups of four begin.
        EXPECT_EQ(m.masked(text), prefix + expected + "\"") << before << "|" << after << "|" << prefix;
        EXPECT_TRUE(m.contains(text));
      }
    }
  }
  // A value cut short, or one byte changed, is not the value.
  for (const std::string& other : {token.substr(0, token.size() - 1), std::string("user:hf_Tok3nValue-0043")}) {
    const std::string text = "Basic " + base64(other);
    EXPECT_EQ(m.masked(text), text) << other;
    EXPECT_FALSE(m.contains(text)) << other;
  }
}

TEST(SecretMasker, PercentEncodedFormsOfAValue) {
  SecretMasker m(std::vector<std::string>{"p@ss/w0rd+x9"});
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"postgres://app:p%40ss%2Fw0rd%2Bx9@db/app", "postgres://app:***@db/app"},
      {"pw=p%40ss%2fw0rd%2bx9&next=1", "pw=***&next=1"},
      {"p%40ss/w0rd%2Bx9", "***"},        // an encoder that keeps `/`
      {"%70%40ss%2Fw0rd%2Bx9%", "***%"},  // every byte escaped, then a `%` that escapes nothing
      {"p%40ss%2Fw0rd%2Bx", "p%40ss%2Fw0rd%2Bx"},
      {"100% sure, %zz", "100% sure, %zz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m.masked(c.text), c.expected) << c.text;
    EXPECT_EQ(m.contains(c.text), c.text != c.expected) << c.text;
  }
}

TEST(SecretMasker, EmptyMaskerChangesNothing) {
  SecretMasker none;
  SecretMasker short_only(std::vector<std::string>{"abc", "12345"});
  for (const SecretMasker* m : {&none, &short_only}) {
    EXPECT_TRUE(m->empty());
    std::string s = "abc 12345";
    EXPECT_FALSE(m->mask(s));
    EXPECT_EQ(s, "abc 12345");
  }
}

TEST(SecretRegistry, AddsValuesAndKeepsEarlierOnes) {
  const std::string first = "registry-first-value", second = "registry-second-value";
  auto before = registered_secrets();
  EXPECT_FALSE(before->contains(first));
  register_secrets(std::vector<std::string>{first, "tiny"});
  register_secrets(std::vector<std::string>{second});
  EXPECT_EQ(masked_secrets(first + " " + second + " tiny"), "*** *** tiny");
  std::string s = "x" + first;
  EXPECT_TRUE(mask_secrets(s));
  EXPECT_EQ(s, "x***");
  // A snapshot taken earlier stays as it was.
  EXPECT_FALSE(before->contains(first));
}

}  // namespace
}  // namespace kelo::text
