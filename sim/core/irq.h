// The sixteen interrupt lines of the PC. Lines are level-triggered and shared:
// a line is asserted while any of its sources asserts it (wired-OR on PCI INTx).
#pragma once
#include <array>
#include <functional>
#include <vector>

namespace qx::sim {

class InterruptLines {
 public:
  static constexpr int kCount = 16;

  void drive(int line, const void* source, bool asserted);
  bool asserted(int line) const;
  void watch(std::function<void(int line, bool asserted)> fn) { watchers_.push_back(std::move(fn)); }

 private:
  // A line has a handful of sources at most: a short unordered list.
  std::array<std::vector<const void*>, kCount> sources_{};
  std::vector<std::function<void(int, bool)>> watchers_;
};

}  // namespace qx::sim
