// PluginError: what was wrong with one entry of a plugin section (`connectors:`, `outputs:`,
// `approvals:`), and FactoryError, the boxed error a factory returns when it cannot decode an entry.
#pragma once

#include <memory>
#include <string>

namespace kelo::plugin {

// The error of a factory's `build`: any error type with a display text.
class FactoryError {
 public:
  virtual ~FactoryError() = default;
  virtual std::string text() const = 0;
};
using BoxedFactoryError = std::unique_ptr<FactoryError>;

// A factory error that is just a text (the decoder's message, for instance).
BoxedFactoryError factory_error(std::string text);

class PluginError {
 public:
  enum class Kind { NotMapping, MissingType, TypeNotString, UnknownType, DuplicateName, InvalidConfig };

  static PluginError not_mapping() { return PluginError(Kind::NotMapping); }
  static PluginError missing_type() { return PluginError(Kind::MissingType); }
  static PluginError type_not_string() { return PluginError(Kind::TypeNotString); }
  static PluginError unknown_type(std::string type_name);
  static PluginError duplicate_name(std::string name);
  static PluginError invalid_config(std::string name, std::string type_name, BoxedFactoryError error);

  Kind kind() const { return kind_; }
  // UnknownType: the type; DuplicateName and InvalidConfig: the entry's name; empty otherwise.
  const std::string& name() const { return name_; }
  // InvalidConfig only: the type named by the entry.
  const std::string& type_name() const { return type_name_; }
  // InvalidConfig only: the factory's error (null for the other kinds).
  const FactoryError* error() const { return error_.get(); }

  // "plugin entry must be a YAML mapping", "unknown plugin type 'x'", ...
  std::string text() const;

 private:
  explicit PluginError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string name_;
  std::string type_name_;
  BoxedFactoryError error_;
};

}  // namespace kelo::plugin
