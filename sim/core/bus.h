// Physical memory-mapped I/O: devices claim windows, the CPU's byte accesses are
// routed to the device that decodes the address.
#pragma once
#include <cstdint>
#include <map>

namespace qx::sim {

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual std::uint8_t read8(std::uint32_t offset) = 0;
  virtual void write8(std::uint32_t offset, std::uint8_t value) = 0;
};

class Bus {
 public:
  void map(std::uint32_t phys, std::uint32_t length, MmioDevice& dev);
  void unmap(MmioDevice& dev);
  bool decodes(std::uint32_t phys) const { return find(phys) != nullptr; }

  std::uint8_t read8(std::uint32_t phys);
  void write8(std::uint32_t phys, std::uint8_t value);

 private:
  struct Window {
    std::uint32_t length;
    MmioDevice* dev;
  };
  const std::pair<const std::uint32_t, Window>* find(std::uint32_t phys) const;
  std::map<std::uint32_t, Window> windows_;  // by base
};

}  // namespace qx::sim
