#include "sim/core/irq.h"

#include "sim/core/fatal.h"

namespace qx::sim {

// A board drives its line at every change of its INT0 between none and
// some: the line has one source as a rule, and the watchers hear only of the
// line's own changes.
void InterruptLines::drive(int line, const void* source, bool asserted) {
  if (static_cast<unsigned>(line) >= static_cast<unsigned>(kCount)) [[unlikely]]
    fatal("InterruptLines::drive: no interrupt line %d", line);
  auto& s = sources_[static_cast<std::size_t>(line)];
  auto it = s.begin();
  const auto end = s.end();
  while (it != end && *it != source) ++it;
  if (asserted == (it != end)) return;  // the source drives the line so already
  if (asserted) {
    s.push_back(source);
    if (s.size() != 1) return;  // asserted before by another source
  } else {
    *it = s.back();  // the list keeps no order
    s.pop_back();
    if (!s.empty()) return;  // still asserted by another source
  }
  // One watcher (VPICD) as a rule: its call ends this one.
  if (watchers_.size() == 1) [[likely]]
    return watchers_.front()(line, asserted);
  tellWatchers(line, asserted);
}

void InterruptLines::tellWatchers(int line, bool asserted) {
  for (const Watcher& w : watchers_) w(line, asserted);
}

bool InterruptLines::asserted(int line) const {
  if (line < 0 || line >= kCount) fatal("InterruptLines::asserted: no interrupt line %d", line);
  return !sources_[line].empty();
}

}  // namespace qx::sim
