// Slots of bounded budgets (a pool's threads, a server's runs at once) that a thread gives back while
// it waits for a person, so that a wait of minutes keeps nobody else from working.
//
//   HeldSlot hold(slot);      // this thread works in `slot` until `hold` goes
//   ...
//   { Parked parked; wait_for_a_person(); }   // every slot the thread holds is given back meanwhile
//
// A thread that works on behalf of another (a step thread of a run's level) takes the other's slots
// over with `InheritSlots`, so that its wait also frees the run's own. A slot several threads work in
// learns when each starts and stops working (`enter`, `leave`) and when each waits for a person
// (`park`, `unpark`); a thread that only waits for the others to finish (`Resting`) works in it no
// more meanwhile, so a slot whose threads all wait, for a person or for each other, can go back.
#pragma once

#include <memory>
#include <vector>

namespace kelo::task {

// One slot of a budget. The calls come in pairs (`enter` then `leave`, `park` then `unpark`),
// possibly from several threads at once; `enter` and `unpark` may wait until the slot can be had
// again (it was given back meanwhile), the others must not block for long.
class Parkable {
 public:
  virtual ~Parkable() = default;
  // A thread starts working in the slot, or stops.
  virtual void enter() {}
  virtual void leave() {}
  // One of its working threads waits for a person, or is back and works again.
  virtual void park() = 0;
  virtual void unpark() = 0;
};

using SlotList = std::vector<std::shared_ptr<Parkable>>;

// The slots the calling thread holds now, outermost first.
SlotList held_slots();

// Adds `slot` to the calling thread's slots, and the thread to the slot's working threads, for the
// scope's life.
class HeldSlot {
 public:
  explicit HeldSlot(std::shared_ptr<Parkable> slot);
  ~HeldSlot();
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;
};

// Makes `slots` the calling thread's, the thread working in each, for the scope's life; those it held
// before come back after. With `entered`, whoever started the thread has entered the slots for it
// already (while it worked in them itself, so that could not wait).
class InheritSlots {
 public:
  explicit InheritSlots(SlotList slots, bool entered = false);
  ~InheritSlots();
  InheritSlots(const InheritSlots&) = delete;
  InheritSlots& operator=(const InheritSlots&) = delete;

 private:
  SlotList saved_;
};

// Gives back every slot the calling thread holds for the scope's life, innermost first, and takes
// them again at its end, outermost first. Nested scopes park once.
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

// For the scope's life the calling thread only waits for other threads working in its slots (a run's
// own thread waiting for its steps): it leaves its slots, and enters them again at the end. Nested
// scopes rest once.
class Resting {
 public:
  Resting();
  ~Resting();
  Resting(const Resting&) = delete;
  Resting& operator=(const Resting&) = delete;

 private:
  bool outer_ = false;
  SlotList left_;
};

// Inside a `Resting` scope: the thread works again for this scope's life (it runs a step itself).
// Outside one it does nothing.
class NotResting {
 public:
  NotResting();
  ~NotResting();
  NotResting(const NotResting&) = delete;
  NotResting& operator=(const NotResting&) = delete;

 private:
  bool active_ = false;
  SlotList entered_;
};

}  // namespace kelo::task
