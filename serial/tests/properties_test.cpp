// Properties and configuration: the COMMPROP template with the current queue
// sizes, the COMMCONFIG exchange through the platform's DCB conversion, and
// the client's modem-status shadow byte.
#include <cstddef>
#include <cstring>
#include <vector>

#include "serial/tests/fixture.h"

namespace qx::serial::test {
namespace {

using sim::Pin;

// Drives serial ports on a simulated board and checks what the property, configuration and
// modem-status services return, store and write to the registers. Tests open a port by name, run
// setup before applying settings, then call services through the port's function table. Results
// are read back from the port data and its record, through pPortGetCommState, or straight from the
// board's registers. Buffers and error codes are often preset to odd values, so that a written
// zero can be told from an untouched byte.
class PropertiesTest : public SerialTest {
 protected:
  Board& board = addBoard();
  PortData* port = nullptr;
  PortRecord* rec = nullptr;

  // The fatal ASSERT macros need a function returning void, so this one records a failure with
  // EXPECT and returns the pointer; callers must check it for null.
  PortData* OpenPort(int channel, const std::string& name) {
    addPort(board, channel, name);
    PortData* p = open(name);
    EXPECT_NE(p, nullptr);
    return p;
  }
  void Open() {
    port = OpenPort(0, "COM5");
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(setup(port));
    rec = RecordOf(port);
  }
  // The block starts zeroed, so bytes the service leaves alone are equal in two results and memcmp
  // can compare whole structures.
  _DCB Stored(PortData* p) {
    _DCB d{};
    call(p, &PORTFUNCTIONS::pPortGetCommState, &d);
    return d;
  }
  BYTE Reg(int channel, DWORD offset) { return reg(board, channel, offset); }
  // The divisor latches share their addresses with other UART registers and appear only while
  // LCR_DLAB is set. The old LCR value is written back, otherwise later data accesses would hit
  // the latches and LCR comparisons would see the extra bit.
  WORD Divisor(int channel) {
    const DWORD base = static_cast<DWORD>(channel) * CHANNEL_BLOCK;
    const BYTE lcr = board.read8(base + REG_LCR);
    board.write8(base + REG_LCR, lcr | LCR_DLAB);
    const WORD d = static_cast<WORD>(board.read8(base + REG_DLL) | (board.read8(base + REG_DLM) << 8));
    board.write8(base + REG_LCR, lcr);
    return d;
  }
  // A Win32 DCB: 19200 7E1, output XON/XOFF, RTS flow, DTR off, a few characters.
  static DCB Win32Settings() {
    DCB w{};
    w.DCBlength = sizeof(DCB);
    w.BaudRate = 19200;
    // Bit 0 is fBinary, bit 8 is fOutX, and the value 2 in bits 12-13 selects RTS handshake,
    // giving 0x2101. The DTR control bits 4-5 stay 0, which is DTR off.
    w.Flags = (1u << 0) | (1u << 8) | (2u << 12);
    w.XonLim = 30, w.XoffLim = 40;
    w.ByteSize = 7, w.Parity = 2, w.StopBits = 0;
    w.XonChar = 0x11, w.XoffChar = 0x13, w.ErrorChar = '?', w.EofChar = 0x1A, w.EvtChar = '\n';
    return w;
  }
};

TEST_F(PropertiesTest, PropertiesAreTheTemplateWithTheCurrentQueueSizes) {
  Open();
  // The receive size comes first and the transmit size second: 4096 must return as
  // dwCurrentRxQueue and 1024 as dwCurrentTxQueue.
  ASSERT_TRUE(setup(port, 4096, 1024));
  auto buf = buffer(sizeof(COMMPROP));
  std::memset(buf.data(), 0xAA, sizeof(COMMPROP));
  COMMPROP* prop = reinterpret_cast<COMMPROP*>(buf.data());
  // A stale error code, so the zero expected after the call proves that success clears it.
  port->dwLastError = 0x1234;
  EXPECT_EQ(call(port, &PORTFUNCTIONS::pPortGetProperties, prop), 1u);
  EXPECT_EQ(port->dwLastError, 0u);
  EXPECT_EQ(prop->wPacketLength, 0x0040);
  EXPECT_EQ(prop->wPacketVersion, 0x0002);
  EXPECT_EQ(prop->dwServiceMask, 0x00000001u);
  EXPECT_EQ(prop->dwReserved1, 0u);
  EXPECT_EQ(prop->dwMaxTxQueue, 0u);
  EXPECT_EQ(prop->dwMaxRxQueue, 0u);
  EXPECT_EQ(prop->dwMaxBaud, 0x10000000u);
  EXPECT_EQ(prop->dwProvSubType, 0x00000001u);
  EXPECT_EQ(prop->dwProvCapabilities, 0x000000FFu);
  EXPECT_EQ(prop->dwSettableParams, 0x0000007Fu);
  EXPECT_EQ(prop->dwSettableBaud, 0x1000FFFFu);
  EXPECT_EQ(prop->wSettableData, 0x000F);
  EXPECT_EQ(prop->wSettableStopParity, 0x1F07);
  EXPECT_EQ(prop->dwCurrentTxQueue, 1024u);
  EXPECT_EQ(prop->dwCurrentRxQueue, 4096u);
  EXPECT_EQ(prop->dwProvSpec1, 0u);
  EXPECT_EQ(prop->dwProvSpec2, 0u);
  EXPECT_EQ(prop->wcProvChar[0], 0);
  EXPECT_EQ(prop->wPad, 0);

  // A second setup with other sizes, one of them zero, shows that the queue fields follow the port
  // and are not fixed in the template.
  ASSERT_TRUE(setup(port, 100, 0));
  call(port, &PORTFUNCTIONS::pPortGetProperties, prop);
  EXPECT_EQ(prop->dwCurrentTxQueue, 0u);
  EXPECT_EQ(prop->dwCurrentRxQueue, 100u);
}

struct SizeCase {
  DWORD size;
  bool filled;
};

// The size always comes back as 52; the structure is filled only when it is
// given and large enough.
TEST_F(PropertiesTest, GetCommConfigAnswersTheSizeAndFillsOnlyALargeEnoughStructure) {
  Open();
  ASSERT_TRUE(configure(port, 38400, 8, 1, 2, fBinary | fOutX));
  // 51 and 52 sit on either side of the limit. The buffer is always sizeof(COMMCONFIG), so with a
  // stated size of 200 the service must still write no further than the structure.
  const SizeCase cases[] = {{0, false}, {40, false}, {51, false}, {52, true}, {200, true}};
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size);
    auto buf = buffer(sizeof(COMMCONFIG));
    std::memset(buf.data(), 0xAA, sizeof(COMMCONFIG));
    COMMCONFIG* cfg = reinterpret_cast<COMMCONFIG*>(buf.data());
    DWORD size = c.size;
    // The call succeeds even when nothing is filled, and the size is 52 either way, so neither
    // tells a caller whether the structure was written.
    EXPECT_NE(call(port, &PORTFUNCTIONS::pPortGetCommConfig, cfg, &size), 0u);
    EXPECT_EQ(size, 52u);
    if (!c.filled) {
      EXPECT_EQ(std::vector<BYTE>(buf.data(), buf.data() + sizeof(COMMCONFIG)),
                std::vector<BYTE>(sizeof(COMMCONFIG), 0xAA));
      continue;
    }
    EXPECT_EQ(cfg->dwSize, 52u);
    EXPECT_EQ(cfg->wVersion, 0x0100);
    EXPECT_EQ(cfg->wReserved, 0xAAAA) << "left as it was";
    EXPECT_EQ(cfg->dwProviderSubType, 1u);
    EXPECT_EQ(cfg->dwProviderOffset, 0u);
    EXPECT_EQ(cfg->dwProviderSize, 0u);
    // Only the first byte of the provider data is cleared; the byte after it
    // and the padding belong to the caller.
    EXPECT_EQ(buf[offsetof(COMMCONFIG, wcProviderData)], 0);
    EXPECT_EQ(buf[offsetof(COMMCONFIG, wcProviderData) + 1], 0xAA);
    EXPECT_EQ(cfg->wPad, 0xAAAA);
    DCB expected{};
    const _DCB stored = Stored(port);
    VCOMM_Map_Ring0DCB_To_Win32(&stored, &expected);
    EXPECT_EQ(std::memcmp(&cfg->dcb, &expected, sizeof(DCB)), 0);
    EXPECT_EQ(cfg->dcb.BaudRate, 38400u);
    EXPECT_EQ(cfg->dcb.Parity, 1);
    EXPECT_EQ(cfg->dcb.StopBits, 2);
  }
  // The size is sufficient here, so the null pointer alone is what prevents the fill.
  DWORD size = 52;
  EXPECT_NE(call(port, &PORTFUNCTIONS::pPortGetCommConfig, static_cast<COMMCONFIG*>(nullptr), &size), 0u);
  EXPECT_EQ(size, 52u);
}

TEST_F(PropertiesTest, SetCommConfigRefusesASmallSizeAndChangesNothing) {
  Open();
  ASSERT_TRUE(configure(port, 9600));
  const _DCB before = Stored(port);
  auto buf = buffer(sizeof(COMMCONFIG));
  COMMCONFIG* cfg = reinterpret_cast<COMMCONFIG*>(buf.data());
  // dwSize holds a good value on purpose: the refusal must come from the size argument.
  cfg->dwSize = 52;
  cfg->dcb = Win32Settings();
  for (DWORD size : {0u, 40u, 51u}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    // Drops the writes recorded so far, so that the LCR check below covers this call alone.
    // Changing the divisor also needs LCR writes, so an empty list rules out a new rate as well as
    // a new line format.
    tap(board).clear();
    EXPECT_EQ(call(port, &PORTFUNCTIONS::pPortSetCommConfig, cfg, size), 0u);
    EXPECT_EQ(static_cast<LONG>(port->dwLastError), -21);
    const _DCB after = Stored(port);
    EXPECT_EQ(std::memcmp(&after, &before, sizeof(_DCB)), 0);
    EXPECT_TRUE(tap(board).writesTo(0, REG_LCR).empty());
  }
}

struct ConfigCase {
  const char* name;
  // A plain function pointer, which the captureless lambdas in the table convert to.
  DCB (*settings)();
  bool accepted;
  bool keptByAnotherOwner = false;  // the port cannot be taken back: -5
};

// SetCommConfig is SetCommState with the converted settings and every field
// taken: the same result (a refusal passed on as it is), error code, stored
// block and registers on two channels, one configured each way.
TEST_F(PropertiesTest, SetCommConfigEqualsSetCommStateWithTheConvertedSettings) {
  const ConfigCase cases[] = {
      {"19200 7E1, XON/XOFF, RTS flow", [] { return Win32Settings(); }, true},
      {"115200 8N1 binary", [] {
         DCB w = Win32Settings();
         w.BaudRate = 115200, w.ByteSize = 8, w.Parity = 0, w.Flags = 1;
         return w;
       }, true},
      {"rate 11 does not fit the divisor", [] {
         DCB w = Win32Settings();
         w.BaudRate = 11;
         return w;
       }, false},
      {"9 data bits", [] {
         DCB w = Win32Settings();
         w.ByteSize = 9;
         return w;
       }, false},
      {"mark parity with 1.5 stop bits, which need 5 data bits", [] {
         DCB w = Win32Settings();
         w.Parity = 3, w.StopBits = 1;
         return w;
       }, false},
      {"a port another owner keeps", [] { return Win32Settings(); }, false, true},
  };
  PortData* viaConfig = OpenPort(1, "COM6");
  PortData* viaState = OpenPort(2, "COM7");
  ASSERT_TRUE(viaConfig && viaState);
  ASSERT_TRUE(setup(viaConfig) && setup(viaState));
  ASSERT_TRUE(configure(viaConfig, 9600) && configure(viaState, 9600));
  // The ports are not reset between cases. A refused case is therefore compared on top of the last
  // accepted settings, 115200 8N1, which both ports must still hold.
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto buf = buffer(sizeof(COMMCONFIG));
    COMMCONFIG* cfg = reinterpret_cast<COMMCONFIG*>(buf.data());
    cfg->dwSize = 0;  // not examined
    cfg->dcb = c.settings();
    if (c.keptByAnotherOwner) {
      platform.vcomm().takeByOtherOwner("COM6");
      platform.vcomm().takeByOtherOwner("COM7");
      platform.vcomm().setOtherOwnerKeeps(true);
    }
    const BOOL byConfig = call(viaConfig, &PORTFUNCTIONS::pPortSetCommConfig, cfg, 52u);

    _DCB ring0{};
    ASSERT_TRUE(VCOMM_Map_Win32DCB_To_Ring0(&cfg->dcb, &ring0));
    // The all-ones mask takes every field, matching SetCommConfig, which has no mask argument.
    const BOOL byState = call(viaState, &PORTFUNCTIONS::pPortSetCommState, &ring0, 0xFFFFFFFFu);

    EXPECT_EQ(byConfig != 0, c.accepted);
    EXPECT_EQ(byConfig, byState);
    EXPECT_EQ(viaConfig->dwLastError, viaState->dwLastError);
    if (c.keptByAnotherOwner) {
      EXPECT_EQ(static_cast<LONG>(viaConfig->dwLastError), -5);
      // Lets the ports be taken back; the final SetCommConfig below depends on it.
      platform.vcomm().setOtherOwnerKeeps(false);
    }
    const _DCB a = Stored(viaConfig), b = Stored(viaState);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(_DCB)), 0);
    EXPECT_EQ(Reg(1, REG_LCR), Reg(2, REG_LCR));
    EXPECT_EQ(Reg(1, REG_MCR), Reg(2, REG_MCR));
    EXPECT_EQ(Divisor(1), Divisor(2));
    EXPECT_EQ(RecordOf(viaConfig)->HoldFlags, RecordOf(viaState)->HoldFlags);
  }
  // The first case really changed the line.
  {
    auto buf = buffer(sizeof(COMMCONFIG));
    COMMCONFIG* cfg = reinterpret_cast<COMMCONFIG*>(buf.data());
    cfg->dcb = Win32Settings();
    ASSERT_EQ(call(viaConfig, &PORTFUNCTIONS::pPortSetCommConfig, cfg, 52u), 1u);
    EXPECT_EQ(viaConfig->dwLastError, 0u);
    // 0x1A is 0x02 for 7 data bits, 0x08 for parity enabled and 0x10 for even parity; the stop bit
    // flag stays clear for one stop bit.
    EXPECT_EQ(Reg(1, REG_LCR), 0x1A);
    EXPECT_EQ(Divisor(1), 12);
    // XonLim does not show in the registers checked above, so it is read from the stored block.
    EXPECT_EQ(Stored(viaConfig).XonLim, 30u);
  }
}

// The client's shadow byte receives the modem status from then on, both from
// applying settings and from the modem-status interrupt; the record's own byte
// no longer changes.
TEST_F(PropertiesTest, ModemStatusGoesToTheClientsShadowByte) {
  Open();
  sim::ScriptedPeer::Options quiet;
  // The peer starts without raising its lines, so the status bits seen later come from the
  // setInput calls.
  quiet.ready = false;
  auto& far = peer(board, 0, std::nullopt, quiet);
  ASSERT_TRUE(configure(port, 115200));
  auto shadow = buffer(1);
  shadow[0] = 0x5A;
  // A marker in the port's own byte; it must survive both update paths and is checked at the end.
  port->bMSRShadow = 0xEE;
  port->dwLastError = 0x1234;
  EXPECT_EQ(call(port, &PORTFUNCTIONS::pPortSetModemStatusShadow, shadow.data()), 1u);
  EXPECT_EQ(port->dwLastError, 0u);
  EXPECT_EQ(rec->MSRShadowPtr, shadow.data());

  far.setInput(Pin::DSR, true);
  runMs(1);
  EXPECT_TRUE(configure(port, 115200));
  // Exact equality also shows that the whole byte is replaced, with nothing left of 0x5A.
  EXPECT_EQ(shadow[0], MSR_DSR);
  far.setInput(Pin::CTS, true);
  far.setInput(Pin::DCD, true);
  // No service is called after CTS and DCD rise, so the update has to come from the interrupt. The
  // two lines change separately, hence the wait of up to 5 ms for all three bits, and the mask
  // leaves out bits that are not line states.
  EXPECT_TRUE(runUntil([&] { return (shadow[0] & MSR_LINES) == (MSR_CTS | MSR_DSR | MSR_DCD); }, now() + 5 * kMilli))
      << std::hex << int(shadow[0]);
  EXPECT_EQ(port->bMSRShadow, 0xEE);
}

}  // namespace
}  // namespace qx::serial::test
