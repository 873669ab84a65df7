// StoreBackend: where an event store lives, as project loading resolves it and the store factory opens it.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace kelo::events {

struct StoreBackend {
  // An SQLite database file (a project's default is `.kelo/events.db` under its root).
  struct Sqlite {
    std::filesystem::path path;
  };
  // A Postgres connection URL as written in the project file. It may carry a password, so it is never
  // shown or logged; this build has no Postgres store and the factory refuses it without reading it.
  struct Postgres {
    std::string url;
  };

  std::variant<Sqlite, Postgres> location;
};

}  // namespace kelo::events
