/*
 * Checks how the project's `store` setting becomes a backend. Each case is resolved against the
 * root `/proj` and compared either as the backend's text form or as an `error: ` line.
 */
#include "config/store/store_location.hpp"

#include <gtest/gtest.h>

namespace kelo::config {
namespace {

std::string resolve(std::optional<std::string> store) {
  ProjectConfig cfg;
  cfg.store = std::move(store);
  auto r = resolve_store_backend(cfg, "/proj");
  if (!r) return "error: " + r.error().display();
  return store_backend_text(*r);
}

TEST(StoreLocation, Table) {
  // An absent, empty or blank value, or `sqlite` after trimming, means the default database under
  // `.kelo`. After `sqlite:` the path is taken untrimmed and joined to the root unless it is
  // absolute. Postgres schemes must be lowercase, the text form masks the password with `***`, and
  // any other value is refused with its trimmed text.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "Sqlite { path: \"/proj/.kelo/events.db\" }"},
      {"", "Sqlite { path: \"/proj/.kelo/events.db\" }"},
      {"   ", "Sqlite { path: \"/proj/.kelo/events.db\" }"},
      {" sqlite\n", "Sqlite { path: \"/proj/.kelo/events.db\" }"},
      {"sqlite:data/events.db", "Sqlite { path: \"/proj/data/events.db\" }"},
      {"sqlite:./x.db", "Sqlite { path: \"/proj/./x.db\" }"},
      {"sqlite:/abs/x.db", "Sqlite { path: \"/abs/x.db\" }"},
      {"sqlite:", "Sqlite { path: \"/proj/\" }"},
      {"sqlite: x.db", "Sqlite { path: \"/proj/ x.db\" }"},
      {"postgres://", "Postgres { url: \"postgres://\" }"},
      {"postgresql://kelo:s3cret@db/x", "Postgres { url: \"postgresql://kelo:***@db/x\" }"},
      {"SQLite", "error: unsupported store URL `SQLite` in project.yml"},
      {" sqlite3 ", "error: unsupported store URL `sqlite3` in project.yml"},
      {"Postgres://h", "error: unsupported store URL `Postgres://h` in project.yml"},
      {"mysql://h", "error: unsupported store URL `mysql://h` in project.yml"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(resolve(in), want) << in.value_or("<absent>");
}

}  // namespace
}  // namespace kelo::config
