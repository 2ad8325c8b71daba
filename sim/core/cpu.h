// The single processor's interrupt flag. Driver code clears and restores it only
// through the platform; whoever delivers interrupts asks here whether it may.
#pragma once
#include <cstdint>

namespace qx::sim {

class Cpu {
 public:
  bool interruptsEnabled() const { return if_; }
  // Clears the flag and returns its previous state, as pushfd/cli would.
  bool disable() {
    const bool was = if_;
    if_ = false;
    return was;
  }
  void restore(bool was) { if_ = was; }
  void enable() { if_ = true; }

 private:
  bool if_ = true;
};

}  // namespace qx::sim
