#include "sim/core/scheduler.h"

#include <algorithm>

#include "sim/core/fatal.h"

namespace qx::sim {

Scheduler::EventId Scheduler::at(Nanos when, std::function<void()> fn) {
  std::uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    if (slots_.size() > kSlotMask) fatal("Scheduler::at: more than %llu events pending", static_cast<unsigned long long>(kSlotMask));
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  const std::uint64_t seq = ++seq_;
  slots_[slot].seq = seq;
  slots_[slot].fn = std::move(fn);
  heap_.push_back(Entry{when < now_ ? now_ : when, seq, slot});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  ++live_;
  return seq << kSlotBits | slot;
}

bool Scheduler::cancel(EventId id) {
  if (!pending(id)) return false;
  const auto slot = static_cast<std::uint32_t>(id & kSlotMask);
  slots_[slot].seq = 0;
  slots_[slot].fn = nullptr;
  free_.push_back(slot);
  --live_;
  dropStaleTop();
  // Entries of cancelled events that lie deep in the heap wait for their time;
  // when they are the majority, the heap is rebuilt without them.
  if (heap_.size() > 64 && heap_.size() > 4 * live_) compact();
  return true;
}

Scheduler::EventId Scheduler::reschedule(EventId id, Nanos when) {
  if (!pending(id)) fatal("Scheduler::reschedule: event %#llx is not pending", static_cast<unsigned long long>(id));
  const auto slot = static_cast<std::uint32_t>(id & kSlotMask);
  const std::uint64_t seq = ++seq_;
  slots_[slot].seq = seq;  // the entry under the old sequence number is now stale
  heap_.push_back(Entry{when < now_ ? now_ : when, seq, slot});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  dropStaleTop();
  if (heap_.size() > 64 && heap_.size() > 4 * live_) compact();
  return seq << kSlotBits | slot;
}

void Scheduler::popTop() {
  std::pop_heap(heap_.begin(), heap_.end(), Later{});
  heap_.pop_back();
}

void Scheduler::dropStaleTop() {
  while (!heap_.empty() && stale(heap_.front())) popTop();
}

void Scheduler::compact() {
  std::erase_if(heap_, [this](const Entry& e) { return stale(e); });
  std::make_heap(heap_.begin(), heap_.end(), Later{});
}

void Scheduler::runUntil(Nanos t) {
  while (!heap_.empty() && heap_.front().when <= t) {
    const Entry e = heap_.front();
    popTop();
    Slot& s = slots_[e.slot];
    now_ = e.when;
    auto fn = std::move(s.fn);
    s.seq = 0;
    s.fn = nullptr;
    free_.push_back(e.slot);
    --live_;
    dropStaleTop();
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
