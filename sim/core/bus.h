// Physical memory-mapped I/O: devices claim windows, the CPU's byte accesses are
// routed to the device that decodes the address.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace qx::sim {

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual std::uint8_t read8(std::uint32_t offset) = 0;
  virtual void write8(std::uint32_t offset, std::uint8_t value) = 0;
};

class Bus {
 public:
  struct Window {
    std::uint32_t base;
    std::uint32_t length;
    MmioDevice* dev;
  };

  void map(std::uint32_t phys, std::uint32_t length, MmioDevice& dev);
  void unmap(MmioDevice& dev);
  bool decodes(std::uint32_t phys) const { return find(phys) != nullptr; }
  // The window that decodes phys; nullptr when none does. Valid until the
  // next map or unmap.
  const Window* window(std::uint32_t phys) const { return find(phys); }
  // Changes at every map and unmap: whoever keeps a window or a device it
  // found here knows when to look again.
  std::uint64_t generation() const { return generation_; }
  // Called after every map and unmap, for whoever keeps what it found here
  // where asking the generation each time would cost too much. A watcher
  // lives as long as the bus.
  void watch(std::function<void()> fn) { watchers_.push_back(std::move(fn)); }

  std::uint8_t read8(std::uint32_t phys);
  void write8(std::uint32_t phys, std::uint8_t value);

  // The device that decodes phys and the offset into its window; nullptr when
  // no device does.
  MmioDevice* route(std::uint32_t phys, std::uint32_t& offset) const {
    const Window* w = find(phys);
    if (!w) return nullptr;
    offset = phys - w->base;
    return w->dev;
  }

 private:
  // Drivers keep to one register window for long stretches: the window of the
  // last access is tried first.
  const Window* find(std::uint32_t phys) const {
    if (last_ < windows_.size() && phys - windows_[last_].base < windows_[last_].length) return &windows_[last_];
    return findSlow(phys);
  }
  const Window* findSlow(std::uint32_t phys) const;
  void changed();

  std::vector<Window> windows_;  // by base
  mutable std::size_t last_ = 0;
  std::uint64_t generation_ = 0;
  std::vector<std::function<void()>> watchers_;
};

}  // namespace qx::sim
