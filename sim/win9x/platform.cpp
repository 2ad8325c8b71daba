#include "sim/win9x/platform.h"

#include <algorithm>

namespace qx::sim::win9x {

Platform::Platform(Settings settings)
    : settings_(settings),
      cpu_(&scheduler_),
      arena_(settings.arenaBytes),
      mmio_(bus_),
      vmm_(arena_, faults_, scheduler_),
      vpicd_(scheduler_, cpu_, lines_, faults_, Vmm::kSysVm, settings.interruptLatency, settings.stormThreshold),
      vcomm_(*this, arena_, faults_),
      configmg_(registry_, faults_) {}

Platform::~Platform() {
  if (current_ == this) current_ = nullptr;
}

void Platform::noCurrent(const char* who) {
  fatal("%s: no platform is current (make one current with CurrentPlatform)", who);
}

// Takes what the processor can take now, earliest first: interrupts whenever
// the flag is set, time-out procedures only outside interrupt handlers and
// outside another time-out procedure. A time-out procedure runs with the flag
// clear, as it would inside the timer interrupt.
void Platform::dispatchDue() {
  std::uint64_t taken = 0;
  while (cpu_.interruptsEnabled()) {
    if (++taken > settings_.livelockLimit)
      fatal("Platform: %llu interrupts and time-outs in a row without a return to the interrupted code: a line "
            "is asserted again as soon as it is serviced (a handler that claims an interrupt without silencing "
            "its device?)",
            static_cast<unsigned long long>(settings_.livelockLimit));
    const Nanos t = now();
    std::optional<Nanos> irq = vpicd_.nextDue();
    if (irq && *irq > t) irq.reset();
    std::optional<Nanos> timeout;
    if (!inTimeOut_ && vpicd_.activeDispatches() == 0) timeout = vmm_.readyDue();
    if (irq && (!timeout || *irq <= *timeout)) {
      ++processorWork_;
      vpicd_.dispatchDue();
    } else if (timeout) {
      ++processorWork_;
      inTimeOut_ = true;
      cpu_.disable();
      vmm_.runReady();
      cpu_.enable();
      inTimeOut_ = false;
    } else {
      return;
    }
  }
}

std::optional<Nanos> Platform::nextWake() const {
  std::optional<Nanos> w = scheduler_.nextDue();
  if (cpu_.interruptsEnabled()) {
    if (auto i = vpicd_.nextDue(); i && (!w || *i < *w)) w = std::max(*i, now());
  }
  return w;
}

void Platform::advanceToFully(Nanos t) {
  // With the flag clear (driver code inside its interrupt handler, where
  // most register accesses happen) the processor takes nothing, and device
  // events never touch the flag: the due events simply run in their order.
  // With the flag set, a sync point where no event comes due on the way and
  // the processor has nothing it could take only moves the clock.
  if (!cpu_.interruptsEnabled() || (!vpicd_.nextDue() && !vmm_.readyDue() && !scheduler_.dueBy(t))) {
    scheduler_.advanceTo(t);
    return;
  }
  run(t);
}

void Platform::run(Nanos target) {
  for (;;) {
    scheduler_.runDue();
    // An asserted line that cannot be taken yet leaves dispatchDue() with
    // nothing to do, which it finds out itself.
    if (cpu_.interruptsEnabled() && (vpicd_.anyAsserted() || vmm_.readyDue())) dispatchDue();
    const Nanos t = now();
    if (t >= target) return;
    // The next wake (see nextWake) if it comes before target, else target.
    Nanos next = target;
    if (scheduler_.dueBy(target - 1)) next = std::max(*scheduler_.nextDue(), t);
    if (cpu_.interruptsEnabled()) {
      if (const auto irq = vpicd_.nextDue(); irq && std::max(*irq, t) < next) next = std::max(*irq, t);
    }
    scheduler_.advanceTo(next);
  }
}

bool Platform::idleStep() {
  dispatchDue();
  const auto w = nextWake();
  if (!w) return false;
  advanceTo(std::max(*w, now()));
  return true;
}

bool Platform::waitForWork(Nanos until) {
  const std::uint64_t before = processorWork_;
  woken_ = false;
  for (;;) {
    dispatchDue();
    if (processorWork_ != before || woken_ || now() >= until) return true;
    const auto w = nextWake();
    if (!w) return false;
    advanceTo(std::min(std::max(*w, now()), until));
  }
}

Scheduler::EventId Platform::wakeAt(Nanos t) {
  return scheduler_.at(t, [this] { woken_ = true; });
}

DWORD Platform::control(const VxD_Desc_Block& ddb, DWORD message, DWORD ebx, DWORD edx, DWORD* eax) {
  auto proc = ProcAt<DWORD(DWORD, DWORD, DWORD, DWORD*)>(ddb.DDB_Control_Proc);
  if (!proc) fatal("Platform::control: driver %.8s has no control procedure", ddb.DDB_Name);
  DWORD scratch = 0;
  sync(settings_.callCost);
  return proc(message, ebx, edx, eax ? eax : &scratch);
}

// Mostly the other board of a shared line, and there mostly its INT0: as
// readRegister() on the route before the last, with no stack frame of its
// own.
std::uint8_t Platform::readRegisterSecondRoute(std::uint32_t linear) {
  if (const Mmio::Route* m = mmio_.secondRouteMirror(linear)) [[likely]] {
    if (!syncClockOnly(settings_.regReadCost)) [[unlikely]]
      return readMappedFully(linear);
    return mmio_.readMirror(*m, linear);
  }
  const Mmio::Route* r = mmio_.secondRoute(linear);
  if (!r) [[unlikely]]
    return readRegisterElsewhere(linear);
  return readOnRoute(*r, linear);
}

void Platform::writeRegisterSecondRoute(std::uint32_t linear, std::uint8_t value) {
  const Mmio::Route* r = mmio_.secondRoute(linear);
  if (!r) [[unlikely]]
    return writeRegisterElsewhere(linear, value);
  writeOnRoute(*r, linear, value);
}

// An access outside every window stops the machine before time moves. An
// address with a route lies in a window (windows are never unmapped), so only
// an access without one has its window looked up. One with a kept route then
// goes as readRegister() goes on the route of the access before.
std::uint8_t Platform::readRegisterElsewhere(std::uint32_t linear) {
  const Mmio::Route* r = mmio_.findRoute(linear);
  if (!r) {
    if (!mmio_.mapped(linear)) [[unlikely]]
      unmapped("_Reg_Read_Byte", linear);
    syncFully(settings_.regReadCost);
    return readMappedOtherWay(linear);
  }
  return readOnRoute(*r, linear);
}

void Platform::writeRegisterElsewhere(std::uint32_t linear, std::uint8_t value) {
  const Mmio::Route* r = mmio_.findRoute(linear);
  if (!r) {
    if (!mmio_.mapped(linear)) [[unlikely]]
      unmapped("_Reg_Write_Byte", linear);
    syncFully(settings_.regWriteCost);
    return writeMappedOtherWay(linear, value);
  }
  writeOnRoute(*r, linear, value);
}

// An access in a mapped window whose sync point is more than a move of the
// clock. The route is taken again after the sync point, as the events that
// ran may have changed the bus.
// As a rule the events leave the bus alone and the access goes the way of
// the one before; any other way is left to a function of its own, so that
// this one keeps a small stack frame.
std::uint8_t Platform::readMappedFully(std::uint32_t linear) {
  syncRefused(settings_.regReadCost);
  return readAfterSync(linear);
}

std::uint8_t Platform::readDueWithFlagClear(std::uint32_t linear) {
  scheduler_.advanceToDue(now() + settings_.regReadCost);
  return readAfterSync(linear);
}

void Platform::writeMappedFully(std::uint32_t linear, std::uint8_t value) {
  syncRefused(settings_.regWriteCost);
  if (const Mmio::Route* r = mmio_.route(linear)) [[likely]]
    return mmio_.write(*r, linear, value);
  writeMappedOtherWay(linear, value);
}

std::uint8_t Platform::readMappedOtherWay(std::uint32_t linear) {
  if (const Mmio::Route* r = mmio_.findRoute(linear)) return mmio_.read(*r, linear);
  return mmio_.read(*mmio_.window(linear), linear);
}

void Platform::writeMappedOtherWay(std::uint32_t linear, std::uint8_t value) {
  if (const Mmio::Route* r = mmio_.findRoute(linear))
    mmio_.write(*r, linear, value);
  else
    mmio_.write(*mmio_.window(linear), linear, value);
}

void Platform::unmapped(const char* who, std::uint32_t linear) {
  fatal("%s: linear address %#x lies in no mapped register window", who, linear);
}

}  // namespace qx::sim::win9x
