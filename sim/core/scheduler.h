// The machine's one virtual clock and its event queue. Nothing in the simulation
// reads the wall clock; every device and platform component schedules here.
//
// The queue is asked "is anything due by t?" at every register access of the
// drivers, millions of times per simulated second, so that question is an
// inline look at the end of the queue. A machine has a few pending events per
// UART channel (end of character, stop-bit sample, receive time-out) and a
// few time-outs, so the queue is a vector kept sorted latest first: taking
// the earliest event is a pop from the back, scheduling one a short walk in
// from the back that moves what it passes.
//
// The receive time-out moves later with every character and every RHR read,
// and almost never comes due. Moving an event later therefore only records
// its new time and sequence number in its slot; its queue entry keeps the
// old, earlier key and is put in its place when it reaches the end. The last
// entry is always exact and every other entry is at most as late as its
// event, so events still run in (time, sequence) order.
//
// The front of the queue is a fixed entry at the end of time that never
// runs: a walk in from the back stops at it without looking for the front,
// and an empty queue's last entry is it, so taking an event needs no look
// at the queue's length.
#pragma once
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sim/core/callback.h"

namespace qx::sim {

using Nanos = std::uint64_t;

constexpr Nanos kMicro = 1000;
constexpr Nanos kMilli = 1000 * kMicro;
constexpr Nanos kSecond = 1000 * kMilli;

class Scheduler {
 public:
  using EventId = std::uint64_t;  // 0 = none

  Scheduler();

  Nanos now() const { return now_; }

  // Events due at or before now run at the next advance; equal times run in the
  // order they were scheduled.
  EventId at(Nanos when, std::function<void()> fn);
  EventId after(Nanos delay, std::function<void()> fn) { return at(now_ + delay, std::move(fn)); }
  bool cancel(EventId id);
  // The same as cancel(id) and scheduling its procedure again at `when` (the
  // event counts as scheduled now), without taking the procedure apart. The
  // event must be pending. Returns the event's new id.
  EventId reschedule(EventId id, Nanos when);
  // An event that a component arms again and again with the same procedure:
  // a transmitter's end of character, a receiver's stop-bit sample, the
  // receive time-out. Arming is scheduling (it takes the next sequence number,
  // so the event runs exactly where one scheduled with at() would); the timer
  // keeps its slot and its procedure, so a character costs no procedure built,
  // moved and destroyed. The timer must not outlive its scheduler.
  class Timer {
   public:
    // The per-character timers run about a million times a simulated
    // second: their procedure is a plain function and its context (see
    // Callback), called without a function object's indirection.
    using Procedure = Callback<void()>::Procedure;
    Timer(Scheduler& sched, Procedure proc, void* context) : Timer(sched, Callback<void()>(proc, context)) {}
    Timer(Scheduler& sched, Callback<void()> call);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // start(when) for a `when` not before now (a transmitter's end of
    // character, a deadline that lies ahead): an idle timer's entry is made
    // without the clock's compare. It is made in the caller's own code (the
    // end of character arms the next for nearly every character sent): the
    // call it would otherwise be costs more than the entry.
    [[gnu::always_inline]] void startAhead(Nanos when) {
      assert(when >= sched_.now_);
      if (!armed_) {
        armed_ = true;
        sched_.pushAhead(slot_, when);
        return;
      }
      start(when);
    }
    // Pending or not: as cancel() and scheduling again at `when`.
    void start(Nanos when) {
      // A transmitter's end of character is armed when the one before has
      // run: the timer is idle, and one call puts it in the queue.
      if (!armed_) {
        armed_ = true;
        sched_.push(slot_, when);
        return;
      }
      // The receive time-out moves later at every character: re-keying its
      // slot (see above) is done right here. The last entry must stay exact;
      // an entry whose time is not the earliest is not last (one that ties
      // with the last goes the long way, which ends the same).
      Slot& s = sched_.slots_[slot_];
      if (when >= sched_.now_ && when >= s.entryWhen && s.entryWhen != sched_.due_) {
        s.seq = sched_.nextSeq();
        s.when = when;
        return;
      }
      sched_.reschedule(s.seq | slot_, when);
    }
    // Mostly asked of a timer that is not armed (the receive time-out while RDI
    // is off): that answer needs no call.
    void cancel() {
      if (!armed_) return;
      armed_ = false;
      sched_.disarm(slot_);
    }
    // Asked at most looks at a channel: the timer's own flag answers, without
    // a look into the scheduler's slots.
    bool pending() const { return armed_; }

   private:
    friend class Scheduler;
    Scheduler& sched_;
    Callback<void()> call_;
    std::uint32_t slot_;
    bool armed_ = false;  // its slot's event is pending
  };

  bool pending(EventId id) const {
    const std::uint64_t seq = id & ~kSlotMask;
    const std::size_t slot = id & kSlotMask;
    // Slot 0 is the front entry's (see kFrontSeq), no event's.
    return seq != 0 && slot - 1 < slots_.size() - 1 && slots_[slot].seq == seq;
  }

  // Runs every event due up to t with the clock at the event's own time, then
  // leaves the clock at t. Events scheduled by running events are honoured.
  void advanceTo(Nanos t) {
    if (!dueBy(t)) {
      if (t > now_) now_ = t;
      return;
    }
    runUntil(t);
  }
  // advanceTo(t) when no event is due by t, which only moves the clock;
  // false, and nothing done, when one is.
  bool advanceIfNoneDue(Nanos t) {
    if (dueBy(t)) return false;
    if (t > now_) now_ = t;
    return true;
  }
  // The same for advanceBy(dt): the clock only ever moves forward by dt, so
  // it is set without a compare. Asked at every register access: the queue
  // is not looked at, so a t at the end of time counts as due even with
  // nothing queued (false, and the caller takes the full way, advanceTo,
  // which gets that right).
  bool advanceByIfNoneDue(Nanos dt) {
    const Nanos t = now_ + dt;
    if (due_ <= t) return false;
    now_ = t;
    return true;
  }
  // advanceTo(t) where an event is known to be due by t: dueBy(t) said so,
  // or advanceIfNoneDue / advanceByIfNoneDue refused t (due_ <= t, which
  // with nothing queued only a t at the end of time gives). The queue is
  // not asked again.
  // A register access whose sync point meets a due event (most of them in
  // an interrupt handler, where a character completes every few accesses)
  // runs it here, in the caller's frame.
  void advanceToDue(Nanos t) {
    assert(dueBy(t));
    runDueUntil(t);
  }
  void advanceBy(Nanos dt) { advanceTo(now_ + dt); }
  void runDue() { advanceTo(now_); }

  std::optional<Nanos> nextDue() const {
    if (empty()) return std::nullopt;
    return due_;
  }
  // Whether an event is due at or before t. Asked at every sync point, so the
  // answer is one compare as a rule; only a t at the end of time also needs
  // the queue looked at (due_ is the end of time while it is empty).
  bool dueBy(Nanos t) const { return due_ <= t && (due_ != kNever || !empty()); }
  // Idle step: jump to the next event and run everything due then.
  bool runNext();
  std::size_t size() const { return queue_.size() - 1; }

 private:
  // An event id is its sequence number above the index of the slot that holds
  // its procedure, so pending() and cancel() need no lookup table.
  static constexpr int kSlotBits = 24;
  static constexpr std::uint64_t kSlotMask = (std::uint64_t{1} << kSlotBits) - 1;
  static constexpr std::uint64_t kSeqOne = std::uint64_t{1} << kSlotBits;

  // 16 bytes: the queue moves entries around when it inserts.
  struct Entry {
    Nanos when;
    EventId id;  // the sequence number above the slot, as in an event id
    std::uint64_t seq() const { return id & ~kSlotMask; }
    std::uint32_t slot() const { return static_cast<std::uint32_t>(id & kSlotMask); }
  };
  // 64 bytes with the standard library's function object, so that a slot is
  // found with a shift.
  struct Slot {
    std::uint64_t seq = 0;  // in its place in an id (above the slot bits); 0: not pending
    // With seq, the event's key once it was moved later than its entry
    // (start and reschedule set it): only an entry whose sequence number is
    // no longer its slot's is put in place by it. An entry made for the
    // slot's own key needs no copy here.
    Nanos when = 0;
    Nanos entryWhen = 0;    // the time of the event's entry in queue_; it may be earlier
    Timer* timer = nullptr;  // the timer that owns the slot; its procedure is the timer's
    std::function<void()> fn;
  };
  // Queue order: the latest (when, seq) first. Sequence numbers are unique.
  // Sequence numbers must fit above the slot index in an id; they are counted
  // there, so that an id is the number or'ed with the slot, and running out of
  // them is the carry of the count.
  std::uint64_t nextSeq() {
    if (__builtin_add_overflow(seq_, kSeqOne, &seq_)) [[unlikely]]
      tooManyEvents();
    return seq_;
  }
  [[noreturn]] static void tooManyEvents();
  static bool later(const Entry& a, const Entry& b) { return a.when > b.when || (a.when == b.when && a.id > b.id); }
  // Puts e in its place; insertNewest does so for an entry whose sequence
  // number is the highest there is, which goes behind every entry of its time
  // (push, its one caller, has noted the entry's time in the slot already).
  void insert(Entry e);
  [[gnu::always_inline]] void insertNewest(Entry e);
  [[gnu::noinline]] void insertNewestAtEndOfTime(Entry e);
  void erase(std::uint32_t slot);
  // Puts entries whose event was moved later back in order until the last
  // entry is exact, and notes its time as due_. Asked after every event taken
  // or taken out, and mostly exact already.
  // With the queue empty the last entry is the front one, at the end of
  // time, whose slot holds its sequence number: it is exact.
  void fixLast() {
    const Entry& last = queue_.back();
    if (last.seq() != slots_[last.slot()].seq) [[unlikely]]
      return reorderLast();
    due_ = last.when;
  }
  // Notes due_ too, so that nothing of the queue need outlive its call.
  void reorderLast();
  bool empty() const { return queue_.size() == 1; }
  void runUntil(Nanos t);
  [[gnu::always_inline]] void runDueUntil(Nanos t);
  [[gnu::noinline]] void runProcedure(std::uint32_t slot);
  std::uint32_t claimSlot();
  void push(std::uint32_t slot, Nanos when);
  // push for a `when` not before now: a transmitter's end of character,
  // armed for nearly every character sent, so the entry is made in the
  // timer's caller without a call.
  [[gnu::always_inline]] void pushAhead(std::uint32_t slot, Nanos when) { pushAt(slot, when); }
  [[gnu::always_inline]] void pushAt(std::uint32_t slot, Nanos when);
  void disarm(std::uint32_t slot);

  static constexpr Nanos kNever = ~Nanos{0};
  // The front entry's key: slot 0, which no event takes, and the last
  // sequence number there is. It is later than every event's but one at the
  // end of time, which the walks keep off it themselves.
  static constexpr std::uint64_t kFrontSeq = ~kSlotMask;
  Nanos now_ = 0;
  // The time of the last entry, the earliest event (always exact); kNever
  // while the queue is empty.
  Nanos due_ = kNever;
  std::uint64_t seq_ = 0;  // the last sequence number given, in its place in an id
  // The entry insertNewest adds at the end is written where its walk stops
  // (the end only as a rule when the queue was empty): adding it constructs
  // nothing.
  template <class T>
  struct Uninitialised : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = Uninitialised<U>;
    };
    using std::allocator<T>::allocator;
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
      ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
  };
  std::vector<Entry, Uninitialised<Entry>> queue_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
};

// Asked with an event due by t. Most calls run one event, a timer's, so the
// loop keeps only what a timer's event needs and leaves a procedure's to
// runProcedure.
//
// Of e only what its procedure's call needs is kept past fixLast (which may
// call reorderLast): the other entries' order does not depend on the clock
// or on the slot's sequence number, so both are set first, and the loop
// needs few of the registers that survive a call.
inline void Scheduler::runDueUntil(Nanos t) {
  do {
    const Entry e = queue_.back();
    queue_.pop_back();
    Slot& s = slots_[e.slot()];
    now_ = e.when;
    if (Timer* timer = s.timer) {
      // The slot stays the timer's; the procedure lives in the timer, which
      // does not move when slots_ grows under it. Its flag, not the slot's
      // sequence number, tells whether it is pending: the number is left as
      // it was, as the slot now has no entry that could be compared with it.
      timer->armed_ = false;
      fixLast();
      timer->call_();
    } else {
      s.seq = 0;
      fixLast();
      runProcedure(e.slot());
    }
  } while (dueBy(t));
  if (t > now_) now_ = t;
}

inline void Scheduler::pushAt(std::uint32_t slot, Nanos when) {
  const std::uint64_t seq = nextSeq();
  Slot& s = slots_[slot];
  s.seq = seq;
  s.entryWhen = when;  // the entry insertNewest makes, exact: s.when is not read
  insertNewest(Entry{when, seq | slot});
}

// Every entry in the queue has a lower sequence number, so e is later than
// an entry exactly when its time is not earlier: one compare a step. An
// entry at the end of time is left to another function, so that this one
// needs no stack frame in the timer's caller. The queue never needs to grow
// here: it has room for an entry for every slot (see claimSlot), and a
// pending event has one entry, in its own slot.
inline void Scheduler::insertNewest(Entry e) {
  assert(queue_.size() < queue_.capacity());
  if (queue_.size() == queue_.capacity()) __builtin_unreachable();
  if (e.when == kNever) [[unlikely]]
    return insertNewestAtEndOfTime(e);
  queue_.emplace_back().when = e.when;  // only what the walk's first look needs
  Entry* at = queue_.data() + queue_.size() - 1;
  // Earlier than the last entry, whose time is due_: e is the new earliest
  // event. Otherwise it goes in front of the last, and due_ stays.
  if (e.when < at[-1].when) {
    *at = e;
    due_ = e.when;
    return;
  }
  // The front entry stops the walk: no step needs to look for it.
  do {
    *at = at[-1];
    --at;
  } while (e.when >= at[-1].when);
  *at = e;
}

}  // namespace qx::sim
