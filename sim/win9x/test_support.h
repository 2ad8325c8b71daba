// Small pieces the platform's own tests share: a platform made current for
// the test, and a device with a few byte registers and one interrupt output.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/platform.h"
#include "sim/win9x/platform.h"

namespace qx::sim::win9x::test {

struct PlatformTest : ::testing::Test {
  explicit PlatformTest(Settings s = {}) : p(s), current(p) {}
  Platform p;
  CurrentPlatform current;
};

// Register 0 reads back what was written; writing 1 to register 1 asserts the
// interrupt output and writing 0 releases it.
class ToyDevice : public MmioDevice {
 public:
  ToyDevice(InterruptLines& lines, int line) : out_(lines, line) {}
  std::uint8_t read8(std::uint32_t off) override { return off < regs.size() ? regs[off] : 0; }
  void write8(std::uint32_t off, std::uint8_t v) override {
    if (off < regs.size()) regs[off] = v;
    if (off == 1) out_.drive(v != 0);
  }
  void raise() { out_.drive(true); }
  void lower() { out_.drive(false); }
  std::array<std::uint8_t, 16> regs{};

 private:
  InterruptLines::Source out_;
};

}  // namespace qx::sim::win9x::test
