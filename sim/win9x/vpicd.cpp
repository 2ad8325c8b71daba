#include "sim/win9x/vpicd.h"

#include <algorithm>
#include <array>
#include <span>

#include "sim/core/fatal.h"

namespace qx::sim::win9x {

Vpicd::Vpicd(Scheduler& scheduler, Cpu& cpu, InterruptLines& lines, Faults& faults, VMHANDLE sysVm, Nanos latency,
             unsigned stormThreshold)
    : scheduler_(scheduler),
      cpu_(cpu),
      lines_(lines),
      faults_(faults),
      sysVm_(sysVm),
      latency_(latency),
      stormThreshold_(stormThreshold) {
  lines_.watch(&Vpicd::lineChanged, this);
}

// The physical line's level, from every edge of a board's interrupt.
// A line that could be taken and rises becomes due after the latency from
// now, which is no earlier than the due time of any other (theirs count from
// a moment that has passed): the earliest changes only if it was none.
void Vpicd::lineChanged(void* vpicd, int n, bool asserted) {
  auto* v = static_cast<Vpicd*>(vpicd);
  const std::uint32_t bit = 1u << n;
  if (asserted) {
    const Nanos now = v->scheduler_.now();
    v->line_[n].eligibleSince = now;
    v->asserted_ |= bit;
    if (!(v->blocked_ & bit) && v->due_ == kNever) v->due_ = now + v->latency_;
  } else {
    v->asserted_ &= ~bit;
    if (!(v->blocked_ & bit)) v->findDue();
  }
}

void Vpicd::lineBlocked(int n) {
  const Line& l = line_[n];
  const std::uint32_t bit = 1u << n;
  if (l.masked || l.inService || l.dispatching)
    blocked_ |= bit;
  else
    blocked_ &= ~bit;
  findDue();
}

void Vpicd::findDue() {
  Nanos best = kNever;
  for (std::uint32_t bits = asserted_ & ~blocked_; bits; bits &= bits - 1) {
    const Nanos due = line_[__builtin_ctz(bits)].eligibleSince + latency_;
    if (due < best) best = due;
  }
  due_ = best;
}

Vpicd::Line& Vpicd::at(int n) {
  if (n < 0 || n >= InterruptLines::kCount) fatal("VPICD: no interrupt line %d", n);
  return line_[n];
}
const Vpicd::Line& Vpicd::at(int n) const {
  if (n < 0 || n >= InterruptLines::kCount) fatal("VPICD: no interrupt line %d", n);
  return line_[n];
}

Vpicd::Line& Vpicd::line(HIRQ irq, const char* who) {
  const std::size_t i = irq - kFirstHandle;
  if (i >= handleLines_.size() || handleLines_[i] < 0) fatal("%s: %#x is not a handle of a virtualised line", who, irq);
  return line_[static_cast<std::size_t>(handleLines_[i])];
}

HIRQ Vpicd::virtualize(const VPICD_IRQ_Descriptor& d) {
  if (faults_.failing(Service::VirtualizeIrq)) return 0;
  if (d.VID_IRQ_Number >= InterruptLines::kCount || d.VID_Hw_Int_Proc == 0) return 0;
  Line& l = line_[d.VID_IRQ_Number];
  // Sharing needs the consent of every virtualiser of the line, the new one included.
  if (!l.chain.empty()) {
    if (!(d.VID_Options & VPICD_OPT_CAN_SHARE)) return 0;
    for (auto& v : l.chain)
      if (!(v.desc.VID_Options & VPICD_OPT_CAN_SHARE)) return 0;
  }
  const HIRQ h = kFirstHandle + static_cast<HIRQ>(handleLines_.size());
  l.chain.push_back({h, d});
  handleLines_.push_back(d.VID_IRQ_Number);
  return h;
}

void Vpicd::eoi(HIRQ irq) {
  Line& l = line(irq, "VPICD_Phys_EOI");
  ++l.counters.eois;
  // A driver serviced the line, in its handler or after it: the unclaimed
  // interrupts before this one no longer make a storm.
  l.unclaimedRun = 0;
  if (l.dispatching) l.ended = true;
  if (l.inService) {
    const int n = static_cast<int>(&l - line_.data());
    endService(n);
    lineBlocked(n);
  }
}

// While a line is in service nothing is taken from it, and the end of the
// service makes it eligible from then on whatever its edges were meanwhile:
// the line is held (see InterruptLines::hold), so that the edges of a
// handler's work on the device cost no call here, and its level is learnt
// at the end.
void Vpicd::startService(int n) {
  line_[n].inService = true;
  lines_.hold(n);
}

inline void Vpicd::endService(int n) {
  line_[n].inService = false;
  line_[n].eligibleSince = scheduler_.now();
  const std::uint32_t bit = 1u << n;
  if (lines_.release(n))
    asserted_ |= bit;
  else
    asserted_ &= ~bit;
}

void Vpicd::mask(HIRQ irq) {
  Line& l = line(irq, "VPICD_Physically_Mask");
  l.masked = true;
  lineBlocked(static_cast<int>(&l - line_.data()));
}

void Vpicd::unmask(HIRQ irq) {
  Line& l = line(irq, "VPICD_Physically_Unmask");
  ++l.counters.unmasks;
  if (l.masked) l.eligibleSince = scheduler_.now();
  l.masked = false;
  lineBlocked(static_cast<int>(&l - line_.data()));
}

DWORD Vpicd::status(HIRQ irq) {
  return line(irq, "VPICD_Get_Complete_Status").masked ? DWORD{VPICD_STAT_PHYS_MASK} : DWORD{0};
}

DWORD Vpicd::virtualizationCount(DWORD irqNumber) const {
  return irqNumber < InterruptLines::kCount ? static_cast<DWORD>(line_[irqNumber].chain.size()) : 0;
}

void Vpicd::forceDefault(HIRQ irq) {
  Line& l = line(irq, "VPICD_Force_Default_Behavior");
  std::erase_if(l.chain, [&](const Virtualiser& v) { return v.handle == irq; });
  handleLines_[irq - kFirstHandle] = -1;
}

void Vpicd::setMasked(int n, bool masked) {
  Line& l = at(n);
  if (l.masked && !masked) l.eligibleSince = scheduler_.now();
  l.masked = masked;
  lineBlocked(n);
}

std::vector<VPICD_IRQ_Descriptor> Vpicd::descriptors(int n) const {
  std::vector<VPICD_IRQ_Descriptor> out;
  for (const Virtualiser& v : at(n).chain) out.push_back(v.desc);
  return out;
}

// A PC's second controller reaches the processor through the first one's
// input 2, so its lines 8-15 rank between 2 and 3: 0, 1, 2, 8, ..., 15, 3, ..., 7.
static constexpr std::uint32_t kPriorityGroups[] = {0x0007u, 0xFF00u, 0x00F8u};

bool Vpicd::dispatchDue() {
  const Nanos now = scheduler_.now();
  if (due_ > now) return false;
  for (const std::uint32_t group : kPriorityGroups) {
    for (std::uint32_t bits = asserted_ & ~blocked_ & group; bits; bits &= bits - 1) {  // lowest line of the group first
      const int n = __builtin_ctz(bits);
      if (line_[n].eligibleSince + latency_ <= now) {
        dispatch(n);
        return true;
      }
    }
  }
  return false;
}

void Vpicd::dispatch(int n) {
  Line& l = line_[n];
  ++l.counters.delivered;
  startService(n);
  l.dispatching = true;
  l.ended = false;
  lineBlocked(n);
  ++active_;
  const bool wasEnabled = cpu_.disable();
  const bool claimed = l.chain.size() == 1 ? callHandler(l.chain.front()) : callChain(l);
  cpu_.restore(wasEnabled);
  --active_;
  l.dispatching = false;
  if (l.ended) {
    l.unclaimedRun = 0;
  } else if (!claimed) {
    ++l.counters.unclaimed;
    endService(n);
    if (++l.unclaimedRun >= stormThreshold_ && !l.masked) {
      l.masked = true;
      ++l.counters.stormMasks;
      l.unclaimedRun = 0;
    }
  }
  lineBlocked(n);
}

// A copy: the handler may end its own virtualisation, or add one.
bool Vpicd::callHandler(const Virtualiser v) {
  const DWORD ref = (v.desc.VID_Options & VPICD_OPT_REF_DATA) ? v.desc.VID_Hw_Int_Ref : 0;
  return ProcAt<BOOL(HIRQ, VMHANDLE, DWORD)>(v.desc.VID_Hw_Int_Proc)(v.handle, sysVm_, ref);
}

// The virtualisers in their order until one claims the interrupt. Handles
// are taken up front: a handler may end its own virtualisation or another's.
bool Vpicd::callChain(const Line& l) {
  // A line has a handful of virtualisers, so the copy stays on the stack and
  // an interrupt costs no allocation; a longer chain spills to the heap.
  constexpr std::size_t kOnStack = 8;
  std::array<HIRQ, kOnStack> onStack;
  std::vector<HIRQ> spilled;
  std::span<HIRQ> order;
  if (l.chain.size() <= kOnStack) {
    order = std::span(onStack).first(l.chain.size());
  } else {
    spilled.resize(l.chain.size());
    order = spilled;
  }
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = l.chain[i].handle;
  for (HIRQ h : order) {
    auto it = std::find_if(l.chain.begin(), l.chain.end(), [&](const Virtualiser& v) { return v.handle == h; });
    if (it != l.chain.end() && callHandler(*it)) return true;
  }
  return false;
}

}  // namespace qx::sim::win9x
