/*
 * Builds the display texts of plugin section errors and wraps plain texts as boxed factory errors.
 * Each named constructor fills only the fields its kind uses, and text() reads exactly those
 * fields. A helper that stops the program when a plugin type is registered twice sits here as
 * well.
 */
#include "plugin/plugin_error.hpp"

#include <fmt/format.h>

namespace kelo::plugin {

namespace {
class TextError final : public FactoryError {
 public:
  explicit TextError(std::string t) : text_(std::move(t)) {}
  // Returns a copy of the stored text on each call.
  std::string text() const override { return text_; }

 private:
  std::string text_;
};
}  // namespace

BoxedFactoryError factory_error(std::string text) { return std::make_unique<TextError>(std::move(text)); }

PluginError PluginError::unknown_type(std::string type_name) {
  PluginError e(Kind::UnknownType);
  e.name_ = std::move(type_name);
  return e;
}

PluginError PluginError::duplicate_name(std::string name) {
  PluginError e(Kind::DuplicateName);
  e.name_ = std::move(name);
  return e;
}

// Takes ownership of the factory's error; text() shows it after the colon, or nothing when it is
// null.
PluginError PluginError::invalid_config(std::string name, std::string type_name, BoxedFactoryError error) {
  PluginError e(Kind::InvalidConfig);
  e.name_ = std::move(name);
  e.type_name_ = std::move(type_name);
  e.error_ = std::move(error);
  return e;
}

std::string PluginError::text() const {
  switch (kind_) {
    case Kind::NotMapping:
      return "plugin entry must be a YAML mapping";
    case Kind::MissingType:
      return "plugin entry is missing the 'type' discriminator";
    case Kind::TypeNotString:
      return "plugin entry 'type' must be a string";
    case Kind::UnknownType:
      return fmt::format("unknown plugin type '{}'", name_);
    case Kind::DuplicateName:
      return fmt::format("duplicate plugin name '{}' in section", name_);
    case Kind::InvalidConfig:
      return fmt::format("invalid config for '{}' (type '{}'): {}", name_, type_name_,
                         error_ ? error_->text() : std::string());
  }
  // Reached only for a Kind value outside the enumerators, which gives an empty text.
  return {};
}

}  // namespace kelo::plugin

#include "plugin/registry.hpp"

namespace kelo::plugin {

void die_registered_twice(std::string_view type_name) {
  std::string msg = fmt::format("plugin type '{}' registered twice\n", type_name);
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  // Flushed explicitly so the message is out before abort ends the process.
  std::fflush(stderr);
  std::abort();
}

}  // namespace kelo::plugin
