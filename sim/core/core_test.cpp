#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/callback.h"
#include "sim/core/cpu.h"
#include "sim/core/irq.h"
#include "sim/core/scheduler.h"

using namespace qx::sim;

TEST(Scheduler, RunsEventsInTimeOrderWithClockAtEachEvent) {
  Scheduler s;
  std::vector<std::pair<char, Nanos>> seen;
  s.at(30, [&] { seen.push_back({'c', s.now()}); });
  s.at(10, [&] { seen.push_back({'a', s.now()}); });
  s.at(10, [&] { seen.push_back({'b', s.now()}); });  // same time: scheduling order
  s.advanceTo(25);
  EXPECT_EQ(s.now(), 25u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<char, Nanos>{'a', 10}));
  EXPECT_EQ(seen[1], (std::pair<char, Nanos>{'b', 10}));
  EXPECT_TRUE(s.runNext());
  EXPECT_EQ(seen.back(), (std::pair<char, Nanos>{'c', 30}));
  EXPECT_FALSE(s.runNext());
}

TEST(Scheduler, CancelledEventsNeverRunAndEventsMayScheduleEvents) {
  Scheduler s;
  int ran = 0;
  auto id = s.after(5, [&] { ran += 100; });
  // The outer event runs at 1 and schedules the inner one for 2, so a single advanceTo(10) has to
  // run both.
  s.after(1, [&] { s.after(1, [&] { ran += 1; }); });
  EXPECT_TRUE(s.pending(id));
  EXPECT_TRUE(s.cancel(id));
  EXPECT_FALSE(s.cancel(id));
  // 0 stands for no event: its sequence number is 0, which pending() refuses.
  EXPECT_FALSE(s.cancel(0));
  s.advanceTo(10);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(s.size(), 0u);
}

TEST(Scheduler, RescheduledEventRunsOnceAtItsNewTimeAfterEventsScheduledBefore) {
  Scheduler s;
  std::vector<std::pair<char, Nanos>> seen;
  auto id = s.at(10, [&] { seen.push_back({'r', s.now()}); });
  s.at(20, [&] { seen.push_back({'a', s.now()}); });
  const auto moved = s.reschedule(id, 20);  // as if cancelled and scheduled now: after 'a'
  EXPECT_FALSE(s.pending(id));
  EXPECT_TRUE(s.pending(moved));
  EXPECT_EQ(s.size(), 2u);
  // Moving the event later left its queue entry at time 10. That entry was the last one, so
  // reschedule() had fixLast() put it in place again; otherwise nextDue() would still say 10.
  EXPECT_EQ(s.nextDue().value_or(0), 20u);
  s.advanceTo(30);
  EXPECT_EQ(seen, (std::vector<std::pair<char, Nanos>>{{'a', 20}, {'r', 20}}));
  EXPECT_FALSE(s.pending(moved));
  EXPECT_DEATH(s.reschedule(moved, 40), "not pending");
}

TEST(Scheduler, ManyCancelledEventsLeaveOnlyTheLiveOnesToRun) {
  Scheduler s;
  int ran = 0;
  std::vector<Scheduler::EventId> ids;
  // A cancelled event that ran would add 1000, so it could not be mistaken for the one live event,
  // which adds 1.
  for (int i = 0; i < 1000; ++i) ids.push_back(s.at(100 + i, [&] { ran += 1000; }));
  const auto keep = s.at(5000, [&] { ++ran; });
  for (auto id : ids) EXPECT_TRUE(s.cancel(id));
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.nextDue().value_or(0), 5000u);
  EXPECT_TRUE(s.pending(keep));
  s.advanceTo(10000);
  EXPECT_EQ(ran, 1);
}

TEST(Scheduler, TimerRunsWhereAnEventScheduledAtTheSameMomentWould) {
  Scheduler s;
  std::vector<std::pair<char, Nanos>> seen;
  Scheduler::Timer t(s, [&] { seen.push_back({'t', s.now()}); });
  EXPECT_FALSE(t.pending());
  s.at(10, [&] { seen.push_back({'a', s.now()}); });
  t.start(10);  // armed after 'a': runs after it
  s.at(10, [&] { seen.push_back({'b', s.now()}); });
  EXPECT_TRUE(t.pending());
  EXPECT_EQ(s.size(), 3u);
  s.advanceTo(10);
  EXPECT_FALSE(t.pending());
  t.start(20);
  s.at(20, [&] { seen.push_back({'c', s.now()}); });
  t.start(20);  // armed again: now after 'c'
  t.start(5);   // in the past: runs at the current time
  // start(5) at time 10 is clamped to 10, and it replaces both starts at 20, so the timer runs
  // once more at 10 and not at 20.
  EXPECT_EQ(s.nextDue().value_or(0), 10u);
  s.advanceTo(15);
  t.start(30);
  t.cancel();
  EXPECT_FALSE(t.pending());
  s.advanceTo(40);
  EXPECT_EQ(seen, (std::vector<std::pair<char, Nanos>>{{'a', 10}, {'t', 10}, {'b', 10}, {'t', 10}, {'c', 20}}));
  EXPECT_EQ(s.size(), 0u);
}

// A procedure that runs sees the clock at its own time and the queue exact:
// the next event due is the true earliest one, even when the entry behind
// the running one belongs to an event moved later (a re-keyed timer), and
// also for the timers' procedures, which the loop runs its own way.
struct SeenWhileRunningCase {
  Nanos bMovedTo;  // timer b, first at 20, moved here before anything runs
  Nanos nextDue;   // what a's procedure (at 10) finds due next
};

class SeenWhileRunning : public ::testing::TestWithParam<SeenWhileRunningCase> {};

TEST_P(SeenWhileRunning, ClockAndNextDueAreExactInsideAProcedure) {
  const SeenWhileRunningCase& c = GetParam();
  for (bool aIsTimer : {true, false}) {
    Scheduler s;
    Nanos clock = 0, next = 0;
    bool due = true;
    auto look = [&] {
      clock = s.now();
      next = s.nextDue().value_or(0);
      due = s.dueBy(s.now());
    };
    Scheduler::Timer a(s, look);
    Scheduler::Timer b(s, [] {});
    if (aIsTimer)
      a.start(10);
    else
      s.at(10, look);
    b.start(20);
    s.at(30, [] {});
    b.start(c.bMovedTo);
    s.advanceTo(10);
    EXPECT_EQ(clock, 10u) << (aIsTimer ? "timer" : "event");
    EXPECT_EQ(next, c.nextDue) << (aIsTimer ? "timer" : "event");
    EXPECT_FALSE(due) << (aIsTimer ? "timer" : "event");
    EXPECT_EQ(s.nextDue().value_or(0), c.nextDue);
  }
}

INSTANTIATE_TEST_SUITE_P(Moves, SeenWhileRunning,
                         ::testing::Values(SeenWhileRunningCase{20, 20},    // not moved
                                           SeenWhileRunningCase{25, 25},    // later, still first
                                           SeenWhileRunningCase{50, 30},    // later, behind the plain event
                                           SeenWhileRunningCase{30, 30},    // level with it
                                           SeenWhileRunningCase{15, 15}));  // earlier

// A timer started ahead goes where one started with start() would: into an
// empty queue, before, between, level with and after pending events, idle
// or pending.
struct StartAheadCase {
  std::vector<Nanos> pending;  // plain events, scheduled first
  Nanos at;
  bool armedBefore;  // the timer is pending (at 5) when started ahead
  std::string order;  // what runs, events by index, the timer as 't'
};

class StartAhead : public ::testing::TestWithParam<StartAheadCase> {};

TEST_P(StartAhead, RunsWhereStartWouldPutIt) {
  const StartAheadCase& c = GetParam();
  for (bool ahead : {true, false}) {
    Scheduler s;
    std::string ran;
    Scheduler::Timer t(s, [&] { ran += 't'; });
    if (c.armedBefore) t.start(5);
    for (std::size_t i = 0; i < c.pending.size(); ++i)
      s.at(c.pending[i], [&ran, i] { ran += static_cast<char>('0' + i); });
    if (ahead)
      t.startAhead(c.at);
    else
      t.start(c.at);
    EXPECT_TRUE(t.pending());
    EXPECT_EQ(s.size(), c.pending.size() + 1);
    EXPECT_EQ(s.nextDue().value_or(0), std::min(c.at, c.pending.empty() ? c.at : *std::min_element(c.pending.begin(), c.pending.end())));
    s.advanceTo(1000);
    EXPECT_EQ(ran, c.order) << (ahead ? "ahead" : "start");
    EXPECT_EQ(s.size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Places, StartAhead,
                         ::testing::Values(StartAheadCase{{}, 10, false, "t"},
                                           StartAheadCase{{20, 30}, 10, false, "t01"},
                                           StartAheadCase{{20, 30}, 25, false, "0t1"},
                                           StartAheadCase{{20, 30}, 30, false, "01t"},
                                           StartAheadCase{{30, 20}, 40, false, "10t"},
                                           StartAheadCase{{20, 20, 20}, 20, false, "012t"},
                                           StartAheadCase{{20, 30}, 25, true, "0t1"},
                                           StartAheadCase{{20, 30}, 8, true, "t01"}));

// Events at the last moment there is queue up behind everything else, in the
// order they were scheduled, and the queue still tells empty from not: a
// timer started ahead, plain events, some of them cancelled before anything
// runs.
struct EndOfTimeCase {
  std::vector<Nanos> pending;  // plain events, scheduled in this order
  Nanos timerAt;               // started ahead after them; 0: not started
  std::vector<std::size_t> cancelled;  // of the plain events, before running
  std::string order;           // what runs, events by index, the timer as 't'
};

class EndOfTime : public ::testing::TestWithParam<EndOfTimeCase> {};

TEST_P(EndOfTime, EventsThereRunLastInTheirOrder) {
  constexpr Nanos kLast = ~Nanos{0};
  const EndOfTimeCase& c = GetParam();
  Scheduler s;
  std::string ran;
  Scheduler::Timer t(s, [&] { ran += 't'; });
  std::vector<Scheduler::EventId> ids;
  for (std::size_t i = 0; i < c.pending.size(); ++i)
    ids.push_back(s.at(c.pending[i], [&ran, i] { ran += static_cast<char>('0' + i); }));
  if (c.timerAt != 0) t.startAhead(c.timerAt);
  for (std::size_t i : c.cancelled) EXPECT_TRUE(s.cancel(ids[i]));
  std::vector<Nanos> live;
  for (std::size_t i = 0; i < c.pending.size(); ++i)
    if (std::find(c.cancelled.begin(), c.cancelled.end(), i) == c.cancelled.end()) live.push_back(c.pending[i]);
  if (c.timerAt != 0) live.push_back(c.timerAt);
  EXPECT_EQ(s.size(), live.size());
  if (live.empty()) {
    EXPECT_FALSE(s.nextDue().has_value());
  } else {
    EXPECT_EQ(s.nextDue().value_or(0), *std::min_element(live.begin(), live.end()));
  }
  EXPECT_EQ(s.dueBy(kLast), !live.empty());
  EXPECT_EQ(s.dueBy(kLast - 1), std::any_of(live.begin(), live.end(), [](Nanos w) { return w < kLast; }));
  s.advanceTo(kLast - 1);
  s.advanceTo(kLast);
  EXPECT_EQ(ran, c.order);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_FALSE(s.nextDue().has_value());
  EXPECT_FALSE(s.dueBy(kLast));
}

INSTANTIATE_TEST_SUITE_P(Orders, EndOfTime,
                         ::testing::Values(EndOfTimeCase{{}, 0, {}, ""},
                                           EndOfTimeCase{{~Nanos{0}}, 0, {}, "0"},
                                           EndOfTimeCase{{~Nanos{0}, 10}, 0, {}, "10"},
                                           EndOfTimeCase{{~Nanos{0}, ~Nanos{0}, 10}, 0, {}, "201"},
                                           EndOfTimeCase{{~Nanos{0}, 10}, ~Nanos{0}, {}, "10t"},
                                           EndOfTimeCase{{~Nanos{0}, 10}, 20, {}, "1t0"},
                                           EndOfTimeCase{{10, 20}, ~Nanos{0}, {}, "01t"},
                                           EndOfTimeCase{{}, ~Nanos{0}, {}, "t"},
                                           EndOfTimeCase{{~Nanos{0}, 10}, 0, {1}, "0"},
                                           EndOfTimeCase{{~Nanos{0}, 10}, 0, {0, 1}, ""},
                                           EndOfTimeCase{{~Nanos{0}, ~Nanos{0}, 30}, 20, {0}, "t21"}));

TEST(Scheduler, DestroyedTimerLeavesNothingPending) {
  Scheduler s;
  int ran = 0;
  {
    Scheduler::Timer t(s, [&] { ran += 100; });
    // Still armed when the scope ends: the destructor has to take the entry out of the queue,
    // because an entry left there would lead runUntil() to a slot without a procedure.
    t.start(10);
  }
  EXPECT_EQ(s.size(), 0u);
  s.at(5, [&] { ++ran; });  // may reuse the timer's slot
  s.advanceTo(20);
  EXPECT_EQ(ran, 1);
}

// A seeded draw of numbers below n, the same on every machine.
struct Draw {
  std::uint64_t x;
  std::uint64_t operator()(std::uint64_t n) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return (x >> 33) % n;
  }
};

// Events moved later keep an earlier heap entry until it reaches the top; the
// run order must still be (time, scheduling order) as a plain sorted list of
// the live events gives it. Seeded mix of scheduling, cancelling and moving
// events earlier and later, against that list.
TEST(Scheduler, RunOrderUnderMovesAndCancelsMatchesASortedList) {
  for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    Scheduler s;
    Draw draw{seed};
    struct Live {
      Scheduler::EventId id;
      Nanos when;
      std::uint64_t order;
      int name;
    };
    std::vector<Live> live;
    std::vector<std::pair<int, Nanos>> ran, expected;
    std::uint64_t order = 0;
    int names = 0;
    for (int step = 0; step < 4000; ++step) {
      const auto op = draw(10);
      if (op < 4 || live.empty()) {
        const Nanos when = s.now() + draw(50);
        const int name = names++;
        live.push_back({s.at(when, [&ran, &s, name] { ran.push_back({name, s.now()}); }), when, order++, name});
      } else if (op < 6) {
        const auto i = draw(live.size());
        EXPECT_TRUE(s.cancel(live[i].id));
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (op < 9) {
        auto& e = live[draw(live.size())];
        e.when = s.now() + draw(60);  // earlier or later than before
        e.id = s.reschedule(e.id, e.when);
        e.order = order++;
      } else {
        const Nanos to = s.now() + draw(20);
        std::sort(live.begin(), live.end(), [](const Live& a, const Live& b) {
          return a.when != b.when ? a.when < b.when : a.order < b.order;
        });
        while (!live.empty() && live.front().when <= to) {
          expected.push_back({live.front().name, live.front().when});
          live.erase(live.begin());
        }
        s.advanceTo(to);
        ASSERT_EQ(ran, expected) << "seed " << seed << " step " << step;
        ASSERT_EQ(s.size(), live.size());
        if (!live.empty()) {
          const auto first = std::min_element(live.begin(), live.end(), [](const Live& a, const Live& b) { return a.when < b.when; });
          ASSERT_EQ(s.nextDue().value_or(0), first->when);
        }
      }
    }
  }
}

// A procedure and its context: the context reaches the procedure with the
// arguments as given.
static int addToCounter(void* counter, int n, int times) { return *static_cast<int*>(counter) += n * times; }

TEST(Callback, CallsAProcedureWithItsContext) {
  int counter = 1;
  const Callback<int(int, int)> call(&addToCounter, &counter);
  ASSERT_TRUE(call);
  EXPECT_EQ(call(3, 2), 7);
  EXPECT_EQ(call(1, 1), 8);
  EXPECT_EQ(counter, 8);
  EXPECT_FALSE(Callback<int(int, int)>());
  EXPECT_FALSE(Callback<void()>(nullptr));
  EXPECT_FALSE(Callback<void()>(std::function<void()>()));  // an empty function object makes an empty callback
}

// A function object that counts its calls in itself, and tells where it lives
// and when it is destroyed.
struct CountingCall {
  int calls = 0;
  std::vector<const void*>* seenAt;
  int* destroyed;
  CountingCall(std::vector<const void*>* at, int* d) : seenAt(at), destroyed(d) {}
  CountingCall(CountingCall&& o) noexcept : calls(o.calls), seenAt(o.seenAt), destroyed(o.destroyed) { o.destroyed = nullptr; }
  ~CountingCall() {
    if (destroyed) ++*destroyed;
  }
  int operator()(const std::string& word) {
    seenAt->push_back(this);
    return ++calls * static_cast<int>(word.size());
  }
};

TEST(Callback, OwnsAFunctionObjectThatKeepsItsStateAndAddressWhenTheCallbackMoves) {
  std::vector<const void*> seenAt;
  int destroyed = 0;
  {
    Callback<int(const std::string&)> first(CountingCall(&seenAt, &destroyed));
    ASSERT_TRUE(first);
    EXPECT_EQ(first("ab"), 2);  // first call: 1 x 2
    Callback<int(const std::string&)> moved(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(moved("abc"), 6);  // second call of the same object: 2 x 3
    std::vector<Callback<int(const std::string&)>> many;
    many.push_back(std::move(moved));
    for (int i = 0; i < 100; ++i) many.emplace_back([](const std::string&) { return 0; });  // the vector reallocates
    EXPECT_EQ(many.front()("abcd"), 12);  // third call: 3 x 4
    ASSERT_EQ(seenAt.size(), 3u);
    EXPECT_EQ(seenAt[0], seenAt[1]);
    EXPECT_EQ(seenAt[1], seenAt[2]);
    EXPECT_EQ(destroyed, 0);
    // Assigning over an owning callback destroys what it owned.
    int counter = 0;
    many.front() = Callback<int(const std::string&)>(
        [](void* c, const std::string& w) { return *static_cast<int*>(c) += static_cast<int>(w.size()); }, &counter);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(many.front()("xyz"), 3);
    EXPECT_EQ(counter, 3);
    many.emplace_back(CountingCall(&seenAt, &destroyed));
  }
  EXPECT_EQ(destroyed, 2);  // and so does destroying one
}

TEST(Callback, TimersAndInterruptLinesCallBothKinds) {
  Scheduler s;
  int byProcedure = 0, byFunction = 0;
  Scheduler::Timer proc(s, [](void* n) { ++*static_cast<int*>(n); }, &byProcedure);
  Scheduler::Timer fn(s, [&] { byFunction += 10; });
  proc.start(5);
  fn.start(5);
  s.advanceTo(10);
  EXPECT_EQ(byProcedure, 1);
  EXPECT_EQ(byFunction, 10);

  InterruptLines lines;
  std::vector<std::pair<int, bool>> heardByProcedure, heardByFunction;
  lines.watch([](void* heard, int l, bool a) { static_cast<std::vector<std::pair<int, bool>>*>(heard)->push_back({l, a}); },
              &heardByProcedure);
  lines.watch([&](int l, bool a) { heardByFunction.push_back({l, a}); });
  InterruptLines::Source source(lines, 5);
  source.drive(true);
  source.drive(false);
  const std::vector<std::pair<int, bool>> expected{{5, true}, {5, false}};
  EXPECT_EQ(heardByProcedure, expected);
  EXPECT_EQ(heardByFunction, expected);
}

// A lone watcher is called directly, and a second one changes that: with
// any number and mix of watchers, each hears every change from the moment
// it started watching, and nothing else.
TEST(InterruptLines, EveryWatcherHearsEveryChangeSinceItStarted) {
  using Heard = std::vector<std::pair<int, bool>>;
  enum Kind { Procedure, Function };
  struct Case {
    std::vector<Kind> before;  // watching before the first edge
    std::vector<Kind> after;   // start watching after the first two edges
  };
  const Case cases[] = {
      {{}, {}},
      {{Procedure}, {}},
      {{Function}, {}},
      {{Procedure, Function}, {}},
      {{Function, Procedure}, {}},
      {{Procedure}, {Procedure}},
      {{Function}, {Procedure, Function}},
      {{}, {Procedure}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    InterruptLines lines;
    std::vector<std::unique_ptr<Heard>> heard;
    const auto watch = [&](Kind kind) {
      heard.push_back(std::make_unique<Heard>());
      Heard* h = heard.back().get();
      if (kind == Procedure)
        lines.watch([](void* to, int l, bool a) { static_cast<Heard*>(to)->push_back({l, a}); }, h);
      else
        lines.watch([h](int l, bool a) { h->push_back({l, a}); });
    };
    for (Kind k : c.before) watch(k);
    InterruptLines::Source a(lines, 4), b(lines, 4), other(lines, 9);
    a.drive(true);
    other.drive(true);
    for (Kind k : c.after) watch(k);
    b.drive(true);  // the line already is
    a.drive(false);
    b.drive(false);
    other.drive(false);
    const Heard all{{4, true}, {9, true}, {4, false}, {9, false}};
    const Heard late{{4, false}, {9, false}};
    for (std::size_t w = 0; w < heard.size(); ++w)
      EXPECT_EQ(*heard[w], w < c.before.size() ? all : late) << "case " << i << ", watcher " << w;
  }
}

// A held line's changes reach no watcher until it is let go, and its level
// is then the one its sources give; with more than one watcher a hold does
// nothing, and a second watcher ends the holds of the first.
TEST(InterruptLines, AHeldLineTellsItsLoneWatcherNothing) {
  using Heard = std::vector<std::pair<int, bool>>;
  struct Case {
    int watchers;
    bool secondDuringHold;  // the second watcher starts while the line is held
    Heard heard;            // by the first watcher
    bool levelAtRelease;
  };
  const Case cases[] = {
      {1, false, {{6, true}, {2, true}, {2, false}, {6, false}}, true},
      {2, false, {{6, true}, {6, false}, {6, true}, {6, false}, {6, true}, {2, true}, {2, false}, {6, false}}, true},
      {1, true, {{6, true}, {6, false}, {6, true}, {2, true}, {2, false}, {6, false}}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    InterruptLines lines;
    Heard first, second;
    lines.watch([](void* to, int l, bool a) { static_cast<Heard*>(to)->push_back({l, a}); }, &first);
    if (c.watchers == 2) lines.watch([&](int l, bool up) { second.push_back({l, up}); });
    InterruptLines::Source a(lines, 6), b(lines, 6), other(lines, 2);
    a.drive(true);
    lines.hold(6);
    a.drive(false);
    b.drive(true);
    if (c.secondDuringHold) lines.watch([&](int l, bool up) { second.push_back({l, up}); });
    b.drive(false);
    EXPECT_FALSE(lines.asserted(6)) << "case " << i;  // counted while held
    b.drive(true);
    other.drive(true);  // another line is not held
    other.drive(false);
    EXPECT_EQ(lines.release(6), c.levelAtRelease) << "case " << i;
    b.drive(false);
    EXPECT_EQ(first, c.heard) << "case " << i;
  }
}

// A source driving the way it already goes changes nothing, and one that
// goes away lets go of its line.
TEST(InterruptLines, LineIsWiredOrOfItsSources) {
  InterruptLines lines;
  std::vector<std::pair<int, bool>> changes;
  lines.watch([&](int l, bool a) { changes.push_back({l, a}); });
  InterruptLines::Source a(lines, 11), b(lines, 11), other(lines, 3);
  a.drive(true);
  a.drive(true);
  b.drive(true);
  a.drive(false);
  a.drive(false);
  EXPECT_TRUE(lines.asserted(11));
  b.drive(false);
  EXPECT_FALSE(lines.asserted(11));
  other.drive(true);
  {
    InterruptLines::Source gone(lines, 11);
    gone.drive(true);
    b.drive(true);
  }
  EXPECT_TRUE(lines.asserted(11));
  b.drive(false);
  EXPECT_FALSE(lines.asserted(11));
  EXPECT_TRUE(lines.asserted(3));
  EXPECT_EQ(changes, (std::vector<std::pair<int, bool>>{{11, true}, {11, false}, {3, true}, {11, true}, {11, false}}));
}

struct Echo : MmioDevice {
  std::uint8_t last = 0;
  std::uint32_t lastOffset = 0;
  // Returns the low byte of the offset, so a read shows how the bus translated the address.
  std::uint8_t read8(std::uint32_t off) override { return static_cast<std::uint8_t>(off); }
  void write8(std::uint32_t off, std::uint8_t v) override { lastOffset = off, last = v; }
};

TEST(Bus, RoutesByWindowAndRefusesOverlapAndStrayAccess) {
  Bus bus;
  Echo a, b;
  bus.map(0xF000'0000, 0x800, a);
  // Starts at 0xF0000800, right where the first window ends: touching windows do not overlap.
  bus.map(0xF000'0800, 0x400, b);
  EXPECT_EQ(bus.read8(0xF000'0012), 0x12);
  bus.write8(0xF000'0805, 7);
  EXPECT_EQ(b.lastOffset, 5u);
  EXPECT_EQ(b.last, 7);
  EXPECT_DEATH(bus.map(0xF000'0400, 0x100, b), "overlaps");
  EXPECT_DEATH(bus.read8(0xF000'0C00), "no device decodes");
  const std::uint64_t before = bus.generation();
  bus.unmap(b);
  // The last access went to b's window at index 1; with one window left, find() must pass over
  // that remembered index.
  EXPECT_FALSE(bus.decodes(0xF000'0805));
  EXPECT_NE(bus.generation(), before);  // whoever kept a window knows to look again
  const std::uint64_t unmapped = bus.generation();
  bus.map(0xF000'0800, 0x400, b);
  EXPECT_NE(bus.generation(), unmapped);
}

TEST(Bus, TellsItsWatchersOfEveryMapAndUnmap) {
  Bus bus;
  Echo a;
  int changes = 0;
  bus.watch([&] { ++changes; });
  bus.map(0xF000'0000, 0x800, a);
  EXPECT_EQ(changes, 1);
  bus.unmap(a);
  EXPECT_EQ(changes, 2);
}

TEST(Scheduler, AdvanceIfNoneDueOnlyEverMovesTheClock) {
  Scheduler s;
  int runs = 0;
  s.at(100, [&] { ++runs; });
  EXPECT_TRUE(s.advanceIfNoneDue(99));
  EXPECT_EQ(s.now(), 99u);
  EXPECT_TRUE(s.advanceIfNoneDue(50));  // never backwards
  EXPECT_EQ(s.now(), 99u);
  // An event at exactly 100 counts as due by 100, so the clock stays at 99.
  EXPECT_FALSE(s.advanceIfNoneDue(100));
  EXPECT_EQ(s.now(), 99u);
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(s.advanceByIfNoneDue(1));
  EXPECT_TRUE(s.advanceByIfNoneDue(0));
  EXPECT_EQ(s.now(), 99u);
  s.advanceTo(100);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(s.advanceByIfNoneDue(5));
  EXPECT_EQ(s.now(), 105u);
}

// The way of a register access: the clock moves by the access's cost, and
// when that meets due events they run in the caller, in their order, each
// at its own time, with what they schedule on the way; the clock then
// stands at the end of the access.
TEST(Scheduler, AnAccessThatMeetsDueEventsRunsThemInOrder) {
  struct Case {
    Nanos cost;
    std::vector<std::string> ran;  // "<name>@<time>"
    Nanos end;
  };
  const Case cases[] = {
      {5, {}, 5},
      {10, {"t@10"}, 10},
      {15, {"t@10", "p@12", "q@12"}, 15},
      {20, {"t@10", "p@12", "q@12", "t@16", "r@17"}, 20},
      {40, {"t@10", "p@12", "q@12", "t@16", "r@17", "t@22", "s@30"}, 40},
  };
  for (const Case& c : cases) {
    Scheduler s;
    std::vector<std::string> ran;
    auto note = [&](const char* name) { ran.push_back(std::string(name) + "@" + std::to_string(s.now())); };
    int timerRuns = 0;
    struct Ctx {
      Scheduler::Timer* self;
      int* runs;
      std::function<void()> note;
    } ctx{nullptr, &timerRuns, [&] { note("t"); }};
    Scheduler::Timer t(s, [](void* c) {
      auto* x = static_cast<Ctx*>(c);
      x->note();
      if (++*x->runs < 3) x->self->startAhead(*x->runs == 1 ? 16 : 22);  // again at 16, then at 22
    }, &ctx);
    ctx.self = &t;
    t.start(10);
    s.at(12, [&] {
      note("p");
      s.at(12, [&] { note("q"); });  // the same moment, after p
      s.at(17, [&] { note("r"); });
    });
    s.at(30, [&] { note("s"); });
    if (!s.advanceByIfNoneDue(c.cost)) s.advanceToDue(s.now() + c.cost);
    EXPECT_EQ(ran, c.ran) << "cost " << c.cost;
    EXPECT_EQ(s.now(), c.end) << "cost " << c.cost;
  }
}

// Timers re-armed while pending keep a stale entry that is put in place when
// it comes last, and a re-armed timer that ties with the earliest event takes
// the long way; timers that re-arm themselves while they run are armed from
// the event loop. Seeded mix of timer starts (earlier, later, at the same
// time as others), cancels, self re-arms, plain events and advances, against
// a sorted list of what is live; the due time must stay the earliest one.
TEST(Scheduler, TimerRunOrderUnderRestartsMatchesASortedList) {
  for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
    Scheduler s;
    Draw draw{seed};
    struct Live {
      int name;  // below kTimers: that timer
      Nanos when;
      std::uint64_t order;
    };
    constexpr int kTimers = 6;
    std::vector<Live> live;
    std::vector<std::pair<int, Nanos>> ran, expected;
    std::uint64_t order = 0;
    int names = kTimers;
    std::vector<std::unique_ptr<Scheduler::Timer>> timers;
    std::vector<Nanos> rearm(kTimers, 0);  // a timer's own re-arm delay when it runs; 0: none
    auto forget = [&live](int name) {
      live.erase(std::remove_if(live.begin(), live.end(), [name](const Live& l) { return l.name == name; }), live.end());
    };
    for (int i = 0; i < kTimers; ++i) {
      timers.push_back(std::make_unique<Scheduler::Timer>(s, [&, i] {
        ran.push_back({i, s.now()});
        if (rearm[i]) timers[i]->start(s.now() + rearm[i]);
      }));
    }
    auto startTimer = [&](int i, Nanos when) {
      forget(i);
      live.push_back({i, std::max(when, s.now()), order++});
      timers[i]->start(when);
    };
    for (int step = 0; step < 6000; ++step) {
      const auto op = draw(12);
      const int t = static_cast<int>(draw(kTimers));
      if (op < 4) {
        // Later and earlier than before, and now and then exactly the earliest pending time.
        Nanos when = s.now() + draw(80);
        if (op == 3 && s.nextDue()) when = *s.nextDue();
        startTimer(t, when);
      } else if (op < 5) {
        forget(t);
        timers[t]->cancel();
      } else if (op < 6) {
        rearm[t] = draw(3) == 0 ? 0 : 1 + draw(40);
      } else if (op < 8) {
        const Nanos when = s.now() + draw(50);
        const int name = names++;
        live.push_back({name, when, order++});
        s.at(when, [&ran, &s, name] { ran.push_back({name, s.now()}); });
      } else {
        const Nanos to = s.now() + draw(30);
        // Runs the model: the earliest live item, then what re-arming adds.
        for (;;) {
          auto first = std::min_element(live.begin(), live.end(), [](const Live& a, const Live& b) {
            return a.when != b.when ? a.when < b.when : a.order < b.order;
          });
          if (first == live.end() || first->when > to) break;
          const Live l = *first;
          live.erase(first);
          expected.push_back({l.name, l.when});
          if (l.name < kTimers && rearm[l.name]) live.push_back({l.name, l.when + rearm[l.name], order++});
        }
        s.advanceTo(to);
        ASSERT_EQ(ran, expected) << "seed " << seed << " step " << step;
        ASSERT_EQ(s.size(), live.size());
        for (int i = 0; i < kTimers; ++i) {
          const bool modelPending = std::any_of(live.begin(), live.end(), [i](const Live& l) { return l.name == i; });
          ASSERT_EQ(timers[i]->pending(), modelPending) << "timer " << i;
        }
        if (!live.empty()) {
          const auto first = std::min_element(live.begin(), live.end(), [](const Live& a, const Live& b) { return a.when < b.when; });
          ASSERT_EQ(s.nextDue().value_or(0), first->when);
          if (first->when > 0) {
            ASSERT_FALSE(s.dueBy(first->when - 1));
          }
          ASSERT_TRUE(s.dueBy(first->when));
        } else {
          ASSERT_FALSE(s.dueBy(~Nanos{0}));
        }
      }
    }
  }
}

// The millisecond reading kept when the flag is cleared is the one worked out
// from the clearing time, at the edges of a millisecond and where the 32-bit
// count wraps; a second cli inside the first keeps the first's reading.
struct ClearedAtCase {
  Nanos first;   // the flag cleared here
  Nanos second;  // cleared again here (0: not), before it is set
  Nanos reenabledAt;  // set again, then cleared at once (0: not)
  std::uint32_t milli;  // what the reading must be at the end
};

class ClearedAtMilli : public ::testing::TestWithParam<ClearedAtCase> {};

TEST_P(ClearedAtMilli, IsTheClearingTimesMilliseconds) {
  const ClearedAtCase& c = GetParam();
  Scheduler s;
  Cpu cpu(&s);
  s.advanceTo(c.first);
  EXPECT_TRUE(cpu.disable());
  EXPECT_EQ(cpu.clearedAtMilli(), static_cast<std::uint32_t>(cpu.clearedAt() / kMilli));
  if (c.second != 0) {
    s.advanceTo(c.second);
    EXPECT_FALSE(cpu.disable());
    EXPECT_EQ(cpu.clearedAt(), c.first);
  }
  if (c.reenabledAt != 0) {
    s.advanceTo(c.reenabledAt);
    cpu.enable();
    cpu.restore(false);
    EXPECT_EQ(cpu.clearedAt(), c.reenabledAt);
  }
  EXPECT_EQ(cpu.clearedAtMilli(), static_cast<std::uint32_t>(cpu.clearedAt() / kMilli));
  EXPECT_EQ(cpu.clearedAtMilli(), c.milli);
}

constexpr Nanos kWrap = (Nanos{1} << 32) * kMilli;  // where the 32-bit count starts again

INSTANTIATE_TEST_SUITE_P(Times, ClearedAtMilli,
                         ::testing::Values(ClearedAtCase{0, 0, 0, 0}, ClearedAtCase{kMilli - 1, 0, 0, 0},
                                           ClearedAtCase{kMilli, 0, 0, 1}, ClearedAtCase{kMilli + 1, 0, 0, 1},
                                           ClearedAtCase{2 * kSecond + 999 * kMilli + 999'999, 0, 0, 2999},
                                           ClearedAtCase{5 * kMilli, 9 * kMilli, 0, 5},
                                           ClearedAtCase{5 * kMilli, 9 * kMilli, 12 * kMilli + 3, 12},
                                           ClearedAtCase{kWrap - 1, 0, 0, 0xFFFF'FFFFu},
                                           ClearedAtCase{kWrap, 0, 0, 0}, ClearedAtCase{kWrap + 7 * kMilli + 5, 0, 0, 7}));

// A timer whose event has run is idle however its slot looks: cancelling it,
// destroying it, or starting it again leaves the other events as they were,
// and the slot it leaves serves a new event like any other.
struct TimerAfterRunCase {
  std::vector<Nanos> pending;  // plain events, scheduled first
  Nanos timerAt;               // the timer's event
  Nanos runTo;                 // the clock is advanced here first
  bool cancelAfter;            // then the timer is cancelled
  Nanos restartAt;             // or started again (0: not)
  bool destroy;                // then destroyed
  std::string order;           // what runs, plain events by index, the timer as 't', the late event as 'n'
};

class TimerAfterRun : public ::testing::TestWithParam<TimerAfterRunCase> {};

TEST_P(TimerAfterRun, LeavesTheQueueAsTheFullBookkeepingWould) {
  const TimerAfterRunCase& c = GetParam();
  Scheduler s;
  std::string ran;
  auto t = std::make_unique<Scheduler::Timer>(s, [&] { ran += 't'; });
  for (std::size_t i = 0; i < c.pending.size(); ++i)
    s.at(c.pending[i], [&ran, i] { ran += static_cast<char>('0' + i); });
  t->startAhead(c.timerAt);
  s.advanceTo(c.runTo);
  const bool ranBefore = ran.find('t') != std::string::npos;
  EXPECT_EQ(t->pending(), !ranBefore);
  const std::size_t left = s.size();
  if (c.cancelAfter) {
    t->cancel();
    EXPECT_FALSE(t->pending());
    EXPECT_EQ(s.size(), ranBefore ? left : left - 1);
  }
  if (c.restartAt != 0) t->start(c.restartAt);
  if (c.destroy) {
    const std::size_t before = s.size();
    const bool wasPending = t->pending();
    t.reset();
    EXPECT_EQ(s.size(), wasPending ? before - 1 : before);
  }
  const Scheduler::EventId late = s.at(c.runTo + 50, [&] { ran += 'n'; });
  EXPECT_TRUE(s.pending(late));
  s.advanceTo(1000);
  EXPECT_FALSE(s.pending(late));
  EXPECT_EQ(ran, c.order);
  EXPECT_EQ(s.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerAfterRun,
                         ::testing::Values(TimerAfterRunCase{{20, 30}, 10, 15, false, 0, false, "t01n"},
                                           TimerAfterRunCase{{20, 30}, 10, 15, true, 0, false, "t01n"},
                                           TimerAfterRunCase{{20, 30}, 10, 15, false, 0, true, "t01n"},
                                           TimerAfterRunCase{{20, 30}, 10, 15, true, 0, true, "t01n"},
                                           TimerAfterRunCase{{20, 30}, 10, 15, false, 25, false, "t0t1n"},
                                           TimerAfterRunCase{{20, 30}, 10, 15, false, 25, true, "t01n"},
                                           TimerAfterRunCase{{20, 30}, 25, 15, false, 0, true, "01n"},
                                           TimerAfterRunCase{{20, 30}, 25, 15, true, 0, false, "01n"},
                                           TimerAfterRunCase{{5, 30}, 10, 12, false, 0, true, "0t1n"},
                                           TimerAfterRunCase{{}, 10, 15, false, 0, true, "tn"}));

// The queue has room for every slot's entry before anything is inserted: as
// many events as there are slots can be pending at once, timers and plain
// events made in any order, and they run in the order of a sorted list.
struct AllPendingCase {
  int timers;
  int plain;
  int timersFirst;  // timers made before the plain events are scheduled
};

class AllPending : public ::testing::TestWithParam<AllPendingCase> {};

TEST_P(AllPending, RunInTheOrderOfASortedList) {
  const AllPendingCase& c = GetParam();
  Scheduler s;
  std::vector<std::pair<Nanos, int>> expected;  // (time, order made); equal times run in that order
  std::vector<int> ran;
  std::vector<std::unique_ptr<Scheduler::Timer>> timers;
  int made = 0;
  auto timeOf = [](int i) { return static_cast<Nanos>(10 + (i * 37) % 23); };
  auto makeTimer = [&] {
    const int id = made++;
    timers.push_back(std::make_unique<Scheduler::Timer>(s, [&ran, id] { ran.push_back(id); }));
    timers.back()->startAhead(timeOf(id));
    expected.push_back({timeOf(id), id});
  };
  auto makePlain = [&] {
    const int id = made++;
    s.at(timeOf(id), [&ran, id] { ran.push_back(id); });
    expected.push_back({timeOf(id), id});
  };
  for (int i = 0; i < c.timersFirst && i < c.timers; ++i) makeTimer();
  for (int i = 0; i < c.plain; ++i) makePlain();
  for (int i = c.timersFirst; i < c.timers; ++i) makeTimer();
  EXPECT_EQ(s.size(), static_cast<std::size_t>(c.timers + c.plain));
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  s.advanceTo(1000);
  ASSERT_EQ(ran.size(), expected.size());
  for (std::size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], expected[i].second) << i;
  EXPECT_EQ(s.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Counts, AllPending,
                         ::testing::Values(AllPendingCase{1, 0, 1}, AllPendingCase{0, 1, 0}, AllPendingCase{15, 0, 15},
                                           AllPendingCase{16, 0, 16}, AllPendingCase{17, 0, 17},
                                           AllPendingCase{0, 17, 0}, AllPendingCase{8, 9, 8},
                                           AllPendingCase{9, 8, 0}, AllPendingCase{40, 0, 40},
                                           AllPendingCase{33, 100, 10}, AllPendingCase{100, 33, 50}));
