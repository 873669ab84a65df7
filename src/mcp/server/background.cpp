/*
 * Finished tasks are joined each time a new one is added, which keeps the list short; `join_all`
 * swaps the list out under the lock and joins outside it, so `add` never waits on a join.
 */
#include "mcp/server/background.hpp"

namespace kelo::mcp_server {

void BackgroundTasks::add(task::Task t) {
  std::lock_guard<std::mutex> g(mutex_);
  std::erase_if(tasks_, [](task::Task& r) {
    if (!r.finished()) return false;
    (void)r.join();
    return true;
  });
  tasks_.push_back(std::move(t));
}

void BackgroundTasks::join_all() {
  std::vector<task::Task> all;
  {
    std::lock_guard<std::mutex> g(mutex_);
    all.swap(tasks_);
  }
  for (auto& t : all) (void)t.join();
}

}  // namespace kelo::mcp_server
