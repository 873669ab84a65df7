// Threads a server piece starts and must join before it ends (background runs, approval
// questions): finished ones are joined as new ones arrive, the rest by `join_all`.
#pragma once

#include <mutex>
#include <vector>

#include "platform/task/task.hpp"

namespace kelo::mcp_server {

class BackgroundTasks {
 public:
  void add(task::Task t);
  void join_all();

 private:
  std::mutex mutex_;
  std::vector<task::Task> tasks_;
};

}  // namespace kelo::mcp_server
