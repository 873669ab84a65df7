#include "config/store/store_location.hpp"

#include "platform/text/quote.hpp"
#include "platform/text/whitespace.hpp"

namespace kelo::config {

std::expected<events::StoreBackend, ConfigError> resolve_store_backend(const ProjectConfig& config,
                                                                       const std::filesystem::path& root) {
  auto default_path = [&] { return events::StoreBackend{events::StoreBackend::Sqlite{root / ".kelo" / "events.db"}}; };
  if (!config.store) return default_path();
  std::string_view value = text::trim(*config.store);
  if (value.empty() || value == "sqlite") return default_path();
  if (value.starts_with("postgres://") || value.starts_with("postgresql://"))
    return events::StoreBackend{events::StoreBackend::Postgres{std::string(value)}};
  if (value.starts_with("sqlite:")) {
    std::filesystem::path rest(std::string(value.substr(7)));
    if (rest.is_absolute()) return events::StoreBackend{events::StoreBackend::Sqlite{rest}};
    return events::StoreBackend{events::StoreBackend::Sqlite{root / rest}};
  }
  return std::unexpected(ConfigError(ConfigError::UnsupportedStoreUrl{std::string(value)}));
}

std::string store_backend_text(const events::StoreBackend& backend) {
  if (auto* s = std::get_if<events::StoreBackend::Sqlite>(&backend.location))
    return "Sqlite { path: " + text::quote(s->path.string()) + " }";
  const auto& p = std::get<events::StoreBackend::Postgres>(backend.location);
  return "Postgres { url: " + text::quote(mask_url_password(p.url)) + " }";
}

}  // namespace kelo::config
