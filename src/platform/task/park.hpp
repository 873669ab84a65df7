// Slots of bounded budgets (a pool's threads, a server's runs at once) that a thread gives back while
// it waits for a person, so that a wait of minutes keeps nobody else from working.
//
//   HeldSlot hold(slot);      // this thread works in `slot` until `hold` goes
//   ...
//   { Parked parked; wait_for_a_person(); }   // every slot the thread holds is given back meanwhile
//
// A thread that works on behalf of another (a step thread of a run's level) takes the other's slots
// over with `InheritSlots`, so that its wait also frees the run's own.
#pragma once

#include <memory>
#include <vector>

namespace kelo::task {

// One slot of a budget. `park` gives it back, `unpark` takes it again; they come in pairs, possibly
// from several threads at once, and must not block for long.
class Parkable {
 public:
  virtual ~Parkable() = default;
  virtual void park() = 0;
  virtual void unpark() = 0;
};

using SlotList = std::vector<std::shared_ptr<Parkable>>;

// The slots the calling thread holds now, outermost first.
SlotList held_slots();

// Adds `slot` to the calling thread's slots for the scope's life.
class HeldSlot {
 public:
  explicit HeldSlot(std::shared_ptr<Parkable> slot);
  ~HeldSlot();
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;
};

// Makes `slots` the calling thread's for the scope's life; those it held before come back after.
class InheritSlots {
 public:
  explicit InheritSlots(SlotList slots);
  ~InheritSlots();
  InheritSlots(const InheritSlots&) = delete;
  InheritSlots& operator=(const InheritSlots&) = delete;

 private:
  SlotList saved_;
};

// Gives back every slot the calling thread holds for the scope's life, innermost first, and takes
// them again at its end. Nested scopes park once.
class Parked {
 public:
  Parked();
  ~Parked();
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

 private:
  bool outer_ = false;
  SlotList parked_;
};

}  // namespace kelo::task
