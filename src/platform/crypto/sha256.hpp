// SHA-256 fed incrementally, HMAC-SHA-256, lowercase hex and constant-time comparison over libcrypto.
//
// The digest algorithm is fetched from libcrypto once per process and each `Sha256` keeps one context,
// so hashing many small inputs costs no setup per call. libcrypto failing on these calls can only mean
// exhausted memory; that is treated like a failed allocation (the process stops with a message).
#pragma once

#include <array>
#include <initializer_list>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelo::crypto {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  // Feeds bytes; may be called any number of times.
  void update(std::string_view bytes);
  // Returns the digest of everything fed since construction or the last finish, and starts over.
  Digest finish();
  // The same, as 64 lowercase hexadecimal digits.
  std::string finish_hex();

 private:
  void* ctx_ = nullptr;  // EVP_MD_CTX
};

// One-shot digest of the concatenation of the parts, without building it.
Digest sha256(std::initializer_list<std::string_view> parts);
std::string sha256_hex(std::initializer_list<std::string_view> parts);

// HMAC-SHA-256 of `message` under `key`.
Digest hmac_sha256(std::string_view key, std::string_view message);

// Lowercase hexadecimal, two digits per byte in order.
std::string to_hex(const std::uint8_t* bytes, std::size_t size);
inline std::string to_hex(const Digest& digest) { return to_hex(digest.data(), digest.size()); }

// Compares in time that depends only on the lengths, never on where the bytes differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kelo::crypto
