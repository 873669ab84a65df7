#include "platform/text/secret_mask.hpp"

#include <algorithm>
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
  std::set<std::string> forms;
  for (const std::string& v : values) {
    if (v.size() < kMinSecretBytes) continue;
    forms.insert(v);
    forms.insert(json_form(v, false));
    forms.insert(json_form(v, true));
  }
  if (forms.empty()) return;

  std::size_t total = 0;
  for (const std::string& f : forms) {
    total += f.size();
    for (unsigned char c : f) byte_class_[c] = 1;
  }
  width_ = 1;
  for (auto& cls : byte_class_)
    if (cls != 0) cls = static_cast<std::uint8_t>(width_++);

  // The trie first (0 stands for "no edge": no edge leads back to the root), then the failure
  // links breadth-first, which turn it into the complete transition table.
  next_.assign((total + 1) * width_, 0);
  out_len_.assign(total + 1, 0);
  std::uint32_t states = 1;
  for (const std::string& f : forms) {
    std::uint32_t s = 0;
    for (unsigned char c : f) {
      std::uint32_t& edge = next_[s * width_ + byte_class_[c]];
      if (edge == 0) edge = states++;
      s = edge;
    }
    out_len_[s] = static_cast<std::uint32_t>(f.size());
  }
  next_.resize(std::size_t{states} * width_);
  out_len_.resize(states);

  std::vector<std::uint32_t> fail(states, 0), queue;
  queue.reserve(states);
  for (std::size_t c = 1; c < width_; ++c)
    if (std::uint32_t t = next_[c]; t != 0) queue.push_back(t);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t s = queue[head];
    for (std::size_t c = 1; c < width_; ++c) {
      std::uint32_t& edge = next_[s * width_ + c];
      const std::uint32_t via_fail = next_[fail[s] * width_ + c];
      if (edge == 0) {
        edge = via_fail;
        continue;
      }
      fail[edge] = via_fail;
      out_len_[edge] = std::max(out_len_[edge], out_len_[via_fail]);
      queue.push_back(edge);
    }
  }
}

std::vector<std::pair<std::size_t, std::size_t>> SecretMasker::occurrences(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  if (empty()) return runs;
  // The longest value ending at each byte covers every shorter one ending there, so these
  // intervals, merged where they overlap, cover every occurrence. A longer value found later may
  // begin before several runs already kept: it swallows them.
  std::uint32_t s = 0;
  const std::uint32_t* next = next_.data();
  const std::uint32_t* out = out_len_.data();
  for (std::size_t i = 0; i < text.size(); ++i) {
    s = next[s * width_ + byte_class_[static_cast<unsigned char>(text[i])]];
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
  for (unsigned char c : text) {
    s = next_[s * width_ + byte_class_[c]];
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
