// Line settings: rates and rate codes on the divisor latch and prescaler, line
// formats on LCR and on the wire (a peer with its own fixed format, and sigrok's
// UART decoder on a recorded trace), refusals that change nothing, the action
// mask, handshake lines, FIFO mode and the output-handshake check at setup.
#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "serial/tests/fixture.h"
#include "sim/board/vcd_trace.h"

namespace qx::serial::test {
namespace {

using sim::LineFormat;
using sim::Parity;
using sim::Pin;

class SettingsTest : public SerialTest {
 protected:
  Board& board = addBoard();
  PortData* port = nullptr;
  PortRecord* rec = nullptr;

  void Open(std::optional<Bytes> trigger = kTrigger) {
    addPort(board, 0, "COM5", trigger);
    port = open("COM5");
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(setup(port));
    rec = RecordOf(port);
  }
  _DCB Stored() {
    _DCB d{};
    call(port, &PORTFUNCTIONS::pPortGetCommState, &d);
    return d;
  }
  _DCB Settings(DWORD baud, BYTE byteSize = 8, BYTE parity = 0, BYTE stopBits = 0, DWORD bitMask = fBinary) {
    _DCB d = Stored();
    d.BaudRate = baud;
    d.ByteSize = byteSize;
    d.Parity = parity;
    d.StopBits = stopBits;
    d.BitMask = bitMask;
    return d;
  }
  BOOL Apply(_DCB d, DWORD mask = kAllFields) { return call(port, &PORTFUNCTIONS::pPortSetCommState, &d, mask); }
  LONG LastError() const { return static_cast<LONG>(port->dwLastError); }
  BYTE Reg(DWORD offset) { return reg(board, 0, offset); }
  // The divisor latch as the chip holds it (read around the driver, not through it).
  WORD Divisor() {
    const BYTE lcr = Reg(REG_LCR);
    board.write8(REG_LCR, lcr | LCR_DLAB);
    const WORD d = static_cast<WORD>(board.read8(REG_DLL) | (board.read8(REG_DLM) << 8));
    board.write8(REG_LCR, lcr);
    return d;
  }
  std::size_t RegisterWrites() const {
    std::size_t n = 0;
    for (const auto& a : const_cast<SettingsTest*>(this)->tap(board).accesses) n += a.write;
    return n;
  }
  // Every register write since the tap was cleared, as (offset, value).
  std::vector<std::pair<DWORD, BYTE>> Writes() {
    std::vector<std::pair<DWORD, BYTE>> out;
    for (const auto& a : tap(board).accesses)
      if (a.write) out.emplace_back(a.offset, a.value);
    return out;
  }
  // Queues `text` through PortWrite and runs until the peer has it all.
  bool Send(sim::ScriptedPeer& far, const std::string& text, Nanos limit) {
    auto buf = buffer(text.size());
    std::memcpy(buf.data(), text.data(), text.size());
    DWORD written = 0;
    call(port, &PORTFUNCTIONS::pPortWrite, buf.data(), static_cast<DWORD>(text.size()), &written);
    EXPECT_EQ(written, text.size());
    const std::size_t before = far.received().size();
    return runUntil([&] { return far.received().size() - before >= text.size(); }, now() + limit);
  }
};

// --- Rates ---------------------------------------------------------------------------------

struct RateCase {
  DWORD baud;
  BYTE prescaler;
  WORD divisor;
  double lineRate;  // what the line then really runs at
};

TEST_F(SettingsTest, RatesAndRateCodesSetDivisorAndPrescaler) {
  Open();
  const RateCase cases[] = {
      {9600, MCR_PRESCALER, 24, 9600},     {115200, MCR_PRESCALER, 2, 115200}, {230400, MCR_PRESCALER, 1, 230400},
      {460800, 0, 2, 460800},              {921600, 0, 1, 921600},             {110, 0, 8378, 921600.0 / 8378},
      {56000, MCR_PRESCALER, 4, 57600},    {0xFF10, MCR_PRESCALER, 2094, 230400.0 / 2094},
      {0xFF16, MCR_PRESCALER, 24, 9600},   {0xFF1B, MCR_PRESCALER, 6, 38400},  {0xFF1F, MCR_PRESCALER, 4, 57600},
      {12, MCR_PRESCALER, 19200, 12},      {0xFF20, 0, 14, 921600.0 / 14},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "BaudRate " << c.baud);
    ASSERT_TRUE(Apply(Settings(c.baud))) << LastError();
    EXPECT_EQ(LastError(), 0);
    EXPECT_EQ(Divisor(), c.divisor);
    EXPECT_EQ(Reg(REG_MCR) & MCR_PRESCALER, c.prescaler);
    EXPECT_EQ(rec->PrescalerFlag, c.prescaler);
    EXPECT_EQ(Reg(REG_LCR), 0x03) << "the divisor latch is closed again";
    EXPECT_EQ(Stored().BaudRate, c.baud);
    EXPECT_NEAR(uart(board, 0).format().baud(), c.lineRate, c.lineRate * 1e-6);
  }
}

// A rate the clock cannot make, or whose divisor does not fit the 16-bit latch,
// is refused before anything is touched: registers, stored settings, flags.
TEST_F(SettingsTest, UnsupportedRatesAreRefusedAndChangeNothing) {
  Open();
  ASSERT_TRUE(Apply(Settings(9600)));
  const _DCB before = Stored();
  const BYTE lcr = Reg(REG_LCR), mcr = Reg(REG_MCR), ier = Reg(REG_IER);
  const WORD divisor = Divisor();
  const BYTE flags = rec->PortFlags, hold = rec->HoldFlags;
  for (DWORD baud : {0u, 1u, 2u, 3u, 7u, 11u, 921601u, 1000000u, 0xFF19u, 0xFF1Au, 0xFF1Cu, 0xFF1Du, 0xFF1Eu}) {
    SCOPED_TRACE(testing::Message() << "BaudRate " << baud);
    tap(board).clear();
    _DCB d = Settings(baud, 7, 2, 0, fBinary | fOutX);
    d.XonChar = 0x41;
    EXPECT_FALSE(Apply(d));
    EXPECT_EQ(LastError(), -12);
    EXPECT_EQ(RegisterWrites(), 0u);
    const _DCB after = Stored();
    EXPECT_EQ(std::memcmp(&after, &before, sizeof(_DCB)), 0);
    EXPECT_EQ(Divisor(), divisor);
    EXPECT_EQ(Reg(REG_LCR), lcr);
    EXPECT_EQ(Reg(REG_MCR), mcr);
    EXPECT_EQ(Reg(REG_IER), ier);
    EXPECT_EQ(rec->PortFlags, flags);
    EXPECT_EQ(rec->HoldFlags, hold);
  }
}

// The lowest rates that still fit the latch are accepted: the refusal is about
// the divisor's width, not about slow rates.
TEST_F(SettingsTest, SlowestRatesWhoseDivisorFitsAreAccepted) {
  Open();
  const std::array<std::pair<DWORD, WORD>, 3> cases{{{13, 17723}, {14, 16457}, {12, 19200}}};
  for (auto [baud, divisor] : cases) {
    SCOPED_TRACE(testing::Message() << "BaudRate " << baud);
    ASSERT_TRUE(Apply(Settings(baud))) << LastError();
    EXPECT_EQ(Divisor(), divisor);
    EXPECT_EQ(Reg(REG_MCR) & MCR_PRESCALER, MCR_PRESCALER);
  }
}

// --- Line formats ------------------------------------------------------------------------------

struct FormatCase {
  BYTE byteSize, parity, stopBits;
  BYTE lcr;
  BYTE dataMask;
  BYTE errorMask;
  Parity wire;
  int stopHalfBits;
};

const FormatCase kFormats[] = {
    {8, 0, 0, 0x03, 0xFF, 0x1A, Parity::None, 2},  {8, 0, 2, 0x07, 0xFF, 0x1A, Parity::None, 4},
    {7, 2, 0, 0x1A, 0x7F, 0x1E, Parity::Even, 2},  {8, 3, 0, 0x2B, 0xFF, 0x1E, Parity::Mark, 2},
    {8, 4, 0, 0x3B, 0xFF, 0x1E, Parity::Space, 2}, {5, 0, 1, 0x04, 0x1F, 0x1A, Parity::None, 3},
    {6, 1, 2, 0x0D, 0x3F, 0x1E, Parity::Odd, 4},   {5, 0, 2, 0x04, 0x1F, 0x1A, Parity::None, 3},
};

TEST_F(SettingsTest, LineFormatsSetLcrAndTheReceiveMasks) {
  Open();
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(testing::Message() << int(c.byteSize) << " bits, parity " << int(c.parity) << ", stop "
                                    << int(c.stopBits));
    // fParity is offered each time; it is dropped exactly when there is no parity.
    ASSERT_TRUE(Apply(Settings(9600, c.byteSize, c.parity, c.stopBits, fBinary | fParity))) << LastError();
    EXPECT_EQ(Reg(REG_LCR), c.lcr);
    EXPECT_EQ(rec->RxDataMask, c.dataMask);
    EXPECT_EQ(rec->LineErrorMask, c.errorMask);
    EXPECT_EQ((Stored().BitMask & fParity) != 0, c.parity != 0);
    const LineFormat f = uart(board, 0).format();
    EXPECT_EQ(f.dataBits, c.byteSize);
    EXPECT_EQ(f.parity, c.wire);
    EXPECT_EQ(f.stopHalfBits, c.stopHalfBits);
  }
}

TEST_F(SettingsTest, BadLineFormatsAreRefusedInTheirOrderAndChangeNothing) {
  Open();
  ASSERT_TRUE(Apply(Settings(9600)));
  const _DCB before = Stored();
  struct Bad {
    BYTE byteSize, parity, stopBits;
    LONG error;
  };
  const Bad cases[] = {
      {9, 5, 0, -5},   // parity is checked before the byte size
      {8, 5, 0, -5},  {9, 0, 0, -11}, {4, 2, 0, -11}, {0, 0, 0, -11},
      {8, 0, 1, -5},   // one and a half stop bits only with 5 data bits
      {6, 0, 1, -5},  {8, 0, 3, -5},  {9, 0, 3, -11},  // byte size before stop bits
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.byteSize) << " bits, parity " << int(c.parity) << ", stop "
                                    << int(c.stopBits));
    tap(board).clear();
    EXPECT_FALSE(Apply(Settings(19200, c.byteSize, c.parity, c.stopBits)));
    EXPECT_EQ(LastError(), c.error);
    EXPECT_EQ(RegisterWrites(), 0u);
    const _DCB after = Stored();
    EXPECT_EQ(std::memcmp(&after, &before, sizeof(_DCB)), 0);
    EXPECT_EQ(Reg(REG_LCR), 0x03);
    EXPECT_EQ(Divisor(), 24);
  }
}

// Only selected fields are checked: a bad format is no error when the mask does
// not take it, and the stored format is what LCR gets.
TEST_F(SettingsTest, UnselectedFieldsAreNeitherCheckedNorTaken) {
  Open();
  ASSERT_TRUE(Apply(Settings(9600, 7, 2, 0)));
  EXPECT_TRUE(Apply(Settings(19200, 9, 7, 9), 0x00000001)) << LastError();
  EXPECT_EQ(Divisor(), 12);
  EXPECT_EQ(Reg(REG_LCR), 0x1A);
  EXPECT_EQ(Stored().ByteSize, 7);
  EXPECT_TRUE(Apply(Settings(0, 8, 0, 0), 0x00000010)) << "rate 0 is not looked at without the rate bit";
  EXPECT_EQ(Reg(REG_LCR), 0x03);
  EXPECT_EQ(Stored().BaudRate, 19200u);
}

TEST_F(SettingsTest, RateAloneIsWrittenInsideTheDivisorLatchBracket) {
  Open();
  ASSERT_TRUE(Apply(Settings(9600, 7, 2, 0)));
  tap(board).clear();
  ASSERT_TRUE(Apply(Settings(57600), 0x00000001));
  std::vector<std::pair<DWORD, BYTE>> bracket;
  bool open = false;
  for (auto [offset, value] : Writes()) {
    if (offset == REG_LCR) {
      bracket.emplace_back(offset, value);
      open = value & LCR_DLAB;
    } else if (open) {
      bracket.emplace_back(offset, value);
    }
  }
  const std::vector<std::pair<DWORD, BYTE>> expected{
      {REG_LCR, 0x1A | LCR_DLAB}, {REG_MCR, Reg(REG_MCR)}, {REG_DLL, 4}, {REG_DLM, 0}, {REG_LCR, 0x1A}};
  EXPECT_EQ(bracket, expected);
}

TEST_F(SettingsTest, FormatAloneWritesLcrOnceAndLeavesTheDivisor) {
  Open();
  ASSERT_TRUE(Apply(Settings(9600)));
  tap(board).clear();
  ASSERT_TRUE(Apply(Settings(9600, 8, 3, 0), 0x00000020));
  EXPECT_EQ(tap(board).writesTo(0, REG_LCR), std::vector<BYTE>{0x2B});
  EXPECT_EQ(Divisor(), 24);
}

// Each mask bit takes its own fields and nothing else; wFlags is always taken
// and DCBLength is always 48.
TEST_F(SettingsTest, ActionMaskTakesExactlyTheSelectedFields) {
  Open();
  ASSERT_TRUE(Apply(Settings(9600)));
  _DCB other = Settings(19200, 7, 1, 0, fBinary | fOutX);
  other.DCBLength = 99;
  other.XonLim = 11, other.XoffLim = 22, other.wFlags = 0x5A5A;
  other.XonChar = 'a', other.XoffChar = 'b', other.ErrorChar = 'c', other.EofChar = 'd';
  other.EvtChar1 = 'e', other.EvtChar2 = 'f';
  other.RlsTimeout = 1, other.CtsTimeout = 2, other.DsrTimeout = 3, other.TxDelay = 4;
  using Field = void (*)(_DCB&, const _DCB&);
  struct Case {
    DWORD mask;
    Field take;
  };
  const Case cases[] = {
      {0x00001, [](_DCB& d, const _DCB& o) { d.BaudRate = o.BaudRate; }},
      {0x00002, [](_DCB& d, const _DCB& o) { d.BitMask = o.BitMask; }},
      {0x00004, [](_DCB& d, const _DCB& o) { d.XonLim = o.XonLim; }},
      {0x00008, [](_DCB& d, const _DCB& o) { d.XoffLim = o.XoffLim; }},
      {0x00010, [](_DCB& d, const _DCB& o) { d.ByteSize = o.ByteSize, d.Parity = o.Parity, d.StopBits = o.StopBits; }},
      {0x00020, [](_DCB& d, const _DCB& o) { d.ByteSize = o.ByteSize, d.Parity = o.Parity, d.StopBits = o.StopBits; }},
      {0x00040, [](_DCB& d, const _DCB& o) { d.ByteSize = o.ByteSize, d.Parity = o.Parity, d.StopBits = o.StopBits; }},
      {0x00080, [](_DCB& d, const _DCB& o) { d.XonChar = o.XonChar; }},
      {0x00100, [](_DCB& d, const _DCB& o) { d.XoffChar = o.XoffChar; }},
      {0x00200, [](_DCB& d, const _DCB& o) { d.ErrorChar = o.ErrorChar; }},
      {0x00400, [](_DCB& d, const _DCB& o) { d.EofChar = o.EofChar; }},
      {0x00800, [](_DCB& d, const _DCB& o) { d.EvtChar1 = o.EvtChar1; }},
      {0x01000, [](_DCB& d, const _DCB& o) { d.EvtChar2 = o.EvtChar2; }},
      {0x02000, [](_DCB& d, const _DCB& o) { d.RlsTimeout = o.RlsTimeout; }},
      {0x04000, [](_DCB& d, const _DCB& o) { d.CtsTimeout = o.CtsTimeout; }},
      {0x08000, [](_DCB& d, const _DCB& o) { d.DsrTimeout = o.DsrTimeout; }},
      {0x10000, [](_DCB& d, const _DCB& o) { d.TxDelay = o.TxDelay; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask);
    ASSERT_TRUE(Apply(Settings(9600)));  // back to the base settings (wFlags of the stored copy)
    _DCB expected = Stored();
    c.take(expected, other);
    expected.wFlags = other.wFlags;
    expected.DCBLength = sizeof(_DCB);
    ASSERT_TRUE(Apply(other, c.mask)) << LastError();
    const _DCB got = Stored();
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof(_DCB)), 0);
  }
}

// The fields derived from the settings follow only their own mask bits;
// XoffPoint is recomputed on every call.
TEST_F(SettingsTest, DerivedFieldsChangeOnlyWithTheirMaskBits) {
  Open();
  _DCB base = Settings(9600);
  base.XoffLim = 100;
  ASSERT_TRUE(Apply(base));
  _DCB other = Settings(9600, 7, 2, 0, fBinary | fRTSFlow | fOutXCTSFlow);
  other.RlsTimeout = other.CtsTimeout = other.DsrTimeout = 5;
  other.XoffLim = 300;
  struct Derived {
    BYTE wait, data, errors, rx, tx;
    DWORD xoffPoint;
    bool operator==(const Derived&) const = default;
  };
  auto derived = [&] {
    return Derived{rec->LineWaitMask, rec->RxDataMask, rec->LineErrorMask, rec->RxHandshakeLines,
                   rec->TxHandshakeLines, rec->XoffPoint};
  };
  const Derived before = derived();
  ASSERT_EQ(before, (Derived{0, 0xFF, 0x1A, 0, 0, 1024 - 100}));
  ASSERT_TRUE(setup(port, 2048, 1024));
  // Everything but the bits the derived fields depend on: only XoffPoint moves,
  // with the queue size of the moment and the stored XoffLim.
  ASSERT_TRUE(Apply(other, kAllFields & ~(0x0000E000 | 0x00000070 | 0x00000002 | 0x00000008)));
  EXPECT_EQ(derived(), (Derived{0, 0xFF, 0x1A, 0, 0, 2048 - 100}));
  // One timeout taken: the mask is recomputed from the stored timeouts.
  ASSERT_TRUE(Apply(other, 0x00004000));
  EXPECT_EQ(derived(), (Derived{MSR_CTS, 0xFF, 0x1A, 0, 0, 2048 - 100}));
  ASSERT_TRUE(Apply(other, 0x00000040));
  EXPECT_EQ(derived(), (Derived{MSR_CTS, 0x7F, 0x1E, 0, 0, 2048 - 100}));
  ASSERT_TRUE(Apply(other, 0x00000002));
  EXPECT_EQ(derived(), (Derived{MSR_CTS, 0x7F, 0x1E, MCR_RTS, MSR_CTS, 2048 - 100}));
  ASSERT_TRUE(Apply(other, 0x00000008));
  EXPECT_EQ(derived(), (Derived{MSR_CTS, 0x7F, 0x1E, MCR_RTS, MSR_CTS, 2048 - 300}));
  ASSERT_TRUE(Apply(other, 0x0000A000));
  EXPECT_EQ(derived(), (Derived{0xB0, 0x7F, 0x1E, MCR_RTS, MSR_CTS, 2048 - 300}));
}

// Modem control written from BitMask alone keeps the prescaler of the last
// rate applied.
TEST_F(SettingsTest, BitMaskAloneKeepsThePrescalerOfTheLastRate) {
  Open();
  for (DWORD baud : {9600u, 460800u, 115200u}) {
    SCOPED_TRACE(testing::Message() << "BaudRate " << baud);
    ASSERT_TRUE(Apply(Settings(baud)));
    const BYTE prescaler = Reg(REG_MCR) & MCR_PRESCALER;
    ASSERT_EQ(prescaler, rec->PrescalerFlag);
    tap(board).clear();
    ASSERT_TRUE(Apply(Settings(baud, 8, 0, 0, fBinary | fDTRDisable), 0x00000002));
    EXPECT_EQ(tap(board).writesTo(0, REG_MCR), std::vector<BYTE>{static_cast<BYTE>(0x0A | prescaler)});
    EXPECT_EQ(Divisor(), baud == 9600 ? 24 : 2) << "the rate was not touched";
  }
}

// From the first register write to the last the channel's interrupt enable is
// 0; it is switched back on, and what reprogramming the FIFOs may have left
// pending is read away, with the processor's interrupts disabled. Settings at
// the same rate leave the FIFOs alone, and what they hold is received data.
TEST_F(SettingsTest, ChannelInterruptsStayOffUntilTheEndAndComeBackWithInterruptsDisabled) {
  Open();
  for (DWORD mask : {kAllFields, 0u}) {
    const bool fifosProgrammed = mask == kAllFields;  // the first setup of the open
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << mask);
    std::vector<std::pair<RegisterTap::Access, bool>> seen;
    tap(board).clear();
    tap(board).onAccess = [&](const RegisterTap::Access& a) {
      seen.emplace_back(a, platform.cpu().interruptsEnabled());
    };
    ASSERT_TRUE(Apply(Settings(115200), mask));
    tap(board).onAccess = nullptr;
    ASSERT_GE(seen.size(), 4u);
    std::size_t firstWrite = 0;
    while (!seen[firstWrite].first.write) ++firstWrite;
    EXPECT_EQ(seen[firstWrite].first.offset, RegAt(0, REG_IER));
    EXPECT_EQ(seen[firstWrite].first.value, 0);
    // DLM shares IER's offset while LCR opens the divisor latch.
    bool latchOpen = false;
    for (std::size_t i = firstWrite + 1; i + 3 < seen.size(); ++i) {
      const RegisterTap::Access& a = seen[i].first;
      if (a.write && a.offset == RegAt(0, REG_LCR)) latchOpen = a.value & LCR_DLAB;
      EXPECT_FALSE(a.write && a.offset == RegAt(0, REG_IER) && !latchOpen) << "access " << i;
    }
    const auto tail = std::vector(seen.end() - (fifosProgrammed ? 3 : 1), seen.end());
    EXPECT_TRUE(tail[0].first.write);
    EXPECT_EQ(tail[0].first.offset, RegAt(0, REG_IER));
    EXPECT_EQ(tail[0].first.value, 0x0D);
    if (fifosProgrammed) {
      EXPECT_FALSE(tail[1].first.write);
      EXPECT_EQ(tail[1].first.offset, RegAt(0, REG_LSR));
      EXPECT_FALSE(tail[2].first.write);
      EXPECT_EQ(tail[2].first.offset, RegAt(0, REG_RHR));
    }
    for (const auto& [access, enabled] : tail) EXPECT_FALSE(enabled);
    EXPECT_TRUE(platform.cpu().interruptsEnabled()) << "restored afterwards";
  }
}

// A mask of 0 still resets the channel's interrupts and holds, refreshes the
// shadow and XoffPoint; the FIFOs and the settle wait only come with a new rate.
TEST_F(SettingsTest, EmptyMaskRefreshesStateAndSettlesOnlyForANewRate) {
  Open();
  _DCB d = Settings(9600);
  d.XoffLim = 100;
  ASSERT_TRUE(Apply(d));
  EXPECT_EQ(rec->XoffPoint, 1024u - 100u);
  ASSERT_TRUE(setup(port, 4096, 1024));
  rec->HoldFlags = XoffReceived | TxLinesDown | LinesDownAtSetup;  // output holds, decided anew
  tap(board).clear();
  Nanos t0 = now();
  ASSERT_TRUE(Apply(Settings(9600), 0));
  EXPECT_LT(now() - t0, 10 * kMilli);
  EXPECT_TRUE(tap(board).writesTo(0, REG_FCR).empty());
  EXPECT_EQ(tap(board).writesTo(0, REG_IER), (std::vector<BYTE>{0x00, 0x0D}));
  EXPECT_EQ(rec->HoldFlags, 0);
  EXPECT_EQ(rec->XoffPoint, 4096u - 100u);
  EXPECT_EQ(*rec->MSRShadowPtr, uart(board, 0).peekMsr() & MSR_LINES);

  // Another rate in the caller's settings, even unselected: FIFOs reprogrammed.
  tap(board).clear();
  t0 = now();
  ASSERT_TRUE(Apply(Settings(19200), 0));
  EXPECT_GE(now() - t0, 200 * kMilli);
  EXPECT_FALSE(tap(board).writesTo(0, REG_FCR).empty());
  EXPECT_EQ(Divisor(), 24) << "the rate itself was not taken";
  EXPECT_EQ(Stored().BaudRate, 9600u);
}

// The first setup of an open programs the FIFOs and waits 200 ms; later ones
// at the same rate do not.
TEST_F(SettingsTest, FirstSetupSettlesAndLaterOnesAtTheSameRateDoNot) {
  Open();
  auto& far = peer(board, 0, LineFormat::fromBaud(115200, 8, Parity::None, 2));
  const Nanos t0 = now();
  ASSERT_TRUE(Apply(Settings(115200)));
  EXPECT_GE(now() - t0, 200 * kMilli);
  EXPECT_EQ(Reg(REG_IER), 0x0D);
  EXPECT_TRUE(rec->OpenFlags & Configured);
  far.send("ok");
  EXPECT_TRUE(runUntil([&] { return port->QInCount == 2; }, now() + 20 * kMilli));

  tap(board).clear();
  const Nanos t1 = now();
  ASSERT_TRUE(Apply(Settings(115200, 7, 2, 0)));
  EXPECT_LT(now() - t1, 10 * kMilli) << "same rate once configured: no settle";
  EXPECT_TRUE(tap(board).writesTo(0, REG_FCR).empty());
}

// Settings applied while characters wait in the receive FIFO, below its
// trigger level, at the rate in force: every one of them reaches the queue.
TEST_F(SettingsTest, SettingsAtTheSameRateLoseNoCharacterWaitingInTheFifo) {
  Open();
  auto& far = peer(board, 0, LineFormat::fromBaud(115200, 8, Parity::None, 2));
  ASSERT_TRUE(Apply(Settings(115200)));
  for (DWORD mask : {0x00000002u, 0u}) {
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << mask);
    far.send("abc");
    ASSERT_TRUE(runUntil([&] { return uart(board, 0).rxCount() >= 3; }, now() + 2 * kMilli));
    ASSERT_TRUE(Apply(Settings(115200), mask));
    runMs(5);
    EXPECT_EQ(port->dwCommError, 0u);
    auto in = buffer(64);
    DWORD got = 0;
    ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortRead, in.data(), 64u, &got));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.data()), got), "abc");
  }
}

// A PortTransmitChar character that waited behind a hold or a full FIFO goes
// out once new settings release the hold, with nothing else queued.
TEST_F(SettingsTest, ACharacterFromTransmitCharGoesOutAfterNewSettings) {
  Open();
  auto& far = peer(board, 0, LineFormat::fromBaud(115200, 8, Parity::None, 2));
  ASSERT_TRUE(Apply(Settings(115200, 8, 0, 0, fBinary | fOutX)));
  DWORD out = 0;
  ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortEscapeFunction, 1u, 0u, &out));  // SETXOFF: output held
  ASSERT_EQ(call(port, &PORTFUNCTIONS::pPortTransmitChar, BYTE{'!'}), 0xFFFFFFFFu);
  runMs(1);
  ASSERT_EQ(far.text(), "") << "held";
  ASSERT_TRUE(Apply(Settings(115200, 8, 0, 0, fBinary | fOutX), 0));
  EXPECT_TRUE(runUntil([&] { return far.text() == "!"; }, now() + 5 * kMilli)) << far.text();
  EXPECT_EQ(call(port, &PORTFUNCTIONS::pPortTransmitChar, BYTE{'?'}), 0xFFFFFFFFu) << "taken again once sent";
  EXPECT_TRUE(runUntil([&] { return far.text() == "!?"; }, now() + 5 * kMilli)) << far.text();
}

struct FifoCase {
  DWORD baud;
  bool on;
};

TEST_F(SettingsTest, FifosAreOffBelow4800AndForTheSlowRateCodes) {
  Open();
  const FifoCase cases[] = {{2400, false}, {4799, false}, {0xFF14, false}, {0xFF10, false},
                            {4800, true},  {0xFF15, true}, {0xFF1F, true},  {921600, true}};
  for (const FifoCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "BaudRate " << c.baud);
    tap(board).clear();
    ASSERT_TRUE(Apply(Settings(c.baud))) << LastError();
    EXPECT_EQ((rec->PortFlags & FifoOff) == 0, c.on);
    EXPECT_EQ((uart(board, 0).peekIsr() & ISR_FIFOS_PRESENT) == ISR_FIFOS_PRESENT, c.on);
    const auto fcr = tap(board).writesTo(0, REG_FCR);
    ASSERT_FALSE(fcr.empty());
    EXPECT_EQ(fcr.back(), c.on ? (FCR_ENABLE_AND_RESET | 0x08) : 0x00);
    if (c.on) {
      EXPECT_EQ(tap(board).writesTo(0, REG_RXTRG), std::vector<BYTE>{0x08});
      EXPECT_EQ(Reg(REG_FCTR) & FCTR_TRIGGER_TABLE_D, FCTR_TRIGGER_TABLE_D);
    }
  }
  EXPECT_FALSE(rec->PortFlags & NoFifo) << "the probe found the FIFOs";
  EXPECT_TRUE(rec->PortFlags & FifoProbed);
}

TEST_F(SettingsTest, ReceiveTriggerAboveTheFifoDepthProgramsLevel51) {
  Open(Bytes{0x10, 80, 0, 0});
  tap(board).clear();
  ASSERT_TRUE(Apply(Settings(115200)));
  EXPECT_EQ(tap(board).writesTo(0, REG_RXTRG), std::vector<BYTE>{0x33});
  EXPECT_EQ(tap(board).writesTo(0, REG_FCR).back(), FCR_ENABLE_AND_RESET | 80);
}

// A port whose FIFO capability is not yet decided probes it at the first FIFO
// programming: the ISR must then show the FIFOs on (bits 7 and 6), or the port
// keeps them off from then on.
TEST_F(SettingsTest, UndecidedFifoIsProbedOnceAndAFailedProbeTurnsItOffForGood) {
  for (bool chipKeepsFifos : {true, false}) {
    SCOPED_TRACE(chipKeepsFifos ? "probe finds the FIFOs" : "probe finds none");
    const std::string name = chipKeepsFifos ? "COM5" : "COM6";
    const int ch = chipKeepsFifos ? 0 : 1;
    addPort(board, ch, name);
    port = open(name);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(setup(port));
    rec = RecordOf(port);
    rec->PortFlags &= static_cast<BYTE>(~FifoProbed);

    // A chip without FIFOs does not keep the enable: it is dropped again right
    // after the trigger level is written, before the driver looks at ISR.
    tap(board).clear();
    tap(board).onAccess = [&](const RegisterTap::Access& a) {
      if (!chipKeepsFifos && a.write && a.offset == RegAt(ch, REG_RXTRG)) board.write8(RegAt(ch, REG_FCR), 0);
    };
    ASSERT_TRUE(configure(port, 115200)) << LastError();
    tap(board).onAccess = nullptr;

    EXPECT_TRUE(rec->PortFlags & FifoProbed);
    EXPECT_EQ(tap(board).readsOf(ch, REG_ISR).size(), 1u) << "one probe";
    EXPECT_EQ((rec->PortFlags & NoFifo) != 0, !chipKeepsFifos);
    EXPECT_EQ((rec->PortFlags & FifoOff) != 0, !chipKeepsFifos);
    EXPECT_EQ(tap(board).writesTo(ch, REG_FCR).back(), chipKeepsFifos ? FCR_ENABLE_AND_RESET | 0x08 : 0x00);

    // Decided: a new rate programs the FIFOs again without a probe.
    tap(board).clear();
    ASSERT_TRUE(configure(port, 57600)) << LastError();
    EXPECT_TRUE(tap(board).readsOf(ch, REG_ISR).empty());
    EXPECT_EQ((rec->PortFlags & FifoOff) != 0, !chipKeepsFifos);
    EXPECT_EQ(tap(board).writesTo(ch, REG_FCR).back(), chipKeepsFifos ? FCR_ENABLE_AND_RESET | 0x08 : 0x00);
  }
}

// Before the FIFOs are reprogrammed the receiver is emptied: RHR is read while
// LSR reports data, and at most 16 times, so a board that reads all ones (gone
// from the bus) cannot hold the caller in the loop.
TEST_F(SettingsTest, ReceiverIsDrainedWhileItHasDataAndAtMost16Times) {
  // The RHR and LSR reads between FCR <- 0 and the next register write.
  auto drainReads = [&](int ch) {
    std::size_t rhr = 0, lsr = 0;
    bool inside = false;
    for (const auto& a : tap(board).accesses) {
      if (a.write) {
        if (inside) break;
        inside = a.offset == RegAt(ch, REG_FCR) && a.value == 0;
        continue;
      }
      if (!inside) continue;
      rhr += a.offset == RegAt(ch, REG_RHR);
      lsr += a.offset == RegAt(ch, REG_LSR);
    }
    return std::pair{rhr, lsr};
  };

  Open();
  auto& far = peer(board, 0, LineFormat::fromBaud(115200, 8, Parity::None, 2));
  tap(board).clear();
  ASSERT_TRUE(Apply(Settings(115200)));
  EXPECT_EQ(drainReads(0), (std::pair<std::size_t, std::size_t>{0, 1})) << "nothing waiting: one LSR read";

  // A character waits in the receiver while the channel's interrupts are off.
  board.write8(RegAt(0, REG_IER), 0);
  board.write8(RegAt(0, REG_FCR), 0);
  far.send("z");
  runMs(1);
  ASSERT_TRUE(uart(board, 0).peekLsr() & LSR_DR);
  tap(board).clear();
  ASSERT_TRUE(Apply(Settings(57600)));
  EXPECT_EQ(drainReads(0), (std::pair<std::size_t, std::size_t>{1, 2}));

  board.remove();
  tap(board).clear();
  EXPECT_TRUE(Apply(Settings(115200)));
  EXPECT_EQ(drainReads(0), (std::pair<std::size_t, std::size_t>{16, 16}));
}

// --- Handshake lines -------------------------------------------------------------------------

struct HandshakeCase {
  DWORD bitMask;
  BYTE mcr;  // without the prescaler (9600 uses it)
  BYTE rxLines;
  BYTE txLines;
};

TEST_F(SettingsTest, BitMaskSetsModemControlAndHandshakeLines) {
  Open();
  auto& far = peer(board, 0);
  const HandshakeCase cases[] = {
      {fBinary, 0x0B, 0, 0},
      {fDTRDisable, 0x0A, 0, 0},
      {fRTSDisable, 0x09, 0, 0},
      {fDTRDisable | fRTSDisable, 0x08, 0, 0},
      {fDTRFlow | fRTSFlow, 0x0B, 0x03, 0},
      {fDTRFlow | fRTSFlow | fDTRDisable, 0x0A, 0x02, 0},
      {fRTSFlow | fRTSDisable, 0x09, 0, 0},
      {fOutXCTSFlow, 0x0B, 0, 0x10},
      {fOutXDSRFlow, 0x0B, 0, 0x20},
      {fOutXCTSFlow | fOutXDSRFlow, 0x0B, 0, 0x30},
  };
  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "BitMask 0x" << std::hex << c.bitMask);
    ASSERT_TRUE(Apply(Settings(9600, 8, 0, 0, c.bitMask)));
    EXPECT_EQ(Reg(REG_MCR), c.mcr | MCR_PRESCALER);
    EXPECT_EQ(rec->RxHandshakeLines, c.rxLines);
    EXPECT_EQ(rec->TxHandshakeLines, c.txLines);
    EXPECT_EQ(far.boardOutput(Pin::DTR), (c.mcr & MCR_DTR) != 0);
    EXPECT_EQ(far.boardOutput(Pin::RTS), (c.mcr & MCR_RTS) != 0);
  }
}

TEST_F(SettingsTest, LineWaitMaskFollowsTheNonzeroTimeouts) {
  Open();
  struct Case {
    DWORD rls, cts, dsr;
    BYTE mask;
  };
  const Case cases[] = {{0, 0, 0, 0}, {5, 0, 0, 0x80}, {0, 5, 0, 0x10}, {0, 0, 5, 0x20}, {1, 0xFFFFFFFF, 7, 0xB0}};
  for (const Case& c : cases) {
    _DCB d = Settings(9600);
    d.RlsTimeout = c.rls, d.CtsTimeout = c.cts, d.DsrTimeout = c.dsr;
    ASSERT_TRUE(Apply(d));
    EXPECT_EQ(rec->LineWaitMask, c.mask);
  }
}

TEST_F(SettingsTest, XoffPointWrapsWhenXoffLimExceedsTheQueue) {
  Open();
  _DCB d = Settings(9600);
  d.XoffLim = 2000;
  ASSERT_TRUE(Apply(d));
  EXPECT_EQ(rec->XoffPoint, static_cast<DWORD>(1024 - 2000));
  EXPECT_GT(rec->XoffPoint, port->QInSize);
}

struct SetupLinesCase {
  const char* name;
  DWORD bitMask;
  bool cts, dsr;
  bool held;
  BYTE txLinesAfter;
};

// Output handshake lines that are down when the settings are applied hold
// output; CTS up with DSR down is accepted on CTS alone.
TEST_F(SettingsTest, OutputHandshakeIsCheckedAtSetup) {
  const SetupLinesCase cases[] = {
      {"both required, CTS up, DSR down", fOutXCTSFlow | fOutXDSRFlow, true, false, false, 0x10},
      {"both required, both down", fOutXCTSFlow | fOutXDSRFlow, false, false, true, 0x30},
      {"both required, DSR up, CTS down", fOutXCTSFlow | fOutXDSRFlow, false, true, true, 0x30},
      {"CTS required and down", fOutXCTSFlow, false, true, true, 0x10},
      {"DSR required and down", fOutXDSRFlow, true, false, true, 0x20},
      {"both down, no check at setup", fOutXCTSFlow | fOutXDSRFlow | fNoLineCheck, false, false, false, 0x30},
      {"both up", fOutXCTSFlow | fOutXDSRFlow, true, true, false, 0x30},
  };
  Open();
  sim::ScriptedPeer::Options quiet;
  quiet.ready = false;
  auto& far = peer(board, 0, std::nullopt, quiet);
  for (const SetupLinesCase& c : cases) {
    SCOPED_TRACE(c.name);
    far.setInput(Pin::CTS, c.cts);
    far.setInput(Pin::DSR, c.dsr);
    runMs(1);
    ASSERT_TRUE(Apply(Settings(9600, 8, 0, 0, c.bitMask)));
    EXPECT_EQ((rec->HoldFlags & (TxLinesDown | LinesDownAtSetup)) == (TxLinesDown | LinesDownAtSetup), c.held);
    EXPECT_EQ(rec->TxHandshakeLines, c.txLinesAfter);
  }
}

// Held at setup: nothing goes out until the lines come up.
TEST_F(SettingsTest, OutputHeldAtSetupStartsWhenTheLinesComeUp) {
  Open();
  sim::ScriptedPeer::Options quiet;
  quiet.ready = false;
  auto& far = peer(board, 0, LineFormat::fromBaud(115200, 8, Parity::None, 2), quiet);
  ASSERT_TRUE(Apply(Settings(115200, 8, 0, 0, fBinary | fOutXCTSFlow | fOutXDSRFlow)));
  ASSERT_TRUE(rec->HoldFlags & TxLinesDown);
  EXPECT_FALSE(Send(far, "held", 20 * kMilli));
  EXPECT_TRUE(far.received().empty());
  far.setInput(Pin::CTS, true);
  runMs(5);
  EXPECT_TRUE(far.received().empty()) << "DSR is still required";
  far.setInput(Pin::DSR, true);
  EXPECT_TRUE(runUntil([&] { return far.text() == "held"; }, now() + 20 * kMilli)) << far.text();
}

TEST_F(SettingsTest, PortTakenByAnotherOwnerIsRefusedWithMinus5) {
  Open();
  ASSERT_TRUE(Apply(Settings(9600)));
  platform.vcomm().takeByOtherOwner("COM5");
  platform.vcomm().setOtherOwnerKeeps(true);
  tap(board).clear();
  EXPECT_FALSE(Apply(Settings(19200)));
  EXPECT_EQ(LastError(), -5);
  EXPECT_EQ(RegisterWrites(), 0u);
  EXPECT_EQ(Stored().BaudRate, 9600u);
  platform.vcomm().setOtherOwnerKeeps(false);
  EXPECT_TRUE(Apply(Settings(19200))) << "taken back";
  EXPECT_EQ(Divisor(), 12);
}

TEST_F(SettingsTest, GetCommStateReturnsTheStoredBlock) {
  Open();
  _DCB d = Settings(38400, 8, 0, 0, fBinary | fParity | fOutX);
  d.DCBLength = 12;
  d.XonChar = 0x21, d.XoffChar = 0x22, d.EvtChar2 = 0x7E, d.TxDelay = 77;
  ASSERT_TRUE(Apply(d));
  port->dwLastError = 0x1234;
  _DCB got{};
  EXPECT_TRUE(call(port, &PORTFUNCTIONS::pPortGetCommState, &got));
  EXPECT_EQ(port->dwLastError, 0u);
  EXPECT_EQ(std::memcmp(&got, &rec->Dcb, sizeof(_DCB)), 0);
  EXPECT_EQ(got.DCBLength, 48u);
  EXPECT_EQ(got.BitMask, fBinary | fOutX);
  EXPECT_EQ(got.XonChar, 0x21);
  EXPECT_EQ(got.TxDelay, 77u);
}

// --- Holds across new settings -------------------------------------------------------------

constexpr DWORD kEveryField = 0x0001FFFF;  // every field of the caller's _DCB

struct EngagedFlowCase {
  const char* name;
  DWORD bitMask;
  DWORD mask;  // of the settings applied while the flow is engaged
  Pin line;    // the lowered input handshake line, or TX for XON/XOFF
};

void PrintTo(const EngagedFlowCase& c, std::ostream* os) { *os << c.name; }

class InputFlowAcrossSettings : public SettingsTest, public ::testing::WithParamInterface<EngagedFlowCase> {};

// Input flow control engaged when settings are applied is still released by
// the read that brings the ring down to XonLim: the far end, stopped by our
// XOFF or by a lowered line, must not wait for ever.
TEST_P(InputFlowAcrossSettings, TheReaderStillReleasesIt) {
  const EngagedFlowCase& c = GetParam();
  addPort(board, 0, "COM5");
  auto& far = peer(board, 0, LineFormat::fromBaud(115200, 8, Parity::None, 2));
  port = open("COM5");
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(setup(port, 64, 1024));
  rec = RecordOf(port);
  _DCB d = Settings(115200, 8, 0, 0, c.bitMask);
  d.XonLim = 4;
  d.XoffLim = 32;
  ASSERT_TRUE(Apply(d));

  far.send(std::string(40, 'f'));
  runMs(5);
  ASSERT_GE(port->QInCount, 32u);
  const bool xonXoff = c.line == Pin::TX;
  if (xonXoff) {
    ASSERT_EQ(far.text(), "\x13");
  } else {
    ASSERT_FALSE(far.boardOutput(c.line));
  }

  ASSERT_TRUE(Apply(d, c.mask)) << LastError();
  runMs(2);
  if (!xonXoff) {
    EXPECT_FALSE(far.boardOutput(c.line)) << "the ring is still above XonLim";
  }

  auto in = buffer(64);
  DWORD got = 0;
  ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortRead, in.data(), 64u, &got));
  EXPECT_EQ(got, 40u);
  runMs(2);
  if (xonXoff) {
    EXPECT_EQ(far.text(), "\x13\x11");
  } else {
    EXPECT_TRUE(far.boardOutput(c.line));
  }

  // And the flow engages again at the next high-water point.
  far.send(std::string(40, 'g'));
  runMs(5);
  if (xonXoff) {
    EXPECT_EQ(far.text(), "\x13\x11\x13");
  } else {
    EXPECT_FALSE(far.boardOutput(c.line));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, InputFlowAcrossSettings,
    ::testing::Values(EngagedFlowCase{"XonXoffAllFields", fBinary | fInX, kEveryField, Pin::TX},
                      EngagedFlowCase{"XonXoffEmptyMask", fBinary | fInX, 0, Pin::TX},
                      EngagedFlowCase{"RtsWithoutBitMask", fBinary | fRTSFlow, kEveryField & ~0x00000002u,
                                      Pin::RTS},
                      EngagedFlowCase{"DtrEmptyMask", fBinary | fDTRFlow, 0, Pin::DTR}),
    [](const auto& info) { return std::string(info.param.name); });

// An XON owed to the far end when settings are applied still goes out,
// though reprogramming switched off the THR-empty interrupt it was waiting for.
TEST_F(SettingsTest, XonStillOwedGoesOutAfterNewSettings) {
  Open();
  auto& far = peer(board, 0, LineFormat::fromBaud(115200, 8, Parity::None, 2));
  ASSERT_TRUE(Apply(Settings(115200, 8, 0, 0, fBinary | fInX)));
  runMs(1);
  {
    const DWORD flags = DisableInterrupts();
    rec->HoldFlags |= XonPending;
    RestoreInterrupts(flags);
  }
  ASSERT_TRUE(Apply(Settings(115200, 8, 0, 0, fBinary | fInX), 0));
  EXPECT_TRUE(runUntil([&] { return far.text() == "\x11"; }, now() + 5 * kMilli)) << far.text();
  EXPECT_FALSE(rec->HoldFlags & XonPending);
}

// Settings that rewrite modem control raise the input lines at once; the
// receive side then lowers them again at its own high-water point. With
// XON/XOFF as well, the XOFF sent stands across the settings while the line
// comes down again at the next character above the high-water point, with no
// second XOFF.
TEST_F(SettingsTest, BitMaskRaisesLoweredInputLinesAndTheFlowEngagesAgain) {
  for (const bool xonXoff : {false, true}) {
    SCOPED_TRACE(xonXoff ? "RTS and XON/XOFF" : "RTS");
    Board& b = addBoard();
    addPort(b, 0, xonXoff ? "COM6" : "COM5");
    auto& far = peer(b, 0, LineFormat::fromBaud(115200, 8, Parity::None, 2));
    port = open(xonXoff ? "COM6" : "COM5");
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(setup(port, 128, 1024));
    rec = RecordOf(port);
    _DCB d = Settings(115200, 8, 0, 0, fBinary | fRTSFlow | (xonXoff ? DWORD{fInX} : DWORD{0}));
    d.XonLim = 4;
    d.XoffLim = 96;  // XoffPoint 32
    ASSERT_TRUE(Apply(d));
    far.send(std::string(40, 'f'));
    runMs(5);
    ASSERT_FALSE(far.boardOutput(Pin::RTS));
    const std::string xoff = xonXoff ? "\x13" : "";
    ASSERT_EQ(far.text(), xoff);
    ASSERT_TRUE(Apply(d, 0x00000002));
    EXPECT_TRUE(far.boardOutput(Pin::RTS));
    EXPECT_EQ((rec->HoldFlags & XoffSent) != 0, xonXoff);
    far.send("h");
    runMs(2);
    EXPECT_EQ(port->QInCount, 41u);
    EXPECT_FALSE(far.boardOutput(Pin::RTS)) << "lowered again above the high-water point";
    EXPECT_EQ(far.text(), xoff) << "the XOFF sent still stands";
  }
}

// A break goes on through settings that leave LCR alone, and data written
// meanwhile waits for its end; settings that rewrite LCR end the break.
TEST_F(SettingsTest, BreakLastsThroughSettingsThatLeaveTheLineControlAlone) {
  Open();
  auto& far = peer(board, 0, LineFormat::fromBaud(115200, 8, Parity::None, 2));
  ASSERT_TRUE(Apply(Settings(115200)));
  auto escape = [&](DWORD code) {
    return call(port, &PORTFUNCTIONS::pPortEscapeFunction, code, 0u, static_cast<DWORD*>(nullptr));
  };
  auto write = [&](const std::string& text) {
    auto buf = buffer(text.size());
    std::memcpy(buf.data(), text.data(), text.size());
    DWORD n = 0;
    call(port, &PORTFUNCTIONS::pPortWrite, buf.data(), static_cast<DWORD>(text.size()), &n);
    ASSERT_EQ(n, text.size());
  };
  auto data = [&] {
    std::string out;
    for (const auto& ch : far.received())
      if (!ch.breakCondition) out += static_cast<char>(ch.data);
    return out;
  };

  ASSERT_TRUE(escape(12));
  ASSERT_TRUE(Apply(Settings(115200, 8, 0, 0, fBinary | fOutX), 0x00000002 | 0x00000080));
  EXPECT_TRUE(reg(board, 0, REG_LCR) & LCR_BREAK);
  EXPECT_TRUE(rec->HoldFlags & BreakOn);
  write("held");
  runMs(10);
  EXPECT_EQ(data(), "") << "nothing is sent into the break";
  ASSERT_TRUE(escape(13));
  EXPECT_TRUE(runUntil([&] { return data() == "held"; }, now() + 20 * kMilli)) << data();

  ASSERT_TRUE(escape(12));
  ASSERT_TRUE(Apply(Settings(115200), 0x00000020));
  EXPECT_FALSE(reg(board, 0, REG_LCR) & LCR_BREAK);
  EXPECT_FALSE(rec->HoldFlags & BreakOn);
  write("next");
  EXPECT_TRUE(runUntil([&] { return data() == "heldnext"; }, now() + 20 * kMilli)) << data();
}

// --- On the wire -----------------------------------------------------------------------------

struct WireCase {
  const char* name;
  DWORD baud;
  BYTE byteSize, parity, stopBits;
  double lineRate;
  Parity wire;
  int stopHalfBits;
  const char* sigrokParity;
  const char* sigrokStop;
};

const WireCase kWire[] = {
    {"9600 8N1", 9600, 8, 0, 0, 9600, Parity::None, 2, "none", "1"},
    {"19200 7E1", 19200, 7, 2, 0, 19200, Parity::Even, 2, "even", "1"},
    {"115200 8N2", 115200, 8, 0, 2, 115200, Parity::None, 4, "none", "2"},
    {"2400 8O1 (no FIFO)", 2400, 8, 1, 0, 2400, Parity::Odd, 2, "odd", "1"},
    {"56000 8M1 runs at 57600", 56000, 8, 3, 0, 57600, Parity::Mark, 2, "one", "1"},
    {"code 0xFF18 6S1", 0xFF18, 6, 4, 0, 19200, Parity::Space, 2, "zero", "1"},
    {"460800 8N1 without prescaler", 460800, 8, 0, 0, 460800, Parity::None, 2, "none", "1"},
};

std::string Payload(BYTE byteSize) {
  std::string s = "Q\x55\xAA\x01\x7F\x80\xFFz";
  for (char& ch : s) ch = static_cast<char>(static_cast<BYTE>(ch) & ((1u << byteSize) - 1));
  return s;
}

// A peer with a fixed format of its own receives every byte without error, at
// the character time of that format, back to back.
TEST_F(SettingsTest, WrittenBytesArriveAtAPeerOfTheConfiguredFormatOnTime) {
  int com = 10;
  for (const WireCase& c : kWire) {
    SCOPED_TRACE(c.name);
    const std::string name = "COM" + std::to_string(com++);
    Board& b = addBoard();
    addPort(b, 0, name);
    const LineFormat fmt = LineFormat::fromBaud(c.lineRate, c.byteSize, c.wire, c.stopHalfBits);
    auto& far = peer(b, 0, fmt);
    port = open(name);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(setup(port));
    ASSERT_TRUE(configure(port, c.baud, c.byteSize, c.parity, c.stopBits)) << LastError();
    const std::string text = Payload(c.byteSize);
    const Nanos t0 = now();
    ASSERT_TRUE(Send(far, text, 2 * kSecond));
    ASSERT_EQ(far.received().size(), text.size());
    EXPECT_EQ(far.text(), text);
    const Nanos charTime = fmt.charTime();
    const Nanos slack = fmt.halfBits(1);
    for (std::size_t i = 0; i < far.received().size(); i++) {
      const sim::RxChar& rx = far.received()[i];
      EXPECT_FALSE(rx.error()) << "character " << i;
      if (i == 0) {
        EXPECT_LT(rx.at - t0, charTime + 100 * kMicro) << "the first character starts at once";
      } else {
        const Nanos gap = rx.at - far.received()[i - 1].at;
        EXPECT_NEAR(static_cast<double>(gap), static_cast<double>(charTime), static_cast<double>(slack))
            << "character " << i;
      }
    }
    EXPECT_TRUE(close(port));
  }
}

// Two ports of the driver joined by a null-modem cable, configured alike: what
// one writes the other reads, without a line error.
TEST_F(SettingsTest, PortsAtTheSameSettingsTalkOverANullModemCable) {
  nullModem(board, 1, board, 2);
  addPort(board, 1, "COM6");
  addPort(board, 2, "COM7");
  PortData* a = open("COM6");
  PortData* b = open("COM7");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(setup(a) && setup(b));
  for (const WireCase& c : kWire) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(configure(a, c.baud, c.byteSize, c.parity, c.stopBits));
    ASSERT_TRUE(configure(b, c.baud, c.byteSize, c.parity, c.stopBits));
    const std::string text = Payload(c.byteSize);
    auto out = buffer(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    DWORD n = 0;
    call(a, &PORTFUNCTIONS::pPortWrite, out.data(), static_cast<DWORD>(text.size()), &n);
    EXPECT_EQ(n, text.size());
    EXPECT_TRUE(runUntil([&] { return b->QInCount == text.size(); }, now() + kSecond)) << b->QInCount;
    runMs(2);
    auto in = buffer(64);
    DWORD got = 0;
    EXPECT_TRUE(call(b, &PORTFUNCTIONS::pPortRead, in.data(), 64u, &got));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in.data()), got), text);
    EXPECT_EQ(b->dwCommError, 0u);
  }
}

// New settings stop the transmitter while they are applied; data still queued
// is sent afterwards without waiting for another write.
TEST_F(SettingsTest, DataQueuedAcrossNewSettingsIsNotStranded) {
  Open();
  auto& far = peer(board, 0, LineFormat::fromBaud(9600, 8, Parity::None, 2));
  ASSERT_TRUE(Apply(Settings(9600)));
  const std::string text(200, 'q');
  auto buf = buffer(text.size());
  std::memcpy(buf.data(), text.data(), text.size());
  DWORD n = 0;
  call(port, &PORTFUNCTIONS::pPortWrite, buf.data(), 200u, &n);
  runMs(20);
  ASSERT_GT(port->QOutCount, 0u);
  ASSERT_TRUE(Apply(Settings(9600), 0x00000002));
  EXPECT_TRUE(runUntil([&] { return far.text() == text; }, now() + kSecond)) << far.text().size();
}

// Settings applied while the last characters are still leaving the FIFO keep
// the EV_TXEMPTY the THR-empty interrupt owes the client once they have gone.
TEST_F(SettingsTest, SettingsWhileTheLastCharactersLeaveKeepTheTransmitEmptyEvent) {
  Open();
  auto& far = peer(board, 0, LineFormat::fromBaud(9600, 8, Parity::None, 2));
  ASSERT_TRUE(Apply(Settings(9600)));
  call(port, &PORTFUNCTIONS::pPortSetEventMask, static_cast<DWORD>(EV_TXEMPTY), nullptr);
  auto buf = buffer(16);
  std::memset(buf.data(), 'q', 16);
  DWORD n = 0;
  call(port, &PORTFUNCTIONS::pPortWrite, buf.data(), 16u, &n);
  ASSERT_TRUE(runUntil([&] { return port->QOutCount == 0; }, now() + 10 * kMilli));
  ASSERT_FALSE(*rec->EventWordPtr & EV_TXEMPTY) << "the FIFO still holds the characters";
  ASSERT_TRUE(Apply(Settings(9600), 0x00000002));
  runMs(50);
  EXPECT_TRUE(*rec->EventWordPtr & EV_TXEMPTY);
  EXPECT_EQ(far.text(), std::string(16, 'q'));
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  std::array<char, 4096> buf;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  if (pclose(p) != 0) out += "\n[sigrok-cli failed]";
  return out;
}

// The data bytes sigrok's UART decoder finds on one line of a VCD file, and the
// number of frame or parity errors it reports.
std::pair<std::string, int> SigrokDecode(const std::string& vcd, const std::string& line, const WireCase& c) {
  const Nanos bitNs = static_cast<Nanos>(1e9 / c.lineRate);
  std::ostringstream cmd;
  cmd << "sigrok-cli -I vcd:downsample=" << std::max<Nanos>(1, bitNs / 20) << " -i " << vcd << " -P uart:rx=" << line
      << ":baudrate=" << static_cast<long>(c.lineRate + 0.5) << ":data_bits=" << int(c.byteSize)
      << ":parity=" << c.sigrokParity << ":stop_bits=" << c.sigrokStop
      << " -A uart=rx-data:rx-warnings:rx-parity-err";
  const std::string raw = Shell(cmd.str());
  std::string data;
  int errors = 0;
  std::istringstream in(raw);
  for (std::string l; std::getline(in, l);) {
    const auto colon = l.find(": ");
    if (l.rfind("uart-1", 0) != 0 || colon == std::string::npos) continue;
    const std::string ann = l.substr(colon + 2);
    if (ann == "Parity error" || ann == "Frame error")
      ++errors;
    else if (ann.size() <= 2)
      data += static_cast<char>(std::stoul(ann, nullptr, 16));
  }
  if (raw.find("[sigrok-cli failed]") != std::string::npos) errors = -1000;
  return {data, errors};
}

// A recorded trace of the port's TX line, decoded by an independent UART
// decoder at the configured settings, holds exactly what was written.
TEST_F(SettingsTest, RecordedTraceDecodesWithSigrokAtTheConfiguredSettings) {
  ASSERT_NE(Shell("sigrok-cli --version").find("sigrok-cli"), std::string::npos) << "sigrok-cli is not installed";
  int com = 10;
  for (const WireCase& c : kWire) {
    SCOPED_TRACE(c.name);
    const std::string name = "COM" + std::to_string(com++);
    Board& b = addBoard();
    addPort(b, 0, name);
    auto& far = peer(b, 0);  // follows the channel; the decoder is the judge here
    port = open(name);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(setup(port));
    ASSERT_TRUE(configure(port, c.baud, c.byteSize, c.parity, c.stopBits)) << LastError();
    const std::string text = Payload(c.byteSize);
    const Nanos start = now();
    const std::string vcd =
        testing::TempDir() + "qxserial_settings_" + std::to_string(::getpid()) + "_" + std::to_string(c.baud) + ".vcd";
    {
      sim::VcdTrace trace(platform.scheduler(), start, start + 2 * kSecond);
      trace.addConnector("port", b.connector(0));
      run(static_cast<Nanos>(2e9 / c.lineRate));  // idle line before the first start bit
      ASSERT_TRUE(Send(far, text, 2 * kSecond));
      run(static_cast<Nanos>(20e9 / c.lineRate));  // idle line after the last stop bit
      trace.writeFile(vcd);
    }
    auto [data, errors] = SigrokDecode(vcd, "port_tx", c);
    EXPECT_EQ(data, text);
    EXPECT_EQ(errors, 0);
    if (!HasFailure()) std::remove(vcd.c_str());
    EXPECT_TRUE(close(port));
  }
}

}  // namespace
}  // namespace qx::serial::test
