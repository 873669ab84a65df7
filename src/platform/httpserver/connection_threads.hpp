#pragma once
// A task queue for httplib servers that runs every accepted connection on a thread of its own, so
// a few slow or idle clients cannot hold every worker of a fixed pool while the others wait.
//
//   server.new_task_queue = [] { return kelo::http::new_connection_threads(); };
#include <cstddef>

#include <httplib.h>

namespace kelo::http {

// Connections served at once; beyond it the accept loop waits for one to end (the rest wait in
// the listen backlog).
inline constexpr std::size_t kMaxConnectionThreads = 512;

httplib::TaskQueue* new_connection_threads(std::size_t max_threads = kMaxConnectionThreads);

}  // namespace kelo::http
