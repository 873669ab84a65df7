/*
 * Computes a stream's linking hash by passing the three texts, in this order, to the SHA-256 hex
 * helper.
 */
#include "events/store/event_hash.hpp"

#include "platform/crypto/sha256.hpp"

namespace kelo::events {

std::string event_hash(std::string_view event_id, std::string_view json, std::string_view prev_hash) {
  return crypto::sha256_hex({event_id, json, prev_hash});
}

}  // namespace kelo::events
