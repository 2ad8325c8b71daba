// The transmit path: what one THR-empty interrupt writes (FIFO fill from TXCNT,
// never beyond the FIFO; one byte per interrupt without a usable FIFO), the
// ETX/ACK and ENQ/ACK protocols on the wire, holds and the immediate character,
// the write notification, the modem-line wait, and the ring and direct queues.
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "serial/tests/fixture.h"

namespace qx::serial::test {
namespace {

using sim::LineFormat;
using sim::Parity;
using sim::Pin;

constexpr BYTE kXon = 0x11;
constexpr BYTE kXoff = 0x13;
constexpr DWORD kSetXoff = 1, kSetXon = 2, kSetBreak = 12, kClearBreak = 13;

// Public so that the case tables' procedures can drive the port and the peer.
class TransmitTest : public SerialTest {
 public:
  using Adjust = std::function<void(_DCB&)>;

  Board* board = nullptr;
  PortData* port = nullptr;
  PortRecord* rec = nullptr;
  sim::ScriptedPeer* far = nullptr;
  int ports = 0;

  // A fresh board with one port on channel 0 and a peer that follows its
  // settings; every event is kept.
  void Open(DWORD baud, Bytes trigger = kTrigger, const Adjust& adjust = nullptr, DWORD txSize = 1024,
            sim::ScriptedPeer::Options options = {}) {
    board = &addBoard();
    const std::string name = "COM" + std::to_string(5 + ports++);
    addPort(*board, 0, name, trigger);
    far = &peer(*board, 0, std::nullopt, options);
    port = open(name);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(setup(port, 1024, txSize));
    _DCB d{};
    call(port, &PORTFUNCTIONS::pPortGetCommState, &d);
    d.BaudRate = baud;
    d.ByteSize = 8, d.Parity = 0, d.StopBits = 0;
    d.BitMask = fBinary;
    if (adjust) adjust(d);
    ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortSetCommState, &d, kAllFields))
        << "dwLastError " << static_cast<LONG>(port->dwLastError);
    call(port, &PORTFUNCTIONS::pPortSetEventMask, 0xFFFFu, nullptr);
    rec = RecordOf(port);
  }
  DWORD Write(const std::string& s) {
    auto buf = buffer(s.size() ? s.size() : 1);
    std::memcpy(buf.data(), s.data(), s.size());
    DWORD written = 0xDEAD;
    EXPECT_EQ(call(port, &PORTFUNCTIONS::pPortWrite, buf.data(), static_cast<DWORD>(s.size()), &written), 1u);
    EXPECT_EQ(port->dwLastError, 0u);
    return written;
  }
  // Direct mode: the caller's buffer becomes the queue, so it must outlive the
  // transfer.
  DWORD WriteDirect(sim::win9x::Platform::Buffer& buf, const std::string& s) {
    std::memcpy(buf.data(), s.data(), s.size());
    DWORD written = 0xDEAD;
    EXPECT_EQ(call(port, &PORTFUNCTIONS::pPortWrite, buf.data(), static_cast<DWORD>(s.size()), &written), 1u);
    EXPECT_EQ(port->dwLastError, 0u);
    return written;
  }
  BOOL TransmitChar(BYTE ch) { return call(port, &PORTFUNCTIONS::pPortTransmitChar, ch); }
  void Escape(DWORD code) {
    DWORD out = 0;
    call(port, &PORTFUNCTIONS::pPortEscapeFunction, code, 0u, &out);
  }
  DWORD Events() {
    DWORD events = 0;
    call(port, &PORTFUNCTIONS::pPortGetEventMask, 0xFFFFFFFFu, &events);
    return events;
  }
  // What reached the peer, breaks and damaged characters left out.
  std::string Wire() const {
    std::string s;
    for (const sim::RxChar& c : far->received())
      if (!c.error()) s += static_cast<char>(c.data);
    return s;
  }
  bool WireBecomes(const std::string& s, Nanos limit = 50 * kMilli) {
    return runUntil([&] { return Wire() == s; }, now() + limit);
  }
  static std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>('A' + (i * 7) % 53);
    return s;
  }
};

// --- What one transmit interrupt writes -------------------------------------------------------

struct BatchCase {
  const char* name;
  DWORD baud;
  BYTE txTrigger;
  int prefill;   // bytes put into the transmit FIFO behind the driver's back
  bool oneByte;  // otherwise FIFO mode, filled up to fillTo
  int fillTo;
  DWORD bitMask = fBinary;
};

// The handler is called by the test with the processor's interrupts disabled,
// so the batch of exactly one interrupt can be seen; afterwards everything must
// reach the peer in order, with nothing lost to a full FIFO.
TEST_F(TransmitTest, EachInterruptWritesOneBatchThatFitsTheFifo) {
  const BatchCase cases[] = {
      {"FIFO, level 16, 5 waiting", 9600, 16, 5, false, 16},
      {"FIFO, level 16, FIFO empty", 9600, 16, 0, false, 16},
      {"FIFO, level 16, 30 waiting: above the level", 9600, 16, 30, false, 16},
      {"FIFO, level 64, 10 waiting", 9600, 64, 10, false, 64},
      {"FIFO, level 100 fills to 64 at most", 9600, 100, 20, false, 64},
      {"FIFO, level 200, empty FIFO", 9600, 200, 0, false, 64},
      {"4800 still uses the FIFO", 4800, 16, 0, false, 16},
      {"2400: FIFOs off", 2400, 16, 0, true, 0},
      {"level 1: no transmit FIFO", 115200, 1, 0, true, 0},
      {"ETX/ACK: one byte per interrupt", 115200, 16, 0, true, 0, fBinary | fOutX | fEtxAck},
      {"ENQ/ACK: one byte per interrupt", 115200, 16, 0, true, 0, fBinary | fOutX | fEnqAck},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.baud, Bytes{c.txTrigger, 8, 0, 0}, [&](_DCB& d) { d.BitMask = c.bitMask; });
    const std::string prefill(static_cast<std::size_t>(c.prefill), '#');
    const std::string data = Pattern(200);

    DWORD flags = DisableInterrupts();
    for (char ch : prefill) board->write8(REG_THR, static_cast<BYTE>(ch));
    EXPECT_EQ(Write(data), 200u);
    tap(*board).clear();
    const DWORD before = port->QOutCount;
    TransmitInterrupt(rec, rec->ChannelRegs);
    const DWORD n = before - port->QOutCount;
    const auto thr = tap(*board).writesTo(0, REG_THR);
    const auto txcnt = tap(*board).readsOf(0, REG_TXCNT);
    RestoreInterrupts(flags);

    if (c.bitMask & fEnqAck) {
      // The first interrupt of ENQ/ACK sends the ENQ and then waits.
      EXPECT_EQ(thr, std::vector<BYTE>{kXoff});
      EXPECT_EQ(n, 0u);
      far->send(std::string(1, static_cast<char>(kXon)));
      EXPECT_TRUE(WireBecomes(std::string(1, static_cast<char>(kXoff)) + data, 2 * kSecond));
      EXPECT_TRUE(close(port));
      continue;
    }
    EXPECT_EQ(thr.size(), n);
    if (c.oneByte) {
      EXPECT_EQ(n, 1u);
      EXPECT_TRUE(txcnt.empty());
    } else {
      ASSERT_EQ(txcnt.size(), 1u);
      const int seen = txcnt[0];
      EXPECT_EQ(static_cast<int>(n), seen < c.fillTo ? c.fillTo - seen : 0) << "TXCNT read " << seen;
      EXPECT_LE(seen + static_cast<int>(n), 64);
    }
    EXPECT_EQ(uart(*board, 0).counters().txDropped, 0u);

    EXPECT_TRUE(WireBecomes(prefill + data, 2 * kSecond)) << Wire().size() << " bytes arrived";
    EXPECT_EQ(uart(*board, 0).counters().txDropped, 0u);
    EXPECT_TRUE(close(port));
  }
}

// A long stream at full speed with a registry level beyond the FIFO: nothing is
// written to a full FIFO and every byte arrives in order.
TEST_F(TransmitTest, LongStreamWithTriggerAbove64LosesNothing) {
  Open(921600, Bytes{100, 8, 0, 0}, nullptr, 4096);
  const std::string data = Pattern(4000);
  EXPECT_EQ(Write(data), 4000u);
  EXPECT_TRUE(WireBecomes(data, 200 * kMilli)) << Wire().size() << " bytes arrived";
  EXPECT_EQ(uart(*board, 0).counters().txDropped, 0u);
  EXPECT_EQ(port->QOutCount, 0u);
}

// --- ETX/ACK and ENQ/ACK -----------------------------------------------------------------------

struct ProtocolCase {
  const char* name;
  DWORD protocol;
  DWORD xonLim;
  const char* data;
  std::vector<std::string> stages;  // the wire after 0, 1, 2, ... acknowledgements
};

TEST_F(TransmitTest, EtxAckAndEnqAckPutTheirCharactersOnTheWire) {
  const std::string x(1, static_cast<char>(kXoff));
  const ProtocolCase cases[] = {
      {"ETX/ACK, XonLim 3", fEtxAck, 3, "ABCDEFG", {"ABC" + x, "ABC" + x + "DEF" + x, "ABC" + x + "DEF" + x + "G"}},
      {"ENQ/ACK, XonLim 3", fEnqAck, 3, "ABCDE", {x, x + "AB" + x, x + "AB" + x + "CD" + x, x + "AB" + x + "CD" + x + "E"}},
      {"ENQ/ACK, XonLim 1: only before the first byte", fEnqAck, 1, "ABCDE", {x, x + "ABCDE"}},
      {"ENQ/ACK, XonLim 0: only before the first byte", fEnqAck, 0, "ABCDE", {x, x + "ABCDE"}},
      {"ETX/ACK, XonLim 0: only ETX", fEtxAck, 0, "AB", {x, x + x, x + x + x}},
      {"both bits: ETX/ACK wins", fEtxAck | fEnqAck, 2, "ABCD", {"AB" + x, "AB" + x + "CD"}},
  };
  for (const ProtocolCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(115200, kTrigger, [&](_DCB& d) {
      d.BitMask = fBinary | fOutX | c.protocol;
      d.XonLim = c.xonLim;
    });
    const std::string data = c.data;
    EXPECT_EQ(Write(data), data.size());
    for (std::size_t i = 0; i < c.stages.size(); i++) {
      SCOPED_TRACE(testing::Message() << "after " << i << " acknowledgements");
      if (i) far->send(std::string(1, static_cast<char>(kXon)));
      EXPECT_TRUE(WireBecomes(c.stages[i]));
      runMs(20);  // and nothing more follows without the next acknowledgement
      EXPECT_EQ(Wire(), c.stages[i]);
      if (i + 1 < c.stages.size()) {
        EXPECT_TRUE(rec->HoldFlags & XoffReceived);
      }
    }
    EXPECT_TRUE(close(port));
  }
}

// In the protocols a pending XON holds output like XoffReceived: XonChar is the
// peer's acknowledgement there, never sent by this side.
TEST_F(TransmitTest, PendingXonHoldsOutputInTheProtocolModes) {
  Open(115200, kTrigger, [](_DCB& d) {
    d.BitMask = fBinary | fOutX | fEtxAck;
    d.XonLim = 10;
  });
  DWORD flags = DisableInterrupts();
  rec->HoldFlags |= XonPending;
  RestoreInterrupts(flags);
  EXPECT_EQ(Write("abc"), 3u);
  runMs(20);
  EXPECT_EQ(Wire(), "");
  EXPECT_EQ(reg(*board, 0, REG_IER) & IER_THRI, 0);
  EXPECT_TRUE(rec->HoldFlags & XonPending);
}

// --- Holds and the immediate character -------------------------------------------------------

struct HoldCase {
  const char* name;
  DWORD bitMask;
  BYTE flag;  // the HoldFlags bit that holds output
  std::function<void(TransmitTest&)> hold, release;
};

TEST_F(TransmitTest, HoldsStopDataAndTheImmediateCharacterUntilReleased) {
  const HoldCase cases[] = {
      {"SETXOFF escape", fBinary, XoffReceived, [](TransmitTest& t) { t.Escape(kSetXoff); },
       [](TransmitTest& t) { t.Escape(kSetXon); }},
      {"XOFF received", fBinary | fOutX, XoffReceived, [](TransmitTest& t) { t.far->send("\x13"); },
       [](TransmitTest& t) { t.far->send("\x11"); }},
      {"CTS down", fBinary | fOutXCTSFlow, TxLinesDown, [](TransmitTest& t) { t.far->setInput(Pin::CTS, false); },
       [](TransmitTest& t) { t.far->setInput(Pin::CTS, true); }},
      {"DSR down", fBinary | fOutXDSRFlow, TxLinesDown, [](TransmitTest& t) { t.far->setInput(Pin::DSR, false); },
       [](TransmitTest& t) { t.far->setInput(Pin::DSR, true); }},
      {"break", fBinary, BreakOn, [](TransmitTest& t) { t.Escape(kSetBreak); },
       [](TransmitTest& t) { t.Escape(kClearBreak); }},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(115200, kTrigger, [&](_DCB& d) { d.BitMask = c.bitMask; });
    c.hold(*this);
    runMs(2);
    ASSERT_TRUE(rec->HoldFlags & c.flag);
    EXPECT_EQ(Write("data"), 4u);
    EXPECT_EQ(TransmitChar('!'), 0xFFFFFFFFu);
    EXPECT_EQ(port->dwLastError, 0u);
    runMs(20);
    EXPECT_EQ(Wire(), "") << "held";
    EXPECT_EQ(TransmitChar('?'), 0u) << "the first character still waits";
    EXPECT_EQ(port->dwLastError, 0x4000u);
    EXPECT_EQ(rec->ImmediateChar, '!');
    c.release(*this);
    EXPECT_TRUE(WireBecomes("!data")) << Wire();
    EXPECT_FALSE(rec->PortFlags & ImmediatePending);
    EXPECT_EQ(TransmitChar('+'), 0xFFFFFFFFu) << "accepted again once sent";
    EXPECT_TRUE(WireBecomes("!data+")) << Wire();
    EXPECT_TRUE(close(port));
  }
}

// What one transmit interrupt does when several reasons meet: holds by the
// lines or a break stop even the XON, the XON passes an XOFF hold and goes
// ahead of the immediate character, which goes ahead of queued data.
struct PriorityCase {
  const char* name;
  DWORD bitMask;
  BYTE hold;       // HoldFlags before the interrupt
  bool immediate;  // '!' given to PortTransmitChar
  std::string queued;
  std::vector<BYTE> thr;  // written by the interrupt
  bool thrEmptyAfter;     // IER bit 1 left on
  BYTE holdAfter;
  bool immediateAfter;
  DWORD events;  // EV_TXCHAR | EV_TXEMPTY recorded
};

TEST_F(TransmitTest, OneInterruptTakesTheFirstThingItMaySend) {
  const BYTE lines = TxLinesDown, brk = BreakOn, xon = XonPending | XoffSent;
  const PriorityCase cases[] = {
      {"lines down stop even the XON", fBinary, BYTE(lines | xon), true, "data", {}, false, BYTE(lines | xon), true, 0},
      {"a break stops even the XON", fBinary, BYTE(brk | xon), true, "data", {}, false, BYTE(brk | xon), true, 0},
      {"the XON passes an XOFF hold", fBinary, BYTE(xon | XoffReceived), true, "data", {kXon}, true, XoffReceived,
       true, 0},
      {"the XON goes ahead of the immediate character", fBinary, xon, true, "data", {kXon}, true, 0, true, 0},
      {"an XOFF hold stops the immediate character", fBinary, XoffReceived, true, "data", {}, false, XoffReceived,
       true, 0},
      {"in ETX/ACK a pending XON holds", fBinary | fOutX | fEtxAck, XonPending, true, "data", {}, false, XonPending,
       true, 0},
      {"the immediate character goes ahead of data", fBinary, 0, true, "data", {'!'}, true, 0, false, 0},
      {"data", fBinary, 0, false, "data", {'d', 'a', 't', 'a'}, true, 0, false, EV_TXCHAR},
      {"nothing queued", fBinary, 0, false, "", {}, false, 0, false, EV_TXEMPTY},
  };
  for (const PriorityCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(115200, kTrigger, [&](_DCB& d) {
      d.BitMask = c.bitMask;
      d.XonChar = kXon, d.XoffChar = kXoff, d.XonLim = 10;
    });
    const DWORD flags = DisableInterrupts();
    EXPECT_EQ(Write(c.queued), c.queued.size());
    if (c.immediate) {
      EXPECT_EQ(TransmitChar('!'), 0xFFFFFFFFu);
    }
    ASSERT_TRUE(reg(*board, 0, REG_IER) & IER_THRI) << "kicked";
    rec->HoldFlags = c.hold;
    *rec->EventWordPtr = 0;
    tap(*board).clear();
    TransmitInterrupt(rec, rec->ChannelRegs);
    EXPECT_EQ(tap(*board).writesTo(0, REG_THR), c.thr);
    EXPECT_EQ((reg(*board, 0, REG_IER) & IER_THRI) != 0, c.thrEmptyAfter);
    EXPECT_EQ(rec->HoldFlags, c.holdAfter);
    EXPECT_EQ((rec->PortFlags & ImmediatePending) != 0, c.immediateAfter);
    EXPECT_EQ(*rec->EventWordPtr & (EV_TXCHAR | EV_TXEMPTY), c.events);
    rec->HoldFlags = 0;
    RestoreInterrupts(flags);
    EXPECT_TRUE(close(port));
  }
}

// The restart that flow control uses inside the interrupt: THR empty is turned
// on (written twice, or not at all when already on), and the queue is served at
// once only when the holding register is empty.
struct RestartCase {
  const char* name;
  bool enabled;  // IER bit 1 already on
  int prefill;   // characters still in the transmit FIFO
  bool sendsNow;
};

TEST_F(TransmitTest, RestartSendsAtOnceOnlyWhenTheHoldingRegisterIsEmpty) {
  const RestartCase cases[] = {
      {"idle transmitter, FIFO empty", false, 0, true},
      {"idle transmitter, FIFO still sending", false, 5, false},
      {"already enabled, FIFO still sending", true, 5, false},
  };
  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(9600);
    const DWORD flags = DisableInterrupts();
    EXPECT_EQ(Write("data"), 4u);
    const BYTE ier = reg(*board, 0, REG_IER);
    ASSERT_TRUE(ier & IER_THRI) << "kicked";
    const BYTE idle = static_cast<BYTE>(ier & ~IER_THRI);
    if (!c.enabled) board->write8(REG_IER, idle);
    for (int i = 0; i < c.prefill; i++) board->write8(REG_THR, '#');
    tap(*board).clear();
    EXPECT_EQ(RestartTransmitter(rec), NextCause);
    const auto ierWrites = tap(*board).writesTo(0, REG_IER);
    const auto thr = tap(*board).writesTo(0, REG_THR);
    RestoreInterrupts(flags);
    if (c.enabled)
      EXPECT_TRUE(ierWrites.empty());
    else
      EXPECT_EQ(ierWrites, (std::vector<BYTE>{ier, ier}));
    const std::vector<BYTE> queued = {'d', 'a', 't', 'a'};
    EXPECT_EQ(thr, c.sendsNow ? queued : std::vector<BYTE>());
    EXPECT_TRUE(WireBecomes(std::string(static_cast<std::size_t>(c.prefill), '#') + "data"));
    EXPECT_TRUE(close(port));
  }
}

// An XON that input flow control owes the peer goes out although received XOFF
// holds the data; the data itself still waits.
TEST_F(TransmitTest, PendingXonIsSentThroughAnXoffHold) {
  Open(115200, kTrigger, [](_DCB& d) { d.BitMask = fBinary | fOutX | fInX; });
  Escape(kSetXoff);
  EXPECT_EQ(Write("held"), 4u);
  runMs(5);
  DWORD flags = DisableInterrupts();
  rec->HoldFlags |= XonPending | XoffSent;
  KickTransmitter(rec);
  RestoreInterrupts(flags);
  EXPECT_TRUE(WireBecomes(std::string(1, static_cast<char>(kXon))));
  runMs(10);
  EXPECT_EQ(Wire(), "\x11");
  EXPECT_EQ(rec->HoldFlags & (XonPending | XoffSent | XoffReceived), XoffReceived);
  Escape(kSetXon);
  EXPECT_TRUE(WireBecomes("\x11held"));
}

TEST_F(TransmitTest, ImmediateCharacterGoesAheadOfQueuedData) {
  Open(115200);
  DWORD flags = DisableInterrupts();
  EXPECT_EQ(Write("queued"), 6u);
  EXPECT_EQ(TransmitChar('X'), 0xFFFFFFFFu);
  RestoreInterrupts(flags);
  EXPECT_TRUE(WireBecomes("Xqueued")) << Wire();
}

// The flow-control character bypasses queue and holds, after the FIFO drained.
TEST_F(TransmitTest, FlowCharacterWaitsForTheFifoAndBypassesTheQueue) {
  Open(9600);
  Escape(kSetXoff);
  EXPECT_EQ(Write("queued"), 6u);
  DWORD flags = DisableInterrupts();
  for (char ch : std::string("12345")) board->write8(REG_THR, static_cast<BYTE>(ch));
  SendFlowCharNow(rec, 'Z');
  EXPECT_EQ(uart(*board, 0).txCount(), 1u) << "written only once the FIFO had drained";
  RestoreInterrupts(flags);
  EXPECT_TRUE(WireBecomes("12345Z"));
  runMs(10);
  EXPECT_EQ(Wire(), "12345Z");
}

// --- Events and the write notification -------------------------------------------------------

TEST_F(TransmitTest, DataRecordsTxCharAndAnEmptyQueueTxEmpty) {
  Open(115200);
  Events();
  EXPECT_EQ(Write("abc"), 3u);
  ASSERT_TRUE(WireBecomes("abc"));
  EXPECT_EQ(Events() & (EV_TXCHAR | EV_TXEMPTY), EV_TXCHAR | EV_TXEMPTY);
  // A kick with nothing queued: one interrupt that finds the queue empty.
  EXPECT_EQ(Write(""), 0u);
  runMs(1);
  EXPECT_EQ(Events() & (EV_TXCHAR | EV_TXEMPTY), EV_TXEMPTY);
  EXPECT_EQ(port->dwCommError & CE_TXFULL, 0u);
  EXPECT_EQ(reg(*board, 0, REG_IER) & IER_THRI, 0) << "stopped again";
}

TEST_F(TransmitTest, WriteNotificationComesOncePerFillAndDrain) {
  Open(115200);
  EXPECT_TRUE(call(port, &PORTFUNCTIONS::pPortSetWriteCallBack, 10u, Notifier(), 0x77u));
  EXPECT_EQ(rec->WriteThreshold, 10u);
  EXPECT_TRUE(rec->NotifyFlags & TxNotified) << "already below the threshold";
  for (int cycle = 1; cycle <= 3; cycle++) {
    SCOPED_TRACE(testing::Message() << "cycle " << cycle);
    const std::string data = Pattern(100);
    EXPECT_EQ(Write(data), 100u);
    EXPECT_FALSE(rec->NotifyFlags & TxNotified);
    ASSERT_TRUE(runUntil([&] { return port->QOutCount == 0; }, now() + 50 * kMilli));
    runMs(2);
    const auto sent = noticesOf(CN_TRANSMIT);
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(cycle));
    EXPECT_EQ(sent.back().port, port);
    EXPECT_EQ(sent.back().refData, 0x77u);
    EXPECT_TRUE(sent.back().events & EV_TXCHAR);
  }
  // A write that never reaches the threshold re-arms nothing.
  EXPECT_EQ(Write("tiny"), 4u);
  runMs(5);
  EXPECT_EQ(noticesOf(CN_TRANSMIT).size(), 3u);
}

struct CallbackCase {
  const char* name;
  DWORD threshold;
  bool withProc;
  DWORD txSize;  // 0: direct mode
  DWORD stored;
};

TEST_F(TransmitTest, WriteCallBackThresholdIsClampedOrTurnedOff) {
  const CallbackCase cases[] = {
      {"0xFFFFFFFF turns it off", 0xFFFFFFFF, true, 1024, 0},
      {"null procedure turns it off", 10, false, 1024, 0},
      {"above QOutSize in ring mode", 5000, true, 1024, 1024},
      {"equal to QOutSize", 1024, true, 1024, 1024},
      {"direct mode is not clamped", 5000, true, 0, 5000},
  };
  for (const CallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    notices.clear();
    Open(115200, kTrigger, nullptr, c.txSize);
    const DWORD before = port->dwLastError = 0x5555;
    EXPECT_NE(call(port, &PORTFUNCTIONS::pPortSetWriteCallBack, c.threshold, c.withProc ? Notifier() : nullptr, 1u),
              0u);
    EXPECT_EQ(port->dwLastError, before) << "dwLastError is left alone";
    EXPECT_EQ(rec->WriteThreshold, c.stored);
    if (c.stored == 0) {
      EXPECT_EQ(Write(Pattern(300)), 300u);
      EXPECT_TRUE(runUntil([&] { return port->QOutCount == 0; }, now() + 100 * kMilli));
      runMs(2);
      EXPECT_TRUE(noticesOf(CN_TRANSMIT).empty());
    }
    EXPECT_TRUE(close(port));
  }
}

// --- The modem-line wait before a queued write --------------------------------------------------

struct LineWaitCase {
  const char* name;
  DWORD rls, cts, dsr;  // ms
  DWORD error;
  DWORD waited;  // ms
};

TEST_F(TransmitTest, LineWaitTimesOutAfterTheConfiguredMilliseconds) {
  const LineWaitCase cases[] = {
      {"CTS", 0, 30, 0, CE_CTSTO, 30},
      {"DSR", 0, 0, 25, CE_DSRTO, 25},
      {"RLSD", 40, 0, 0, CE_RLSDTO, 40},
      {"CTS and DSR, the shorter one counts", 0, 50, 15, CE_DSRTO, 15},
      {"all with the same timeout", 12, 12, 12, CE_CTSTO | CE_DSRTO | CE_RLSDTO, 12},
  };
  const std::string payloads[] = {"abc", ""};  // a write of nothing waits as well
  sim::ScriptedPeer::Options down;
  down.ready = false;
  for (const std::string& payload : payloads)
  for (const LineWaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(testing::Message() << payload.size() << " bytes");
    Open(
        115200, kTrigger,
        [&](_DCB& d) {
          d.RlsTimeout = c.rls, d.CtsTimeout = c.cts, d.DsrTimeout = c.dsr;
        },
        1024, down);
    const Nanos t0 = now();
    EXPECT_EQ(Write(payload), 0u);
    const Nanos waited = now() - t0;
    EXPECT_EQ(port->dwCommError & (CE_CTSTO | CE_DSRTO | CE_RLSDTO), c.error);
    EXPECT_EQ(port->QOutCount, 0u) << "nothing queued";
    EXPECT_GE(waited, c.waited * kMilli);
    EXPECT_LT(waited, (c.waited + 2) * kMilli);
    runMs(10);
    EXPECT_EQ(Wire(), "");
    EXPECT_TRUE(close(port));
  }
}

// A client that reads the modem status between CTS rising and the interrupt
// that reports it takes the change bits from the chip: the output hold is
// released and EV_CTS recorded all the same, for queued data and for a lone
// PortTransmitChar character.
TEST_F(TransmitTest, ModemStatusReadBeforeTheInterruptStillReleasesCtsFlow) {
  sim::ScriptedPeer::Options down;
  down.ready = false;
  for (bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "queued data" : "a PortTransmitChar character");
    Open(115200, kTrigger, [](_DCB& d) { d.BitMask |= fOutXCTSFlow; }, 1024, down);
    if (queued)
      EXPECT_EQ(Write("abc"), 3u);
    else
      EXPECT_EQ(TransmitChar('!'), 0xFFFFFFFFu);
    runMs(1);
    ASSERT_TRUE(rec->HoldFlags & TxLinesDown);
    Events();  // clears the word
    const Nanos latency = platform.vpicd().latency();
    platform.vpicd().setLatency(50 * kMicro);
    far->setInput(Pin::CTS, true);
    DWORD status = 0;
    EXPECT_TRUE(call(port, &PORTFUNCTIONS::pPortGetModemStatus, &status));
    EXPECT_EQ(status & MSR_CTS, MSR_CTS);
    EXPECT_TRUE(WireBecomes(queued ? "abc" : "!")) << Wire();
    EXPECT_FALSE(rec->HoldFlags & TxLinesDown);
    EXPECT_EQ(Events() & (EV_CTS | EV_CTSS), static_cast<DWORD>(EV_CTS | EV_CTSS));
    platform.vpicd().setLatency(latency);
    EXPECT_TRUE(close(port));
  }
}

// An infinite timeout waits until the line comes up; lines that are up cost no
// wait at all.
TEST_F(TransmitTest, LineWaitWithoutTimeLimitEndsWhenTheLineComesUp) {
  sim::ScriptedPeer::Options down;
  down.ready = false;
  Open(115200, kTrigger, [](_DCB& d) { d.CtsTimeout = 0xFFFFFFFF; }, 1024, down);
  platform.scheduler().after(300 * kMilli, [this] { far->setInput(Pin::CTS, true); });
  const Nanos t0 = now();
  EXPECT_EQ(Write("late"), 4u);
  EXPECT_GE(now() - t0, 300 * kMilli);
  EXPECT_LT(now() - t0, 303 * kMilli);
  EXPECT_EQ(port->dwCommError, 0u);
  EXPECT_TRUE(WireBecomes("late"));

  const Nanos t1 = now();
  EXPECT_EQ(Write("now"), 3u);
  EXPECT_LT(now() - t1, 1 * kMilli);
}

// --- Ring and direct queues --------------------------------------------------------------------

TEST_F(TransmitTest, FullRingTakesWhatFitsAndReportsTxFull) {
  Open(115200, kTrigger, nullptr, 16);
  Escape(kSetXoff);
  const std::string data = Pattern(20);
  EXPECT_EQ(Write(data), 16u);
  EXPECT_TRUE(port->dwCommError & CE_TXFULL);
  port->dwCommError = 0;
  runMs(1);  // the held transmitter has stopped itself
  ASSERT_EQ(reg(*board, 0, REG_IER) & IER_THRI, 0);
  tap(*board).clear();
  EXPECT_EQ(Write("x"), 0u) << "exactly full";
  EXPECT_TRUE(port->dwCommError & CE_TXFULL);
  const auto ier = tap(*board).writesTo(0, REG_IER);
  ASSERT_FALSE(ier.empty()) << "still kicked";
  EXPECT_TRUE(ier.front() & IER_THRI);
  Escape(kSetXon);
  EXPECT_TRUE(WireBecomes(data.substr(0, 16)));
}

TEST_F(TransmitTest, RingWrapsAtItsEnd) {
  Open(115200, kTrigger, nullptr, 16);
  EXPECT_EQ(Write("0123456789"), 10u);
  ASSERT_TRUE(WireBecomes("0123456789"));
  Escape(kSetXoff);
  EXPECT_EQ(Write("abcdef"), 6u);
  EXPECT_EQ(port->QOutPut, 0u) << "ends exactly at the end";
  EXPECT_EQ(Write("WXYZ"), 4u);
  EXPECT_EQ(port->QOutPut, 4u);
  EXPECT_EQ(std::string(PtrOf<char>(port->QOutAddr), 4), "WXYZ");
  EXPECT_EQ(port->dwCommError & CE_TXFULL, 0u);
  Escape(kSetXon);
  EXPECT_TRUE(WireBecomes("0123456789abcdefWXYZ"));
}

TEST_F(TransmitTest, DirectModeSendsFromTheCallersBuffer) {
  Open(115200, kTrigger, nullptr, 0);
  ASSERT_FALSE(rec->OpenFlags & TxQueuePresent);
  Escape(kSetXoff);
  auto first = buffer(5);
  std::memcpy(first.data(), "first", 5);
  DWORD written = 0;
  call(port, &PORTFUNCTIONS::pPortWrite, first.data(), 5u, &written);
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(port->QOutAddr, LinearOf(first.data()));
  EXPECT_EQ(port->QOutSize, 5u);
  auto second = buffer(6);
  std::memcpy(second.data(), "second", 6);
  call(port, &PORTFUNCTIONS::pPortWrite, second.data(), 6u, &written);
  EXPECT_EQ(written, 6u);
  EXPECT_EQ(port->QOutAddr, LinearOf(second.data())) << "replaces the transfer under way";
  Escape(kSetXon);
  EXPECT_TRUE(WireBecomes("second"));
  runMs(5);
  EXPECT_EQ(Wire(), "second");
}

// The caller's buffer is handed over at once: no wait for the modem lines, so
// no line timeout either, even with the lines down and the timeouts due.
TEST_F(TransmitTest, DirectModeMakesNoLineWait) {
  sim::ScriptedPeer::Options down;
  down.ready = false;
  Open(115200, kTrigger, [](_DCB& d) { d.RlsTimeout = 10, d.CtsTimeout = 10, d.DsrTimeout = 10; }, 0, down);
  ASSERT_FALSE(rec->OpenFlags & TxQueuePresent);
  ASSERT_EQ(rec->LineWaitMask, MSR_CTS | MSR_DSR | MSR_DCD) << "a ring-mode write would wait for these lines";
  auto buf = buffer(6);
  const Nanos t0 = now();
  EXPECT_EQ(WriteDirect(buf, "direct"), 6u);
  EXPECT_LT(now() - t0, kMilli);
  EXPECT_EQ(port->dwCommError & (CE_CTSTO | CE_DSRTO | CE_RLSDTO), 0u);
  EXPECT_TRUE(WireBecomes("direct"));
}

// A direct-mode transfer of at least the threshold re-arms the write
// notification, which the interrupt then delivers once as it drains.
TEST_F(TransmitTest, DirectModeWriteReArmsTheWriteNotification) {
  Open(115200, kTrigger, nullptr, 0);
  EXPECT_TRUE(call(port, &PORTFUNCTIONS::pPortSetWriteCallBack, 50u, Notifier(), 0x99u));
  ASSERT_TRUE(rec->NotifyFlags & TxNotified) << "nothing queued: below the threshold";
  auto small = buffer(49);
  EXPECT_EQ(WriteDirect(small, Pattern(49)), 49u);
  EXPECT_TRUE(rec->NotifyFlags & TxNotified) << "below the threshold: stays notified";
  ASSERT_TRUE(WireBecomes(Pattern(49)));
  EXPECT_TRUE(noticesOf(CN_TRANSMIT).empty());

  const std::string data = Pattern(120);
  auto big = buffer(data.size());
  EXPECT_EQ(WriteDirect(big, data), 120u);
  EXPECT_FALSE(rec->NotifyFlags & TxNotified);
  ASSERT_TRUE(WireBecomes(Pattern(49) + data));
  const auto sent = noticesOf(CN_TRANSMIT);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].refData, 0x99u);
}

// A port that another owner holds and keeps: what is queued can never be sent,
// so every kick discards it, whichever path makes it.
TEST_F(TransmitTest, KickDiscardsTheQueueWhenThePortCannotBeTakenBack) {
  struct KickPath {
    const char* name;
    DWORD txSize;
    std::function<void(TransmitTest&)> kick;
  };
  const KickPath paths[] = {
      {"PortWrite", 1024, [](TransmitTest& t) { EXPECT_EQ(t.Write("de"), 2u); }},
      {"PortWrite into a full queue", 8,
       [](TransmitTest& t) {
         EXPECT_EQ(t.Write("de"), 0u);
         EXPECT_TRUE(t.port->dwCommError & CE_TXFULL);
       }},
      {"PortTransmitChar", 1024, [](TransmitTest& t) { t.TransmitChar('!'); }},
      {"SETXON", 1024, [](TransmitTest& t) { t.Escape(kSetXon); }},
  };
  for (const KickPath& path : paths) {
    SCOPED_TRACE(path.name);
    Open(115200, kTrigger, nullptr, path.txSize);
    Escape(kSetXoff);
    const std::string held = path.txSize == 8 ? "abcdefgh" : "abc";
    EXPECT_EQ(Write(held), held.size());
    const std::string name = "COM" + std::to_string(4 + ports);
    platform.vcomm().takeByOtherOwner(name);
    platform.vcomm().setOtherOwnerKeeps(true);
    tap(*board).clear();
    path.kick(*this);
    EXPECT_EQ(port->QOutCount, 0u);
    EXPECT_EQ(port->QOutPut, port->QOutGet);
    EXPECT_EQ(rec->EnqEtxCount, 0u);
    EXPECT_TRUE(tap(*board).writesTo(0, REG_IER).empty()) << "the hardware is not touched";
    runMs(10);
    EXPECT_EQ(Wire(), "");
    platform.vcomm().setOtherOwnerKeeps(false);
  }
}

}  // namespace
}  // namespace qx::serial::test
