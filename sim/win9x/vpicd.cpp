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
void Vpicd::lineChanged(void* vpicd, int n, bool asserted) {
  auto* v = static_cast<Vpicd*>(vpicd);
  if (asserted) {
    v->line_[n].eligibleSince = v->scheduler_.now();
    v->asserted_ |= 1u << n;
  } else {
    v->asserted_ &= ~(1u << n);
  }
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
  auto it = handles_.find(irq);
  if (it == handles_.end()) fatal("%s: %#x is not a handle of a virtualised line", who, irq);
  return line_[it->second];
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
  const HIRQ h = nextHandle_++;
  l.chain.push_back({h, d});
  handles_.emplace(h, d.VID_IRQ_Number);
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
    l.inService = false;
    l.eligibleSince = scheduler_.now();
  }
}

void Vpicd::unmask(HIRQ irq) {
  Line& l = line(irq, "VPICD_Physically_Unmask");
  ++l.counters.unmasks;
  if (l.masked) l.eligibleSince = scheduler_.now();
  l.masked = false;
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
  handles_.erase(irq);
}

void Vpicd::setMasked(int n, bool masked) {
  Line& l = at(n);
  if (l.masked && !masked) l.eligibleSince = scheduler_.now();
  l.masked = masked;
}

bool Vpicd::takeable(int n) const {
  const Line& l = line_[n];
  return (asserted_ >> n & 1) && !l.masked && !l.inService && !l.dispatching;
}

std::optional<Nanos> Vpicd::earliestDue() const {
  std::optional<Nanos> best;
  for (std::uint32_t bits = asserted_; bits; bits &= bits - 1) {
    const int n = __builtin_ctz(bits);
    const Line& l = line_[n];
    if (l.masked || l.inService || l.dispatching) continue;
    const Nanos due = l.eligibleSince + latency_;
    if (!best || due < *best) best = due;
  }
  return best;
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
  for (const std::uint32_t group : kPriorityGroups) {
    for (std::uint32_t bits = asserted_ & group; bits; bits &= bits - 1) {  // lowest line of the group first
      const int n = __builtin_ctz(bits);
      if (takeable(n) && line_[n].eligibleSince + latency_ <= now) {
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
  l.inService = true;
  l.dispatching = true;
  l.ended = false;
  ++active_;
  const bool wasEnabled = cpu_.disable();
  bool claimed = false;
  // Handles are taken up front: a handler may end its own virtualisation.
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
    if (it == l.chain.end()) continue;
    const VPICD_IRQ_Descriptor d = it->desc;
    const DWORD ref = (d.VID_Options & VPICD_OPT_REF_DATA) ? d.VID_Hw_Int_Ref : 0;
    if (ProcAt<BOOL(HIRQ, VMHANDLE, DWORD)>(d.VID_Hw_Int_Proc)(h, sysVm_, ref)) {
      claimed = true;
      break;
    }
  }
  cpu_.restore(wasEnabled);
  --active_;
  l.dispatching = false;
  if (l.ended) {
    l.unclaimedRun = 0;
  } else if (!claimed) {
    ++l.counters.unclaimed;
    l.inService = false;
    l.eligibleSince = scheduler_.now();
    if (++l.unclaimedRun >= stormThreshold_ && !l.masked) {
      l.masked = true;
      ++l.counters.stormMasks;
      l.unclaimedRun = 0;
    }
  }
}

}  // namespace qx::sim::win9x
