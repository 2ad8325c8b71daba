// Linear windows onto the physical bus: _MapPhysToLinear hands out addresses in
// a range no host memory uses, and the two register calls reach the device
// that decodes the physical address. Every access is counted per window and
// per 0x200-byte block (one UART channel of the boards).
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "sim/core/bus.h"

namespace qx::sim::win9x {

struct AccessCount {
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  bool operator==(const AccessCount&) const = default;
};

class Mmio {
 public:
  static constexpr std::uint32_t kLinearBase = 0xE000'0000;
  static constexpr std::uint32_t kLinearEnd = 0xF000'0000;
  static constexpr std::uint32_t kBlock = 0x200;

  // The bus outlives the Mmio (both are the platform's).
  explicit Mmio(Bus& bus);
  Mmio(const Mmio&) = delete;  // the route of the last access points into its own table
  Mmio& operator=(const Mmio&) = delete;

  // Linear address of phys; a range mapped before is handed out again.
  // 0 when the linear range is used up.
  std::uint32_t map(std::uint32_t phys, std::uint32_t length);
  bool mapped(std::uint32_t linear) const { return find(linear) != nullptr; }

  // A physical address that no device decodes floats: reads 0xFF, writes vanish.
  std::uint8_t read(std::uint32_t linear, const char* who) {
    Window* w = find(linear);
    if (!w) [[unlikely]]
      unmapped(who, linear);
    return read(*w, linear);
  }
  void write(std::uint32_t linear, std::uint8_t value, const char* who) {
    Window* w = find(linear);
    if (!w) [[unlikely]]
      unmapped(who, linear);
    write(*w, linear, value);
  }

  // The same with the window already looked up (windows are never unmapped,
  // so one found before a sync point is still there after it).
  struct Window;
  Window* window(std::uint32_t linear) { return find(linear); }
  std::uint8_t read(Window& w, std::uint32_t linear);
  void write(Window& w, std::uint32_t linear, std::uint8_t value);

  // The ways recent accesses that reached a device went: each the linear
  // range in which the window and the device's bus window both stay the same.
  // Register accesses come millions of times per simulated second, mostly to
  // the board of the access before; boards that share an interrupt line are
  // visited in turn at every interrupt, so a route is kept for each board
  // recently reached, and an access there needs neither the window nor the
  // bus looked up. The routes are forgotten whenever the bus changes its
  // mapping, so that the common access need not ask the bus.
  struct Route;
  const Route* route(std::uint32_t linear) const;
  // The same, also among the routes kept from before; one found there becomes
  // the one route() tries first (see secondRoute for the one before the last).
  const Route* findRoute(std::uint32_t linear) const;
  const Route* secondRoute(std::uint32_t linear) const;
  // The route before the last when `linear` is its mirrored register (the
  // other board's INT0, read for each of its ports at every pass of the
  // handler of a shared line), which leaves the routes in their order; else
  // nullptr. readMirror() reads it on that route.
  const Route* secondRouteMirror(std::uint32_t linear) const {
    const std::uint32_t at = linear - second_.linear;
    return at == second_.mirrorAt && second_.mirror ? &second_ : nullptr;
  }
  std::uint8_t readMirror(const Route& r, std::uint32_t linear) {
    const std::uint32_t at = linear - r.linear;
    ++r.reads[at / kBlock];
    return **r.mirror;
  }
  std::uint8_t read(const Route& r, std::uint32_t linear);
  void write(const Route& r, std::uint32_t linear, std::uint8_t value);

  // Counters of the window mapped at physical base `phys`, and of its 0x200
  // block `block`; zero for a window never mapped.
  AccessCount windowAccesses(std::uint32_t phys) const;
  AccessCount blockAccesses(std::uint32_t phys, unsigned block) const;

 public:
  struct Window {
    std::uint32_t linear, phys, length;
    // Accesses per block (the window's count is their sum), reads and writes
    // kept apart so that counting one is a single indexed add.
    std::vector<std::uint64_t> reads, writes;
  };
  struct Route {
    std::uint32_t linear = 0;
    std::uint32_t length = 0;  // 0: no route
    std::uint32_t offset = 0;  // the device's offset of `linear`
    // The device's mirrored register (see RegisterBlocks), as a distance
    // from `linear`: a read there is a load of `**mirror`. No distance
    // inside the route (~0): none.
    std::uint32_t mirrorAt = ~std::uint32_t{0};
    // The window's counters from the block at `linear` on: a route starts
    // on a block boundary of its window, so the block of an access is its
    // distance from `linear`, which the route's own check computes anyway.
    std::uint64_t* reads = nullptr;
    std::uint64_t* writes = nullptr;
    MmioDevice* dev = nullptr;
    // The device's register blocks (see RegisterBlocks) where they are the
    // route's own blocks: an access to the first `blockRegisters` bytes of
    // a block goes straight to its entry in `blocks`. 0: the device decodes
    // every access itself.
    std::uint32_t blockRegisters = 0;
    RegisterBlock* const* blocks = nullptr;
    const std::uint8_t* const* mirror = nullptr;
  };

 private:
  // Drivers stay in one window for long stretches: the window of the last
  // access is tried first.
  const Window* find(std::uint32_t linear) const {
    if (last_ && linear - last_->linear < last_->length) return last_;
    return findSlow(linear);
  }
  Window* find(std::uint32_t linear) { return const_cast<Window*>(static_cast<const Mmio*>(this)->find(linear)); }
  const Window* findSlow(std::uint32_t linear) const;
  const Window* byPhys(std::uint32_t phys) const;
  [[noreturn]] static void unmapped(const char* who, std::uint32_t linear);
  // Counts the access and returns the device that decodes it (nullptr: the
  // bus floats) with the offset into the device's window, keeping the way
  // there as the route.
  MmioDevice* reach(Window& w, std::uint32_t linear, std::uint32_t& offset, bool write);
  static void count(Window& w, std::uint32_t linear, bool write) {
    ++(write ? w.writes : w.reads)[(linear - w.linear) / kBlock];
  }

  Bus& bus_;
  std::map<std::uint32_t, Window> windows_;  // by linear base
  std::uint32_t next_ = kLinearBase;
  mutable const Window* last_ = nullptr;
  // The route of the last access is tried first, with a compare or two, on
  // the way that costs no call (one route only, so that the way to the
  // device reuses what the compare computed). The others (a machine has at
  // most eight boards) wait for findRoute(), which tries the one before the
  // last first: the handler of a line that two boards share goes from one
  // board to the other and back at every pass over its ports. A new route
  // takes the slot after the last one filled, so when all are in use the
  // oldest gives way.
  const Route* keptRoute(std::uint32_t linear) const;
  void forgetRoutes();
  // The route `r` becomes the one tried first, the one before it second.
  void use(const Route& r) const {
    if (&r != route_) {
      previous_ = route_;
      route_ = &r;
      second_ = first_;
    }
    first_ = r;
  }
  static constexpr std::size_t kRoutes = 8;
  std::array<Route, kRoutes> routes_{};
  mutable const Route* route_ = &routes_[0];
  mutable const Route* previous_ = &routes_[1];
  // Copies of *route_ and *previous_, which route() and findRoute() read where
  // they lie, in the platform itself, rather than through pointers: one load
  // less per access. A copy stays right while the bus keeps its mapping, even
  // after its slot took another route, and forgetRoutes() clears both.
  mutable Route first_{};
  mutable Route second_{};
  std::size_t lastFilled_ = kRoutes - 1;
};

inline const Mmio::Route* Mmio::route(std::uint32_t linear) const {
  const Route& r = first_;
  if (linear - r.linear < r.length) return &r;
  return nullptr;
}

// The route before the last. The handler of a line that two boards share
// reads their INT0 registers in turn at every pass over its ports, one read
// each time: a read outside the register blocks of a board leaves the routes
// in their order. The channel registers of the other board come in runs (the
// service of a port), so that board's route goes to the front, as does that
// of a device without register blocks.
inline const Mmio::Route* Mmio::secondRoute(std::uint32_t linear) const {
  const std::uint32_t at = linear - second_.linear;
  if (at >= second_.length) return nullptr;
  if (second_.blockRegisters != 0 && at % kBlock >= second_.blockRegisters) return &second_;
  std::swap(first_, second_);
  std::swap(route_, previous_);
  return &first_;
}

inline const Mmio::Route* Mmio::findRoute(std::uint32_t linear) const {
  if (const Route* r = route(linear)) return r;
  if (const Route* r = secondRoute(linear)) return r;
  return keptRoute(linear);
}

// Nearly every access is to a register of a block (a channel register of a
// board): it goes to the block directly.
inline std::uint8_t Mmio::read(const Route& r, std::uint32_t linear) {
  const std::uint32_t at = linear - r.linear;
  ++r.reads[at / kBlock];
  if (at % kBlock < r.blockRegisters) [[likely]]
    return r.blocks[at / kBlock]->read(at % kBlock);
  if (at == r.mirrorAt) return **r.mirror;
  return r.dev->read8(at + r.offset);
}

inline void Mmio::write(const Route& r, std::uint32_t linear, std::uint8_t value) {
  const std::uint32_t at = linear - r.linear;
  ++r.writes[at / kBlock];
  if (at % kBlock < r.blockRegisters) [[likely]]
    return r.blocks[at / kBlock]->write(at % kBlock, value);
  r.dev->write8(at + r.offset, value);
}

inline std::uint8_t Mmio::read(Window& w, std::uint32_t linear) {
  std::uint32_t offset = 0;
  MmioDevice* dev = reach(w, linear, offset, false);
  return dev ? dev->read8(offset) : 0xFF;
}

inline void Mmio::write(Window& w, std::uint32_t linear, std::uint8_t value) {
  std::uint32_t offset = 0;
  if (MmioDevice* dev = reach(w, linear, offset, true)) dev->write8(offset, value);
}

}  // namespace qx::sim::win9x
