// Masking of secret values in text, as CI systems mask their registered secrets.
//
//   SecretMasker m({"sk-live-0123", "hunter22"});
//   std::string s = "key=sk-live-0123";
//   m.mask(s);                      // true; s == "key=***"
//
// A masker holds a fixed set of values; each occurrence of one in a text is replaced by "***".
// Values shorter than `kMinSecretBytes` are left out: a short value ("true", a port) would blot out
// ordinary words. Each value is also searched in the forms a JSON writer gives it inside a string
// (escapes of `"`, `\` and control characters; and the ASCII-only form with `\uXXXX` for every
// non-ASCII character), since secrets travel inside JSON texts: tool arguments, MCP results, files;
// and each line of a value of several lines (a PEM key), of `kMinSecretBytes` or more once its
// surrounding blanks are trimmed, is a value of its own. Occurrences that overlap are masked
// together as one "***".
//
// Encoded forms are found by decoding the text, not by searching every encoding of every value:
// - base64: each run of base64 digits (`A-Za-z0-9+/`) is decoded from each of its first four
//   digits, so a value is found at whichever of the three byte alignments a longer base64 text
//   holds it (`Basic ` + base64 of `user:` + a token); the digits that carry any bit of it are
//   masked;
// - percent-encoding: the text with each `%XX` decoded (either case of hex digits), so that
//   `p%40ss%2Fw0rd` is `p@ss/w0rd` whichever characters the encoder chose to escape.
//
// One pass over the text, and one over each decoded view, finds every value: an Aho-Corasick
// automaton kept sparse (the edges of each state sorted, failure links followed where none fits),
// so a masker takes about 13 bytes per byte of its values' forms, however many distinct bytes they
// hold, and is built in time linear in them; masking costs about four passes over the base64 runs
// of a text and one more over a text holding `%XX`. A masker is immutable once built and safe to
// share.
//
// The process keeps one registry of secrets (`register_secrets`): the values of the environment
// files and projects it loaded. Values are only ever added. Readers take a snapshot
// (`registered_secrets`), which is cheap and never blocks on a registration for long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::text {

inline constexpr std::size_t kMinSecretBytes = 6;
inline constexpr std::string_view kSecretMask = "***";

class SecretMasker {
 public:
  SecretMasker() = default;
  explicit SecretMasker(std::span<const std::string> values);

  // No value to mask: every call is then a no-op.
  bool empty() const noexcept { return out_len_.empty(); }

  // Replaces every occurrence in place; true when the text changed.
  bool mask(std::string& text) const;
  std::string masked(std::string_view text) const;
  // Whether the text holds a secret (in any of its forms).
  bool contains(std::string_view text) const;

 private:
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  // The byte ranges to mask: each a maximal run of overlapping occurrences, in text order. With
  // `first_only`, at most the first occurrence found is given.
  Ranges occurrences(std::string_view text, bool first_only = false) const;
  // The occurrences in the text itself, merged as they are found.
  void scan_plain(std::string_view text, bool first_only, Ranges& runs) const;
  // Those in the decoded views of the text, unmerged.
  void scan_base64(std::string_view text, bool first_only, Ranges& found) const;
  void scan_percent(std::string_view text, bool first_only, Ranges& found) const;

  std::uint32_t child(std::uint32_t s, std::uint8_t c) const noexcept;  // 0: no edge
  std::uint32_t step(std::uint32_t s, std::uint8_t c) const noexcept;

  // States are numbered breadth-first, the root 0, so the children of a state are consecutive
  // states, in the order of their bytes.
  std::uint32_t root_[256] = {};             // the root's transition on each byte (0: stay)
  std::vector<std::uint32_t> first_child_;   // per state, and one past the last: its first child
  std::vector<std::uint8_t> label_;          // per state: the byte of the edge into it
  std::vector<std::uint32_t> fail_;          // per state: the longest proper suffix that is a state
  std::vector<std::uint32_t> out_len_;       // per state: the longest value ending there, 0 for none
  std::size_t min_base64_run_ = 0;           // the fewest base64 digits that can carry a whole value
};

// Adds values to the process's registry (those shorter than `kMinSecretBytes` are ignored).
void register_secrets(std::span<const std::string> values);
// The registry's masker as it stands now (never null).
std::shared_ptr<const SecretMasker> registered_secrets();
// `mask` and `masked` through the registry.
bool mask_secrets(std::string& text);
std::string masked_secrets(std::string_view text);

}  // namespace kelo::text
