/*
 * Keeps, for each thread, the list of budget slots it works in, and turns scoped objects into the
 * slots' enter, leave, park and unpark calls. HeldSlot pushes and pops one slot. InheritSlots
 * swaps in another thread's list. Parked and Resting give the whole list back and take it again.
 * Thread-local flags make only the outermost Parked or Resting act, and make Resting do nothing
 * inside Parked. Scopes must end in the reverse order of their start, because HeldSlot's
 * destructor leaves whichever slot is last.
 */
#include "platform/task/park.hpp"

#include <utility>

namespace kelo::task {

namespace {
thread_local SlotList t_slots;
thread_local bool t_parked = false;
thread_local bool t_resting = false;

void enter_all(const SlotList& slots) {
  for (const auto& slot : slots) slot->enter();
}

void leave_all(const SlotList& slots) {
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) (*it)->leave();
}
}  // namespace

// Returns a copy, so a caller can hand it to another thread's InheritSlots while this thread keeps
// its own.
SlotList held_slots() { return t_slots; }

HeldSlot::HeldSlot(std::shared_ptr<Parkable> slot) {
  slot->enter();
  t_slots.push_back(std::move(slot));
}

HeldSlot::~HeldSlot() {
  t_slots.back()->leave();
  t_slots.pop_back();
}

InheritSlots::InheritSlots(SlotList slots, bool entered) : saved_(std::exchange(t_slots, std::move(slots))) {
  if (!entered) enter_all(t_slots);
}

InheritSlots::~InheritSlots() {
  leave_all(t_slots);
  t_slots = std::move(saved_);
}

Parked::Parked() {
  if (t_parked) return;
  t_parked = outer_ = true;
  parked_ = t_slots;
  // Parks innermost first; the destructor unparks outermost first.
  for (auto it = parked_.rbegin(); it != parked_.rend(); ++it) (*it)->park();
}

Parked::~Parked() {
  if (!outer_) return;
  for (auto& slot : parked_) slot->unpark();
  t_parked = false;
}

Resting::Resting() {
  if (t_resting || t_parked) return;
  t_resting = outer_ = true;
  left_ = t_slots;
  leave_all(left_);
}

Resting::~Resting() {
  if (!outer_) return;
  enter_all(left_);
  t_resting = false;
}

NotResting::NotResting() {
  // Outside Resting it leaves t_resting false, so a later Resting still works normally.
  if (!t_resting) return;
  active_ = true;
  entered_ = t_slots;
  enter_all(entered_);
  t_resting = false;
}

NotResting::~NotResting() {
  if (!active_) return;
  leave_all(entered_);
  t_resting = true;
}

}  // namespace kelo::task
