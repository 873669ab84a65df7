#pragma once
// Writing members with fixed keys. The keys of event records are constant ASCII names that need
// no escaping, so they are copied as they stand instead of going through the escaping step; the
// bytes are those of json_write_member_key.

#include <cstring>
#include <string>
#include <string_view>

#include "platform/json/write.hpp"

namespace kelo::events::detail {

// "," unless first, then "\"key\":"; sets the state to rest.
inline void member_key(json::JsonObjectWriter& w, std::string_view key) {
  char buf[64];
  std::size_t n = 0;
  if (w.state != json::JsonObjectWriter::State::First) buf[n++] = ',';
  w.state = json::JsonObjectWriter::State::Rest;
  if (key.size() + 4 > sizeof buf) {  // never for the record keys; kept correct anyway
    w.out->append(buf, n);
    json::write_string(*w.out, key);
    w.out->push_back(':');
    return;
  }
  buf[n++] = '"';
  std::memcpy(buf + n, key.data(), key.size());
  n += key.size();
  buf[n++] = '"';
  buf[n++] = ':';
  w.out->append(buf, n);
}

}  // namespace kelo::events::detail
