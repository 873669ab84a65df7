#pragma once
// The error of reading event JSON: the full text, position included
// ("missing field `id` at line 1 column 2").

#include <string>

namespace kelo::events {

struct DecodeError {
  std::string message;
  const std::string& text() const noexcept { return message; }
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

}  // namespace kelo::events
