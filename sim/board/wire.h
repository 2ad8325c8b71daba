// What travels on a serial wire: line formats, the level of a line over time, and
// the receiver that samples a line the way a UART does.
//
// A line's future is planned a character at a time: a transmitter writes one frame
// segment when it starts a character, so a character costs one write and one event,
// not one per bit. Bit-level edges are only expanded when a trace asks for them.
#pragma once
#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/core/callback.h"
#include "sim/core/scheduler.h"

namespace qx::sim {

enum class Parity : std::uint8_t { None, Odd, Even, Mark, Space };

// The board's crystal: 14.7456 MHz, sampled 16 times per bit.
constexpr std::uint64_t kCrystalHz = 14'745'600;

struct LineFormat {
  std::uint64_t bitPs = 0;  // one bit in picoseconds; 0 = baud generator stopped
  int dataBits = 8;         // 5..8
  Parity parity = Parity::None;
  int stopHalfBits = 2;     // 2 = one stop bit, 3 = one and a half, 4 = two

  bool running() const { return bitPs != 0; }
  int parityBits() const { return parity == Parity::None ? 0 : 1; }
  // Start, data, parity and the first stop bit: what a receiver samples.
  int sampledBits() const { return 1 + dataBits + parityBits() + 1; }
  int frameHalfBits() const { return 2 * (1 + dataBits + parityBits()) + stopHalfBits; }
  Nanos halfBits(std::uint64_t n) const { return static_cast<Nanos>((n * bitPs + 1000) / 2000); }
  Nanos charTime() const { return halfBits(static_cast<std::uint64_t>(frameHalfBits())); }
  bool operator==(const LineFormat&) const = default;

  // The chip's view: LCR word length, stop and parity bits, the divisor latch and
  // MCR's divide-by-4 prescaler.
  static LineFormat fromRegisters(std::uint8_t lcr, std::uint16_t divisor, bool prescaler);
  // A peer's view: any bit rate, e.g. 9600 8E1 = fromBaud(9600, 8, Parity::Even, 2).
  static LineFormat fromBaud(double baud, int dataBits, Parity parity, int stopHalfBits);
  double baud() const { return bitPs ? 1e12 / static_cast<double>(bitPs) : 0.0; }
  std::string describe() const;  // "9600 8N1"
};

// A piece of a line's plan. Without bits, the line holds `after` from `start` on.
// With bits, bit i (LSB first) lasts from start + i·bit for one bit, then the line
// holds `after`.
struct Segment {
  Nanos start = 0;
  std::uint64_t bitPs = 0;
  std::uint16_t bits = 0;
  std::uint8_t count = 0;
  bool after = true;

  Nanos bitStart(int i) const { return start + static_cast<Nanos>((static_cast<std::uint64_t>(i) * bitPs + 500) / 1000); }
  Nanos end() const { return bitStart(count); }
};

// The parity bit that goes with `data` (already cut to the word length).
inline bool parityBit(Parity p, std::uint8_t data) {
  const bool odd = std::popcount(data) & 1;
  switch (p) {
    case Parity::Odd: return !odd;
    case Parity::Even: return odd;
    case Parity::Mark: return true;
    case Parity::Space: return false;
    case Parity::None: break;
  }
  return false;
}

// The frame a transmitter puts on the wire for one character: start bit, data LSB
// first, parity, first stop bit. Further stop bits are idle line (mark).
inline Segment encodeFrame(Nanos start, const LineFormat& fmt, std::uint8_t data) {
  const std::uint8_t masked = data & static_cast<std::uint8_t>((1u << fmt.dataBits) - 1);
  unsigned bits = (unsigned{masked} << 1) | 1u << (fmt.sampledBits() - 1);  // bit 0: start bit (space)
  if (fmt.parity != Parity::None) bits |= unsigned{parityBit(fmt.parity, masked)} << (1 + fmt.dataBits);
  return Segment{start, fmt.bitPs, static_cast<std::uint16_t>(bits), static_cast<std::uint8_t>(fmt.sampledBits()), true};
}

// encodeFrame for a transmitter that keeps an encoder for its format: what
// the format makes of each of the 256 bytes (the frame's bits, count and
// after level, as they lie in a Segment) is worked out once, so that a
// character is encoded with one look-up. Inline: a transmitter encodes every
// character it sends.
class FrameEncoder {
 public:
  FrameEncoder() : FrameEncoder(LineFormat{}) {}
  explicit FrameEncoder(const LineFormat& fmt) : bitPs_(fmt.bitPs) {
    for (unsigned b = 0; b < frames_.size(); ++b) {
      const Segment s = encodeFrame(0, fmt, static_cast<std::uint8_t>(b));
      std::memcpy(&frames_[b], reinterpret_cast<const char*>(&s) + kFrameAt, sizeof frames_[b]);
    }
  }

  Segment encode(Nanos start, std::uint8_t data) const {
    Segment s{start, bitPs_, 0, 0, true};
    std::memcpy(reinterpret_cast<char*>(&s) + kFrameAt, &frames_[data], sizeof frames_[data]);
    return s;
  }

 private:
  // bits, count and after lie together from here on.
  static constexpr std::size_t kFrameAt = offsetof(Segment, bits);
  static_assert(offsetof(Segment, count) == kFrameAt + 2 && offsetof(Segment, after) == kFrameAt + 3);
  std::uint64_t bitPs_;
  std::array<std::uint32_t, 256> frames_;
};

// A line's segments in time order. Segments leave at the front as time passes and
// arrive at the back a character at a time, so the storage is an array whose
// consumed front is reclaimed when the back reaches its end, never a node per
// segment. The segments are buf_[head_, end_); there is always room for one.
class SegmentQueue {
 public:
  std::size_t size() const { return end_ - head_; }
  const Segment& operator[](std::size_t i) const { return buf_[head_ + i]; }
  Segment& back() { return buf_[end_ - 1]; }
  const Segment& back() const { return buf_[end_ - 1]; }
  const Segment* begin() const { return buf_.get() + head_; }
  const Segment* end() const { return buf_.get() + end_; }
  void push_back(const Segment& s) {
    if (end_ == room_) [[unlikely]]
      makeRoom();
    buf_[end_++] = s;
  }
  // push_back when not full().
  void append(const Segment& s) { buf_[end_++] = s; }
  // Segments leave the back while they start at or after t, all but the first.
  void dropFrom(Nanos t) {
    while (end_ - head_ > 1 && buf_[end_ - 1].start >= t) --end_;
  }
  // Segments leave the front while the next one starts at or before t: the
  // one that holds at t stays first. Mostly none or a few leave; a plan
  // pruned after many writes is searched.
  void dropBefore(Nanos t);
  bool full() const { return end_ == room_; }
  // The queue holds s alone.
  void reset(const Segment& s) {
    buf_[0] = s;
    head_ = 0;
    end_ = 1;
  }

 private:
  void makeRoom();
  // A receiver's line fills its storage between two reads of the plan by
  // about one frame per character, and a full plan is pruned and compacted
  // the long way (Waveform::replace): room for a few hundred frames makes
  // that rare (6 KiB per line).
  static constexpr std::size_t kMinRoom = 256;

  std::unique_ptr<Segment[]> buf_ = std::make_unique<Segment[]>(1);  // room for room_ segments
  std::size_t room_ = 1;
  std::size_t head_ = 0;
  std::size_t end_ = 0;
};

class FrameReceiver;

// One line's level over time (true = mark / asserted). Writes are made at the
// current time and replace whatever was planned from then on; history is kept only
// as far back as a reader or a trace needs it.
//
// A line with readers (a receiver's input) is mostly written the next frame
// after everything planned, and mostly not read before the next such write:
// the receiver takes the frame from the write itself. Such a write appends
// the frame and only notes how far the plan may be pruned; the pruning waits
// until anything reads the line (every reader settles the plan first), a
// write of another kind comes, or the plan's storage is full. Pruning is
// idempotent and each write's limit lies before every later frame, so the
// pruning of many writes at once is that of the furthest limit: readers see
// exactly the plan that pruning at every write would have left.
class Waveform {
 public:
  using Listener = std::function<void(const Segment&)>;

  explicit Waveform(bool initial = true);
  Waveform(const Waveform&) = delete;
  Waveform& operator=(const Waveform&) = delete;

  bool levelAt(Nanos t) const;
  // levelAt for n ascending times at once (a receiver sampling a frame): one
  // search for the first, then a walk along the plan and the bits.
  void levelsAt(const Nanos* t, int n, bool* level) const;
  // The frame segment that starts exactly at `start` with bits of `bitPs`, when
  // nothing written later replaces it up to `until`; else nullptr. A receiver
  // with that bit time sampling from `start` finds the middle of its bit k in
  // bit k of the frame (bits are at least 2 ns long, so the rounding of bit
  // starts and of half bits cannot move a middle across an edge) and the
  // frame's `after` level behind the frame: its samples are the frame's bits.
  const Segment* frameAt(Nanos start, std::uint64_t bitPs, Nanos until) const;
  // Whether nothing is planned after s (a segment of this line).
  bool isLast(const Segment& s) const { return &s == &settled().back(); }
  // The segment of the last write (every write ends the plan with its own).
  const Segment& lastWrite() const { return plan_.back(); }
  // The level the line settles at once the frame in progress at t (if any) ends.
  bool steadyLevel(Nanos t) const;
  // Earliest time >= from at which the line is at `level`.
  std::optional<Nanos> find(Nanos from, bool level) const;

  void set(Nanos at, bool level) { write(Segment{at, 0, 0, 0, level}); }
  // Every character passes through here twice (the transmitter's pin, then
  // the receiver's line behind a cable that lets it pass as it is), so the
  // receiver's look at the write (FrameReceiver::lineWritten and the frame it
  // plans) is inlined into it rather than reached by a jump.
  [[gnu::flatten]] void write(const Segment& s);
  // Who hears of each write once the plan has taken it: one listener at a
  // time, which replaces the one before. It is a procedure (setListener),
  // the receiver attached to the line (FrameReceiver::attach), or another
  // line that takes every write unchanged (forwardTo: a cable's data link
  // while nothing on it alters what passes). The last two are plain pointers
  // because every character written passes through them.
  void setListener(Listener l) {
    clearListener();
    listener_ = std::move(l);
  }
  void forwardTo(Waveform* line) {
    clearListener();
    forward_ = line;
  }
  bool hasListener() const { return forward_ || receiver_ || listener_; }
  // How much of the line's plan and history is held.
  std::size_t segments() const { return settled().size(); }

  // The reader no longer needs levels before `t`.
  void setReaderFloor(Nanos t) { readerFloor_ = t; }
  void clearReaderFloor() { readerFloor_ = kNever; }
  // A trace keeps everything from `since` on until it releases. (Each write
  // notes its own pruning limit as it comes, so neither these nor the
  // reader's floor need the plan settled.)
  void retain(Nanos since) { retains_.insert(since); }
  void release(Nanos since);

  // Level changes within [from, to]: first the level at `from`, then every change.
  void edges(Nanos from, Nanos to, const std::function<void(Nanos, bool)>& fn) const;

 private:
  friend class FrameReceiver;
  static constexpr Nanos kNever = ~Nanos{0};
  void setReceiver(FrameReceiver* r) {
    clearListener();
    receiver_ = r;
  }
  void clearListener() {
    forward_ = nullptr;
    receiver_ = nullptr;
    listener_ = nullptr;
  }
  std::size_t indexAt(Nanos t) const;
  const Segment* covering(Nanos t) const;
  // How far a write at `upTo` prunes the plan: it keeps the segment that
  // holds then and what follows, unless the reader's floor or a trace's
  // window needs more.
  Nanos keepFrom(Nanos upTo) const {
    Nanos keep = upTo < readerFloor_ ? upTo : readerFloor_;
    if (!retains_.empty() && *retains_.begin() < keep) keep = *retains_.begin();
    return keep;
  }
  // write() for the writes that replace part of the plan, or find its
  // storage full.
  [[gnu::noinline]] void replace(const Segment& s);
  void notify(const Segment& s);
  // The plan with the pruning due so far done: what every reader looks at.
  const SegmentQueue& settled() const {
    if (pruneTo_ != 0) [[unlikely]]
      prune();
    return plan_;
  }
  void prune() const;

  // Mutable because readers settle the plan; pruneTo_ is the furthest limit
  // of the writes since it was last pruned, 0 for none (pruning at 0 drops
  // nothing: no segment but the first can start there).
  mutable SegmentQueue plan_;
  mutable Nanos pruneTo_ = 0;
  Waveform* forward_ = nullptr;
  FrameReceiver* receiver_ = nullptr;
  Listener listener_;
  Nanos readerFloor_ = kNever;
  std::multiset<Nanos> retains_;
};

// A character as a receiver assembled it.
struct RxChar {
  std::uint8_t data = 0;
  bool parityError = false;
  bool framingError = false;
  bool breakCondition = false;
  Nanos at = 0;  // time of the stop-bit sample
  // Asked of every character received: the three flags as one word.
  bool error() const {
    static_assert(offsetof(RxChar, parityError) == 1 && offsetof(RxChar, framingError) == 2 &&
                  offsetof(RxChar, breakCondition) == 3);
    std::uint32_t w;
    std::memcpy(&w, this, sizeof w);
    return (std::endian::native == std::endian::little ? w >> 8 : w & 0xFFFFFF) != 0;
  }
};

// A UART receiver: hunts for a start bit on its input line, samples the middle of
// each bit with its own format, and delivers the character at the middle of the stop
// bit. One scheduler event per character. A sender with another rate or frame format
// thus produces framing and parity errors and wrong data, as on a real wire.
class FrameReceiver {
 public:
  using FormatFn = std::function<LineFormat()>;
  // What the receiver calls with each character, and (deferDelivery) at each
  // character planned. An owner whose procedures run at every character (a
  // UART channel) gives plain functions with their context (see Callback).
  using Deliver = Callback<void(const RxChar& c)>;
  using Planned = Callback<void()>;

  FrameReceiver(Scheduler& sched, FormatFn format, Deliver deliver);
  // For an owner that keeps its format at hand: the receiver reads *format
  // when it asks for the format (at every frame) after the owner said it was
  // assigned (formatAssigned), and otherwise uses what it read last, with
  // what follows from it worked out already.
  FrameReceiver(Scheduler& sched, const LineFormat* format, Deliver deliver);
  ~FrameReceiver();
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;

  // Listen to `line` (nullptr: none) from now on.
  void attach(Waveform* line);
  // The format or the baud generator changed; a character in progress keeps the
  // format it started with.
  void formatChanged();
  // The owner's *format was assigned (whether or not it changed), to be read
  // at the next frame; the receiver does nothing else about it (that is
  // formatChanged()).
  void formatAssigned() {
    formatRead_ = false;
    takeBitPs_ = 0;
  }
  void stop();

  // Deferred delivery, for an owner that looks at what it received only at
  // moments of its own (a UART channel: its register accesses and its events).
  // A frame written while the receiver waits for the next start bit, at the
  // receiver's bit time and with exactly the bits it samples, decodes to a
  // known character at once. That character is "planned": it counts as
  // received at its stop-bit sample, but it is delivered only when the owner
  // calls takeDue() at or after that time, or by the stop-bit event if the
  // owner asks for one with armPlanned(true) (when taking it changes something
  // that cannot wait, such as the interrupt). `planned` tells the owner of each
  // new plan; an empty one turns planning off. A write to the line before the
  // stop-bit sample turns a planned character back into one that is sampled
  // at its time, as any other.
  void deferDelivery(Planned planned) {
    planned_ = std::move(planned);
    formatRead_ = false;  // takeBitPs_ depends on it
    takeBitPs_ = 0;
  }
  bool planned() const { return planDue_ != kNoPlan; }
  const RxChar& plannedChar() const { return plannedChar_; }
  // Whether the stop-bit event is armed (for a planned character, whether
  // armPlanned(true) holds).
  bool stopSampleArmed() const { return stopSample_.pending(); }
  void armPlanned(bool on) {
    if (on && !stopSample_.pending())
      stopSample_.start(plannedChar_.at);
    else if (!on && stopSample_.pending())
      stopSample_.cancel();
  }
  // Whether the character being delivered is a planned one (its owner may
  // check what taking it late changed). Kept by debug builds only, for such
  // checks; always false with NDEBUG.
  bool deliveringPlanned() const { return inPlannedDelivery_; }
  // Whether a planned character is due by t: planDue_ is its stop-bit
  // sample, and the end of time (which the clock never reaches) without a
  // plan.
  bool dueBy(Nanos t) const { return planDue_ <= t; }
  // The owner's events and out-of-line register accesses take a character
  // that is due here, inline: the receive time-out's event, for one, finds
  // one due nearly every time it runs.
  void takeDue() {
    if (dueBy(sched_.now())) [[unlikely]]
      deliverPlannedInPlace();
  }

 private:
  friend class Waveform;
  void lineWritten(const Segment& s);
  [[gnu::noinline]] void lineWrittenWithPlan(const Segment& s);
  [[gnu::always_inline]] void frameWritten(const Segment& s);
  [[gnu::noinline]] void otherFrameWritten(const Segment& s);
  void lineChanged();
  void hunt();
  void decode();
  RxChar dataOf(unsigned sampled, Nanos tStop) const;
  RxChar decodeBits(unsigned sampled, Nanos tStop) const;
  void deliverPlanned();
  // The same, inlined where a write finds the character before due (about
  // every second character) and in takeDue.
  [[gnu::always_inline]] void deliverPlannedInPlace();
  // fmt_ becomes the owner's format now.
  void readFormat() {
    if (formatOf_) {
      assert(!formatRead_ || fmt_ == *formatOf_);  // the owner tells of every assignment
      if (formatRead_) [[likely]]
        return;
      formatRead_ = true;
      adopt(*formatOf_);
      takeBitPs_ = planned_ && fmt_.bitPs >= 1000 ? fmt_.bitPs : 0;
    } else {
      adopt(format_());
    }
  }
  // What every character needs of the format: the bits sampled and where the
  // stop bit is sampled.
  void adopt(const LineFormat& f) {
    fmt_ = f;
    sampled_ = f.sampledBits();
    stopOffset_ = f.halfBits(2 * static_cast<std::uint64_t>(sampled_) - 1);
    dataMask_ = static_cast<std::uint8_t>((1u << f.dataBits) - 1);
    const unsigned parityAt = 1u << (f.dataBits + 1);
    switch (f.parity) {
      case Parity::None: parityMask_ = 0, parityFlip_ = false; break;
      case Parity::Even: parityMask_ = (unsigned{dataMask_} << 1) | parityAt, parityFlip_ = false; break;
      case Parity::Odd: parityMask_ = (unsigned{dataMask_} << 1) | parityAt, parityFlip_ = true; break;
      case Parity::Mark: parityMask_ = parityAt, parityFlip_ = true; break;
      case Parity::Space: parityMask_ = parityAt, parityFlip_ = false; break;
    }
    const unsigned stop = 1u << (sampled_ - 1);
    takeMask_ = 1u | stop | 0xFFu << 16 | 0xFFu << 24;
    takeKey_ = stop | static_cast<unsigned>(sampled_) << 16 | 1u << 24;
    takeIndexMask_ = (1u << (sampled_ - 2)) - 1;
    if (f.dataBits != takeCharsDataBits_ || f.parity != takeCharsParity_) fillTakeChars();
  }
  // takeChars_ for fmt_'s word length and parity.
  [[gnu::noinline]] void fillTakeChars();
  // The character of a frame the receiver takes as it is (see takeKey_),
  // stop-bit sample at tStop: dataOf, looked up.
  RxChar takenChar(const Segment& s, Nanos tStop) const {
    static_assert(offsetof(RxChar, data) == 0);
    RxChar c;
    std::memcpy(static_cast<void*>(&c), &takeChars_[(s.bits >> 1) & takeIndexMask_], sizeof takeChars_[0]);
    c.at = tStop;
    return c;
  }
  // A frame's bits, count and after level as one word (bit 0 of bits at bit 0,
  // count at bit 16, after at bit 24), for the compare that tells whether a
  // receiver can take the frame's bits as they are.
  static unsigned frameWord(const Segment& s) {
    static_assert(offsetof(Segment, count) == offsetof(Segment, bits) + 2 && offsetof(Segment, after) == offsetof(Segment, bits) + 3);
    std::uint32_t w;
    std::memcpy(&w, reinterpret_cast<const char*>(&s) + offsetof(Segment, bits), sizeof w);
    return std::endian::native == std::endian::little ? w : (unsigned{s.bits} | unsigned{s.count} << 16 | unsigned{s.after} << 24);
  }

  Scheduler& sched_;
  FormatFn format_;
  const LineFormat* formatOf_ = nullptr;  // when set, read instead of calling format_
  Deliver deliver_;
  Waveform* line_ = nullptr;
  Nanos huntFrom_ = 0;
  bool needMark_ = false;
  // The line was found at mark from huntFrom_ (needMark_ clear) to the end of
  // its plan: no start bit is pending until the next write.
  bool waiting_ = false;
  static void stopSampleDue(void* receiver);
  Scheduler::Timer stopSample_;  // the stop-bit sample of the character found
  Nanos start_ = 0;
  LineFormat fmt_;
  bool formatRead_ = false;  // fmt_ is *formatOf_ as last assigned
  int sampled_ = 0;          // fmt_.sampledBits()
  Nanos stopOffset_ = 0;     // from the start to the stop-bit sample: fmt_.halfBits(2 * sampled_ - 1)
  // What the data and parity of a frame sampled with fmt_ are: the data bits
  // above the start bit, and a parity error where the bits under
  // parityMask_ have an odd count of marks, flipped by parityFlip_ (the
  // parity bit and the data for odd and even parity, the parity bit alone for
  // mark and space; none without parity).
  std::uint8_t dataMask_ = 0xFF;
  bool parityFlip_ = false;
  unsigned parityMask_ = 0;
  // A frame written at takeBitPs_ whose frameWord under takeMask_ is
  // takeKey_ (a start bit at space, sampled_ bits, the stop bit at mark and
  // mark behind it) is one whose bits the receiver takes as they are, when it
  // waits for the next start bit: the frames lineWritten plans. takeBitPs_ is
  // fmt_.bitPs while fmt_ is the owner's format as last assigned and the
  // receiver plans characters, else 0 (no frame matches).
  std::uint64_t takeBitPs_ = 0;
  unsigned takeMask_ = 0;
  unsigned takeKey_ = 0;
  // What dataOf makes of such a frame, by its bits between the start and the
  // stop bit (takeIndexMask_ keeps them): the first four bytes of its RxChar
  // (data, parity error, and neither a framing error nor a break). Worked
  // out once for a word length and parity, since nearly every character
  // received is one of these; made again only for another of either.
  std::array<std::uint32_t, 512> takeChars_{};
  unsigned takeIndexMask_ = 0;
  int takeCharsDataBits_ = 0;  // none yet
  Parity takeCharsParity_ = Parity::None;
  Planned planned_;  // empty: characters are not planned
  bool inPlannedDelivery_ = false;
  // With a plan, the character starting at start_ is plannedChar_ and
  // planDue_ its stop-bit sample (plannedChar_.at): one compare tells
  // takeDue, which runs at every look at the owner, whether it is due.
  static constexpr Nanos kNoPlan = ~Nanos{0};
  Nanos planDue_ = kNoPlan;
  RxChar plannedChar_;
};

// A planned character reaches its stop-bit sample: the line stayed as written,
// so the receiver ends the character as decode() would for a quiet line.
inline void FrameReceiver::deliverPlannedInPlace() {
  planDue_ = kNoPlan;
  stopSample_.cancel();
  needMark_ = false;
  huntFrom_ = plannedChar_.at;
  line_->setReaderFloor(huntFrom_);
  waiting_ = true;
#ifndef NDEBUG
  inPlannedDelivery_ = true;  // for the owner's checks (deliveringPlanned)
#endif
  deliver_(plannedChar_);
#ifndef NDEBUG
  inPlannedDelivery_ = false;
#endif
}

}  // namespace qx::sim
