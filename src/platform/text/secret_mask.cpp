#include "platform/text/secret_mask.hpp"

#include <algorithm>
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

}  // namespace

SecretMasker::SecretMasker(std::span<const std::string> values) {
  std::vector<std::string> forms;
  {
    std::set<std::string> distinct;
    for (const std::string& v : values) {
      if (v.size() < kMinSecretBytes) continue;
      distinct.insert(v);
      distinct.insert(json_form(v, false));
      distinct.insert(json_form(v, true));
    }
    forms.reserve(distinct.size());
    while (!distinct.empty()) forms.push_back(std::move(distinct.extract(distinct.begin()).value()));
  }
  if (forms.empty()) return;
  std::size_t total = 0;
  for (const std::string& f : forms) total += f.size();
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

std::vector<std::pair<std::size_t, std::size_t>> SecretMasker::occurrences(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  if (empty()) return runs;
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
  }
  return runs;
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

bool SecretMasker::contains(std::string_view text) const {
  if (empty()) return false;
  std::uint32_t s = 0;
  for (const char ch : text) {
    const auto c = static_cast<std::uint8_t>(ch);
    s = s == 0 ? root_[c] : step(s, c);
    if (out_len_[s] != 0) return true;
  }
  return false;
}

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
