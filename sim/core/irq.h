// The sixteen interrupt lines of the PC. Lines are level-triggered and shared:
// a line is asserted while any of its sources asserts it (wired-OR on PCI INTx).
#pragma once
#include <array>
#include <vector>

#include "sim/core/callback.h"

namespace qx::sim {

class InterruptLines {
 public:
  static constexpr int kCount = 16;

  void drive(int line, const void* source, bool asserted);
  bool asserted(int line) const;
  // Watchers hear of every change of a line, in the order they started
  // watching. VPICD hears of every edge of a board's line, so a watcher can be
  // a plain procedure with its context as well as a function object (see
  // Callback).
  using Watcher = Callback<void(int line, bool asserted)>;
  using Procedure = Watcher::Procedure;
  void watch(Procedure proc, void* context) { watch(Watcher(proc, context)); }
  void watch(Watcher watcher) { watchers_.push_back(std::move(watcher)); }

 private:
  // The watchers hear of a change. One watcher (VPICD) as a rule: its call
  // ends drive(), which then saves no registers for a loop; more are told
  // out of line.
  void tell(int line, bool asserted) {
    if (watchers_.size() == 1) [[likely]]
      return watchers_.front()(line, asserted);
    tellWatchers(line, asserted);
  }
  [[gnu::noinline]] void tellWatchers(int line, bool asserted);
  // A line has a handful of sources at most: a short unordered list, the
  // first `count` of `room`. It grows out of line (addSourceGrowing), so that
  // drive() has no vector growth in it either (two registers saved where it
  // saved six).
  struct Sources {
    std::vector<const void*> room;
    std::size_t count = 0;
  };
  [[gnu::noinline]] void addSourceGrowing(int line, const void* source);
  [[noreturn, gnu::noinline, gnu::cold]] static void noSuchLine(const char* what, int line);
  std::array<Sources, kCount> sources_{};
  std::vector<Watcher> watchers_;
};

}  // namespace qx::sim
