// Physical memory-mapped I/O: devices claim windows, the CPU's byte accesses are
// routed to the device that decodes the address.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace qx::sim {

// One block of registers of a device, reached by register number.
class RegisterBlock {
 public:
  virtual std::uint8_t read(std::uint32_t reg) = 0;
  virtual void write(std::uint32_t reg, std::uint8_t value) = 0;

 protected:
  ~RegisterBlock() = default;
};

// A device window made of equal blocks, each with its registers at its start
// (the UART channels of a board). A device that offers them lets whoever
// routes accesses send one to those registers straight to its block, without
// the device's own decoding; everything else in the window still goes through
// read8 and write8. It is a shortcut only: read8 and write8 at a block's
// registers do what the block does.
struct RegisterBlocks {
  std::uint32_t stride = 0;     // bytes from one block to the next; 0: none offered
  std::uint32_t registers = 0;  // registers at the start of each block
  std::uint32_t count = 0;      // blocks, the first at offset 0
  // The device's own table, which stays where it is while the device is
  // mapped. The device keeps it current: an entry stands for what an access
  // to that block's registers reaches (a block that stops decoding is
  // replaced by one that acts as the floating bus, not removed).
  RegisterBlock* const* blocks = nullptr;
  // One register outside the blocks that reads, without side effects, as a
  // byte the device keeps in memory (a board's INT0, which every handler on
  // a shared line reads for each of its ports at every pass): whoever routes
  // accesses may read that byte instead of asking read8. `*mirror` is where
  // the byte lies now; the device keeps that pointer current, as it keeps
  // its table. Writes to the register still go to write8. nullptr: none.
  std::uint32_t mirrorOffset = 0;
  const std::uint8_t* const* mirror = nullptr;
};

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual std::uint8_t read8(std::uint32_t offset) = 0;
  virtual void write8(std::uint32_t offset, std::uint8_t value) = 0;
  // None unless the device offers them.
  virtual RegisterBlocks registerBlocks() const { return {}; }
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
