#include "sim/board/wire.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdio>

namespace qx::sim {

LineFormat LineFormat::fromRegisters(std::uint8_t lcr, std::uint16_t divisor, bool prescaler) {
  LineFormat f;
  if (divisor != 0) {
    const std::uint64_t num = 16ull * divisor * (prescaler ? 4u : 1u) * 1'000'000'000'000ull;
    f.bitPs = (num + kCrystalHz / 2) / kCrystalHz;
  }
  f.dataBits = (lcr & 0x03) + 5;
  f.stopHalfBits = (lcr & 0x04) ? (f.dataBits == 5 ? 3 : 4) : 2;
  if (!(lcr & 0x08))
    f.parity = Parity::None;
  else if (lcr & 0x20)
    f.parity = (lcr & 0x10) ? Parity::Space : Parity::Mark;
  else
    f.parity = (lcr & 0x10) ? Parity::Even : Parity::Odd;
  return f;
}

LineFormat LineFormat::fromBaud(double baud, int dataBits, Parity parity, int stopHalfBits) {
  LineFormat f;
  f.bitPs = baud > 0 ? static_cast<std::uint64_t>(std::llround(1e12 / baud)) : 0;
  f.dataBits = dataBits;
  f.parity = parity;
  f.stopHalfBits = stopHalfBits;
  return f;
}

std::string LineFormat::describe() const {
  static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
  const char* stop = stopHalfBits == 2 ? "1" : stopHalfBits == 3 ? "1.5" : "2";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f %d%c%s", baud(), dataBits, kParity[static_cast<int>(parity)], stop);
  return buf;
}

// ---------------------------------------------------------------------------------

void SegmentQueue::makeRoom() {
  // The consumed front is reclaimed once it is half the storage: moving a
  // short plan down on every character would cost more than the segments
  // themselves. A line without readers holds one segment and never gets here.
  const Segment* first = buf_.get() + head_;
  const Segment* last = buf_.get() + end_;
  if (head_ > 0 && head_ >= room_ / 2) {
    std::copy(first, last, buf_.get());
  } else {
    const std::size_t room = std::max(2 * room_, kMinRoom);
    auto bigger = std::make_unique<Segment[]>(room);
    std::copy(first, last, bigger.get());
    buf_ = std::move(bigger);
    room_ = room;
  }
  end_ -= head_;
  head_ = 0;
}

void SegmentQueue::dropBefore(Nanos t) {
  if (head_ + 1 >= end_ || buf_[head_ + 1].start > t) return;
  const Segment* next = std::upper_bound(buf_.get() + head_ + 2, buf_.get() + end_, t,
                                         [](Nanos v, const Segment& s) { return v < s.start; });
  head_ = static_cast<std::size_t>(next - buf_.get()) - 1;
}

Waveform::Waveform(bool initial) { plan_.reset(Segment{0, 0, 0, 0, initial}); }

std::size_t Waveform::indexAt(Nanos t) const {
  assert(pruneTo_ == 0);  // every reader settles the plan first
  // The plan is sorted by start. Without a trace it holds a few segments and
  // the one asked for is at or near the end; a trace can make it long.
  const std::size_t n = plan_.size();
  if (n <= 8) {
    std::size_t i = n - 1;
    while (i > 0 && plan_[i].start > t) --i;
    return i;
  }
  auto it = std::upper_bound(plan_.begin(), plan_.end(), t, [](Nanos v, const Segment& s) { return v < s.start; });
  return it == plan_.begin() ? 0 : static_cast<std::size_t>(it - plan_.begin()) - 1;
}

const Segment* Waveform::covering(Nanos t) const { return &plan_[indexAt(t)]; }

static int bitIndex(const Segment& s, Nanos t) {
  int i = static_cast<int>((static_cast<std::uint64_t>(t - s.start) * 1000) / s.bitPs);
  while (i > 0 && s.bitStart(i) > t) --i;
  while (i + 1 <= s.count && s.bitStart(i + 1) <= t) ++i;
  return i;
}

bool Waveform::levelAt(Nanos t) const {
  settled();
  const Segment* s = covering(t);
  if (s->count == 0 || t < s->start || t >= s->end()) return s->after;
  return (s->bits >> bitIndex(*s, t)) & 1;
}

void Waveform::levelsAt(const Nanos* t, int n, bool* level) const {
  if (n <= 0) return;
  settled();
  std::size_t k = indexAt(t[0]);
  const Segment* s = nullptr;  // plan_[k] and facts about it, taken once per segment
  Nanos end = 0;
  int bit = -1;  // the bit of s that the last sample fell in; -1: none yet
  Nanos nextBit = 0;  // where bit + 1 starts
  for (int i = 0; i < n; ++i) {
    while (k + 1 < plan_.size() && plan_[k + 1].start <= t[i]) {
      ++k;
      s = nullptr;
    }
    if (!s) {
      s = &plan_[k];
      end = s->count ? s->end() : 0;
      bit = -1;
    }
    if (s->count == 0 || t[i] < s->start || t[i] >= end) {
      level[i] = s->after;
      continue;
    }
    // bitIndex for the first sample in a segment; later samples lie later, so
    // their bit is found by stepping on from the previous one.
    if (bit < 0) {
      bit = bitIndex(*s, t[i]);
      nextBit = s->bitStart(bit + 1);
    }
    while (nextBit <= t[i]) nextBit = s->bitStart(++bit + 1);
    level[i] = (s->bits >> bit) & 1;
  }
}

const Segment* Waveform::frameAt(Nanos start, std::uint64_t bitPs, Nanos until) const {
  if (bitPs < 2000) return nullptr;
  settled();
  const std::size_t k = indexAt(start);
  const Segment& s = plan_[k];
  if (s.start != start || s.count == 0 || s.bitPs != bitPs) return nullptr;
  if (k + 1 < plan_.size() && plan_[k + 1].start <= until) return nullptr;
  return &s;
}

bool Waveform::steadyLevel(Nanos t) const {
  settled();
  return covering(t)->after;
}

std::optional<Nanos> Waveform::find(Nanos from, bool level) const {
  settled();
  for (std::size_t k = indexAt(from); k < plan_.size(); ++k) {
    const Segment& s = plan_[k];
    const Nanos hi = k + 1 < plan_.size() ? plan_[k + 1].start : kNever;
    if (hi <= from) continue;
    const Nanos lo = s.start > from ? s.start : from;
    if (s.count) {
      const unsigned wanted = (level ? s.bits : ~s.bits) & ((1u << s.count) - 1);
      // A receiver hunting for a start bit mostly finds it here: a frame that
      // begins at or after `from` with a bit of the level (bits of 1 ns or
      // more are not empty).
      if (lo == s.start && (wanted & 1) && s.bitPs >= 1000) {
        if (lo < hi) return lo;
        continue;
      }
      // When the level after the frame is not the one looked for, only its
      // bits can have it, and none of them lies at or past its end: the end
      // (a division) is not needed.
      const Nanos end = s.after == level ? s.end() : kNever;
      if (lo < end) {
        // The frame's bits from the one at lo on that have the level; bit
        // starts only grow, so if the first of them lies at or past hi (the
        // rest of the frame was replaced) none of them counts.
        // Which bit lo falls in needs a division; it is not asked when lo is
        // the frame's start (bits of 1 ns or more are not empty) or when the
        // last bit with the level ends at or before lo.
        unsigned match = 0;
        if (wanted && s.bitStart(std::bit_width(wanted)) > lo)
          match = lo == s.start && s.bitPs >= 1000 ? wanted : wanted & (~0u << bitIndex(s, lo));
        if (match) {
          const Nanos bj = s.bitStart(std::countr_zero(match));
          const Nanos tj = bj > lo ? bj : lo;
          if (tj < hi) return tj;
        }
      }
      const Nanos tAfter = end > lo ? end : lo;
      if (tAfter < hi && s.after == level) return tAfter;
    } else if (s.after == level) {
      return lo;
    }
  }
  return std::nullopt;
}

// Each write goes on to the line's listener (see setListener).
inline void Waveform::notify(const Segment& s) {
  if (forward_)
    forward_->write(s);
  else if (receiver_)
    receiver_->lineWritten(s);
  else if (listener_)
    listener_(s);
}

void Waveform::write(const Segment& s) {
  if (readerFloor_ == kNever && retains_.empty()) {
    // Nobody reads this line's past (a transmitter's output, the interrupt
    // line without a trace): what was planned before s is dropped at once, so
    // the plan is s alone.
    plan_.reset(s);
    pruneTo_ = 0;
  } else if (s.start > plan_.back().start && !plan_.full()) [[likely]] {
    // The usual write on a line with readers, a receiver's: the next frame
    // after everything planned. Its pruning waits (see the class).
    plan_.append(s);
    const Nanos keep = keepFrom(s.start);
    if (keep > pruneTo_) pruneTo_ = keep;
  } else {
    return replace(s);
  }
  notify(s);
}

void Waveform::replace(const Segment& s) {
  const Nanos keep = keepFrom(s.start);
  settled();
  // What was planned from s.start on is replaced; the first segment stays as
  // the level before s unless s starts no later than it.
  if (s.start <= plan_.back().start) plan_.dropFrom(s.start);
  if (s.start <= plan_.back().start)
    plan_.back() = s;
  else
    plan_.push_back(s);
  plan_.dropBefore(keep);
  notify(s);
}

void Waveform::prune() const {
  plan_.dropBefore(pruneTo_);
  pruneTo_ = 0;
}

void Waveform::release(Nanos since) {
  auto it = retains_.find(since);
  if (it != retains_.end()) retains_.erase(it);
}

void Waveform::edges(Nanos from, Nanos to, const std::function<void(Nanos, bool)>& fn) const {
  settled();
  bool level = levelAt(from);
  fn(from, level);
  Nanos t = from;
  while (t < to) {
    auto next = find(t + 1, !level);
    if (!next || *next > to) break;
    t = *next;
    level = !level;
    fn(t, level);
  }
}

// ---------------------------------------------------------------------------------

void FrameReceiver::stopSampleDue(void* receiver) { static_cast<FrameReceiver*>(receiver)->decode(); }

FrameReceiver::FrameReceiver(Scheduler& sched, FormatFn format, Deliver deliver)
    : sched_(sched),
      format_(std::move(format)),
      deliver_(std::move(deliver)),
      stopSample_(sched, &FrameReceiver::stopSampleDue, this) {}

FrameReceiver::FrameReceiver(Scheduler& sched, const LineFormat* format, Deliver deliver)
    : sched_(sched),
      formatOf_(format),
      deliver_(std::move(deliver)),
      stopSample_(sched, &FrameReceiver::stopSampleDue, this) {}

FrameReceiver::~FrameReceiver() { attach(nullptr); }

void FrameReceiver::attach(Waveform* line) {
  stopSample_.cancel();
  planDue_ = kNoPlan;  // a character not yet at its stop bit is lost with the line
  if (line_) {
    line_->setListener(nullptr);
    line_->clearReaderFloor();
  }
  line_ = line;
  if (!line_) return;
  line_->setReceiver(this);
  huntFrom_ = sched_.now();
  // A line that is already at space when the receiver starts listening is not a
  // start bit: the receiver waits for mark first.
  needMark_ = !line_->levelAt(huntFrom_);
  hunt();
}

void FrameReceiver::stop() { attach(nullptr); }

void FrameReceiver::formatChanged() { lineChanged(); }

// The data and parity of the levels the receiver sampled: bit k of `sampled`
// for bit k of its frame (start, data, parity, stop). A character whose stop
// bit is at mark has no framing error and is no break: this is all of it.
inline RxChar FrameReceiver::dataOf(unsigned sampled, Nanos tStop) const {
  RxChar c;
  c.data = static_cast<std::uint8_t>((sampled >> 1) & dataMask_);
  c.parityError = static_cast<bool>(__builtin_parity(sampled & parityMask_)) != parityFlip_;
  c.at = tStop;
  return c;
}

void FrameReceiver::fillTakeChars() {
  takeCharsDataBits_ = fmt_.dataBits;
  takeCharsParity_ = fmt_.parity;
  for (unsigned i = 0; i <= takeIndexMask_; ++i) {
    const RxChar c = dataOf(i << 1, 0);
    std::memcpy(&takeChars_[i], &c, sizeof takeChars_[i]);
  }
}

// What the receiver makes of the levels it sampled, the start bit at space.
RxChar FrameReceiver::decodeBits(unsigned sampled, Nanos tStop) const {
  const int n = sampled_;
  const unsigned all = (1u << n) - 1;
  RxChar c = dataOf(sampled, tStop);
  const bool anyMark = (sampled & all & ~1u) != 0;  // data, parity or stop bit
  const bool stop = (sampled >> (n - 1)) & 1;
  c.framingError = !stop;
  if (!anyMark) {
    c.breakCondition = true;
    c.parityError = false;
  }
  return c;
}

// Without a plan the write goes straight on to the frame, and the common
// frame is planned without a stack frame; with one (the character before,
// mostly), the plan is settled first.
void FrameReceiver::lineWritten(const Segment& s) {
  if (planned()) return lineWrittenWithPlan(s);
  frameWritten(s);
}

void FrameReceiver::lineWrittenWithPlan(const Segment& s) {
  if (planDue_ <= sched_.now()) {
    // The planned character was complete before this write: it stands.
    deliverPlannedInPlace();
  } else {
    // The write may replace the rest of the frame: the character is sampled
    // at its stop bit after all.
    planDue_ = kNoPlan;
    if (!stopSample_.pending()) stopSample_.start(plannedChar_.at);
  }
  frameWritten(s);
}

inline void FrameReceiver::frameWritten(const Segment& s) {
  // The usual write: the next frame, while the line from huntFrom_ up to it was
  // found at mark. A write keeps the plan before s.start, so the first space
  // from huntFrom_ on is s's start bit; hunting would find exactly that.
  // Mostly it is a frame at the receiver's bit time whose bits it takes as
  // they are (see takeKey_): the case below, with its checks made at once
  // (the reader's floor is huntFrom_ already while the receiver waits).
  if (waiting_ && !needMark_ && s.bitPs == takeBitPs_ && (frameWord(s) & takeMask_) == takeKey_ && s.start >= huntFrom_) [[likely]] {
    assert(line_->readerFloor_ == huntFrom_ && formatRead_ && fmt_ == *formatOf_);
    waiting_ = false;
    start_ = s.start;
    const Nanos tStop = start_ + stopOffset_;
    plannedChar_ = takenChar(s, tStop);
    assert(plannedChar_.data == dataOf(s.bits, tStop).data && plannedChar_.parityError == dataOf(s.bits, tStop).parityError &&
           !plannedChar_.framingError && !plannedChar_.breakCondition);
    planDue_ = tStop;
    planned_();
    return;
  }
  otherFrameWritten(s);
}

// Any other write: a frame the receiver samples or plans after reading its
// format, or a change of the line that it hunts through again.
void FrameReceiver::otherFrameWritten(const Segment& s) {
  if (waiting_ && !needMark_ && s.count && !(s.bits & 1) && s.bitPs >= 1000 && s.start >= huntFrom_) {
    readFormat();
    if (fmt_.running()) {
      waiting_ = false;
      line_->setReaderFloor(huntFrom_);
      start_ = s.start;
      const int n = sampled_;
      const Nanos tStop = start_ + stopOffset_;
      if (planned_ && s.bitPs == fmt_.bitPs && s.count == n && s.after && ((s.bits >> (n - 1)) & 1)) {
        // Sampling would find the frame's own bits (see frameAt), its stop bit
        // at mark, and the line at mark behind it until the next write.
        plannedChar_ = dataOf(s.bits, tStop);
        planDue_ = tStop;
        planned_();
        return;
      }
      stopSample_.start(tStop);
      return;
    }
  }
  lineChanged();
}

void FrameReceiver::lineChanged() {
  // Levels before now never change, so a start bit already seen stays; a start
  // planned for now or later may have been replaced.
  if ((stopSample_.pending() || planned()) && start_ < sched_.now()) return;
  stopSample_.cancel();
  planDue_ = kNoPlan;
  hunt();
}

void FrameReceiver::deliverPlanned() { deliverPlannedInPlace(); }

void FrameReceiver::hunt() {
  waiting_ = false;
  if (!line_) return;
  readFormat();
  if (!fmt_.running()) {
    // Without a baud clock the receiver sees nothing; it starts afresh when the
    // clock runs again.
    const Nanos now = sched_.now();
    huntFrom_ = now;
    needMark_ = !line_->levelAt(now);
    line_->setReaderFloor(now);
    return;
  }
  line_->setReaderFloor(huntFrom_);
  Nanos from = huntFrom_;
  if (needMark_) {
    auto mark = line_->find(from, true);
    if (!mark) return;
    from = *mark;
  }
  auto space = line_->find(from, false);
  if (!space) {
    waiting_ = !needMark_;
    return;
  }
  start_ = *space;
  stopSample_.start(start_ + stopOffset_);
}

void FrameReceiver::decode() {
  if (planned()) return deliverPlanned();
  const int n = sampled_;
  // The level at the middle of each bit (start, data, parity, stop; at most
  // 12), bit k of `sampled` for bit k of the frame.
  const unsigned all = (1u << n) - 1;
  unsigned sampled = 0;
  const Nanos tStop = start_ + stopOffset_;
  // Whether the line stays at mark from the stop-bit sample on as far as it is
  // planned: then hunting on would find nothing until the next write.
  bool quietAfter = false;
  if (const Segment* frame = line_->frameAt(start_, fmt_.bitPs, tStop)) {
    // The usual case: one transmitter's frame at our bit time, found where it
    // starts; its bits, and its after level beyond them, are what sampling
    // would find.
    sampled = frame->bits & ((1u << frame->count) - 1);
    if (frame->after) sampled |= ~0u << frame->count;
    sampled &= all;
    const unsigned spaceFromStop = ~frame->bits & ((1u << frame->count) - 1) & (~0u << (n - 1));
    quietAfter = frame->after && !spaceFromStop && line_->isLast(*frame);
  } else {
    Nanos at[12]{};
    bool levels[12]{};
    for (int k = 0; k < n; ++k) at[k] = start_ + fmt_.halfBits(2 * static_cast<std::uint64_t>(k) + 1);
    line_->levelsAt(at, n, levels);
    for (int k = 0; k < n; ++k) sampled |= static_cast<unsigned>(levels[k]) << k;
  }
  if (sampled & 1) {  // the start bit was a glitch
    huntFrom_ = start_ + fmt_.halfBits(1);
    needMark_ = false;
    hunt();
    return;
  }
  const RxChar c = decodeBits(sampled, tStop);
  if (c.breakCondition) {
    needMark_ = true;
    huntFrom_ = tStop;
  } else if (c.framingError) {
    // The low stop bit is taken as the next start bit.
    needMark_ = false;
    huntFrom_ = tStop - fmt_.halfBits(1);
  } else {
    needMark_ = false;
    huntFrom_ = tStop;
    if (quietAfter) {
      // The usual end of a character: the next start bit is not planned yet,
      // and its write will wake the receiver.
      line_->setReaderFloor(huntFrom_);
      waiting_ = true;
      deliver_(c);
      return;
    }
  }
  hunt();
  deliver_(c);
}

}  // namespace qx::sim
