/*
 * Implements the hashing declarations over OpenSSL's EVP interface. One SHA-256 algorithm object
 * is fetched lazily and shared by all contexts. Each Sha256 owns one digest context, which finish
 * re-arms for the next message. The one-shot sha256 helper reuses a per-thread Sha256, so repeated
 * calls allocate no context. Every libcrypto failure ends the process through fatal instead of
 * returning an error.
 */
#include "platform/crypto/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kelo::crypto {

namespace {

// Names the failing call on stderr and aborts, so no caller ever receives a partial or garbage
// digest.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: libcrypto failed in %s\n", what);
  std::abort();
}

// The function-local static runs the fetch once, thread-safely, on first use. The object is never
// freed and stays valid for every context built from it.
EVP_MD* sha256_md() {
  static EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) fatal("EVP_MD_fetch");
    return fetched;
  }();
  return md;
}

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Sha256::Sha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) fatal("EVP_DigestInit_ex2");
  ctx_ = ctx;
}

// The moved-from object keeps a null context; EVP_MD_CTX_free accepts null, so destroying it does
// nothing.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

// The self-move check keeps the context from being freed and then taken.
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(as_ctx(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(ctx_)); }

void Sha256::update(std::string_view bytes) {
  // An empty view may carry a null data pointer, so nothing is passed to libcurl's counterpart
  // here for it.
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(as_ctx(ctx_), bytes.data(), bytes.size()) != 1) fatal("EVP_DigestUpdate");
}

Digest Sha256::finish() {
  Digest digest{};
  unsigned int size = 0;
  // Anything but 32 written bytes is treated as failure.
  if (EVP_DigestFinal_ex(as_ctx(ctx_), digest.data(), &size) != 1 || size != digest.size()) {
    fatal("EVP_DigestFinal_ex");
  }
  // A null type re-initialises with the algorithm already set, so the object can hash the next
  // message at once.
  if (EVP_DigestInit_ex2(as_ctx(ctx_), nullptr, nullptr) != 1) fatal("EVP_DigestInit_ex2");
  return digest;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

Digest sha256(std::initializer_list<std::string_view> parts) {
  // Each thread gets its own hasher on its first call; finish leaves it reset for the next call.
  thread_local Sha256 hasher;
  for (std::string_view part : parts) hasher.update(part);
  return hasher.finish();
}

std::string sha256_hex(std::initializer_list<std::string_view> parts) { return to_hex(sha256(parts)); }

Digest hmac_sha256(std::string_view key, std::string_view message) {
  Digest digest{};
  unsigned int size = 0;
  // An empty key or message may have a null data pointer, so HMAC gets this one-byte address with
  // length 0 instead.
  static const unsigned char empty = 0;
  const auto* key_bytes = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
  const auto* msg_bytes = message.empty() ? &empty : reinterpret_cast<const unsigned char*>(message.data());
  if (HMAC(sha256_md(), key_bytes, static_cast<int>(key.size()), msg_bytes, message.size(), digest.data(),
           &size) == nullptr ||
      size != digest.size()) {
    fatal("HMAC");
  }
  return digest;
}

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first, then low: 0xA7 becomes "a7".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty strings are equal without calling CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kelo::crypto
