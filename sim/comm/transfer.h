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

 private:
  std::uint64_t seed_;
  std::array<std::uint8_t, 256> map_{};  // raw byte -> allowed byte
};

struct StreamSpec {
  std::uint64_t bytes = 0;
  std::uint64_t seed = 1;
  Alphabet alphabet;
  std::uint32_t writeChunk = 4096;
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
  std::uint64_t verified = 0;
  std::uint64_t mismatches = 0;
  std::int64_t firstMismatch = -1;
  std::uint64_t readFailures = 0;  // reads refused with an error pending
  DWORD errors = 0;                // CE_ bits collected on the receiving port
  Nanos started = 0, finished = 0;
};

class Stream {
 public:
  Stream(std::string label, CommPort& from, CommPort& to, StreamSpec plan);
  const std::string& label() const { return label_; }
  const StreamSpec& plan() const { return spec_; }
  const StreamStats& stats() const { return stats_; }
  CommPort& from() { return from_; }
  CommPort& to() { return to_; }
  bool done() const { return stats_.read >= spec_.bytes; }

  // Moves what the flags allow; returns whether it did anything.
  bool pump(win9x::Platform& platform);
  void start(win9x::Platform& platform);

  // Raised by notifications and the slow reader's tick.
  bool writeDue = true, readDue = true;

 private:
  void scheduleTick(win9x::Platform& platform);

  std::string label_;
  CommPort& from_;
  CommPort& to_;
  StreamSpec spec_;
  Sequence seq_;
  StreamStats stats_;
  std::vector<std::uint8_t> scratch_;
  std::uint64_t budget_ = 0;  // slow reader: bytes it may still take this tick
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
