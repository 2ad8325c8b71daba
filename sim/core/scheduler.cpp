#include "sim/core/scheduler.h"

#include "sim/core/fatal.h"

namespace qx::sim {

std::uint32_t Scheduler::claimSlot() {
  if (!free_.empty()) {
    const std::uint32_t slot = free_.back();
    free_.pop_back();
    return slot;
  }
  if (slots_.size() > kSlotMask) fatal("Scheduler::at: more than %llu events pending", static_cast<unsigned long long>(kSlotMask));
  slots_.emplace_back();
  return static_cast<std::uint32_t>(slots_.size() - 1);
}

// Gives the slot's event the next sequence number and its entry in the heap.
void Scheduler::push(std::uint32_t slot, Nanos when) {
  const std::uint64_t seq = ++seq_;
  if (when < now_) when = now_;
  slots_[slot].seq = seq;
  slots_[slot].when = when;
  heap_.emplace_back();
  siftUp(heap_.size() - 1, Entry{when, seq, slot});
}

Scheduler::EventId Scheduler::at(Nanos when, std::function<void()> fn) {
  const std::uint32_t slot = claimSlot();
  slots_[slot].fn = std::move(fn);
  push(slot, when);
  return slots_[slot].seq << kSlotBits | slot;
}

void Scheduler::arm(std::uint32_t slot, Nanos when) {
  if (slots_[slot].seq != 0)
    reschedule(slots_[slot].seq << kSlotBits | slot, when);
  else
    push(slot, when);
}

void Scheduler::disarm(std::uint32_t slot) {
  if (slots_[slot].seq == 0) return;
  removeAt(slots_[slot].pos);
  slots_[slot].seq = 0;
}

Scheduler::Timer::Timer(Scheduler& sched, std::function<void()> fn) : sched_(sched), fn_(std::move(fn)) {
  slot_ = sched_.claimSlot();
  sched_.slots_[slot_].timer = this;
}

Scheduler::Timer::~Timer() {
  sched_.disarm(slot_);
  sched_.slots_[slot_].timer = nullptr;
  sched_.free_.push_back(slot_);
}

bool Scheduler::cancel(EventId id) {
  if (!pending(id)) return false;
  const auto slot = static_cast<std::uint32_t>(id & kSlotMask);
  removeAt(slots_[slot].pos);
  slots_[slot].seq = 0;
  slots_[slot].fn = nullptr;
  free_.push_back(slot);
  return true;
}

Scheduler::EventId Scheduler::reschedule(EventId id, Nanos when) {
  if (!pending(id)) fatal("Scheduler::reschedule: event %#llx is not pending", static_cast<unsigned long long>(id));
  const auto slot = static_cast<std::uint32_t>(id & kSlotMask);
  const std::uint64_t seq = ++seq_;
  if (when < now_) when = now_;
  Slot& s = slots_[slot];
  s.seq = seq;
  s.when = when;
  // The new sequence number is the highest there is, so the key is later than
  // the entry's unless the time is earlier.
  const Entry e{when, seq, slot};
  if (when < heap_[s.pos].when) {
    siftUp(s.pos, e);
  } else if (s.pos == 0) {
    siftDown(0, e);
    fixTop();
  }
  return seq << kSlotBits | slot;
}

void Scheduler::siftUp(std::size_t i, Entry e) {
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!earlier(e, heap_[parent])) break;
    place(i, heap_[parent]);
    i = parent;
  }
  place(i, e);
}

void Scheduler::siftDown(std::size_t i, Entry e) {
  const std::size_t n = heap_.size();
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && earlier(heap_[child + 1], heap_[child])) ++child;
    if (!earlier(heap_[child], e)) break;
    place(i, heap_[child]);
    i = child;
  }
  place(i, e);
}

void Scheduler::settle(std::size_t i, const Entry& e) {
  if (i > 0 && earlier(e, heap_[(i - 1) / 2]))
    siftUp(i, e);
  else
    siftDown(i, e);
}

void Scheduler::removeAt(std::size_t i) {
  const Entry last = heap_.back();
  heap_.pop_back();
  if (i < heap_.size()) settle(i, last);
  fixTop();
}

// Taking the top: the hole it leaves goes down to a leaf along the earlier
// child, one comparison per level, and the last entry fills it from there
// (it is among the latest, so it rarely climbs).
void Scheduler::removeTop() {
  const Entry last = heap_.back();
  heap_.pop_back();
  const std::size_t n = heap_.size();
  if (n != 0) {
    std::size_t i = 0;
    for (std::size_t child = 1; child < n; child = 2 * i + 1) {
      if (child + 1 < n && earlier(heap_[child + 1], heap_[child])) ++child;
      place(i, heap_[child]);
      i = child;
    }
    siftUp(i, last);
  }
  fixTop();
}

void Scheduler::fixTop() {
  while (!heap_.empty()) {
    const Entry& top = heap_.front();
    const Slot& s = slots_[top.slot];
    if (top.seq == s.seq) return;
    siftDown(0, Entry{s.when, s.seq, top.slot});
  }
}

void Scheduler::runUntil(Nanos t) {
  while (!heap_.empty() && heap_.front().when <= t) {
    const Entry e = heap_.front();
    removeTop();
    Slot& s = slots_[e.slot];
    now_ = e.when;
    s.seq = 0;
    if (Timer* timer = s.timer) {
      // The slot stays the timer's; the procedure lives in the timer, which
      // does not move when slots_ grows under it.
      timer->fn_();
      continue;
    }
    auto fn = std::move(s.fn);
    s.fn = nullptr;
    free_.push_back(e.slot);
    fn();
  }
  if (t > now_) now_ = t;
}

bool Scheduler::runNext() {
  auto due = nextDue();
  if (!due) return false;
  advanceTo(*due);
  return true;
}

}  // namespace qx::sim
