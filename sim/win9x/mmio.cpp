#include "sim/win9x/mmio.h"

#include <algorithm>

#include "sim/core/fatal.h"

namespace qx::sim::win9x {

Mmio::Mmio(Bus& bus) : bus_(bus) {
  bus_.watch([this] { forgetRoutes(); });
}

std::uint32_t Mmio::map(std::uint32_t phys, std::uint32_t length) {
  if (length == 0) length = 1;
  for (auto& [lin, w] : windows_)
    if (phys >= w.phys && std::uint64_t{phys} + length <= std::uint64_t{w.phys} + w.length) return lin + (phys - w.phys);
  // Page-granular like the real mapping: the offset inside the page is kept.
  const std::uint32_t pageOffset = phys & 0xFFF;
  const std::uint64_t span = (std::uint64_t{pageOffset} + length + 0xFFF) & ~std::uint64_t{0xFFF};
  if (next_ + span > kLinearEnd) return 0;
  const std::uint32_t linear = next_ + pageOffset;
  next_ += static_cast<std::uint32_t>(span);
  const std::size_t blocks = (length + kBlock - 1) / kBlock;
  windows_.emplace(linear, Window{linear, phys, length, std::vector<std::uint64_t>(blocks), std::vector<std::uint64_t>(blocks)});
  return linear;
}

const Mmio::Window* Mmio::findSlow(std::uint32_t linear) const {
  auto it = windows_.upper_bound(linear);
  if (it == windows_.begin()) return nullptr;
  --it;
  if (linear - it->first >= it->second.length) return nullptr;
  return last_ = &it->second;
}

const Mmio::Window* Mmio::byPhys(std::uint32_t phys) const {
  for (auto& [lin, w] : windows_)
    if (w.phys == phys) return &w;
  return nullptr;
}

MmioDevice* Mmio::reach(Window& w, std::uint32_t linear, std::uint32_t& offset, bool write) {
  count(w, linear, write);
  const std::uint32_t phys = w.phys + (linear - w.linear);
  const Bus::Window* b = bus_.window(phys);
  if (!b) return nullptr;
  offset = phys - b->base;
  // Where the window and the device's bus window overlap, in physical addresses.
  const std::uint64_t lo = std::max(w.phys, b->base);
  const std::uint64_t hi = std::min(std::uint64_t{w.phys} + w.length, std::uint64_t{b->base} + b->length);
  // A device window that begins inside one of the window's blocks gets no
  // route (see Route::reads): its accesses take this way every time.
  const std::uint32_t intoWindow = static_cast<std::uint32_t>(lo - w.phys);
  if (intoWindow % kBlock != 0) return b->dev;
  lastFilled_ = (lastFilled_ + 1) % kRoutes;
  Route& r = routes_[lastFilled_];
  r = Route{.linear = w.linear + intoWindow,
            .length = static_cast<std::uint32_t>(hi - lo),
            .offset = static_cast<std::uint32_t>(lo - b->base),
            .reads = w.reads.data() + intoWindow / kBlock,
            .writes = w.writes.data() + intoWindow / kBlock,
            .dev = b->dev};
  // The device's register blocks serve the route when they are its blocks:
  // the same size, the first at the route's start, and enough of them.
  const RegisterBlocks blocks = b->dev->registerBlocks();
  if (blocks.stride == kBlock && blocks.registers <= kBlock && r.offset == 0 &&
      std::uint64_t{blocks.count} * kBlock >= r.length) {
    r.blockRegisters = blocks.registers;
    r.blocks = blocks.blocks;
  }
  if (blocks.mirror && blocks.mirrorOffset - r.offset < r.length) {
    r.mirrorAt = blocks.mirrorOffset - r.offset;
    r.mirror = blocks.mirror;
  }
  use(r);
  return b->dev;
}

const Mmio::Route* Mmio::keptRoute(std::uint32_t linear) const {
  for (const Route& r : routes_)
    if (linear - r.linear < r.length) {
      use(r);
      return &r;
    }
  return nullptr;
}

void Mmio::forgetRoutes() {
  routes_.fill(Route{});
  first_ = Route{};
  second_ = Route{};
}

void Mmio::unmapped(const char* who, std::uint32_t linear) {
  fatal("%s: linear address %#x lies in no mapped register window", who, linear);
}

AccessCount Mmio::windowAccesses(std::uint32_t phys) const {
  const Window* w = byPhys(phys);
  AccessCount total;
  if (w)
    for (std::size_t b = 0; b < w->reads.size(); ++b) {
      total.reads += w->reads[b];
      total.writes += w->writes[b];
    }
  return total;
}

AccessCount Mmio::blockAccesses(std::uint32_t phys, unsigned block) const {
  const Window* w = byPhys(phys);
  return w && block < w->reads.size() ? AccessCount{w->reads[block], w->writes[block]} : AccessCount{};
}

}  // namespace qx::sim::win9x
