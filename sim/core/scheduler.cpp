#include "sim/core/scheduler.h"

#include <algorithm>

#include "sim/core/fatal.h"

namespace qx::sim {

Scheduler::Scheduler() {
  slots_.emplace_back().seq = kFrontSeq;
  queue_.reserve(16);
  queue_.push_back(Entry{kNever, kFrontSeq});
}

std::uint32_t Scheduler::claimSlot() {
  if (!free_.empty()) {
    const std::uint32_t slot = free_.back();
    free_.pop_back();
    return slot;
  }
  if (slots_.size() > kSlotMask) fatal("Scheduler::at: more than %llu events pending", static_cast<unsigned long long>(kSlotMask));
  slots_.emplace_back();
  // Room in the queue for an entry for every slot, the front entry's
  // included: inserting never has to grow it (see insertNewest).
  if (queue_.capacity() < slots_.size()) queue_.reserve(2 * slots_.size());
  return static_cast<std::uint32_t>(slots_.size() - 1);
}

// Gives the slot's event the next sequence number and its entry in the queue.
// The insertion is part of this call, which arms a transmitter's end of
// character for nearly every character sent.
void Scheduler::push(std::uint32_t slot, Nanos when) { pushAt(slot, when < now_ ? now_ : when); }

// In from the end (the earliest entry): an event is scheduled behind most of
// the few pending ones, so the walk is short and moves what it passes. The
// entry is kept in locals and the queue walked by pointer, so that a step is
// a compare and a move.
void Scheduler::insert(Entry e) {
  queue_.push_back(e);
  Entry* const first = queue_.data() + 1;
  Entry* at = queue_.data() + queue_.size() - 1;
  for (; at != first && later(e, at[-1]); --at) *at = at[-1];
  *at = e;
  slots_[e.slot()].entryWhen = e.when;
}

// An entry at the end of time goes behind every other there but stays off
// the front entry.
void Scheduler::insertNewestAtEndOfTime(Entry e) {
  queue_.push_back(e);
  Entry* const first = queue_.data() + 1;
  Entry* at = queue_.data() + queue_.size() - 1;
  for (; at != first && e.when >= at[-1].when; --at) *at = at[-1];
  *at = e;
  if (e.when < due_) due_ = e.when;
}

// A pending event has one entry, found by its slot (the queue is short).
void Scheduler::erase(std::uint32_t slot) {
  queue_.erase(std::find_if(queue_.begin() + 1, queue_.end(), [slot](const Entry& e) { return e.slot() == slot; }));
}

// The last entry's event was moved later (the receive time-out, about every
// third character of a channel): its entry moves in place toward the front,
// with its event's key, until the entry before it is later. The entry that
// comes last then may be stale too.
void Scheduler::reorderLast() {
  Entry* const first = queue_.data() + 1;
  Entry* const last = queue_.data() + queue_.size() - 1;
  for (;;) {
    const std::uint32_t slot = last->slot();
    const Slot& s = slots_[slot];
    if (last->seq() == s.seq) {
      due_ = last->when;
      return;
    }
    const Entry e{s.when, s.seq | slot};
    Entry* at = last;
    if (e.when != kNever) [[likely]] {
      // The front entry stops the walk.
      for (; later(e, at[-1]); --at) *at = at[-1];
    } else {
      for (; at != first && later(e, at[-1]); --at) *at = at[-1];
    }
    *at = e;
    slots_[slot].entryWhen = e.when;
  }
}

Scheduler::EventId Scheduler::at(Nanos when, std::function<void()> fn) {
  const std::uint32_t slot = claimSlot();
  slots_[slot].fn = std::move(fn);
  push(slot, when);
  return slots_[slot].seq | slot;
}

void Scheduler::disarm(std::uint32_t slot) {
  if (slots_[slot].seq == 0) return;
  erase(slot);
  slots_[slot].seq = 0;
  fixLast();
}

Scheduler::Timer::Timer(Scheduler& sched, Callback<void()> call) : sched_(sched), call_(std::move(call)) {
  slot_ = sched_.claimSlot();
  sched_.slots_[slot_].timer = this;
}

// A timer's slot keeps the sequence number of its last event after it ran
// (see runDueUntil): only the timer's flag says whether it is pending, and
// the slot leaves with no number, free for any event.
Scheduler::Timer::~Timer() {
  if (armed_) sched_.disarm(slot_);
  sched_.slots_[slot_].seq = 0;
  sched_.slots_[slot_].timer = nullptr;
  sched_.free_.push_back(slot_);
}

bool Scheduler::cancel(EventId id) {
  if (!pending(id)) return false;
  const auto slot = static_cast<std::uint32_t>(id & kSlotMask);
  erase(slot);
  slots_[slot].seq = 0;
  slots_[slot].fn = nullptr;
  free_.push_back(slot);
  fixLast();
  return true;
}

Scheduler::EventId Scheduler::reschedule(EventId id, Nanos when) {
  if (!pending(id)) fatal("Scheduler::reschedule: event %#llx is not pending", static_cast<unsigned long long>(id));
  const auto slot = static_cast<std::uint32_t>(id & kSlotMask);
  const std::uint64_t seq = nextSeq();
  if (when < now_) when = now_;
  Slot& s = slots_[slot];
  s.seq = seq;
  s.when = when;
  // The new sequence number is the highest there is, so the key is later than
  // the entry's unless the time is earlier.
  if (when < s.entryWhen) {
    erase(slot);
    insert(Entry{when, seq | slot});
  }
  fixLast();
  return seq | slot;
}

void Scheduler::runUntil(Nanos t) { runDueUntil(t); }

// The slot is free again before the procedure runs, so that what it schedules
// may take it.
void Scheduler::runProcedure(std::uint32_t slot) {
  auto fn = std::move(slots_[slot].fn);
  slots_[slot].fn = nullptr;
  free_.push_back(slot);
  fn();
}

void Scheduler::tooManyEvents() { fatal("Scheduler: more than 2^40 events scheduled in one run"); }

bool Scheduler::runNext() {
  auto due = nextDue();
  if (!due) return false;
  advanceTo(*due);
  return true;
}

}  // namespace qx::sim
