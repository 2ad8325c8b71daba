// The sixteen interrupt lines of the PC. Lines are level-triggered and shared:
// a line is asserted while any of its sources asserts it (wired-OR on PCI INTx).
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "sim/core/callback.h"

namespace qx::sim {

class InterruptLines {
 public:
  static constexpr int kCount = 16;

  // One device's output onto a line. Driving it the way it already goes
  // changes nothing; a device that goes away lets go of its line. A board
  // drives its line at every change of its INT0 between none and some, so
  // this is inline and counts the line's asserting sources rather than
  // looking for the source among them.
  class Source {
   public:
    Source(InterruptLines& lines, int line);
    ~Source() { drive(false); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    void drive(bool asserted) {
      if (asserted == asserted_) return;
      asserted_ = asserted;
      lines_.sourceChanged(line_, asserted);
    }
    bool asserted() const { return asserted_; }
    int line() const { return line_; }

   private:
    InterruptLines& lines_;
    int line_;
    bool asserted_ = false;
  };

  bool asserted(int line) const;
  // Watchers hear of every change of a line, in the order they started
  // watching. VPICD hears of every edge of a board's line, so a watcher can be
  // a plain procedure with its context as well as a function object (see
  // Callback).
  using Watcher = Callback<void(int line, bool asserted)>;
  using Procedure = Watcher::Procedure;
  void watch(Procedure proc, void* context) { watch(Watcher(proc, context)); }
  void watch(Watcher watcher);

  // A lone watcher that needs no word of a line's changes for a while (the
  // interrupt controller while the line is in service, when it takes nothing
  // from it) holds the line: its sources are counted as always, nobody is
  // told, and the watcher learns the level when it lets go. A hold is only
  // a saving: with more than one watcher it does nothing (the others hear
  // every change), and a watcher told of a change while it holds the line
  // must still get it right.
  void hold(int line) {
    if (holdable_) held_ |= 1u << line;
  }
  // Ends the hold; whether the line is asserted.
  bool release(int line) {
    held_ &= ~(1u << line);
    return assertedSources_[static_cast<std::size_t>(line)] != 0;
  }

 private:
  // A source of the line changed: the line changes with the first source
  // that asserts it and with the last one that lets go.
  void sourceChanged(int line, bool asserted) {
    unsigned& n = assertedSources_[static_cast<std::size_t>(line)];
    if (asserted ? n++ != 0 : --n != 0) return;
    if (held_ >> line & 1) return;
    tell(line, asserted);
  }
  // The watchers hear of a change: one call, to the one watcher (VPICD, as
  // a rule) or to the procedure that tells them all.
  void tell(int line, bool asserted) { tell_(tellContext_, line, asserted); }
  static void tellNobody(void*, int, bool) {}
  static void tellWatchers(void* lines, int line, bool asserted);
  [[noreturn, gnu::noinline, gnu::cold]] static void noSuchLine(const char* what, int line);
  std::array<unsigned, kCount> assertedSources_{};
  std::uint32_t held_ = 0;  // bit n: line n held
  bool holdable_ = false;   // one watcher
  Procedure tell_ = &tellNobody;
  void* tellContext_ = nullptr;
  std::vector<Watcher> watchers_;
};

}  // namespace qx::sim
