#include "sim/core/irq.h"

#include "sim/core/fatal.h"

namespace qx::sim {

InterruptLines::Source::Source(InterruptLines& lines, int line) : lines_(lines), line_(line) {
  if (line < 0 || line >= kCount) noSuchLine("Source", line);
}

void InterruptLines::noSuchLine(const char* what, int line) { fatal("InterruptLines::%s: no interrupt line %d", what, line); }

void InterruptLines::tellWatchers(int line, bool asserted) {
  for (const Watcher& w : watchers_) w(line, asserted);
}

bool InterruptLines::asserted(int line) const {
  if (line < 0 || line >= kCount) noSuchLine("asserted", line);
  return assertedSources_[static_cast<std::size_t>(line)] != 0;
}

}  // namespace qx::sim
