#include "sim/core/bus.h"

#include <algorithm>

#include "sim/core/fatal.h"

namespace qx::sim {

void Bus::map(std::uint32_t phys, std::uint32_t length, MmioDevice& dev) {
  if (length == 0) fatal("Bus::map: empty window at %#x", phys);
  if (std::uint64_t{phys} + length > 0x1'0000'0000ull) fatal("Bus::map: window %#x+%#x beyond 4 GB", phys, length);
  for (auto& w : windows_)
    if (phys < w.base + w.length && w.base < phys + length)
      fatal("Bus::map: window %#x+%#x overlaps %#x+%#x", phys, length, w.base, w.length);
  auto at = std::upper_bound(windows_.begin(), windows_.end(), phys, [](std::uint32_t p, const Window& w) { return p < w.base; });
  windows_.insert(at, Window{phys, length, &dev});
  changed();
}

void Bus::unmap(MmioDevice& dev) {
  std::erase_if(windows_, [&](const Window& w) { return w.dev == &dev; });
  changed();
}

void Bus::changed() {
  ++generation_;
  for (auto& w : watchers_) w();
}

const Bus::Window* Bus::findSlow(std::uint32_t phys) const {
  auto it = std::upper_bound(windows_.begin(), windows_.end(), phys, [](std::uint32_t p, const Window& w) { return p < w.base; });
  if (it == windows_.begin()) return nullptr;
  --it;
  if (phys - it->base >= it->length) return nullptr;
  // A hint for find(), which tests it against the current size and window, so map() and unmap()
  // need not reset it.
  last_ = static_cast<std::size_t>(it - windows_.begin());
  return &*it;
}

std::uint8_t Bus::read8(std::uint32_t phys) {
  std::uint32_t offset = 0;
  MmioDevice* dev = route(phys, offset);
  if (!dev) fatal("Bus::read8: no device decodes physical address %#x", phys);
  return dev->read8(offset);
}

void Bus::write8(std::uint32_t phys, std::uint8_t value) {
  std::uint32_t offset = 0;
  MmioDevice* dev = route(phys, offset);
  if (!dev) fatal("Bus::write8: no device decodes physical address %#x", phys);
  dev->write8(offset, value);
}

}  // namespace qx::sim
