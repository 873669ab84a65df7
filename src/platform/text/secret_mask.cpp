#include "platform/text/secret_mask.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <mutex>
#include <set>

#include "platform/text/utf8.hpp"

namespace kelo::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// The value as it stands inside a JSON string; with `ascii`, non-ASCII characters as \uXXXX too.
std::string json_form(std::string_view value, bool ascii) {
  std::string out;
  out.reserve(value.size());
  std::size_t pos = 0;
  while (pos < value.size()) {
    const unsigned char c = static_cast<unsigned char>(value[pos]);
    if (c >= 0x80) {
      const std::size_t start = pos;
      const char32_t cp = decode_utf8(value, pos);
      if (pos == start) ++pos;
      if (!ascii || pos - start == 1) {
        out.append(value.substr(start, pos - start));
      } else if (cp >= 0x10000) {
        const std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u_escape(out, static_cast<std::uint32_t>(cp));
      }
      continue;
    }
    ++pos;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20)
          append_u_escape(out, c);
        else
          out += static_cast<char>(c);
    }
  }
  return out;
}

void add_forms(std::set<std::string>& forms, std::string_view value) {
  forms.emplace(value);
  forms.insert(json_form(value, false));
  forms.insert(json_form(value, true));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Each line of a value of several lines, its surrounding blanks trimmed: a program may show one
// line of a key without the others.
void add_line_forms(std::set<std::string>& forms, std::string_view value) {
  if (value.find('\n') == std::string_view::npos) return;
  while (!value.empty()) {
    const std::size_t nl = value.find('\n');
    std::string_view line = value.substr(0, nl);
    value = nl == std::string_view::npos ? std::string_view() : value.substr(nl + 1);
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
    if (line.size() >= kMinSecretBytes) add_forms(forms, line);
  }
}

// The value of each base64 digit, -1 for other bytes.
constexpr std::array<std::int8_t, 256> kBase64 = [] {
  constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<std::int8_t, 256> value{};
  value.fill(-1);
  for (std::size_t i = 0; i < kDigits.size(); ++i)
    value[static_cast<unsigned char>(kDigits[i])] = static_cast<std::int8_t>(i);
  return value;
}();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte a `%XX` at `i` stands for, or -1.
int percent_escape(std::string_view text, std::size_t i) {
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

SecretMasker::SecretMasker(std::span<const std::string> values) {
  std::vector<std::string> forms;
  {
    std::set<std::string> distinct;
    for (const std::string& v : values) {
      if (v.size() < kMinSecretBytes) continue;
      add_forms(distinct, v);
      add_line_forms(distinct, v);
    }
    forms.reserve(distinct.size());
    while (!distinct.empty()) forms.push_back(std::move(distinct.extract(distinct.begin()).value()));
  }
  if (forms.empty()) return;
  std::size_t total = 0, shortest = forms.front().size();
  for (const std::string& f : forms) {
    total += f.size();
    shortest = std::min(shortest, f.size());
  }
  min_base64_run_ = (4 * shortest + 2) / 3;
  if (total >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("secret values too long to mask");

  // The trie breadth-first, straight from the sorted forms: a node of depth d is the range of forms
  // that share its d-byte prefix, and its children split that range by the byte at d. The forms
  // that end at the node come first in its range.
  first_child_.reserve(total + 2);
  label_.reserve(total + 1);
  out_len_.reserve(total + 1);
  label_.push_back(0);
  out_len_.push_back(0);
  struct Range {
    std::uint32_t lo, hi;
  };
  std::vector<Range> level{{0, static_cast<std::uint32_t>(forms.size())}}, below;
  for (std::size_t depth = 0; !level.empty(); ++depth) {
    below.clear();
    for (const Range r : level) {
      first_child_.push_back(static_cast<std::uint32_t>(label_.size()));
      std::uint32_t i = r.lo;
      while (i < r.hi && forms[i].size() == depth) ++i;
      while (i < r.hi) {
        const char c = forms[i][depth];
        const std::uint32_t lo = i;
        while (i < r.hi && forms[i][depth] == c) ++i;
        label_.push_back(static_cast<std::uint8_t>(c));
        out_len_.push_back(forms[lo].size() == depth + 1 ? static_cast<std::uint32_t>(depth + 1) : 0);
        below.push_back({lo, i});
      }
    }
    std::swap(level, below);
  }
  first_child_.push_back(static_cast<std::uint32_t>(label_.size()));
  first_child_.shrink_to_fit();  // forms that share prefixes made fewer states than bytes
  label_.shrink_to_fit();
  out_len_.shrink_to_fit();
  forms = {};
  level = {};
  below = {};

  const std::uint32_t states = static_cast<std::uint32_t>(label_.size());
  for (std::uint32_t t = first_child_[0]; t < first_child_[1]; ++t) root_[label_[t]] = t;
  // Failure links in state order, which is breadth-first: a parent's link is known before its
  // children's, and the state a link leads to is shallower, so its longest value is final.
  fail_.assign(states, 0);
  for (std::uint32_t parent = 1; parent < states; ++parent) {
    for (std::uint32_t t = first_child_[parent]; t < first_child_[parent + 1]; ++t) {
      const std::uint32_t f = step(fail_[parent], label_[t]);
      fail_[t] = f;
      out_len_[t] = std::max(out_len_[t], out_len_[f]);
    }
  }
}

std::uint32_t SecretMasker::child(std::uint32_t s, std::uint8_t c) const noexcept {
  const std::uint8_t* begin = label_.data() + first_child_[s];
  const std::uint8_t* end = label_.data() + first_child_[s + 1];
  const std::uint8_t* it = end - begin <= 8 ? std::find(begin, end, c) : std::lower_bound(begin, end, c);
  return it != end && *it == c ? static_cast<std::uint32_t>(it - label_.data()) : 0;
}

std::uint32_t SecretMasker::step(std::uint32_t s, std::uint8_t c) const noexcept {
  // Each failure link leads to a shallower state and each byte goes one deeper at most: the links
  // followed over a text are at most its length.
  for (; s != 0; s = fail_[s])
    if (const std::uint32_t t = child(s, c); t != 0) return t;
  return root_[c];
}

void SecretMasker::scan_plain(std::string_view text, bool first_only, Ranges& runs) const {
  // The longest value ending at each byte covers every shorter one ending there, so these
  // intervals, merged where they overlap, cover every occurrence. A longer value found later may
  // begin before several runs already kept: it swallows them.
  std::uint32_t s = 0;
  const std::uint32_t* out = out_len_.data();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    s = s == 0 ? root_[c] : step(s, c);
    const std::uint32_t len = out[s];
    if (len == 0) continue;
    std::size_t start = i + 1 - len;
    while (!runs.empty() && start < runs.back().second) {
      start = std::min(start, runs.back().first);
      runs.pop_back();
    }
    runs.emplace_back(start, i + 1);
    if (first_only) return;
  }
}

void SecretMasker::scan_base64(std::string_view text, bool first_only, Ranges& found) const {
  const std::uint32_t* out = out_len_.data();
  // The digits from `from` to `to` decoded as one base64 text: decoded byte k holds bits
  // [8k, 8k+8) of the digits, digit d bits [6d, 6d+6).
  auto decode = [&](std::size_t from, std::size_t to) {
    std::uint32_t s = 0, acc = 0;
    int bits = 0;
    std::size_t bytes = 0;
    for (std::size_t i = from; i < to; ++i) {
      acc = ((acc << 6) | static_cast<std::uint32_t>(kBase64[static_cast<unsigned char>(text[i])])) & 0xFFFF;
      bits += 6;
      if (bits < 8) continue;
      bits -= 8;
      const auto c = static_cast<std::uint8_t>(acc >> bits);
      s = s == 0 ? root_[c] : step(s, c);
      ++bytes;
      if (const std::uint32_t len = out[s]; len != 0) {
        found.emplace_back(from + 8 * (bytes - len) / 6, from + (8 * bytes - 1) / 6 + 1);
        if (first_only) return;
      }
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    if (kBase64[static_cast<unsigned char>(text[i])] < 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && kBase64[static_cast<unsigned char>(text[end])] >= 0) ++end;
    // Where the run's own groups of four begin is not known: each of the four starts is tried.
    for (std::size_t from = i; end - from >= min_base64_run_ && from < i + 4; ++from) {
      decode(from, end);
      if (first_only && !found.empty()) return;
    }
    i = end;
  }
}

void SecretMasker::scan_percent(std::string_view text, bool first_only, Ranges& found) const {
  // Most texts hold no escape: they have no view of their own.
  std::size_t first = text.find('%');
  while (first != std::string_view::npos && percent_escape(text, first) < 0) first = text.find('%', first + 1);
  if (first == std::string_view::npos) return;
  const std::uint32_t* out = out_len_.data();
  // The decoded index of each escape: a decoded byte's place in the text is its index plus two
  // for each escape before it.
  std::vector<std::size_t> escapes;
  std::uint32_t s = 0;
  std::size_t decoded = 0;
  for (std::size_t i = 0; i < text.size();) {
    const int escaped = percent_escape(text, i);
    const auto c = static_cast<std::uint8_t>(escaped >= 0 ? escaped : text[i]);
    if (escaped >= 0) escapes.push_back(decoded);
    i += escaped >= 0 ? 3 : 1;
    s = s == 0 ? root_[c] : step(s, c);
    ++decoded;
    if (const std::uint32_t len = out[s]; len != 0) {
      const std::size_t at = decoded - len;
      const auto before = std::lower_bound(escapes.begin(), escapes.end(), at) - escapes.begin();
      found.emplace_back(at + 2 * static_cast<std::size_t>(before), i);
      if (first_only) return;
    }
  }
}

SecretMasker::Ranges SecretMasker::occurrences(std::string_view text, bool first_only) const {
  Ranges runs;
  if (empty()) return runs;
  scan_plain(text, first_only, runs);
  if (first_only && !runs.empty()) return runs;
  Ranges found;
  scan_base64(text, first_only, found);
  if (!first_only || found.empty()) scan_percent(text, first_only, found);
  if (found.empty()) return runs;
  found.insert(found.end(), runs.begin(), runs.end());
  std::sort(found.begin(), found.end());
  Ranges merged;
  for (const auto& f : found) {
    if (!merged.empty() && f.first < merged.back().second)
      merged.back().second = std::max(merged.back().second, f.second);
    else
      merged.push_back(f);
  }
  return merged;
}

bool SecretMasker::mask(std::string& text) const {
  const auto runs = occurrences(text);
  if (runs.empty()) return false;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& [start, end] : runs) {
    out.append(text, copied, start - copied);
    out += kSecretMask;
    copied = end;
  }
  out.append(text, copied);
  text = std::move(out);
  return true;
}

std::string SecretMasker::masked(std::string_view text) const {
  std::string s(text);
  mask(s);
  return s;
}

bool SecretMasker::contains(std::string_view text) const { return !occurrences(text, true).empty(); }

namespace {

struct Registry {
  std::mutex mutex;
  std::set<std::string> values;
  std::shared_ptr<const SecretMasker> masker = std::make_shared<const SecretMasker>();
};

Registry& registry() {
  static Registry* r = new Registry();  // read by threads that may outlive static destruction
  return *r;
}

}  // namespace

void register_secrets(std::span<const std::string> values) {
  Registry& r = registry();
  std::vector<std::string> all;
  {
    std::lock_guard lock(r.mutex);
    bool added = false;
    for (const std::string& v : values)
      if (v.size() >= kMinSecretBytes && r.values.insert(v).second) added = true;
    if (!added) return;
    all.assign(r.values.begin(), r.values.end());
  }
  // Built outside the lock: readers keep the previous masker meanwhile.
  auto built = std::make_shared<const SecretMasker>(all);
  std::lock_guard lock(r.mutex);
  // Two registrations that raced: keep the one built from the larger set.
  if (all.size() == r.values.size()) r.masker = std::move(built);
}

std::shared_ptr<const SecretMasker> registered_secrets() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.masker;
}

bool mask_secrets(std::string& text) { return registered_secrets()->mask(text); }

std::string masked_secrets(std::string_view text) { return registered_secrets()->masked(text); }

}  // namespace kelo::text
