// The comm API against the port driver of a booted machine.
#include <gtest/gtest.h>

#include "sim/comm/comm_port.h"
#include "sim/machine/machine.h"

namespace {

using qx::sim::Machine;
using qx::sim::MachineDescription;
using qx::sim::comm::CommPort;

// The ETX/ACK protocol lives in the ring-0 settings only; it rides on XON/XOFF
// output control, with blocks of XonLim characters.
constexpr DWORD kRing0EtxAck = 0x40, kRing0OutX = 0x100;
constexpr DWORD kWin32Null = 1u << 11, kRing0Null = 0x800;

// SetCommState with a Win32 DCB keeps what only the ring-0 settings can say:
// a client that reads the settings, changes the rate and writes them back must
// not switch off the port's acknowledge protocol or its line timeouts.
TEST(CommPort, SetCommStateKeepsWhatAWin32DcbCannotSay) {
  Machine m(MachineDescription::standard(QX_INF_DIR));
  m.boot();
  qx::sim::win9x::CurrentPlatform current(m.platform());
  auto port = CommPort::open(m.platform(), "COM3");
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->setupComm(1024, 1024));
  DCB win32{};
  ASSERT_TRUE(port->getCommState(win32));
  win32.BaudRate = 9600;
  win32.ByteSize = 8;
  win32.Parity = 0;  // none
  win32.StopBits = 0;  // one
  ASSERT_TRUE(port->setCommState(win32)) << "error " << static_cast<LONG>(port->lastError());

  _DCB ring0{};
  ASSERT_TRUE(port->getRing0State(ring0));
  ring0.BitMask |= kRing0EtxAck | kRing0OutX;
  ring0.XonLim = 64;
  ring0.CtsTimeout = 500;
  ring0.DsrTimeout = 700;
  ring0.EvtChar2 = 0x7E;
  ASSERT_TRUE(port->setRing0State(ring0)) << "error " << static_cast<LONG>(port->lastError());

  ASSERT_TRUE(port->getCommState(win32));
  win32.BaudRate = 57600;
  ASSERT_TRUE(port->setCommState(win32));

  _DCB after{};
  ASSERT_TRUE(port->getRing0State(after));
  EXPECT_EQ(after.BaudRate, 57600u);
  EXPECT_TRUE(after.BitMask & kRing0EtxAck);
  EXPECT_EQ(after.CtsTimeout, 500u);
  EXPECT_EQ(after.DsrTimeout, 700u);
  EXPECT_EQ(after.EvtChar2, 0x7E);
  // What the Win32 DCB does say still rules: its flags replace the port's.
  for (const bool on : {true, false}) {
    win32.Flags = on ? win32.Flags | kWin32Null : win32.Flags & ~kWin32Null;
    ASSERT_TRUE(port->setCommState(win32));
    ASSERT_TRUE(port->getRing0State(after));
    EXPECT_EQ((after.BitMask & kRing0Null) != 0, on);
    EXPECT_TRUE(after.BitMask & kRing0EtxAck);
  }
}

}  // namespace
