// The machine's one virtual clock and its event queue. Nothing in the simulation
// reads the wall clock; every device and platform component schedules here.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

namespace qx::sim {

using Nanos = std::uint64_t;

constexpr Nanos kMicro = 1000;
constexpr Nanos kMilli = 1000 * kMicro;
constexpr Nanos kSecond = 1000 * kMilli;

class Scheduler {
 public:
  using EventId = std::uint64_t;  // 0 = none

  Nanos now() const { return now_; }

  // Events due at or before now run at the next advance; equal times run in the
  // order they were scheduled.
  EventId at(Nanos when, std::function<void()> fn);
  EventId after(Nanos delay, std::function<void()> fn) { return at(now_ + delay, std::move(fn)); }
  bool cancel(EventId id);
  bool pending(EventId id) const { return index_.contains(id); }

  // Runs every event due up to t with the clock at the event's own time, then
  // leaves the clock at t. Events scheduled by running events are honoured.
  void advanceTo(Nanos t);
  void advanceBy(Nanos dt) { advanceTo(now_ + dt); }
  void runDue() { advanceTo(now_); }

  std::optional<Nanos> nextDue() const;
  // Idle step: jump to the next event and run everything due then.
  bool runNext();
  std::size_t size() const { return index_.size(); }

 private:
  struct Key {
    Nanos when;
    std::uint64_t seq;
    auto operator<=>(const Key&) const = default;
  };
  Nanos now_ = 0;
  std::uint64_t seq_ = 0;
  std::map<Key, std::pair<EventId, std::function<void()>>> queue_;
  std::unordered_map<EventId, Key> index_;
};

}  // namespace qx::sim
