#include "sim/core/bus.h"

#include "sim/core/fatal.h"

namespace qx::sim {

void Bus::map(std::uint32_t phys, std::uint32_t length, MmioDevice& dev) {
  if (length == 0) fatal("Bus::map: empty window at %#x", phys);
  if (std::uint64_t{phys} + length > 0x1'0000'0000ull) fatal("Bus::map: window %#x+%#x beyond 4 GB", phys, length);
  for (auto& [base, w] : windows_)
    if (phys < base + w.length && base < phys + length)
      fatal("Bus::map: window %#x+%#x overlaps %#x+%#x", phys, length, base, w.length);
  windows_.emplace(phys, Window{length, &dev});
}

void Bus::unmap(MmioDevice& dev) {
  std::erase_if(windows_, [&](const auto& kv) { return kv.second.dev == &dev; });
}

const std::pair<const std::uint32_t, Bus::Window>* Bus::find(std::uint32_t phys) const {
  auto it = windows_.upper_bound(phys);
  if (it == windows_.begin()) return nullptr;
  --it;
  if (phys - it->first >= it->second.length) return nullptr;
  return &*it;
}

std::uint8_t Bus::read8(std::uint32_t phys) {
  auto* w = find(phys);
  if (!w) fatal("Bus::read8: no device decodes physical address %#x", phys);
  return w->second.dev->read8(phys - w->first);
}

void Bus::write8(std::uint32_t phys, std::uint8_t value) {
  auto* w = find(phys);
  if (!w) fatal("Bus::write8: no device decodes physical address %#x", phys);
  w->second.dev->write8(phys - w->first, value);
}

}  // namespace qx::sim
