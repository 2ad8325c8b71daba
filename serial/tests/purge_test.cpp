// Purge: the driver's queues are emptied, the UART's FIFOs are not; the write
// notification of a transmit purge and the flow release of a receive purge.
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

#include "serial/tests/fixture.h"

namespace qx::serial::test {
namespace {

using sim::Pin;

// Drives the port's purge entry against a simulated UART and a scripted peer. A typical test opens
// the port, holds its output, fills one or both queues, purges by selector (0 transmit, 1 receive)
// and compares the driver's counts and flags with what the peer received. Where a test counts
// queued output, the hold has to come before the write, or the first bytes move on to the UART and
// the count no longer matches. Escape function 2 ends the hold, which shows what the purge left to
// send.
class PurgeTest : public PeerPortTest {
 protected:
  void Open(DWORD bitMask = fBinary, DWORD rxSize = 1024, DWORD xonLim = 0xFFFFFFFF, DWORD xoffLim = 0xFFFFFFFF) {
    OpenPort(bitMask, rxSize, xonLim, xoffLim);
    // The wide mask makes the port record EV_TXEMPTY, which the FIFO test reads back.
    call(port, &PORTFUNCTIONS::pPortSetEventMask, 0xFFFFu, nullptr);
  }

  void Write(std::string_view s) {
    auto data = buffer(s.size());
    std::memcpy(data.data(), s.data(), s.size());
    DWORD written = 0;
    call(port, &PORTFUNCTIONS::pPortWrite, data.data(), static_cast<DWORD>(s.size()), &written);
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_EQ(written, s.size());
  }

  BOOL Purge(DWORD selector) {
    // 99 is a marker: reading 0 afterwards proves that the purge itself reset the last error.
    port->dwLastError = 99;
    const BOOL result = call(port, &PORTFUNCTIONS::pPortPurge, selector);
    EXPECT_EQ(port->dwLastError, 0u);
    return result;
  }

  // Output held by a simulated XOFF, so written data stays queued.
  void HoldOutput() { ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortEscapeFunction, 1u, 0u, static_cast<DWORD*>(nullptr))); }
};

// --- transmit queue ----------------------------------------------------------------------------

struct TxNoticeCase {
  const char* name;
  // Bytes written before the purge; 0 skips the write.
  std::size_t queued;
  DWORD threshold;  // 0: no write notification
  bool alreadyNotified;
  // CN_TRANSMIT calls expected over the whole test, so one made before the purge would count as
  // well.
  std::size_t notices;
};
void PrintTo(const TxNoticeCase& c, std::ostream* os) { *os << c.name; }

class TransmitPurgeNotice : public PurgeTest, public ::testing::WithParamInterface<TxNoticeCase> {};

TEST_P(TransmitPurgeNotice, OneCallWhenDataWasQueuedAndAThresholdIsSet) {
  const TxNoticeCase& c = GetParam();
  Open();
  HoldOutput();
  if (c.queued) Write(std::string(c.queued, 'w'));
  if (c.threshold) call(port, &PORTFUNCTIONS::pPortSetWriteCallBack, c.threshold, Notifier(), 31u);
  // Whether CN_TRANSMIT was delivered for this drain already.
  if (c.alreadyNotified)
    rec->NotifyFlags |= TxNotified;
  else
    rec->NotifyFlags &= static_cast<BYTE>(~TxNotified);
  // Confirms that the hold worked: all the bytes are still queued and none has moved to the UART.
  ASSERT_EQ(port->QOutCount, c.queued);
  EXPECT_EQ(Purge(0), 1u);
  EXPECT_EQ(port->QOutCount, 0u);
  EXPECT_EQ(port->QOutGet, 0u);
  EXPECT_EQ(port->QOutPut, 0u);
  const auto calls = noticesOf(CN_TRANSMIT);
  // Has to be an ASSERT, since calls[0] below needs an element.
  ASSERT_EQ(calls.size(), c.notices);
  if (c.notices) {
    EXPECT_EQ(calls[0].refData, 31u);
    EXPECT_EQ(calls[0].port, port);
    EXPECT_TRUE(rec->NotifyFlags & TxNotified);
  }
}

// AlreadyNotified shows that neither a set TxNotified nor a threshold of 100 above the 50 queued
// bytes suppresses the call. An empty queue gives none even with a threshold set.
INSTANTIATE_TEST_SUITE_P(Purge, TransmitPurgeNotice,
                         ::testing::Values(TxNoticeCase{"EmptyQueue", 0, 10, false, 0},
                                           TxNoticeCase{"NoThreshold", 50, 0, false, 0},
                                           TxNoticeCase{"QueuedAboveThreshold", 50, 10, false, 1},
                                           TxNoticeCase{"AlreadyNotified", 50, 100, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// 0x100 has the low byte 0 and so selects transmit, although the whole value is not zero. Each
// half checks that the other queue keeps its two bytes.
TEST_F(PurgeTest, SelectorsCountByTheirLowByte) {
  Open();
  HoldOutput();
  Write("tx");
  Send("rx");
  ASSERT_EQ(port->QInCount, 2u);
  EXPECT_EQ(Purge(0x100), 1u);
  EXPECT_EQ(port->QOutCount, 0u);
  EXPECT_EQ(port->QInCount, 2u) << "0x100 is the transmit queue";
  Write("tx");
  EXPECT_EQ(Purge(1), 1u);
  EXPECT_EQ(port->QInCount, 0u);
  EXPECT_EQ(port->QOutCount, 2u) << "1 is the receive queue";
}

TEST_F(PurgeTest, TransmitPurgeLeavesTheFifoToDrainOnTheWire) {
  Open();
  const std::string data(200, 'f');
  Write(data);
  // At 115200 8N1 a character takes about 87 us, so roughly two have crossed by now and the rest
  // is split between FIFO and queue.
  run(200 * kMicro);
  const std::size_t onWire = far->received().size();
  const std::size_t inFifo = uart(board, 0).txCount();
  ASSERT_GT(inFifo, 0u);
  EXPECT_EQ(Purge(0), 1u);
  // All 200 characters would need about 17.4 ms, so 20 ms is enough for every one to arrive if the
  // purge had dropped nothing.
  runMs(20);
  const std::size_t sent = far->text().size();
  // What was in the FIFO and the one character in the shift register still go.
  EXPECT_GE(sent, onWire + inFifo);
  EXPECT_LE(sent, onWire + inFifo + 1);
  EXPECT_LT(sent, data.size());
  DWORD events = 0;
  call(port, &PORTFUNCTIONS::pPortGetEventMask, 0xFFFFFFFFu, &events);
  EXPECT_TRUE(events & EV_TXEMPTY) << "the next transmit interrupt found the queue empty";
  // With nothing left to send, the transmit interrupt has to be off again.
  EXPECT_FALSE(reg(board, 0, REG_IER) & IER_THRI);
}

TEST_F(PurgeTest, TransmitPurgeKeepsErrorsAndThePendingCharacter) {
  Open();
  HoldOutput();
  // Planted directly, as the queue never overflows here; the purge must not clear it.
  port->dwCommError = CE_TXFULL;
  ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortTransmitChar, static_cast<BYTE>('!')));
  Write("abc");
  Purge(0);
  EXPECT_EQ(port->dwCommError, CE_TXFULL);
  EXPECT_TRUE(rec->PortFlags & ImmediatePending);
  EXPECT_TRUE(rec->HoldFlags & XoffReceived) << "the output hold stays";
  // Ending the hold shows what survived: the immediate character goes out, "abc" does not.
  ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortEscapeFunction, 2u, 0u, static_cast<DWORD*>(nullptr)));
  runMs(2);
  EXPECT_EQ(far->text(), "!");
}

// Without a transmit ring the queue is the caller's buffer: the purge only
// stops sending from it and leaves its address and size, and the protocol's
// byte count, as they were.
TEST_F(PurgeTest, TransmitPurgeInDirectModeKeepsTheCallersBuffer) {
  addPort(board, 0, "COM5");
  far = &peer(board, 0);
  port = open("COM5");
  ASSERT_NE(port, nullptr);
  // Set up by hand because Open has no parameter for the transmit size; 0 here gives a port
  // without a transmit ring.
  ASSERT_TRUE(setup(port, 1024, 0));
  ASSERT_TRUE(configure(port));
  rec = RecordOf(port);
  ASSERT_FALSE(rec->OpenFlags & TxQueuePresent);
  HoldOutput();
  auto data = buffer(5);
  std::memcpy(data.data(), "never", 5);
  DWORD written = 0;
  call(port, &PORTFUNCTIONS::pPortWrite, data.data(), 5u, &written);
  ASSERT_EQ(written, 5u);
  // The count is planted with interrupts off so that no handler runs in between. Any nonzero value
  // would do to reveal a purge that clears it.
  const DWORD flags = DisableInterrupts();
  rec->EnqEtxCount = 3;
  RestoreInterrupts(flags);

  EXPECT_EQ(Purge(0), 1u);
  EXPECT_EQ(port->QOutCount, 0u);
  EXPECT_EQ(port->QOutAddr, LinearOf(data.data()));
  EXPECT_EQ(port->QOutSize, 5u);
  EXPECT_EQ(rec->EnqEtxCount, 3u);
  // The address and size are still set, so only the zero QOutCount keeps "never" off the wire.
  ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortEscapeFunction, 2u, 0u, static_cast<DWORD*>(nullptr)));
  runMs(5);
  EXPECT_EQ(far->text(), "");
}

// --- receive queue -----------------------------------------------------------------------------

TEST_F(PurgeTest, ReceivePurgeAfterXoffSendsXonAheadOfQueuedData) {
  // XOFF is due at 64 - 32 = 32 queued bytes and 40 are sent. The purge leaves 0, which is within
  // XonLim 10, so an XON is owed.
  Open(fBinary | fInX, 64, 10, 32);
  Send(std::string(40, 'i'));
  ASSERT_EQ(far->text(), "\x13");
  HoldOutput();
  Write("queued");
  Purge(1);
  runMs(2);
  EXPECT_EQ(far->text(), "\x13\x11") << "the XON passes the held data";
  // XonPending must be clear too: the XON was really sent, not just scheduled.
  EXPECT_EQ(rec->HoldFlags & (XoffSent | XonPending), 0);
  ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortEscapeFunction, 2u, 0u, static_cast<DWORD*>(nullptr)));
  runMs(2);
  EXPECT_EQ(far->text(), "\x13\x11queued");
}

TEST_F(PurgeTest, ReceivePurgeAfterRtsWasLoweredRaisesItAtOnce) {
  Open(fBinary | fRTSFlow, 64, 10, 32);
  Send(std::string(40, 'i'));
  ASSERT_FALSE(far->boardOutput(Pin::RTS));
  Purge(1);
  // No simulated time is run after the purge, so the line must rise within the call.
  EXPECT_TRUE(far->boardOutput(Pin::RTS));
  EXPECT_EQ(rec->HoldFlags & RxLinesLowered, 0);
}

TEST_F(PurgeTest, ReceivePurgeRearmsTheReadNotificationAndKeepsErrorsAndEof) {
  Open(0);  // not binary
  rec->Dcb.EofChar = 0x1A;
  call(port, &PORTFUNCTIONS::pPortSetReadCallBack, 1u, Notifier(), 0u);
  // The literal is split because "\x1Ab" would read the b as a third hex digit. 'a' is stored and
  // notified, 0x1A ends reception, and 'b' then counts as CE_RXOVER.
  Send("a\x1A" "b");
  ASSERT_EQ(noticesOf(CN_RECEIVE).size(), 1u);
  ASSERT_EQ(port->dwCommError, CE_RXOVER);
  Purge(1);
  EXPECT_EQ(port->QInCount, 0u);
  EXPECT_EQ(rec->NotifyFlags & RxNotified, 0);
  EXPECT_EQ(port->dwCommError, CE_RXOVER);
  EXPECT_TRUE(rec->PortFlags & EofReceived);
}

TEST_F(PurgeTest, ReceivePurgeLeavesTheFifoToArriveAfterwards) {
  Open();
  Send("xy");
  ASSERT_EQ(port->QInCount, 2u);
  far->send("abc");
  ASSERT_TRUE(runUntil([&] { return uart(board, 0).rxCount() == 3; }, now() + kMilli));
  ASSERT_EQ(port->QInCount, 2u) << "still in the FIFO, below its trigger level";
  Purge(1);
  EXPECT_EQ(port->QInCount, 0u);
  runMs(2);
  ASSERT_EQ(port->QInCount, 3u);
  // The bytes are read from the start of the ring: the purge reset the put index, otherwise "abc"
  // would begin at offset 2, behind the purged "xy".
  const BYTE* ring = PtrOf<BYTE>(port->QInAddr);
  EXPECT_EQ(std::string(ring, ring + 3), "abc");
}

}  // namespace
}  // namespace qx::serial::test
