/*
 * Serialises JSON by appending to a caller's std::string. Strings are scanned eight bytes at a
 * time for the first byte that needs an escape; everything before it is copied raw and the rest is
 * escaped through a stack buffer. Numbers go through std::to_chars, and doubles are rebuilt from
 * scientific digits into the plain or exponent layout. compact and pretty walk a Value
 * recursively. The record steps write an object member by member, with JsonObjectWriter carrying
 * whether a comma is due. Very long strings are measured first so the output grows once.
 */
#include "platform/json/write.hpp"

#include "platform/json/swar.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kelo::json {
namespace {

// 0: copy; otherwise the character after the backslash ('u' for the \u00xx form).
constexpr std::array<char, 256> make_escape_table() {
  // Zero means copy as is; every byte from 0x20 up other than the quote and backslash stays zero,
  // so UTF-8 bytes pass through raw.
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

namespace {

// Offset of the first byte that needs an escape, or n. Eight bytes at a time.
std::size_t first_escape(const char* p, std::size_t n) noexcept {
  std::size_t i = 0;
  // Only whole eight-byte blocks are loaded. The mask picks exactly the bytes with a nonzero
  // kEscape entry, so the byte loop below finishes a tail shorter than eight with the same answer.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = detail::quote_backslash_control(detail::load8(p + i));
    // E.g. a quote at offset 3 of the block sets bit 31; countr_zero gives 31, and 31 / 8 is 3, so
    // i + 3 is returned.
    if (m) return i + detail::first_byte(m);
  }
  while (i < n && kEscape[static_cast<unsigned char>(p[i])] == 0) ++i;
  return i;
}

// Appends the escaped form of s[from..] (from is the first byte needing an escape). Escapes and
// short runs are gathered in a local buffer and appended in large pieces.
void append_escaped_tail(std::string& out, std::string_view s, std::size_t from) {
  constexpr std::size_t kCap = 2048;
  char buf[kCap];
  std::size_t b = 0;
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = from;
  while (i < n) {
    if (b + 6 > kCap) {
      out.append(buf, b);
      b = 0;
    }
    unsigned char c = static_cast<unsigned char>(p[i]);
    char e = kEscape[c];
    buf[b++] = '\\';
    if (e == 'u') {
      buf[b++] = 'u';
      buf[b++] = '0';
      buf[b++] = '0';
      buf[b++] = kHex[c >> 4];
      buf[b++] = kHex[c & 15];
    } else {
      buf[b++] = e;
    }
    ++i;
    // The bytes after this escape that need none are found with the word scan and moved as one
    // run.
    std::size_t run = first_escape(p + i, n - i);
    // Zero means the next byte is itself escaped, e.g. two quotes in a row.
    if (run == 0) continue;
    if (b + run > kCap) {
      out.append(buf, b);
      b = 0;
      // A run over half the buffer goes straight to out. A shorter one still fits, because buf is
      // empty after the flush.
      if (run > kCap / 2) {
        out.append(p + i, run);
        i += run;
        continue;
      }
    }
    std::memcpy(buf + b, p + i, run);
    b += run;
    i += run;
  }
  out.append(buf, b);
}

// Texts from this size on are measured before they are written (see make_room).
constexpr std::size_t kLongText = 64 * 1024;

// The size of the escaped form of s[from..], from being the first byte that needs an escape.
std::size_t escaped_size(std::string_view s, std::size_t from) noexcept {
  std::size_t size = s.size();
  const char* p = s.data();
  for (std::size_t i = from; i < s.size();) {
    const char e = kEscape[static_cast<unsigned char>(p[i])];
    if (e == 0) {
      // The byte at i needs no escape, so the scan returns at least 1 and the loop advances.
      i += first_escape(p + i, s.size() - i);
      continue;
    }
    size += e == 'u' ? 5 : 1;
    ++i;
  }
  return size;
}

// Room for `add` more bytes, made at once for a long text, with some to spare: growing by doubling
// copies what was written once per step, and room exactly to the text's end is outgrown (and all of
// it copied) by the next byte written. Room never written is never touched, so it costs no memory.
// A fresh buffer takes the size asked (`reserve` would at least double the old one).
void make_room(std::string& out, std::size_t add) {
  // Shorter texts rely on ordinary string growth.
  if (add < kLongText) return;
  const std::size_t need = out.size() + add;
  if (out.capacity() >= need) return;
  std::string bigger;
  // E.g. need = 800 KiB reserves 800 + 100 + 64 = 964 KiB.
  bigger.reserve(need + need / 8 + kLongText);
  bigger.append(out);
  out.swap(bigger);
}

// Appends prefix, s (no escapes needed) and suffix; short texts in one append.
inline void append_framed(std::string& out, char prefix, std::string_view s, std::string_view suffix) {
  char buf[96];
  // The strict < leaves room for the prefix byte, so 1 + s + suffix is at most 96.
  if (s.size() + suffix.size() < sizeof buf) {
    buf[0] = prefix;
    std::memcpy(buf + 1, s.data(), s.size());
    std::memcpy(buf + 1 + s.size(), suffix.data(), suffix.size());
    out.append(buf, 1 + s.size() + suffix.size());
    return;
  }
  out.push_back(prefix);
  out.append(s.data(), s.size());
  out.append(suffix.data(), suffix.size());
}

}  // namespace

void write_escaped(std::string& out, std::string_view s) {
  std::size_t run = first_escape(s.data(), s.size());
  // run equal to the size means nothing is escaped, so the raw size is exact and the second scan
  // is skipped.
  if (s.size() >= kLongText) make_room(out, run == s.size() ? s.size() : escaped_size(s, run));
  out.append(s.data(), run);
  if (run < s.size()) append_escaped_tail(out, s, run);
}

void write_string(std::string& out, std::string_view s) {
  std::size_t run = first_escape(s.data(), s.size());
  // Two more bytes for the quotes.
  if (s.size() >= kLongText) make_room(out, 2 + (run == s.size() ? s.size() : escaped_size(s, run)));
  if (run == s.size()) {
    append_framed(out, '"', s, "\"");
    return;
  }
  out.push_back('"');
  out.append(s.data(), run);
  append_escaped_tail(out, s, run);
  out.push_back('"');
}

void write_u64(std::string& out, std::uint64_t n) {
  // 20 bytes hold the largest u64, 18446744073709551615, so to_chars cannot run out of room.
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t n) {
  // INT64_MIN is 19 digits plus the sign, exactly 20 bytes.
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_f64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e±XX.
  char sci[32];
  // Without a precision, to_chars gives the shortest digits that read back to d, e.g. 1234.5 as
  // 1.2345e+03.
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  bool negative = *p == '-';
  if (negative) ++p;
  char digits[20];
  int n = 0;
  // Collects the significand digits without the point: 1.2345e+03 gives digits 12345, n = 5.
  while (p != end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp = 0;
  // from_chars accepts a '-' but not a '+', so only the '+' is skipped; e+03 gives 3, e-07 gives
  // -7.
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exp);  // skip 'e' and a '+'

  char buf[40];
  char* o = buf;
  if (negative) *o++ = '-';
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      // E.g. digits 12345 with exp 3 give 1234 then .5; digits 1 with exp 15 are padded with zeros
      // to 1000000000000000.0.
      int int_digits = exp + 1;
      for (int i = 0; i < int_digits; ++i) *o++ = i < n ? digits[i] : '0';
      *o++ = '.';
      if (n > int_digits) {
        for (int i = int_digits; i < n; ++i) *o++ = digits[i];
      } else {
        *o++ = '0';
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      // E.g. digits 15 with exp -3 give 0., then two zeros, then 15: 0.0015.
      for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
      for (int i = 0; i < n; ++i) *o++ = digits[i];
    }
  } else {
    *o++ = digits[0];
    // A single digit drops the point: 1e+16; digits 15 with exp -7 give 1.5e-7.
    if (n > 1) {
      *o++ = '.';
      for (int i = 1; i < n; ++i) *o++ = digits[i];
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    // The sign was written already, so only the exponent's magnitude follows, without leading
    // zeros.
    o = std::to_chars(o, buf + sizeof buf, exp < 0 ? -exp : exp).ptr;
  }
  out.append(buf, o);
}

std::string format_f64(double d) {
  std::string s;
  write_f64(s, d);
  return s;
}

void write_uuid(std::string& out, const std::array<std::uint8_t, 16>& b) {
  char buf[38];
  char* o = buf;
  *o++ = '"';
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give 8-4-4-4-12 groups; 2 quotes, 32 hex digits and 4
    // hyphens fill the 38 bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) *o++ = '-';
    *o++ = kHex[b[i] >> 4];
    *o++ = kHex[b[i] & 15];
  }
  *o++ = '"';
  out.append(buf, o);
}

namespace {

void compact(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: out.append("null"); return;
    case Value::Type::Bool: out.append(*v.as_bool() ? "true" : "false"); return;
    case Value::Type::U64: write_u64(out, std::get<std::uint64_t>(v.storage())); return;
    case Value::Type::I64: write_i64(out, std::get<std::int64_t>(v.storage())); return;
    case Value::Type::F64: write_f64(out, std::get<double>(v.storage())); return;
    case Value::Type::String: write_string(out, *v.as_string()); return;
    case Value::Type::Array: {
      out.push_back('[');
      bool first = true;
      // first suppresses the comma before the first element only.
      for (const auto& e : *v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        compact(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Type::Object: {
      out.push_back('{');
      bool first = true;
      // std::map iteration yields the keys in byte order, so members come out in that order.
      for (const auto& [k, e] : *v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        compact(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

void indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void pretty(std::string& out, const Value& v, int depth) {
  if (const auto* a = v.as_array()) {
    // Empty containers are written inline, with no lines of their own.
    if (a->empty()) {
      out.append("[]");
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : *a) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, depth + 1);
      pretty(out, e, depth + 1);
    }
    // The closing bracket goes on its own line at the parent's depth.
    indent(out, depth);
    out.push_back(']');
  } else if (const auto* o = v.as_object()) {
    if (o->empty()) {
      out.append("{}");
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : *o) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, depth + 1);
      write_string(out, k);
      out.append(": ");
      pretty(out, e, depth + 1);
    }
    indent(out, depth);
    out.push_back('}');
  } else {
    // Scalars have the same text in both forms.
    compact(out, v);
  }
}

}  // namespace

void write_compact(std::string& out, const Value& v) { compact(out, v); }

std::string to_compact(const Value& v) {
  std::string s;
  compact(s, v);
  return s;
}

void write_pretty(std::string& out, const Value& v) { pretty(out, v, 0); }

std::string to_pretty(const Value& v) {
  std::string s;
  pretty(s, v, 0);
  return s;
}

// ---- record steps ----

JsonObjectWriter json_begin_object(std::string& out) {
  out.push_back('{');
  // The writer keeps a pointer to out, so out must outlive it and every step called with it.
  return JsonObjectWriter{&out, JsonObjectWriter::State::First};
}

JsonObjectWriter json_begin_empty_object(std::string& out) {
  out.append("{}");
  return JsonObjectWriter{&out, JsonObjectWriter::State::Empty};
}

void json_write_key(JsonObjectWriter& w, std::string_view key) {
  // Both Empty and Rest get a comma; only First does not.
  if (w.state != JsonObjectWriter::State::First) w.out->push_back(',');
  w.state = JsonObjectWriter::State::Rest;
  write_string(*w.out, key);
}

void json_write_member_key(JsonObjectWriter& w, std::string_view key) {
  // Keys are nearly always plain: `,"key":` or `"key":` in one append.
  if (first_escape(key.data(), key.size()) == key.size()) {
    if (w.state != JsonObjectWriter::State::First) w.out->push_back(',');
    w.state = JsonObjectWriter::State::Rest;
    // E.g. key id after one member appends ,"id": as one piece.
    append_framed(*w.out, '"', key, "\":");
    return;
  }
  json_write_key(w, key);
  // Slow path: the key is escaped and quoted, then the colon follows separately.
  w.out->push_back(':');
}

void json_write_str_field(JsonObjectWriter& w, std::string_view key, std::string_view value) {
  json_write_member_key(w, key);
  write_string(*w.out, value);
}

void json_write_opt_str_field(JsonObjectWriter& w, std::string_view key, std::optional<std::string_view> value) {
  json_write_member_key(w, key);
  // nullopt writes JSON null, while an empty view writes "".
  if (value)
    write_string(*w.out, *value);
  else
    w.out->append("null");
}

void json_write_bool_field(JsonObjectWriter& w, std::string_view key, bool value) {
  json_write_member_key(w, key);
  w.out->append(value ? "true" : "false");
}

void json_write_u32_field(JsonObjectWriter& w, std::string_view key, std::uint32_t value) {
  json_write_member_key(w, key);
  // Widened to u64 so that one writer serves both widths.
  write_u64(*w.out, value);
}

void json_write_u64_field(JsonObjectWriter& w, std::string_view key, std::uint64_t value) {
  json_write_member_key(w, key);
  write_u64(*w.out, value);
}

void json_write_i64_field(JsonObjectWriter& w, std::string_view key, std::int64_t value) {
  json_write_member_key(w, key);
  write_i64(*w.out, value);
}

void json_write_opt_u64_field(JsonObjectWriter& w, std::string_view key, std::optional<std::uint64_t> value) {
  json_write_member_key(w, key);
  if (value)
    write_u64(*w.out, *value);
  else
    w.out->append("null");
}

void json_write_opt_uuid_field(JsonObjectWriter& w, std::string_view key, const std::array<std::uint8_t, 16>* value) {
  json_write_member_key(w, key);
  if (value)
    write_uuid(*w.out, *value);
  else
    w.out->append("null");
}

void json_write_uuid_field(JsonObjectWriter& w, std::string_view key, const std::array<std::uint8_t, 16>& value) {
  json_write_member_key(w, key);
  write_uuid(*w.out, value);
}

void json_write_value_field(JsonObjectWriter& w, std::string_view key, const Value* value) {
  json_write_member_key(w, key);
  if (value)
    compact(*w.out, *value);
  else
    w.out->append("null");
}

// The key is always "type"; json_write_internal_tag takes the key from the caller.
void json_write_variant_tag(JsonObjectWriter& w, std::string_view name) { json_write_str_field(w, "type", name); }

void json_write_internal_tag(JsonObjectWriter& w, std::string_view tag_key, std::string_view tag) {
  json_write_str_field(w, tag_key, tag);
}

void json_end_object(JsonObjectWriter& w) {
  // An Empty object wrote its closing brace when it was opened.
  if (w.state != JsonObjectWriter::State::Empty) w.out->push_back('}');
}

}  // namespace kelo::json
