#include "sim/core/scheduler.h"

namespace qx::sim {

Scheduler::EventId Scheduler::at(Nanos when, std::function<void()> fn) {
  const Key key{when < now_ ? now_ : when, ++seq_};
  const EventId id = key.seq;
  queue_.emplace(key, std::make_pair(id, std::move(fn)));
  index_.emplace(id, key);
  return id;
}

bool Scheduler::cancel(EventId id) {
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  queue_.erase(it->second);
  index_.erase(it);
  return true;
}

void Scheduler::advanceTo(Nanos t) {
  while (!queue_.empty()) {
    auto first = queue_.begin();
    if (first->first.when > t) break;
    now_ = first->first.when;
    auto fn = std::move(first->second.second);
    index_.erase(first->second.first);
    queue_.erase(first);
    fn();
  }
  if (t > now_) now_ = t;
}

std::optional<Nanos> Scheduler::nextDue() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.begin()->first.when;
}

bool Scheduler::runNext() {
  auto due = nextDue();
  if (!due) return false;
  advanceTo(*due);
  return true;
}

}  // namespace qx::sim
