// Line formats, the planned level of a line and the sampling receiver, without a
// board around them.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sim/board/wire.h"

namespace qx::sim {
namespace {

// The same change to two lines, a and b in turn.
template <class Fn>
void both(Waveform& a, Waveform& b, Fn fn) {
  fn(a);
  fn(b);
}

struct TimingCase {
  std::uint8_t lcr;
  std::uint16_t divisor;
  bool prescaler;
  Nanos charTime;  // rounded to the nanosecond
  const char* text;
};

class CharacterTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(CharacterTiming, BitsTimesSixteenTimesDivisorOverTheCrystal) {
  const auto& c = GetParam();
  const LineFormat f = LineFormat::fromRegisters(c.lcr, c.divisor, c.prescaler);
  EXPECT_EQ(f.charTime(), c.charTime);
  EXPECT_EQ(f.describe(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, CharacterTiming,
    ::testing::Values(TimingCase{0x03, 96, false, 1'041'667, "9600 8N1"},          // 10 bits
                      TimingCase{0x1A, 96, false, 1'041'667, "9600 7E1"},          // 10 bits
                      TimingCase{0x03, 8, false, 86'806, "115200 8N1"},            // 10 bits
                      TimingCase{0x07, 1, false, 11'936, "921600 8N2"},            // 11 bits
                      TimingCase{0x03, 1, true, 43'403, "230400 8N1"},             // prescaler ÷4
                      TimingCase{0x1A, 2094, true, 90'885'417, "110 7E1"},         // 10 bits of 9.0885 ms
                      TimingCase{0x0B, 24, true, 1'145'833, "9600 8O1"},           // 11 bits
                      TimingCase{0x04, 96, false, 781'250, "9600 5N1.5"}));        // 7.5 bits

TEST(LineFormat, DivisorZeroStopsTheBaudGenerator) {
  const LineFormat f = LineFormat::fromRegisters(0x03, 0, false);
  EXPECT_FALSE(f.running());
  EXPECT_EQ(f.charTime(), 0u);
}

TEST(Waveform, PlansFramesAndFindsLevels) {
  Waveform w(true);
  w.retain(0);
  const LineFormat f = LineFormat::fromBaud(1'000'000, 8, Parity::None, 2);  // 1 µs bits
  w.write(encodeFrame(100, f, 0xF0));  // start 0, data 0000 1111 (LSB first), stop 1
  EXPECT_TRUE(w.levelAt(99));
  EXPECT_FALSE(w.levelAt(100));
  EXPECT_FALSE(w.levelAt(100 + 4'999));
  EXPECT_TRUE(w.levelAt(100 + 5'000));
  EXPECT_TRUE(w.levelAt(100 + 20'000));
  EXPECT_EQ(w.find(0, false), std::optional<Nanos>(100));
  EXPECT_EQ(w.find(101, true), std::optional<Nanos>(5'100));
  EXPECT_EQ(w.find(5'100, false), std::nullopt);
  // A later write replaces what was planned from its time on: a break mid-frame.
  w.set(3'100, false);
  EXPECT_FALSE(w.levelAt(6'000));
  EXPECT_EQ(w.find(3'100, true), std::nullopt);

  std::vector<std::pair<Nanos, bool>> edges;
  w.edges(0, 50'000, [&](Nanos t, bool l) { edges.emplace_back(t, l); });
  const std::vector<std::pair<Nanos, bool>> expected{{0, true}, {100, false}};
  EXPECT_EQ(edges, expected);
}

// A line forwarded to another (a cable's data link without faults) hands it
// every write as written; a listener set afterwards replaces the forwarding,
// and a line without a listener hands on nothing.
TEST(Waveform, ForwardedLineGetsEveryWriteUntilAnotherListenerReplacesIt) {
  Waveform src(true), dst(true);
  dst.retain(0);
  EXPECT_FALSE(src.hasListener());
  src.forwardTo(&dst);
  EXPECT_TRUE(src.hasListener());
  const LineFormat f = LineFormat::fromBaud(1'000'000, 8, Parity::None, 2);
  src.write(encodeFrame(100, f, 0x5A));
  src.set(20'000, false);
  EXPECT_FALSE(dst.levelAt(100));
  EXPECT_EQ(dst.levelAt(1'100), false);  // 0x5A: bit 0 is 0
  EXPECT_EQ(dst.levelAt(2'100), true);
  EXPECT_FALSE(dst.levelAt(20'000));
  std::vector<Nanos> heard;
  src.setListener([&](const Segment& s) { heard.push_back(s.start); });
  src.set(30'000, true);
  EXPECT_FALSE(dst.levelAt(30'000));  // no longer forwarded
  EXPECT_EQ(heard, std::vector<Nanos>{30'000});
  src.setListener(nullptr);
  EXPECT_FALSE(src.hasListener());
  src.set(40'000, false);
  EXPECT_EQ(heard.size(), 1u);
}

// A line with readers prunes its plan only when something reads it (or a
// write of another kind comes, or the storage is full). Two lines get the same
// random writes, reader floors and trace windows; one is read after every
// write, so it is pruned as each write comes, the other only now and then.
// Whenever the second is read, every kind of reader must see on it exactly
// what it sees on the first: the same plan.
TEST(Waveform, PruningThatWaitsLeavesThePlanThatPruningAtEveryWriteLeaves) {
  std::mt19937_64 rng(11);
  const LineFormat f = LineFormat::fromBaud(1'000'000, 8, Parity::None, 2);  // 1 µs bits
  const std::uint64_t bitPs = f.bitPs;
  for (int round = 0; round < 40; ++round) {
    Waveform eager(true), lazy(true);
    Nanos now = 0, floor = 0;
    std::vector<Nanos> retained;
    std::vector<Nanos> frameStarts;
    both(eager, lazy, [](Waveform& w) { w.setReaderFloor(0); });
    auto compare = [&] {
      const Nanos hi = now + 40'000;
      EXPECT_EQ(lazy.segments(), eager.segments());
      for (Nanos t = 0; t <= hi; t += 1 + rng() % 700) {
        ASSERT_EQ(lazy.levelAt(t), eager.levelAt(t)) << t;
        ASSERT_EQ(lazy.steadyLevel(t), eager.steadyLevel(t)) << t;
        ASSERT_EQ(lazy.find(t, false), eager.find(t, false)) << t;
        ASSERT_EQ(lazy.find(t, true), eager.find(t, true)) << t;
      }
      Nanos at[12];
      bool a[12], b[12];
      at[0] = rng() % (hi + 1);
      for (int k = 1; k < 12; ++k) at[k] = at[k - 1] + rng() % 1500;
      lazy.levelsAt(at, 12, a);
      eager.levelsAt(at, 12, b);
      for (int k = 0; k < 12; ++k) ASSERT_EQ(a[k], b[k]) << at[k];
      for (Nanos start : frameStarts) {
        const Segment* x = lazy.frameAt(start, bitPs, start + 9'500);
        const Segment* y = eager.frameAt(start, bitPs, start + 9'500);
        ASSERT_EQ(x != nullptr, y != nullptr) << start;
        if (x) {
          EXPECT_EQ(x->bits, y->bits);
          EXPECT_EQ(lazy.isLast(*x), eager.isLast(*y));
        }
      }
      std::vector<std::pair<Nanos, bool>> ea, eb;
      lazy.edges(0, hi, [&](Nanos t, bool l) { ea.emplace_back(t, l); });
      eager.edges(0, hi, [&](Nanos t, bool l) { eb.emplace_back(t, l); });
      ASSERT_EQ(ea, eb);
    };
    for (int step = 0; step < 400; ++step) {
      switch (rng() % 16) {
        case 0:  // a level change, possibly into what is planned
          both(eager, lazy, [&, at = now - std::min<Nanos>(now, rng() % 3'000), level = rng() % 2 == 0](Waveform& w) {
            w.set(at, level);
          });
          break;
        case 1:  // the reader's floor moves, mostly on
          floor = rng() % 4 ? now - std::min<Nanos>(now, rng() % 2'000) : floor / 2;
          both(eager, lazy, [&](Waveform& w) { w.setReaderFloor(floor); });
          break;
        case 2:  // a trace window opens or closes
          if (retained.empty() || rng() % 2) {
            retained.push_back(now - std::min<Nanos>(now, rng() % 20'000));
            both(eager, lazy, [&](Waveform& w) { w.retain(retained.back()); });
          } else {
            both(eager, lazy, [&](Waveform& w) { w.release(retained.front()); });
            retained.erase(retained.begin());
          }
          break;
        case 3:
          if (rng() % 8 == 0) {  // nobody reads the line for a while
            both(eager, lazy, [](Waveform& w) { w.clearReaderFloor(); });
            for (Nanos t : retained) both(eager, lazy, [t](Waveform& w) { w.release(t); });
            retained.clear();
          }
          break;
        case 4:
          if (round % 2 == 0 || rng() % 8 == 0) compare();  // odd rounds: long stretches unread
          break;
        default: {  // the next frame, mostly after everything planned
          const Nanos start = now + (rng() % 8 ? 10'000 : rng() % 12'000);
          frameStarts.push_back(start);
          if (frameStarts.size() > 8) frameStarts.erase(frameStarts.begin());
          const Segment frame = encodeFrame(start, f, static_cast<std::uint8_t>(rng()));
          both(eager, lazy, [&](Waveform& w) { w.write(frame); });
          now = start;
          break;
        }
      }
      eager.segments();  // a read: the eager line is pruned as each write comes
    }
    compare();
  }
}

// A receiver that finds a frame at its own bit time where the frame starts
// takes the frame's bits instead of sampling (frameAt). That holds only if the
// middle of each of its bits, as the receiver computes it, lies in the same
// bit of the frame, and behind the frame on the level after it: checked here
// against sampling for bit times down to 2 ns, odd picosecond counts and every
// frame length. A later write before the stop-bit sample, another bit time or
// a start elsewhere refuses the frame.
TEST(Waveform, FrameBitsAreWhatSamplingTheirMiddlesFinds) {
  for (std::uint64_t bitPs : {2'000ull, 2'001ull, 2'999ull, 3'333ull, 1'085'069ull, 8'680'556ull, 104'166'667ull}) {
    for (int dataBits = 5; dataBits <= 8; ++dataBits) {
      for (Parity parity : {Parity::None, Parity::Even}) {
        LineFormat f;
        f.bitPs = bitPs;
        f.dataBits = dataBits;
        f.parity = parity;
        for (unsigned data : {0x00u, 0x55u, 0xA3u, 0xFFu}) {
          Waveform w(true);
          const Nanos start = 1'000;
          const Segment frame = encodeFrame(start, f, static_cast<std::uint8_t>(data));
          w.write(frame);
          const int n = f.sampledBits() + 2;  // two samples past the stop bit too
          const Nanos last = start + f.halfBits(2 * static_cast<std::uint64_t>(n) - 1);
          const Segment* found = w.frameAt(start, bitPs, last);
          ASSERT_NE(found, nullptr) << bitPs;
          for (int k = 0; k < n; ++k) {
            const bool bit = k < found->count ? (found->bits >> k) & 1 : found->after;
            EXPECT_EQ(w.levelAt(start + f.halfBits(2 * static_cast<std::uint64_t>(k) + 1)), bit)
                << "bit time " << bitPs << " ps, " << dataBits << " data bits, bit " << k;
          }
          EXPECT_EQ(w.frameAt(start + 1, bitPs, last), nullptr);
          EXPECT_EQ(w.frameAt(start, bitPs + 1, last), nullptr);
          w.setReaderFloor(start);  // keep the frame when the line is written again
          w.set(last, false);
          EXPECT_EQ(w.frameAt(start, bitPs, last), nullptr);
          EXPECT_NE(w.frameAt(start, bitPs, last - 1), nullptr);
        }
      }
    }
  }
  Waveform w(true);
  const LineFormat fast = LineFormat::fromBaud(1e9, 8, Parity::None, 2);  // 1 ns bits: sampled
  w.write(encodeFrame(10, fast, 0x0F));
  EXPECT_EQ(w.frameAt(10, fast.bitPs, 20), nullptr);
}

// A transmitter and a receiver on one line, both with their own format.
struct Link {
  Scheduler sched;
  Waveform line{true};
  LineFormat rxFormat;
  std::vector<RxChar> got;
  FrameReceiver rx{sched, [this] { return rxFormat; }, [this](const RxChar& c) { got.push_back(c); }};

  explicit Link(LineFormat f) : rxFormat(f) { rx.attach(&line); }
  void send(const LineFormat& f, const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t b : bytes) {
      line.write(encodeFrame(sched.now(), f, b));
      sched.advanceBy(f.charTime());
    }
    sched.advanceBy(10 * f.charTime());
  }
};

// A transmitter's encoder looks up what encodeFrame works out: every byte in
// every frame format LCR can set, at a slow and a fast rate.
TEST(FrameEncoder, EncodesEveryByteAsEncodeFrameDoes) {
  for (const std::uint16_t divisor : {1, 96})
    for (unsigned lcr = 0; lcr < 0x40; ++lcr) {
      const LineFormat f = LineFormat::fromRegisters(static_cast<std::uint8_t>(lcr), divisor, false);
      const FrameEncoder encoder(f);
      for (unsigned b = 0; b < 256; ++b) {
        const Nanos at = 1000 + b;
        const Segment want = encodeFrame(at, f, static_cast<std::uint8_t>(b));
        const Segment got = encoder.encode(at, static_cast<std::uint8_t>(b));
        SCOPED_TRACE("LCR " + std::to_string(lcr) + " byte " + std::to_string(b));
        EXPECT_EQ(got.start, want.start);
        EXPECT_EQ(got.bitPs, want.bitPs);
        EXPECT_EQ(got.bits, want.bits);
        EXPECT_EQ(got.count, want.count);
        EXPECT_EQ(got.after, want.after);
      }
    }
}

// A character has an error when any of its three flags is set, whatever its
// data and time.
TEST(RxChar, ErrorIsAnyOfItsThreeFlags) {
  for (const std::uint8_t data : {0x00, 0x01, 0x80, 0xFF})
    for (int flags = 0; flags < 8; ++flags) {
      const RxChar c{data, (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, ~Nanos{0} - static_cast<Nanos>(flags)};
      EXPECT_EQ(c.error(), flags != 0) << int(data) << ' ' << flags;
    }
}

TEST(FrameReceiver, AgreeingFormatsCarryEveryByte) {
  for (const LineFormat& f : {LineFormat::fromRegisters(0x03, 12, false), LineFormat::fromRegisters(0x1A, 1, false),
                              LineFormat::fromRegisters(0x0F, 3, true), LineFormat::fromRegisters(0x08, 7, false)}) {
    SCOPED_TRACE(f.describe());
    Link link(f);
    std::vector<std::uint8_t> all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
    link.send(f, all);
    ASSERT_EQ(link.got.size(), all.size());
    const std::uint8_t mask = static_cast<std::uint8_t>((1u << f.dataBits) - 1);
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(link.got[i].data, all[i] & mask) << i;
      EXPECT_FALSE(link.got[i].error()) << i;
    }
  }
}

// A receiver that plans characters takes a frame at its own bit time, with
// its stop bit and the line behind it at mark, as it is: what it makes of it
// must be what one that samples every frame makes of the same frame. Every
// data and parity pattern, in every frame format LCR can set, one after the
// other on the same receivers.
TEST(FrameReceiver, PlannedCharacterIsWhatSamplingTheFrameFinds) {
  Scheduler sched;
  LineFormat format;
  Waveform plannedLine(true), sampledLine(true);
  std::vector<RxChar> planned, sampled;
  int plans = 0;
  FrameReceiver planner(sched, &format, [&](const RxChar& c) { planned.push_back(c); });
  planner.deferDelivery([&] { ++plans; });
  planner.attach(&plannedLine);
  FrameReceiver sampler(sched, [&] { return format; }, [&](const RxChar& c) { sampled.push_back(c); });
  sampler.attach(&sampledLine);
  for (unsigned i = 0; i < 0x40; ++i) {
    const unsigned lcr = i >> 4 | (i & 0x0F) << 2;  // a word length with each stop and parity setting in turn
    format = LineFormat::fromRegisters(static_cast<std::uint8_t>(lcr), 1, false);
    planner.formatAssigned();
    planner.formatChanged();
    sampler.formatChanged();
    SCOPED_TRACE(format.describe() + " LCR " + std::to_string(lcr));
    planned.clear();
    sampled.clear();
    plans = 0;
    const int n = format.sampledBits();
    const unsigned patterns = 1u << (n - 2);  // data and parity between start and stop bit
    for (unsigned p = 0; p < patterns; ++p) {
      const Segment frame{sched.now(), format.bitPs, static_cast<std::uint16_t>(p << 1 | 1u << (n - 1)),
                          static_cast<std::uint8_t>(n), true};
      plannedLine.write(frame);
      sampledLine.write(frame);
      ASSERT_EQ(plans, static_cast<int>(p) + 1) << "pattern " << p << " was not planned";
      sched.advanceBy(format.charTime());
      planner.takeDue();
    }
    ASSERT_EQ(planned.size(), patterns);
    ASSERT_EQ(sampled.size(), patterns);
    for (unsigned p = 0; p < patterns; ++p) {
      SCOPED_TRACE("pattern " + std::to_string(p));
      EXPECT_EQ(planned[p].data, sampled[p].data);
      EXPECT_EQ(planned[p].parityError, sampled[p].parityError);
      EXPECT_EQ(planned[p].framingError, sampled[p].framingError);
      EXPECT_EQ(planned[p].breakCondition, sampled[p].breakCondition);
      EXPECT_EQ(planned[p].at, sampled[p].at);
    }
  }
}

TEST(FrameReceiver, CharacterArrivesAtTheMiddleOfTheStopBit) {
  const LineFormat f = LineFormat::fromRegisters(0x03, 96, false);  // 9600 8N1
  Link link(f);
  link.line.write(encodeFrame(0, f, 'A'));
  link.sched.advanceTo(f.halfBits(19) - 1);
  EXPECT_TRUE(link.got.empty());
  link.sched.advanceTo(f.halfBits(19));
  ASSERT_EQ(link.got.size(), 1u);
  EXPECT_EQ(link.got[0].at, f.halfBits(19));
}

// A receiver that reads its owner's format through a pointer keeps what it
// read until the owner says the format was assigned: then the next frame is
// received with the new one.
TEST(FrameReceiver, OwnersFormatIsReadAgainAfterItWasAssigned) {
  Scheduler sched;
  Waveform line(true);
  LineFormat format = LineFormat::fromBaud(9600, 8, Parity::None, 2);
  std::vector<RxChar> got;
  FrameReceiver rx(sched, &format, [&](const RxChar& c) { got.push_back(c); });
  rx.attach(&line);
  auto send = [&](std::uint8_t byte) {
    line.write(encodeFrame(sched.now(), format, byte));
    sched.advanceBy(3 * format.charTime());
  };
  send(0x41);
  format = LineFormat::fromBaud(19200, 7, Parity::Even, 4);
  rx.formatAssigned();
  rx.formatChanged();
  send(0x5A);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, 0x41);
  EXPECT_EQ(got[1].data, 0x5A);
  EXPECT_FALSE(got[1].error());
  EXPECT_EQ(got[1].at - (3 * LineFormat::fromBaud(9600, 8, Parity::None, 2).charTime()),
            format.halfBits(2 * 10 - 1));  // start, 7 data, parity, stop: 10 bits sampled
}

struct MismatchCase {
  LineFormat sender;
  LineFormat receiver;
  std::uint8_t byte;
  RxChar expected;  // the first character the receiver assembles
};

class Mismatch : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(Mismatch, ReceiverSeesWhatItsOwnSettingsMakeOfTheWire) {
  const auto& c = GetParam();
  Link link(c.receiver);
  link.send(c.sender, {c.byte});
  ASSERT_FALSE(link.got.empty());
  EXPECT_EQ(link.got[0].data, c.expected.data);
  EXPECT_EQ(link.got[0].parityError, c.expected.parityError);
  EXPECT_EQ(link.got[0].framingError, c.expected.framingError);
  EXPECT_EQ(link.got[0].breakCondition, c.expected.breakCondition);
}

const LineFormat k8N1 = LineFormat::fromBaud(9600, 8, Parity::None, 2);
const LineFormat k8E1 = LineFormat::fromBaud(9600, 8, Parity::Even, 2);
const LineFormat k8O1 = LineFormat::fromBaud(9600, 8, Parity::Odd, 2);
const LineFormat k7N1 = LineFormat::fromBaud(9600, 7, Parity::None, 2);
const LineFormat k8N1Half = LineFormat::fromBaud(4800, 8, Parity::None, 2);
const LineFormat k8N1Faster = LineFormat::fromBaud(14400, 8, Parity::None, 2);

INSTANTIATE_TEST_SUITE_P(
    Wire, Mismatch,
    ::testing::Values(
        // No parity sent, even parity expected: the stop bit (1) is taken as parity.
        MismatchCase{k8N1, k8E1, 0x55, RxChar{0x55, true, false, false}},
        // Even parity sent, odd expected.
        MismatchCase{k8E1, k8O1, 0x41, RxChar{0x41, true, false, false}},
        // Eight bits sent, seven expected: bit 7 (0) lands where the stop bit should be.
        MismatchCase{k8N1, k7N1, 0x41, RxChar{0x41, false, true, false}},
        // Sender 1.5 times as fast: the receiver samples sender bits 0.75, 2.25, 3.75 …
        // of 0 1111 0000 1 (then idle): start 0, data 1 1 0 0 0 1 1 1, stop 1.
        MismatchCase{k8N1Faster, k8N1, 0x0F, RxChar{0xE3, false, false, false}},
        // Sender half as fast: 0xFF looks like 0 0 1 1 1 ... to the receiver.
        MismatchCase{k8N1Half, k8N1, 0xFF, RxChar{0xFE, false, false, false}}));

TEST(FrameReceiver, LongSpaceIsOneBreakCharacterThenWaitsForMark) {
  const LineFormat f = k8N1;
  Link link(f);
  link.line.set(0, false);
  link.sched.advanceBy(5 * f.charTime());
  link.line.set(link.sched.now(), true);
  link.sched.advanceBy(f.charTime());
  link.send(f, {'Z'});
  ASSERT_EQ(link.got.size(), 2u);
  EXPECT_TRUE(link.got[0].breakCondition);
  EXPECT_TRUE(link.got[0].framingError);
  EXPECT_EQ(link.got[0].data, 0);
  EXPECT_EQ(link.got[1].data, 'Z');
  EXPECT_FALSE(link.got[1].error());
}

}  // namespace
}  // namespace qx::sim
