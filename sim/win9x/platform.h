// The hosted Windows 9x ring-0 platform: one simulated single-CPU PC on which
// the drivers run through the services declared in platform/.
//
// Platform owns the machine's clock and event queue, the processor's interrupt
// flag, the interrupt lines and the physical bus, and the four platform
// components. The extern "C" services forward to the current platform, the one
// global it has; CurrentPlatform makes a platform current for a scope.
//
// Time. The virtual clock advances by a fixed cost at each register access and
// platform call, by sleeps, and when the machine is idle. Each of those is a
// sync point: device events that have come due run, and while the interrupt
// flag is set, due interrupts and due time-out procedures are taken, one
// after the other. So interrupts reach the drivers between any two of their
// platform calls, exactly as on one real processor, and a polling loop bounded
// by the system time ends. Nothing reads the wall clock; runs are
// deterministic.
//
// Machines and tests advance time with advanceTo/advanceBy/idleStep (never the
// Scheduler directly, which would skip interrupt delivery).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "sim/core/bus.h"
#include "sim/core/cpu.h"
#include "sim/core/irq.h"
#include "sim/core/scheduler.h"
#include "sim/win9x/arena.h"
#include "sim/win9x/configmg.h"
#include "sim/win9x/faults.h"
#include "sim/win9x/mmio.h"
#include "sim/win9x/registry.h"
#include "sim/win9x/vcomm.h"
#include "sim/win9x/vmm.h"
#include "sim/win9x/vpicd.h"

namespace qx::sim::win9x {

struct Settings {
  Nanos regReadCost = 900;            // a PCI memory read waits for the device
  Nanos regWriteCost = 150;           // a posted write does not
  Nanos callCost = 100;               // any other platform service
  Nanos interruptLatency = 4 * kMicro;  // line asserted -> handler entered
  unsigned stormThreshold = Vpicd::kDefaultStormThreshold;
  // Interrupts and time-outs taken in a row, without the interrupted code
  // getting a step, after which the machine counts as livelocked (about a
  // second of nothing but interrupts): fatal.
  std::uint64_t livelockLimit = 200'000;
  std::size_t arenaBytes = std::size_t{64} << 20;
};

class Platform {
 public:
  explicit Platform(Settings settings = {});
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The machine.
  Scheduler& scheduler() { return scheduler_; }
  Cpu& cpu() { return cpu_; }
  InterruptLines& lines() { return lines_; }
  Bus& bus() { return bus_; }
  const Settings& settings() const { return settings_; }

  // The platform's components.
  Arena& arena() { return arena_; }
  Faults& faults() { return faults_; }
  Mmio& mmio() { return mmio_; }
  Vmm& vmm() { return vmm_; }
  Vpicd& vpicd() { return vpicd_; }
  Vcomm& vcomm() { return vcomm_; }
  Registry& registry() { return registry_; }
  ConfigMg& configmg() { return configmg_; }

  // --- time ---
  Nanos now() const { return scheduler_.now(); }
  // Inside an interrupt handler or a time-out procedure: code that runs on
  // the processor's interrupt, which can give nothing up to other work.
  bool inInterrupt() const { return vpicd_.activeDispatches() > 0 || inTimeOut_; }
  bool inTimeOut() const { return inTimeOut_; }
  // Runs the machine up to t: events, interrupts and time-outs as they come due.
  // The common sync point only moves the clock, and is seen to without a
  // call (so that the services around it need no stack frame either).
  void advanceTo(Nanos t) {
    if (!advanceClockOnly(t)) [[unlikely]]
      advanceToFully(t);
  }
  // advanceTo(t) where it only moves the clock, which is seen without a
  // call; false, and nothing done, where it may do more (a line asserted with
  // the flag set may still be masked or in service: advanceTo decides).
  bool advanceClockOnly(Nanos t) { return canOnlyMoveClock() && scheduler_.advanceIfNoneDue(t); }
  // The same for sync(cost).
  bool syncClockOnly(Nanos cost) { return canOnlyMoveClock() && scheduler_.advanceByIfNoneDue(cost); }
  void advanceBy(Nanos dt) { advanceTo(now() + dt); }
  // Jumps to the next moment something happens and runs it; false when
  // nothing is pending that could ever run.
  bool idleStep();

  // --- programs that use the machine (streams, the soak, benchmarks) ---
  // Between its turns a program waits for something that can give it work:
  // an interrupt handler or a time-out procedure that ran (they notify it),
  // or a moment it asked to be woken at. A device event on its own (a
  // character sent, a FIFO filling) gives a program nothing to do, and how a
  // device model spreads its work over events must not decide when programs
  // run. Returns false when nothing is left that could ever happen; returns
  // at `until` at the latest.
  bool waitForWork(Nanos until = ~Nanos{0});
  // A program's own timer: the wait ends at t.
  Scheduler::EventId wakeAt(Nanos t);
  // From an event that gives a program work (a poll tick): the wait ends now.
  void wake() { woken_ = true; }
  // A sync point of driver code: the clock moves by `cost`, then as advanceTo.
  void sync(Nanos cost) {
    if (!syncClockOnly(cost)) [[unlikely]]
      advanceToFully(now() + cost);
  }

  // --- drivers ---
  // Sends a control message to a driver through its device descriptor block,
  // as the VxD loader does (Sys_Dynamic_Device_Init, PnP_New_DevNode with the
  // node in Ebx and the load type in Edx, ...). Returns VXD_SUCCESS or
  // VXD_FAILURE (the carry flag); *eax receives what the driver leaves there.
  DWORD control(const VxD_Desc_Block& ddb, DWORD message, DWORD ebx = 0, DWORD edx = 0, DWORD* eax = nullptr);

  // --- registers (what _Reg_Read_Byte and _Reg_Write_Byte do) ---
  // The common access goes the way of the one before and only moves the
  // clock; it is kept free of calls other than into the device, so that it
  // costs no more than a few loads and compares. Everything else takes the
  // full way.
  std::uint8_t readRegister(std::uint32_t linear) {
    const Mmio::Route* r = mmio_.route(linear);
    if (!r) [[unlikely]]
      return readRegisterSecondRoute(linear);
    return readOnRoute(*r, linear);
  }
  void writeRegister(std::uint32_t linear, std::uint8_t value) {
    const Mmio::Route* r = mmio_.route(linear);
    if (!r) [[unlikely]]
      return writeRegisterSecondRoute(linear, value);
    writeOnRoute(*r, linear, value);
  }

  // --- buffers that clients hand to drivers must lie in the ring-0 heap ---
  class Buffer {
   public:
    Buffer() = default;
    Buffer(Arena& arena, std::size_t size) : arena_(&arena), data_(static_cast<std::uint8_t*>(arena.allocate(size, true))), size_(size) {
      if (!data_) fatal("Platform::Buffer: the ring-0 heap has no room for %zu bytes", size);
    }
    Buffer(Buffer&& o) noexcept { *this = std::move(o); }
    Buffer& operator=(Buffer&& o) noexcept {
      reset();
      arena_ = o.arena_, data_ = o.data_, size_ = o.size_;
      o.data_ = nullptr;
      return *this;
    }
    ~Buffer() { reset(); }
    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::uint8_t& operator[](std::size_t i) const { return data_[i]; }

   private:
    void reset() {
      if (data_) arena_->free(data_, "Platform::Buffer");
      data_ = nullptr;
    }
    Arena* arena_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
  };
  Buffer buffer(std::size_t size) { return Buffer(arena_, size); }

  // --- the current platform ---
  static Platform& current(const char* who) {
    if (!current_) [[unlikely]]
      noCurrent(who);
    return *current_;
  }
  static Platform* currentOrNull() { return current_; }

 private:
  friend class CurrentPlatform;
  [[noreturn]] static void noCurrent(const char* who);
  [[noreturn]] static void unmapped(const char* who, std::uint32_t linear);
  // An access on a route found for it: the clock moves, and the device
  // decodes it, unless the sync point is more than a move of the clock.
  // A read with the flag clear (driver code inside its interrupt handler,
  // where most reads that meet a due event are) is refused only by that
  // event, so the way that runs it need not ask for the flag again.
  [[gnu::always_inline]] std::uint8_t readOnRoute(const Mmio::Route& r, std::uint32_t linear) {
    if (!cpu_.interruptsEnabled()) {
      if (!scheduler_.advanceByIfNoneDue(settings_.regReadCost)) [[unlikely]]
        return readDueWithFlagClear(linear);
    } else if (!syncClockOnly(settings_.regReadCost)) [[unlikely]] {
      return readMappedFully(linear);
    }
    return mmio_.read(r, linear);
  }
  [[gnu::always_inline]] void writeOnRoute(const Mmio::Route& r, std::uint32_t linear, std::uint8_t value) {
    if (!syncClockOnly(settings_.regWriteCost)) [[unlikely]]
      return writeMappedFully(linear, value);
    mmio_.write(r, linear, value);
  }
  std::uint8_t readRegisterSecondRoute(std::uint32_t linear);
  void writeRegisterSecondRoute(std::uint32_t linear, std::uint8_t value);
  [[gnu::noinline]] std::uint8_t readRegisterElsewhere(std::uint32_t linear);
  [[gnu::noinline]] void writeRegisterElsewhere(std::uint32_t linear, std::uint8_t value);
  // The access after syncClockOnly refused its sync point.
  std::uint8_t readMappedFully(std::uint32_t linear);
  // readMappedFully where the flag is clear.
  std::uint8_t readDueWithFlagClear(std::uint32_t linear);
  // Their read once the sync point has run what was due: the route is found
  // again, as the events may have changed the bus.
  [[gnu::always_inline]] std::uint8_t readAfterSync(std::uint32_t linear) {
    if (const Mmio::Route* r = mmio_.route(linear)) [[likely]]
      return mmio_.read(*r, linear);
    return readMappedOtherWay(linear);
  }
  void writeMappedFully(std::uint32_t linear, std::uint8_t value);
  [[gnu::noinline]] std::uint8_t readMappedOtherWay(std::uint32_t linear);
  [[gnu::noinline]] void writeMappedOtherWay(std::uint32_t linear, std::uint8_t value);
  void advanceToFully(Nanos t);
  // sync(cost) the full way. With the flag clear (driver code inside its
  // interrupt handler, where most register accesses that meet a due event
  // are) it is the scheduler's advance, seen without a call.
  void syncFully(Nanos cost) {
    const Nanos t = now() + cost;
    if (!cpu_.interruptsEnabled())
      scheduler_.advanceTo(t);
    else
      advanceToFully(t);
  }
  // syncFully(cost) where syncClockOnly(cost) refused: with the flag clear
  // only an event due on the way refuses, so the scheduler runs it without
  // being asked again.
  void syncRefused(Nanos cost) {
    const Nanos t = now() + cost;
    if (!cpu_.interruptsEnabled())
      scheduler_.advanceToDue(t);
    else
      advanceToFully(t);
  }
  // Whether the processor could take nothing (seen without a call).
  bool canOnlyMoveClock() const {
    return !cpu_.interruptsEnabled() || (!vpicd_.anyAsserted() && !vmm_.readyDue());
  }
  void run(Nanos target);
  void dispatchDue();
  std::optional<Nanos> nextWake() const;

  // The scheduler lies at the platform's own address, so that the access
  // that runs a due event (see syncRefused) passes the scheduler without
  // keeping a register for it.
  Scheduler scheduler_;
  Settings settings_;
  Cpu cpu_;
  InterruptLines lines_;
  Bus bus_;
  Arena arena_;
  Faults faults_;
  Mmio mmio_;
  Vmm vmm_;
  Vpicd vpicd_;
  Vcomm vcomm_;
  Registry registry_;
  ConfigMg configmg_;
  bool inTimeOut_ = false;
  std::uint64_t processorWork_ = 0;  // interrupt dispatches and time-out procedures taken
  bool woken_ = false;

  static inline Platform* current_ = nullptr;
};

// Makes a platform current for the lifetime of the object; nests.
class CurrentPlatform {
 public:
  explicit CurrentPlatform(Platform& p) : previous_(Platform::current_) { Platform::current_ = &p; }
  ~CurrentPlatform() { Platform::current_ = previous_; }
  CurrentPlatform(const CurrentPlatform&) = delete;
  CurrentPlatform& operator=(const CurrentPlatform&) = delete;

 private:
  Platform* previous_;
};

}  // namespace qx::sim::win9x
