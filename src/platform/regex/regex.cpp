/*
 * Wraps RE2: compile builds a shared, immutable RE2 object, and is_match and find run unanchored
 * searches against it.
 */
#include "platform/regex/regex.hpp"

#include <re2/re2.h>

namespace kelo::regex {

std::optional<Regex> Regex::compile(std::string_view pattern) {
  // Quiet: a failed compile must not write to stderr.
  RE2::Options options(RE2::Quiet);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return std::nullopt;
  return Regex(std::move(re), std::string(pattern));
}

bool Regex::is_match(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

std::optional<std::vector<std::optional<std::string_view>>> Regex::find(std::string_view text) const {
  // Slot 0 holds the whole match, so one slot more than the group count is asked for, e.g.
  // "(a)(b)?" gives three slots.
  const int groups = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(groups));
  re2::StringPiece input(text.data(), text.size());
  if (!re_->Match(input, 0, input.size(), RE2::UNANCHORED, pieces.data(), groups)) return std::nullopt;
  std::vector<std::optional<std::string_view>> out;
  out.reserve(pieces.size());
  for (const auto& p : pieces) {
    // RE2 leaves a group that took no part in the match with a null data pointer, which becomes
    // nothing rather than an empty view.
    if (p.data() == nullptr) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::string_view(p.data(), p.size()));
    }
  }
  return out;
}

}  // namespace kelo::regex
