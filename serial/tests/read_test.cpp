// Reading the receive ring, releasing input flow control, queue status, the
// error word and the modem lines, with data sent by a scripted peer.
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "serial/tests/fixture.h"

namespace qx::serial::test {
namespace {

using sim::Pin;

// Exercises the calls a client makes to take received data and to ask for status, against bytes,
// breaks and line changes from a scripted peer. A test opens the port, lets the peer send, then
// reads through Read or Stat and checks the result together with the ring indices, the
// notification and hold flags and what came back on the wire. Some states are hard to reach from
// the wire alone; tests plant those in the port record, with interrupts off where a handler could
// otherwise act on them half set.
class ReadTest : public PeerPortTest {
 protected:
  // COM5 on channel 0 at 115200 8N1 with a receive ring of rxSize bytes.
  void Open(DWORD bitMask = fBinary, DWORD rxSize = 1024, DWORD xonLim = 0xFFFFFFFF, DWORD xoffLim = 0xFFFFFFFF) {
    OpenPort(bitMask, rxSize, xonLim, xoffLim);
  }

  // PortRead of n bytes: the bytes, or nullopt when refused.
  std::optional<std::string> Read(DWORD n) {
    // A zero-byte read still gets a real buffer to point at.
    auto buf = buffer(n ? n : 1);
    // The marker shows that the count is written even on refusal, where it has to become 0.
    DWORD got = 0xDEAD;
    const BOOL ok = call(port, &PORTFUNCTIONS::pPortRead, buf.data(), n, &got);
    if (!ok) {
      EXPECT_EQ(got, 0u);
      return std::nullopt;
    }
    // Success is all bits set, not 1 as the queue status call returns.
    EXPECT_EQ(ok, 0xFFFFFFFFu);
    EXPECT_EQ(port->dwLastError, 0u);
    // Built from the count, not up to a terminator, so received null bytes are kept.
    return std::string(reinterpret_cast<const char*>(buf.data()), got);
  }

  _COMSTAT Stat() {
    // Fields start with a marker so that one the call leaves unfilled shows up in the comparison.
    _COMSTAT stat{0xDEAD, 0xDEAD, 0xDEAD};
    EXPECT_EQ(call(port, &PORTFUNCTIONS::pPortGetQueueStatus, &stat), 1u);
    return stat;
  }
};

// --- the ring ------------------------------------------------------------------------------

TEST_F(ReadTest, ReadOfMoreThanQueuedReturnsWhatIsQueued) {
  Open();
  Send("hello");
  EXPECT_EQ(Read(100), "hello");
  EXPECT_EQ(port->QInCount, 0u);
  EXPECT_EQ(Read(100), "") << "an empty ring is no failure";
}

// After two reads "gh" is left, and "ij" joins behind it. The last read asks for more than the
// four bytes present and gets both parts in order.
TEST_F(ReadTest, ReadsInPiecesKeepArrivalOrder) {
  Open();
  Send("abcdefgh");
  EXPECT_EQ(Read(3), "abc");
  EXPECT_EQ(Read(3), "def");
  Send("ij");
  EXPECT_EQ(Read(10), "ghij");
}

TEST_F(ReadTest, ReadAcrossTheRingEndKeepsArrivalOrder) {
  Open(fBinary, 16);
  Send("0123456789");
  // Emptying the ring does not rewind it: both indices stay at 10, which is what makes the next
  // twelve bytes wrap.
  EXPECT_EQ(Read(10), "0123456789");
  Send("ABCDEFGHIJKL");  // six bytes at the end of the ring, six at its start
  ASSERT_EQ(port->QInPut, 6u);
  EXPECT_EQ(Read(12), "ABCDEFGHIJKL");
  // 10 + 12 = 22, which wraps to 6 in a ring of 16.
  EXPECT_EQ(port->QInGet, 6u);
}

// A read of all 16 bytes takes the index exactly to the ring size. It has to be stored as 0, never
// as 16, or the next read would start outside the ring.
TEST_F(ReadTest, ReadEndingAtTheRingEndLeavesTheReadIndexAtZero) {
  Open(fBinary, 16);
  Send("0123456789abcdef");
  EXPECT_EQ(Read(16), "0123456789abcdef");
  EXPECT_EQ(port->QInGet, 0u);
  Send("xy");
  EXPECT_EQ(PtrOf<BYTE>(port->QInAddr)[0], 'x');
  EXPECT_EQ(Read(16), "xy");
}

TEST_F(ReadTest, ReadClearsTheReceiveNotification) {
  Open();
  // With a threshold of 2, the three bytes sent below are enough to set RxNotified.
  call(port, &PORTFUNCTIONS::pPortSetReadCallBack, 2u, Notifier(), 0u);
  Send("abc");
  ASSERT_TRUE(rec->NotifyFlags & RxNotified);
  EXPECT_EQ(Read(0), "") << "a zero-byte read takes nothing";
  EXPECT_EQ(port->QInCount, 3u);
  EXPECT_EQ(rec->NotifyFlags & RxNotified, 0) << "but re-arms the notification";
}

// Counterpart of the test above: with nothing queued, the call returns before it reaches the point
// that clears RxNotified.
TEST_F(ReadTest, ZeroByteReadOfAnEmptyRingTouchesNothing) {
  Open();
  rec->NotifyFlags |= RxNotified;
  EXPECT_EQ(Read(0), "");
  EXPECT_TRUE(rec->NotifyFlags & RxNotified);
}

// --- input flow release ---------------------------------------------------------------------

struct ReleaseCase {
  const char* name;
  // Reading 29 of 40 leaves 11, one too many; reading 30 leaves exactly 10, which already
  // releases.
  DWORD readCount;  // of 40 queued, XonLim 10
  bool released;
};
void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class XonLimBoundary : public ReadTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(XonLimBoundary, ReleasesWhenAtMostXonLimBytesRemain) {
  Open(fBinary | fRTSFlow | fInX, 64, 10, 32);  // engages at 32 queued
  Send(std::string(40, 'q'));
  ASSERT_FALSE(far->boardOutput(Pin::RTS));
  ASSERT_EQ(far->text(), "\x13");
  ASSERT_EQ(Read(GetParam().readCount), std::string(GetParam().readCount, 'q'));
  // RTS changes with a register write, but the XON needs time to cross the wire.
  runMs(2);
  EXPECT_EQ(far->boardOutput(Pin::RTS), GetParam().released);
  EXPECT_EQ(far->text(), GetParam().released ? "\x13\x11" : "\x13");
  // Both kinds of flow control have to be released together; a mix of one set and one clear flag
  // counts as not released.
  EXPECT_EQ((rec->HoldFlags & (RxLinesLowered | XoffSent)) == 0, GetParam().released);
}

INSTANTIATE_TEST_SUITE_P(Read, XonLimBoundary,
                         ::testing::Values(ReleaseCase{"Leaves11", 29, false}, ReleaseCase{"Leaves10", 30, true},
                                           ReleaseCase{"LeavesNone", 40, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read of 0 bytes still ends in the flow release when something is queued;
// from an empty ring it returns before and releases nothing.
struct ZeroReadCase {
  const char* name;
  const char* queued;  // below XonLim 10
  bool released;
};
void PrintTo(const ZeroReadCase& c, std::ostream* os) { *os << c.name; }

class ZeroByteRead : public ReadTest, public ::testing::WithParamInterface<ZeroReadCase> {};

// The queued bytes stay far below the point where flow control engages (32), so the engaged state
// is planted by hand.
TEST_P(ZeroByteRead, ReleasesInputFlowOnlyWhenDataIsQueued) {
  Open(fBinary | fInX, 64, 10, 32);
  Send(GetParam().queued);
  // Our XOFF is out and the peer's RTS input is held low from an earlier
  // high-water point.
  const DWORD flags = DisableInterrupts();
  rec->HoldFlags |= XoffSent | RxLinesLowered;
  // Opened with fInX alone, the port has no handshake line of its own; this names RTS as the one
  // the release has to raise.
  rec->RxHandshakeLines = MCR_RTS;
  // Read, change, write back: the other modem control bits keep their values.
  WriteReg(rec->ChannelRegs, REG_MCR, static_cast<BYTE>(ReadReg(rec->ChannelRegs, REG_MCR) & ~MCR_RTS));
  RestoreInterrupts(flags);
  ASSERT_FALSE(far->boardOutput(Pin::RTS));
  EXPECT_EQ(Read(0), "");
  runMs(2);
  EXPECT_EQ(far->text(), GetParam().released ? "\x11" : "");
  EXPECT_EQ(far->boardOutput(Pin::RTS), GetParam().released);
  EXPECT_EQ((rec->HoldFlags & (RxLinesLowered | XoffSent)) == 0, GetParam().released);
  // The cases count as different only through what was queued, so the count must be the same after
  // the read.
  EXPECT_EQ(port->QInCount, std::string_view(GetParam().queued).size()) << "nothing was taken";
}

INSTANTIATE_TEST_SUITE_P(Read, ZeroByteRead,
                         ::testing::Values(ZeroReadCase{"EmptyRing", "", false},
                                           ZeroReadCase{"FiveQueued", "abcde", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadTest, XonGoesOutAheadOfQueuedData) {
  Open(fBinary | fInX, 64, 10, 32);
  Send(std::string(40, 'q'));
  ASSERT_EQ(far->text(), "\x13");
  // Data queued while our XOFF is out goes behind the XON that the read
  // schedules.
  auto data = buffer(3);
  std::memcpy(data.data(), "out", 3);
  DWORD written = 0;
  // With interrupts on, the write could start sending before the hold below is set, and "out"
  // would reach the peer.
  const DWORD flags = DisableInterrupts();
  call(port, &PORTFUNCTIONS::pPortWrite, data.data(), 3u, &written);
  rec->HoldFlags |= XoffReceived;  // and held, so only the XON may pass
  RestoreInterrupts(flags);
  runMs(2);
  ASSERT_EQ(far->text(), "\x13");
  // Checks only that the read was accepted. It leaves 0 bytes, within XonLim 10, so the XON
  // becomes due.
  ASSERT_TRUE(Read(40));
  runMs(2);
  EXPECT_EQ(far->text(), "\x13\x11") << "an XON is sent even while XOFF holds the data";
}

// --- errors ------------------------------------------------------------------------------------

TEST_F(ReadTest, LineErrorRefusesReadsUnlessIgnoredForThisOpen) {
  Open(fBinary);
  far->sendBreak(2 * kMilli);
  runMs(5);
  ASSERT_EQ(port->dwCommError, CE_FRAME | CE_BREAK);
  EXPECT_EQ(Read(10), std::nullopt);
  EXPECT_EQ(port->dwLastError, CE_FRAME | CE_BREAK);
  // The one byte is the null character that the break leaves in the ring.
  EXPECT_EQ(port->QInCount, 1u) << "nothing was taken";

  EXPECT_TRUE(call(port, &PORTFUNCTIONS::pPortEscapeFunction, 20u, 0u, static_cast<DWORD*>(nullptr)));
  EXPECT_EQ(Read(10), std::string(1, '\0'));
  EXPECT_EQ(port->dwCommError, CE_FRAME | CE_BREAK) << "still recorded";
}

// A client whose first settings give the rate alone runs the line at the 8N1
// that open stores; its line errors are reported and refuse reads all the same.
TEST_F(ReadTest, LineErrorsAreReportedWhenTheFirstSettingsLeaveTheFormatOut) {
  addPort(board, 0, "COM5");
  far = &peer(board, 0, sim::LineFormat::fromBaud(115200, 8, sim::Parity::None, 2));
  port = open("COM5");
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(setup(port));
  _DCB d{};
  // Fetching the stored settings first fills the other fields; the mask below then applies the
  // rate alone.
  ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortGetCommState, &d));
  d.BaudRate = 115200;
  ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortSetCommState, &d, 0x00000001u));
  far->sendBreak(2 * kMilli);
  runMs(5);
  EXPECT_EQ(port->dwCommError, static_cast<DWORD>(CE_FRAME | CE_BREAK));
  EXPECT_EQ(Read(10), std::nullopt);
}

// 'a' and 'b' are stored, 0x1A ends reception and 'c' is lost as CE_RXOVER. The call hands that
// error over and clears it, but neither the two queued bytes nor the end-of-file state.
TEST_F(ReadTest, ClearErrorFillsTheStatusAndKeepsTheRestOfTheState) {
  Open(0);  // not binary
  rec->Dcb.EofChar = 0x1A;
  Send("ab\x1A" "c");
  _COMSTAT stat{};
  DWORD errors = 0;
  EXPECT_TRUE(call(port, &PORTFUNCTIONS::pPortClearError, &stat, &errors));
  EXPECT_EQ(errors, CE_RXOVER);
  EXPECT_EQ(port->dwLastError, 0u);
  EXPECT_EQ(stat.cbInque, 2u);
  EXPECT_EQ(stat.BitMask, fEof);
  EXPECT_TRUE(rec->PortFlags & EofReceived) << "the end of file stays";
  EXPECT_EQ(port->dwCommError, 0u);
}

// --- queue status --------------------------------------------------------------------------------

struct HoldCase {
  const char* name;
  DWORD bitMask;
  Pin lowered;
  // Expected hold bits, 0 where the lowered line is not one that output waits for.
  DWORD hold;
};
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class LineHolds : public ReadTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(LineHolds, ReportedOnlyForConfiguredOutputFlow) {
  Open(GetParam().bitMask);
  far->setInput(GetParam().lowered, false);
  runMs(1);
  // Masked to the three line holds so that other status bits cannot affect the result.
  EXPECT_EQ(Stat().BitMask & (fCtsHold | fDsrHold | fRlsdHold), GetParam().hold);
}

// Each flow setting is paired with its own line and with a foreign one: DSR flow ignores a low
// CTS, and CTS flow ignores a low DCD.
INSTANTIATE_TEST_SUITE_P(Read, LineHolds,
                         ::testing::Values(HoldCase{"CtsFlowCtsLow", fBinary | fOutXCTSFlow, Pin::CTS, fCtsHold},
                                           HoldCase{"NoFlowCtsLow", fBinary, Pin::CTS, 0},
                                           HoldCase{"DsrFlowCtsLow", fBinary | fOutXDSRFlow, Pin::CTS, 0},
                                           HoldCase{"DsrFlowDsrLow", fBinary | fOutXDSRFlow, Pin::DSR, fDsrHold},
                                           HoldCase{"CtsFlowDcdLow", fBinary | fOutXCTSFlow, Pin::DCD, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Flags and counts are planted, copied once by Stat and put back before interrupts return. The
// checks then work on the copy, so later activity cannot change them.
TEST_F(ReadTest, QueueStatusCopiesHoldAndPortFlagsAndCounts) {
  Open();
  Send("abcd");
  const DWORD flags = DisableInterrupts();
  rec->HoldFlags |= XoffReceived | XoffSent;
  rec->PortFlags |= ImmediatePending;
  port->QOutCount = 7;  // never kicked: interrupts stay off until restored
  const _COMSTAT stat = Stat();
  // Has to be undone before interrupts come back: no data stands behind the count of 7.
  port->QOutCount = 0;
  rec->HoldFlags &= static_cast<BYTE>(~(XoffReceived | XoffSent));
  rec->PortFlags &= static_cast<BYTE>(~ImmediatePending);
  RestoreInterrupts(flags);
  EXPECT_EQ(stat.BitMask, fXoffHold | fXoffSent | fTxim);
  EXPECT_EQ(stat.cbInque, 4u);
  EXPECT_EQ(stat.cbOutque, 7u);
  EXPECT_EQ(port->dwLastError, 0u);
  // A null status pointer is accepted and still reports success.
  EXPECT_EQ(call(port, &PORTFUNCTIONS::pPortGetQueueStatus, static_cast<_COMSTAT*>(nullptr)), 1u);
}

// --- modem status ------------------------------------------------------------------------------

TEST_F(ReadTest, ModemStatusReportsLinesButNeverChangeBits) {
  Open();
  port->dwLastError = 1234;
  // With interrupts off the modem-status handler cannot take the change first.
  const DWORD flags = DisableInterrupts();
  far->setInput(Pin::CTS, false);
  far->setInput(Pin::RI, true);
  run(100 * kMicro);
  DWORD status = 0xDEAD;
  EXPECT_TRUE(call(port, &PORTFUNCTIONS::pPortGetModemStatus, &status));
  RestoreInterrupts(flags);
  EXPECT_EQ(status, static_cast<DWORD>(MSR_DSR | MSR_RI | MSR_DCD));
  EXPECT_EQ(port->bMSRShadow, MSR_DCTS | MSR_DSR | MSR_RI | MSR_DCD) << "the shadow takes the whole byte";
  // Unlike the read and queue status calls, this one leaves the last error as it was.
  EXPECT_EQ(port->dwLastError, 1234u);
}

// The marker 55 has to survive: the call reports success without clearing or fetching the last
// error.
TEST_F(ReadTest, GetErrorDoesNothingAndSucceeds) {
  Open();
  port->dwLastError = 55;
  EXPECT_NE(call(port, &PORTFUNCTIONS::pPortGetError), 0u);
  EXPECT_EQ(port->dwLastError, 55u);
}

}  // namespace
}  // namespace qx::serial::test
