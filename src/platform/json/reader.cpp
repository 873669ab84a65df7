/*
 * Reads JSON text with a cursor, pos_, that only moves forward through a borrowed string. The
 * layers are token scanners, typed scalar readers, structure helpers that callers drive element by
 * element, and whole-value readers built from these. A string without escapes comes back as a view
 * into the text; one with escapes is decoded into scratch_, and last_str_borrowed_ records which
 * case the latest string took so take_str can copy the view or hand the buffer over. Each array or
 * object entered through enter() uses one unit of depth_ until leave(), while skip_value keeps its
 * own bracket stack instead.
 */
#include "platform/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/json/swar.hpp"
#include "platform/json/write.hpp"
#include "platform/text/utf8.hpp"

namespace kelo::json {
namespace {

// Takes an int so that peek()'s int result can be passed straight in; any negative value is not a
// digit.
inline bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// The value of one hex digit in either letter case, or -1, which decode_hex_escape reports as
// InvalidEscape.
inline int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes a string scan can step over without a second look: printable ASCII and DEL, minus the
// quote and the backslash. Bytes from 0x80 up are excluded so that parse_str can check their UTF-8
// form.
inline bool is_plain(unsigned char c) noexcept { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// For a decimal number that from_chars found out of range: whether its magnitude is huge (true)
// or tiny (false). Only the decimal exponent of the first non-zero digit matters there.
bool magnitude_overflows(std::string_view s) noexcept {
  // Worked cases: "1e400" has lead 0 and exp 400, sum 400 > 0, so huge; "0.001e-400" has two zeros
  // after the point, lead -3, sum -403, so tiny; "123e-330" gives lead 2, sum -328, tiny.
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  long long lead = 0;  // decimal exponent of the first non-zero digit, without the exponent part
  bool seen_nonzero = false;
  long long int_digits = 0;
  while (i < s.size() && is_digit(s[i])) {
    // Leading zeros of the integer part are not counted, so "007" still gives lead 0.
    if (s[i] != '0' || seen_nonzero) {
      if (!seen_nonzero) seen_nonzero = true;
      ++int_digits;
    }
    ++i;
  }
  if (seen_nonzero) {
    lead = int_digits - 1;
  } else if (i < s.size() && s[i] == '.') {
    ++i;
    long long zeros = 0;
    while (i < s.size() && s[i] == '0') ++zeros, ++i;
    lead = -(zeros + 1);
  }
  while (i < s.size() && s[i] != 'e' && s[i] != 'E') ++i;
  long long exp = 0;
  if (i < s.size()) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    while (i < s.size() && is_digit(s[i])) {
      // Accumulation stops once exp reaches a billion: that is far past any double exponent and
      // keeps lead + exp from overflowing long long on very long exponents.
      if (exp < 1000000000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  // Only out-of-range numbers come here, so a leading digit at a positive power of ten means
  // overflow and any other means underflow.
  return lead + exp > 0;
}

}  // namespace

std::string Number::describe() const {
  switch (kind) {
    case Kind::U64: return found_unsigned(u);
    case Kind::I64: return found_signed(i);
    case Kind::F64: return found_float(f);
  }
  // Reached only for a kind outside the three enumerators.
  return {};
}

Position Reader::position_at(std::size_t end) const noexcept {
  std::string_view before = text_.substr(0, end);
  std::size_t nl = before.rfind('\n');
  std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + start_of_line, '\n'));
  return Position{line, end - start_of_line};
}

// The check comes before the decrement, so a budget of 3 lets two levels be open at once; the
// third enter gets RecursionLimitExceeded with the bracket not yet consumed, so the error points
// at it.
Result<void> Reader::enter() {
  if (depth_ <= 1) return std::unexpected(peek_error(Syntax::RecursionLimitExceeded));
  --depth_;
  return {};
}

// ---- tokens ----

Result<void> Reader::parse_ident(std::string_view rest) {
  // The caller has consumed the first letter; the rest must follow byte for byte. Running out
  // gives EofWhileParsingValue, and a wrong byte gives ExpectedSomeIdent with that byte consumed.
  // Nothing after the word is checked here, so "nullx" reads null and leaves x for the caller.
  for (char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error(Syntax::EofWhileParsingValue));
    char c = text_[pos_++];
    if (c != expected) return std::unexpected(error(Syntax::ExpectedSomeIdent));
  }
  return {};
}

Result<std::uint16_t> Reader::decode_hex_escape() {
  // With fewer than four bytes left the cursor jumps to the end, so the error points at the end of
  // the text.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error(Syntax::EofWhileParsingString));
  }
  std::uint16_t n = 0;
  // Digits are taken most significant first: "00e9" gives 0x00E9. A bad digit stops the read with
  // that digit consumed.
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(static_cast<unsigned char>(text_[pos_++]));
    if (v < 0) return std::unexpected(error(Syntax::InvalidEscape));
    n = static_cast<std::uint16_t>((n << 4) | v);
  }
  return n;
}

// Called with the cursor just past the backslash; the decoded bytes go onto scratch_.
Result<void> Reader::parse_escape() {
  if (pos_ >= text_.size()) return std::unexpected(error(Syntax::EofWhileParsingString));
  char c = text_[pos_++];
  switch (c) {
    case '"': scratch_.push_back('"'); return {};
    case '\\': scratch_.push_back('\\'); return {};
    case '/': scratch_.push_back('/'); return {};
    case 'b': scratch_.push_back('\b'); return {};
    case 'f': scratch_.push_back('\f'); return {};
    case 'n': scratch_.push_back('\n'); return {};
    case 'r': scratch_.push_back('\r'); return {};
    case 't': scratch_.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error(Syntax::InvalidEscape));
  }
  auto n = decode_hex_escape();
  if (!n) return std::unexpected(n.error());
  char32_t cp = *n;
  // A trailing-half value with no leading half before it is refused with the same code as a lone
  // leading half.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error(Syntax::LoneLeadingSurrogateInHexEscape));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (char want : {'\\', 'u'}) {
      if (pos_ >= text_.size()) return std::unexpected(error(Syntax::EofWhileParsingString));
      if (text_[pos_++] != want) return std::unexpected(error(Syntax::UnexpectedEndOfHexEscape));
    }
    auto n2 = decode_hex_escape();
    if (!n2) return std::unexpected(n2.error());
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error(Syntax::LoneLeadingSurrogateInHexEscape));
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*n2 - 0xDC00);
  }
  text::append_utf8(scratch_, cp);
  return {};
}

// Called with the cursor past the opening quote; on success it leaves the cursor past the closing
// quote. The result views the text when no escape was met, otherwise scratch_, valid only until
// scratch_ next changes.
Result<std::string_view> Reader::parse_str() {
  const std::size_t n = text_.size();
  const char* data = text_.data();
  // body marks the string's first byte for raw_string_end; start marks the first byte not yet
  // copied into scratch_.
  const std::size_t body = pos_;
  std::size_t start = pos_;
  bool escaped = false;
  // An ill-formed sequence does not stop the scan: the string is read to its closing quote and
  // only then is the error raised.
  bool bad_utf8 = false;
  for (;;) {
    // Eight bytes at a time: while the mask from quote_backslash_control_high is zero the whole
    // word is stepped over, otherwise the cursor moves by the offset first_byte gives. The byte
    // loop below handles the bytes that do not fill a word.
    while (pos_ + 8 <= n) {
      std::uint64_t m = detail::quote_backslash_control_high(detail::load8(data + pos_));
      if (m) {
        pos_ += detail::first_byte(m);
        break;
      }
      pos_ += 8;
    }
    while (pos_ < n && is_plain(static_cast<unsigned char>(data[pos_]))) ++pos_;
    if (pos_ >= n) return std::unexpected(error(Syntax::EofWhileParsingString));
    unsigned char c = static_cast<unsigned char>(data[pos_]);
    if (c >= 0x80) {
      // Common two- and three-byte forms inline; the rest (and every ill-formed case) checked by
      // the text layer.
      auto cont = [&](std::size_t k) {
        return pos_ + k < n && (static_cast<unsigned char>(data[pos_ + k]) & 0xC0) == 0x80;
      };
      // A lead byte C2–DF followed by one continuation byte is a complete two-byte sequence.
      if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        pos_ += 2;
        continue;
      }
      // Three-byte leads other than E0 and ED, which by the UTF-8 rules limit their second byte,
      // accept any continuation bytes here; E0, ED and the four-byte leads go to
      // utf8_sequence_length.
      if (((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) && cont(1) && cont(2)) {
        pos_ += 3;
        continue;
      }
      // A zero length is taken as ill-formed: the byte is skipped alone and the error held back
      // until the closing quote.
      std::size_t len = text::utf8_sequence_length(text_, pos_);
      if (len == 0) {
        bad_utf8 = true;
        len = 1;
      }
      pos_ += len;
      continue;
    }
    if (c == '"') {
      std::string_view out;
      // Unescaped: a view into the text. Escaped: the run after the last escape is appended, and
      // the whole decoded text is scratch_.
      if (!escaped) {
        out = text_.substr(start, pos_ - start);
      } else {
        scratch_.append(data + start, pos_ - start);
        out = scratch_;
      }
      ++pos_;
      if (bad_utf8) return std::unexpected(error(Syntax::InvalidUnicodeCodePoint));
      // Set only on success; take_str and read_buffered_value's text_of read it for the string
      // just returned.
      last_str_borrowed_ = !escaped;
      return out;
    }
    if (c == '\\') {
      if (!escaped) {
        // Sized once for the whole string (decoding only shortens it): growing by doubling would
        // request about four times a long text's size on every read, and those short-lived large
        // blocks make the heap's top grow and shrink with each decode.
        scratch_.clear();
        scratch_.reserve(raw_string_end(body, pos_) - body);
        escaped = true;
      }
      // Copies the plain run before this backslash, decodes the escape onto scratch_, and restarts
      // the run after it.
      scratch_.append(data + start, pos_ - start);
      ++pos_;
      if (auto r = parse_escape(); !r) return std::unexpected(r.error());
      start = pos_;
      continue;
    }
    // The branches above and the plain-byte loop cover every other byte, so this one is below
    // 0x20. It is consumed, so the error points past it.
    ++pos_;  // a control character
    return std::unexpected(error(Syntax::ControlCharacterWhileParsingString));
  }
}

// Finds the closing quote without decoding, to size scratch_. Each quote memchr finds is counted
// back over the backslashes before it, never past body. In a\\" the run is 2, even, so that quote
// ends the string; in a\"b" the first quote has a run of 1 and is skipped. With no closing quote
// the text's end is returned.
std::size_t Reader::raw_string_end(std::size_t body, std::size_t from) const noexcept {
  const char* data = text_.data();
  const std::size_t n = text_.size();
  std::size_t p = from;
  while (p < n) {
    const void* q = std::memchr(data + p, '"', n - p);
    if (!q) return n;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - data);
    // A quote ends the string unless an odd run of backslashes stands before it.
    std::size_t run = 0;
    while (at - run > body && data[at - run - 1] == '\\') ++run;
    if (run % 2 == 0) return at;
    p = at + 1;
  }
  return n;
}

std::string Reader::take_str(std::string_view s) {
  // Must follow the parse_str that returned s, since it relies on last_str_borrowed_ and scratch_
  // from that read.
  if (last_str_borrowed_) return std::string(s);
  // The decoded text is the scratch buffer itself: hand it over instead of copying it.
  std::string out = std::move(scratch_);
  // A moved-from string has unspecified contents; clearing puts scratch_ back in a known empty
  // state.
  scratch_.clear();
  return out;
}

Result<void> Reader::ignore_str() {
  const std::size_t n = text_.size();
  const char* data = text_.data();
  for (;;) {
    while (pos_ + 8 <= n) {
      std::uint64_t m = detail::quote_backslash_control(detail::load8(data + pos_));
      if (m) {
        pos_ += detail::first_byte(m);
        break;
      }
      pos_ += 8;
    }
    // Bytes from 0x80 up pass this loop unchecked; it stops only at a quote, a backslash or a
    // control byte.
    while (pos_ < n) {
      unsigned char c = static_cast<unsigned char>(data[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= n) return std::unexpected(error(Syntax::EofWhileParsingString));
    char c = text_[pos_++];
    if (c == '"') return {};
    // Anything else that stopped the scan is a control byte.
    if (c != '\\') return std::unexpected(error(Syntax::ControlCharacterWhileParsingString));
    if (pos_ >= n) return std::unexpected(error(Syntax::EofWhileParsingString));
    switch (text_[pos_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u':
        if (auto h = decode_hex_escape(); !h) return std::unexpected(h.error());
        break;
      default: return std::unexpected(error(Syntax::InvalidEscape));
    }
  }
}

// The minus sign is consumed here; parse_integer(false) then steps start back one byte so the text
// handed to from_chars keeps its sign.
Result<Number> Reader::parse_number() {
  if (peek() == '-') {
    ++pos_;
    return parse_integer(false);
  }
  return parse_integer(true);
}

Result<Number> Reader::parse_integer(bool positive) {
  const std::size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= text_.size()) return std::unexpected(error(Syntax::EofWhileParsingValue));
  char c = text_[pos_++];
  std::uint64_t significand = 0;
  bool is_float = false;
  // A leading zero may not be followed by a digit: "01" is InvalidNumber, reported at the 1.
  if (c == '0') {
    if (is_digit(peek())) return std::unexpected(peek_error(Syntax::InvalidNumber));
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    while (is_digit(peek())) {
      std::uint64_t digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Once another digit would pass UINT64_MAX the number becomes a float, while the remaining
      // digits are still consumed. 18446744073709551615 stays U64; 18446744073709551616 is read as
      // a double.
      if (!is_float && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) is_float = true;
      if (!is_float) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return std::unexpected(error(Syntax::InvalidNumber));
  }
  int next = peek();
  if (next == '.') {
    ++pos_;
    // A point must be followed by a digit: "1." at the end gives EofWhileParsingValue, "1.x"
    // InvalidNumber.
    if (!is_digit(peek())) {
      return std::unexpected(peek_error(at_end() ? Syntax::EofWhileParsingValue : Syntax::InvalidNumber));
    }
    while (is_digit(peek())) ++pos_;
    next = peek();
    is_float = true;
  }
  if (next == 'e' || next == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    // An exponent needs at least one digit after its optional sign.
    if (pos_ >= text_.size()) return std::unexpected(error(Syntax::EofWhileParsingValue));
    if (!is_digit(text_[pos_++])) return std::unexpected(error(Syntax::InvalidNumber));
    while (is_digit(peek())) ++pos_;
    is_float = true;
  }
  Number num;
  if (!is_float) {
    if (positive) {
      num.kind = Number::Kind::U64;
      num.u = significand;
      return num;
    }
    // A negative integer stays I64 when its magnitude is at most 2^63; exactly 2^63 is written as
    // INT64_MIN because negating it as int64 would overflow. "-0" has significand 0 and becomes
    // the double -0.0; larger magnitudes become doubles too.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      num.kind = Number::Kind::I64;
      num.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(significand);
      return num;
    }
  }
  num.kind = Number::Kind::F64;
  // from_chars gets the exact token, sign included; every JSON number form lies within its general
  // format.
  std::string_view digits = text_.substr(start, pos_ - start);
  double d = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  // On out-of-range from_chars leaves d unchanged, so it is set here: a huge magnitude is an
  // error, a tiny one becomes zero with the number's sign, e.g. "-1e-400" gives -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    if (magnitude_overflows(digits)) return std::unexpected(error(Syntax::NumberOutOfRange));
    d = positive ? 0.0 : -0.0;
  }
  num.f = d;
  return num;
}

// Checks the same number grammar as parse_integer without computing a value, for skip_value.
Result<void> Reader::ignore_number() {
  if (peek() == '-') ++pos_;
  // Zero stands for the end of the text, so the cursor moves only when a byte exists and the end
  // falls to InvalidNumber.
  int c = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : 0;
  if (c) ++pos_;
  if (c == '0') {
    if (is_digit(peek())) return std::unexpected(peek_error(Syntax::InvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) ++pos_;
  } else {
    return std::unexpected(error(Syntax::InvalidNumber));
  }
  if (peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) return std::unexpected(peek_error(Syntax::InvalidNumber));
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    int d = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : 0;
    if (d) ++pos_;
    if (!is_digit(d)) return std::unexpected(error(Syntax::InvalidNumber));
    while (is_digit(peek())) ++pos_;
  }
  return {};
}

// ---- typed values ----

Error Reader::invalid_type_here(std::string_view expected) {
  // Reads the value at the cursor just far enough to describe it: a scalar is consumed whole, so
  // the error is placed after it, while [ and { are described without moving. A malformed scalar
  // returns its own syntax error instead. Example: read_bool on "x" gives invalid type: string
  // "x", expected followed by the caller's text.
  std::string found;
  switch (peek()) {
    case 'n':
      ++pos_;
      if (auto r = parse_ident("ull"); !r) return r.error();
      found = found_null();
      break;
    case 't':
      ++pos_;
      if (auto r = parse_ident("rue"); !r) return r.error();
      found = found_bool(true);
      break;
    case 'f':
      ++pos_;
      if (auto r = parse_ident("alse"); !r) return r.error();
      found = found_bool(false);
      break;
    case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      auto n = parse_number();
      if (!n) return n.error();
      found = n->describe();
      break;
    }
    case '"': {
      ++pos_;
      auto s = parse_str();
      if (!s) return s.error();
      found = found_string(*s);
      break;
    }
    case '[': found = found_sequence(); break;
    case '{': found = found_map(); break;
    default: return peek_error(Syntax::ExpectedSomeValue);
  }
  return place(Error::invalid_type(found, expected));
}

Result<bool> Reader::read_null_if_present() {
  // Only n after whitespace is taken as null; anything else stays unread and gives false, so the
  // caller can read the value as usual.
  if (peek_ws() != 'n') return false;
  ++pos_;
  if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
  return true;
}

Result<bool> Reader::read_bool(std::string_view expected) {
  int c = peek_ws();
  // The end of the text is a syntax error; any other value becomes an invalid type naming what was
  // found.
  if (c < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  if (c == 't' || c == 'f') {
    ++pos_;
    if (auto r = parse_ident(c == 't' ? "rue" : "alse"); !r) return std::unexpected(r.error());
    return c == 't';
  }
  return std::unexpected(invalid_type_here(expected));
}

// The view follows parse_str's rules: into the text, or into scratch_ until scratch_ is next used.
Result<std::string_view> Reader::read_str(std::string_view expected) {
  int c = peek_ws();
  if (c < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  if (c == '"') {
    ++pos_;
    return parse_str();
  }
  return std::unexpected(invalid_type_here(expected));
}

Result<std::string> Reader::read_string(std::string_view expected) {
  auto s = read_str(expected);
  if (!s) return std::unexpected(s.error());
  // take_str copies a borrowed view or takes scratch_ over.
  return take_str(*s);
}

Result<Number> Reader::read_number(std::string_view expected) {
  int c = peek_ws();
  if (c < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  if (c == '-' || is_digit(c)) return parse_number();
  return std::unexpected(invalid_type_here(expected));
}

// A negative integer or one above max has the right type but a wrong value, so it gives
// invalid_value; a float gives invalid_type. Example: read_u32 on 4294967296 gives invalid value:
// integer `4294967296`.
Result<std::uint64_t> Reader::read_u64(std::string_view expected, std::uint64_t max) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::U64:
      if (n->u > max) return std::unexpected(place(Error::invalid_value(n->describe(), expected)));
      return n->u;
    case Number::Kind::I64: return std::unexpected(place(Error::invalid_value(n->describe(), expected)));
    case Number::Kind::F64: break;
  }
  return std::unexpected(place(Error::invalid_type(n->describe(), expected)));
}

Result<std::uint32_t> Reader::read_u32(std::string_view expected) {
  auto n = read_u64(expected, std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::unexpected(n.error());
  // read_u64 has already refused anything above UINT32_MAX, so the narrowing keeps the value.
  return static_cast<std::uint32_t>(*n);
}

Result<std::int64_t> Reader::read_i64(std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::U64:
      // A U64 above INT64_MAX, e.g. 9223372036854775808, gives invalid_value; a float gives
      // invalid_type.
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(place(Error::invalid_value(n->describe(), expected)));
      return static_cast<std::int64_t>(n->u);
    case Number::Kind::I64: return n->i;
    case Number::Kind::F64: break;
  }
  return std::unexpected(place(Error::invalid_type(n->describe(), expected)));
}

Result<double> Reader::read_f64(std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    // Integers are converted; ones above 2^53 may round to a nearby double.
    case Number::Kind::U64: return static_cast<double>(n->u);
    case Number::Kind::I64: return static_cast<double>(n->i);
    case Number::Kind::F64: return n->f;
  }
  return n->f;
}

// ---- structure ----

Result<bool> Reader::next_element(bool& first) {
  // Drives array reading: true means an element starts at the cursor, false means the cursor is on
  // ']' (not consumed; end_seq takes it). first records whether a comma is still due. "[1,]" gives
  // TrailingComma at the bracket.
  int c = peek_ws();
  if (c < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingList));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return std::unexpected(peek_error(Syntax::ExpectedListCommaOrEnd));
  ++pos_;
  c = peek_ws();
  if (c == ']') return std::unexpected(peek_error(Syntax::TrailingComma));
  if (c < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  return true;
}

Result<bool> Reader::next_key(bool& first) {
  // As next_element, for object members: true leaves the cursor on the key's opening quote for
  // read_key, false leaves it on '}'. Keys must be strings, so {1:2} gives KeyMustBeAString.
  int c = peek_ws();
  if (c < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
  if (c == '}') return false;
  if (first) {
    first = false;
    if (c == '"') return true;
    return std::unexpected(peek_error(Syntax::KeyMustBeAString));
  }
  if (c != ',') return std::unexpected(peek_error(Syntax::ExpectedObjectCommaOrEnd));
  ++pos_;
  c = peek_ws();
  if (c == '"') return true;
  if (c == '}') return std::unexpected(peek_error(Syntax::TrailingComma));
  if (c < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  return std::unexpected(peek_error(Syntax::KeyMustBeAString));
}

Result<std::string_view> Reader::read_key() {
  // Precondition: next_key returned true, so the cursor is on the quote.
  ++pos_;  // the opening quote
  return parse_str();
}

// The key is copied because a view into scratch_ would be taken over when the member's string
// value is read.
Result<std::optional<std::string>> Reader::read_owned_key(bool& first) {
  auto more = next_key(first);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<std::string>();
  auto k = read_key();
  if (!k) return std::unexpected(k.error());
  return std::optional<std::string>(std::string(*k));
}

Result<void> Reader::parse_colon() {
  int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
  return std::unexpected(peek_error(Syntax::ExpectedColon));
}

// After next_element returned false the cursor is on ']'. Called with elements left, a comma
// followed by ']' reports TrailingComma and any other byte TrailingCharacters.
Result<void> Reader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    ++pos_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    if (peek_ws() == ']') return std::unexpected(peek_error(Syntax::TrailingComma));
    return std::unexpected(peek_error(Syntax::TrailingCharacters));
  }
  if (c < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingList));
  return std::unexpected(peek_error(Syntax::TrailingCharacters));
}

// Like end_seq for '}'; here a comma alone reports TrailingComma.
Result<void> Reader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    ++pos_;
    return {};
  }
  if (c == ',') return std::unexpected(peek_error(Syntax::TrailingComma));
  if (c < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
  return std::unexpected(peek_error(Syntax::TrailingCharacters));
}

Result<void> Reader::end() {
  // Only whitespace may follow the last value.
  if (peek_ws() >= 0) return std::unexpected(peek_error(Syntax::TrailingCharacters));
  return {};
}

// ---- whole values ----

Result<void> Reader::skip_value() {
  // Open brackets are kept on a small stack of their own: no budget, no recursion.
  std::string frames;
  // Each pass reads one value or opening bracket, then closes what it can; a scalar with no frames
  // open ends the skip. Worked case {"a":[1]}: { opens, the key and colon are read, [ opens, 1 is
  // read, ] and } close, and the empty stack ends it.
  for (;;) {
    int c = peek_ws();
    if (c < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
    bool opened = false;
    switch (c) {
      case 'n': ++pos_; if (auto r = parse_ident("ull"); !r) return r; break;
      case 't': ++pos_; if (auto r = parse_ident("rue"); !r) return r; break;
      case 'f': ++pos_; if (auto r = parse_ident("alse"); !r) return r; break;
      case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        if (auto r = ignore_number(); !r) return r;
        break;
      case '"':
        ++pos_;
        if (auto r = ignore_str(); !r) return r;
        break;
      case '[':
      case '{':
        ++pos_;
        frames.push_back(static_cast<char>(c));
        opened = true;
        break;
      default: return std::unexpected(peek_error(Syntax::ExpectedSomeValue));
    }
    if (frames.empty()) return {};
    // After a value (or an opening bracket): close frames, or move on to the next element/member.
    bool accept_comma = !opened;
    for (;;) {
      char frame = frames.back();
      int d = peek_ws();
      if (d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      // A closing bracket must match the innermost frame; after a close, a comma or a further
      // close may follow.
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++pos_;
        frames.pop_back();
        if (frames.empty()) return {};
        accept_comma = true;
        continue;
      }
      if (d < 0)
        return std::unexpected(
            peek_error(frame == '[' ? Syntax::EofWhileParsingList : Syntax::EofWhileParsingObject));
      // After a value, anything but a comma or the matching bracket is an error, e.g. "[1}" gives
      // ExpectedListCommaOrEnd.
      if (accept_comma)
        return std::unexpected(
            peek_error(frame == '[' ? Syntax::ExpectedListCommaOrEnd : Syntax::ExpectedObjectCommaOrEnd));
      // Just after an opening bracket: go on to read the first element or key.
      break;
    }
    // In an object each member, after a comma or the opening brace, starts with a key string and a
    // colon before its value.
    if (frames.back() == '{') {
      int d = peek_ws();
      if (d < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
      if (d != '"') return std::unexpected(peek_error(Syntax::KeyMustBeAString));
      ++pos_;
      if (auto r = ignore_str(); !r) return r;
      if (auto r = parse_colon(); !r) return r;
    }
  }
}

Result<Value> Reader::read_value() {
  int c = peek_ws();
  if (c < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  switch (c) {
    case 'n': ++pos_; if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error()); return Value();
    case 't': ++pos_; if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error()); return Value(true);
    case 'f': ++pos_; if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error()); return Value(false);
    case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      auto n = parse_number();
      if (!n) return std::unexpected(n.error());
      switch (n->kind) {
        case Number::Kind::U64: return Value(n->u);
        case Number::Kind::I64: return Value(n->i);
        case Number::Kind::F64: return Value(n->f);
      }
      return Value();
    }
    case '"': {
      ++pos_;
      auto s = parse_str();
      if (!s) return std::unexpected(s.error());
      return Value(take_str(*s));
    }
    case '[': {
      // enter() runs before the bracket is consumed, so the depth error points at it; leave() runs
      // before end_seq consumes the closing bracket.
      if (auto r = enter(); !r) return std::unexpected(r.error());
      ++pos_;
      Value::Array a;
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto v = read_value();
        if (!v) return std::unexpected(v.error());
        a.push_back(std::move(*v));
      }
      leave();
      if (auto r = end_seq(); !r) return std::unexpected(r.error());
      return Value(std::move(a));
    }
    case '{': {
      if (auto r = enter(); !r) return std::unexpected(r.error());
      ++pos_;
      Value::Object o;
      bool first = true;
      for (;;) {
        auto key = read_owned_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (auto r = parse_colon(); !r) return std::unexpected(r.error());
        auto v = read_value();
        if (!v) return std::unexpected(v.error());
        // insert_or_assign keeps the last of repeated keys.
        o.insert_or_assign(std::move(**key), std::move(*v));
      }
      leave();
      if (auto r = end_map(); !r) return std::unexpected(r.error());
      return Value(std::move(o));
    }
    default: return std::unexpected(peek_error(Syntax::ExpectedSomeValue));
  }
}

// Reads elements up to ']' without consuming it; the caller handles depth and closes the array.
Result<BufferedValue::Seq> Reader::read_buffered_elements(bool& first) {
  BufferedValue::Seq seq;
  for (;;) {
    auto more = next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return seq;
    auto v = read_buffered_value();
    if (!v) return std::unexpected(v.error());
    seq.push_back(std::move(*v));
  }
}

Result<BufferedValue> Reader::read_buffered_value() {
  int c = peek_ws();
  if (c < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  // Must run straight after the parse_str that produced s: a borrowed view is kept as is, a
  // decoded one takes scratch_ over.
  auto text_of = [this](std::string_view s) {
    return last_str_borrowed_ ? BufferedText::borrowed(s) : BufferedText::owned(take_str(s));
  };
  switch (c) {
    case 'n': ++pos_; if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error()); return BufferedValue::null();
    case 't': ++pos_; if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error()); return BufferedValue::boolean(true);
    case 'f': ++pos_; if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error()); return BufferedValue::boolean(false);
    case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      auto n = parse_number();
      if (!n) return std::unexpected(n.error());
      switch (n->kind) {
        case Number::Kind::U64: return BufferedValue::u64(n->u);
        case Number::Kind::I64: return BufferedValue::i64(n->i);
        case Number::Kind::F64: return BufferedValue::f64(n->f);
      }
      return BufferedValue::null();
    }
    case '"': {
      ++pos_;
      auto s = parse_str();
      if (!s) return std::unexpected(s.error());
      return BufferedValue::text(text_of(*s));
    }
    case '[': {
      if (auto r = enter(); !r) return std::unexpected(r.error());
      ++pos_;
      bool first = true;
      auto seq = read_buffered_elements(first);
      if (!seq) return std::unexpected(seq.error());
      leave();
      if (auto r = end_seq(); !r) return std::unexpected(r.error());
      return BufferedValue::seq(std::move(*seq));
    }
    case '{': {
      if (auto r = enter(); !r) return std::unexpected(r.error());
      ++pos_;
      BufferedValue::Map map;
      bool first = true;
      for (;;) {
        auto more = next_key(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto k = read_key();
        if (!k) return std::unexpected(k.error());
        // The key becomes a BufferedText before the value is read, since reading the value changes
        // last_str_borrowed_ and scratch_.
        BufferedText key = text_of(*k);
        if (auto r = parse_colon(); !r) return std::unexpected(r.error());
        auto v = read_buffered_value();
        if (!v) return std::unexpected(v.error());
        // Pairs stay in text order, and repeated keys are all kept.
        map.emplace_back(std::move(key), std::move(*v));
      }
      leave();
      if (auto r = end_map(); !r) return std::unexpected(r.error());
      return BufferedValue::map(std::move(map));
    }
    default: return std::unexpected(peek_error(Syntax::ExpectedSomeValue));
  }
}

// Validates one value without building anything; strings are decoded only to check them, and
// nesting uses the same depth budget as read_value.
Result<void> Reader::check_value() {
  int c = peek_ws();
  if (c < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  switch (c) {
    case 'n': ++pos_; return parse_ident("ull");
    case 't': ++pos_; return parse_ident("rue");
    case 'f': ++pos_; return parse_ident("alse");
    case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      auto n = parse_number();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    case '"': {
      ++pos_;
      auto s = parse_str();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case '[': {
      if (auto r = enter(); !r) return r;
      ++pos_;
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto v = check_value(); !v) return v;
      }
      leave();
      return end_seq();
    }
    case '{': {
      if (auto r = enter(); !r) return r;
      ++pos_;
      bool first = true;
      for (;;) {
        auto more = next_key(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto k = read_key(); !k) return std::unexpected(k.error());
        if (auto r = parse_colon(); !r) return r;
        if (auto v = check_value(); !v) return v;
      }
      leave();
      return end_map();
    }
    default: return std::unexpected(peek_error(Syntax::ExpectedSomeValue));
  }
}

// Reads only the listed members of a top-level object into values, indexed as in names; other
// members are checked with check_value and dropped. A text holding any other value is checked and
// returned with object left false.
Result<Members> parse_members(std::string_view text, std::initializer_list<std::string_view> names) {
  Members out;
  // Slots for names never seen stay default Values.
  out.values.resize(names.size());
  Reader r(text);
  if (r.peek_ws() != '{') {
    if (auto v = r.check_value(); !v) return std::unexpected(v.error());
    if (auto e = r.end(); !e) return std::unexpected(e.error());
    return out;
  }
  // The object's own level, as read_value takes it.
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  r.bump();
  bool first = true;
  for (;;) {
    auto more = r.next_key(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto key = r.read_key();
    if (!key) return std::unexpected(key.error());
    std::size_t at = 0;
    // at ends equal to names.size() when the key is not listed. Keys are compared in decoded form.
    for (std::string_view name : names) {
      if (*key == name) break;
      ++at;
    }
    if (auto c = r.parse_colon(); !c) return std::unexpected(c.error());
    if (at < names.size()) {
      auto v = r.read_value();
      if (!v) return std::unexpected(v.error());
      // A listed key that repeats overwrites its slot, so the last one wins.
      out.values[at] = std::move(*v);
    } else if (auto v = r.check_value(); !v) {
      return std::unexpected(v.error());
    }
  }
  r.leave();
  if (auto e = r.end_map(); !e) return std::unexpected(e.error());
  // Only whitespace may follow the object.
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  out.object = true;
  return out;
}

// The whole text must be one value followed only by whitespace; "1 2" gives TrailingCharacters.
Result<Value> parse(std::string_view text) {
  Reader r(text);
  auto v = r.read_value();
  if (!v) return v;
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  return v;
}

}  // namespace kelo::json
