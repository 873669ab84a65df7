// StoreError: the error of every event store operation and of the store factory.
#pragma once

#include <expected>
#include <string>

namespace kelo::events {

struct StoreError {
  enum class Kind { Connection, Serialization };

  Kind kind = Kind::Connection;
  std::string message;

  static StoreError connection(std::string message) { return {Kind::Connection, std::move(message)}; }
  static StoreError serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }

  // "connection error: {}" or "serialization error: {}" with the carried text.
  std::string to_string() const {
    return (kind == Kind::Connection ? "connection error: " : "serialization error: ") + message;
  }

  bool operator==(const StoreError&) const = default;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

}  // namespace kelo::events
