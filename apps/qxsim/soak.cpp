#include "soak.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "runner.h"
#include "sim/comm/transfer.h"

namespace qxsim {

using namespace qx::sim;
using comm::CommPort;
using comm::Mix;
using comm::Stream;

namespace {

// dwCommError bits by bit number.
const char* kErrorNames[16] = {"CE_RXOVER", "CE_OVERRUN", "CE_RXPARITY", "CE_FRAME", "CE_BREAK", "CE_CTSTO",
                               "CE_DSRTO",  "CE_RLSDTO",  "CE_TXFULL",   "CE_BIT9",  "CE_BIT10", "CE_BIT11",
                               "CE_BIT12",  "CE_BIT13",   "CE_BIT14",    "CE_BIT15"};

// An escape that holds something back for a while, then lets it go.
struct Hold {
  enum Kind { Xoff, Rts, Dtr } kind;
  int dir;              // the direction whose traffic triggers it
  // Compared with the bytes written in direction dir, so 0 starts the hold on the first traffic
  // step unless that stream is already done.
  std::uint64_t at;     // written position that starts it
  Nanos length;
  CommPort* port;       // the port it acts on
  bool started = false, released = false;
  // Set when the hold starts. It is the earliest moment of release, as a full receive queue can
  // make the hold last longer.
  Nanos releaseAt = 0;
};

struct Purge {
  bool tx;           // the sender's transmit queue, else the receiver's receive queue
  int dir;
  std::uint64_t at;  // written (tx) or received (rx) position that triggers it
  bool done = false;
};

// One null-modem pair going through its segments.
class Pair {
 public:
  // The odd byte of a quota goes to the direction from a to b: a quota of 7 gives 4 bytes to
  // direction 0 and 3 to direction 1. The platform, settings, report and ports are kept by
  // reference or pointer and must outlive the pair.
  Pair(win9x::Platform& platform, const SoakSpec& soak, std::uint64_t seed, int index, CommPort& a, CommPort& b,
       std::uint64_t quota, SoakReport& report, std::function<void(const std::string&)> finding,
       std::function<std::uint64_t(const std::string&)> wireReceived)
      : finding_(std::move(finding)), wireReceived_(std::move(wireReceived)), platform_(platform), spec_(soak), seed_(seed), index_(index), rng_(Mix(seed ^ (0x5A5Aull << 32) ^ index)),
        report_(report) {
    ports_[0] = &a, ports_[1] = &b;
    remaining_[0] = quota - quota / 2;
    remaining_[1] = quota / 2;
    name_ = a.name() + "-" + b.name();
    // Notifications only raise flags; the loop does the work.
    for (int end = 0; end < 2; ++end) {
      // The null checks matter because streams exist only from configure() to the end of quiet().
      // A notification during a break finds none and is ignored.
      ports_[end]->onNotify = [this, end](DWORD code, DWORD) {
        // Port `end` sends direction `end` and receives the other one.
        if (code == CN_TRANSMIT && streams_[end]) streams_[end]->writeDue = true;
        if (code == CN_RECEIVE && streams_[1 - end]) streams_[1 - end]->readDue = true;
      };
    }
  }
  // The handlers capture this, and the ports live on after the pair, so a later notification would
  // otherwise call into a destroyed object.
  ~Pair() {
    for (auto* p : ports_) p->onNotify = nullptr;
  }

  const std::string& name() const { return name_; }
  const SoakTotals& totals() const { return totals_; }
  bool finished() const { return phase_ == Phase::Done; }
  // Bytes the current segment has delivered so far, for the progress line.
  std::uint64_t inFlightDelivered() const {
    // The totals take in a stream's count in quiet(), which then destroys the stream, so adding
    // this number to them counts no byte twice.
    std::uint64_t n = 0;
    for (auto& s : streams_)
      if (s) n += s->stats().verified;
    return n;
  }

  // Keeping-up readers look now and then, so the tail below the threshold arrives.
  void poll() {
    // Readers with an interval are left alone, since waking them here would make them faster than
    // the speed drawn for them.
    for (auto& s : streams_)
      if (s && !s->plan().readIntervalMs) s->readDue = true;
  }

  // Does the work of one phase per call and may be called at any rate, as the waiting phases
  // compare the clock with until_ and do nothing before it.
  void step() {
    switch (phase_) {
      case Phase::Configure: configure(); break;
      case Phase::Traffic: traffic(); break;
      case Phase::Quiet:
        if (now() >= until_) quiet();
        break;
      case Phase::BreakOn:
        if (now() >= until_) {
          ports_[breakEnd_]->escapeCommFunction(comm::CLRBREAK);
          // Leaves time for the end of the break to reach the receiver before its errors are read.
          // At 9600 baud with ten-bit characters this is 10 + 20.8 = 30.8 ms.
          wakeAt(until_ = now() + 10 * kMilli + 20 * charTime());
          phase_ = Phase::BreakOff;
        }
        break;
      case Phase::BreakOff:
        if (now() >= until_) afterBreak();
        break;
      case Phase::Done: break;
    }
  }

 private:
  enum class Phase { Configure, Traffic, Quiet, BreakOn, BreakOff, Done };

  Nanos now() const { return platform_.now(); }
  void wakeAt(Nanos t) { platform_.wakeAt(t); }
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  bool chance(double p) { return p > 0 && uniform(0, 1) < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng_)];
  }
  Nanos charTime() const { return static_cast<Nanos>(BitsPerChar(settings_) * 1e9 / settings_.baud); }
  // Runs a port function call and keeps the longest one.
  template <class F>
  void timed(F&& f) {
    const Nanos begin = now();
    f();
    totals_.longestCall = std::max(totals_.longestCall, now() - begin);
  }

  // Records a failure without stopping the pair. Callers decide whether to go on, and the text
  // carries log_ so that the segment's actions can be followed from the message alone.
  void fail(std::string what) {
    report_.failures.push_back(fmt::format("{} segment {}: {} [{}]", name_, totals_.segments, what, log_));
    if (finding_) finding_(report_.failures.back());
  }
  // What the segment did, for a finding to say.
  template <class... A>
  void note(fmt::format_string<A...> f, A&&... a) {
    // Times count from the start of the segment, which is why configure() sets segmentStart_
    // before its first note.
    log_ += fmt::format("{}t={:.3f}ms ", log_.empty() ? "" : "; ", (now() - segmentStart_) / 1e6);
    log_ += fmt::format(f, std::forward<A>(a)...);
  }

  void configure() {
    // Both directions must be used up. If only one is, the segment still runs, with an empty
    // stream on that side.
    if (remaining_[0] == 0 && remaining_[1] == 0) {
      phase_ = Phase::Done;
      return;
    }
    PortSpec p;
    p.baud = pick(spec_.bauds);
    ParseFormat(pick(spec_.formats), p);
    p.flow = pick(spec_.flows);
    p.rxQueue = p.txQueue = pick(spec_.queues);
    settings_ = p;
    // The pair is quiet here: nothing is queued or on the wire.
    for (auto* port : ports_) {
      std::string why;
      // Both ends must take the same settings for the data to get through. A refusal ends this
      // pair for good, with its remaining bytes unsent, while other pairs carry on.
      if (!ApplySettings(*port, p, why)) {
        fail(why);
        phase_ = Phase::Done;
        return;
      }
    }
    ++report_.settingsUsed[fmt::format("{} {} {}", p.baud, p.formatText(), p.flowText())];
    ++totals_.segments;
    const double rate = p.baud / BitsPerChar(p);  // characters per second
    const double ms = uniform(spec_.segmentMsMin, spec_.segmentMsMax);
    purges_.clear();
    holds_.clear();
    log_.clear();
    segmentStart_ = now();
    note("queues {}", p.rxQueue);
    for (int d = 0; d < 2; ++d) {
      CommPort& from = *ports_[d];
      CommPort& to = *ports_[1 - d];
      comm::StreamSpec plan;
      // Sizes the payload by line time: 960 characters per second for 500 ms gives 480 bytes. The
      // minimum of 1 ensures that each segment makes progress, and the cap by remaining_ trims the
      // last one, to 0 if nothing is left.
      plan.bytes = std::min<std::uint64_t>(remaining_[d], std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rate * ms / 1000)));
      // Taken off when planned, not when delivered, so bytes that get lost or purged are not sent
      // again and the run still ends.
      remaining_[d] -= plan.bytes;
      // The shift by 2 leaves the low bits free for the direction: segment 3 contributes 12, and
      // the directions turn that into 12 and 13. The same run seed gives the same stream seeds.
      plan.seed = Mix(seed_ ^ (std::uint64_t(index_) << 48) ^ (totals_.segments << 2) ^ d);
      plan.alphabet = AlphabetFor(p, p);
      plan.writeChunk = spec_.messageMax;
      plan.writeChunkMin = spec_.messageMin;
      if (chance(spec_.slowReaders)) {
        const auto interval = static_cast<std::uint32_t>(uniform(5, 50));
        const double share = uniform(spec_.readerShareMin, spec_.readerShareMax);
        plan.readIntervalMs = interval;
        // The bytes per read that give the drawn share of the line speed: half of 11520 characters
        // per second every 20 ms is 115 bytes. At least 1, or a slow line with a short interval
        // would round down to a reader that takes nothing.
        plan.readChunk = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(share * rate * interval / 1000));
      }
      streams_[d] = std::make_unique<Stream>(fmt::format("{}->{}", from.name(), to.name()), from, to, plan);
      note("{} {} bytes, messages {}..{}, reader {}", streams_[d]->label(), plan.bytes, plan.writeChunkMin,
           plan.writeChunk, plan.readIntervalMs ? fmt::format("{} every {} ms", plan.readChunk, plan.readIntervalMs) : "keeps up");
      streams_[d]->start(platform_);
      // With a queue of 4096 the receive threshold is 1024 and the transmit threshold 2048. A tail
      // shorter than the receive threshold is picked up through poll().
      to.setReadThreshold(std::max<DWORD>(p.rxQueue / 4, 1));
      from.setWriteThreshold(std::max<DWORD>(p.txQueue / 2, 1));
      // An empty direction has no position at which an action could trigger. Its stream is still
      // created above, because traffic() and quiet() use both without checking.
      if (plan.bytes == 0) continue;
      auto at = [&] { return static_cast<std::uint64_t>(uniform(0, static_cast<double>(plan.bytes))); };
      auto hold = [&] { return static_cast<Nanos>(uniform(1, 50) * 1e6); };
      if (chance(spec_.purgeTx)) purges_.push_back({true, d, at()});
      if (chance(spec_.purgeRx)) purges_.push_back({false, d, at()});
      // SETXOFF stops the port it is called on, so it goes to the sender. RTS is dropped at the
      // receiver, since a null-modem cable carries it to the sender's CTS. DTR may drop at either
      // end.
      if (chance(spec_.xoff)) holds_.push_back({Hold::Xoff, d, at(), hold(), &from});
      if (chance(spec_.rts)) holds_.push_back({Hold::Rts, d, at(), hold(), &to});
      if (chance(spec_.dtr)) holds_.push_back({Hold::Dtr, d, at(), hold(), chance(0.5) ? &from : &to});
    }
    // Drawn now but sent only after the traffic, from at most one end per segment. Minus one means
    // no break.
    breakEnd_ = chance(spec_.brk) ? (chance(0.5) ? 1 : 0) : -1;
    // Restarts the stall clock, so that the preceding quiet time or break does not count against
    // the new segment.
    lastMoved_ = now();
    phase_ = Phase::Traffic;
  }

  // A hold ends only once the receiver's queue is below the point where its
  // own flow control lets go: ending it earlier would override that flow
  // control and overrun a full queue, which is the caller's fault, not the
  // driver's.
  bool mayRelease(const Hold& h) {
    if (h.kind == Hold::Dtr) return true;
    const PortData* rx = streams_[h.dir]->to().handle();
    // With a queue of 4096 the hold ends below 1024 bytes. For queues under 8 bytes the queue must
    // be empty. The queue looked at is that of the direction's receiver, even if the hold acts on
    // the sender.
    return rx->QInCount < std::max<DWORD>(settings_.rxQueue / 4, 1);
  }

  // SETXON and SETRTS override the flow control they share a flag or a line
  // with: an XOFF the sender has just received, RTS the receiver has just
  // lowered. So the check and the escape must see the same moment. The escape
  // call first lets in the interrupt service that is due, and on a busy shared
  // line one service runs as long as any channel has work: up to about 100 ms
  // with every port of both boards moving data, long enough for the receiver's
  // queue to fill from the release point past its XOFF point while this loop
  // cannot read it. With interrupts disabled nothing can change the
  // receiver's queue or flow state between the check and the escape.
  bool releaseIfSafe(Hold& h) {
    const bool wasEnabled = platform_.cpu().disable();
    const bool release = mayRelease(h);
    if (release)
      h.port->escapeCommFunction(h.kind == Hold::Xoff ? comm::SETXON : h.kind == Hold::Rts ? comm::SETRTS : comm::SETDTR);
    platform_.cpu().restore(wasEnabled);
    return release;
  }

  void traffic() {
    bool moved = false;
    for (auto& s : streams_) moved |= s->pump(platform_);
    for (auto& pg : purges_) {
      Stream& s = *streams_[pg.dir];
      if (pg.done || s.done()) continue;
      if (pg.tx && s.stats().written >= pg.at) {
        note("purge-tx {} written {} queued {}", s.from().name(), s.stats().written, s.from().handle()->QOutCount);
        timed([&] { s.purgeSent(); });
        ++totals_.purgesTx;
        pg.done = true;
      } else if (!pg.tx && s.verifier().position() >= pg.at) {
        note("purge-rx {} position {} queued {}", s.to().name(), s.verifier().position(), s.to().handle()->QInCount);
        const std::string rx = s.to().name();
        const std::uint64_t before = wireReceived_ ? wireReceived_(rx) : 0;
        timed([&] { s.purgeReceived([&] { return wireReceived_ ? wireReceived_(rx) - before : 0; }); });
        ++totals_.purgesRx;
        pg.done = true;
      }
    }
    for (auto& h : holds_) {
      if (!h.started && streams_[h.dir]->stats().written >= h.at && !streams_[h.dir]->done()) {
        h.started = true;
        h.releaseAt = now() + h.length;
        wakeAt(h.releaseAt);
        note("{} on {} at written {} received {}", h.kind == Hold::Xoff ? "setxoff" : h.kind == Hold::Rts ? "clrrts" : "clrdtr",
             h.port->name(), streams_[h.dir]->stats().written, streams_[h.dir]->verifier().position());
        timed([&] {
          switch (h.kind) {
            case Hold::Xoff: h.port->escapeCommFunction(comm::SETXOFF), ++totals_.xoffHolds; break;
            case Hold::Rts: h.port->escapeCommFunction(comm::CLRRTS), ++totals_.rtsHolds; break;
            case Hold::Dtr: h.port->escapeCommFunction(comm::CLRDTR), ++totals_.dtrDrops; break;
          }
        });
      } else if (h.started && !h.released && now() >= h.releaseAt && releaseIfSafe(h)) {
        h.released = true;
        note("release on {} at written {} received {}", h.port->name(), streams_[h.dir]->stats().written,
             streams_[h.dir]->verifier().position());
        moved = true;  // the held side may move again from here
      }
    }
    if (moved) lastMoved_ = now();
    const bool held = std::any_of(holds_.begin(), holds_.end(), [](auto& h) { return h.started && !h.released; });
    if (streams_[0]->done() && streams_[1]->done() && !held) {
      enterQuiet();
      return;
    }
    // Every byte was written and has left the queues, yet positions are still
    // open: the tail went missing (to a purge, or lost). Once nothing more can
    // be on its way, the verifier decides which.
    const bool written = std::all_of(std::begin(streams_), std::end(streams_), [](auto& s) {
      return s->stats().written >= s->plan().bytes && s->from().handle()->QOutCount == 0 &&
             s->to().handle()->QInCount == 0;
    });
    if (written && !held && now() - lastMoved_ > 20 * kMilli + 50 * charTime()) {
      enterQuiet();
      return;
    }
    // Nothing moved for long with data still to send: the line is stuck.
    const Nanos limit = 2 * kSecond + 200 * charTime();
    if (now() - lastMoved_ > limit) {
      ++totals_.stalls;
      std::string where;
      for (auto& s : streams_)
        if (!s->done())
          where += fmt::format(" {} wrote {}/{}, delivered {}, discarded {}, sender queue {}, receiver queue {};",
                               s->label(), s->stats().written, s->plan().bytes, s->stats().verified,
                               s->stats().discarded, s->from().handle()->QOutCount, s->to().handle()->QInCount);
      for (auto& h : holds_)
        if (h.started && !h.released) where += fmt::format(" hold {} on {} not released;", int(h.kind), h.port->name());
      fail(fmt::format("nothing moved for {:.1f} s at {} {} {}:{}", limit / 1e9, settings_.baud,
                       settings_.formatText(), settings_.flowText(), where));
      for (auto* port : ports_) {
        for (DWORD f : {comm::SETXON, comm::SETRTS, comm::SETDTR}) port->escapeCommFunction(f);
        port->purgeComm(comm::PURGE_TXCLEAR | comm::PURGE_RXCLEAR);
      }
      enterQuiet();
    }
  }

  // Also reached after a stall, with holds possibly still active. They are lifted here because
  // configure() discards the list and nothing would release them later.
  void enterQuiet() {
    for (auto& h : holds_)
      if (h.started && !h.released)
        h.port->escapeCommFunction(h.kind == Hold::Xoff ? comm::SETXON : h.kind == Hold::Rts ? comm::SETRTS : comm::SETDTR);
    for (auto& s : streams_)
      if (!s->done()) s->finish();
    // Long enough for anything still on the wire to arrive.
    wakeAt(until_ = now() + 2 * kMilli + 20 * charTime());
    phase_ = Phase::Quiet;
  }

  // Settles the segment: it drains the receivers, collects the pending errors, books the results
  // and only then destroys the streams, whose statistics are read by reference until that point.
  void quiet() {
    for (int d = 0; d < 2; ++d) {
      Stream& s = *streams_[d];
      CommPort& to = s.to();
      // Whatever arrives after a stream is complete was never sent.
      std::uint8_t junk[256];
      std::uint64_t stray = 0;
      while (DWORD n = to.readNow(junk)) stray += n;
      const DWORD ce = to.clearCommError();
      // A copy, so that errors still pending now are added to those the stream had already counted
      // without changing its own statistics.
      std::array<std::uint64_t, 16> counts = s.stats().errorCounts;
      comm::CountErrors(counts, ce);
      for (std::size_t i = 0; i < counts.size(); ++i) totals_.trafficErrors[i] += counts[i];
      const auto& st = s.stats();
      totals_.written += st.written;
      totals_.delivered += st.verified;
      // Stray bytes count as corrupted in the totals, while the failure text lists them
      // separately.
      totals_.corrupted += st.mismatches + stray;
      totals_.lost += st.lost;
      totals_.discarded += st.discarded;
      if (st.lost || st.mismatches || stray)
        fail(fmt::format("{} at {} {} {}: {} lost, {} corrupted, {} stray (first at position {}, t={:.3f}ms)", s.label(),
                         settings_.baud, settings_.formatText(), settings_.flowText(), st.lost, st.mismatches, stray,
                         st.firstMismatch, st.firstMismatchAt ? (st.firstMismatchAt - segmentStart_) / 1e6 : -1.0));
      auto& from = report_.ports[s.from().name()];
      auto& rx = report_.ports[to.name()];
      from.sent += st.written;
      rx.received += st.read + stray;
      rx.delivered += st.verified;
      rx.corrupted += st.mismatches + stray;
      rx.lost += st.lost;
      rx.discarded += st.discarded;
      rx.errors |= st.errors | ce;
    }
    // The streams must be gone before a break is sent. Otherwise its notifications would mark them
    // due and the break's character could be taken for payload.
    streams_[0].reset();
    streams_[1].reset();
    if (breakEnd_ < 0) {
      phase_ = Phase::Configure;
      return;
    }
    // A break of at least two characters, so the receiver sees a whole one.
    ports_[breakEnd_]->escapeCommFunction(comm::SETBREAK);
    ++totals_.breaks;
    // Two character times plus 1 to 20 ms, so at 9600 baud with ten-bit characters a break lasts
    // about 3 to 22 ms.
    breakLength_ = 2 * charTime() + static_cast<Nanos>(uniform(1, 20) * 1e6);
    wakeAt(until_ = now() + breakLength_);
    phase_ = Phase::BreakOn;
  }

  // Runs after the break has been cleared and had time to arrive. Only a missing CE_BREAK is a
  // failure; other errors are recorded and accepted.
  void afterBreak() {
    CommPort& rx = *ports_[1 - breakEnd_];
    // Read out what the break left (a NUL, perhaps a framing error); a read
    // refused for the pending error clears it, and that counts too.
    std::uint8_t junk[256];
    std::uint64_t got = 0;
    DWORD ce = 0;
    // Each refused read needs its error cleared before the next can succeed. The bound keeps a
    // port that goes on refusing from trapping the loop.
    for (int tries = 0; tries < 1000; ++tries) {
      const DWORD n = rx.readNow(junk);
      got += n;
      if (rx.readFailed()) {
        ce |= rx.clearCommError();
        continue;
      }
      if (n == 0) break;
    }
    totals_.breakChars += got;
    report_.ports[rx.name()].received += got;
    // Errors may be pending although no read was refused, so they are collected once more before
    // the verdict.
    ce |= rx.clearCommError();
    comm::CountErrors(totals_.breakErrors, ce);
    report_.ports[rx.name()].errors |= ce;
    if (ce & CE_BREAK)
      ++totals_.breaksReported;
    else
      fail(fmt::format("{} sent a break of {:.1f} ms at {}; {} did not report it (errors: {})",
                       ports_[breakEnd_]->name(), breakLength_ / 1e6, settings_.baud, rx.name(), ErrorNames(ce)));
    // Anything left over from the break would be read as the start of the next segment's stream.
    rx.purgeComm(comm::PURGE_RXCLEAR);
    phase_ = Phase::Configure;
  }

  std::function<void(const std::string&)> finding_;
  std::function<std::uint64_t(const std::string&)> wireReceived_;
  win9x::Platform& platform_;
  const SoakSpec& spec_;
  std::uint64_t seed_;
  int index_;
  std::mt19937_64 rng_;
  // Shared by all pairs of the run, so failures from different pairs stand in it in the order they
  // happened.
  SoakReport& report_;
  std::string name_;
  CommPort* ports_[2];
  // Payload not yet assigned to a segment, per direction.
  std::uint64_t remaining_[2];
  Phase phase_ = Phase::Configure;
  PortSpec settings_;
  std::unique_ptr<Stream> streams_[2];
  std::vector<Purge> purges_;
  std::vector<Hold> holds_;
  int breakEnd_ = -1;
  Nanos breakLength_ = 0;
  // until_ is the deadline of whichever waiting phase is current, and each place that sets it also
  // books a wake-up for it.
  Nanos until_ = 0, lastMoved_ = 0, segmentStart_ = 0;
  std::string log_;
  SoakTotals totals_;
};

}  // namespace

// Everything is summed except longestCall, where the maximum of both sides is kept.
void SoakTotals::add(const SoakTotals& o) {
  segments += o.segments, written += o.written, delivered += o.delivered, corrupted += o.corrupted;
  lost += o.lost, discarded += o.discarded, breakChars += o.breakChars;
  purgesTx += o.purgesTx, purgesRx += o.purgesRx, xoffHolds += o.xoffHolds, rtsHolds += o.rtsHolds;
  dtrDrops += o.dtrDrops, breaks += o.breaks, breaksReported += o.breaksReported, stalls += o.stalls;
  longestCall = std::max(longestCall, o.longestCall);
  for (std::size_t i = 0; i < trafficErrors.size(); ++i)
    trafficErrors[i] += o.trafficErrors[i], breakErrors[i] += o.breakErrors[i];
}

const char* CommErrorName(unsigned bit) { return bit < 16 ? kErrorNames[bit] : "?"; }

// Lists the nonzero counts in bit order, such as "CE_OVERRUN:3 CE_FRAME:1", or a single dash if
// there are none.
std::string ErrorCountsText(const std::array<std::uint64_t, 16>& counts) {
  std::string out;
  for (std::size_t i = 0; i < counts.size(); ++i)
    if (counts[i]) out += fmt::format("{}{}:{}", out.empty() ? "" : " ", kErrorNames[i], counts[i]);
  return out.empty() ? "-" : out;
}

SoakReport RunSoak(win9x::Platform& platform, const SoakSpec& soak, std::uint64_t seed,
                   const std::map<std::string, CommPort*>& ports, const SoakRunOptions& options) {
  SoakReport report;
  report.seed = seed;
  std::vector<std::unique_ptr<Pair>> pairs;
  for (std::size_t i = 0; i < soak.pairs.size(); ++i) {
    // The first pairs take the remainder of an uneven split.
    const std::uint64_t quota = soak.bytes / soak.pairs.size() + (i < soak.bytes % soak.pairs.size() ? 1 : 0);
    pairs.push_back(std::make_unique<Pair>(platform, soak, seed, static_cast<int>(i), *ports.at(soak.pairs[i].first),
                                           *ports.at(soak.pairs[i].second), quota, report, options.finding,
                                           options.wireReceived));
  }
  const Nanos start = platform.now();
  const Nanos end = options.limit ? start + options.limit : ~Nanos{0};
  Scheduler::EventId poll = 0;
  std::function<void()> pollTick = [&] {
    for (auto& p : pairs) p->poll();
    platform.wake();
    poll = platform.scheduler().after(50 * kMilli, pollTick);
  };
  poll = platform.scheduler().after(50 * kMilli, pollTick);
  Nanos nextProgress = start;
  auto totals = [&] {
    SoakTotals t;
    for (auto& p : pairs) t.add(p->totals());
    for (auto& p : pairs) t.delivered += p->inFlightDelivered();
    return t;
  };
  auto allDone = [&] { return std::all_of(pairs.begin(), pairs.end(), [](auto& p) { return p->finished(); }); };
  while (!allDone()) {
    if (platform.now() >= end) {
      report.timedOut = true;
      report.failures.push_back(fmt::format("the time limit of {:.0f} s passed before every pair wrote its share",
                                            options.limit / 1e9));
      break;
    }
    if (options.onStep) options.onStep();
    for (auto& p : pairs) p->step();
    if (options.progress && platform.now() >= nextProgress) {
      options.progress(totals(), soak.bytes);
      nextProgress = platform.now() + Nanos{options.progressEveryMs} * kMilli;
    }
    if (allDone()) break;
    if (!platform.waitForWork(end)) break;
  }
  platform.scheduler().cancel(poll);
  for (auto& p : pairs) {
    report.total.add(p->totals());
    report.pairs.emplace_back(p->name(), p->totals());
  }
  if (options.progress) options.progress(report.total, soak.bytes);
  return report;
}

}  // namespace qxsim
