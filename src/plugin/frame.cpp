// Decoding of inbound lines straight from the text, so that a repeated member is seen (a parsed
// Value would keep only the last one).
#include "plugin/transport.hpp"

#include "platform/json/reader.hpp"

namespace kelo::plugin {

namespace {

using json::Reader;

// Any failure makes the line undecodable; the reason is never shown.
struct Bad {};
template <class T>
using R = std::expected<T, Bad>;

// Turns a reader result into R and drops the reader's error, so a failure at any depth gives the
// same undecodable outcome; a void result becomes an empty success, any other is moved out.
template <class T>
R<T> ok_or_bad(json::Result<T> r) {
  if (!r) return std::unexpected(Bad{});
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// True when a null was consumed here; false leaves the reader at the value still to be read.
R<bool> null_here(Reader& rd) { return ok_or_bad(rd.read_null_if_present()); }

// null or absent gives none; false when the value does not read.
bool optional_value(Reader& rd, std::optional<json::Value>& out) {
  auto n = rd.read_null_if_present();
  if (!n) return false;
  // A null member leaves `out` empty, so an explicit null reads the same as an absent member.
  if (*n) return true;
  auto v = rd.read_value();
  if (!v) return false;
  out.emplace(std::move(*v));
  return true;
}

// Walks an object whose '{' comes next: `member(key)` reads each value; unknown keys are skipped.
template <class F>
R<void> each_member(Reader& rd, F&& member) {
  // bump consumes the '{' the caller peeked; enter can refuse, and that fails the whole object.
  rd.bump();
  if (!rd.enter()) return std::unexpected(Bad{});
  bool first = true;
  for (;;) {
    // The key comes back as an optional that is empty once the object closes, which ends the loop.
    auto key = ok_or_bad(rd.read_owned_key(first));
    if (!key) return std::unexpected(Bad{});
    if (!*key) break;
    if (!ok_or_bad(rd.parse_colon())) return std::unexpected(Bad{});
    // A callback returning false (a repeated known key, a value of the wrong kind) fails the whole
    // object.
    if (!member(**key)) return std::unexpected(Bad{});
  }
  rd.leave();
  return ok_or_bad(rd.end_map());
}

// Walks an array whose '[' comes next: `element(index)` reads each element; more than `max`
// elements, or fewer than `min`, fail.
template <class F>
R<void> each_element(Reader& rd, std::size_t min, std::size_t max, F&& element) {
  rd.bump();
  if (!rd.enter()) return std::unexpected(Bad{});
  bool first = true;
  std::size_t n = 0;
  for (;;) {
    auto more = ok_or_bad(rd.next_element(first));
    if (!more) return std::unexpected(Bad{});
    if (!*more) break;
    // The count is checked before the element is read: with a max of 4, a fifth element fails
    // unread. `element` gets the zero-based index.
    if (n == max || !element(n)) return std::unexpected(Bad{});
    ++n;
  }
  rd.leave();
  // With read_error's min of 2, [5] fails here while [5,"x"] passes.
  if (n < min) return std::unexpected(Bad{});
  return ok_or_bad(rd.end_seq());
}

// Reads the `error` member as null (no error), an object with required code and message and
// optional data, or the array [code, message, data?].
R<std::optional<InboundRpcError>> read_error(Reader& rd) {
  auto n = null_here(rd);
  if (!n) return std::unexpected(Bad{});
  if (*n) return std::optional<InboundRpcError>();
  InboundRpcError e;
  bool code = false, message = false, data = false;
  // Both forms share these readers, so an object and an array fill `e` the same way.
  auto read_code = [&] {
    auto c = rd.read_i64();
    if (!c) return false;
    e.code = *c;
    return true;
  };
  auto read_message = [&] {
    auto m = rd.read_string();
    if (!m) return false;
    e.message = std::move(*m);
    return true;
  };
  auto read_data = [&] { return optional_value(rd, e.data); };
  int c = rd.peek_ws();
  R<void> walked;
  if (c == '{') {
    walked = each_member(rd, [&](const std::string& key) {
      // std::exchange marks the key as seen and returns the old flag, so a second "code" makes the
      // callback return false and refuses the line.
      if (key == "code") return !std::exchange(code, true) && read_code();
      if (key == "message") return !std::exchange(message, true) && read_message();
      if (key == "data") return !std::exchange(data, true) && read_data();
      return rd.skip_value().has_value();
    });
    // Presence is checked only after a walk that succeeded; the array form needs no such check
    // because its min of 2 forces code and message.
    if (walked && (!code || !message)) return std::unexpected(Bad{});
  } else if (c == '[') {
    walked = each_element(rd, 2, 3, [&](std::size_t i) {
      return i == 0 ? read_code() : i == 1 ? read_message() : read_data();
    });
  } else {
    return std::unexpected(Bad{});
  }
  if (!walked) return std::unexpected(Bad{});
  return std::optional<InboundRpcError>(std::move(e));
}

}  // namespace

std::optional<InboundFrame> decode_inbound_frame(std::string_view text) {
  Reader rd(text);
  InboundFrame f;
  // Flags for id, result, error and method in that order; a repeat of any of them refuses the
  // line.
  bool seen[4] = {false, false, false, false};
  auto read_id = [&] {
    auto n = null_here(rd);
    if (!n) return false;
    // A null id is accepted and leaves f.id empty, so the transport's reader then drops the frame
    // as not being a reply.
    if (*n) return true;
    auto id = rd.read_u64();
    if (!id) return false;
    f.id = *id;
    return true;
  };
  auto read_result = [&] { return optional_value(rd, f.result); };
  auto read_err = [&] {
    auto e = read_error(rd);
    if (!e) return false;
    f.error = std::move(*e);
    return true;
  };
  auto read_method = [&] {
    auto n = null_here(rd);
    if (!n) return false;
    if (*n) return true;
    auto m = rd.read_string();
    if (!m) return false;
    f.method = std::move(*m);
    return true;
  };
  int c = rd.peek_ws();
  R<void> walked;
  if (c == '{') {
    walked = each_member(rd, [&](const std::string& key) {
      if (key == "id") return !std::exchange(seen[0], true) && read_id();
      if (key == "result") return !std::exchange(seen[1], true) && read_result();
      if (key == "error") return !std::exchange(seen[2], true) && read_err();
      if (key == "method") return !std::exchange(seen[3], true) && read_method();
      return rd.skip_value().has_value();
    });
  } else if (c == '[') {
    // Positional form of one to four elements: [7] is a reply with id 7 and no result.
    walked = each_element(rd, 1, 4, [&](std::size_t i) {
      switch (i) {
        case 0:
          return read_id();
        case 1:
          return read_result();
        case 2:
          return read_err();
        default:
          return read_method();
      }
    });
  } else {
    return std::nullopt;
  }
  // Trailing text after the frame, as in {"id":1} x, also makes the line undecodable.
  if (!walked || !rd.end()) return std::nullopt;
  return f;
}

}  // namespace kelo::plugin
