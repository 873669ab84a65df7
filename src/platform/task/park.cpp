#include "platform/task/park.hpp"

#include <utility>

namespace kelo::task {

namespace {
thread_local SlotList t_slots;
thread_local bool t_parked = false;
}  // namespace

SlotList held_slots() { return t_slots; }

HeldSlot::HeldSlot(std::shared_ptr<Parkable> slot) { t_slots.push_back(std::move(slot)); }

HeldSlot::~HeldSlot() { t_slots.pop_back(); }

InheritSlots::InheritSlots(SlotList slots) : saved_(std::exchange(t_slots, std::move(slots))) {}

InheritSlots::~InheritSlots() { t_slots = std::move(saved_); }

Parked::Parked() {
  if (t_parked) return;
  t_parked = outer_ = true;
  parked_ = t_slots;
  for (auto it = parked_.rbegin(); it != parked_.rend(); ++it) (*it)->park();
}

Parked::~Parked() {
  if (!outer_) return;
  for (auto& slot : parked_) slot->unpark();
  t_parked = false;
}

}  // namespace kelo::task
