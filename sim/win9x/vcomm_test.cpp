// VCOMM: a port driver's registration and ports, clients reaching a port only
// through its function table, contention, and the DCB conversion.
#include <cstring>

#include "serial/port.h"
#include "sim/win9x/test_support.h"

namespace qx::sim::win9x::test {
namespace {

// A port driver reduced to what VCOMM sees of one: DriverControl announces a
// port whose record is a PortData header followed by what it was told.
struct ToyPort {
  PortData Data;
  DEVNODE Node;
  DWORD Base, Irq, VcommRef;
  char Name[16];
  DWORD SetupArgs[4];
  DWORD Contention;
  DWORD Lost;  // last flag the contention notification brought
};
ToyPort* gPort;

BOOL ToySetup(PortData* h, BYTE* rx, DWORD rxSize, BYTE* tx, DWORD txSize) {
  auto* p = reinterpret_cast<ToyPort*>(h);
  p->SetupArgs[0] = LinearOf(rx), p->SetupArgs[1] = rxSize, p->SetupArgs[2] = LinearOf(tx), p->SetupArgs[3] = txSize;
  return TRUE;
}
BOOL ToyGetCommState(PortData* h, _DCB* dcb) {
  std::memset(dcb, 0, sizeof *dcb);
  dcb->BaudRate = reinterpret_cast<ToyPort*>(h)->Base;
  return TRUE;
}
DWORD ToyNotify(DWORD ref, DWORD flag) {
  PtrOf<ToyPort>(ref)->Lost = flag ? 2 : 1;
  return 1;
}

PORTFUNCTIONS ToyFunctions = [] {
  PORTFUNCTIONS f{};
  f.pPortSetup = ToySetup;
  f.pPortGetCommState = ToyGetCommState;
  return f;
}();

PortData* ToyOpen(const char* name, DWORD, LONG* error) {
  if (std::strcmp(name, gPort->Name) != 0) {
    *error = IE_HARDWARE;
    return nullptr;
  }
  CONTENTION_HANDLER h = _VCOMM_Get_Contention_Handler(name);
  if (h) {
    const DWORD resource = _VCOMM_Map_Name_To_Resource(name);
    gPort->Contention = resource ? h(ACQUIRE_RESOURCE, resource, ProcAddr(ToyNotify), LinearOf(gPort), 1) : 0;
    if (!gPort->Contention) {
      *error = IE_OPEN;
      return nullptr;
    }
  }
  *error = 0;
  return &gPort->Data;
}

void ToyDriverControl(DWORD function, DEVNODE node, DWORD ref, DWORD base, DWORD irq, const char* name) {
  if (function != DC_Initialize) return;
  gPort = static_cast<ToyPort*>(_HeapAllocate(sizeof(ToyPort), HEAPZEROINIT));
  gPort->Data.PDLength = sizeof(PortData);
  gPort->Data.PDfunctions = LinearOf(&ToyFunctions);
  gPort->Data.PDNumFunctions = 23;
  gPort->Node = node, gPort->Base = base, gPort->Irq = irq, gPort->VcommRef = ref;
  _lstrcpyn(gPort->Name, name, sizeof gPort->Name);
  _VCOMM_Add_Port(ref, ToyOpen, gPort->Name);
}

struct Vcomm : PlatformTest {
  void announce() {
    ASSERT_NE(VCOMM_Get_Version(), 0u);
    ASSERT_TRUE(_VCOMM_Register_Port_Driver(ToyDriverControl));
    p.vcomm().initializePort(0x1234, 0xFEB00000, 10, "COM5");
  }
};

TEST_F(Vcomm, DriverControlAnnouncesAPortThatClientsOpenAndCall) {
  announce();
  EXPECT_TRUE(p.vcomm().portAnnounced("com5"));
  EXPECT_EQ(gPort->Node, 0x1234u);
  EXPECT_EQ(gPort->Base, 0xFEB00000u);
  EXPECT_EQ(gPort->Irq, 10u);
  EXPECT_EQ(gPort->VcommRef, p.vcomm().portRefData("COM5"));
  EXPECT_NE(gPort->VcommRef, 0u);

  auto opened = p.vcomm().open("COM5");
  ASSERT_EQ(opened.port, &gPort->Data);
  EXPECT_EQ(opened.error, 0);
  EXPECT_EQ(opened.port->ValidPortData, PORT_OPEN_SIGNATURE);

  auto rx = p.buffer(64), tx = p.buffer(32);
  const Nanos before = p.now();
  EXPECT_TRUE(p.vcomm().call(opened.port, &PORTFUNCTIONS::pPortSetup, rx.data(), DWORD{64}, tx.data(), DWORD{32}));
  EXPECT_GT(p.now(), before);  // a client call is a sync point too
  EXPECT_EQ(gPort->SetupArgs[0], LinearOf(rx.data()));
  EXPECT_EQ(gPort->SetupArgs[3], 32u);
  _DCB dcb;
  EXPECT_TRUE(p.vcomm().call(opened.port, &PORTFUNCTIONS::pPortGetCommState, &dcb));
  EXPECT_EQ(dcb.BaudRate, 0xFEB00000u);

  EXPECT_EQ(p.vcomm().open("COM9").port, nullptr);
  EXPECT_EQ(p.vcomm().open("COM9").error, IE_HARDWARE);
}

using VcommDeathTest = Vcomm;
TEST_F(VcommDeathTest, AnEmptyOrMissingSlotIsFatal) {
  announce();
  PortData* port = p.vcomm().open("COM5").port;
  EXPECT_DEATH(p.vcomm().call(port, &PORTFUNCTIONS::pPortRead, nullptr, DWORD{0}, nullptr), "slot 15 of port .* is empty");
  port->PDNumFunctions = 3;
  EXPECT_DEATH(p.vcomm().call(port, &PORTFUNCTIONS::pPortSetup, nullptr, DWORD{0}, nullptr, DWORD{0}),
               "slot 3 is beyond the 3 functions");
}

TEST_F(Vcomm, ContentionAcquireTakeGiveBackStealAndRelease) {
  announce();
  PortData* port = p.vcomm().open("COM5").port;
  ASSERT_NE(port, nullptr);
  const DWORD handle = gPort->Contention;
  ASSERT_NE(handle, 0u);
  EXPECT_TRUE(p.vcomm().heldByDriver("COM5"));
  auto handler = _VCOMM_Get_Contention_Handler("COM5");
  const DWORD resource = _VCOMM_Map_Name_To_Resource("COM5");
  EXPECT_EQ(handler(ACQUIRE_RESOURCE, resource, ProcAddr(ToyNotify), 0, 1), 0u);  // held: a second acquire is refused

  // The driver stamps its activity time in the record the handle addresses.
  PtrOf<DWORD>(handle + CONTENTION_ACTIVITY_OFFSET)[0] = 1234;
  EXPECT_EQ(p.vcomm().activityTime("COM5"), 1234u);

  p.vcomm().takeByOtherOwner("COM5");
  EXPECT_EQ(gPort->Lost, 1u);  // notified with 0
  EXPECT_TRUE(p.vcomm().heldByOtherOwner("COM5"));
  p.vcomm().giveBack("COM5");
  EXPECT_EQ(gPort->Lost, 2u);  // notified with nonzero

  p.vcomm().takeByOtherOwner("COM5");
  p.vcomm().setOtherOwnerKeeps(true);
  EXPECT_EQ(handler(STEAL_RESOURCE, handle, ProcAddr(ToyNotify), 0, 0), 0u);
  p.vcomm().setOtherOwnerKeeps(false);
  EXPECT_NE(handler(STEAL_RESOURCE, handle, ProcAddr(ToyNotify), 0, 0), 0u);
  EXPECT_TRUE(p.vcomm().heldByDriver("COM5"));

  handler(RELEASE_RESOURCE, handle, ProcAddr(ToyNotify), 0, 0);
  EXPECT_FALSE(p.vcomm().heldByDriver("COM5"));
  EXPECT_EQ(p.vcomm().activityTime("COM5"), std::nullopt);
  EXPECT_DEATH(handler(RELEASE_RESOURCE, handle, 0, 0, 0), "is not a contention handle");
}

// A driver takes a contention handle whose bits 8 to 15 are zero for a number
// and never writes through it: no record may lie at such an address. The
// records taken here run across 64 KiB boundaries, where those addresses are.
TEST_F(Vcomm, ContentionHandlesAreNeverAddressesADriverTakesForANumber) {
  auto handler = _VCOMM_Get_Contention_Handler("COM5");
  std::vector<DWORD> handles;
  bool crossed = false;
  for (int i = 0; i < 4000; ++i) {
    const std::string name = "QX" + std::to_string(i);
    const DWORD h = handler(ACQUIRE_RESOURCE, _VCOMM_Map_Name_To_Resource(name.c_str()), ProcAddr(ToyNotify), 0, 1);
    ASSERT_NE(h, 0u);
    EXPECT_NE(h & 0xFF00, 0u) << std::hex << h;
    if (!handles.empty() && (h >> 16) != (handles.back() >> 16)) crossed = true;
    handles.push_back(h);
  }
  EXPECT_TRUE(crossed) << "no 64 KiB boundary was crossed: nothing was shown";
  for (const DWORD h : handles) handler(RELEASE_RESOURCE, h, ProcAddr(ToyNotify), 0, 0);
}

TEST_F(Vcomm, InjectedServiceFailures) {
  struct Case {
    Service service;
    LONG openError;
  };
  for (const Case& c : {Case{Service::ContentionRefused, IE_OPEN}, Case{Service::NoContentionResource, IE_OPEN},
                        Case{Service::NoContentionHandler, 0}}) {
    Platform fresh;
    CurrentPlatform use(fresh);
    ASSERT_TRUE(_VCOMM_Register_Port_Driver(ToyDriverControl));
    fresh.vcomm().initializePort(1, 0, 0, "COM7");
    fresh.faults().set(c.service);
    EXPECT_EQ(fresh.vcomm().open("COM7").error, c.openError) << static_cast<int>(c.service);
  }
  p.faults().set(Service::VcommAbsent);
  EXPECT_EQ(VCOMM_Get_Version(), 0u);
  p.faults().set(Service::NoContentionHandler);
  EXPECT_EQ(_VCOMM_Get_Contention_Handler("COM1"), nullptr);
  p.faults().set(Service::NoContentionResource);
  EXPECT_EQ(_VCOMM_Map_Name_To_Resource("COM1"), 0u);
}

// --- DCB conversion ---

DCB SampleWin32(DWORD flags) {
  DCB w{};
  w.DCBlength = sizeof(DCB);
  w.BaudRate = 115200;
  w.Flags = flags;
  w.XonLim = 100;
  w.XoffLim = 900;
  w.ByteSize = 7;
  w.Parity = 2;
  w.StopBits = 2;
  w.XonChar = 0x11;
  w.XoffChar = 0x13;
  w.ErrorChar = '?';
  w.EofChar = 0x1A;
  w.EvtChar = '\n';
  return w;
}

TEST_F(Vcomm, Win32ToRing0ToWin32KeepsEverySettingForEveryFlagCombination) {
  for (DWORD flags = 0; flags < 0x8000; ++flags) {
    const DCB in = SampleWin32(flags);
    _DCB r0;
    DCB out;
    ASSERT_TRUE(VCOMM_Map_Win32DCB_To_Ring0(&in, &r0));
    ASSERT_TRUE(VCOMM_Map_Ring0DCB_To_Win32(&r0, &out));
    ASSERT_EQ(std::memcmp(&in, &out, sizeof in), 0) << std::hex << "flags " << flags;
  }
}

TEST_F(Vcomm, FlagsMapOntoTheDriversBitMask) {
  struct Case {
    DWORD win32;
    DWORD ring0;
  };
  const Case cases[] = {
      {0x1011, fBinary},  // DTR and RTS enabled in all but the control cases
      {0x1012, fParity},
      {0x1014, fOutXCTSFlow},
      {0x1018, fOutXDSRFlow},
      {0x0000, fDTRDisable | fRTSDisable},  // both control fields 0 = disable
      {0x1010, 0},                          // DTR and RTS enable
      {0x1020, fDTRFlow},                   // DTR handshake
      {0x2010, fRTSFlow},                   // RTS handshake
      {0x3010, fRTSFlow | fRTSDisable},     // RTS toggle
      {0x1110, fOutX},
      {0x1210, fInX},
      {0x1410, fPErrChar},
      {0x1810, fNullStrip},
      {0x1050, kRing0DsrSensitivity},
      {0x1090, kRing0TxContinueOnXoff},
      {0x5010, kRing0AbortOnError},
  };
  for (const Case& c : cases) {
    const DCB in = SampleWin32(c.win32);
    _DCB r0;
    VCOMM_Map_Win32DCB_To_Ring0(&in, &r0);
    EXPECT_EQ(r0.BitMask, c.ring0) << std::hex << "win32 flags " << c.win32;
  }
  const DCB in = SampleWin32(0x1011);
  _DCB r0;
  VCOMM_Map_Win32DCB_To_Ring0(&in, &r0);
  EXPECT_EQ(r0.DCBLength, 48u);
  EXPECT_EQ(r0.BaudRate, 115200u);
  EXPECT_EQ(r0.XonLim, 100u);
  EXPECT_EQ(r0.XoffLim, 900u);
  EXPECT_EQ(r0.ByteSize, 7);
  EXPECT_EQ(r0.Parity, 2);
  EXPECT_EQ(r0.StopBits, 2);
  EXPECT_EQ(r0.EvtChar1, '\n');
  EXPECT_EQ(r0.EofChar, 0x1A);
  EXPECT_EQ(r0.ErrorChar, '?');
  EXPECT_EQ(r0.EvtChar2, 0);
  EXPECT_EQ(r0.RlsTimeout | r0.CtsTimeout | r0.DsrTimeout | r0.TxDelay | r0.wFlags, 0u);
}

TEST_F(Vcomm, Ring0OnlySettingsAreDroppedAndLimitsClampedGoingToWin32) {
  _DCB r0{};
  r0.BitMask = fBinary | fEnqAck | fEtxAck | 0x1000 | fNoLineCheck;
  r0.XonLim = r0.XoffLim = 0xFFFFFFFF;  // as a fresh open leaves them
  r0.RlsTimeout = 5;
  DCB w;
  VCOMM_Map_Ring0DCB_To_Win32(&r0, &w);
  EXPECT_EQ(w.DCBlength, 28u);
  EXPECT_EQ(w.Flags, 0x1011u);  // fBinary, DTR and RTS enabled
  EXPECT_EQ(w.XonLim, 0xFFFF);
  EXPECT_EQ(w.XoffLim, 0xFFFF);
}

}  // namespace
}  // namespace qx::sim::win9x::test
