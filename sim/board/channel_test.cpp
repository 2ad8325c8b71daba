// One channel driven through its registers, with no driver: timing, FIFOs and
// trigger levels, interrupt causes, loopback and break.
#include <gtest/gtest.h>

#include <numeric>

#include "sim/board/test_support.h"

namespace qx::sim::test {
namespace {

using namespace xr;

// ---------------------------------------------------------------------------------
// Character timing on the transmit side, with a peer at the far end.

struct RateCase {
  std::uint16_t divisor;
  std::uint8_t lcr;
  bool prescaler;
  Nanos charTime;
};

class TransmitTiming : public BoardTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(TransmitTiming, ShiftRegisterEmptiesAfterOneCharacterTimePerByte) {
  const auto& c = GetParam();
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(0), peer);
  setLine(0, c.divisor, c.lcr, c.prescaler);
  fifoOn(0, 1, 1);
  const Nanos t0 = sched.now();
  for (char ch : std::string("abc")) wr(0, THR, static_cast<std::uint8_t>(ch));
  EXPECT_EQ(rd(0, LSR) & (LSR_THRE | LSR_TEMT), 0);
  sched.advanceTo(t0 + 3 * c.charTime - 1);
  EXPECT_EQ(rd(0, LSR) & LSR_TEMT, 0);
  EXPECT_EQ(board->channel(0).counters().bytesSent, 2u);
  sched.advanceTo(t0 + 3 * c.charTime);
  EXPECT_EQ(rd(0, LSR) & (LSR_THRE | LSR_TEMT), LSR_THRE | LSR_TEMT);
  EXPECT_EQ(board->channel(0).counters().bytesSent, 3u);
  const int mask = (1 << ((c.lcr & 3) + 5)) - 1;  // 5-bit characters lose their top bits
  ASSERT_EQ(peer.received().size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(peer.received()[i].data, ("abc"[i] & mask));
    EXPECT_FALSE(peer.received()[i].error());
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, TransmitTiming,
                         ::testing::Values(RateCase{96, 0x03, false, 1'041'667},    // 9600 8N1
                                           RateCase{24, 0x03, true, 1'041'667},     // 9600 8N1 via ÷4
                                           RateCase{8, 0x03, false, 86'806},        // 115200 8N1
                                           RateCase{1, 0x07, false, 11'936},        // 921600 8N2
                                           RateCase{1, 0x1B, true, 47'743},         // 230400 8E1
                                           RateCase{2094, 0x1A, true, 90'885'417},  // 110 7E1
                                           RateCase{384, 0x00, false, 2'916'667})); // 2400 5N1

// LCR's frame formats against a peer set up with the same frame: every byte
// crosses both ways without an error, masked to the word length. A peer with the
// other stick parity gets a parity error on every character.
struct FrameCase {
  std::uint8_t lcr;
  LineFormat peer;
  Parity otherParity;
};

class FrameFormats : public BoardTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameFormats, PeerWithTheSameFrameAgreesBothWays) {
  const FrameCase& c = GetParam();
  const std::string text("Az\x00\xFF\x55", 5);
  const auto mask = static_cast<char>((1 << c.peer.dataBits) - 1);
  std::string expected;
  for (char ch : text) expected.push_back(static_cast<char>(ch & mask));
  {
    ScriptedPeer peer;
    EndpointCable cable(sched, board->connector(0), peer, c.peer);
    setLine(0, 96, c.lcr);
    fifoOn(0, 16, 8);
    EXPECT_EQ(board->channel(0).format(), c.peer);
    peer.send(text);
    for (char ch : text) wr(0, THR, static_cast<std::uint8_t>(ch));
    sched.advanceBy(8 * board->channel(0).format().charTime());
    std::string got;
    for (std::uint8_t lsr = rd(0, LSR); lsr & LSR_DR; lsr = rd(0, LSR)) {
      EXPECT_EQ(lsr & (LSR_PE | LSR_FE | LSR_BI), 0);
      got.push_back(static_cast<char>(rd(0, RHR)));
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(peer.text(), expected);
    for (const RxChar& r : peer.received()) EXPECT_FALSE(r.error());
  }
  if (c.otherParity == Parity::None) return;
  LineFormat other = c.peer;
  other.parity = c.otherParity;
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(0), peer, other);
  for (char ch : text) wr(0, THR, static_cast<std::uint8_t>(ch));
  sched.advanceBy(8 * board->channel(0).format().charTime());
  ASSERT_EQ(peer.received().size(), text.size());
  for (const RxChar& r : peer.received()) EXPECT_TRUE(r.parityError);
}

INSTANTIATE_TEST_SUITE_P(
    Lcr, FrameFormats,
    ::testing::Values(FrameCase{0x03, LineFormat::fromRegisters(0x03, 96, false), Parity::None},
                      FrameCase{0x04, LineFormat::fromBaud(9600, 5, Parity::None, 3), Parity::None},   // 5N1.5
                      FrameCase{0x05, LineFormat::fromBaud(9600, 6, Parity::None, 4), Parity::None},   // 6N2
                      FrameCase{0x0B, LineFormat::fromBaud(9600, 8, Parity::Odd, 2), Parity::Even},
                      FrameCase{0x1A, LineFormat::fromBaud(9600, 7, Parity::Even, 2), Parity::Odd},
                      FrameCase{0x2B, LineFormat::fromBaud(9600, 8, Parity::Mark, 2), Parity::Space},  // stick 1
                      FrameCase{0x3B, LineFormat::fromBaud(9600, 8, Parity::Space, 2), Parity::Mark},  // stick 0
                      FrameCase{0x1F, LineFormat::fromBaud(9600, 8, Parity::Even, 4), Parity::Odd}));

TEST_F(BoardTest, DivisorZeroSendsNothing) {
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(0), peer, LineFormat::fromBaud(9600, 8, Parity::None, 2));
  setLine(0, 0, 0x03);
  wr(0, THR, 'x');
  sched.advanceBy(100 * kMilli);
  EXPECT_TRUE(board->connector(0).level(Pin::TX, sched.now()));
  EXPECT_EQ(rd(0, LSR) & LSR_TEMT, 0);
  EXPECT_TRUE(peer.received().empty());
  setLine(0, 96, 0x03);  // programming the divisor starts the baud generator
  sched.advanceBy(2 * kMilli);
  EXPECT_EQ(peer.text(), "x");
}

TEST_F(BoardTest, ReceiverWithoutBaudClockMissesWhatArrivesMeanwhile) {
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(0), peer, LineFormat::fromBaud(115200, 8, Parity::None, 2));
  peer.send("lost");
  sched.advanceBy(kMilli);
  setLine(0, 8, 0x03);
  sched.advanceBy(kMilli);
  EXPECT_EQ(rd(0, LSR) & LSR_DR, 0);
  peer.send("k");
  sched.advanceBy(kMilli);
  EXPECT_EQ(rd(0, RHR), 'k');
  EXPECT_EQ(board->channel(0).counters().bytesReceived, 1u);
}

// ---------------------------------------------------------------------------------
// Trigger levels

class RxTrigger : public BoardTest, public ::testing::WithParamInterface<int> {};

TEST_P(RxTrigger, ReceiveDataInterruptWhenTheFifoReachesRxtrg) {
  const int trg = GetParam();
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(1), peer);
  setLine(1, 8, 0x03);
  fifoOn(1, static_cast<std::uint8_t>(trg), 8);
  wr(1, IER, IER_RDI);
  std::string data(static_cast<std::size_t>(trg), 'r');
  peer.send(data);
  auto& ch = board->channel(1);
  ASSERT_TRUE(runUntil([&] { return ch.rxCount() == static_cast<std::size_t>(trg - 1); }, kSecond));
  EXPECT_EQ(rd(1, ISR), 0xC1);
  EXPECT_EQ(rd(1, RXCNT), trg - 1);
  ASSERT_TRUE(runUntil([&] { return ch.rxCount() == static_cast<std::size_t>(trg); }, kSecond));
  EXPECT_EQ(rd(1, ISR), 0xC4);
  EXPECT_EQ(board->int0(), 0x02);
  rd(1, RHR);  // one below the trigger again
  EXPECT_EQ(rd(1, ISR), 0xC1);
}

INSTANTIATE_TEST_SUITE_P(Levels, RxTrigger, ::testing::Values(1, 2, 8, 32, 51, 64));

class TxTrigger : public BoardTest, public ::testing::WithParamInterface<int> {};

TEST_P(TxTrigger, ThrEmptyWhenTheFifoFallsBelowTxtrg) {
  const int trg = GetParam();
  setLine(2, 8, 0x03);
  fifoOn(2, 1, static_cast<std::uint8_t>(trg));
  wr(2, IER, IER_THRI);
  EXPECT_EQ(rd(2, ISR), 0xC2);  // enabling it with an empty FIFO raises it; reading clears it
  for (int i = 0; i < 64; ++i) wr(2, THR, static_cast<std::uint8_t>(i));
  EXPECT_EQ(rd(2, TXCNT), 63);  // the first byte went straight to the shift register
  EXPECT_EQ(cause(2), ISR_NONE);
  ASSERT_TRUE(runUntil([&] { return cause(2) == ISR_THRE; }, kSecond));
  EXPECT_EQ(rd(2, TXCNT), trg - 1);
  EXPECT_EQ(board->int0(), 0x04);
  EXPECT_EQ(rd(2, ISR), 0xC2);
  EXPECT_EQ(rd(2, ISR), 0xC1);  // cleared by reading it while it was the cause
}

INSTANTIATE_TEST_SUITE_P(Levels, TxTrigger, ::testing::Values(1, 4, 13, 32, 63));

// At the end of each character the shift register takes the next byte, if
// one waits and the baud generator runs, and THR empty comes at the end of
// the character that leaves fewer than TXTRG bytes waiting, not before.
struct EndOfCharacterCase {
  std::uint8_t txtrg;
  int bytes;         // written at once; the first goes straight to the shift register
  bool stopAfterOne;  // divisor 0 once the first character is under way: the rest wait
};

class EndOfCharacter : public BoardTest, public ::testing::WithParamInterface<EndOfCharacterCase> {};

TEST_P(EndOfCharacter, TakesTheNextByteAndRaisesThrEmptyBelowTheTrigger) {
  const EndOfCharacterCase& c = GetParam();
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(3), peer);
  setLine(3, 8, 0x03);
  fifoOn(3, 1, c.txtrg);
  wr(3, IER, IER_THRI);
  rd(3, ISR);  // clears the THR empty that enabling it raised
  const Nanos charTime = board->channel(3).format().charTime();
  const Nanos t0 = sched.now();
  for (int i = 0; i < c.bytes; ++i) wr(3, THR, static_cast<std::uint8_t>('a' + i));
  if (c.stopAfterOne) {
    wr(3, LCR, 0x03 | LCR_DLAB);
    wr(3, DLL, 0);
    wr(3, LCR, 0x03);
    sched.advanceTo(t0 + 3 * charTime);
    EXPECT_EQ(board->channel(3).counters().bytesSent, 1u);
    EXPECT_EQ(rd(3, TXCNT), c.bytes - 1);
    EXPECT_EQ(rd(3, LSR) & LSR_TEMT, c.bytes == 1 ? LSR_TEMT : 0);
    return;
  }
  // A lone byte leaves the FIFO empty as it starts: THR empty at once. Else
  // the last write cleared it, and the end of character k takes a byte and
  // leaves bytes - 2 - k waiting: the first end to leave fewer than TXTRG
  // raises it.
  const int raisedAt = c.bytes == 1 ? -1 : std::max(0, c.bytes - 1 - c.txtrg);
  for (int k = 0; k < c.bytes; ++k) {
    sched.advanceTo(t0 + static_cast<Nanos>(k + 1) * charTime - 1);
    EXPECT_EQ(cause(3), k > raisedAt ? ISR_THRE : ISR_NONE) << "before end " << k;
    sched.advanceTo(t0 + static_cast<Nanos>(k + 1) * charTime);
    EXPECT_EQ(board->channel(3).counters().bytesSent, static_cast<std::uint64_t>(k + 1));
    EXPECT_EQ(board->channel(3).txCount(), static_cast<std::size_t>(std::max(0, c.bytes - 2 - k)));
    EXPECT_EQ(cause(3), k >= raisedAt ? ISR_THRE : ISR_NONE) << "at end " << k;
  }
  EXPECT_EQ(rd(3, LSR) & (LSR_THRE | LSR_TEMT), LSR_THRE | LSR_TEMT);
  EXPECT_EQ(peer.text(), std::string("abcdefgh").substr(0, static_cast<std::size_t>(c.bytes)));
}

INSTANTIATE_TEST_SUITE_P(Levels, EndOfCharacter,
                         ::testing::Values(EndOfCharacterCase{1, 1, false}, EndOfCharacterCase{1, 3, false},
                                           EndOfCharacterCase{2, 5, false}, EndOfCharacterCase{4, 8, false},
                                           EndOfCharacterCase{8, 4, false}, EndOfCharacterCase{1, 1, true},
                                           EndOfCharacterCase{1, 4, true}));

TEST_F(BoardTest, TriggerLevelsOutsideTheFifoAreClamped) {
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(0), peer);
  setLine(0, 8, 0x03);
  fifoOn(0, 0, 8);  // RXTRG 0 acts as 1
  wr(0, IER, IER_RDI);
  peer.send("x");
  sched.advanceBy(2 * board->channel(0).format().charTime());
  EXPECT_EQ(rd(0, ISR), 0xC4);
}

// ---------------------------------------------------------------------------------
// Causes, their priority and what clears each

class Causes : public BoardTest {
 protected:
  ScriptedPeer peer{ScriptedPeer::Options{.ready = false}};
  std::unique_ptr<EndpointCable> cable;
  void SetUp() override {
    // The peer sends with odd parity to a channel expecting even: parity errors.
    cable = std::make_unique<EndpointCable>(sched, board->connector(0), peer,
                                            LineFormat::fromBaud(115200, 8, Parity::Odd, 2));
    setLine(0, 8, 0x1B);  // 115200 8E1
    fifoOn(0, 8, 8);
  }
};

TEST_F(Causes, ReportedByPriorityAndClearedEachByItsOwnAction) {
  wr(0, IER, IER_RDI | IER_THRI | IER_RLSI | IER_MSI);  // THR empty raised at once
  peer.setInput(Pin::CTS, true);                            // modem status
  peer.send("AB");                                          // 'A' odd-parity = even-parity error
  const Nanos charTime = board->channel(0).format().charTime();
  sched.advanceBy(2 * charTime);
  ASSERT_EQ(board->channel(0).rxCount(), 2u);
  EXPECT_EQ(rd(0, ISR), 0xC6);  // line status: the head character has a parity error
  EXPECT_EQ(rd(0, ISR), 0xC6);  // reading ISR does not clear it
  EXPECT_EQ(rd(0, LSR) & (LSR_DR | LSR_PE | LSR_FIFOERR), LSR_DR | LSR_PE | LSR_FIFOERR);
  EXPECT_EQ(rd(0, ISR), 0xC2);  // 2 < RXTRG: no receive data; THR empty is next
  EXPECT_EQ(rd(0, ISR), 0xC0);  // the read cleared THR empty; modem status remains
  EXPECT_EQ(rd(0, MSR), MSR_DCTS | MSR_CTS);
  EXPECT_EQ(rd(0, ISR), 0xC1);
  EXPECT_EQ(board->int0(), 0x00);
  // Silence for four character times: time-out, above receive data.
  wr(0, RXTRG, 1);
  EXPECT_EQ(rd(0, ISR), 0xC4);
  sched.advanceBy(4 * charTime);
  EXPECT_EQ(rd(0, ISR), 0xCC);
  EXPECT_EQ(rd(0, RHR), 'A');  // reading RHR restarts the timer
  EXPECT_EQ(rd(0, ISR), 0xC6);  // 'B' (odd parity 1 where even wants 0): its error shows now
  rd(0, LSR);
  EXPECT_EQ(rd(0, ISR), 0xC4);
  EXPECT_EQ(rd(0, RHR), 'B');
  EXPECT_EQ(rd(0, ISR), 0xC1);
  EXPECT_EQ(rd(0, LSR) & LSR_FIFOERR, 0);
}

TEST_F(Causes, TimeoutNeedsFourCharacterTimesOfSilence) {
  wr(0, IER, IER_RDI);
  const LineFormat fmt = board->channel(0).format();
  const Nanos charTime = fmt.charTime();
  // Sent back to back from now; the last character lands at its stop-bit sample.
  const Nanos last = sched.now() + 2 * charTime + fmt.halfBits(2 * static_cast<std::uint64_t>(fmt.sampledBits()) - 1);
  peer.send(std::string_view("\x03\x05\x06", 3));  // even parity on odd-parity wire: no error
  sched.advanceTo(last - 1);
  EXPECT_EQ(board->channel(0).rxCount(), 2u);
  sched.advanceTo(last);
  ASSERT_EQ(board->channel(0).rxCount(), 3u);
  EXPECT_EQ(rd(0, ISR), 0xC1);  // 3 < RXTRG 8
  sched.advanceTo(last + 4 * charTime - 1);
  EXPECT_EQ(rd(0, ISR), 0xC1);
  EXPECT_FALSE(lines.asserted(10));
  sched.advanceTo(last + 4 * charTime);
  EXPECT_TRUE(lines.asserted(10));  // the line rises on its own, without a register access
  EXPECT_EQ(rd(0, ISR), 0xCC);
  rd(0, RHR);
  EXPECT_EQ(rd(0, ISR), 0xC1);
  sched.advanceBy(4 * charTime);
  EXPECT_EQ(rd(0, ISR), 0xCC);
  rd(0, RHR);
  rd(0, RHR);
  sched.advanceBy(10 * charTime);
  EXPECT_EQ(rd(0, ISR), 0xC1);  // nothing waiting, no time-out
}

// The time-out comes to pass while its interrupt is off and nothing looks at
// the channel; a character after it does not take it back, so enabling the
// interrupt then reports it at once.
TEST_F(Causes, TimeoutThatPassedUnseenStandsWhenMoreDataComes) {
  const Nanos charTime = board->channel(0).format().charTime();
  peer.send(std::string_view("\x03", 1));
  sched.advanceBy(10 * charTime);
  peer.send(std::string_view("\x05", 1));
  sched.advanceBy(2 * charTime);
  ASSERT_EQ(board->channel(0).rxCount(), 2u);
  wr(0, IER, IER_RDI);
  EXPECT_EQ(rd(0, ISR), 0xCC);
  EXPECT_TRUE(lines.asserted(10));
  rd(0, RHR);
  EXPECT_EQ(rd(0, ISR), 0xC1);  // reading RHR clears it; one character waits, below the trigger
}

// A handler that comes for a time-out must still find it after more data came
// in during the interrupt latency, or the interrupt goes unclaimed.
TEST_F(Causes, TimeoutHoldsUntilRhrIsReadThoughMoreCharactersArrive) {
  wr(0, IER, IER_RDI);
  const Nanos charTime = board->channel(0).format().charTime();
  peer.send(std::string_view("\x03", 1));
  ASSERT_TRUE(runUntil([&] { return board->channel(0).rxCount() == 1; }, kSecond));
  sched.advanceBy(4 * charTime);
  ASSERT_EQ(board->channel(0).peekIsr(), 0xCC);
  peer.send(std::string_view("\x05\x06", 2));
  ASSERT_TRUE(runUntil([&] { return board->channel(0).rxCount() == 3; }, kSecond));
  EXPECT_EQ(rd(0, ISR), 0xCC);  // 3 < RXTRG 8, yet the time-out stays
  EXPECT_TRUE(lines.asserted(10));
  EXPECT_EQ(rd(0, RHR), 0x03);
  EXPECT_EQ(rd(0, ISR), 0xC1);  // the read cleared it and restarted the silence
  sched.advanceBy(4 * charTime);
  EXPECT_EQ(rd(0, ISR), 0xCC);
}

// An RHR read leaves receive data pending exactly while the FIFO holds its
// trigger level, and starts the silence that ends in a time-out while data
// waits: for FIFOs read from below, at and above the trigger, and read empty.
struct RhrReadCase {
  std::uint8_t rxtrg;
  int received;  // characters in the FIFO before the read
};

class RhrRead : public Causes, public ::testing::WithParamInterface<RhrReadCase> {};

TEST_P(RhrRead, LeavesTheCauseOfWhatRemainsAndRestartsTheSilence) {
  const RhrReadCase& c = GetParam();
  wr(0, IER, IER_RDI);
  wr(0, RXTRG, c.rxtrg);
  const Nanos charTime = board->channel(0).format().charTime();
  // Even parity on the odd-parity wire: no errors.
  const std::string text("\x03\x05\x06\x09\x0A\x0C\x11\x12\x14\x18", 10);
  peer.send(text.substr(0, static_cast<std::size_t>(c.received)));
  sched.advanceBy(static_cast<Nanos>(c.received) * charTime);
  ASSERT_EQ(board->channel(0).rxCount(), static_cast<std::size_t>(c.received));
  EXPECT_EQ(rd(0, ISR), c.received >= c.rxtrg ? 0xC4 : 0xC1);
  EXPECT_EQ(rd(0, RHR), 0x03);
  const Nanos readAt = sched.now();
  const int left = c.received - 1;
  EXPECT_EQ(rd(0, ISR), left >= c.rxtrg ? 0xC4 : 0xC1);
  EXPECT_EQ(lines.asserted(10), left >= c.rxtrg);
  sched.advanceTo(readAt + 4 * charTime - 1);
  EXPECT_EQ(board->channel(0).peekIsr(), left >= c.rxtrg ? 0xC4 : 0xC1);
  sched.advanceTo(readAt + 4 * charTime);
  EXPECT_EQ(board->channel(0).peekIsr(), left > 0 ? 0xCC : 0xC1);
  EXPECT_EQ(lines.asserted(10), left > 0);
  for (int i = 1; i < c.received; ++i) EXPECT_EQ(rd(0, RHR), static_cast<std::uint8_t>(text[static_cast<std::size_t>(i)]));
  EXPECT_EQ(rd(0, ISR), 0xC1);
  EXPECT_FALSE(lines.asserted(10));
}

INSTANTIATE_TEST_SUITE_P(Levels, RhrRead,
                         ::testing::Values(RhrReadCase{1, 1}, RhrReadCase{1, 2}, RhrReadCase{1, 3},
                                           RhrReadCase{4, 1}, RhrReadCase{4, 2}, RhrReadCase{4, 4},
                                           RhrReadCase{4, 5}, RhrReadCase{8, 7}, RhrReadCase{8, 8},
                                           RhrReadCase{8, 9}, RhrReadCase{8, 10}));

// What a character's arrival leaves in ISR, taken at its stop bit or later,
// for FIFOs below, at and above the trigger, full, after a time-out, with an
// error and with the receive interrupts on or off. The ISR it leaves must be
// the one a recomputation of every cause finds (writing RXTRG again makes
// one), and the silence it starts must end in a time-out four character times
// after it.
struct ArrivalCase {
  std::uint8_t ier;
  std::uint8_t rxtrg;
  int before;          // characters in the FIFO when it arrives
  bool silenceBefore;  // they waited five character times, unread
  bool atDeadline;     // its stop bit comes four character times after theirs
  bool isBreak;        // it is a break (a 0x00 with BI and FE)
  Nanos lookAfter;     // how long after its stop bit the channel is first looked at, in character times
  std::uint8_t isr;    // ISR once it is taken
};

// A channel at 115200 8N1 with a peer that follows its format, for the tables
// of what a character, an RHR read or an LSR read leaves.
class FollowingPeer : public BoardTest {
 protected:
  ScriptedPeer peer;
  EndpointCable cable{sched, board->connector(0), peer};
  Nanos charTime = 0;

  void configure(bool fifo, std::uint8_t rxtrg) {
    setLine(0, 8, 0x03);
    if (fifo)
      fifoOn(0, rxtrg, 1);
    else
      wr(0, FCR, 0);
    charTime = board->channel(0).format().charTime();
  }
  // n characters back to back, 'a' on; the one at breakAt is a break of two
  // character times instead. Returns the characters sent.
  std::string sendFromA(int n, int breakAt = -1) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      if (i == breakAt) {
        peer.sendBreak(2 * charTime);
        continue;
      }
      text.push_back(static_cast<char>('a' + i % 26));
      peer.send(text.substr(text.size() - 1));
    }
    return text;
  }
  // ISR and the interrupt line stand when every cause is recomputed (writing
  // RXTRG again with the same level makes one).
  void expectRecomputationAgrees(std::uint8_t rxtrg) {
    const std::uint8_t isr = board->channel(0).peekIsr();
    const bool asserted = lines.asserted(10);
    wr(0, RXTRG, rxtrg);
    EXPECT_EQ(board->channel(0).peekIsr(), isr);
    EXPECT_EQ(lines.asserted(10), asserted);
  }
  // Silence from `from` on, with data waiting, ends in a time-out four
  // character times later and not before.
  void expectTimeoutAfterSilenceFrom(Nanos from) {
    const std::uint8_t isr = board->channel(0).peekIsr();
    sched.advanceTo(from + 4 * charTime - 1);
    EXPECT_EQ(board->channel(0).peekIsr(), isr);
    sched.advanceTo(from + 4 * charTime);
    EXPECT_EQ(board->channel(0).peekIsr(), 0xCC);
    EXPECT_TRUE(lines.asserted(10));
  }
};

class Arrival : public FollowingPeer, public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(Arrival, LeavesTheCausesARecomputationFinds) {
  const ArrivalCase& c = GetParam();
  configure(true, c.rxtrg);
  wr(0, IER, c.ier);
  const LineFormat fmt = board->channel(0).format();
  const Nanos stopSample = fmt.halfBits(2 * static_cast<std::uint64_t>(fmt.sampledBits()) - 1);
  const std::string text = sendFromA(c.before);
  sched.advanceBy(static_cast<Nanos>(c.before) * charTime + (c.silenceBefore ? 5 * charTime : 0));
  if (c.atDeadline) sched.advanceBy(3 * charTime);  // the last one's stop bit and four characters
  const Nanos arrival = sched.now() + stopSample;
  if (c.isBreak)
    peer.sendBreak(2 * charTime);
  else
    peer.send("Z");
  sched.advanceTo(arrival + c.lookAfter * charTime);
  const std::size_t held = std::min<std::size_t>(static_cast<std::size_t>(c.before) + 1, UartChannel::kFifoSize);
  ASSERT_EQ(board->channel(0).rxCount(), held);
  const std::uint8_t isr = board->channel(0).peekIsr();
  EXPECT_EQ(isr, c.isr);
  EXPECT_EQ(lines.asserted(10), (c.isr & 0x01) == 0);
  expectRecomputationAgrees(c.rxtrg);
  if ((c.ier & IER_RDI) && c.lookAfter < 4 && (isr & 0x0F) != ISR_RLS && (isr & 0x0F) != ISR_TIMEOUT)
    expectTimeoutAfterSilenceFrom(arrival);
  std::string got;
  for (std::uint8_t lsr = rd(0, LSR); lsr & LSR_DR; lsr = rd(0, LSR)) got.push_back(static_cast<char>(rd(0, RHR)));
  std::string expected = text;
  if (held > text.size()) expected.push_back(c.isBreak ? '\0' : 'Z');
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(
    States, Arrival,
    ::testing::Values(ArrivalCase{IER_RDI, 8, 0, false, false, false, 0, 0xC1},    // below the trigger
                      ArrivalCase{IER_RDI, 8, 6, false, false, false, 0, 0xC1},
                      ArrivalCase{IER_RDI, 8, 7, false, false, false, 0, 0xC4},    // reaches it
                      ArrivalCase{IER_RDI, 8, 9, false, false, false, 0, 0xC4},    // above it
                      ArrivalCase{IER_RDI, 1, 0, false, false, false, 0, 0xC4},
                      ArrivalCase{IER_RDI, 8, 2, false, false, false, 2, 0xC1},    // taken late
                      ArrivalCase{IER_RDI, 8, 0, false, false, false, 5, 0xCC},    // taken after its own time-out
                      ArrivalCase{IER_RDI, 8, 3, true, false, false, 0, 0xCC},     // after a time-out
                      ArrivalCase{IER_RDI, 8, 3, false, true, false, 0, 0xCC},     // with it
                      ArrivalCase{IER_RLSI, 8, 3, true, false, false, 0, 0xC1},    // time-out unseen, RDI off
                      ArrivalCase{0, 8, 3, false, false, false, 0, 0xC1},
                      ArrivalCase{IER_RDI | IER_RLSI, 8, 0, false, false, true, 0, 0xC6},  // an error at the head
                      ArrivalCase{IER_RDI | IER_RLSI, 8, 2, false, false, true, 0, 0xC1},  // behind it
                      ArrivalCase{IER_RDI, 8, 0, false, false, true, 0, 0xC1},
                      ArrivalCase{IER_RDI | IER_RLSI, 8, 64, false, false, false, 0, 0xC6},  // overrun
                      ArrivalCase{IER_RDI, 8, 64, false, false, false, 0, 0xC4}));

// What an RHR read leaves in ISR, with FIFOs or without, the receive
// interrupts on or off, after a time-out and with an error at the head or behind it:
// the ISR a recomputation of every cause finds (writing RXTRG again makes
// one), and a time-out four character times after the read while data waits.
struct ReadCase {
  std::uint8_t ier;
  bool fifo;
  std::uint8_t rxtrg;
  int received;        // characters sent before the read
  bool timedOut;       // they waited five character times, unread
  int breakAt;         // which of them is a break (-1: none)
  std::uint8_t isr;    // ISR after the read
};

class RhrReadState : public FollowingPeer, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(RhrReadState, LeavesTheCausesARecomputationFinds) {
  const ReadCase& c = GetParam();
  configure(c.fifo, c.rxtrg);
  wr(0, IER, c.ier);
  sendFromA(c.received, c.breakAt);
  sched.advanceBy(static_cast<Nanos>(c.received + (c.breakAt >= 0 ? 2 : 0)) * charTime + (c.timedOut ? 5 * charTime : 0));
  ASSERT_EQ(board->channel(0).rxCount(), c.fifo ? std::min<std::size_t>(static_cast<std::size_t>(c.received), 64) : 1u);
  EXPECT_EQ(rd(0, RHR), c.breakAt == 0 ? 0 : c.fifo || c.received == 1 ? 'a' : 'a' + c.received - 1);
  const Nanos readAt = sched.now();
  EXPECT_EQ((board->channel(0).peekLsr() & LSR_FIFOERR) != 0, c.fifo && c.breakAt >= 1);  // errors behind the head
  const std::uint8_t isr = board->channel(0).peekIsr();
  EXPECT_EQ(isr, c.isr);
  EXPECT_EQ(lines.asserted(10), (c.isr & 0x01) == 0);
  expectRecomputationAgrees(c.rxtrg);
  if ((c.ier & IER_RDI) && c.fifo && board->channel(0).rxCount() > 0 && (isr & 0x0F) != ISR_RLS)
    expectTimeoutAfterSilenceFrom(readAt);
}

INSTANTIATE_TEST_SUITE_P(
    States, RhrReadState,
    ::testing::Values(ReadCase{IER_RDI, true, 8, 3, false, -1, 0xC1},  // below the trigger
                      ReadCase{IER_RDI, true, 2, 3, false, -1, 0xC4},  // still at it
                      ReadCase{IER_RDI, true, 3, 3, false, -1, 0xC1},  // falls below it
                      ReadCase{IER_RDI, true, 1, 1, false, -1, 0xC1},  // read empty
                      ReadCase{IER_RDI, true, 8, 3, true, -1, 0xC1},   // takes the time-out back
                      ReadCase{IER_RDI, false, 1, 1, false, -1, 0x01},  // without FIFOs
                      ReadCase{IER_RDI, false, 1, 2, false, -1, 0x01},
                      ReadCase{IER_RLSI, true, 8, 3, false, -1, 0xC1},
                      ReadCase{IER_RLSI, true, 2, 3, false, -1, 0xC1},  // at the trigger, RDI off
                      ReadCase{0, true, 1, 3, false, -1, 0xC1},
                      ReadCase{IER_RDI | IER_RLSI, true, 8, 65, false, -1, 0xC6},  // the overrun stays
                      ReadCase{0, true, 8, 3, true, -1, 0xC1},
                      ReadCase{IER_RDI | IER_RLSI, true, 8, 3, false, 1, 0xC6},  // the error comes to the head
                      ReadCase{IER_RDI, true, 8, 3, false, 1, 0xC1},
                      ReadCase{IER_RDI, true, 2, 3, false, 1, 0xC4},
                      ReadCase{IER_RDI | IER_RLSI, true, 8, 3, false, 0, 0xC1},  // the error read away
                      ReadCase{IER_RDI, true, 2, 3, false, 0, 0xC4}));

TEST_F(Causes, ThrEmptyClearedByWritingThrAndRaisedAgainByIer) {
  wr(0, IER, IER_THRI);
  EXPECT_EQ(cause(0), ISR_THRE);
  wr(0, THR, 'x');  // the write clears it; the byte moves on to the shift register at once
  wr(0, THR, 'y');  // and this one waits in the FIFO
  EXPECT_EQ(cause(0), ISR_NONE);
  EXPECT_EQ(rd(0, TXCNT), 1);
  wr(0, IER, 0);
  wr(0, IER, IER_THRI);  // 1 < TXTRG 8: the condition holds, setting bit 1 raises it
  EXPECT_EQ(rd(0, ISR), 0xC2);
  EXPECT_EQ(rd(0, ISR), 0xC1);
  wr(0, IER, IER_THRI);  // bit 1 already set: no new interrupt
  EXPECT_EQ(rd(0, ISR), 0xC1);
}

TEST_F(BoardTest, WithoutFifosIsrBits76ReadZeroAndThrEmptyFollowsTheHoldingRegister) {
  setLine(0, 8, 0x03);
  wr(0, IER, IER_THRI);
  EXPECT_EQ(rd(0, ISR), 0x02);
  wr(0, THR, 'a');  // holding register → shift register: empty again at once
  EXPECT_EQ(rd(0, ISR), 0x02);
  wr(0, THR, 'b');
  EXPECT_EQ(rd(0, ISR), 0x01);  // 'b' waits in the holding register
  EXPECT_EQ(rd(0, LSR) & LSR_THRE, 0);
  ASSERT_TRUE(runUntil([&] { return cause(0) == ISR_THRE; }, kSecond));
  EXPECT_EQ(rd(0, LSR) & (LSR_THRE | LSR_TEMT), LSR_THRE);
}

// Writing to a full transmitter loses the written byte and keeps what waits.
class FullTransmitter : public BoardTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FullTransmitter, LosesTheWrittenByteAndKeepsWhatWaits) {
  const bool fifo = GetParam();
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(0), peer);
  setLine(0, 8, 0x03);
  if (fifo) fifoOn(0, 1, 1);
  const std::size_t room = fifo ? 64 : 1;  // behind the shift register
  std::vector<std::uint8_t> written(room + 3);
  std::iota(written.begin(), written.end(), 0x20);
  for (std::uint8_t b : written) wr(0, THR, b);
  EXPECT_EQ(rd(0, TXCNT), room);
  EXPECT_EQ(board->channel(0).counters().txDropped, 2u);
  sched.advanceBy((room + 4) * board->channel(0).format().charTime());
  written.resize(room + 1);
  EXPECT_EQ(peer.bytes(), written);
}

INSTANTIATE_TEST_SUITE_P(FifoOnOff, FullTransmitter, ::testing::Bool());

// ---------------------------------------------------------------------------------
// Overrun

TEST_F(BoardTest, OverrunLosesTheArrivingCharacterAndKeepsTheFifo) {
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(0), peer);
  setLine(0, 1, 0x03);
  fifoOn(0, 64, 8);
  wr(0, IER, IER_RLSI);
  std::vector<std::uint8_t> data(70);
  std::iota(data.begin(), data.end(), 0);
  peer.send(data);
  sched.advanceBy(80 * board->channel(0).format().charTime());
  EXPECT_EQ(rd(0, RXCNT), 64);
  EXPECT_EQ(rd(0, ISR), 0xC6);
  EXPECT_EQ(board->channel(0).counters().overruns, 6u);
  EXPECT_EQ(board->channel(0).counters().bytesReceived, 70u);
  EXPECT_EQ(rd(0, LSR) & (LSR_DR | LSR_OE), LSR_DR | LSR_OE);
  EXPECT_EQ(rd(0, LSR) & LSR_OE, 0);  // reported once
  EXPECT_EQ(rd(0, ISR), 0xC1);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(rd(0, RHR), i);
  EXPECT_EQ(rd(0, LSR) & LSR_DR, 0);
}

TEST_F(BoardTest, OverrunWithoutFifoOverwritesTheHoldingRegister) {
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(0), peer);
  setLine(0, 8, 0x03);
  wr(0, IER, IER_RLSI | IER_RDI);
  peer.send("12");
  sched.advanceBy(3 * board->channel(0).format().charTime());
  EXPECT_EQ(rd(0, ISR), 0x06);  // line status: the overrun
  EXPECT_EQ(rd(0, LSR) & (LSR_DR | LSR_OE), LSR_DR | LSR_OE);
  EXPECT_EQ(rd(0, ISR), 0x04);  // the LSR read took the overrun; data remains
  EXPECT_EQ(rd(0, RHR), '2');
  EXPECT_EQ(rd(0, ISR), 0x01);
  EXPECT_EQ(board->channel(0).counters().overruns, 1u);
}

// A 16450 has no receive time-out: without FIFOs a waiting character stays a
// receive-data cause however long it waits.
TEST_F(BoardTest, WithoutFifosThereIsNoReceiveTimeout) {
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(0), peer);
  setLine(0, 8, 0x03);
  wr(0, IER, IER_RDI);
  peer.send("t");
  sched.advanceBy(20 * board->channel(0).format().charTime());
  EXPECT_EQ(rd(0, ISR), 0x04);
  EXPECT_EQ(rd(0, RHR), 't');
  EXPECT_EQ(rd(0, ISR), 0x01);
}

// What a driver finds before it has touched the channel.
TEST_F(BoardTest, PowerUpValues) {
  struct {
    std::uint8_t reg;
    std::uint8_t value;
  } const cases[] = {
      {IER, 0x00}, {ISR, 0x01}, {LCR, 0x00}, {MCR, 0x00},   {LSR, LSR_THRE | LSR_TEMT}, {MSR, 0x00}, {SPR, 0x00},
      {FCTR, 0x00}, {EFR, 0x00}, {TXCNT, 0x00}, {RXCNT, 0x00}, {XOFF1, 0x00},           {XON2, 0x00},
  };
  for (int ch = 0; ch < 4; ++ch)
    for (const auto& c : cases) EXPECT_EQ(rd(ch, c.reg), c.value) << "channel " << ch << " register " << int(c.reg);
  wr(0, LCR, LCR_DLAB);
  EXPECT_EQ(rd(0, DLL), 0x00);  // the baud generator stands still
  EXPECT_EQ(rd(0, DLM), 0x00);
  EXPECT_FALSE(board->channel(0).format().running());
  EXPECT_EQ(board->read8(INT0), 0x00);
  EXPECT_FALSE(lines.asserted(10));
}

// ---------------------------------------------------------------------------------
// Loopback

TEST_F(BoardTest, LoopbackTurnsTransmitterAndModemOutputsBackInside) {
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(0), peer);
  setLine(0, 8, 0x03);
  fifoOn(0, 8, 8);
  auto& tx = board->connector(0).pin(Pin::TX);
  tx.retain(sched.now());
  const Nanos t0 = sched.now();
  wr(0, MCR, MCR_LOOP);
  EXPECT_EQ(rd(0, MSR) & 0xF0, 0);  // outputs off: all inputs read deasserted
  for (char ch : std::string("loop")) wr(0, THR, static_cast<std::uint8_t>(ch));
  sched.advanceBy(10 * board->channel(0).format().charTime());
  EXPECT_EQ(rd(0, RXCNT), 4);
  std::string back;
  for (int i = 0; i < 4; ++i) back.push_back(static_cast<char>(rd(0, RHR)));
  EXPECT_EQ(back, "loop");
  EXPECT_TRUE(peer.received().empty());
  EXPECT_EQ(tx.find(t0, false), std::nullopt);  // the TX pin stayed at mark
  tx.release(t0);

  struct {
    std::uint8_t mcr;
    std::uint8_t msr;
  } const wiring[] = {{MCR_DTR, MSR_DSR}, {MCR_RTS, MSR_CTS}, {MCR_OUT1, MSR_RI}, {MCR_OUT2, MSR_DCD}};
  for (const auto& w : wiring) {
    wr(0, MCR, MCR_LOOP | w.mcr);
    EXPECT_EQ(rd(0, MSR) & 0xF0, w.msr) << int(w.mcr);
    EXPECT_FALSE(peer.boardOutput(Pin::RTS));  // the connector's outputs stay released
    EXPECT_FALSE(peer.boardOutput(Pin::DTR));
    wr(0, MCR, MCR_LOOP);
    const std::uint8_t delta = rd(0, MSR) & 0x0F;
    // RI reports only its trailing edge; the others every change.
    const std::uint8_t expected = w.msr == MSR_DSR ? MSR_DDSR : w.msr == MSR_CTS ? MSR_DCTS
                                : w.msr == MSR_RI  ? MSR_TERI : MSR_DDCD;
    EXPECT_EQ(delta, expected) << int(w.mcr);
  }
  wr(0, MCR, MCR_DTR | MCR_RTS);  // leaving loopback: outputs reach the connector
  EXPECT_TRUE(peer.boardOutput(Pin::RTS));
  EXPECT_TRUE(peer.boardOutput(Pin::DTR));
}

// Loopback switched on in the middle of a character: the receiver inside finds
// the rest of the frame the transmitter is sending. 0x0F goes out as
// 0 1111 0000 1; from the middle of data bit 0 on, the receiver takes data bit
// 4 for a start bit and samples 0 0 0 1 (the stop bit) and idle mark.
TEST_F(BoardTest, LoopbackSwitchedOnMidCharacterReceivesTheRestOfTheFrame) {
  setLine(0, 8, 0x03);
  fifoOn(0, 8, 8);
  const LineFormat f = board->channel(0).format();
  wr(0, THR, 0x0F);
  sched.advanceBy(f.halfBits(3));
  wr(0, MCR, MCR_LOOP);
  sched.advanceBy(3 * f.charTime());
  EXPECT_EQ(rd(0, RXCNT), 1);
  EXPECT_EQ(rd(0, LSR) & (LSR_PE | LSR_FE | LSR_BI), 0);
  EXPECT_EQ(rd(0, RHR), 0xF8);
}

TEST_F(BoardTest, RingIndicatorReportsOnlyItsTrailingEdge) {
  ScriptedPeer peer{ScriptedPeer::Options{.ready = false}};
  EndpointCable cable(sched, board->connector(3), peer);
  wr(3, IER, IER_MSI);
  rd(3, MSR);
  peer.setInput(Pin::RI, true);
  EXPECT_EQ(rd(3, MSR), MSR_RI);
  EXPECT_EQ(cause(3), ISR_NONE);
  peer.setInput(Pin::RI, false);
  EXPECT_EQ(cause(3), ISR_MSR);
  EXPECT_EQ(board->int0(), 0x08);
  EXPECT_EQ(rd(3, MSR), MSR_TERI);
  EXPECT_EQ(rd(3, MSR), 0);
}

// ---------------------------------------------------------------------------------
// Break

// The transmitter goes on from character to character while nothing stops
// it, and a break, internal loopback or a stopped baud generator set between
// two characters decides where the next ones go until it is taken back
// before the last: to the wire, nowhere, the own receiver, or not yet.
struct TransmitCase {
  std::uint8_t lcr;  // LCR and MCR from just before the second character
  std::uint8_t mcr;  // to just before the fourth
  std::uint16_t divisor;
  const char* peerGets;  // a break shows as '#'
  const char* selfGets;
};

class TransmitterOnItsWay : public BoardTest, public ::testing::WithParamInterface<TransmitCase> {};

TEST_P(TransmitterOnItsWay, SendsEachCharacterWhereTheSettingsOfItsStartSay) {
  const TransmitCase& c = GetParam();
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(0), peer, LineFormat::fromRegisters(0x03, 8, false));
  setLine(0, 8, 0x03);
  fifoOn(0, 1, 1);
  const std::uint8_t mcr = MCR_RTS | MCR_DTR | MCR_OUT2;
  wr(0, MCR, mcr);
  const Nanos charTime = board->channel(0).format().charTime();
  const Nanos t0 = sched.now();
  for (char ch : std::string("abcd")) wr(0, THR, static_cast<std::uint8_t>(ch));
  sched.advanceTo(t0 + charTime - 1);
  wr(0, MCR, c.mcr);
  if (c.divisor != 8) setLine(0, c.divisor, c.lcr);
  wr(0, LCR, c.lcr);
  sched.advanceTo(t0 + 3 * charTime - 1);
  if (c.divisor != 8) setLine(0, 8, 0x03);
  wr(0, LCR, 0x03);
  wr(0, MCR, mcr);
  sched.advanceBy(10 * charTime);
  EXPECT_EQ(board->channel(0).counters().bytesSent, 4u);
  std::string got;
  for (const RxChar& r : peer.received()) got.push_back(r.breakCondition ? '#' : static_cast<char>(r.data));
  EXPECT_EQ(got, c.peerGets);
  std::string self;
  for (std::uint8_t lsr = rd(0, LSR); lsr & LSR_DR; lsr = rd(0, LSR)) self.push_back(static_cast<char>(rd(0, RHR)));
  EXPECT_EQ(self, c.selfGets);
}

INSTANTIATE_TEST_SUITE_P(States, TransmitterOnItsWay,
                         ::testing::Values(TransmitCase{0x03, MCR_RTS | MCR_DTR | MCR_OUT2, 8, "abcd", ""},
                                           TransmitCase{0x03 | LCR_BREAK, MCR_RTS | MCR_DTR | MCR_OUT2, 8, "a#d", ""},
                                           TransmitCase{0x03, MCR_RTS | MCR_DTR | MCR_OUT2 | MCR_LOOP, 8, "ad", "bc"},
                                           TransmitCase{0x03, MCR_RTS | MCR_DTR | MCR_OUT2, 0, "abcd", ""}));

TEST_F(BoardTest, BreakSentHoldsTheLineAtSpace) {
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(0), peer);
  setLine(0, 96, 0x03);
  const Nanos charTime = board->channel(0).format().charTime();
  wr(0, LCR, 0x03 | LCR_BREAK);
  sched.advanceBy(3 * charTime);
  EXPECT_FALSE(board->connector(0).level(Pin::TX, sched.now()));
  wr(0, LCR, 0x03);
  sched.advanceBy(charTime);
  wr(0, THR, 'k');
  sched.advanceBy(2 * charTime);
  ASSERT_EQ(peer.received().size(), 2u);
  EXPECT_TRUE(peer.received()[0].breakCondition);
  EXPECT_EQ(peer.received()[0].data, 0);
  EXPECT_EQ(peer.received()[1].data, 'k');
  EXPECT_FALSE(peer.received()[1].error());
}

TEST_F(BoardTest, BreakReceivedIsOneNullWithBreakAndFramingError) {
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(1), peer);
  setLine(1, 96, 0x1B);  // 9600 8E1
  fifoOn(1, 8, 8);
  wr(1, IER, IER_RLSI | IER_RDI);
  const Nanos charTime = board->channel(1).format().charTime();
  peer.sendBreak(5 * charTime);
  peer.send("ok");
  sched.advanceBy(10 * charTime);
  EXPECT_EQ(rd(1, ISR), 0xC6);
  EXPECT_EQ(rd(1, RXCNT), 3);
  EXPECT_EQ(rd(1, LSR) & 0x1F, LSR_DR | LSR_BI | LSR_FE);
  EXPECT_EQ(rd(1, RHR), 0x00);
  EXPECT_EQ(rd(1, LSR) & 0x1F, LSR_DR);
  EXPECT_EQ(rd(1, RHR), 'o');
  EXPECT_EQ(rd(1, RHR), 'k');
  EXPECT_EQ(board->channel(1).counters().breaks, 1u);
  EXPECT_EQ(board->channel(1).counters().errors, 1u);
}

// ---------------------------------------------------------------------------------
// Plain registers

TEST_F(BoardTest, ScratchDivisorAndEnhancedRegistersReadBack) {
  wr(0, SPR, 0x5A);
  EXPECT_EQ(rd(0, SPR), 0x5A);
  wr(0, LCR, LCR_DLAB);
  wr(0, DLL, 0x34);
  wr(0, DLM, 0x12);
  EXPECT_EQ(rd(0, DLL), 0x34);
  EXPECT_EQ(rd(0, DLM), 0x12);
  wr(0, LCR, 0x03);
  EXPECT_EQ(rd(0, IER), 0x00);  // DLM did not land in IER
  wr(0, IER, 0xFF);
  EXPECT_EQ(rd(0, IER), 0x0F);  // bits 7..4 need EFR bit 4
  wr(0, EFR, EFR_ENHANCED);
  EXPECT_EQ(rd(0, EFR), EFR_ENHANCED);
  wr(0, IER, 0xF0);
  EXPECT_EQ(rd(0, IER), 0xF0);
  wr(0, FCTR, 0xC0);
  EXPECT_EQ(rd(0, FCTR), 0xC0);
  for (std::uint8_t r : {XOFF1, XOFF2, XON1, XON2}) {
    wr(0, r, static_cast<std::uint8_t>(0x40 + r));
    EXPECT_EQ(rd(0, r), 0x40 + r);
  }
  EXPECT_EQ(rd(0, ISR) & 0x30, 0);  // bits 5:4 read 0 (the driver's presence test)
}

TEST_F(BoardTest, CountersFollowRegisterAccessAndTraffic) {
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(2), peer);
  const auto before = board->channel(2).counters();
  setLine(2, 8, 0x03);  // 4 writes, 1 read, 1 write
  EXPECT_EQ(board->channel(2).counters().registerWrites - before.registerWrites, 5u);
  EXPECT_EQ(board->channel(2).counters().registerReads - before.registerReads, 1u);
  wr(2, THR, 'a');
  peer.send("bc");
  sched.advanceBy(kMilli);
  const auto& c = board->channel(2).counters();
  EXPECT_EQ(c.bytesSent, 1u);
  EXPECT_EQ(c.bytesReceived, 2u);
  EXPECT_EQ(c.errors, 0u);
  EXPECT_EQ(board->channel(1).counters().registerReads, 0u);  // other channels untouched
}


// ---------------------------------------------------------------------------------
// Register rules around the FIFOs

// Enabling THR empty raises it when the transmit FIFO (or, without FIFOs, the
// holding register) is below the trigger level, and only then.
struct IerThreCase {
  const char* name;
  bool fifo;
  std::uint8_t txtrg;
  int written;  // bytes written before the enable; the first goes to the shift register
  bool raised;
};

class IerThre : public BoardTest, public ::testing::WithParamInterface<IerThreCase> {};

TEST_P(IerThre, EnablingRaisesItOnlyBelowTheTrigger) {
  const IerThreCase& c = GetParam();
  setLine(0, 96, 0x03);  // 9600: nothing leaves during the test
  if (c.fifo) fifoOn(0, 1, c.txtrg);
  for (int i = 0; i < c.written; ++i) wr(0, THR, static_cast<std::uint8_t>('a' + i));
  EXPECT_EQ(cause(0), ISR_NONE);
  wr(0, IER, IER_THRI);
  EXPECT_EQ(cause(0), c.raised ? ISR_THRE : ISR_NONE);
  EXPECT_EQ(board->int0(), c.raised ? 0x01 : 0x00);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IerThre,
    ::testing::Values(IerThreCase{"NoFifoEmpty", false, 0, 0, true},
                      IerThreCase{"NoFifoHoldingRegisterFull", false, 0, 2, false},
                      IerThreCase{"FifoBelowTrigger", true, 4, 4, true},    // 3 waiting
                      IerThreCase{"FifoAtTrigger", true, 4, 5, false},      // 4 waiting
                      IerThreCase{"FifoAboveTrigger", true, 4, 10, false},  // 9 waiting
                      IerThreCase{"FifoEmpty", true, 1, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ch0 sends single characters to ch1 over a null-modem cable, each with its own
// frame format; ch1 listens with 8E1, so an odd-parity character has a parity error.
// LSR as a read returns it, from what the receive FIFO (or holding register)
// holds, with errors at its head or behind it and after an overrun, and from
// the transmitter's state: the value the full computation (peekLsr) finds,
// and what the read leaves for the next one.
struct LsrCase {
  bool fifo;
  int received;  // characters sent to the channel
  int breakAt;   // which of them is a break (-1: none)
  int written;   // bytes written to THR just before the read
  std::uint8_t lsr;
  std::uint8_t again;  // the next read
};

class LsrRead : public FollowingPeer, public ::testing::WithParamInterface<LsrCase> {};

TEST_P(LsrRead, ShowsTheFifosAndClearsWhatItReportsOnce) {
  const LsrCase& c = GetParam();
  configure(c.fifo, 8);
  sendFromA(c.received, c.breakAt);
  sched.advanceBy(static_cast<Nanos>(c.received + 3) * charTime);
  for (int i = 0; i < c.written; ++i) wr(0, THR, static_cast<std::uint8_t>('x' + i));
  const std::uint8_t full = board->channel(0).peekLsr();
  const std::uint8_t lsr = rd(0, LSR);
  EXPECT_EQ(lsr, full);
  EXPECT_EQ(lsr, c.lsr);
  EXPECT_EQ(board->channel(0).peekLsr(), c.again);
  EXPECT_EQ(rd(0, LSR), c.again);
}

INSTANTIATE_TEST_SUITE_P(States, LsrRead,
                         ::testing::Values(LsrCase{true, 0, -1, 0, 0x60, 0x60},  // all empty
                                           LsrCase{true, 3, -1, 0, 0x61, 0x61},
                                           LsrCase{true, 3, -1, 1, 0x21, 0x21},  // a byte shifting out
                                           LsrCase{true, 3, -1, 2, 0x01, 0x01},  // and one waiting
                                           LsrCase{true, 0, -1, 1, 0x20, 0x20},
                                           LsrCase{true, 3, 0, 0, 0xF9, 0x61},   // a break at the head
                                           LsrCase{true, 3, 1, 0, 0xE1, 0xE1},   // behind it
                                           LsrCase{true, 3, 0, 2, 0x99, 0x01},
                                           LsrCase{true, 65, -1, 0, 0x63, 0x61},  // overrun
                                           LsrCase{false, 1, -1, 0, 0x61, 0x61},  // without FIFOs
                                           LsrCase{false, 1, 0, 0, 0x79, 0x61},
                                           LsrCase{false, 2, -1, 0, 0x63, 0x61},
                                           LsrCase{false, 1, -1, 2, 0x01, 0x01}));

class ErrorsInTheFifo : public BoardTest {
 protected:
  std::unique_ptr<NullModemCable> cable;
  void SetUp() override {
    cable = std::make_unique<NullModemCable>(sched, board->connector(0), board->connector(1));
    setLine(1, 8, 0x1B);
    fifoOn(1, 8, 8);
  }
  void send(std::uint8_t lcr, char c) {
    setLine(0, 8, lcr);
    wr(0, THR, static_cast<std::uint8_t>(c));
    sched.advanceBy(2 * board->channel(0).format().charTime());
  }
  static constexpr std::uint8_t kEven = 0x1B, kOdd = 0x0B;
};

TEST_F(ErrorsInTheFifo, LsrBit7ShowsAnErrorBehindTheHead) {
  send(kEven, 'a');
  send(kOdd, 'b');  // parity error
  send(kEven, 'c');
  ASSERT_EQ(rd(1, RXCNT), 3);
  constexpr std::uint8_t kBits = LSR_DR | LSR_PE | LSR_FE | LSR_BI | LSR_FIFOERR;
  EXPECT_EQ(rd(1, LSR) & kBits, LSR_DR | LSR_FIFOERR);  // 'a' at the head is fine
  EXPECT_EQ(rd(1, LSR) & kBits, LSR_DR | LSR_FIFOERR);  // reading LSR takes nothing back
  EXPECT_EQ(rd(1, RHR), 'a');
  EXPECT_EQ(rd(1, LSR) & kBits, LSR_DR | LSR_PE | LSR_FIFOERR);  // 'b' reached the head
  EXPECT_EQ(rd(1, RHR), 'b');
  EXPECT_EQ(rd(1, LSR) & kBits, LSR_DR);
  EXPECT_EQ(rd(1, RHR), 'c');
  EXPECT_EQ(rd(1, LSR) & kBits, 0);
}

TEST_F(ErrorsInTheFifo, WithoutFifosBit7StaysClear) {
  wr(1, FCR, 0);
  send(kOdd, 'b');
  EXPECT_EQ(rd(1, LSR) & (LSR_DR | LSR_PE | LSR_FIFOERR), LSR_DR | LSR_PE);
  EXPECT_EQ(rd(1, RXCNT), 1);  // the holding register counts as one
  EXPECT_EQ(rd(1, RHR), 'b');
  EXPECT_EQ(rd(1, RXCNT), 0);
}

TEST_F(ErrorsInTheFifo, ReceiveResetDropsDataErrorsAndCauses) {
  wr(1, IER, IER_RDI | IER_RLSI);
  send(kOdd, 'b');
  send(kEven, 'a');
  sched.advanceBy(4 * board->channel(1).format().charTime());  // time-out as well
  ASSERT_EQ(rd(1, ISR), 0xC6);
  wr(1, FCR, FCR_ENABLE | FCR_CLEAR_RX);
  EXPECT_EQ(rd(1, RXCNT), 0);
  EXPECT_EQ(rd(1, LSR) & (LSR_DR | LSR_PE | LSR_FE | LSR_BI | LSR_FIFOERR), 0);
  EXPECT_EQ(rd(1, ISR), 0xC1);
  EXPECT_FALSE(lines.asserted(10));
  send(kEven, 'c');  // the receiver goes on as before
  EXPECT_EQ(rd(1, RHR), 'c');
}

TEST_F(BoardTest, TransmitResetDropsWhatWaitsButNotTheCharacterBeingSent) {
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(0), peer);
  setLine(0, 96, 0x03);
  fifoOn(0, 1, 1);
  const Nanos charTime = board->channel(0).format().charTime();
  peer.send("in");
  for (char c : std::string("0123456789")) wr(0, THR, static_cast<std::uint8_t>(c));
  ASSERT_EQ(rd(0, TXCNT), 9);
  wr(0, FCR, FCR_ENABLE | FCR_CLEAR_TX);
  EXPECT_EQ(rd(0, TXCNT), 0);
  EXPECT_EQ(rd(0, LSR) & (LSR_THRE | LSR_TEMT), LSR_THRE);  // '0' is still on its way
  sched.advanceBy(3 * charTime);
  EXPECT_EQ(rd(0, LSR) & (LSR_THRE | LSR_TEMT), LSR_THRE | LSR_TEMT);
  EXPECT_EQ(peer.text(), "0");
  EXPECT_EQ(rd(0, RXCNT), 2);  // the receive side is untouched
}

TEST_F(BoardTest, DivisorLatchShadowsOnlyRhrThrAndIer) {
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(0), peer);
  setLine(0, 8, 0x03);
  fifoOn(0, 1, 8);
  wr(0, IER, IER_RDI);
  peer.send("r");
  sched.advanceBy(2 * board->channel(0).format().charTime());
  ASSERT_EQ(rd(0, ISR), 0xC4);
  wr(0, LCR, 0x03 | LCR_DLAB);
  EXPECT_EQ(rd(0, DLL), 8);     // not the received character
  EXPECT_EQ(rd(0, DLM), 0);     // not IER
  EXPECT_EQ(rd(0, RXCNT), 1);   // still waiting
  EXPECT_EQ(rd(0, ISR), 0xC4);  // the other registers are not shadowed
  EXPECT_EQ(rd(0, LCR), 0x83);
  wr(0, DLL, 8);  // not a character to send
  wr(0, DLM, 0);  // not IER
  wr(0, LCR, 0x03);
  EXPECT_EQ(rd(0, IER), IER_RDI);
  EXPECT_EQ(rd(0, RHR), 'r');
  sched.advanceBy(kMilli);
  EXPECT_TRUE(peer.received().empty());
  EXPECT_EQ(board->channel(0).counters().bytesSent, 0u);
}

TEST_F(BoardTest, LoopbackIgnoresTheExternalModemInputs) {
  ScriptedPeer peer{ScriptedPeer::Options{.ready = false}};
  EndpointCable cable(sched, board->connector(0), peer);
  wr(0, IER, IER_MSI);
  wr(0, MCR, MCR_LOOP | MCR_RTS);
  rd(0, MSR);
  for (Pin p : {Pin::CTS, Pin::DSR, Pin::DCD, Pin::RI}) peer.setInput(p, true);
  peer.setInput(Pin::RI, false);  // a trailing edge outside
  EXPECT_EQ(rd(0, MSR), MSR_CTS);
  EXPECT_EQ(cause(0), ISR_NONE);
  wr(0, MCR, MCR_RTS);  // back to the connector: DSR and DCD come up, CTS stays
  EXPECT_EQ(rd(0, MSR), MSR_DDSR | MSR_DDCD | MSR_CTS | MSR_DSR | MSR_DCD);
}

}  // namespace
}  // namespace qx::sim::test
