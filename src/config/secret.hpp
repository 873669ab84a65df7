// A credential read from configuration (`api_key`, the tracing service's keys). It has no printed
// or debug form that shows it: streaming it writes "***"; the value is reached through `expose`.
#pragma once

#include <ostream>
#include <string>

namespace kelo::config {

class Secret {
public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  const std::string& expose() const noexcept { return value_; }
  friend bool operator==(const Secret&, const Secret&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Secret&) { return os << "***"; }

private:
  std::string value_;
};

}  // namespace kelo::config
