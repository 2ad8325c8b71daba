// The Win32 DCB's flag word and value names, as Windows programs spell them.
#pragma once

#include "platform/vcomm.h"

namespace qx::sim::comm::win32 {

// Bit fields of DCB::Flags.
enum : DWORD {
  fBinary = 1u << 0,
  fParity = 1u << 1,
  fOutxCtsFlow = 1u << 2,
  fOutxDsrFlow = 1u << 3,
  fDtrControlShift = 4,
  fDtrControlMask = 3u << 4,
  fDsrSensitivity = 1u << 6,
  fTXContinueOnXoff = 1u << 7,
  fOutX = 1u << 8,
  fInX = 1u << 9,
  fErrorChar = 1u << 10,
  fNull = 1u << 11,
  fRtsControlShift = 12,
  fRtsControlMask = 3u << 12,
  fAbortOnError = 1u << 14,
};
enum : DWORD { DTR_CONTROL_DISABLE = 0, DTR_CONTROL_ENABLE = 1, DTR_CONTROL_HANDSHAKE = 2 };
enum : DWORD { RTS_CONTROL_DISABLE = 0, RTS_CONTROL_ENABLE = 1, RTS_CONTROL_HANDSHAKE = 2, RTS_CONTROL_TOGGLE = 3 };
enum : BYTE { NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4 };
enum : BYTE { ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2 };

}  // namespace qx::sim::comm::win32
