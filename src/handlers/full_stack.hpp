// Where a run's deep work goes when the thread driving the run has a small stack (a served run's:
// runtime/router): parsing, rendering, the log, a model's or a tool's call run on one of the
// process's full-stack workers (platform/task/task.hpp) while the driving thread waits, carrying the
// thread's run owner (liveness.hpp) along. On any other thread the work runs in place.
#pragma once

#include <memory>
#include <utility>

#include "handlers/liveness.hpp"
#include "platform/task/task.hpp"

namespace kelo::handlers {

template <class F>
auto with_full_stack(F&& f) -> decltype(f()) {
  if (!task::on_small_stack()) return f();
  std::shared_ptr<RunOwner> owner = thread_owner();
  return task::on_full_stack([&]() -> decltype(f()) {
    ThreadOwnerScope scope(std::move(owner));
    return f();
  });
}

}  // namespace kelo::handlers
