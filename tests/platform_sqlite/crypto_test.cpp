#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/sha256.hpp"

namespace kelo::crypto {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex({c.input}), c.hex) << c.input.size();
    Sha256 h;
    h.update(c.input);
    EXPECT_EQ(h.finish_hex(), c.hex);
  }
}

TEST(Sha256, IncrementalEqualsWholeAndContextRestarts) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  Sha256 h;
  for (std::size_t i = 0; i < text.size(); i += 5) h.update(std::string_view(text).substr(i, 5));
  const std::string first = h.finish_hex();
  EXPECT_EQ(first, "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
  EXPECT_EQ(sha256_hex({"The quick ", "", "brown fox jumps over the lazy dog"}), first);
  // After finish the same object hashes from scratch.
  h.update("abc");
  EXPECT_EQ(h.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key, message;
    const char* hex;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(hmac_sha256(c.key, c.message)), c.hex) << c.message;
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},          {"abc", "abc", true},     {"abc", "abd", false}, {"abc", "bbc", false},
      {"abc", "ab", false},    {"", "a", false},         {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string(64, 'f'), std::string(64, 'f'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(Hex, LowercaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes, 4), "000fa0ff");
  EXPECT_EQ(to_hex(bytes, 0), "");
}

}  // namespace
}  // namespace kelo::crypto
