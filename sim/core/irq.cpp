#include "sim/core/irq.h"

#include "sim/core/fatal.h"

namespace qx::sim {

void InterruptLines::drive(int line, const void* source, bool asserted) {
  if (line < 0 || line >= kCount) fatal("InterruptLines::drive: no interrupt line %d", line);
  auto& s = sources_[line];
  std::size_t i = 0;
  while (i < s.size() && s[i] != source) ++i;
  if (asserted == (i < s.size())) return;  // the source drives the line so already
  const bool before = !s.empty();
  if (asserted) {
    s.push_back(source);
  } else {
    s[i] = s.back();  // the list keeps no order
    s.pop_back();
  }
  const bool after = !s.empty();
  if (before != after)
    for (auto& w : watchers_) w(line, after);
}

bool InterruptLines::asserted(int line) const {
  if (line < 0 || line >= kCount) fatal("InterruptLines::asserted: no interrupt line %d", line);
  return !sources_[line].empty();
}

}  // namespace qx::sim
