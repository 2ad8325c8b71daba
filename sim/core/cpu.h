// The single processor's interrupt flag. Driver code clears and restores it only
// through the platform; whoever delivers interrupts asks here whether it may.
#pragma once
#include <cstdint>

#include "sim/core/scheduler.h"

namespace qx::sim {

class Cpu {
 public:
  // With a clock the processor remembers when it last cleared the flag: from
  // then on it takes no interrupt, the timer's included, until it sets it again.
  explicit Cpu(const Scheduler* clock = nullptr) : clock_(clock) {}

  bool interruptsEnabled() const { return if_; }
  // Clears the flag and returns its previous state, as pushfd/cli would.
  bool disable() {
    const bool was = if_;
    if (was) {
      clearedAt_ = clock_ ? clock_->now() : 0;
      clearedAtMilli_ = milliOf(clearedAt_);
    }
    if_ = false;
    return was;
  }
  void restore(bool was) {
    if (was)
      enable();
    else
      disable();
  }
  void enable() { if_ = true; }
  // While the flag is clear: when it was cleared.
  Nanos clearedAt() const { return clearedAt_; }
  // The same as the system time's 32-bit millisecond count, the reading the
  // VMM's last timer interrupt left. A handler asks for it at every
  // character it takes, the flag is cleared once per interrupt: it is worked
  // out when the flag is cleared.
  std::uint32_t clearedAtMilli() const { return clearedAtMilli_; }
  static std::uint32_t milliOf(Nanos t) { return static_cast<std::uint32_t>(t / kMilli); }

 private:
  const Scheduler* clock_;
  bool if_ = true;
  Nanos clearedAt_ = 0;
  std::uint32_t clearedAtMilli_ = 0;
};

}  // namespace qx::sim
