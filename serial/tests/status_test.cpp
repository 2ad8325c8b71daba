// Line-status and modem-status interrupts seen from a scripted peer: modem
// line events and the shadow byte, output held and restarted on CTS and DSR,
// breaks and framing errors, the ring indicator.
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "serial/tests/fixture.h"

namespace qx::serial::test {
namespace {

using sim::Pin;

constexpr Nanos kCharTime = 87 * kMicro;  // 115200 8N1

class StatusTest : public SerialTest {
 protected:
  // COM5 on channel 0 at 115200 8N1 with the given BitMask; the peer asserts
  // CTS, DSR and DCD. Every event is kept.
  void Open(DWORD bitMask) {
    addPort(board, 0, "COM5");
    far = &peer(board, 0);
    port = open("COM5");
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(setup(port));
    ASSERT_TRUE(configure(port, 115200, 8, 0, 0, bitMask));
    call(port, &PORTFUNCTIONS::pPortSetEventMask, 0xFFFFu, nullptr);
    rec = RecordOf(port);
    runMs(1);
    Events();
  }

  DWORD Events() {
    DWORD events = 0;
    call(port, &PORTFUNCTIONS::pPortGetEventMask, 0xFFFFFFFFu, &events);
    return events;
  }

  void SetLine(Pin pin, bool up) {
    far->setInput(pin, up);
    runMs(1);
  }

  void Write(std::string_view s) {
    auto data = buffer(s.size());
    std::memcpy(data.data(), s.data(), s.size());
    DWORD written = 0;
    call(port, &PORTFUNCTIONS::pPortWrite, data.data(), static_cast<DWORD>(s.size()), &written);
    ASSERT_EQ(written, s.size());
  }

  bool ThrEmptyEnabled() { return reg(board, 0, REG_IER) & IER_THRI; }

  Board& board = addBoard();
  sim::ScriptedPeer* far = nullptr;
  PortData* port = nullptr;
  PortRecord* rec = nullptr;
};

// --- modem line events and the shadow --------------------------------------------------

struct LineCase {
  const char* name;
  Pin pin;
  DWORD events;  // with CTS, DSR and DCD up before the change
  BYTE shadow;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ModemLineEvents : public StatusTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ModemLineEvents, ChangeAndStateEventsOfTheValueRead) {
  Open(fBinary);
  SetLine(GetParam().pin, false);
  EXPECT_EQ(Events(), GetParam().events);
  EXPECT_EQ(port->bMSRShadow, GetParam().shadow);
  EXPECT_EQ(rec->HoldFlags & TxLinesDown, 0) << "no output flow configured";
}

INSTANTIATE_TEST_SUITE_P(
    Status, ModemLineEvents,
    ::testing::Values(LineCase{"CtsDrop", Pin::CTS, EV_CTS | EV_DSRS | EV_RLSDS, MSR_DCTS | MSR_DSR | MSR_DCD},
                      LineCase{"DsrDrop", Pin::DSR, EV_DSR | EV_CTSS | EV_RLSDS, MSR_DDSR | MSR_CTS | MSR_DCD},
                      LineCase{"DcdDrop", Pin::DCD, EV_RLSD | EV_CTSS | EV_DSRS, MSR_DDCD | MSR_CTS | MSR_DSR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusTest, RingIsRecordedWhileHighAndAtItsTrailingEdge) {
  Open(fBinary);
  // RI rising raises no modem-status interrupt of its own; the next one from
  // another line sees it high.
  SetLine(Pin::RI, true);
  EXPECT_EQ(Events() & (EV_RING | EV_RingTe), 0u);
  SetLine(Pin::DCD, false);
  EXPECT_EQ(Events() & (EV_RING | EV_RingTe | EV_RLSD), EV_RING | EV_RLSD);
  SetLine(Pin::RI, false);
  EXPECT_EQ(Events() & (EV_RING | EV_RingTe), EV_RingTe);
  EXPECT_EQ(port->bMSRShadow & MSR_RI, 0);
}

TEST_F(StatusTest, WithoutOutputFlowALowCtsHoldsNothing) {
  Open(fBinary);
  SetLine(Pin::CTS, false);
  Write("abc");
  runMs(2);
  EXPECT_EQ(far->text(), "abc");
}

// How the handlers leave the channel with data queued (held here by a
// received XOFF): the line-status handler, and the modem-status handler
// without output flow, re-arm the THR-empty interrupt (IER bit 1 off and on,
// twice); a modem-status interrupt that holds output does not.
struct ContinuationCase {
  const char* name;
  DWORD flow;       // added to fBinary | fOutX
  bool breakCause;  // a break from the peer; else CTS drops
  bool reArmed;
};
void PrintTo(const ContinuationCase& c, std::ostream* os) { *os << c.name; }

class StatusContinuation : public StatusTest, public ::testing::WithParamInterface<ContinuationCase> {};

TEST_P(StatusContinuation, ReArmsTheTransmitInterruptOnlyWhenOutputIsNotHeldByTheLines) {
  Open(fBinary | fOutX | GetParam().flow);
  far->send("\x13");
  runMs(1);
  ASSERT_TRUE(rec->HoldFlags & XoffReceived);
  Write("abc");
  runMs(1);
  ASSERT_EQ(port->QOutCount, 3u);
  ASSERT_FALSE(ThrEmptyEnabled());
  tap(board).clear();
  if (GetParam().breakCause)
    far->sendBreak(kMilli);
  else
    far->setInput(Pin::CTS, false);
  runMs(3);
  const auto isr = tap(board).readsOf(0, REG_ISR);
  ASSERT_FALSE(isr.empty());
  EXPECT_EQ(isr.front() & 0x0F, GetParam().breakCause ? ISR_ID_RLS : ISR_ID_MODEM);
  const auto ier = tap(board).writesTo(0, REG_IER);
  if (GetParam().reArmed) {
    ASSERT_GE(ier.size(), 4u);
    const std::uint8_t off = ier[0];
    EXPECT_EQ(off & IER_THRI, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(ier.begin(), ier.begin() + 4),
              (std::vector<std::uint8_t>{off, static_cast<std::uint8_t>(off | IER_THRI), off,
                                         static_cast<std::uint8_t>(off | IER_THRI)}));
  } else {
    EXPECT_TRUE(ier.empty());
  }
  EXPECT_EQ(far->text(), "") << "output stays held by the XOFF";
}

INSTANTIATE_TEST_SUITE_P(Status, StatusContinuation,
                         ::testing::Values(ContinuationCase{"LineStatus", 0, true, true},
                                           ContinuationCase{"ModemStatusWithoutOutputFlow", 0, false, true},
                                           ContinuationCase{"ModemStatusHoldingOutput", fOutXCTSFlow, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- output hardware flow control -----------------------------------------------------------

TEST_F(StatusTest, CtsDropHoldsAndRiseRestartsAtOnceWithDataQueued) {
  Open(fBinary | fOutXCTSFlow);
  SetLine(Pin::CTS, false);
  EXPECT_TRUE(rec->HoldFlags & TxLinesDown);
  Write("hello");
  runMs(10);
  EXPECT_EQ(far->text(), "");
  EXPECT_FALSE(ThrEmptyEnabled()) << "the transmit interrupt stopped itself";

  far->setInput(Pin::CTS, true);
  const Nanos rise = now();
  runMs(2);
  EXPECT_EQ(rec->HoldFlags & TxLinesDown, 0);
  ASSERT_EQ(far->text(), "hello") << "restarted by the modem-status interrupt, no further write";
  // The first character follows the rise by one character time and the
  // interrupt path, not by a later kick.
  EXPECT_LT(far->received()[0].at - rise, 2 * kCharTime);
}

TEST_F(StatusTest, CtsRiseWithNothingQueuedOnlyClearsTheHold) {
  Open(fBinary | fOutXCTSFlow);
  SetLine(Pin::CTS, false);
  ASSERT_TRUE(rec->HoldFlags & TxLinesDown);
  SetLine(Pin::CTS, true);
  EXPECT_EQ(rec->HoldFlags & TxLinesDown, 0);
  EXPECT_FALSE(ThrEmptyEnabled());
  EXPECT_EQ(Events() & EV_TXEMPTY, 0u) << "the transmitter was not started";
}

TEST_F(StatusTest, BytesInTheFifoStillGoOutWhenCtsDrops) {
  Open(fBinary | fOutXCTSFlow);
  Write(std::string(40, 'x'));
  run(5 * kCharTime);
  SetLine(Pin::CTS, false);
  runMs(20);
  const std::size_t sent = far->text().size();
  EXPECT_GT(sent, 5u);
  EXPECT_LT(sent, 40u) << "the rest waits for CTS";
  SetLine(Pin::CTS, true);
  runMs(10);
  EXPECT_EQ(far->text(), std::string(40, 'x'));
}

struct BothLinesCase {
  const char* name;
  Pin first;
  Pin second;
};
void PrintTo(const BothLinesCase& c, std::ostream* os) { *os << c.name; }

class BothLinesRequired : public StatusTest, public ::testing::WithParamInterface<BothLinesCase> {};

TEST_P(BothLinesRequired, OutputResumesOnlyWhenCtsAndDsrAreUp) {
  Open(fBinary | fOutXCTSFlow | fOutXDSRFlow);
  SetLine(Pin::CTS, false);
  SetLine(Pin::DSR, false);
  Write("data");
  SetLine(GetParam().first, true);
  runMs(5);
  EXPECT_EQ(far->text(), "");
  EXPECT_TRUE(rec->HoldFlags & TxLinesDown);
  SetLine(GetParam().second, true);
  runMs(2);
  EXPECT_EQ(far->text(), "data");
}

INSTANTIATE_TEST_SUITE_P(Status, BothLinesRequired,
                         ::testing::Values(BothLinesCase{"CtsFirst", Pin::CTS, Pin::DSR},
                                           BothLinesCase{"DsrFirst", Pin::DSR, Pin::CTS}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusTest, DcdChangeReevaluatesTheHoldWithTheCurrentCts) {
  Open(fBinary | fOutXCTSFlow);
  SetLine(Pin::CTS, false);
  Write("z");
  SetLine(Pin::DCD, false);
  SetLine(Pin::DCD, true);
  runMs(2);
  EXPECT_TRUE(rec->HoldFlags & TxLinesDown);
  EXPECT_EQ(far->text(), "");
}

TEST_F(StatusTest, AllLinesUpClearsTheHoldSetAtSetup) {
  addPort(board, 0, "COM5");
  sim::ScriptedPeer::Options notReady;
  notReady.ready = false;
  far = &peer(board, 0, std::nullopt, notReady);
  port = open("COM5");
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(setup(port));
  ASSERT_TRUE(configure(port, 115200, 8, 0, 0, fBinary | fOutXCTSFlow));
  rec = RecordOf(port);
  ASSERT_EQ(rec->HoldFlags & (TxLinesDown | LinesDownAtSetup), TxLinesDown | LinesDownAtSetup);
  SetLine(Pin::CTS, true);
  EXPECT_EQ(rec->HoldFlags & (TxLinesDown | LinesDownAtSetup), 0);
}

// Characters that do not come from the queue wait for the lines as data does: an XON
// scheduled by a read, or a PortTransmitChar, while CTS is down. When CTS comes
// back with nothing queued they must still go out; the peer we stopped with
// XOFF would otherwise wait for ever.
struct PendingCharCase {
  const char* name;
  bool byRead;       // the XON of a read that releases input flow; else PortTransmitChar('!')
  std::string sent;  // what the peer finally receives
};
void PrintTo(const PendingCharCase& c, std::ostream* os) { *os << c.name; }

class PendingCharacterAfterCtsRise : public StatusTest, public ::testing::WithParamInterface<PendingCharCase> {};

TEST_P(PendingCharacterAfterCtsRise, GoesOutWithNothingQueued) {
  addPort(board, 0, "COM5");
  far = &peer(board, 0);
  port = open("COM5");
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(setup(port, 64, 64));
  ASSERT_TRUE(configure(port, [](_DCB& d) {
    d.BitMask = fBinary | fOutXCTSFlow | fInX;
    d.XonLim = 4;
    d.XoffLim = 32;  // XOFF at the 32nd stored character
  }));
  rec = RecordOf(port);
  runMs(1);
  far->send(std::string(40, 'q'));
  runMs(5);
  ASSERT_EQ(far->text(), "\x13");
  SetLine(Pin::CTS, false);
  ASSERT_TRUE(rec->HoldFlags & TxLinesDown);
  if (GetParam().byRead) {
    auto buf = buffer(64);
    DWORD got = 0;
    ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortRead, buf.data(), 64u, &got));
    ASSERT_EQ(got, 40u);
    ASSERT_TRUE(rec->HoldFlags & XonPending);
  } else {
    ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortTransmitChar, BYTE{'!'}));
  }
  runMs(5);
  ASSERT_EQ(far->text(), "\x13") << "held while CTS is down";
  ASSERT_EQ(port->QOutCount, 0u);

  SetLine(Pin::CTS, true);
  runMs(2);
  EXPECT_EQ(far->text(), GetParam().sent);
  EXPECT_EQ(rec->HoldFlags & (TxLinesDown | XonPending), 0);
  EXPECT_EQ(rec->PortFlags & ImmediatePending, 0);
}

INSTANTIATE_TEST_SUITE_P(Status, PendingCharacterAfterCtsRise,
                         ::testing::Values(PendingCharCase{"XonOfARead", true, "\x13\x11"},
                                           PendingCharCase{"ImmediateChar", false, "\x13!"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- line status ------------------------------------------------------------------------------

// Line-status values a wire cannot produce on demand (a break without a
// framing error, two errors before the receive pass) come from a register
// block whose LSR reads are scripted; the handler runs against it directly.
class ScriptedLsr final : public sim::MmioDevice {
 public:
  std::uint8_t read8(std::uint32_t offset) override {
    if (offset != REG_LSR || next_ >= lsr.size()) return 0x00;
    return lsr[next_++];
  }
  void write8(std::uint32_t, std::uint8_t) override {}
  std::vector<std::uint8_t> lsr;

 private:
  std::size_t next_ = 0;
};

struct LatchCase {
  const char* name;
  std::vector<std::uint8_t> lsr;  // one line-status interrupt per value
  BYTE latched;
  DWORD events;
};
void PrintTo(const LatchCase& c, std::ostream* os) { *os << c.name; }

class LineStatusLatch : public StatusTest, public ::testing::WithParamInterface<LatchCase> {};

TEST_P(LineStatusLatch, ErrorsReplaceTheLatchAndABreakAloneLatchesNothing) {
  Open(fBinary);
  ScriptedLsr block;
  block.lsr = GetParam().lsr;
  constexpr std::uint32_t kPhys = 0xFE00'0000;
  platform.bus().map(kPhys, CHANNEL_BLOCK, block);
  const DWORD regs = _MapPhysToLinear(kPhys, CHANNEL_BLOCK, 0);
  ASSERT_NE(regs, 0xFFFFFFFFu);
  port->dwDetectedEvents = 0;
  const DWORD flags = _Save_Flags_And_Cli();
  for (std::size_t i = 0; i < GetParam().lsr.size(); ++i)
    EXPECT_EQ(LineStatusInterrupt(rec, regs), KickTxThenNextCause);
  _Restore_Flags(flags);
  platform.bus().unmap(block);
  EXPECT_EQ(rec->PendingLineStatus, GetParam().latched);
  EXPECT_EQ(port->dwDetectedEvents, GetParam().events);
  EXPECT_EQ(port->dwCommError, 0u) << "errors are reported by the receive pass, not here";
}

INSTANTIATE_TEST_SUITE_P(
    Status, LineStatusLatch,
    ::testing::Values(LatchCase{"BreakAlone", {LSR_DR | LSR_BI}, 0, EV_ERR | EV_BREAK},
                      LatchCase{"BreakWithFraming", {LSR_DR | LSR_BI | LSR_FE}, LSR_DR | LSR_BI | LSR_FE,
                                EV_ERR | EV_BREAK},
                      LatchCase{"SecondErrorReplacesFirst", {LSR_DR | LSR_PE, LSR_DR | LSR_OE}, LSR_DR | LSR_OE, EV_ERR},
                      LatchCase{"BreakAloneKeepsEarlierError", {LSR_DR | LSR_FE, LSR_DR | LSR_BI}, LSR_DR | LSR_FE,
                                EV_ERR | EV_BREAK},
                      LatchCase{"NoErrorBitsLatchNothing", {LSR_DR | LSR_THRE | LSR_FIFO_ERROR}, 0, EV_ERR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusTest, BreakRecordsEventsThenTheReceivePassReportsFrameAndBreak) {
  Open(fBinary);
  far->sendBreak(2 * kMilli);
  runMs(5);
  const DWORD events = Events();
  EXPECT_EQ(events & (EV_BREAK | EV_ERR), EV_BREAK | EV_ERR);
  EXPECT_EQ(port->dwCommError, CE_FRAME | CE_BREAK);
  EXPECT_EQ(rec->PendingLineStatus, 0) << "consumed by the receive pass";
  EXPECT_EQ(port->QInCount, 1u) << "the break character";

  // The latch is the line-status handler's; the receive pass only reports it.
  tap(board).clear();
  far->sendBreak(2 * kMilli);
  runMs(5);
  const auto lsr = tap(board).readsOf(0, REG_LSR);
  ASSERT_FALSE(lsr.empty());
  EXPECT_EQ(lsr.front() & (LSR_BI | LSR_FE), LSR_BI | LSR_FE);
}

TEST_F(StatusTest, FramingErrorWithoutBreak) {
  addPort(board, 0, "COM5");
  // An eight-bit peer to a seven-bit port: the port samples its stop bit in the
  // peer's bit 7, which is 0 for 'A'.
  far = &peer(board, 0, sim::LineFormat::fromBaud(115200, 8, sim::Parity::None, 2));
  port = open("COM5");
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(setup(port));
  ASSERT_TRUE(configure(port, 115200, 7, 0, 0, fBinary));
  call(port, &PORTFUNCTIONS::pPortSetEventMask, 0xFFFFu, nullptr);
  far->send("AAAA");
  runMs(5);
  EXPECT_EQ(port->dwCommError, CE_FRAME);
  DWORD events = 0;
  call(port, &PORTFUNCTIONS::pPortGetEventMask, 0xFFFFFFFFu, &events);
  EXPECT_EQ(events & (EV_ERR | EV_BREAK), EV_ERR);
  ASSERT_GE(port->QInCount, 1u);
  EXPECT_EQ(PtrOf<BYTE>(port->QInAddr)[0], 'A') << "the character itself is kept";
}

}  // namespace
}  // namespace qx::serial::test
