// The sixteen interrupt lines of the PC. Lines are level-triggered and shared:
// a line is asserted while any of its sources asserts it (wired-OR on PCI INTx).
#pragma once
#include <array>
#include <deque>
#include <functional>
#include <vector>

namespace qx::sim {

class InterruptLines {
 public:
  static constexpr int kCount = 16;

  void drive(int line, const void* source, bool asserted);
  bool asserted(int line) const;
  // Watchers hear of every change of a line, in the order they started
  // watching. VPICD hears of every edge of a board's line, so a watcher can be
  // a plain procedure with its context as well as a function object.
  using Procedure = void (*)(void* context, int line, bool asserted);
  void watch(Procedure proc, void* context) { watchers_.push_back(Watcher{proc, context}); }
  void watch(std::function<void(int line, bool asserted)> fn);

 private:
  struct Watcher {
    Procedure proc;
    void* context;
  };
  static void callFunction(void* fn, int line, bool asserted) {
    (*static_cast<std::function<void(int, bool)>*>(fn))(line, asserted);
  }
  // A line has a handful of sources at most: a short unordered list.
  std::array<std::vector<const void*>, kCount> sources_{};
  std::vector<Watcher> watchers_;
  std::deque<std::function<void(int, bool)>> functions_;  // the function objects watching, which do not move
};

}  // namespace qx::sim
