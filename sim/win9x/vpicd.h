// The virtual interrupt controller: sixteen level-triggered, shareable lines.
//
// A line is taken by the processor when it is asserted, not physically masked,
// not in service and not being dispatched, and the interrupt latency has
// passed since it last became eligible (asserted, unmasked or ended). The
// virtualisers of the line are called in the order they virtualised it, with
// interrupts disabled; a handler that answers not-handled passes the interrupt
// on to the next. VPICD_Phys_EOI ends the in-service state. An interrupt that
// no handler claims and nobody ends is unclaimed: the controller ends it
// itself, and after kStormThreshold unclaimed interrupts in a row (none ended
// by a driver in between) masks the line, as a kernel does with a line that
// nobody services. A handler that claims an interrupt without ending it leaves
// the line in service until it does.
//
// Lines start physically masked, as the controller is left by the system for
// lines no driver uses; a machine unmasks the lines its legacy devices own.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/vpicd.h"
#include "sim/core/cpu.h"
#include "sim/core/irq.h"
#include "sim/core/scheduler.h"
#include "sim/win9x/faults.h"

namespace qx::sim::win9x {

struct LineCounters {
  std::uint64_t delivered = 0;   // taken by the processor
  std::uint64_t eois = 0;        // VPICD_Phys_EOI calls
  std::uint64_t unmasks = 0;     // VPICD_Physically_Unmask calls
  std::uint64_t unclaimed = 0;   // ended by nobody and claimed by nobody
  std::uint64_t stormMasks = 0;  // times the line was masked for a storm
};

class Vpicd {
 public:
  static constexpr unsigned kDefaultStormThreshold = 1000;

  Vpicd(Scheduler& scheduler, Cpu& cpu, InterruptLines& lines, Faults& faults, VMHANDLE sysVm, Nanos latency,
        unsigned stormThreshold);

  // --- services ---
  HIRQ virtualize(const VPICD_IRQ_Descriptor& d);
  void eoi(HIRQ irq);
  void mask(HIRQ irq);
  void unmask(HIRQ irq);
  DWORD status(HIRQ irq);
  DWORD virtualizationCount(DWORD irqNumber) const;
  void forceDefault(HIRQ irq);

  // --- the machine's view ---
  void setMasked(int line, bool masked);
  bool masked(int line) const { return at(line).masked; }
  bool inService(int line) const { return at(line).inService; }
  const LineCounters& counters(int line) const { return at(line).counters; }
  // The descriptors the line's virtualisations were made with, in chain order.
  std::vector<VPICD_IRQ_Descriptor> descriptors(int line) const;
  void setLatency(Nanos latency) {
    latency_ = latency;
    findDue();
  }
  Nanos latency() const { return latency_; }

  // --- the processor's view ---
  // Time at which the earliest line that could be taken becomes due (may lie in
  // the past); nothing when no line can be taken whatever the time.
  std::optional<Nanos> nextDue() const {
    if (due_ == kNever) return std::nullopt;  // the common case at a sync point
    return due_;
  }
  // Whether a line may be asserted (a line in service keeps the level it had
  // when its service began until it ends): without one, nextDue() has
  // nothing.
  bool anyAsserted() const { return asserted_ != 0; }
  // Takes the due line of highest priority, in a PC's order of its two cascaded
  // controllers (0, 1, 2, 8-15, 3-7); false if none.
  bool dispatchDue();
  int activeDispatches() const { return active_; }

 private:
  static void lineChanged(void* vpicd, int n, bool asserted);
  struct Virtualiser {
    HIRQ handle;
    VPICD_IRQ_Descriptor desc;
  };
  struct Line {
    std::vector<Virtualiser> chain;
    bool masked = true;
    bool inService = false;
    bool dispatching = false;
    bool ended = false;  // a driver ended the interrupt being dispatched
    Nanos eligibleSince = 0;
    unsigned unclaimedRun = 0;
    LineCounters counters;
  };
  Line& at(int n);
  const Line& at(int n) const;
  Line& line(HIRQ irq, const char* who);
  void dispatch(int n);
  // Calls the line's handlers: one as a rule (callHandler), else the chain.
  bool callHandler(Virtualiser v);
  bool callChain(const Line& l);
  // The time nextDue() answers is kept, not looked for at each question: the
  // processor asks at every turn of its loop, and a line's state changes
  // only a few times per interrupt. `blocked_` has the bit of every line that
  // cannot be taken whatever its level (masked, in service or being
  // dispatched), so the lines that could be taken are `asserted_` without
  // it. lineBlocked() notes the bit of line n after a change of those three
  // and finds the due time again.
  void lineBlocked(int n);
  void startService(int n);
  [[gnu::always_inline]] void endService(int n);
  void findDue();
  static constexpr Nanos kNever = ~Nanos{0};

  Scheduler& scheduler_;
  Cpu& cpu_;
  InterruptLines& lines_;
  Faults& faults_;
  VMHANDLE sysVm_;
  Nanos latency_;
  unsigned stormThreshold_;
  std::array<Line, InterruptLines::kCount> line_{};
  // Handles are given in order from kFirstHandle, and a driver ends every
  // interrupt with one: the line of handle h is handleLines_[h - kFirstHandle],
  // -1 once its virtualisation ended.
  static constexpr HIRQ kFirstHandle = 0x4951'0001;
  std::vector<int> handleLines_;
  int active_ = 0;
  std::uint32_t asserted_ = 0;  // bit n: line n asserted
  std::uint32_t blocked_ = 0xFFFF;  // bit n: line n masked, in service or dispatched (all start masked)
  // The earliest eligibleSince + latency of the lines that could be taken;
  // kNever while there are none.
  Nanos due_ = kNever;
};

}  // namespace qx::sim::win9x
