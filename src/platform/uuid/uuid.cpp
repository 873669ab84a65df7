/*
 * Makes random version-4 UUIDs from the OS random source and writes any UUID as 36 lowercase
 * characters in 8-4-4-4-12 groups. to_string sizes a string of exactly 36 characters and has
 * write_to fill it in place.
 */
#include "platform/uuid/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kelo::uuid {

namespace {

[[noreturn]] void random_failed(int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  std::fprintf(stderr, "could not retrieve random bytes for uuid: %s (os error %d)\n", text, code);
  std::abort();
}

}  // namespace

Uuid Uuid::new_v4() {
  Bytes b;
  std::size_t got = 0;
  while (got < b.size()) {
    // getrandom may return fewer bytes than asked for, so the loop keeps filling from `got` until
    // all 16 are set; EINTR retries and any other error aborts.
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      random_failed(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  // Keeps the low nibble and sets the high nibble to 4, the version: a random 0xFF becomes 0x4F.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // Forces the top two bits to 10, the RFC 4122 variant: 0xFF becomes 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

bool Uuid::is_nil() const {
  for (auto x : bytes_) {
    if (x != 0) return false;
  }
  return true;
}

void Uuid::write_to(char* out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  int o = 0;
  for (int i = 0; i < 16; ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 gives groups of 4, 2, 2, 2 and 6 bytes, so 32 digits
    // and 4 hyphens make 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
    out[o++] = kHex[bytes_[i] >> 4];
    out[o++] = kHex[bytes_[i] & 0x0F];
  }
}

std::string Uuid::to_string() const {
  std::string s(36, '\0');
  write_to(s.data());
  return s;
}

}  // namespace kelo::uuid
