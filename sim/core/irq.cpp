#include "sim/core/irq.h"

#include "sim/core/fatal.h"

namespace qx::sim {

// A board drives its line at every change of its INT0 between none and
// some: the line has one source as a rule, and the watchers hear only of the
// line's own changes.
void InterruptLines::drive(int line, const void* source, bool asserted) {
  if (static_cast<unsigned>(line) >= static_cast<unsigned>(kCount)) [[unlikely]]
    noSuchLine("drive", line);
  Sources& s = sources_[static_cast<std::size_t>(line)];
  const void** const first = s.room.data();
  const void** const end = first + s.count;
  const void** it = first;
  while (it != end && *it != source) ++it;
  if (asserted == (it != end)) return;  // the source drives the line so already
  if (asserted) {
    if (s.count == s.room.size()) [[unlikely]]
      return addSourceGrowing(line, source);
    s.room[s.count++] = source;
    if (s.count != 1) return;  // asserted before by another source
  } else {
    *it = end[-1];  // the list keeps no order
    if (--s.count != 0) return;  // still asserted by another source
  }
  tell(line, asserted);
}

// The first time a line has more sources than before: room for them, then as
// drive() goes on.
void InterruptLines::addSourceGrowing(int line, const void* source) {
  Sources& s = sources_[static_cast<std::size_t>(line)];
  s.room.resize(2 * s.room.size() + 4);
  s.room[s.count++] = source;
  if (s.count == 1) tell(line, true);
}

void InterruptLines::noSuchLine(const char* what, int line) { fatal("InterruptLines::%s: no interrupt line %d", what, line); }

void InterruptLines::tellWatchers(int line, bool asserted) {
  for (const Watcher& w : watchers_) w(line, asserted);
}

bool InterruptLines::asserted(int line) const {
  if (line < 0 || line >= kCount) noSuchLine("asserted", line);
  return sources_[line].count != 0;
}

}  // namespace qx::sim
