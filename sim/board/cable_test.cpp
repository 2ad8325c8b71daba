// Cables between channels and endpoints, wiring rules and injected faults.
#include <gtest/gtest.h>

#include "sim/board/test_support.h"

namespace qx::sim::test {
namespace {

using namespace xr;

// Characters go both ways at once, and then each modem output is changed on its own to see which
// inputs follow.
TEST_F(BoardTest, NullModemCarriesDataBothWaysAndCrossesTheModemLines) {
  NullModemCable cable(sched, board->connector(0), board->connector(1));
  for (int ch : {0, 1}) {
    setLine(ch, 12, 0x03);
    fifoOn(ch, 16, 8);
  }
  for (char c : std::string("ping")) wr(0, THR, static_cast<std::uint8_t>(c));
  for (char c : std::string("pong!")) wr(1, THR, static_cast<std::uint8_t>(c));
  // The longer text has five characters, so ten character times leave room to spare.
  sched.advanceBy(10 * board->channel(0).format().charTime());
  std::string at0, at1;
  while (rd(1, LSR) & LSR_DR) at1.push_back(static_cast<char>(rd(1, RHR)));
  while (rd(0, LSR) & LSR_DR) at0.push_back(static_cast<char>(rd(0, RHR)));
  EXPECT_EQ(at1, "ping");
  EXPECT_EQ(at0, "pong!");

  // Reading MSR clears its change bits, so each read below shows just what the write before it
  // caused.
  rd(1, MSR);
  wr(0, MCR, MCR_RTS);
  EXPECT_EQ(rd(1, MSR), MSR_DCTS | MSR_CTS);
  wr(0, MCR, MCR_RTS | MCR_DTR);
  // One output moves two inputs, DSR and DCD. CTS is still up, but its change bit went with the
  // previous read.
  EXPECT_EQ(rd(1, MSR), MSR_DDSR | MSR_DDCD | MSR_CTS | MSR_DSR | MSR_DCD);
  wr(1, MCR, MCR_DTR);
  // Channel 1 raises DTR without RTS, so CTS is missing. The mask drops the change bits and keeps
  // the four levels.
  EXPECT_EQ(rd(0, MSR) & 0xF0, MSR_DSR | MSR_DCD);
}

TEST_F(BoardTest, LoopbackPlugReturnsDataAndHandshakes) {
  LoopbackPlug plug(sched, board->connector(2));
  setLine(2, 8, 0x03);
  fifoOn(2, 8, 8);
  wr(2, MCR, MCR_RTS | MCR_DTR);
  // RI is not in the plug's wiring, so it is absent from the expected levels.
  EXPECT_EQ(rd(2, MSR) & 0xF0, MSR_CTS | MSR_DSR | MSR_DCD);
  wr(2, THR, 0xA5);
  sched.advanceBy(2 * board->channel(2).format().charTime());
  EXPECT_EQ(rd(2, RHR), 0xA5);
}

TEST_F(BoardTest, OpenConnectorIdlesAtMarkWithModemInputsDown) {
  setLine(0, 8, 0x03);
  fifoOn(0, 1, 8);
  // The outputs are raised to show that nothing feeds them back to the inputs of an open
  // connector.
  wr(0, MCR, MCR_RTS | MCR_DTR);
  sched.advanceBy(kMilli);
  // The whole register is compared, so not even a change bit may have been set.
  EXPECT_EQ(rd(0, MSR), 0);
  EXPECT_EQ(rd(0, LSR) & LSR_DR, 0);
  EXPECT_TRUE(board->connector(0).level(Pin::RX, sched.now()));
}

TEST_F(BoardTest, ConnectorInTwoCablesIsRefused) {
  // Holds ch0 and ch1 until the end of the test; the refusals below run against it.
  NullModemCable first(sched, board->connector(0), board->connector(1));
  try {
    LoopbackPlug second(sched, board->connector(1));
    FAIL() << "a second cable on b0.ch1 was accepted";
  } catch (const WiringError& e) {
    EXPECT_NE(std::string(e.what()).find("b0.ch1"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("already in a cable"), std::string::npos) << e.what();
  }
  // The first end is claimed before the second is refused, so the half-built cable has to give ch2
  // back. The check of its cable pointer below covers that.
  EXPECT_THROW(NullModemCable(sched, board->connector(2), board->connector(2)), WiringError);
  ScriptedPeer peer;
  EXPECT_THROW(EndpointCable(sched, board->connector(0), peer), WiringError);
  // The refused cables left nothing behind: the first still works, ch2 is free.
  EXPECT_EQ(board->connector(1).cable(), &first);
  EXPECT_EQ(board->connector(2).cable(), nullptr);
  LoopbackPlug third(sched, board->connector(2));
  EXPECT_EQ(board->connector(2).cable(), &third);
}

TEST_F(BoardTest, UnpluggedCableDropsInputsAndReplugRestoresThem) {
  NullModemCable cable(sched, board->connector(0), board->connector(1));
  wr(0, MCR, MCR_RTS | MCR_DTR);
  wr(1, IER, IER_MSI);
  // Clears the changes caused by wiring the cable and raising the outputs, so the interrupt below
  // can come from the unplugging alone.
  rd(1, MSR);
  cable.unplug();
  // 0x00 means a modem status interrupt is pending: bit 0 is 0 and the cause bits are 0.
  EXPECT_EQ(rd(1, ISR), 0x00);
  // Change bits with no levels: the three lines fell. This read also clears them, so the same bits
  // after the replug stand for the rise.
  EXPECT_EQ(rd(1, MSR), MSR_DCTS | MSR_DDSR | MSR_DDCD);
  setLine(0, 8, 0x03);
  setLine(1, 8, 0x03);
  // Sent into the unplugged cable and lost. Had it been kept for later, the last read of this test
  // would return 'u' instead of 'v'.
  wr(0, THR, 'u');
  sched.advanceBy(kMilli);
  EXPECT_EQ(rd(1, LSR) & LSR_DR, 0);  // nothing arrives
  cable.replug();
  EXPECT_EQ(rd(1, MSR), MSR_DCTS | MSR_DDSR | MSR_DDCD | MSR_CTS | MSR_DSR | MSR_DCD);
  wr(0, THR, 'v');
  sched.advanceBy(kMilli);
  EXPECT_EQ(rd(1, RHR), 'v');
}

// ---------------------------------------------------------------------------------
// Settings that differ between the ends

struct SettingsCase {
  // Divisor and line control set the board's side, and peer is the far end's fixed format. agree
  // tells whether text should pass unharmed or with errors.
  std::uint16_t divisor;
  std::uint8_t lcr;
  LineFormat peer;
  bool agree;
};

class Settings : public BoardTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(Settings, ReceiverWithOtherSettingsGetsErrorsOrWrongData) {
  const auto& c = GetParam();
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(0), peer, c.peer);
  setLine(0, c.divisor, c.lcr);
  fifoOn(0, 64, 8);
  // The 19 characters fit the 64-byte receive FIFO, so nothing has to be read while they arrive.
  const std::string text = "The quick brown fox";
  peer.send(text);
  for (char ch : text) wr(0, THR, static_cast<std::uint8_t>(ch));
  // The slowest row runs at 4800 baud, where 19 characters take about 40 ms.
  sched.advanceBy(100 * kMilli);
  std::string got;
  while (rd(0, LSR) & LSR_DR) got.push_back(static_cast<char>(rd(0, RHR)));
  const auto& counters = board->channel(0).counters();
  if (c.agree) {
    EXPECT_EQ(got, text);
    EXPECT_EQ(peer.text(), text);
    EXPECT_EQ(counters.errors, 0u);
  } else {
    // What a wrong format does to a character depends on its bits, so the test asks for some
    // damage and at least one counted error, not for an exact result.
    EXPECT_TRUE(got != text || counters.errors > 0) << got;
    EXPECT_NE(counters.errors, 0u);
    bool peerErrors = false;
    for (const RxChar& r : peer.received()) peerErrors |= r.error();
    EXPECT_TRUE(peer.text() != text || peerErrors);
  }
}

// Divisor 1 stands for 921600 baud, so 96 is 9600 and 12 is 76800. The first two rows match; the
// others differ in one setting each: half the speed, double the speed, odd against even parity,
// and 7 against 8 data bits.
INSTANTIATE_TEST_SUITE_P(
    Wire, Settings,
    ::testing::Values(SettingsCase{96, 0x03, LineFormat::fromBaud(9600, 8, Parity::None, 2), true},
                      SettingsCase{12, 0x1B, LineFormat::fromBaud(76800, 8, Parity::Even, 2), true},
                      SettingsCase{96, 0x03, LineFormat::fromBaud(4800, 8, Parity::None, 2), false},
                      SettingsCase{96, 0x03, LineFormat::fromBaud(19200, 8, Parity::None, 2), false},
                      SettingsCase{96, 0x1B, LineFormat::fromBaud(9600, 8, Parity::Odd, 2), false},
                      SettingsCase{96, 0x02, LineFormat::fromBaud(9600, 8, Parity::None, 2), false}));

// ---------------------------------------------------------------------------------
// Faults

struct NoisyRun {
  std::vector<RxChar> chars;
  ChannelCounters counters;
  std::uint64_t flipped;
};

// Builds its own scheduler, board and cable, so two runs share nothing and the seed is the one
// thing that can tell them apart.
NoisyRun noisyRun(std::uint64_t seed) {
  Scheduler sched;
  InterruptLines lines;
  Board b(sched, lines, BoardConfig{});
  ScriptedPeer peer;
  EndpointCable cable(sched, b.connector(0), peer, std::nullopt, seed);
  cable.setBitErrorRate(0.01);
  // The divisor can be written only while the latch bit is set; the second LCR write sets the
  // format and closes the latch again, so that offset 0 is THR in the loop.
  b.write8(LCR, LCR_DLAB);
  b.write8(DLL, 1);
  b.write8(LCR, 0x1B);  // 921600 8E1
  b.write8(FCR, FCR_ENABLE);
  for (int round = 0; round < 40; ++round) {
    for (int k = 0; k < 64; ++k) b.write8(THR, 'U');
    sched.advanceBy(kMilli);  // 64 characters take 0.77 ms
  }
  return NoisyRun{peer.received(), b.channel(0).counters(), cable.bitErrorsInjected()};
}

TEST(BitErrors, SeededNoiseIsReproducibleAndShowsAsParityAndFramingErrors) {
  const NoisyRun a = noisyRun(42);
  const NoisyRun again = noisyRun(42);
  const NoisyRun other = noisyRun(43);
  // Asserted first, because the counts below would mean little on a handful of characters. The 40
  // rounds send up to 2560.
  ASSERT_GT(a.chars.size(), 50u);
  EXPECT_GT(a.flipped, 0u);
  int parity = 0, framing = 0, wrong = 0;
  for (const RxChar& c : a.chars) {
    parity += c.parityError;
    framing += c.framingError;
    wrong += c.data != 'U';
  }
  // The three counts can rise separately: a flipped parity bit leaves the data right, a flipped
  // stop bit breaks the framing, and a flipped data bit changes the value.
  EXPECT_GT(parity, 0);
  EXPECT_GT(framing, 0);
  EXPECT_GT(wrong, 0);
  // Must stop the test on a mismatch, since the loop indexes both lists with one counter.
  ASSERT_EQ(again.chars.size(), a.chars.size());
  for (std::size_t i = 0; i < a.chars.size(); ++i) {
    EXPECT_EQ(again.chars[i].data, a.chars[i].data);
    EXPECT_EQ(again.chars[i].at, a.chars[i].at);
    EXPECT_EQ(again.chars[i].error(), a.chars[i].error());
  }
  EXPECT_EQ(again.flipped, a.flipped);
  EXPECT_NE(other.flipped, a.flipped);
}

// A cable whose noise is switched off again carries every character clean.
TEST_F(BoardTest, NoiseSwitchedOffLeavesTheLineClean) {
  NullModemCable cable(sched, board->connector(0), board->connector(1), 5);
  for (int ch : {0, 1}) {
    setLine(ch, 1, 0x1B);  // 921600 8E1
    fifoOn(ch, 1, 8);
  }
  const Nanos burst = 64 * board->channel(0).format().charTime() + kMicro;
  auto sendAndCount = [&] {
    int bad = 0, got = 0;
    for (int k = 0; k < 64; ++k) wr(0, THR, 'U');
    sched.advanceBy(burst);
    while (rd(1, LSR) & LSR_DR) {
      bad += (rd(1, LSR) & (LSR_PE | LSR_FE)) != 0;
      bad += rd(1, RHR) != 'U';
      ++got;
    }
    return std::pair(got, bad);
  };
  cable.setBitErrorRate(0.05);
  EXPECT_GT(sendAndCount().second, 0);
  const std::uint64_t flipped = cable.bitErrorsInjected();
  cable.setBitErrorRate(0);
  sched.advanceBy(burst);  // the line settles after a lost stop bit
  while (rd(1, LSR) & LSR_DR) rd(1, RHR);
  EXPECT_EQ(sendAndCount(), std::pair(64, 0));
  EXPECT_EQ(cable.bitErrorsInjected(), flipped);
}

TEST_F(BoardTest, NoiseIntoTheBoardRaisesLineStatusErrors) {
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(1), peer, std::nullopt, 7);
  cable.setBitErrorRate(0.05);
  setLine(1, 4, 0x1B);
  fifoOn(1, 1, 8);
  std::uint64_t errorsSeen = 0;
  for (int round = 0; round < 20; ++round) {
    peer.send(std::string(32, '\x33'));
    // 32 characters in 40 character times: the line goes quiet before the FIFO is read out.
    sched.advanceBy(40 * board->channel(1).format().charTime());
    // LSR comes before RHR because its error bits belong to the character at the head of the FIFO,
    // which the RHR read removes.
    for (std::uint8_t lsr = rd(1, LSR); lsr & LSR_DR; lsr = rd(1, LSR)) {
      if (lsr & (LSR_PE | LSR_FE | LSR_BI)) ++errorsSeen;
      rd(1, RHR);
    }
  }
  EXPECT_GT(errorsSeen, 0u);
  EXPECT_GT(board->channel(1).counters().parityErrors + board->channel(1).counters().framingErrors, 0u);
  // Each bad character is counted once by the channel and once by this loop. Overruns are not
  // looked for, as 32 characters fit the FIFO.
  EXPECT_EQ(board->channel(1).counters().errors, errorsSeen);
}

TEST_F(BoardTest, InjectedBreakArrivesAsBreakAndSwallowsCharacters) {
  NullModemCable cable(sched, board->connector(0), board->connector(1));
  for (int ch : {0, 1}) {
    setLine(ch, 96, 0x03);
    fifoOn(ch, 1, 8);
  }
  // The break spans 2 to 6.5 in these units. Counting from 0, 'c' starts at 2 and 'g' at 6, both
  // inside it, while 'h' starts at 7, after the line is back at mark.
  const Nanos charTime = board->channel(0).format().charTime();
  const Nanos t0 = sched.now();
  // From the start of the third character to the middle of the seventh.
  cable.injectBreak(1, t0 + 2 * charTime, 4 * charTime + charTime / 2);
  for (char c : std::string("abcdefgh")) wr(0, THR, static_cast<std::uint8_t>(c));
  sched.advanceBy(12 * charTime);
  std::vector<std::pair<int, int>> got;  // (error bits, data)
  for (std::uint8_t lsr = rd(1, LSR); lsr & LSR_DR; lsr = rd(1, LSR)) got.emplace_back(lsr & (LSR_BI | LSR_FE | LSR_PE), rd(1, RHR));
  // 'c' to 'f' are swallowed and 'g' cut short; one 0x00 with BI and FE for the
  // break; after a stretch of mark the receiver picks up 'h'.
  const std::vector<std::pair<int, int>> expected{{0, 'a'}, {0, 'b'}, {LSR_BI | LSR_FE, 0}, {0, 'h'}};
  EXPECT_EQ(got, expected);
  // However many character times a break lasts, it counts once.
  EXPECT_EQ(board->channel(1).counters().breaks, 1u);
}

// The RX input stays at space while any injected break lasts: one break ending
// inside a longer one does not end the longer one, and a cable put back while a
// break lasts brings the break back, not the sender's idle line.
TEST_F(BoardTest, InjectedBreaksOverlapAndOutlastAnUnplug) {
  NullModemCable cable(sched, board->connector(0), board->connector(1));
  setLine(0, 96, 0x03);
  const Nanos ct = board->channel(0).format().charTime();
  const Nanos t0 = sched.now();
  cable.injectBreak(1, t0 + 1 * ct, 10 * ct);  // 1 .. 11
  cable.injectBreak(1, t0 + 3 * ct, 2 * ct);   // 3 .. 5, inside
  // By now the inner break is over and the outer one still runs, so pulling the plug shows idle
  // mark and putting it back must show space.
  sched.at(t0 + 6 * ct, [&] { cable.unplug(); });
  sched.at(t0 + 8 * ct, [&] { cable.replug(); });
  struct {
    Nanos at;
    bool mark;
  } const expected[] = {{0, true}, {2, false}, {4, false}, {5, false}, {7, true}, {8, false}, {10, false}, {11, true}, {12, true}};
  for (const auto& e : expected) {
    // Events due at exactly this time have run, so 8 already shows the replug and 11 the end of
    // the outer break. The number of active breaks goes 1 at 1, 2 at 3, 1 at 5 and 0 at 11.
    sched.advanceTo(t0 + e.at * ct);
    EXPECT_EQ(board->connector(1).level(Pin::RX, sched.now()), e.mark) << "at " << e.at << " character times";
  }
  EXPECT_TRUE(board->connector(0).level(Pin::RX, sched.now()));  // the other direction never broke
}

TEST_F(BoardTest, ModemLineChangesAtGivenTimes) {
  NullModemCable cable(sched, board->connector(0), board->connector(1));
  wr(0, IER, IER_MSI);
  const Nanos t0 = sched.now();
  cable.setModemInput(0, Pin::DCD, true, t0 + 5 * kMilli);
  cable.setModemInput(0, Pin::RI, true, t0 + 6 * kMilli);
  cable.setModemInput(0, Pin::RI, false, t0 + 7 * kMilli);
  // One nanosecond early nothing may have happened yet; at the exact time the interrupt is there.
  sched.advanceTo(t0 + 5 * kMilli - 1);
  EXPECT_FALSE(lines.asserted(10));
  sched.advanceTo(t0 + 5 * kMilli);
  EXPECT_TRUE(lines.asserted(10));
  EXPECT_EQ(rd(0, MSR), MSR_DDCD | MSR_DCD);
  sched.advanceTo(t0 + 6 * kMilli);
  // RI rising sets no change bit. Its trailing edge does, which is why TERI appears one step later
  // when the line falls.
  EXPECT_EQ(rd(0, MSR), MSR_DCD | MSR_RI);
  sched.advanceTo(t0 + 7 * kMilli);
  EXPECT_EQ(rd(0, MSR), MSR_TERI | MSR_DCD);
  // RTS is an output of the connector, end 2 does not exist, and RX is an input but carries data,
  // so each of these calls is refused.
  EXPECT_THROW(cable.setModemInput(0, Pin::RTS, true, t0), std::invalid_argument);
  EXPECT_THROW(cable.setModemInput(2, Pin::CTS, true, t0), std::invalid_argument);
  EXPECT_THROW(cable.randomModemChanges(0, Pin::RX, kMilli), std::invalid_argument);
  EXPECT_THROW(cable.randomModemChanges(2, Pin::DSR, kMilli), std::invalid_argument);
}

std::vector<Nanos> randomCtsChanges(std::uint64_t seed) {
  Scheduler sched;
  InterruptLines lines;
  Board b(sched, lines, BoardConfig{});
  NullModemCable cable(sched, b.connector(0), b.connector(1), seed);
  cable.randomModemChanges(1, Pin::CTS, 10 * kMilli);
  std::vector<Nanos> changes;
  // One event at a time, with MSR read after each: the read clears the change bit, so a toggle is
  // recorded once and at its own time.
  while (sched.now() < kSecond && sched.runNext())
    if (b.read8(0x200 + MSR) & MSR_DCTS) changes.push_back(sched.now());
  cable.stopRandomModemChanges();
  const std::size_t before = changes.size();
  // The toggle queued before the stop still comes due in this second, but it does nothing and
  // queues no successor.
  sched.advanceBy(kSecond);
  EXPECT_EQ(b.read8(0x200 + MSR) & MSR_DCTS, 0);  // stopped
  EXPECT_EQ(changes.size(), before);
  return changes;
}

TEST(RandomModemChanges, SeededAndReproducible) {
  const auto a = randomCtsChanges(5);
  // A mean gap of 10 ms gives about 100 changes in a second; the bounds leave a factor of two for
  // chance.
  EXPECT_GT(a.size(), 50u);  // about one per 10 ms over a second
  EXPECT_LT(a.size(), 200u);
  EXPECT_EQ(randomCtsChanges(5), a);
  EXPECT_NE(randomCtsChanges(6), a);
}

TEST_F(BoardTest, PeerThatStopsReadingHoldsOffAndThenLosesData) {
  // The peer drops CTS at 10 unread characters but has room for 20, so there is a stretch in which
  // it objects and still stores.
  ScriptedPeer peer(ScriptedPeer::Options{.flow = ScriptedPeer::Flow::Hardware, .capacity = 20, .holdAt = 10});
  EndpointCable cable(sched, board->connector(0), peer);
  setLine(0, 8, 0x03);
  fifoOn(0, 1, 1);
  wr(0, IER, IER_MSI);
  EXPECT_EQ(rd(0, MSR) & MSR_CTS, MSR_CTS);
  peer.stopReading();
  for (int i = 0; i < 30; ++i) wr(0, THR, static_cast<std::uint8_t>('0' + i));
  // Stops at the moment the CTS change raises the modem status interrupt, which lets the next
  // check see exactly 10 unread characters.
  ASSERT_TRUE(runUntil([&] { return cause(0) == ISR_MSR; }, kSecond));
  EXPECT_EQ(peer.unread(), 10u);
  EXPECT_EQ(rd(0, MSR), MSR_DCTS | MSR_DSR | MSR_DCD);  // CTS dropped
  // The chip has no automatic flow control switched on: it keeps sending.
  sched.advanceBy(40 * board->channel(0).format().charTime());
  // The 30 characters split into 20 stored and 10 lost.
  EXPECT_EQ(peer.received().size(), 20u);
  EXPECT_EQ(peer.lost(), 10u);
  peer.resumeReading();
  // The earlier MSR read cleared the change bit, so this one belongs to CTS coming back.
  EXPECT_EQ(rd(0, MSR), MSR_DCTS | MSR_CTS | MSR_DSR | MSR_DCD);
}

TEST_F(BoardTest, XonXoffPeerAnswersOnItsOwnWhenFull) {
  ScriptedPeer peer(ScriptedPeer::Options{.flow = ScriptedPeer::Flow::XonXoff, .holdAt = 4});
  EndpointCable cable(sched, board->connector(0), peer);
  setLine(0, 8, 0x03);
  fifoOn(0, 1, 1);
  peer.stopReading();
  for (char c : std::string("abcdef")) wr(0, THR, static_cast<std::uint8_t>(c));
  // The fourth character makes the peer object; the rest of the ten character times covers the
  // reply on its way back.
  sched.advanceBy(10 * board->channel(0).format().charTime());
  // 0x13 is XOFF and 0x11, read after the peer resumes, is XON. The board treats both as ordinary
  // received data.
  EXPECT_EQ(rd(0, RHR), 0x13);
  peer.resumeReading();
  sched.advanceBy(2 * board->channel(0).format().charTime());
  EXPECT_EQ(rd(0, RHR), 0x11);
}

// ---------------------------------------------------------------------------------
// A peer whose transmitter obeys the board's RTS (automatic CTS flow control)

struct RtsCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  bool obeyRts;
  bool rtsAtStart;
  int dropAtHalfChars;        // RTS goes down this many half character times after sending starts; -1: never
  std::size_t arrivedWhileDown;  // of the ten characters sent
  int heldFromChars;          // the transmitter waits from this character time on until RTS comes up; -1: never
};

class PeerRts : public BoardTest, public ::testing::WithParamInterface<RtsCase> {};

TEST_P(PeerRts, StartsNoCharacterWhileTheBoardsRtsIsDown) {
  const RtsCase& c = GetParam();
  ScriptedPeer peer(ScriptedPeer::Options{.obeyRts = c.obeyRts});
  EndpointCable cable(sched, board->connector(0), peer);
  setLine(0, 8, 0x03);  // 115200 8N1
  fifoOn(0, 1, 1);
  // Built from the current MCR value so that switching RTS leaves the other bits alone.
  const auto up = static_cast<std::uint8_t>(rd(0, MCR) | MCR_RTS);
  const auto down = static_cast<std::uint8_t>(up & ~MCR_RTS);
  wr(0, MCR, c.rtsAtStart ? up : down);
  const Nanos ct = board->channel(0).format().charTime();
  const Nanos t0 = sched.now();
  peer.send("0123456789");
  if (c.dropAtHalfChars >= 0) {
    // Half character times place the drop inside a character: 7 means 3.5, when three have arrived
    // and the fourth is under way.
    sched.advanceBy(c.dropAtHalfChars * ct / 2);
    wr(0, MCR, down);
  }
  // Twice the time ten characters need, so whatever is missing afterwards was held back and not
  // merely late.
  sched.advanceBy(20 * ct);
  EXPECT_EQ(board->channel(0).counters().bytesReceived, c.arrivedWhileDown);
  EXPECT_EQ(peer.queued(), 10 - c.arrivedWhileDown);
  const Nanos raisedAt = sched.now();
  wr(0, MCR, up);
  sched.advanceBy(20 * ct);
  std::string got;
  while (rd(0, LSR) & LSR_DR) got.push_back(static_cast<char>(rd(0, RHR)));
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(board->channel(0).counters().errors, 0u);
  EXPECT_EQ(peer.queued(), 0u);
  // The hold counts from the end of the last character sent, not from the drop of RTS. In the
  // mid-stream row, RTS falls at 3.5 and is raised at 23.5, the fourth character ends at 4, and
  // the hold is 19.5 character times.
  EXPECT_EQ(peer.heldFor(), c.heldFromChars < 0 ? 0 : raisedAt - (t0 + c.heldFromChars * ct));
}

// In the first row RTS is down throughout, yet all ten characters arrive and no hold is counted,
// because the peer was not asked to obey it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeerRts,
    ::testing::Values(RtsCase{"IgnoredUnlessAsked", false, false, -1, 10, -1},
                      RtsCase{"DownFromTheStart", true, false, -1, 0, 0},
                      RtsCase{"DropInTheFirstCharacter", true, true, 1, 1, 1},
                      RtsCase{"DropMidStreamLetsTheCharacterFinish", true, true, 7, 4, 4},
                      RtsCase{"UpAllAlong", true, true, -1, 10, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardTest, PeerObeyingRtsHoldsBreaksTooAndKeepsItsOrderAcrossHolds) {
  ScriptedPeer peer(ScriptedPeer::Options{.obeyRts = true});
  EndpointCable cable(sched, board->connector(0), peer);
  setLine(0, 8, 0x03);
  fifoOn(0, 1, 1);
  const auto up = static_cast<std::uint8_t>(rd(0, MCR) | MCR_RTS);
  const auto down = static_cast<std::uint8_t>(up & ~MCR_RTS);
  const Nanos ct = board->channel(0).format().charTime();
  wr(0, MCR, down);
  peer.send("ab");
  peer.sendBreak(3 * ct);
  peer.send("cdefgh");
  // RTS up for 1.3 character times, down for 2.7, again and again: each time it is
  // down, at most the character (or break) already under way comes in.
  std::string got;
  bool sawBreak = false;
  // The limit of 30 rounds keeps a peer that never starts again from hanging the test.
  for (int round = 0; round < 30 && peer.queued() > 0; ++round) {
    wr(0, MCR, up);
    sched.advanceBy(13 * ct / 10);
    wr(0, MCR, down);
    const std::uint64_t atDrop = board->channel(0).counters().bytesReceived;
    sched.advanceBy(27 * ct / 10);
    // An up phase of 1.3 character times has room for a start at 0 and another at 1.0; the second
    // ends after the drop, hence the one extra.
    EXPECT_LE(board->channel(0).counters().bytesReceived, atDrop + 1) << round;
    // LSR is read before RHR, since the break flag belongs to the character about to be taken out.
    for (std::uint8_t lsr; (lsr = rd(0, LSR)) & LSR_DR;) {
      const auto c = rd(0, RHR);
      if (lsr & LSR_BI) {
        sawBreak = true;
        // The break was queued between "ab" and the rest, so exactly these two must have come in
        // before it.
        EXPECT_EQ(got, "ab");
      } else {
        got.push_back(static_cast<char>(c));
      }
    }
  }
  EXPECT_EQ(peer.queued(), 0u);
  EXPECT_EQ(got, "abcdefgh");
  EXPECT_TRUE(sawBreak);
  EXPECT_EQ(board->channel(0).counters().breaks, 1u);
  EXPECT_GT(peer.heldFor(), 5 * ct);  // most of every pause but the last
}

TEST_F(BoardTest, EndpointFollowingTheChannelAlwaysAgrees) {
  ScriptedPeer peer;
  peer.onReceive = [](ScriptedPeer& p, const RxChar& c) {  // echo in upper case
    const char up = static_cast<char>(c.data >= 'a' && c.data <= 'z' ? c.data - 32 : c.data);
    p.send(std::string_view(&up, 1));
  };
  EndpointCable cable(sched, board->connector(3), peer);
  // Three unlike formats on one cable: 921600 baud with 8 data bits, 307200 with parity and two
  // stop bits, and 2400 with 7 data bits. The peer is given no format of its own and has to follow
  // each change.
  for (auto [div, lcr] : {std::pair{1, 0x03}, {3, 0x1F}, {384, 0x02}}) {
    setLine(3, static_cast<std::uint16_t>(div), static_cast<std::uint8_t>(lcr));
    fifoOn(3, 16, 8);
    for (char c : std::string("echo")) wr(3, THR, static_cast<std::uint8_t>(c));
    // Four characters go out and four come back, so 20 character times are ample.
    sched.advanceBy(20 * board->channel(3).format().charTime());
    std::string back;
    while (rd(3, LSR) & LSR_DR) back.push_back(static_cast<char>(rd(3, RHR)));
    // The low two LCR bits hold the word length less 5: 3 gives 8 bits and mask 0xFF, 2 gives 7
    // bits and mask 0x7F.
    const int mask = (1 << ((lcr & 3) + 5)) - 1;
    std::string expected;
    for (char c : std::string("ECHO")) expected.push_back(static_cast<char>(c & mask));
    EXPECT_EQ(back, expected) << lcr;
    EXPECT_EQ(board->channel(3).counters().errors, 0u);
  }
}

TEST_F(BoardTest, FollowingEndpointWaitsForTheChannelsBaudClock) {
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(0), peer);
  peer.send("early");  // divisor 0: the endpoint has no rate to send at
  sched.advanceBy(10 * kMilli);
  EXPECT_EQ(board->channel(0).counters().bytesReceived, 0u);
  // Setting the divisor gives the endpoint a rate, and the waiting text starts without another
  // send().
  setLine(0, 8, 0x03);
  fifoOn(0, 16, 8);  // the FIFO reset comes after the first character started: it survives
  sched.advanceBy(10 * kMilli);
  std::string got;
  while (rd(0, LSR) & LSR_DR) got.push_back(static_cast<char>(rd(0, RHR)));
  EXPECT_EQ(got, "early");
}

TEST_F(BoardTest, EndpointMisuseIsRefused) {
  ScriptedPeer peer;
  EXPECT_THROW(peer.send("x"), std::logic_error);  // not on a cable yet
  EndpointCable cable(sched, board->connector(0), peer);
  // TX and RTS are driven by the board, so a peer may not set them; the check on CTS below is the
  // reverse, an input that cannot be read as a board output.
  EXPECT_THROW(peer.setInput(Pin::TX, true), std::invalid_argument);
  EXPECT_THROW(peer.setInput(Pin::RTS, true), std::invalid_argument);
  EXPECT_THROW(peer.boardOutput(Pin::CTS), std::invalid_argument);
  EXPECT_THROW(cable.injectBreak(2, 0, 1), std::invalid_argument);
}

TEST_F(BoardTest, LinesKeepNoHistoryWithoutATrace) {
  NullModemCable cable(sched, board->connector(0), board->connector(1));
  for (int ch : {0, 1}) {
    setLine(ch, 1, 0x03);
    fifoOn(ch, 32, 8);
  }
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 50; ++i) wr(0, THR, static_cast<std::uint8_t>(i));
    // 50 characters in 60 character times, and the receiver is emptied after each round, so
    // neither FIFO builds up over the 200 rounds.
    sched.advanceBy(60 * board->channel(0).format().charTime());
    while (rd(1, LSR) & LSR_DR) rd(1, RHR);
  }
  EXPECT_EQ(board->channel(1).counters().bytesReceived, 10'000u);
  EXPECT_EQ(board->channel(1).counters().overruns, 0u);
  for (Pin p : {Pin::TX, Pin::RX, Pin::RTS, Pin::CTS})
    for (int ch : {0, 1}) EXPECT_LE(board->connector(ch).pin(p).segments(), 3u) << ch << pinName(p);
  // After 10,000 characters the waveforms still hold at most three segments each, so memory does
  // not grow with the length of a run.
  EXPECT_LE(board->interruptLine().segments(), 3u);
}

TEST_F(BoardTest, DestroyingACableLeavesTheConnectorOpen) {
  wr(1, MCR, MCR_DTR | MCR_RTS);
  {
    NullModemCable cable(sched, board->connector(0), board->connector(1));
    // The outputs were raised before the cable existed; wiring it copies the present levels and
    // does not wait for the next change.
    EXPECT_EQ(rd(0, MSR) & 0xF0, MSR_CTS | MSR_DSR | MSR_DCD);
  }
  EXPECT_EQ(rd(0, MSR) & 0xF0, 0);
  EXPECT_EQ(board->connector(0).cable(), nullptr);
  // Construction would throw if the destroyed cable still held the connector.
  LoopbackPlug again(sched, board->connector(0));
}

}  // namespace
}  // namespace qx::sim::test
