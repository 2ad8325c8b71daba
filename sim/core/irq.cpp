#include "sim/core/irq.h"

#include "sim/core/fatal.h"

namespace qx::sim {

InterruptLines::Source::Source(InterruptLines& lines, int line) : lines_(lines), line_(line) {
  if (line < 0 || line >= kCount) noSuchLine("Source", line);
}

void InterruptLines::noSuchLine(const char* what, int line) { fatal("InterruptLines::%s: no interrupt line %d", what, line); }

void InterruptLines::tellWatchers(void* lines, int line, bool asserted) {
  for (const Watcher& w : static_cast<InterruptLines*>(lines)->watchers_) w(line, asserted);
}

// A lone watcher is called as the change's one call (a function object
// through the procedure made for its type, with the object it owns, which
// keeps its place when the list grows); more are reached through the list.
void InterruptLines::watch(Watcher watcher) {
  watchers_.push_back(std::move(watcher));
  holdable_ = watchers_.size() == 1;
  if (holdable_) {
    tell_ = watchers_.front().procedure();
    tellContext_ = watchers_.front().context();
  } else {
    held_ = 0;  // the watcher that held a line hears of its changes again
    tell_ = &tellWatchers;
    tellContext_ = this;
  }
}

bool InterruptLines::asserted(int line) const {
  if (line < 0 || line >= kCount) noSuchLine("asserted", line);
  return assertedSources_[static_cast<std::size_t>(line)] != 0;
}

}  // namespace qx::sim
