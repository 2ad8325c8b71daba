// Escape functions: the code table and its results, modem lines and break on
// the wire, simulated XOFF/XON, the per-open switches, peeking, and
// re-applying the stored settings.
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "serial/tests/fixture.h"

namespace qx::serial::test {
namespace {

using sim::Pin;

// Drives the port's escape function through the function table and checks each code by its BOOL
// result, dwLastError, the caller's output cell, and the UART registers or the wire as the
// simulated far end sees them. Open builds the common setting, a configured COM5 with a scripted
// peer, and must run before Escape, Write or Send in the tests that use it, since it fills the
// members they work on. Tables of parameters cover the codes that need no history; the other tests
// first prepare queued data, held lines or a lost port.
constexpr DWORD kIeExtInvalid = static_cast<DWORD>(-20);
// Put into output cells beforehand, so that an escape that stores nothing, or only one byte, can
// be told from one that stores 0.
constexpr DWORD kSentinel = 0xA5A5A5A5;

class EscapeTest : public SerialTest {
 protected:
  // COM5 on channel 0 of a board on IRQ 11, at 115200 8N1.
  void Open(DWORD bitMask = fBinary) {
    addPort(board, 0, "COM5");
    far = &peer(board, 0);
    port = open("COM5");
    // Google Test's ASSERT macros return from the enclosing function, so Open is void and hands
    // its results over in far, port and rec.
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(setup(port));
    ASSERT_TRUE(configure(port, 115200, 8, 0, 0, bitMask));
    rec = RecordOf(port);
  }

  BOOL Escape(DWORD code, DWORD in = 0, DWORD* out = nullptr) {
    return call(port, &PORTFUNCTIONS::pPortEscapeFunction, code, in, out);
  }

  void Write(std::string_view s) {
    auto data = buffer(s.size());
    std::memcpy(data.data(), s.data(), s.size());
    DWORD written = 0;
    call(port, &PORTFUNCTIONS::pPortWrite, data.data(), static_cast<DWORD>(s.size()), &written);
    ASSERT_EQ(written, s.size());
  }

  void Send(std::string_view s) {
    far->send(s);
    // At 115200 baud a character of 10 bits takes about 87 us, so 100 us for each one plus 8 spare
    // covers the wire time and the service after it: 3 bytes wait 1.1 ms. A slower line would need
    // a longer wait.
    run(static_cast<Nanos>(s.size() + 8) * 100 * kMicro);
  }

  BYTE Mcr() { return reg(board, 0, REG_MCR); }

  Board& board = addBoard(BoardModel::XR17C154, 11);
  sim::ScriptedPeer* far = nullptr;
  PortData* port = nullptr;
  PortRecord* rec = nullptr;
};

// --- the code table -------------------------------------------------------------------------

enum class Out { Nothing, CommError, Zero, Irq };
// The code is kept as passed, unmasked. The accepted flag and lastError are separate because some
// codes succeed and still leave kIeExtInvalid.
struct CodeCase {
  DWORD code;
  bool accepted;
  DWORD lastError;
  Out out;
};
void PrintTo(const CodeCase& c, std::ostream* os) { *os << "code " << c.code; }

class EscapeCodes : public EscapeTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(EscapeCodes, ResultLastErrorAndOutput) {
  const CodeCase& c = GetParam();
  Open();
  port->dwCommError = CE_FRAME;  // what the line escapes report, not clear
  // Neither 0 nor kIeExtInvalid, so a row passes only if the escape itself wrote dwLastError.
  port->dwLastError = 12345;
  auto cell = buffer(4);
  DWORD* out = reinterpret_cast<DWORD*>(cell.data());
  *out = kSentinel;
  const BOOL result = Escape(c.code, 0, out);
  EXPECT_EQ(result != 0, c.accepted);
  EXPECT_EQ(port->dwLastError, c.lastError);
  // The interrupt number sits in the upper 16 bits of the cell: IRQ 11 is 0x0B, and 0x0B << 16
  // gives 0x000B0000.
  const DWORD expected = c.out == Out::Nothing     ? kSentinel
                         : c.out == Out::CommError ? CE_FRAME
                         : c.out == Out::Zero      ? 0u
                                                   : 0x000B0000u;
  EXPECT_EQ(*out, expected);
  EXPECT_EQ(port->dwCommError, CE_FRAME);
}

// Codes 199 and 201 enclose the peek code 200, which has its own tests because its result depends
// on the receive ring. Test names use the whole code in decimal, so 0x10A becomes Code266 and does
// not clash with Code10.
INSTANTIATE_TEST_SUITE_P(
    Escape, EscapeCodes,
    ::testing::Values(CodeCase{0, true, 0, Out::CommError}, CodeCase{1, true, 0, Out::CommError},
                      CodeCase{2, true, 0, Out::CommError}, CodeCase{3, true, 0, Out::CommError},
                      CodeCase{4, true, 0, Out::CommError}, CodeCase{5, true, 0, Out::CommError},
                      CodeCase{6, true, 0, Out::CommError}, CodeCase{12, true, 0, Out::CommError},
                      CodeCase{13, true, 0, Out::CommError}, CodeCase{19, true, kIeExtInvalid, Out::Nothing},
                      CodeCase{34, true, 0, Out::Zero},  // as the re-applied settings left it
                      CodeCase{7, true, 0, Out::CommError},
                      CodeCase{8, true, 0, Out::CommError}, CodeCase{9, true, 0, Out::CommError},
                      CodeCase{10, true, 0, Out::Irq}, CodeCase{11, true, 0, Out::Irq},
                      CodeCase{0x10A, true, 0, Out::Irq},  // only the low 8 bits count
                      CodeCase{14, false, kIeExtInvalid, Out::Nothing}, CodeCase{15, false, kIeExtInvalid, Out::Nothing},
                      CodeCase{16, true, kIeExtInvalid, Out::Nothing}, CodeCase{17, false, kIeExtInvalid, Out::Nothing},
                      CodeCase{18, false, kIeExtInvalid, Out::Nothing}, CodeCase{20, true, kIeExtInvalid, Out::Nothing},
                      CodeCase{21, true, kIeExtInvalid, Out::Nothing}, CodeCase{22, false, kIeExtInvalid, Out::Nothing},
                      CodeCase{27, false, kIeExtInvalid, Out::Nothing}, CodeCase{28, true, kIeExtInvalid, Out::Zero},
                      CodeCase{33, true, kIeExtInvalid, Out::Zero}, CodeCase{35, true, kIeExtInvalid, Out::Zero},
                      CodeCase{39, true, kIeExtInvalid, Out::Zero}, CodeCase{40, false, kIeExtInvalid, Out::Nothing},
                      CodeCase{199, false, kIeExtInvalid, Out::Nothing},
                      CodeCase{201, false, kIeExtInvalid, Out::Nothing},
                      CodeCase{0x1FF, false, kIeExtInvalid, Out::Nothing}),
    [](const auto& info) { return "Code" + std::to_string(info.param.code); });

TEST_F(EscapeTest, NullOutputAddressesAreNotWritten) {
  Open();
  for (DWORD code : {0u, 3u, 10u, 28u}) EXPECT_TRUE(Escape(code, 0, nullptr)) << code;
  Send("x");
  EXPECT_TRUE(Escape(200, 0, nullptr));
  EXPECT_EQ(port->QInCount, 1u);
}

// --- modem lines and break ----------------------------------------------------------------------

struct LineCase {
  DWORD clear;
  DWORD set;
  Pin pin;
  BYTE bit;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << "codes " << c.clear << "/" << c.set; }

class ModemLineEscapes : public EscapeTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ModemLineEscapes, ChangeOnlyTheirBitAndShowOnTheWire) {
  const LineCase& c = GetParam();
  Open();
  const BYTE before = Mcr();
  ASSERT_TRUE(before & c.bit);
  EXPECT_TRUE(Escape(c.clear));
  // Comparing the whole register shows that the other MCR bits survive the change.
  EXPECT_EQ(Mcr(), before & ~c.bit);
  EXPECT_FALSE(far->boardOutput(c.pin));
  EXPECT_TRUE(Escape(c.set));
  EXPECT_EQ(Mcr(), before);
  EXPECT_TRUE(far->boardOutput(c.pin));
  EXPECT_EQ(port->dwLastError, 0u);
}

INSTANTIATE_TEST_SUITE_P(Escape, ModemLineEscapes,
                         ::testing::Values(LineCase{4, 3, Pin::RTS, MCR_RTS}, LineCase{6, 5, Pin::DTR, MCR_DTR},
                                           LineCase{0x104, 0x103, Pin::RTS, MCR_RTS}));

// The line and modem escapes touch the UART only with interrupts disabled, so
// a read-modify-write of MCR or LCR cannot interleave with the handler's own.
TEST_F(EscapeTest, LineEscapesRunWithInterruptsDisabled) {
  Open();
  // Leaves output in progress, so that stopping and resuming it with codes 1 and 2 has something
  // to act on.
  Write(std::string(100, 'w'));
  // Each pair leaves the configured state and comes back to it: output stopped then resumed, RTS
  // and DTR lowered then raised, break started then ended. So each code meets a state it can
  // change.
  for (DWORD code : {1u, 2u, 4u, 3u, 6u, 5u, 12u, 13u}) {
    SCOPED_TRACE(testing::Message() << "code " << code);
    std::vector<bool> interruptsOn;
    tap(board).onAccess = [&](const RegisterTap::Access&) {
      interruptsOn.push_back(platform.cpu().interruptsEnabled());
    };
    EXPECT_TRUE(Escape(code));
    // Removed before interruptsOn goes out of scope, since the callback holds a reference to it.
    tap(board).onAccess = nullptr;
    if (code != 1) {
      EXPECT_FALSE(interruptsOn.empty()) << "the escape reached the UART";
    }
    for (bool on : interruptsOn) EXPECT_FALSE(on);
    EXPECT_TRUE(platform.cpu().interruptsEnabled()) << "restored afterwards";
  }
}

TEST_F(EscapeTest, SetDtrWithDtrInputFlowRaisesAtOnceAndFlowLowersAgain) {
  addPort(board, 0, "COM5");
  far = &peer(board, 0);
  port = open("COM5");
  // A 64-byte receive queue with XoffLim 32 puts the high-water point at 64 - 32 = 32 bytes. The
  // 40 bytes sent below pass it and still fit in the queue.
  ASSERT_TRUE(setup(port, 64, 1024));
  _DCB dcb{};
  call(port, &PORTFUNCTIONS::pPortGetCommState, &dcb);
  dcb.BaudRate = 115200;
  dcb.BitMask = fBinary | fDTRFlow;
  dcb.XonLim = 4;
  dcb.XoffLim = 32;
  ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortSetCommState, &dcb, kAllFields));
  rec = RecordOf(port);
  Send(std::string(40, 'd'));
  ASSERT_FALSE(far->boardOutput(Pin::DTR)) << "lowered by input flow control";
  EXPECT_TRUE(Escape(5));
  EXPECT_TRUE(far->boardOutput(Pin::DTR));
  EXPECT_EQ(rec->RxHandshakeLines, MCR_DTR) << "the escape does not change the flow lines";
  // The receive side keeps its own rules: once the flow has been released,
  // reaching the high-water point lowers DTR again.
  call(port, &PORTFUNCTIONS::pPortPurge, 1u);
  // Exactly the 32 bytes of the high-water point, counted from the queue the purge emptied.
  Send(std::string(32, 'd'));
  EXPECT_FALSE(far->boardOutput(Pin::DTR));
}

TEST_F(EscapeTest, BreakHoldsWrittenDataAndSendsItWhenItEnds) {
  Open();
  EXPECT_TRUE(Escape(12));
  EXPECT_TRUE(reg(board, 0, REG_LCR) & LCR_BREAK);
  EXPECT_TRUE(rec->HoldFlags & BreakOn);
  Write("held");
  runMs(10);
  EXPECT_TRUE(far->bytes().empty() || far->received().back().breakCondition) << "nothing but the break";
  for (const auto& c : far->received()) EXPECT_TRUE(c.breakCondition);
  const std::size_t breaks = far->received().size();
  EXPECT_TRUE(Escape(13));
  EXPECT_FALSE(reg(board, 0, REG_LCR) & LCR_BREAK);
  runMs(2);
  std::string after;
  for (std::size_t i = breaks; i < far->received().size(); i++) after += static_cast<char>(far->received()[i].data);
  EXPECT_EQ(after, "held");
}

TEST_F(EscapeTest, SetXoffStopsOutputAndSetXonResumesIt) {
  Open();
  const std::string data(300, 'o');
  Write(data);
  // 300 characters take about 26 ms; after 5 ms fewer than 60 are out, so the simulated XOFF falls
  // in the middle of the stream.
  runMs(5);
  EXPECT_TRUE(Escape(1));
  runMs(10);
  const std::size_t stopped = far->text().size();
  // Without the stop the stream would still be running when this wait begins, 15 ms after the
  // write, and the count would grow.
  runMs(20);
  EXPECT_EQ(far->text().size(), stopped) << "output stopped";
  EXPECT_LT(stopped, data.size());
  EXPECT_TRUE(Escape(2));
  runMs(40);
  EXPECT_EQ(far->text(), data) << "resumed without a further write";
}

// --- per-open switches --------------------------------------------------------------------------

TEST_F(EscapeTest, ReceiveTimeCellCanBeRedirected) {
  Open();
  auto cell = buffer(4);
  DWORD* time = reinterpret_cast<DWORD*>(cell.data());
  *time = 0;
  EXPECT_TRUE(Escape(19, 0));  // null: kept
  EXPECT_EQ(rec->LastRxTimePtr, &port->dwLastReceiveTime);
  EXPECT_TRUE(Escape(19, LinearOf(time)));
  EXPECT_EQ(port->dwLastError, kIeExtInvalid);
  // Cleared so that a value found here after the next receive would show the driver still writing
  // to the port's own cell.
  port->dwLastReceiveTime = 0;
  runMs(10);
  Send("t");
  EXPECT_NE(*time, 0u);
  EXPECT_EQ(port->dwLastReceiveTime, 0u);
}

TEST_F(EscapeTest, TimerLogicSwitchesDecideTheIdleNotification) {
  Open();
  call(port, &PORTFUNCTIONS::pPortSetReadCallBack, 100u, Notifier(), 0u);
  EXPECT_TRUE(Escape(16));
  Send("abc");
  runMs(500);
  EXPECT_TRUE(noticesOf(CN_RECEIVE).empty()) << "the read timer skips the port";
  EXPECT_TRUE(Escape(21));
  // No new data is sent: the bytes have long been idle, so a 100 ms tick within this wait
  // announces them, once.
  runMs(250);
  EXPECT_EQ(noticesOf(CN_RECEIVE).size(), 1u);
}

// --- peek ---------------------------------------------------------------------------------------

TEST_F(EscapeTest, PeekShowsTheOldestByteWithoutTakingIt) {
  Open();
  auto cell = buffer(4);
  DWORD* out = reinterpret_cast<DWORD*>(cell.data());
  *out = kSentinel;
  // Refused, yet dwLastError is 0: this tells an empty ring from an unknown code, which leaves
  // kIeExtInvalid.
  EXPECT_FALSE(Escape(200, 0, out)) << "empty ring";
  EXPECT_EQ(port->dwLastError, 0u);
  EXPECT_EQ(*out, kSentinel);

  Send("pq");
  EXPECT_TRUE(Escape(0x1C8, 0, out));  // 0x1C8 & 0xFF = 200
  // 'p' is 0x70, so the cell goes from 0xA5A5A5A5 to 0xA5A5A570.
  EXPECT_EQ(*out, (kSentinel & 0xFFFFFF00u) | 'p') << "one byte stored";
  EXPECT_EQ(port->QInCount, 2u);
  auto buf = buffer(8);
  DWORD got = 0;
  ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortRead, buf.data(), 1u, &got));
  EXPECT_EQ(buf[0], 'p');
  EXPECT_TRUE(Escape(200, 0, out));
  EXPECT_EQ(*out & 0xFF, static_cast<DWORD>('q'));
}

// --- re-applying the stored settings ------------------------------------------------------------

TEST_F(EscapeTest, ReapplyOnAConfiguredPortRestoresTheLinesWithInterruptsOff) {
  Open();
  EXPECT_TRUE(Escape(4));
  ASSERT_FALSE(far->boardOutput(Pin::RTS));
  std::vector<bool> interruptsOn;
  tap(board).onAccess = [&](const RegisterTap::Access&) { interruptsOn.push_back(platform.cpu().interruptsEnabled()); };
  port->dwLastError = 777;
  EXPECT_TRUE(Escape(34, 0, nullptr));
  tap(board).onAccess = nullptr;
  EXPECT_TRUE(far->boardOutput(Pin::RTS)) << "the stored settings raise RTS again";
  EXPECT_EQ(port->dwLastError, 0u) << "as the settings left it";
  ASSERT_FALSE(interruptsOn.empty());
  for (bool on : interruptsOn) EXPECT_FALSE(on);
  EXPECT_TRUE(platform.cpu().interruptsEnabled()) << "restored afterwards";
}

// The settings' own failure is not the escape's: the code is accepted, and
// dwLastError tells what the settings met.
TEST_F(EscapeTest, ReapplyThatTheSettingsRefuseIsStillAccepted) {
  Open();
  platform.vcomm().takeByOtherOwner("COM5");
  platform.vcomm().setOtherOwnerKeeps(true);
  auto cell = buffer(4);
  DWORD* out = reinterpret_cast<DWORD*>(cell.data());
  *out = kSentinel;
  tap(board).clear();
  EXPECT_TRUE(Escape(34, 0, out));
  EXPECT_EQ(static_cast<LONG>(port->dwLastError), -5);
  // The cell is cleared even though the settings failed, so a 0 there does not mean success.
  EXPECT_EQ(*out, 0u);
  EXPECT_TRUE(tap(board).writesTo(0, REG_IER).empty()) << "the settings changed nothing";
  platform.vcomm().setOtherOwnerKeeps(false);
}

TEST_F(EscapeTest, ReapplyBeforeTheFirstSettingsKeepsOtherPortsServedThroughTheSettle) {
  // COM5 is configured once and reopened: its settings are stored but not yet
  // applied in this open, so re-applying them programs the FIFOs and settles.
  Open();
  ASSERT_TRUE(close(port));
  port = open("COM5");
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(setup(port));
  rec = RecordOf(port);
  // With Configured already set, the escape would not take the path that programs the FIFOs and
  // settles.
  ASSERT_FALSE(rec->OpenFlags & Configured);

  // COM6 on the same interrupt line receives all through the settle.
  addPort(board, 1, "COM6");
  sim::ScriptedPeer& far6 = peer(board, 1);
  PortData* port6 = open("COM6");
  ASSERT_TRUE(setup(port6, 4096, 1024));
  ASSERT_TRUE(configure(port6, 115200));
  const std::string data(1500, 'r');  // about 130 ms on the wire
  far6.send(data);

  const Nanos start = now();
  // The simulated clock runs inside this call, which is why no run follows. The stream needs about
  // 130 ms and the settle at least 200 ms, so all of it arrives before the escape returns.
  EXPECT_TRUE(Escape(34));
  EXPECT_GE(now() - start, 200 * kMilli) << "the FIFO settle ran";
  EXPECT_TRUE(rec->OpenFlags & Configured);
  EXPECT_EQ(port6->QInCount, data.size()) << "served while COM5 settled";
  EXPECT_EQ(port6->dwCommError, 0u) << "no FIFO overrun";
}

}  // namespace
}  // namespace qx::serial::test
