// Reads one event JSON text per line from stdin; for each prints two lines: the event's compact
// text and its kind's value form written compactly, or one line "ERROR: <message>".
#include <iostream>
#include <string>

#include "events/event.hpp"
#include "platform/json/write.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto event = kelo::events::Event::from_json(line);
    if (!event) {
      std::cout << "ERROR: " << event.error().message << '\n';
    } else {
      std::cout << event->to_json() << '\n' << kelo::json::to_compact(event->kind.to_value()) << '\n';
    }
  }
  std::cout.flush();
  return 0;
}
