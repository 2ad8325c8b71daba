// The board as a PCI function: identity, window decoding, INT0 and the shared
// interrupt line, removal.
#include <gtest/gtest.h>

#include <random>

#include "sim/board/model_choices.h"
#include "sim/board/test_support.h"
#include "sim/core/bus.h"

namespace qx::sim::test {
namespace {

using namespace xr;

// One row of the table: the first three fields go into BoardConfig, and the last four are what the
// board must then report through its PCI identity and its DVID register.
struct IdentityCase {
  BoardModel model;
  std::uint32_t subsystem;
  std::uint8_t revision;
  std::uint16_t device;
  std::uint32_t bar;
  int channels;
  std::uint8_t dvid;
};

class Identity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(Identity, PciFunctionAsThePackageKnowsIt) {
  const auto& c = GetParam();
  Scheduler sched;
  InterruptLines lines;
  Board b(sched, lines, BoardConfig{c.model, c.subsystem, c.revision, 7, "b"});
  const PciIdentity& id = b.pci();
  EXPECT_EQ(id.vendorId, 0x13A8);
  EXPECT_EQ(id.deviceId, c.device);
  EXPECT_EQ(id.subsystemId, c.subsystem);
  // The low half of the id is the vendor: 0x60017C3A & 0xFFFF gives 0x7C3A. The rows of the table
  // share that half, so a literal works here, while the device half (0x6001, 0x6002, 0x6003)
  // differs by row.
  EXPECT_EQ(id.subsystemVendorId(), 0x7C3A);
  EXPECT_EQ(id.subsystemDeviceId(), c.subsystem >> 16);
  EXPECT_EQ(id.revision, c.revision);
  EXPECT_EQ(id.barLength, c.bar);
  EXPECT_EQ(id.irq, 7);
  EXPECT_EQ(id.channels, c.channels);
  EXPECT_EQ(b.channelCount(), c.channels);
  EXPECT_EQ(b.read8(DVID), c.dvid);
  EXPECT_EQ(b.read8(DREV), choice::kDrev);
  // Channels count from 0, so the channel count itself is the first index past the end and must
  // throw.
  EXPECT_THROW(b.channel(c.channels), std::out_of_range);
}

// The window length follows the channel count at 0x200 bytes each: 4 * 512 = 2048 and 2 * 512 =
// 1024. The revisions differ between the two XR17C154 rows, which shows that the revision comes
// from the config and not from the model.
INSTANTIATE_TEST_SUITE_P(
    Boards, Identity,
    ::testing::Values(IdentityCase{BoardModel::XR17C154, 0x60017C3A, 0, 0x0154, 2048, 4, choice::kDvid154},
                      IdentityCase{BoardModel::XR17C152, 0x60027C3A, 3, 0x0152, 1024, 2, choice::kDvid152},
                      IdentityCase{BoardModel::XR17C154, 0x60037C3A, 8, 0x0154, 2048, 4, choice::kDvid154}));

TEST(BoardConfig, InterruptNumberMustExist) {
  Scheduler sched;
  InterruptLines lines;
  // The constructor itself refuses, so no Board exists with such a number. The other fields keep
  // their defaults, which leaves the interrupt number as the sole cause of the throw.
  EXPECT_THROW(Board(sched, lines, BoardConfig{.irq = 16}), std::invalid_argument);
  EXPECT_THROW(Board(sched, lines, BoardConfig{.irq = -1}), std::invalid_argument);
}

// Two kinds of silence are told apart: an offset inside the window that no register answers, and
// one beyond the window. 0x610 is 3 * 0x200 + 0x10, the first offset above channel 3's registers.
TEST_F(BoardTest, OffsetsTheChipDoesNotImplement) {
  struct {
    std::uint32_t offset;
    std::uint8_t read;
  } const cases[] = {
      {0x010, choice::kUnimplementedRead},  // above channel 0's sixteen registers
      {0x07F, choice::kUnimplementedRead},
      {0x0A0, choice::kUnimplementedRead},  // past the global block
      {0x1FF, choice::kUnimplementedRead},
      {0x610, choice::kUnimplementedRead},  // channel 3's block
      {0x800, choice::kFloatingBusRead},    // past the 2048-byte window
      {0xFFFF, choice::kFloatingBusRead},
  };
  for (const auto& c : cases) {
    // Writing before reading makes an offset that stored the value give itself away by returning
    // 0x5A.
    board->write8(c.offset, 0x5A);  // ignored
    EXPECT_EQ(board->read8(c.offset), c.read) << std::hex << c.offset;
  }
  EXPECT_EQ(board->read8(0x600 + SPR), 0x00);  // no write leaked into a register
}

TEST(Board152, DecodesTwoChannelsInAKilobyte) {
  Scheduler sched;
  InterruptLines lines;
  Board b(sched, lines, BoardConfig{.model = BoardModel::XR17C152});
  // Channel 1 starts at 0x200 and is the last one on this model; the scratch register gives back
  // what was written, which proves that the offset is decoded.
  b.write8(0x200 + SPR, 0x11);
  EXPECT_EQ(b.read8(0x200 + SPR), 0x11);
  // A driver that maps 2048 bytes for every board finds nothing at channels 2 and 3.
  EXPECT_EQ(b.read8(0x400 + ISR), 0xFF);
  EXPECT_EQ(b.read8(0x600 + LSR), 0xFF);
  // 0x0F would enable the THR-empty cause among others, and that one is pending at once on an idle
  // channel. INT0 staying 0 therefore shows that the write reached no channel.
  b.write8(0x400 + IER, 0x0F);
  EXPECT_EQ(b.read8(INT0), 0x00);
}

TEST_F(BoardTest, Int0ShowsEveryChannelWithAnEnabledCause) {
  EXPECT_EQ(rd(0, INT0), 0x00);
  EXPECT_FALSE(lines.asserted(10));
  wr(0, IER, IER_THRI);  // THR empty at once
  EXPECT_TRUE(lines.asserted(10));
  wr(2, IER, IER_THRI);
  wr(3, IER, IER_THRI);
  // Channels 0, 2 and 3 have a cause pending: 1 + 4 + 8 = 0x0D.
  EXPECT_EQ(board->read8(INT0), 0x0D);
  EXPECT_EQ(board->read8(INT0), 0x0D);  // reading INT0 clears nothing
  // cause() leaves the interrupt pending: channel 2 still shows in INT1 below, and the ISR read
  // further down is what drops it.
  EXPECT_EQ(cause(2), ISR_THRE);
  // INT1..INT3 carry three cause bits per channel: THR empty is 001.
  EXPECT_EQ(board->read8(INT1), 0b01'000'001);
  // The three-bit fields run across the byte boundary. Channel 2's 001 puts its low two bits at
  // the top of INT1 and its high 0 in bit 0 here; channel 3's 001 follows in bits 3:1, giving
  // 0b0010.
  EXPECT_EQ(board->read8(INT2), 0b0000'0010);  // channel 3's bits 11:9
  // Reading ISR reports THR empty and clears it in the same access, so bit 2 leaves INT0 and 0x0D
  // becomes 0x09. The line stays up for channels 0 and 3.
  EXPECT_EQ(rd(2, ISR), 0xC2 & 0x0F);  // FIFOs off: bits 7:6 read 0
  EXPECT_EQ(board->read8(INT0), 0x09);
  EXPECT_TRUE(lines.asserted(10));
  rd(0, ISR);
  rd(3, ISR);
  EXPECT_EQ(board->read8(INT0), 0x00);
  EXPECT_FALSE(lines.asserted(10));
  EXPECT_FALSE(board->interruptAsserted());
}

TEST(SharedLine, TwoBoardsOnOneInterruptNumber) {
  Scheduler sched;
  InterruptLines lines;
  std::vector<std::pair<int, bool>> seen;
  // The watcher records changes of a line's level, not each board's own output, so the list shows
  // what sharing hides.
  lines.watch([&](int line, bool asserted) { seen.emplace_back(line, asserted); });
  Board a(sched, lines, BoardConfig{.model = BoardModel::XR17C154, .irq = 5, .name = "a"});
  Board b(sched, lines, BoardConfig{.model = BoardModel::XR17C152, .irq = 5, .name = "b"});
  Board c(sched, lines, BoardConfig{.model = BoardModel::XR17C152, .irq = 9, .name = "c"});
  a.write8(0x200 + IER, IER_THRI);
  EXPECT_TRUE(lines.asserted(5));
  b.write8(IER, IER_THRI);
  EXPECT_TRUE(a.interruptAsserted());
  EXPECT_TRUE(b.interruptAsserted());
  a.read8(0x200 + ISR);  // a is served; b still holds the line
  EXPECT_FALSE(a.interruptAsserted());
  EXPECT_TRUE(lines.asserted(5));
  EXPECT_FALSE(lines.asserted(9));
  b.read8(ISR);
  EXPECT_FALSE(lines.asserted(5));
  const std::vector<std::pair<int, bool>> expected{{5, true}, {5, false}};
  EXPECT_EQ(seen, expected);
}

TEST_F(BoardTest, RemovedBoardReadsAllOnesAndLetsGoOfItsLine) {
  Bus bus;
  bus.map(0xE000'0000, board->pci().barLength, *board);
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(1), peer);
  setLine(1, 8, 0x03);
  wr(1, MCR, MCR_DTR | MCR_RTS);
  fifoOn(1, 1, 16);
  // One character goes to the shift register and nine stay in the FIFO, so the removal below meets
  // both a pending interrupt and data still being sent.
  for (int i = 0; i < 10; ++i) wr(1, THR, 'z');
  wr(1, IER, IER_THRI);  // 9 waiting < TXTRG 16
  ASSERT_TRUE(lines.asserted(10));
  EXPECT_TRUE(peer.boardOutput(Pin::DTR));
  board->remove();
  EXPECT_FALSE(board->present());
  EXPECT_FALSE(lines.asserted(10));
  EXPECT_FALSE(peer.boardOutput(Pin::DTR));
  // The offsets sample channel 0, the global block, two registers of channel 1 and the last byte
  // of the window.
  for (std::uint32_t off : {0x000u, 0x080u, 0x205u, 0x206u, 0x7FFu}) EXPECT_EQ(bus.read8(0xE000'0000 + off), 0xFF) << off;
  bus.write8(0xE000'0200 + IER, 0x0F);
  EXPECT_EQ(bus.read8(0xE000'0200 + IER), 0xFF);
  // The channel object outlives the removal, so its counters can still be compared afterwards.
  const auto sent = board->channel(1).counters().bytesSent;
  sched.advanceBy(10 * kMilli);
  EXPECT_EQ(board->channel(1).counters().bytesSent, sent);  // nothing more left the board
  // The extra one leaves room for a character that was on the wire when the board went away.
  EXPECT_LE(peer.received().size(), sent + 1);
  EXPECT_FALSE(lines.asserted(10));
}

// The register calls read INT0 from the byte the board offers for it: in
// every state, present or pulled, that byte is what a read of INT0 returns.
TEST_F(BoardTest, TheMirroredInt0ReadsAsInt0) {
  const RegisterBlocks blocks = board->registerBlocks();
  ASSERT_EQ(blocks.mirrorOffset, INT0);
  ASSERT_NE(blocks.mirror, nullptr);
  struct Case {
    int channel;  // -1: pull the board
    std::uint8_t ier;
    std::uint8_t int0;
  };
  const Case cases[] = {
      {0, 0, 0x00},       {0, IER_THRI, 0x01}, {3, IER_THRI, 0x09}, {1, IER_THRI, 0x0B},
      {0, 0, 0x0A},       {3, 0, 0x02},        {1, 0, 0x00},        {2, IER_THRI, 0x04},
      {-1, 0, choice::kFloatingBusRead},       {2, 0, choice::kFloatingBusRead},
  };
  for (const Case& c : cases) {
    if (c.channel < 0)
      board->remove();
    else
      wr(c.channel, IER, c.ier);
    EXPECT_EQ(board->read8(INT0), c.int0);
    EXPECT_EQ(**blocks.mirror, c.int0) << "channel " << c.channel << ", IER " << int{c.ier};
  }
}

// A removed board releases every output: a break it was sending ends too.
TEST_F(BoardTest, ARemovedBoardEndsTheBreakItWasSending) {
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(1), peer);
  setLine(1, 8, 0x03);
  wr(1, LCR, 0x03 | LCR_BREAK);
  sched.advanceBy(kMilli);
  ASSERT_FALSE(board->connector(1).level(Pin::TX, sched.now())) << "the break holds TX at space";
  board->remove();
  sched.advanceBy(10 * kMilli);
  EXPECT_TRUE(board->connector(1).level(Pin::TX, sched.now()));
}

// Random register traffic on all channels, with data flowing on cables: after every
// access and every event, INT0, each channel's ISR and the interrupt line agree.
TEST(BoardInvariants, Int0IsrAndLineAgreeUnderRandomTraffic) {
  Scheduler sched;
  InterruptLines lines;
  Board b(sched, lines, BoardConfig{.irq = 3});
  // Channels 0 and 1 talk to each other, channel 2 hears its own echo and channel 3 stays open.
  // The fixed seeds here and below make a failing run repeatable.
  NullModemCable cable(sched, b.connector(0), b.connector(1), 11);
  ScriptedPeer peer;
  peer.onReceive = [](ScriptedPeer& p, const RxChar& c) { p.send(std::span(&c.data, 1)); };
  EndpointCable echo(sched, b.connector(2), peer, std::nullopt, 12);
  cable.setBitErrorRate(0.002);
  cable.randomModemChanges(0, Pin::RI, 200 * kMicro);
  std::mt19937 rng(99);
  // Looks through the peek functions, because a real read of ISR, LSR or MSR can clear the very
  // state being compared.
  auto check = [&] {
    const std::uint8_t int0 = b.read8(INT0);
    for (int n = 0; n < 4; ++n) {
      const std::uint8_t isr = b.channel(n).peekIsr();
      // The senses are opposite: an INT0 bit is 1 when the channel has a cause, while ISR bit 0 is
      // 0 then.
      ASSERT_EQ(((int0 >> n) & 1) != 0, (isr & 1) == 0) << "channel " << n;
      ASSERT_TRUE((isr & 0xC0) == 0 || (isr & 0xC0) == 0xC0) << int(isr);
      const UartChannel& c = b.channel(n);
      const std::uint8_t ier = b.read8(n * 0x200 + IER);  // no side effects (divisor latch closed)
      switch (isr & 0x0F) {
        case ISR_NONE: break;
        case ISR_RLS:
          ASSERT_TRUE(ier & IER_RLSI);
          ASSERT_NE(c.peekLsr() & (LSR_OE | LSR_PE | LSR_FE | LSR_BI), 0);
          break;
        case ISR_RDA:
        case ISR_TIMEOUT:
          ASSERT_TRUE(ier & IER_RDI);
          ASSERT_GT(c.rxCount(), 0u);
          break;
        case ISR_THRE: ASSERT_TRUE(ier & IER_THRI); break;
        case ISR_MSR:
          ASSERT_TRUE(ier & IER_MSI);
          ASSERT_NE(c.peekMsr() & 0x0F, 0);
          break;
        default: FAIL() << "ISR " << int(isr) << " is no cause this chip has";
      }
    }
    ASSERT_EQ(lines.asserted(3), int0 != 0);
  };
  // Divisor 4 gives 230400 baud, about 43 us for a ten-bit character. The random steps below stay
  // under 20 us, so checks also fall in the middle of characters.
  for (int n = 0; n < 4; ++n) {
    b.write8(n * 0x200 + LCR, LCR_DLAB);
    b.write8(n * 0x200 + DLL, 4);
    b.write8(n * 0x200 + LCR, 0x03);
  }
  // Offsets mean different things by direction: a write to RHR feeds the transmitter, and a write
  // to ISR goes to the FIFO control register.
  constexpr std::uint8_t kRegs[] = {RHR, IER, ISR, LCR, MCR, LSR, MSR, FCTR, TXTRG, RXTRG};
  for (int step = 0; step < 20000; ++step) {
    const int ch = static_cast<int>(rng() % 4);
    const std::uint8_t reg = kRegs[rng() % std::size(kRegs)];
    const std::uint32_t at = static_cast<std::uint32_t>(ch) * 0x200 + reg;
    if (rng() % 2) {
      b.read8(at);
    } else {
      std::uint8_t v = static_cast<std::uint8_t>(rng());
      // With bit 7 set, offset 1 would answer with a divisor byte and check() would take it for
      // IER. Bit 6 stays random, so breaks are sent too.
      if (reg == LCR) v &= 0x7F;                 // keep the divisor latch closed mostly
      if (reg == MCR) v &= static_cast<std::uint8_t>(~MCR_PRESCALER);
      b.write8(at, v);
    }
    // An ASSERT inside the lambda returns from the lambda alone; this wrapper is what ends the
    // test at the first disagreement.
    ASSERT_NO_FATAL_FAILURE(check());
    sched.advanceBy(rng() % (20 * kMicro));
    ASSERT_NO_FATAL_FAILURE(check());
  }
  // Guards against an empty success: random writes could have left the channels idle, and then the
  // checks would have proved little.
  std::uint64_t traffic = 0;
  for (int n = 0; n < 4; ++n) traffic += b.channel(n).counters().bytesSent + b.channel(n).counters().bytesReceived;
  EXPECT_GT(traffic, 100u);
}

}  // namespace
}  // namespace qx::sim::test
