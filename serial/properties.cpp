// Properties and configuration: what the port can do, its settings in the
// Win32 COMMCONFIG layout, and where the last modem-status value is kept.
#include "serial/driver.h"

namespace {

// PortSetCommConfig with a structure too small to hold a COMMCONFIG.
const LONG ConfigTooSmall = -21;

// Win32 COMMPROP / COMMCONFIG values.
const WORD CommPropLength = sizeof(COMMPROP);
const WORD CommPropVersion = 2;
const DWORD SP_SERIALCOMM = 0x00000001;
const DWORD PST_RS232 = 0x00000001;
const DWORD BAUD_USER = 0x10000000;
const DWORD AllProvCapabilities = 0x000000FF;  // DTR/DSR, RTS/CTS, RLSD, parity check, XON/XOFF,
                                                // settable XON/XOFF, total and interval timeouts
const DWORD AllSettableParams = 0x0000007F;     // parity, baud, data bits, stop bits, handshaking,
                                                // parity check, RLSD
const DWORD AllSettableBauds = 0x1000FFFF;      // the sixteen standard rates 75..56K and user rates
const WORD DataBits5To8 = 0x000F;
const WORD AllStopAndParity = 0x1F07;           // 1, 1.5, 2 stop bits; none, odd, even, mark, space
const WORD CommConfigVersion = 0x0100;
const DWORD ApplyAllFields = 0xFFFFFFFF;

void ZeroDcb(_DCB* dcb) {
  BYTE* d = reinterpret_cast<BYTE*>(dcb);
  for (DWORD i = 0; i < sizeof(_DCB); i++) d[i] = 0;
}

}  // namespace

// The caller's buffer size is not checked: a COMMPROP is always 64 bytes.
BOOL PortGetProperties(PortData* hPort, COMMPROP* prop) {
  prop->wPacketLength = CommPropLength;
  prop->wPacketVersion = CommPropVersion;
  prop->dwServiceMask = SP_SERIALCOMM;
  prop->dwReserved1 = 0;
  prop->dwMaxTxQueue = 0;  // no maximum
  prop->dwMaxRxQueue = 0;
  prop->dwMaxBaud = BAUD_USER;
  prop->dwProvSubType = PST_RS232;
  prop->dwProvCapabilities = AllProvCapabilities;
  prop->dwSettableParams = AllSettableParams;
  prop->dwSettableBaud = AllSettableBauds;
  prop->wSettableData = DataBits5To8;
  prop->wSettableStopParity = AllStopAndParity;
  prop->dwCurrentTxQueue = hPort->QOutSize;
  prop->dwCurrentRxQueue = hPort->QInSize;
  prop->dwProvSpec1 = 0;
  prop->dwProvSpec2 = 0;
  prop->wcProvChar[0] = 0;
  prop->wPad = 0;
  hPort->dwLastError = 0;
  return 1;
}

// The size is always answered with what a COMMCONFIG needs, so a caller with
// too small a buffer learns how much to give.
BOOL PortGetCommConfig(PortData* hPort, COMMCONFIG* config, DWORD* size) {
  DWORD given = *size;
  *size = sizeof(COMMCONFIG);
  if (given < sizeof(COMMCONFIG) || !config) return 1;
  config->dwProviderOffset = 0;
  config->dwProviderSize = 0;
  // Only the first byte: no provider data follows (size 0), and the byte
  // after it is the caller's, left as it was like wReserved.
  *reinterpret_cast<BYTE*>(config->wcProviderData) = 0;
  config->dwSize = sizeof(COMMCONFIG);
  config->dwProviderSubType = PST_RS232;
  config->wVersion = CommConfigVersion;
  VCOMM_Map_Ring0DCB_To_Win32(&RecordOf(hPort)->Dcb, &config->dcb);
  return 1;
}

BOOL PortSetCommConfig(PortData* hPort, COMMCONFIG* config, DWORD size) {
  hPort->dwLastError = (DWORD)ConfigTooSmall;
  if (size < sizeof(COMMCONFIG)) return 0;
  // Zeroed first: no field is ever taken from stack garbage, whatever the
  // conversion fills in.
  _DCB ring0;
  ZeroDcb(&ring0);
  VCOMM_Map_Win32DCB_To_Ring0(&config->dcb, &ring0);
  return PortSetCommState(hPort, &ring0, ApplyAllFields);
}

BOOL PortSetModemStatusShadow(PortData* hPort, BYTE* shadow) {
  RecordOf(hPort)->MSRShadowPtr = shadow;
  hPort->dwLastError = 0;
  return 1;
}
