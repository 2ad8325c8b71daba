// Byte streams between comm ports, verified byte for byte.
//
// A Stream writes a seeded pseudo-random byte sequence into one port and reads
// it back from another, comparing every byte with the sequence. Writers fill
// the transmit queue when the driver signals room (CN_TRANSMIT); readers take
// data when the driver signals it (CN_RECEIVE) or, for a slow reader, on their
// own schedule. Notifications only raise flags: the port functions are called
// from the run loop, never from the driver's notification (interrupt) context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <array>
#include <string>
#include <vector>

#include "sim/comm/comm_port.h"

namespace qx::sim::comm {

// splitmix64: a good, cheap, seekable mixer; sequences and the soak's draws use it.
std::uint64_t Mix(std::uint64_t z);

// Which bytes a stream may carry: a data mask for short words and the bytes
// the line reserves (flow-control characters).
struct Alphabet {
  std::uint8_t mask = 0xFF;
  std::vector<std::uint8_t> reserved;
};

// The deterministic byte sequence of a stream.
class Sequence {
 public:
  Sequence(std::uint64_t seed, Alphabet alphabet);
  std::uint8_t at(std::uint64_t index) const;
  // at(from + i) for i < n into out: one mix per eight positions.
  void fill(std::uint64_t from, std::uint8_t* out, std::size_t n) const;

 private:
  std::uint64_t seed_;
  std::array<std::uint8_t, 256> map_{};  // raw byte -> allowed byte
  bool identity_ = false;                // every byte allowed: map_ changes nothing
};

// Lines up what a receiver got with the sequence that was sent and says, for
// every position of the sequence, whether it arrived intact, arrived changed,
// never arrived, or was thrown away because the test asked for it (a purge).
// Each position is the byte's sequence number: the receiver needs no framing
// to tell a gap from a changed byte, because after a difference it looks for
// the place in the sequence where the following bytes fit again.
class Verifier {
 public:
  // Bytes a decision after a difference rests on: the following bytes must
  // fit this far (fewer only at the end of the stream).
  static constexpr std::size_t kConfirm = 16;
  // How far ahead a gap is looked for outside a purge window, and how many
  // stray bytes a receiver may have got in between sent ones.
  static constexpr std::uint64_t kMaxGap = 1 << 16;
  static constexpr std::size_t kMaxStray = 8;
  // Bytes to have after a difference before deciding: room for a short run
  // between two purged stretches and a confirmation after it.
  static constexpr std::size_t kDecide = 2 * kConfirm + kMaxStray;

  Verifier(const Sequence& seq, std::uint64_t total) : seq_(seq), total_(total) {}
  // Positions [from, to) may be missing because a purge threw them away:
  // missing there counts as discarded, not lost; at most `budget` of them when
  // it is known only how many the purge took, not which (a receive queue that
  // holds bytes from both sides of an earlier gap).
  void allowDiscard(std::uint64_t from, std::uint64_t to, std::uint64_t budget = ~std::uint64_t{0});
  void feed(const std::uint8_t* data, std::size_t n);
  // Nothing more will arrive: decide what is still open. Positions from
  // `written` on were never sent and are unsent. Of the written ones still
  // owed, with `cut` (the run was stopped while they could still be on their
  // way) those behind the last byte received are in flight; otherwise whatever
  // is owed is lost (or discarded inside a purge window).
  void finish(std::uint64_t written = ~std::uint64_t{0}, bool cut = false);

  std::uint64_t total() const { return total_; }
  // The position the next byte is expected at, and that plus the received
  // bytes not yet decided.
  std::uint64_t position() const { return next_; }
  std::uint64_t horizon() const { return next_ + (buf_.size() - head_); }
  bool complete() const { return next_ >= total_ && head_ == buf_.size(); }

  std::uint64_t matched = 0;    // arrived intact, in order
  std::uint64_t corrupted = 0;  // received bytes that were wrong or stray
  std::uint64_t lost = 0;       // sent, never arrived, not asked for
  std::uint64_t discarded = 0;  // missing inside a purge window
  std::uint64_t inFlight = 0;   // written, not arrived when the run was cut
  std::uint64_t unsent = 0;     // never written
  std::int64_t firstFault = -1;  // the position of the first corrupted or lost byte

 private:
  void align(bool final);
  bool fits(std::size_t at, std::uint64_t pos, bool final) const;
  bool inWindow(std::uint64_t pos) const;
  std::uint64_t windowGap(bool final) const;
  bool windowRunBetweenGaps(bool final);
  void missing(std::uint64_t from, std::uint64_t to);
  void fault(std::uint64_t pos) {
    if (firstFault < 0) firstFault = static_cast<std::int64_t>(pos);
  }

  const Sequence& seq_;
  std::uint64_t total_;
  std::uint64_t next_ = 0;
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
  struct Window {
    std::uint64_t from, to, budget;
  };
  std::vector<Window> windows_;
};

struct StreamSpec {
  std::uint64_t bytes = 0;
  std::uint64_t seed = 1;
  Alphabet alphabet;
  std::uint32_t writeChunk = 4096;
  // Nonzero: each write (a message) has a seeded random size between this and
  // writeChunk.
  std::uint32_t writeChunkMin = 0;
  // 0: the reader keeps up (reads whenever notified). Otherwise it reads at most
  // readChunk bytes every readIntervalMs.
  std::uint32_t readIntervalMs = 0;
  std::uint32_t readChunk = 4096;
  // CN_RECEIVE threshold on the receiving port; 0 = a quarter of its queue.
  std::uint32_t readThreshold = 0;
};

struct StreamStats {
  std::uint64_t written = 0;
  std::uint64_t read = 0;
  std::uint64_t verified = 0;    // arrived intact
  std::uint64_t mismatches = 0;  // received wrong (corrupted or stray)
  std::uint64_t lost = 0;        // never arrived
  std::uint64_t discarded = 0;   // thrown away by a purge the test asked for
  std::uint64_t inFlight = 0;    // on the way when the time limit stopped the run
  std::uint64_t unsent = 0;      // never written (the run ended first)
  std::int64_t firstMismatch = -1;
  Nanos firstMismatchAt = 0;       // when the verifier first saw a fault
  std::uint64_t readFailures = 0;  // reads refused with an error pending
  DWORD errors = 0;                // CE_ bits collected on the receiving port
  std::array<std::uint64_t, 16> errorCounts{};  // per CE_ bit: how often a read found it
  Nanos started = 0, finished = 0;
};

// Counts each CE_ bit of `ce` once into `counts` (index = bit number).
void CountErrors(std::array<std::uint64_t, 16>& counts, DWORD ce);

class Stream {
 public:
  Stream(std::string label, CommPort& from, CommPort& to, StreamSpec plan);
  const std::string& label() const { return label_; }
  const StreamSpec& plan() const { return spec_; }
  const StreamStats& stats() const { return stats_; }
  CommPort& from() { return from_; }
  CommPort& to() { return to_; }
  // Every position of the sequence is accounted for.
  bool done() const { return verifier_.complete(); }
  Verifier& verifier() { return verifier_; }
  // The test throws away what the sender's transmit queue holds (purge-tx) or
  // what the receiver's receive queue holds (purge-rx); the verifier is told
  // which positions that may take.
  void purgeSent();
  // `arrivedDuring`, when given, counts the characters the receiving UART took
  // off the wire since the call began: under interrupt load the purge takes
  // hold only after the interrupt handling that its call lets in, and
  // everything that arrived meanwhile is in the queue it empties.
  void purgeReceived(const std::function<std::uint64_t()>& arrivedDuring = {});
  // Nothing more will arrive: what was written and is owed is lost, or, with
  // `cut` (the time limit stopped the run), what follows the last byte
  // received is in flight. What was never written is unsent.
  void finish(bool cut = false);

  // Moves what the flags allow; returns whether it did anything.
  bool pump(win9x::Platform& platform);
  void start(win9x::Platform& platform);

  // Raised by notifications and the slow reader's tick.
  bool writeDue = true, readDue = true;
  // While set, the writer offers nothing.
  bool writerHeld = false;

 private:
  void scheduleTick(win9x::Platform& platform);
  void sync();
  // The n sequence bytes from the next one to write on.
  const std::uint8_t* offer(std::uint32_t n);
  std::uint32_t nextMessage();

  std::string label_;
  CommPort& from_;
  CommPort& to_;
  StreamSpec spec_;
  Sequence seq_;
  Verifier verifier_;
  StreamStats stats_;
  std::vector<std::uint8_t> scratch_;
  // The sequence from position outFrom_ on, outLength_ bytes of it: what the
  // writer offered last and the driver did not take is offered again, so only
  // the rest is generated.
  std::vector<std::uint8_t> out_;
  std::uint64_t outFrom_ = 0;
  std::size_t outLength_ = 0;
  std::uint64_t budget_ = 0;  // slow reader: bytes it may still take this tick
  std::uint64_t messages_ = 0;
  std::uint32_t messageLeft_ = 0;  // bytes of the current message still to write
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // the slow reader's tick checks it
};

// Runs streams together until all are done, the virtual time limit passes, or
// nothing has moved for `stallMs` after every writer has finished (data was
// lost) or for five times that while writers still wait (the line is stuck). `progress` is called about every `progressEveryMs` of virtual time;
// `onStep` runs in the loop's ordinary context (where port functions may be
// called) after every machine step.
struct RunOptions {
  Nanos limit = 600 * kSecond;
  std::function<void()> progress;
  std::uint32_t progressEveryMs = 250;
  std::function<void()> onStep;
  std::uint32_t stallMs = 2000;
};
struct RunResult {
  bool completed = false;  // every stream read all its bytes
  bool stalled = false;    // stopped because nothing more arrived
  Nanos elapsed = 0;
};
RunResult runStreams(win9x::Platform& platform, std::vector<std::unique_ptr<Stream>>& streams, const RunOptions& options);

}  // namespace qx::sim::comm
