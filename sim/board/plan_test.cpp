// A channel takes most received characters when it is next looked at instead of
// by an event at each stop bit. Two boards, one taking every character by its
// event, are driven through the same random register accesses at the same
// moments, with settings changes, internal loopback and cable faults on the
// way: every register read, every edge of the interrupt line and the counters
// must be the same on both.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/cable.h"
#include "sim/board/registers.h"

namespace qx::sim {
namespace {

using namespace xr;

constexpr int kIrq = 10;

struct Machine {
  explicit Machine(bool planArrivals)
      : board(sched, lines, BoardConfig{BoardModel::XR17C154, kKnownSubsystemIds[0], 0, kIrq, "b0", planArrivals}) {
    lines.watch([this](int line, bool asserted) {
      if (line == kIrq) edges.push_back({sched.now(), asserted});
    });
    cable = std::make_unique<NullModemCable>(sched, board.connector(0), board.connector(1), 7);
    plug = std::make_unique<LoopbackPlug>(sched, board.connector(2), 9);
  }
  std::uint8_t rd(int ch, std::uint8_t reg) { return board.read8(ch * kChannelStride + reg); }
  void wr(int ch, std::uint8_t reg, std::uint8_t v) { board.write8(ch * kChannelStride + reg, v); }

  Scheduler sched;
  InterruptLines lines;
  std::vector<std::pair<Nanos, bool>> edges;
  Board board;
  std::unique_ptr<NullModemCable> cable;  // ch0 - ch1
  std::unique_ptr<LoopbackPlug> plug;     // ch2; ch3 is open (and may loop back inside)
};

// One random driver, applied to both machines alike.
class Twins {
 public:
  explicit Twins(std::uint64_t seed) : rng_(seed) {
    const int pairDivisor = pick({1, 1, 2, 8});
    for (int ch = 0; ch < 4; ++ch) {
      setLine(ch, ch < 2 ? pairDivisor : pick({1, 1, 2, 8}), 0x03);
      write(ch, FCTR, FCTR_TABLE_D);
      write(ch, RXTRG, static_cast<std::uint8_t>(pick({1, 8, 16, 32})));
      write(ch, TXTRG, static_cast<std::uint8_t>(pick({1, 8, 16, 32})));
      write(ch, FCR, FCR_ENABLE | FCR_CLEAR_RX | FCR_CLEAR_TX);
      write(ch, MCR, MCR_RTS | MCR_DTR | MCR_OUT2);
      write(ch, IER, IER_RDI | IER_RLSI);
    }
  }

  // One step: a pause, then a register access or a fault. Fails the test at
  // the first difference.
  void step() {
    advance(pause());
    const int ch = static_cast<int>(rng_() % 4);
    switch (rng_() % 20) {
      case 0:
      case 1:
      case 2: {  // a burst for the transmitter
        const int n = 1 + static_cast<int>(rng_() % 24);
        for (int i = 0; i < n; ++i) write(ch, THR, static_cast<std::uint8_t>(rng_()));
        break;
      }
      case 3: write(ch, IER, static_cast<std::uint8_t>(rng_() & 0x0F)); break;
      case 4: write(ch, RXTRG, static_cast<std::uint8_t>(1 + rng_() % 64)); break;
      case 5: write(ch, TXTRG, static_cast<std::uint8_t>(1 + rng_() % 64)); break;
      case 6: write(ch, FCR, static_cast<std::uint8_t>((rng_() % 8 ? FCR_ENABLE : 0) | (rng_() & 0x06))); break;
      case 7:
        if (rng_() % 4 == 0) {  // rate and frame; the far end of the cable mostly follows
          static constexpr std::uint8_t kLcr[] = {0x03, 0x02, 0x1B, 0x0B, 0x07, 0x00};
          const int divisor = pick({1, 1, 2, 3, 8});
          const std::uint8_t lcr = kLcr[rng_() % 6];
          setLine(ch, divisor, lcr);
          if (ch < 2 && rng_() % 4) setLine(1 - ch, divisor, lcr);
        }
        break;
      case 8: {
        std::uint8_t mcr = static_cast<std::uint8_t>(rng_() & (MCR_RTS | MCR_DTR | MCR_OUT2));
        if (rng_() % 8 == 0) mcr |= MCR_LOOP;
        write(ch, MCR, mcr);
        break;
      }
      case 9:
        if (rng_() % 3 == 0) {
          const std::uint8_t lcr = read(ch, LCR);
          write(ch, LCR, static_cast<std::uint8_t>(lcr ^ LCR_BREAK));
        }
        break;
      case 10: {
        const int end = static_cast<int>(rng_() % 2);
        const Nanos length = 3000 + rng_() % 30000;
        for (auto& m : m_) m->cable->injectBreak(end, m->sched.now() + 100, length);
        break;
      }
      case 11:
        if (rng_() % 4 == 0) {
          const bool plugged = m_[0]->cable->plugged();
          for (auto& m : m_) plugged ? m->cable->unplug() : m->cable->replug();
        }
        break;
      case 12:
        if (rng_() % 2) read(ch, RHR);
        else advance(20'000 + rng_() % 300'000);  // the driver looks away for a while
        break;
      case 13: read(ch, LSR); break;
      case 14: read(ch, MSR); break;
      case 15: read(ch, RXCNT), read(ch, TXCNT); break;
      case 16:  // a handler's first look
        readGlobal(INT0);
        readGlobal(INT1);
        break;
      default: {  // a receive pass: ISR, then the FIFO while data is ready
        read(ch, ISR);
        for (int i = 0; i < 70 && (read(ch, LSR) & LSR_DR); ++i) read(ch, RHR);
        read(ch, ISR);
        break;
      }
    }
    EXPECT_EQ(m_[0]->board.interruptAsserted(), m_[1]->board.interruptAsserted()) << at();
  }

  void finish() {
    advance(50 * kMilli);
    EXPECT_EQ(m_[0]->edges, m_[1]->edges);
    for (int ch = 0; ch < 4; ++ch) {
      const auto& a = m_[0]->board.channel(ch).counters();
      const auto& b = m_[1]->board.channel(ch).counters();
      EXPECT_EQ(a.bytesReceived, b.bytesReceived) << ch;
      EXPECT_EQ(a.overruns, b.overruns) << ch;
      EXPECT_EQ(a.errors, b.errors) << ch;
      EXPECT_EQ(a.breaks, b.breaks) << ch;
      EXPECT_EQ(a.interrupts, b.interrupts) << ch;
    }
  }
  std::uint64_t received() const {
    std::uint64_t n = 0;
    for (int ch = 0; ch < 4; ++ch) n += m_[0]->board.channel(ch).counters().bytesReceived;
    return n;
  }

 private:
  std::string at() const { return "at " + std::to_string(m_[0]->sched.now()) + " ns"; }
  int pick(std::initializer_list<int> v) { return v.begin()[rng_() % v.size()]; }
  // Mostly shorter than a character at the fast rates, now and then long.
  Nanos pause() {
    switch (rng_() % 8) {
      case 0: return 0;
      case 1: return rng_() % 100'000;
      default: return rng_() % 12'000;
    }
  }
  void advance(Nanos dt) {
    for (auto& m : m_) m->sched.advanceBy(dt);
  }
  void write(int ch, std::uint8_t reg, std::uint8_t v) {
    for (auto& m : m_) m->wr(ch, reg, v);
  }
  std::uint8_t read(int ch, std::uint8_t reg) {
    const std::uint8_t a = m_[0]->rd(ch, reg), b = m_[1]->rd(ch, reg);
    EXPECT_EQ(a, b) << "channel " << ch << " register " << int(reg) << ' ' << at();
    return a;
  }
  void readGlobal(std::uint32_t offset) {
    EXPECT_EQ(m_[0]->board.read8(offset), m_[1]->board.read8(offset)) << "global " << offset << ' ' << at();
  }
  void setLine(int ch, int divisor, std::uint8_t lcr) {
    write(ch, LCR, static_cast<std::uint8_t>(lcr | LCR_DLAB));
    write(ch, DLL, static_cast<std::uint8_t>(divisor));
    write(ch, DLM, 0);
    write(ch, LCR, lcr);
  }

  std::mt19937_64 rng_;
  std::unique_ptr<Machine> m_[2] = {std::make_unique<Machine>(true), std::make_unique<Machine>(false)};
};

TEST(PlannedArrivals, SeenExactlyAsCharactersTakenAtTheirStopBits) {
  std::uint64_t received = 0;
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Twins t(seed);
    for (int i = 0; i < 3000 && !::testing::Test::HasFailure(); ++i) t.step();
    t.finish();
    received += t.received();
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(received, 200'000u);  // the comparison covered real traffic
}

// Two machines, one that plans arrivals and one that takes every character by
// its event, driven alike: every read must return the same on both.
struct PlanningAndEvents {
  Machine m[2] = {Machine(true), Machine(false)};
  void wr(int ch, std::uint8_t reg, std::uint8_t v) {
    for (auto& x : m) x.wr(ch, reg, v);
  }
  std::uint8_t rd(int ch, std::uint8_t reg) {
    const std::uint8_t a = m[0].rd(ch, reg), b = m[1].rd(ch, reg);
    EXPECT_EQ(a, b) << "register " << int(reg) << " at " << m[0].sched.now();
    return a;
  }
  void advanceTo(Nanos t) {
    for (auto& x : m) x.sched.advanceTo(t);
  }
  // Channels 0 and 1 at divisor 8 with FIFOs, table D and a transmit trigger of one.
  void setLines(std::uint8_t lcr, std::uint8_t rxtrg) {
    for (int ch = 0; ch < 2; ++ch) {
      wr(ch, LCR, lcr | LCR_DLAB);
      wr(ch, DLL, 8);
      wr(ch, DLM, 0);
      wr(ch, LCR, lcr);
      wr(ch, FCTR, FCTR_TABLE_D);
      wr(ch, RXTRG, rxtrg);
      wr(ch, TXTRG, 1);
      wr(ch, FCR, FCR_ENABLE | FCR_CLEAR_RX | FCR_CLEAR_TX);
    }
  }
};

// A character is planned while THR empty comes and goes on the receiving
// channel: reading ISR, writing THR or IER (the driver's transmitter kick)
// just before its stop bit decides whether its arrival can raise the
// interrupt. Each case on a board that plans arrivals and on one that takes
// every character by its event: the same interrupt edges, register values and
// counters.
enum class TransmitAction { ReadIsr, WriteThr, IerOff, IerOn, Kick };

struct TransmitSideCase {
  std::uint8_t rxtrg;
  int before;  // characters waiting in the receiving FIFO
  std::uint8_t ier;
  TransmitAction action;
  Nanos before_stop;  // how long before the planned character's stop bit
};

class PlannedAcrossTransmitCauses : public ::testing::TestWithParam<TransmitSideCase>, protected PlanningAndEvents {};

TEST_P(PlannedAcrossTransmitCauses, SeenAsCharactersTakenAtTheirStopBits) {
  const TransmitSideCase& c = GetParam();
  setLines(0x03, c.rxtrg);
  wr(1, IER, c.ier);  // with THRI, THR empty is pending from now on
  const LineFormat fmt = m[0].board.channel(0).format();
  const Nanos charTime = fmt.charTime();
  const Nanos stopSample = fmt.halfBits(2 * static_cast<std::uint64_t>(fmt.sampledBits()) - 1);
  for (int i = 0; i < c.before; ++i) wr(0, THR, static_cast<std::uint8_t>('a' + i));
  // A third of a character more, so that no time-out of theirs comes at the
  // stop bit of the next and takes it.
  advanceTo(m[0].sched.now() + static_cast<Nanos>(c.before + 1) * charTime + charTime / 3);
  const Nanos sent = m[0].sched.now();
  wr(0, THR, 'Z');
  advanceTo(sent + stopSample - c.before_stop);
  switch (c.action) {
    case TransmitAction::ReadIsr: rd(1, ISR); break;
    case TransmitAction::WriteThr: wr(1, THR, 'y'); break;
    case TransmitAction::IerOff: wr(1, IER, static_cast<std::uint8_t>(c.ier & ~IER_THRI)); break;
    case TransmitAction::IerOn: wr(1, IER, static_cast<std::uint8_t>(c.ier | IER_THRI)); break;
    case TransmitAction::Kick:
      for (int i = 0; i < 2; ++i) {
        wr(1, IER, static_cast<std::uint8_t>(c.ier & ~IER_THRI));
        wr(1, IER, static_cast<std::uint8_t>(c.ier | IER_THRI));
      }
      break;
  }
  advanceTo(sent + 6 * charTime);
  rd(1, ISR);
  EXPECT_EQ(rd(1, RXCNT), c.before + 1);
  while (rd(1, LSR) & LSR_DR) rd(1, RHR);
  rd(1, ISR);
  advanceTo(sent + 20 * charTime);
  EXPECT_EQ(m[0].edges, m[1].edges);
  EXPECT_FALSE(m[0].edges.empty());
  EXPECT_EQ(m[0].board.channel(1).counters().interrupts, m[1].board.channel(1).counters().interrupts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlannedAcrossTransmitCauses,
    ::testing::Values(TransmitSideCase{8, 7, IER_RDI | IER_THRI, TransmitAction::ReadIsr, 100},  // reaches the trigger
                      TransmitSideCase{8, 3, IER_RDI | IER_THRI, TransmitAction::ReadIsr, 100},
                      TransmitSideCase{8, 7, IER_RDI | IER_RLSI | IER_THRI, TransmitAction::WriteThr, 100},
                      TransmitSideCase{8, 7, IER_RDI | IER_THRI, TransmitAction::IerOff, 100},
                      TransmitSideCase{8, 7, IER_RDI | IER_THRI, TransmitAction::Kick, 2000},
                      TransmitSideCase{8, 7, IER_RDI, TransmitAction::IerOn, 100},
                      TransmitSideCase{1, 0, IER_RDI | IER_THRI, TransmitAction::ReadIsr, 100},
                      TransmitSideCase{8, 0, IER_RDI | IER_THRI, TransmitAction::ReadIsr, 100},  // starts a time-out
                      TransmitSideCase{8, 0, IER_RDI | IER_THRI, TransmitAction::IerOff, 100},
                      TransmitSideCase{8, 7, IER_RLSI | IER_THRI, TransmitAction::ReadIsr, 100}));

// What a planned character's arrival raises, decided for the common receive
// side (RDI on, FIFOs on, no overrun, no character with errors waiting): the
// trigger level, and a character with errors coming to an empty FIFO with the
// line status interrupt on. Each case on a board that plans arrivals and on
// one that takes every character by its event: the same interrupt edges,
// register values and counters.
struct ArrivalCase {
  std::uint8_t rxtrg;
  int before;  // characters waiting in the receiving FIFO
  std::uint8_t ier;
  bool parityError;  // the planned character comes with a parity error
};

class PlannedArrivalRaises : public ::testing::TestWithParam<ArrivalCase>, protected PlanningAndEvents {};

TEST_P(PlannedArrivalRaises, SeenAsCharactersTakenAtTheirStopBits) {
  const ArrivalCase& c = GetParam();
  constexpr std::uint8_t k7E1 = 0x1A, k7O1 = 0x0A;
  setLines(k7E1, c.rxtrg);
  wr(1, IER, c.ier);
  const LineFormat fmt = m[0].board.channel(0).format();
  const Nanos charTime = fmt.charTime();
  for (int i = 0; i < c.before; ++i) wr(0, THR, static_cast<std::uint8_t>('a' + i));
  // A third of a character more, so that no time-out of theirs comes at the
  // stop bit of the next.
  advanceTo(m[0].sched.now() + static_cast<Nanos>(c.before + 1) * charTime + charTime / 3);
  ASSERT_EQ(m[0].board.channel(1).rxCount(), static_cast<std::size_t>(c.before));
  if (c.parityError) wr(0, LCR, k7O1);  // the same frame with the other parity
  const Nanos sent = m[0].sched.now();
  wr(0, THR, 'Z');
  advanceTo(sent + charTime + charTime / 3);
  EXPECT_EQ(m[0].edges, m[1].edges);
  EXPECT_EQ(rd(1, RXCNT), c.before + 1);
  rd(1, ISR);
  while (rd(1, LSR) & LSR_DR) rd(1, RHR);
  rd(1, ISR);
  advanceTo(sent + 20 * charTime);
  EXPECT_EQ(m[0].edges, m[1].edges);
  EXPECT_EQ(m[0].board.channel(1).counters().interrupts, m[1].board.channel(1).counters().interrupts);
  EXPECT_EQ(m[0].board.channel(1).counters().parityErrors, c.parityError ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlannedArrivalRaises,
    ::testing::Values(ArrivalCase{8, 0, IER_RDI | IER_RLSI, true},   // line status at once
                      ArrivalCase{8, 0, IER_RDI, true},              // a time-out later
                      ArrivalCase{8, 0, IER_RDI | IER_RLSI, false},  // a time-out later
                      ArrivalCase{8, 3, IER_RDI | IER_RLSI, true},   // the head has no errors
                      ArrivalCase{8, 6, IER_RDI | IER_RLSI, false},
                      ArrivalCase{8, 7, IER_RDI | IER_RLSI, false},  // reaches the trigger
                      ArrivalCase{8, 7, IER_RDI, true},              // reaches it with errors
                      ArrivalCase{1, 0, IER_RDI, false},             // a trigger of one
                      ArrivalCase{4, 3, IER_RDI | IER_RLSI, true}));

}  // namespace
}  // namespace qx::sim
